#pragma once
#include <cstdint>

// A doubly linked list of untyped item pointers. The list owns its nodes,
// never its items: removing an entry frees only the node and hands the item
// back to the caller, who frees it when it is theirs to free.
//
// The tail pointer is set only while the list holds 2 or more items; with
// 0 or 1 item it is NULL and the head is also the last node. Code that walks
// the list starts at head and follows next.
struct LinkedListNode {
    void* item;
    LinkedListNode* prev;
    LinkedListNode* next;
};

struct LinkedList {
    LinkedListNode* head;
    LinkedListNode* tail;
    int32_t count;
    // 1 after every addition, removal and move; owners clear it once they
    // have saved or reported the list. Only Initialize and Dispose clear it.
    uint8_t changed;
};

int LinkedList_Initialize(LinkedList* list);                 // empty list; 0
LinkedListNode* LinkedList_Create(void* item);               // unlinked node, or NULL (no memory)

int LinkedList_IndexOf(const LinkedList* list, const void* item); // first index, or -1

// Additions: 0 ok, -1 no memory (list unchanged).
int LinkedList_AddFirst(LinkedList* list, void* item);
int LinkedList_AddLast(LinkedList* list, void* item);
// The item gets the given index (0 = head, count = end); -2 index outside 0..count.
int LinkedList_Add(LinkedList* list, void* item, int32_t index);
// Before a node of this list; -2 when node is NULL.
int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item);

void* LinkedList_GetFirst(const LinkedList* list);           // NULL when empty
void* LinkedList_GetLast(const LinkedList* list);            // NULL when empty
LinkedListNode* LinkedList_GetFirstNode(const LinkedList* list);
LinkedListNode* LinkedList_GetLastNode(const LinkedList* list);
void* LinkedList_Get(const LinkedList* list, int32_t index); // NULL outside 0..count-1

// Removals free the node and return its item; NULL when there is none.
void* LinkedList_RemoveFirst(LinkedList* list);
void* LinkedList_RemoveLast(LinkedList* list);
void* LinkedList_RemoveAt(LinkedList* list, int32_t index);
void* LinkedList_Remove(LinkedList* list, const void* item); // the first node holding item

// 1 item absent; 0 moved; -1 no memory, and then the item is no longer listed.
int LinkedList_MoveToStart(LinkedList* list, void* item);
// 1 item absent; 0 moved or already last; -1 no memory (list unchanged).
int LinkedList_MoveToEnd(LinkedList* list, void* item);

void LinkedList_Clear(LinkedList* list);   // frees every node, never an item
void LinkedList_Dispose(LinkedList* list); // clears and resets every field
