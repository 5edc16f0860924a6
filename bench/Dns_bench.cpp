// DNS answer parsing against libresolv's ns_initparse and ns_parserr on the
// same bytes, and cached resolves from a full table against a loop of 16
// strcmp (the least a lookup by name can cost).
#include "BenchRatio.h"
#include "core/StateMachineWorker.h"
#include "foundation/WAllocator.h"
#include "net/Vorn_DNSClient.h"

#include <arpa/nameser.h>
#include <cstring>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <vector>

namespace {

// A usual answer: question "www.example.test", a CNAME to "edge.example.test"
// and its A record, names compressed.
std::vector<uint8_t> Answer()
{
    // The header takes 12 bytes, so the question name starts at offset 12. "www" with its length
    // byte takes four more, which puts "example" at 16. Header and question together are 34 bytes.
    std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,
                              3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    // CNAME: owner -> 12, data "edge" + pointer to "example.test" (offset 16)
    std::vector<uint8_t> cname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0x0E, 0x10, 0, 7, 4, 'e', 'd', 'g', 'e', 0xC0, 16};
    // Taken before the insert, while m.size() is still the start of the CNAME record. Its pointer,
    // type, class, TTL and length fill 12 bytes, so the "edge" name lies at 34 + 12 = 46, which
    // fits the low byte of the pointer the A record uses as its owner.
    size_t target = m.size() + 12;
    m.insert(m.end(), cname.begin(), cname.end());
    std::vector<uint8_t> a = {0xC0, (uint8_t)target, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, 10};
    m.insert(m.end(), a.begin(), a.end());
    return m;
}

void BM_DNS_Parse(benchmark::State& state)
{
    std::vector<uint8_t> m = Answer();
    for (auto _ : state) {
        Vorn_DNSClient_Response* r = nullptr;
        if (Vorn_DNSClient_ParseResponse(m.data(), m.size(), &r) != 0)
            state.SkipWithError("did not parse");
        uint32_t address = 0;
        int32_t ttl = 0;
        // The A record belongs to edge.example.test and not to the name asked for, so the address
        // is reachable only by way of the CNAME.
        Vorn_DNSClient_SelectAddress(r, "www.example.test", &address, &ttl);
        benchmark::DoNotOptimize(address);
        // Each pass gets a new response and must give it back here, so the cost of allocating and
        // freeing is part of the measured time.
        WAllocator_Free(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DNS_Parse);

void BM_DNS_Parse_libresolv(benchmark::State& state)
{
    std::vector<uint8_t> m = Answer();
    for (auto _ : state) {
        ns_msg msg;
        if (ns_initparse(m.data(), (int)m.size(), &msg) != 0)
            state.SkipWithError("did not parse");
        ns_rr rr;
        char name[NS_MAXDNAME];
        for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
            ns_parserr(&msg, ns_s_an, i, &rr);
            // ns_parserr leaves the record data as it stands in the message. The compressed CNAME
            // target is expanded separately, so that this side also does the work of reading the
            // name.
            if (ns_rr_type(rr) == ns_t_cname)
                ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), name, sizeof(name));
            benchmark::DoNotOptimize(ns_rr_rdata(rr));
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DNS_Parse_libresolv);

std::vector<std::string> Names()
{
    std::vector<std::string> names;
    for (int i = 0; i < VORN_DNS_ENTRIES; i++)
        names.push_back("host" + std::to_string(i) + ".example.test");
    return names;
}

void BM_DNS_CachedResolve(benchmark::State& state)
{
    // The library may call this function several times while it looks for an iteration count, so
    // each call builds the table from nothing and takes it down again at the end.
    StateMachineWorker_Initialize();
    Vorn_DNSClient_Initialize(INADDR_LOOPBACK, 9);
    std::vector<std::string> names = Names();
    for (const std::string& n : names) {
        // State, TTL and address are written straight into the entry, so the table is filled
        // without any DNS exchange.
        Vorn_DNSClient_Entry* e = Vorn_DNSClient_NewItem(n.c_str(), 1);
        e->state = VORN_DNS_ENTRY_ANSWERED;
        e->ttl = 3600;
        e->address = 0x0A000001;
    }
    // Points into names, which must stay alive and unchanged until the loop is done.
    const char* last = names.back().c_str(); // the worst case: the last entry
    for (auto _ : state) {
        uint32_t address = 0;
        benchmark::DoNotOptimize(Vorn_DNSClient_Resolve(last, &address, 2));
        benchmark::DoNotOptimize(address);
    }
    state.SetItemsProcessed(state.iterations());
    Vorn_DNSClient_Dispose();
    StateMachineWorker_Dispose();
}
BENCHMARK(BM_DNS_CachedResolve);

void BM_DNS_Strcmp16(benchmark::State& state)
{
    std::vector<std::string> names = Names();
    const char* last = names.back().c_str();
    for (auto _ : state) {
        int found = -1;
        // There is no break on a match: the name sought is the last one, so all VORN_DNS_ENTRIES
        // comparisons are needed anyway.
        for (int i = 0; i < VORN_DNS_ENTRIES; i++) {
            // Makes the compiler treat the pointer as used on each turn, so that it cannot work
            // out the comparisons once and reuse the result.
            benchmark::DoNotOptimize(names[i].c_str());
            if (strcmp(names[i].c_str(), last) == 0)
                found = i;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DNS_Strcmp16);

// The keys must match the names under which the benchmarks are registered; renaming a function
// means changing its key here too.
void Ratios(RatioReporter& r)
{
    printf("== Dns_bench ratios\n");
    PrintRatio("DNS answer parses/s vs ns_initparse+ns_parserr", r.rates["BM_DNS_Parse"],
               r.rates["BM_DNS_Parse_libresolv"], "1/s");
    PrintRatio("cached resolves/s (full table) vs 16 strcmp", r.rates["BM_DNS_CachedResolve"],
               r.rates["BM_DNS_Strcmp16"], "1/s");
}

} // namespace

VORN_BENCH_MAIN_WITH_RATIOS(Ratios)
