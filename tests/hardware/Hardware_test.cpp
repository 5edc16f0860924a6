#include "hardware/Hardware.h"

#include "support/BoardLink.h"
#include "support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

class HardwareLinkTest : public BoardLinkFixture {
protected:
    VirtualPoint* IOPoint(const char* name)
    {
        VirtualDevice* d = IODevice();
        return d != nullptr ? Point(d, name) : nullptr;
    }
    std::set<std::string> PointNames()
    {
        std::set<std::string> names;
        VirtualDevice* d = IODevice();
        for (LinkedListNode* n = d != nullptr ? d->points.head : nullptr; n != nullptr; n = n->next)
            names.insert(((VirtualPoint*)n->item)->name);
        return names;
    }
    static ComValue Bool(int b)
    {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetBool(&v, b);
        return v;
    }
};

TEST_F(HardwareLinkTest, FreshEndsSyncAndTheIODeviceMatchesWhatARestartMakes)
{
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(StartMaster(), 0);
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000)) << "both ends in step";
    EXPECT_EQ(g_Hardware->settings.peripheralCount, BoardSimEngine::Defaults().size());
    // Every record equal on both ends.
    for (LinkedListNode* n = g_Hardware->peripherals.head; n != nullptr; n = n->next) {
        Peripheral* m = (Peripheral*)n->item;
        Peripheral* s = board.Get(m->id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(m->record.saveTime, s->record.saveTime);
        EXPECT_EQ(m->record.type, s->record.type);
        EXPECT_EQ(m->record.direction, s->record.direction);
        EXPECT_STREQ(m->record.name, s->record.name);
    }
    std::set<std::string> afterSync = PointNames();
    std::set<std::string> expected;
    for (const auto& d : BoardSimEngine::Defaults())
        expected.insert(d.name);
    EXPECT_EQ(afterSync, expected);

    StopMaster();
    VirtualManager_Dispose();
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    ASSERT_EQ(StartMaster(), 0);
    EXPECT_EQ(PointNames(), afterSync) << "a restart makes the same points";
}

TEST_F(HardwareLinkTest, InputsReachPointsAndWrittenPointsReachOutputs)
{
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(StartMaster(), 0);
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
    Peripheral* di = board.ByName("DI1");
    ASSERT_NE(di, nullptr);
    board.SetInput(di->id, Bool(1));
    ASSERT_TRUE(RunUntil(
        [&] {
            VirtualPoint* p = IOPoint("DI1");
            return p != nullptr && p->current.type == ComValue_Type_BOOL && p->current.data.boolean == 1;
        },
        2000));

    Peripheral* out = board.ByName("DO1");
    ASSERT_NE(out, nullptr);
    VirtualPoint* point = IOPoint("DO1");
    ASSERT_NE(point, nullptr);
    ComValue on = Bool(1);
    EXPECT_EQ(VirtualPoint_ReceivedValue(point, &on), 0);
    ASSERT_TRUE(RunUntil([&] { return out->value.type == ComValue_Type_BOOL && out->value.data.boolean == 1; }, 500))
        << "sent at once, not at the 10 s resend";
}

} // namespace
