#pragma once
#include <cstdint>

// A first-in first-out queue of untyped item pointers. It owns its nodes,
// never its items; the owner pops (or clears) every entry before it lets the
// queue go, and frees the items that are its own.
struct QueueNode {
    void* item;
    QueueNode* next;
};

struct Queue {
    QueueNode* head;
    QueueNode* tail; // meaningful only while head is not NULL
    int32_t count;
};

void Queue_Init(Queue* queue);                        // empty fields; frees no node still present
QueueNode* Queue_Enqueue(Queue* queue, void* item);   // the new node, or NULL (no memory, queue unchanged)
void* Queue_Pop(Queue* queue);                        // the head item, removed; NULL when empty
void* Queue_Peek(const Queue* queue);                 // the head item; NULL when empty
void Queue_Clear(Queue* queue);                       // frees every node, never an item
void Queue_Dispose(Queue* queue);                     // nothing: the owner empties the queue first
