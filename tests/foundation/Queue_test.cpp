/*
 * Checks that the queue returns item pointers in the order they were added, gives nullptr when
 * empty, and frees its nodes while the items stay the caller's.
 */
#include "foundation/Queue.h"

#include <gtest/gtest.h>

TEST(Queue, FirstInFirstOut)
{
    int a = 1, b = 2, c = 3;
    Queue q;
    Queue_Init(&q);
    EXPECT_EQ(Queue_Pop(&q), nullptr);
    EXPECT_EQ(Queue_Peek(&q), nullptr);

    QueueNode* na = Queue_Enqueue(&q, &a);
    ASSERT_NE(na, nullptr);
    EXPECT_EQ(na->item, &a);
    ASSERT_NE(Queue_Enqueue(&q, &b), nullptr);
    EXPECT_EQ(q.count, 2);
    EXPECT_EQ(Queue_Peek(&q), &a);
    EXPECT_EQ(Queue_Pop(&q), &a);
    EXPECT_EQ(Queue_Pop(&q), &b);
    EXPECT_EQ(Queue_Pop(&q), nullptr);
    EXPECT_EQ(q.count, 0);

    // Refilling after it ran empty must not reuse the stale tail.
    ASSERT_NE(Queue_Enqueue(&q, &c), nullptr);
    ASSERT_NE(Queue_Enqueue(&q, &a), nullptr);
    EXPECT_EQ(Queue_Pop(&q), &c);
    EXPECT_EQ(Queue_Pop(&q), &a);
    EXPECT_EQ(Queue_Pop(&q), nullptr);
    Queue_Dispose(&q);
}

TEST(Queue, ClearFreesNodesNotItems)
{
    Queue q;
    Queue_Init(&q);
    int* items[4];
    for (int i = 0; i < 4; i++) {
        items[i] = new int(i);
        ASSERT_NE(Queue_Enqueue(&q, items[i]), nullptr);
    }
    // Popping one item first means Queue_Clear meets three remaining nodes and a head that has
    // already moved.
    EXPECT_EQ(Queue_Pop(&q), items[0]);
    Queue_Clear(&q);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(Queue_Pop(&q), nullptr);
    for (int i = 0; i < 4; i++) {
        // Reading and deleting the items after the clear relies on neither Queue_Pop nor
        // Queue_Clear having released them.
        EXPECT_EQ(*items[i], i);
        delete items[i];
    }
    Queue_Dispose(&q);
}
