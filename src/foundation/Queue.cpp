/*
 * Keeps items in arrival order on a singly linked list, adding at the tail and removing at the
 * head, both without a walk. Initialise a queue before its first use.
 */
#include "foundation/Queue.h"

#include "foundation/WAllocator.h"

#include <cstddef>

void Queue_Init(Queue* queue)
{
    queue->head = NULL;
    queue->tail = NULL;
    queue->count = 0;
}

QueueNode* Queue_Enqueue(Queue* queue, void* item)
{
    QueueNode* node = (QueueNode*)WAllocator_Alloc(sizeof(QueueNode));
    if (node == NULL)
        return NULL;
    node->item = item;
    node->next = NULL;
    // An empty queue is recognised by head alone, so tail is not read here.
    if (queue->head == NULL)
        queue->head = node;
    else
        queue->tail->next = node;
    queue->tail = node;
    queue->count++;
    return node;
}

void* Queue_Pop(Queue* queue)
{
    QueueNode* node = queue->head;
    if (node == NULL)
        return NULL;
    queue->head = node->next;
    // The last node is going, so tail must not keep pointing at it.
    if (queue->head == NULL)
        queue->tail = NULL;
    queue->count--;
    void* item = node->item;
    WAllocator_Free(node);
    return item;
}

void* Queue_Peek(const Queue* queue)
{
    return queue->head != NULL ? queue->head->item : NULL;
}

void Queue_Clear(Queue* queue)
{
    while (queue->head != NULL)
        Queue_Pop(queue);
    Queue_Init(queue);
}

void Queue_Dispose(Queue* queue) { (void)queue; }
