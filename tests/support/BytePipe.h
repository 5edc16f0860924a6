#pragma once
// An in-memory duplex byte stream for the wCom stack tests: end A writes what
// end B reads and the other way round. Each end can serve as a
// DataLinkCarrier or as the callbacks of a wComLink, with scripted connect
// results, a per-call byte limit for reads and writes, and faults injected
// into the bytes that end writes (drop, corrupt, insert), scheduled at a
// stream offset or drawn at random from a seed.
#include "wcom/DataLink.h"

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

class BytePipe {
public:
    struct Fault {
        enum Kind { Drop, Corrupt, Insert } kind;
        uint64_t at;                 // offset in the writer's stream
        uint32_t count = 1;          // bytes dropped
        uint8_t mask = 0x5A;         // XOR of a corrupted byte
        std::vector<uint8_t> bytes;  // inserted before the byte at `at`
    };

    struct End {
        BytePipe* pipe = nullptr;
        int side = 0;
        std::deque<int> connectResults;   // given out in turn; empty: 0
        uint32_t readLimit = 0xFFFFFFFFu; // most bytes one read gives
        uint32_t writeLimit = 0xFFFFFFFFu;// most bytes one write takes
        int refuseWrites = 0;             // writes take nothing while set
        int connectCalls = 0, closeCalls = 0, readCalls = 0, writeCalls = 0;
        uint64_t written = 0;             // bytes taken from the writer (before faults)
        std::vector<Fault> faults;        // on the bytes this end writes
        uint32_t randomPermille = 0;      // chance of a random fault per byte written
        std::mt19937 random{1};
        uint64_t faultsDone = 0;
        std::vector<uint64_t> faultAt;    // writer offsets where a fault struck
        std::vector<uint8_t> log;         // every byte this end wrote, before faults

        // The bytes waiting for this end to read.
        std::deque<uint8_t>& Inbox() { return side == 0 ? pipe->toA : pipe->toB; }
        std::deque<uint8_t>& Outbox() { return side == 0 ? pipe->toB : pipe->toA; }

        DataLinkCarrier Carrier(bool withConnect = true)
        {
            DataLinkCarrier c{};
            c.context = this;
            c.connect = withConnect ? Connect : nullptr;
            c.read = Read;
            c.write = Write;
            c.close = Close;
            return c;
        }
        void RandomFaults(uint32_t seed, uint32_t permille)
        {
            random.seed(seed);
            randomPermille = permille;
        }

        static int Connect(void* ctx)
        {
            End* e = static_cast<End*>(ctx);
            e->connectCalls++;
            if (e->connectResults.empty())
                return 0;
            int r = e->connectResults.front();
            e->connectResults.pop_front();
            return r;
        }
        static int Read(void* ctx, uint8_t* buffer, uint32_t capacity)
        {
            End* e = static_cast<End*>(ctx);
            e->readCalls++;
            std::deque<uint8_t>& in = e->Inbox();
            uint32_t n = capacity < e->readLimit ? capacity : e->readLimit;
            if (n > in.size())
                n = (uint32_t)in.size();
            for (uint32_t i = 0; i < n; i++) {
                buffer[i] = in.front();
                in.pop_front();
            }
            return (int)n;
        }
        static int Write(void* ctx, const uint8_t* bytes, uint32_t count)
        {
            End* e = static_cast<End*>(ctx);
            e->writeCalls++;
            if (e->refuseWrites)
                return 0;
            uint32_t n = count < e->writeLimit ? count : e->writeLimit;
            for (uint32_t i = 0; i < n; i++)
                e->Put(bytes[i]);
            return (int)n;
        }
        static void Disconnect(void* ctx) { static_cast<End*>(ctx)->closeCalls++; }
        static void Close(void* ctx) { static_cast<End*>(ctx)->closeCalls++; }

    private:
        void Put(uint8_t byte)
        {
            std::deque<uint8_t>& out = Outbox();
            log.push_back(byte);
            uint64_t at = written++;
            for (const Fault& f : faults) {
                if (f.kind == Fault::Insert && f.at == at) {
                    out.insert(out.end(), f.bytes.begin(), f.bytes.end());
                    faultsDone++;
                    faultAt.push_back(at);
                }
            }
            for (const Fault& f : faults) {
                if (f.kind == Fault::Drop && at >= f.at && at < f.at + f.count) {
                    faultsDone++;
                    faultAt.push_back(at);
                    return;
                }
                if (f.kind == Fault::Corrupt && f.at == at) {
                    byte ^= f.mask;
                    faultsDone++;
                    faultAt.push_back(at);
                }
            }
            if (randomPermille != 0 && random() % 1000 < randomPermille) {
                faultsDone++;
                faultAt.push_back(at);
                switch (random() % 3) {
                case 0: return;                                            // dropped
                case 1: byte ^= (uint8_t)(1u << (random() % 8)); break;    // one bit flipped
                default: out.push_back((uint8_t)random()); break;          // a byte inserted
                }
            }
            out.push_back(byte);
        }
    };

    BytePipe()
    {
        a.pipe = this;
        a.side = 0;
        b.pipe = this;
        b.side = 1;
    }
    BytePipe(const BytePipe&) = delete;
    BytePipe& operator=(const BytePipe&) = delete;

    // Bytes straight into what an end will read, as if the other end wrote them.
    void FeedTo(End& reader, const std::vector<uint8_t>& bytes)
    {
        std::deque<uint8_t>& in = reader.Inbox();
        in.insert(in.end(), bytes.begin(), bytes.end());
    }
    // Everything waiting for an end, taken out.
    std::vector<uint8_t> Drain(End& reader)
    {
        std::deque<uint8_t>& in = reader.Inbox();
        std::vector<uint8_t> v(in.begin(), in.end());
        in.clear();
        return v;
    }

    End a, b;
    std::deque<uint8_t> toA, toB;
};
