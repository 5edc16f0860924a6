/*
 * Turns an alarm's JSON condition tree into linked groups and leaves, works out its truth, writes
 * it back as JSON and frees it. AlarmConditionGroup_Create hands the array elements to AddElement,
 * which calls back into it for a nested group; evaluation, output and disposal recurse along the
 * same shape. Elements hang in the group's list as small items whose isGroup flag is the only sign
 * of what the untyped pointer refers to, so flag and pointer must be set together.
 */
#include "services/AlarmConditionGroup.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "foundation/WAllocator.h"

#include <strings.h>

namespace {

void DisposeItem(AlarmConditionItem* item)
{
    if (item == nullptr)
        return;
    if (item->isGroup)
        AlarmConditionGroup_Dispose(static_cast<AlarmConditionGroup*>(item->ptr));
    else
        AlarmConditionLeaf_Dispose(static_cast<AlarmConditionLeaf*>(item->ptr));
    WAllocator_Free(item);
}

// Appends one element; false (and nothing kept) when it is refused.
bool AddElement(AlarmConditionGroup* group, const json_t* element)
{
    void* ptr = nullptr;
    uint32_t isGroup = 0;
    // The presence of "logic" decides, whatever its type: {"logic": 5} is taken for a group and
    // then refused, not tried as a leaf.
    if (jansson_is_object(element) && jansson_object_get(element, "logic") != nullptr) {
        AlarmConditionGroup* nested = nullptr;
        if (AlarmConditionGroup_Create(element, &nested) != 0)
            return false;
        ptr = nested;
        isGroup = 1;
    } else {
        AlarmConditionLeaf* leaf = nullptr;
        if (AlarmConditionLeaf_Create(element, &leaf) != 0)
            return false;
        ptr = leaf;
    }
    auto* item = static_cast<AlarmConditionItem*>(WAllocator_Calloc(sizeof(AlarmConditionItem)));
    if (item != nullptr) {
        item->isGroup = isGroup;
        item->ptr = ptr;
        if (LinkedList_AddLast(&group->items, item) == 0)
            return true;
    }
    // No list owns the finished element at this point, so it is freed according to its kind, a
    // nested group with its whole subtree.
    AlarmConditionItem orphan{isGroup, ptr};
    if (isGroup)
        AlarmConditionGroup_Dispose(static_cast<AlarmConditionGroup*>(orphan.ptr));
    else
        AlarmConditionLeaf_Dispose(static_cast<AlarmConditionLeaf*>(orphan.ptr));
    WAllocator_Free(item);
    return false;
}

int EvaluateItem(AlarmConditionItem* item)
{
    if (item->isGroup)
        return AlarmConditionGroup_Evaluate(static_cast<AlarmConditionGroup*>(item->ptr));
    return AlarmConditionLeaf_Evaluate(static_cast<AlarmConditionLeaf*>(item->ptr));
}

} // namespace

int AlarmConditionGroup_Create(const json_t* object, AlarmConditionGroup** out)
{
    if (object == nullptr || out == nullptr)
        return -1;
    *out = nullptr;
    const json_t* logic = jansson_object_get(object, "logic");
    if (!jansson_is_string(logic))
        return -2;
    const json_t* conditions = jansson_object_get(object, "conditions");
    if (!jansson_is_array(conditions))
        return -3;
    auto* group = static_cast<AlarmConditionGroup*>(WAllocator_Calloc(sizeof(AlarmConditionGroup)));
    if (group == nullptr)
        return -4;
    LinkedList_Initialize(&group->items);
    group->logic = strcasecmp(jansson_string_value(logic), "AND") == 0 ? AlarmConditionLogic_AND : AlarmConditionLogic_OR;
    for (size_t i = 0; i < jansson_array_size(conditions); i++)
        AddElement(group, jansson_array_get(conditions, i));
    *out = group;
    return 0;
}

int AlarmConditionGroup_Evaluate(AlarmConditionGroup* group)
{
    // Without the count test an AND over no elements would fall through the loop and return 1.
    if (group == nullptr || group->items.count == 0)
        return 0;
    bool all = group->logic == AlarmConditionLogic_AND;
    for (LinkedListNode* node = group->items.head; node != nullptr; node = node->next) {
        int v = EvaluateItem(static_cast<AlarmConditionItem*>(node->item));
        // AND over the results 1, 0, 1 returns 0 at the second element and never evaluates the
        // third; OR over 0, 1 returns 1 at the second.
        if (all && v != 1)
            return 0;
        if (!all && v == 1)
            return 1;
    }
    return all ? 1 : 0;
}

json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group)
{
    if (group == nullptr)
        return nullptr;
    json_t* object = jansson_object();
    json_t* conditions = jansson_array();
    if (object == nullptr || conditions == nullptr ||
        jansson_object_set_new(object, "logic", jansson_string(group->logic == AlarmConditionLogic_AND ? "AND" : "OR")) != 0) {
        // The array is not yet part of the object, so both are released.
        jansson_decref(object);
        jansson_decref(conditions);
        return nullptr;
    }
    if (jansson_object_set_new(object, "conditions", conditions) != 0) {
        // jansson_object_set_new takes over the array even when it fails; releasing it here as
        // well would free it twice.
        jansson_decref(object);
        return nullptr;
    }
    for (LinkedListNode* node = group->items.head; node != nullptr; node = node->next) {
        auto* item = static_cast<const AlarmConditionItem*>(node->item);
        json_t* element = item->isGroup ? AlarmConditionGroup_ToJSON(static_cast<const AlarmConditionGroup*>(item->ptr))
                                        : AlarmConditionLeaf_ToJSON(static_cast<const AlarmConditionLeaf*>(item->ptr));
        // The array belongs to the object by now, so releasing the object also frees the elements
        // appended so far.
        if (element == nullptr || jansson_array_append_new(conditions, element) != 0) {
            jansson_decref(object);
            return nullptr;
        }
    }
    return object;
}

void AlarmConditionGroup_Dispose(AlarmConditionGroup* group)
{
    if (group == nullptr)
        return;
    void* item;
    // AddElement never links a NULL item, so a NULL from the list can only mean that it is empty.
    while ((item = LinkedList_RemoveFirst(&group->items)) != nullptr)
        DisposeItem(static_cast<AlarmConditionItem*>(item));
    LinkedList_Dispose(&group->items);
    WAllocator_Free(group);
}
