/*
 * Keeps pointers to caller items in a chain of nodes taken from WAllocator and given back to it.
 * Additions make a node with LinkedList_Create and hand it to LinkFirst, LinkLast or LinkBefore;
 * removals find a node by position or by item pointer and pass it to Unlink. These four helpers
 * keep head, tail, count and changed in step, so new code should go through them rather than edit
 * links itself. LinkedList_Initialize must run before the other list calls, because they read head
 * and count at once.
 */
#include "foundation/LinkedList.h"

#include "foundation/WAllocator.h"

#include <cstddef>

int LinkedList_Initialize(LinkedList* list)
{
    list->head = NULL;
    list->tail = NULL;
    list->count = 0;
    list->changed = 0;
    return 0;
}

LinkedListNode* LinkedList_Create(void* item)
{
    LinkedListNode* node = (LinkedListNode*)WAllocator_Alloc(sizeof(LinkedListNode));
    if (node == NULL)
        return NULL;
    node->item = item;
    node->prev = NULL;
    node->next = NULL;
    return node;
}

// Compares pointers, not what they point to, so an equal copy of an item is not found.
int LinkedList_IndexOf(const LinkedList* list, const void* item)
{
    int32_t index = 0;
    for (const LinkedListNode* n = list->head; n != NULL; n = n->next, index++)
        if (n->item == item)
            return index;
    return -1;
}

// Expects a node fresh from LinkedList_Create: on an empty list neither prev nor next is written
// here, so both must already be NULL.
static void LinkFirst(LinkedList* list, LinkedListNode* node)
{
    if (list->head == NULL) {
        list->head = node;
    } else {
        node->next = list->head;
        list->head->prev = node;
        // A missing tail means the old head was the only node, so it becomes the last one: adding
        // B in front of A gives head B and tail A.
        if (list->tail == NULL)
            list->tail = list->head;
        list->head = node;
    }
    list->count++;
    list->changed = 1;
}

static void LinkLast(LinkedList* list, LinkedListNode* node)
{
    if (list->head == NULL) {
        list->head = node;
    } else {
        // With one item the tail is NULL, so the head stands in as the node to append to.
        LinkedListNode* last = list->tail != NULL ? list->tail : list->head;
        last->next = node;
        node->prev = last;
        list->tail = node;
    }
    list->count++;
    list->changed = 1;
}

static void LinkBefore(LinkedList* list, LinkedListNode* at, LinkedListNode* node)
{
    // The head has no predecessor, so the at->prev->next write below would go through NULL.
    // Further in, the new node always has a successor, so tail stays as it is.
    if (at == list->head) {
        LinkFirst(list, node);
        return;
    }
    node->prev = at->prev;
    node->next = at;
    at->prev->next = node;
    at->prev = node;
    list->count++;
    list->changed = 1;
}

// Unlinks and frees one node of the list; gives its item.
static void* Unlink(LinkedList* list, LinkedListNode* node)
{
    if (node == list->head) {
        list->head = node->next;
        if (list->head != NULL)
            list->head->prev = NULL;
    } else {
        node->prev->next = node->next;
        if (node->next != NULL)
            node->next->prev = node->prev;
        else
            list->tail = node->prev;
    }
    // The item must be read before the node is freed.
    void* item = node->item;
    WAllocator_Free(node);
    list->count--;
    // Restores the rule for short lists whichever end was removed. Removing the head of A, B
    // leaves head on B while tail still points to B; count drops to 1 and tail becomes NULL.
    if (list->count < 2)
        list->tail = NULL;
    list->changed = 1;
    return item;
}

static LinkedListNode* NodeAt(const LinkedList* list, int32_t index)
{
    if (index < 0 || index >= list->count)
        return NULL;
    LinkedListNode* n = list->head;
    while (n != NULL && index-- > 0)
        n = n->next;
    return n;
}

static LinkedListNode* NodeOf(const LinkedList* list, const void* item)
{
    for (LinkedListNode* n = list->head; n != NULL; n = n->next)
        if (n->item == item)
            return n;
    return NULL;
}

int LinkedList_AddFirst(LinkedList* list, void* item)
{
    LinkedListNode* node = LinkedList_Create(item);
    if (node == NULL)
        return -1;
    LinkFirst(list, node);
    return 0;
}

int LinkedList_AddLast(LinkedList* list, void* item)
{
    LinkedListNode* node = LinkedList_Create(item);
    if (node == NULL)
        return -1;
    LinkLast(list, node);
    return 0;
}

int LinkedList_Add(LinkedList* list, void* item, int32_t index)
{
    if (index < 0 || index > list->count)
        return -2;
    if (index == 0)
        return LinkedList_AddFirst(list, item);
    // The end position has no node to insert before: NodeAt would give NULL and the insertion
    // would return -2. Index 0 is handled first, so an empty list takes the LinkedList_AddFirst
    // path.
    if (index == list->count)
        return LinkedList_AddLast(list, item);
    return LinkedList_InsertBefore(list, NodeAt(list, index), item);
}

int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item)
{
    if (node == NULL)
        return -2;
    LinkedListNode* fresh = LinkedList_Create(item);
    if (fresh == NULL)
        return -1;
    LinkBefore(list, node, fresh);
    return 0;
}

LinkedListNode* LinkedList_GetFirstNode(const LinkedList* list) { return list->head; }

LinkedListNode* LinkedList_GetLastNode(const LinkedList* list)
{
    return list->tail != NULL ? list->tail : list->head;
}

void* LinkedList_GetFirst(const LinkedList* list)
{
    return list->head != NULL ? list->head->item : NULL;
}

void* LinkedList_GetLast(const LinkedList* list)
{
    LinkedListNode* last = LinkedList_GetLastNode(list);
    return last != NULL ? last->item : NULL;
}

void* LinkedList_Get(const LinkedList* list, int32_t index)
{
    LinkedListNode* n = NodeAt(list, index);
    return n != NULL ? n->item : NULL;
}

void* LinkedList_RemoveFirst(LinkedList* list)
{
    return list->head != NULL ? Unlink(list, list->head) : NULL;
}

void* LinkedList_RemoveLast(LinkedList* list)
{
    LinkedListNode* last = LinkedList_GetLastNode(list);
    return last != NULL ? Unlink(list, last) : NULL;
}

void* LinkedList_RemoveAt(LinkedList* list, int32_t index)
{
    LinkedListNode* n = NodeAt(list, index);
    return n != NULL ? Unlink(list, n) : NULL;
}

void* LinkedList_Remove(LinkedList* list, const void* item)
{
    LinkedListNode* n = NodeOf(list, item);
    return n != NULL ? Unlink(list, n) : NULL;
}

int LinkedList_MoveToStart(LinkedList* list, void* item)
{
    LinkedListNode* n = NodeOf(list, item);
    if (n == NULL)
        return 1;
    // The old node is freed and a new one made, so node pointers kept by a caller for this item go
    // stale. An item already at the head is relinked too, which sets changed.
    Unlink(list, n);
    return LinkedList_AddFirst(list, item);
}

int LinkedList_MoveToEnd(LinkedList* list, void* item)
{
    LinkedListNode* n = NodeOf(list, item);
    if (n == NULL)
        return 1;
    // An item already last keeps its node, and changed is left alone.
    if (n->next == NULL)
        return 0;
    // The new node comes first, so running out of memory loses nothing.
    LinkedListNode* fresh = LinkedList_Create(item);
    if (fresh == NULL)
        return -1;
    Unlink(list, n);
    LinkLast(list, fresh);
    return 0;
}

void LinkedList_Clear(LinkedList* list)
{
    // Unlink moves head on to the next node each time, so the loop ends with count 0 and tail
    // NULL.
    while (list->head != NULL)
        Unlink(list, list->head);
}

void LinkedList_Dispose(LinkedList* list)
{
    LinkedList_Clear(list);
    // Must follow the clearing: it would otherwise drop head while nodes are still allocated. It
    // also resets changed, which the removals have just set.
    LinkedList_Initialize(list);
}
