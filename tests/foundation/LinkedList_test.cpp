/*
 * Checks a doubly linked list of borrowed item pointers by comparing it, after edits, with the
 * string of letters it should hold. Items are addresses inside one static char array, so a node's
 * pointer reads back as its letter. A fixture initializes the list before a test and disposes it
 * afterwards, and a helper turns the list into text while checking links, count and tail.
 * Table-driven tests dispose and refill the same list for the next case. The last test runs a long
 * pseudo-random mix of operations against a string model.
 */
#include "foundation/LinkedList.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Items are single letters living in this array, never on the heap: if the
// list ever freed an item, AddressSanitizer would stop the test.
char g_items[] = "ABCDEFXYZ";
// The same letter gives the same address, so a list with two A's holds one pointer twice and
// searches by item meet real duplicates. The letter must occur in g_items: for another character,
// zero included, find gives npos, which is no valid index.
void* It(char c) { return &g_items[std::string(g_items).find(c)]; }

// Walks the list both ways, checks the tail and count rules and gives the
// items in order as letters.
std::string Order(const LinkedList& list)
{
    std::string out;
    // prev trails the walk by one node. It is NULL at the head, whose own prev must be NULL too,
    // and after the loop it holds the last node, or NULL for an empty list.
    const LinkedListNode* prev = NULL;
    int32_t n = 0;
    for (const LinkedListNode* node = list.head; node != NULL; node = node->next, n++) {
        EXPECT_EQ(node->prev, prev) << "at " << n;
        out += *(const char*)node->item;
        prev = node;
    }
    EXPECT_EQ(list.count, n);
    // A single item is reached through head alone and tail stays NULL; tail is set from two items
    // on. GetLastNode has to bridge this: for "A" it must give the head node.
    if (n < 2)
        EXPECT_EQ(list.tail, nullptr) << "tail set with " << n << " items";
    else
        EXPECT_EQ(list.tail, prev) << "tail is not the last node";
    EXPECT_EQ(LinkedList_GetLastNode(&list), prev);
    return out;
}

struct ListFixture : ::testing::Test {
    LinkedList list;
    void SetUp() override { LinkedList_Initialize(&list); }
    void TearDown() override { LinkedList_Dispose(&list); }
    // Appends to whatever the list already holds, so a test that reuses the list clears or
    // disposes it first. An empty string adds nothing.
    void Fill(const char* letters)
    {
        for (const char* p = letters; *p; p++)
            ASSERT_EQ(LinkedList_AddLast(&list, It(*p)), 0);
    }
};

} // namespace

TEST_F(ListFixture, AdditionsKeepOrderAndTail)
{
    EXPECT_EQ(Order(list), "");
    EXPECT_EQ(LinkedList_GetFirst(&list), nullptr);
    EXPECT_EQ(LinkedList_GetLast(&list), nullptr);

    ASSERT_EQ(LinkedList_AddFirst(&list, It('A')), 0);
    EXPECT_EQ(Order(list), "A");
    ASSERT_EQ(LinkedList_AddFirst(&list, It('B')), 0);
    EXPECT_EQ(Order(list), "BA");
    EXPECT_EQ(list.tail->item, It('A')) << "the old single item becomes the tail";
    // Going from two items back to one has to reset tail to NULL, which Order checks.
    EXPECT_EQ(LinkedList_RemoveFirst(&list), It('B'));
    EXPECT_EQ(Order(list), "A");

    LinkedList_Clear(&list);
    Fill("ABC");
    // The new node must replace head, while tail stays on C.
    ASSERT_EQ(LinkedList_InsertBefore(&list, list.head, It('X')), 0);
    EXPECT_EQ(Order(list), "XABC");
    EXPECT_EQ(LinkedList_GetLast(&list), It('C'));
    ASSERT_EQ(LinkedList_AddLast(&list, It('Y')), 0);
    EXPECT_EQ(Order(list), "XABCY");
    // Z is linked between C and Y, so the node passed in remains the tail.
    ASSERT_EQ(LinkedList_InsertBefore(&list, LinkedList_GetLastNode(&list), It('Z')), 0);
    EXPECT_EQ(Order(list), "XABCZY");
    // Without a node to insert before, the call is refused with -2, the same code Add gives for an
    // index out of range.
    EXPECT_EQ(LinkedList_InsertBefore(&list, NULL, It('Z')), -2);
}

// Valid indexes run from 0 up to and including count, where count means append: "ABC" with 3 gives
// "ABCX", while 4 returns -2 and leaves both the order and changed as they were.
TEST_F(ListFixture, AddAtIndex)
{
    struct Case {
        const char* before;
        int32_t index;
        int result;
        const char* after;
    } cases[] = {
        {"", 0, 0, "X"},     {"", 1, -2, ""},       {"", -1, -2, ""},
        {"A", 0, 0, "XA"},   {"A", 1, 0, "AX"},     {"A", 2, -2, "A"},
        {"ABC", 0, 0, "XABC"}, {"ABC", 1, 0, "AXBC"}, {"ABC", 2, 0, "ABXC"},
        {"ABC", 3, 0, "ABCX"}, {"ABC", 4, -2, "ABC"},
    };
    for (const Case& c : cases) {
        // Dispose must leave the list ready for use, because it is filled again without a new
        // Initialize. On the first pass it runs on a list that is still empty.
        LinkedList_Dispose(&list);
        Fill(c.before);
        // Cleared after the fill, so that the check below sees the effect of the one call under
        // test.
        list.changed = 0;
        EXPECT_EQ(LinkedList_Add(&list, It('X'), c.index), c.result) << c.before << " @" << c.index;
        EXPECT_EQ(Order(list), c.after) << c.before << " @" << c.index;
        EXPECT_EQ(list.changed, c.result == 0 ? 1 : 0) << c.before << " @" << c.index;
    }
}

TEST_F(ListFixture, LookupsByIndexAndItem)
{
    Fill("ABCA");
    EXPECT_EQ(LinkedList_Get(&list, 0), It('A'));
    EXPECT_EQ(LinkedList_Get(&list, 2), It('C'));
    // 4 equals count here: Add accepts such an index, Get does not.
    EXPECT_EQ(LinkedList_Get(&list, 4), nullptr);
    EXPECT_EQ(LinkedList_Get(&list, -1), nullptr);
    // A stands at 0 and 3, and the search must report the first.
    EXPECT_EQ(LinkedList_IndexOf(&list, It('A')), 0);
    EXPECT_EQ(LinkedList_IndexOf(&list, It('C')), 2);
    EXPECT_EQ(LinkedList_IndexOf(&list, It('Z')), -1);
    EXPECT_EQ(LinkedList_GetFirstNode(&list)->item, It('A'));
}

// A removal hands back the item pointer and sets changed; when nothing matches, or the index is
// outside 0 to count - 1, it gives NULL and leaves changed at 0. Removing A from "ABAC" takes the
// first one and leaves "BAC".
TEST_F(ListFixture, Removals)
{
    struct Case {
        const char* before;
        char op;      // f first, l last, i index, r item
        int32_t index;
        char item;
        char returned; // 0: NULL
        const char* after;
    } cases[] = {
        {"", 'f', 0, 0, 0, ""},          {"", 'l', 0, 0, 0, ""},
        {"A", 'f', 0, 0, 'A', ""},       {"A", 'l', 0, 0, 'A', ""},
        {"AB", 'f', 0, 0, 'A', "B"},     {"AB", 'l', 0, 0, 'B', "A"},
        {"ABC", 'l', 0, 0, 'C', "AB"},   {"ABC", 'f', 0, 0, 'A', "BC"},
        {"ABC", 'i', 1, 0, 'B', "AC"},   {"ABC", 'i', 2, 0, 'C', "AB"},
        {"ABC", 'i', 0, 0, 'A', "BC"},   {"ABC", 'i', 3, 0, 0, "ABC"},
        {"ABC", 'i', -1, 0, 0, "ABC"},   {"ABCD", 'i', 2, 0, 'C', "ABD"},
        {"ABAC", 'r', 0, 'A', 'A', "BAC"}, {"ABC", 'r', 0, 'C', 'C', "AB"},
        {"ABC", 'r', 0, 'Z', 0, "ABC"},
    };
    for (const Case& c : cases) {
        LinkedList_Dispose(&list);
        Fill(c.before);
        list.changed = 0;
        void* got = NULL;
        switch (c.op) {
        case 'f': got = LinkedList_RemoveFirst(&list); break;
        case 'l': got = LinkedList_RemoveLast(&list); break;
        case 'i': got = LinkedList_RemoveAt(&list, c.index); break;
        case 'r': got = LinkedList_Remove(&list, It(c.item)); break;
        }
        std::string what = std::string(c.before) + " " + c.op + std::to_string(c.index);
        EXPECT_EQ(got, c.returned ? It(c.returned) : nullptr) << what;
        EXPECT_EQ(Order(list), c.after) << what;
        EXPECT_EQ(list.changed, c.returned ? 1 : 0) << what;
    }
}

// Result 0 means the item was found, even if it already stands in its place, and 1 means it was
// not. changed follows the order instead: moving C to the end of "ABC" returns 0 and leaves
// changed at 0. In "ABA" the first A is moved although another A is already last, giving "BAA".
TEST_F(ListFixture, Moves)
{
    struct Case {
        const char* before;
        bool toEnd;
        char item;
        int result;
        const char* after;
        int changed;
    } cases[] = {
        {"ABC", true, 'A', 0, "BCA", 1},  {"ABC", true, 'B', 0, "ACB", 1},
        {"ABC", true, 'C', 0, "ABC", 0},  {"ABC", true, 'Z', 1, "ABC", 0},
        {"A", true, 'A', 0, "A", 0},      {"AB", true, 'A', 0, "BA", 1},
        {"ABC", false, 'C', 0, "CAB", 1}, {"ABC", false, 'B', 0, "BAC", 1},
        {"ABC", false, 'Z', 1, "ABC", 0}, {"AB", false, 'B', 0, "BA", 1},
        {"ABA", true, 'A', 0, "BAA", 1},
    };
    for (const Case& c : cases) {
        LinkedList_Dispose(&list);
        Fill(c.before);
        list.changed = 0;
        int r = c.toEnd ? LinkedList_MoveToEnd(&list, It(c.item)) : LinkedList_MoveToStart(&list, It(c.item));
        std::string what = std::string(c.before) + (c.toEnd ? " end " : " start ") + c.item;
        EXPECT_EQ(r, c.result) << what;
        EXPECT_EQ(Order(list), c.after) << what;
        EXPECT_EQ(list.changed, c.changed) << what;
    }
}

TEST_F(ListFixture, ClearAndDisposeFreeOnlyNodes)
{
    // Heap items outlive the list: the list must neither free nor touch them.
    int* owned[3];
    for (int i = 0; i < 3; i++) {
        owned[i] = new int(i);
        ASSERT_EQ(LinkedList_AddLast(&list, owned[i]), 0);
    }
    LinkedList_Clear(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.count, 0);
    // Still 1 after three additions and a Clear, so the field does not count operations. Dispose
    // puts it back to 0 below.
    EXPECT_EQ(list.changed, 1);
    // Shows that a cleared list takes items again, and gives Dispose a node to free.
    ASSERT_EQ(LinkedList_AddLast(&list, owned[0]), 0);
    LinkedList_Dispose(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.changed, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(*owned[i], i);
        delete owned[i];
    }
}

TEST_F(ListFixture, LongMixedSequenceStaysConsistent)
{
    // A deterministic shuffle of additions and removals at every position,
    // checked against a plain string model after each step.
    std::string model;
    uint32_t seed = 12345;
    for (int step = 0; step < 2000; step++) {
        // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on each run. The low 8
        // bits are dropped because they repeat after short periods in such a generator. The first
        // step gives seed 3554416254 and r 13884438; r % 9 is 3 and r % 7 is 1, so D is appended.
        seed = seed * 1103515245u + 12345u;
        uint32_t r = seed >> 8;
        char c = g_items[r % 9];
        int32_t count = (int32_t)model.size();
        switch (r % 7) {
        case 0: ASSERT_EQ(LinkedList_AddFirst(&list, It(c)), 0); model.insert(model.begin(), c); break;
        case 1: ASSERT_EQ(LinkedList_AddLast(&list, It(c)), 0); model += c; break;
        case 2: {
            // count + 1 positions, since inserting at count is allowed; this also keeps the
            // divisor above zero for an empty model.
            int32_t at = (int32_t)((r / 7) % (uint32_t)(count + 1));
            ASSERT_EQ(LinkedList_Add(&list, It(c), at), 0);
            model.insert(model.begin() + at, c);
            break;
        }
        case 3:
            // An empty model has no position to remove, and the modulo below would divide by zero.
            if (count > 0) {
                int32_t at = (int32_t)((r / 7) % (uint32_t)count);
                ASSERT_EQ(LinkedList_RemoveAt(&list, at), It(model[at]));
                model.erase(model.begin() + at);
            }
            break;
        case 4: {
            // find gives the first occurrence, matching the list's rule for duplicates.
            size_t at = model.find(c);
            EXPECT_EQ(LinkedList_Remove(&list, It(c)), at == std::string::npos ? nullptr : It(c));
            if (at != std::string::npos)
                model.erase(at, 1);
            break;
        }
        case 5: {
            size_t at = model.find(c);
            EXPECT_EQ(LinkedList_MoveToEnd(&list, It(c)), at == std::string::npos ? 1 : 0);
            if (at != std::string::npos) {
                model.erase(at, 1);
                model += c;
            }
            break;
        }
        case 6:
            if (count > 0) {
                ASSERT_EQ(LinkedList_RemoveLast(&list), It(model.back()));
                model.pop_back();
            }
            break;
        }
        // Stops at the first mismatch, as later steps would only repeat the same difference.
        ASSERT_EQ(Order(list), model) << "step " << step;
    }
}
