#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// The asynchronous DNS client for IPv4 host names: a table of 16 entries,
// A queries over UDP to one configured resolver, answers read by the worker
// task "Vorn_DNSClient" every 100 ms, each address cached for its TTL (at
// least 10 s), an old address kept while a refresh goes unanswered, and the
// task suspended while nothing is pending. Vorn_DNSClient_Resolve is polled
// from connect steps and never blocks.
//
// Answers are trusted only as far as they can be checked: each query carries
// a random id that no other pending query shares, and an answer counts only
// from the resolver's address and port, with QR set, one question echoing
// the query (name without regard to case, type A, class IN) and the id of a
// pending entry.

struct StateMachineWorkerTask;

constexpr int VORN_DNS_ENTRIES = 16;
constexpr size_t VORN_DNS_NAME_SIZE = 256;  // 255 characters and the NUL
constexpr size_t VORN_DNS_DATA_MAX = 256;   // RDATA bytes kept per answer
constexpr int VORN_DNS_ANSWERS_MAX = 32;    // answers parsed per response; later ones are ignored
constexpr size_t VORN_DNS_QUERY_SIZE = 1024;
constexpr size_t VORN_DNS_DATAGRAM_MAX = 2048;
constexpr size_t VORN_DNS_HOST_MAX = 254;   // longest host name queried
constexpr uint64_t VORN_DNS_WORK_PERIOD_MS = 100;
constexpr uint64_t VORN_DNS_WAIT_MS = 10000; // answer wait, and how long a dead entry stays
constexpr int32_t VORN_DNS_TTL_MIN_S = 10;
constexpr uint16_t VORN_DNS_PORT = 53;

enum {
    VORN_DNS_TYPE_A = 1,
    VORN_DNS_TYPE_CNAME = 5,
    VORN_DNS_CLASS_IN = 1,
};

enum {
    VORN_DNS_ENTRY_NEW = 0,
    VORN_DNS_ENTRY_WAITING = 1,
    VORN_DNS_ENTRY_ANSWERED = 2,
    VORN_DNS_ENTRY_FAILED = 3,
    VORN_DNS_ENTRY_DEAD = 4,
};

struct Vorn_DNSClient_Header {
    uint16_t id;
    uint16_t flags;
    uint16_t qdcount;
    uint16_t ancount;
    uint16_t nscount;
    uint16_t arcount;
};

struct Vorn_DNSClient_Question {
    char name[VORN_DNS_NAME_SIZE];
    uint16_t type;
    uint16_t qclass;
};

struct Vorn_DNSClient_Answer {
    char name[VORN_DNS_NAME_SIZE];
    uint16_t type;
    uint16_t aclass;
    int32_t ttl;
    uint16_t length;
    uint8_t data[VORN_DNS_DATA_MAX];
    char target[VORN_DNS_NAME_SIZE]; // a CNAME's canonical name, decoded; "" otherwise
};

// One allocation; the receiver frees it with WAllocator_Free.
struct Vorn_DNSClient_Response {
    Vorn_DNSClient_Header header;
    Vorn_DNSClient_Question question; // exactly one: other counts are refused
    uint16_t answerCount;             // parsed, at most VORN_DNS_ANSWERS_MAX
    Vorn_DNSClient_Answer answers[VORN_DNS_ANSWERS_MAX];
};

struct Vorn_DNSClient_Entry {
    uint8_t staleKept;  // an old address is given while a refresh runs
    uint8_t pending;    // a query was sent and no answer has counted yet
    char* host;         // allocated copy; NULL = free entry
    int state;          // VORN_DNS_ENTRY_
    uint16_t queryId;
    uint64_t time;      // monotonic ms: first query, or the answer
    uint64_t sentAt;    // monotonic ms of the last query sent
    int32_t ttl;        // seconds, at least VORN_DNS_TTL_MIN_S once answered
    uint32_t address;   // host order; 0 none
};

struct Vorn_DNSClient {
    uint32_t resolver;  // host order
    uint16_t port;
    int fd;
    struct sockaddr_in resolverAddress;
    StateMachineWorkerTask* task;
    uint64_t nextWork;
    Vorn_DNSClient_Entry entries[VORN_DNS_ENTRIES];
};

extern Vorn_DNSClient* g_Vorn_DNSClient;

// Creates g_Vorn_DNSClient for the resolver (host order) and port: 0 ok,
// 1 it exists already, -1 no memory, -2 no socket, -3 no task.
int Vorn_DNSClient_Initialize(uint32_t resolver, uint16_t port);
// 1 pending, 2 resolved (*address given), 3 an older address given while a
// refresh runs, 4 failed (no client, empty host, table full, send failed).
// "localhost" and strict dotted IPv4 texts give 2 and send nothing.
int Vorn_DNSClient_Resolve(const char* host, uint32_t* address, uint64_t now);
void Vorn_DNSClient_Work(StateMachineWorkerTask* task, uint64_t now);
void Vorn_DNSClient_Dispose(void); // closes the socket, frees every entry and the record

// ---- building blocks (pure unless said otherwise) ----
// The labels of a dotted name: bytes written; -1 a label of 64 or more
// characters (or an empty one) before a '.', -2 a last label over 63, -3 no room.
int Vorn_DNSClient_WriteName(const char* name, uint8_t* buffer, size_t size);
int Vorn_DNSClient_WriteHeader(const Vorn_DNSClient_Header* header, uint8_t* buffer, size_t size); // 12 or -1
int Vorn_DNSClient_WriteQuestion(const char* name, uint16_t type, uint16_t qclass, uint8_t* buffer, size_t size);
// A whole A query: its length, or -1 header, -2 host too long, -3 name.
int Vorn_DNSClient_BuildQuery(const char* host, uint16_t id, uint8_t* buffer, size_t size);
// A name at *offset of the message: 0 and *offset past it (two bytes after
// a first pointer), -1 malformed: a byte outside the message, a length byte
// 64..191, a pointer that does not lead before the labels it ends, or a name
// over 255 characters.
int Vorn_DNSClient_ParseName(const uint8_t* message, size_t length, size_t* offset, char* name, size_t size);
int Vorn_DNSClient_ParseHeader(const uint8_t* message, size_t length, Vorn_DNSClient_Header* header); // 0, -1 under 12
int Vorn_DNSClient_ParseQuestion(const uint8_t* message, size_t length, size_t* offset, Vorn_DNSClient_Question* q);
int Vorn_DNSClient_ParseAnswer(const uint8_t* message, size_t length, size_t* offset, Vorn_DNSClient_Answer* a);
// 0 and *out (caller frees); -1 header, -2 no memory, -3 QDCOUNT not 1 or a
// bad question (refused before anything is allocated for the count), -4 a
// bad answer. Nothing is left allocated on failure.
int Vorn_DNSClient_ParseResponse(const uint8_t* message, size_t length, Vorn_DNSClient_Response** out);
// The first A/IN record of 4 bytes owned by host or by a CNAME reached from
// it: 0 with the address (host order) and TTL, 1 none.
int Vorn_DNSClient_SelectAddress(const Vorn_DNSClient_Response* response, const char* host, uint32_t* address,
                                 int32_t* ttl);

// ---- steps of the client (need g_Vorn_DNSClient) ----
int Vorn_DNSClient_Send(Vorn_DNSClient_Entry* entry, uint64_t now); // 0 sent; -1 .. -4
// One datagram as received from fromAddress:fromPort (host order): 0 dropped
// (foreign sender), 1 handled (resolved or no usable address), -1 did not
// parse, -2 no pending entry with its id, -3 not an answer to its question.
int Vorn_DNSClient_HandleDatagram(const uint8_t* data, size_t length, uint32_t fromAddress, uint16_t fromPort,
                                  uint64_t now);
// Reads one datagram: 0 nothing, 1 and *out, -1 did not parse, -2 error.
int Vorn_DNSClient_Recv(Vorn_DNSClient_Response** out, uint64_t now);
// 0 an entry resolved; 1 no usable address (entry unchanged); -1 no pending
// entry with the id, -2 not an answer to its question.
int Vorn_DNSClient_HandleResponse(const Vorn_DNSClient_Response* response, uint64_t now);
Vorn_DNSClient_Entry* Vorn_DNSClient_FindItemByID(uint16_t id);       // a pending entry
Vorn_DNSClient_Entry* Vorn_DNSClient_FindItemByHost(const char* host);
Vorn_DNSClient_Entry* Vorn_DNSClient_NewItem(const char* host, uint64_t now); // NULL: full or no memory
void Vorn_DNSClient_DisposeItem(Vorn_DNSClient_Entry* entry);
int Vorn_DNSClient_NonBlock(int fd);

void Vorn_DNSClient_ClearHeader(Vorn_DNSClient_Header* header);
void Vorn_DNSClient_ClearQuestion(Vorn_DNSClient_Question* question);
void Vorn_DNSClient_ClearAnswer(Vorn_DNSClient_Answer* answer);
void Vorn_DNSClient_ClearResponse(Vorn_DNSClient_Response* response);
void Vorn_DNSClient_PrintHeader(const Vorn_DNSClient_Header* header);
void Vorn_DNSClient_PrintQuestion(const Vorn_DNSClient_Question* question);
void Vorn_DNSClient_PrintAnswer(const Vorn_DNSClient_Answer* answer);
