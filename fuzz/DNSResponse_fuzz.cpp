// Datagrams from the resolver's address and port, handled by the DNS client
// against one pending entry, the way its task handles what it receives. The
// first byte steers: bit 0 puts the pending query's id into the datagram so
// that the checks after the id are reached. Every parsed response must hold
// terminated names and no more answers than it has room for.
#include "FuzzSupport.h"
#include "core/StateMachineWorker.h"
#include "foundation/WAllocator.h"
#include "net/Vorn_DNSClient.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static int g_Sink = -1; // where the client's queries go: a loopback socket of our own
static uint16_t g_SinkPort = 0;

static void Setup()
{
    g_Sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Fuzz_Check(g_Sink >= 0 && bind(g_Sink, (struct sockaddr*)&a, sizeof(a)) == 0);
    socklen_t l = sizeof(a);
    getsockname(g_Sink, (struct sockaddr*)&a, &l);
    g_SinkPort = ntohs(a.sin_port);
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(Vorn_DNSClient_Initialize(INADDR_LOOPBACK, g_SinkPort) == 0);
}

static void CheckResponse(const Vorn_DNSClient_Response* r)
{
    Fuzz_Check(r->answerCount <= VORN_DNS_ANSWERS_MAX);
    Fuzz_Check(memchr(r->question.name, 0, VORN_DNS_NAME_SIZE) != nullptr);
    for (int i = 0; i < r->answerCount; i++) {
        Fuzz_Check(memchr(r->answers[i].name, 0, VORN_DNS_NAME_SIZE) != nullptr);
        Fuzz_Check(memchr(r->answers[i].target, 0, VORN_DNS_NAME_SIZE) != nullptr);
        Fuzz_Check(r->answers[i].length <= VORN_DNS_DATA_MAX);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (Setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    static uint64_t now = 1000;
    now += 100;
    uint8_t drain[2048];
    while (recv(g_Sink, drain, sizeof(drain), 0) > 0) {
    }
    Vorn_DNSClient_Entry* entry = Vorn_DNSClient_FindItemByHost("fuzz.test");
    if (entry == nullptr || !entry->pending) {
        Fuzz_Check(Vorn_DNSClient_Resolve("fuzz.test", nullptr, now) == 1);
        entry = Vorn_DNSClient_FindItemByHost("fuzz.test");
    }
    std::vector<uint8_t> datagram(data + 1, data + size);
    if ((data[0] & 1) != 0 && datagram.size() >= 2) {
        datagram[0] = (uint8_t)(entry->queryId >> 8);
        datagram[1] = (uint8_t)entry->queryId;
    }
    Vorn_DNSClient_Response* response = nullptr;
    if (Vorn_DNSClient_ParseResponse(datagram.data(), datagram.size(), &response) == 0) {
        CheckResponse(response);
        WAllocator_Free(response);
    } else {
        Fuzz_Check(response == nullptr);
    }
    int handled = Vorn_DNSClient_HandleDatagram(datagram.data(), datagram.size(), INADDR_LOOPBACK, g_SinkPort, now);
    if (entry->state == VORN_DNS_ENTRY_ANSWERED) {
        Fuzz_Check(handled == 1 && entry->ttl >= VORN_DNS_TTL_MIN_S);
        Vorn_DNSClient_DisposeItem(entry);
    }
    return 0;
}
