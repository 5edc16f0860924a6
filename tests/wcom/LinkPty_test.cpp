// ctest-labels: native
// Link and network stacks on the two ends of a pseudo-terminal: a real byte
// stream with kernel buffering, short reads and writes that would block.
#include "support/BytePipe.h"
#include "support/CaptureStdout.h"
#include "support/PtyPair.h"
#include "wcom/LinkStack.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Bytes written by the stack go through a pipe end (where faults strike)
// and from there into the descriptor, as much as it takes.
struct FaultyFd {
    BytePipe pipe;
    int fd = -1;
    int readFd = -1;
    void Flush()
    {
        // Bytes leave the queue only once the descriptor has taken them, so a short write keeps
        // the remainder in order for the next Flush.
        std::deque<uint8_t>& q = pipe.toB;
        while (!q.empty()) {
            uint8_t chunk[256];
            size_t n = 0;
            while (n < sizeof chunk && n < q.size())
                chunk[n] = q[n], n++;
            int w = PtyPair::Write(&fd, chunk, (uint32_t)n);
            if (w <= 0)
                return;
            q.erase(q.begin(), q.begin() + w);
        }
    }
    static int Write(void* ctx, const uint8_t* bytes, uint32_t count)
    {
        FaultyFd* f = static_cast<FaultyFd*>(ctx);
        f->Flush();
        // Backpressure: once more than 4096 bytes are waiting after a flush, the stack is told
        // that nothing was written and has to offer the bytes again.
        if (f->pipe.toB.size() > 4096)
            return 0;   // the descriptor is full: take nothing this time
        int n = BytePipe::End::Write(&f->pipe.a, bytes, count);
        f->Flush();
        return n;
    }
    static int Read(void* ctx, uint8_t* buffer, uint32_t capacity)
    {
        return PtyPair::Read(&static_cast<FaultyFd*>(ctx)->readFd, buffer, capacity);
    }
};

void RunOverPty(LinkKind kind, uint32_t seed, uint32_t permille, int count)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    int slave = pty.OpenSlave();
    ASSERT_GE(slave, 0);
    FaultyFd ab, ba;
    ab.fd = pty.master();
    ab.readFd = pty.master();
    ba.fd = slave;
    ba.readFd = slave;
    // Faults are set only on the a-to-b direction; whatever b sends back passes through its pipe
    // unharmed.
    ab.pipe.a.RandomFaults(seed, permille);
    StackSide a, b;
    a.Init(kind, &ab, FaultyFd::Read, FaultyFd::Write);
    b.Init(kind, &ba, FaultyFd::Read, FaultyFd::Write);
    std::mt19937 rng(seed);
    std::vector<std::pair<ComMessage, std::vector<uint8_t>>> sent;
    for (int i = 0; i < count; i++) {
        // The body size comes from a.network, so a must be initialised before this loop. The loop
        // index is stored in the body and later finds the matching entry in sent.
        sent.push_back(RandomMessage(rng, &a.network, (uint32_t)i));
        a.outgoing.push_back(sent.back());
    }
    CaptureStdout quiet;
    uint64_t now = 1000;
    int idle = 0;
    // The run ends after 200 cycles in a row with an empty outgoing queue, which gives frames
    // still in flight time to arrive. The 400000 limit stops a run that never drains.
    for (int cycle = 0; cycle < 400000 && idle < 200; cycle++, now += 1) {
        a.Work(now);
        b.Work(now);
        ab.Flush();
        ba.Flush();
        idle = a.outgoing.empty() ? idle + 1 : 0;
    }
    quiet.Stop();
    EXPECT_TRUE(a.outgoing.empty());
    int64_t last = -1;
    for (const ReceivedMessage& r : b.received) {
        uint32_t index = IndexOf(r.body);
        ASSERT_LT(index, (uint32_t)count);
        // Indexes must rise strictly: a gap from a lost message passes here, while a duplicate or
        // a reordered message fails.
        ASSERT_GT((int64_t)index, last);
        last = index;
        ASSERT_EQ(r.body, sent[index].second);
        ASSERT_EQ(HeaderDiff(&sent[index].first, &r.header), "");
    }
    if (permille == 0) {
        EXPECT_EQ((int)b.received.size(), count);
    } else {
        // More than five faults must really have struck, otherwise the faulty run would prove no
        // more than the clean one. Losses are tolerated as long as over half of the messages
        // arrive.
        EXPECT_GT(ab.pipe.a.faultsDone, 5u);
        EXPECT_GT((int)b.received.size(), count / 2);
    }
    a.Dispose();
    b.Dispose();
}

} // namespace

TEST(LinkPty, CleanStreamBothLinks)
{
    RunOverPty(LinkKind::Data, 31, 0, 1000);
    RunOverPty(LinkKind::wCom, 32, 0, 1000);
}

TEST(LinkPty, FaultyStreamBothLinks)
{
    RunOverPty(LinkKind::Data, 41, 1, 1000);
    RunOverPty(LinkKind::wCom, 42, 1, 1000);
}
