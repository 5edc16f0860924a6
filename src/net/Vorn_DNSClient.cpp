/*
 * Resolves host names to IPv4 addresses without blocking. Resolve looks the name up in the table
 * or takes a slot, has Send put a query on the UDP socket and wakes the worker task. Work later
 * reads a datagram, ParseResponse turns it into a record, and HandleResponse stores the address
 * that the next Resolve call gives. Both sides meet in the entries of g_Vorn_DNSClient, so
 * Initialize must come before the first name that needs a query. Work also ends waits that got no
 * answer and clears dead entries.
 */
#include "net/Vorn_DNSClient.h"

#include "core/StateMachineWorker.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/Socket.h"

#include <arpa/inet.h>
#include <bsd/stdlib.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

Vorn_DNSClient* g_Vorn_DNSClient = NULL;

// The top bit of the flags word: 0 in a query, 1 in a response.
static constexpr uint16_t kFlagQR = 0x8000;
static constexpr uint16_t kQueryFlags = 0x0100; // recursion desired

// ---- writing ------------------------------------------------------------------------

int Vorn_DNSClient_WriteName(const char* name, uint8_t* buffer, size_t size)
{
    // Each label becomes a length byte and its characters, and a zero byte ends the name: "a.bc"
    // gives 1 a 2 b c 0, six bytes. An empty name writes the zero byte alone.
    size_t used = 0;
    const char* label = name;
    while (*label != '\0') {
        const char* dot = strchr(label, '.');
        size_t n = dot != NULL ? (size_t)(dot - label) : strlen(label);
        // A zero length byte would read as the end of the name, so an empty label such as the
        // middle one of "a..b" is refused. Lengths from 64 on would run into the two top bits,
        // which mark a pointer.
        if (dot != NULL && (n >= 64 || n == 0))
            return -1;
        if (dot == NULL && n > 63)
            return -2;
        // Room is asked for the length byte, the label and the closing zero together, so the check
        // after the loop matters only for an empty name.
        if (used + 1 + n + 1 > size)
            return -3;
        buffer[used++] = (uint8_t)n;
        memcpy(buffer + used, label, n);
        used += n;
        if (dot == NULL)
            break;
        label = dot + 1; // a trailing '.' ends the name like the root label
    }
    if (used + 1 > size)
        return -3;
    buffer[used++] = 0;
    return (int)used;
}

int Vorn_DNSClient_WriteHeader(const Vorn_DNSClient_Header* header, uint8_t* buffer, size_t size)
{
    if (size < 12)
        return -1;
    Memory_UInt16ToBuffer(&header->id, buffer);
    Memory_UInt16ToBuffer(&header->flags, buffer + 2);
    Memory_UInt16ToBuffer(&header->qdcount, buffer + 4);
    Memory_UInt16ToBuffer(&header->ancount, buffer + 6);
    Memory_UInt16ToBuffer(&header->nscount, buffer + 8);
    Memory_UInt16ToBuffer(&header->arcount, buffer + 10);
    return 12;
}

int Vorn_DNSClient_WriteQuestion(const char* name, uint16_t type, uint16_t qclass, uint8_t* buffer, size_t size)
{
    int n = Vorn_DNSClient_WriteName(name, buffer, size);
    if (n < 0)
        return n;
    // The name is already in the buffer when this fails, so the contents count only when the
    // result is positive.
    if ((size_t)n + 4 > size)
        return -3;
    Memory_UInt16ToBuffer(&type, buffer + n);
    Memory_UInt16ToBuffer(&qclass, buffer + n + 2);
    return n + 4;
}

int Vorn_DNSClient_BuildQuery(const char* host, uint16_t id, uint8_t* buffer, size_t size)
{
    Vorn_DNSClient_Header header;
    Vorn_DNSClient_ClearHeader(&header);
    header.id = id;
    header.flags = kQueryFlags;
    header.qdcount = 1;
    int h = Vorn_DNSClient_WriteHeader(&header, buffer, size);
    if (h < 0) {
        wrintf("Vorn_DNSClient_WriteHeader: %i\r\n", h);
        return -1;
    }
    // 254 characters encode to at most 256 name bytes, so a query needs at most 12 + 256 + 4 = 272
    // of the 1024 bytes that Send provides.
    if (strlen(host) > VORN_DNS_HOST_MAX)
        return -2;
    int q = Vorn_DNSClient_WriteQuestion(host, VORN_DNS_TYPE_A, VORN_DNS_CLASS_IN, buffer + h, size - (size_t)h);
    if (q < 0) {
        wrintf("Vorn_DNSClient_WriteName: %i\r\n", q);
        return -3;
    }
    return h + q;
}

// ---- parsing ------------------------------------------------------------------------

int Vorn_DNSClient_ParseName(const uint8_t* message, size_t length, size_t* offset, char* name, size_t size)
{
    // Walks the labels from *offset and joins them with dots in name, following compression
    // pointers on the way. at moves with the walk, while end keeps the place in the record where
    // the caller goes on. *offset is written only on success.
    size_t at = *offset;
    size_t end = 0;          // where the caller continues; set at the first pointer
    bool jumped = false;
    size_t segment = at;     // start of the labels being read: a pointer must lead before it
    size_t used = 0;
    if (size == 0)
        return -1;
    name[0] = '\0';
    for (;;) {
        if (at >= length)
            return -1;
        uint8_t b = message[at];
        if (b == 0) {
            if (!jumped)
                end = at + 1;
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (at + 1 >= length)
                return -1;
            // The low six bits of this byte and the whole next byte form a 14-bit offset from the
            // start of the message: C0 0C gives 12, the byte right after the header, where the
            // question's name starts.
            size_t target = ((size_t)(b & 0x3F) << 8) | message[at + 1];
            // Always backwards past everything read so far: every jump
            // lands strictly earlier than the last, so the walk ends.
            if (target >= segment)
                return -1;
            // Only the first pointer fixes the caller's position: its two bytes end the name
            // inside the record, and what is read after it lies elsewhere in the message.
            if (!jumped)
                end = at + 2;
            jumped = true;
            at = target;
            segment = target;
            continue;
        }
        if (b >= 64)
            return -1; // 0x40..0xBF: extended label types are not names
        // The label may end exactly at the end of the message; the next turn then fails, because
        // the closing zero byte is missing.
        if (at + 1 + b > length)
            return -1;
        // A dot is counted for each label but the first, and both limits leave a byte for the NUL:
        // 255 characters just fit a 256-byte name.
        size_t add = (used > 0 ? 1 : 0) + b;
        if (used + add > VORN_DNS_NAME_SIZE - 1 || used + add + 1 > size)
            return -1;
        if (used > 0)
            name[used++] = '.';
        memcpy(name + used, message + at + 1, b);
        used += b;
        name[used] = '\0';
        at += 1 + (size_t)b;
    }
    *offset = end;
    return 0;
}

int Vorn_DNSClient_ParseHeader(const uint8_t* message, size_t length, Vorn_DNSClient_Header* header)
{
    if (length < 12)
        return -1;
    Memory_ParseUInt16(message, &header->id);
    Memory_ParseUInt16(message + 2, &header->flags);
    Memory_ParseUInt16(message + 4, &header->qdcount);
    Memory_ParseUInt16(message + 6, &header->ancount);
    Memory_ParseUInt16(message + 8, &header->nscount);
    Memory_ParseUInt16(message + 10, &header->arcount);
    return 0;
}

int Vorn_DNSClient_ParseQuestion(const uint8_t* message, size_t length, size_t* offset, Vorn_DNSClient_Question* q)
{
    Vorn_DNSClient_ClearQuestion(q);
    // Works on a copy of the offset, so a failed parse leaves the caller's position where it was.
    size_t at = *offset;
    if (Vorn_DNSClient_ParseName(message, length, &at, q->name, sizeof(q->name)) != 0) {
        wrintf("Vorn_DNSClient_ParseName: %i\r\n", -1);
        return -1;
    }
    if (at + 4 > length)
        return -2;
    Memory_ParseUInt16(message + at, &q->type);
    Memory_ParseUInt16(message + at + 2, &q->qclass);
    *offset = at + 4;
    return 0;
}

int Vorn_DNSClient_ParseAnswer(const uint8_t* message, size_t length, size_t* offset, Vorn_DNSClient_Answer* a)
{
    Vorn_DNSClient_ClearAnswer(a);
    size_t at = *offset;
    if (Vorn_DNSClient_ParseName(message, length, &at, a->name, sizeof(a->name)) != 0) {
        wrintf("Vorn_DNSClient_ParseName: %i\r\n", -1);
        return -1;
    }
    // The fixed part after the name is ten bytes: type 2, class 2, TTL 4 and data length 2.
    if (at + 10 > length)
        return -2;
    Memory_ParseUInt16(message + at, &a->type);
    Memory_ParseUInt16(message + at + 2, &a->aclass);
    Memory_ParseInt32(message + at + 4, &a->ttl);
    Memory_ParseUInt16(message + at + 8, &a->length);
    at += 10;
    // The first limit keeps the copy inside data, the second keeps it inside the message. A record
    // with more than 256 data bytes fails the whole response, whatever its type.
    if (a->length > VORN_DNS_DATA_MAX || at + a->length > length)
        return -3;
    memcpy(a->data, message + at, a->length);
    if (a->type == VORN_DNS_TYPE_CNAME) {
        // The canonical name may point anywhere before it in the message;
        // it must also end inside the record's own data.
        size_t cname = at;
        // Decoded now, while the whole message is at hand, because a compressed target cannot be
        // read from the copied data alone. The name may end before the record's data does, but not
        // after it.
        if (Vorn_DNSClient_ParseName(message, length, &cname, a->target, sizeof(a->target)) != 0 ||
            cname > at + a->length)
            return -4;
    }
    *offset = at + a->length;
    return 0;
}

int Vorn_DNSClient_ParseResponse(const uint8_t* message, size_t length, Vorn_DNSClient_Response** out)
{
    *out = NULL;
    Vorn_DNSClient_Header header;
    int h = Vorn_DNSClient_ParseHeader(message, length, &header);
    if (h != 0) {
        wrintf("Vorn_DNSClient_ParseHeader: %i\r\n", h);
        return -1;
    }
    // Every answer to our queries echoes exactly one question; any other
    // count is refused before memory is taken for it.
    if (header.qdcount != 1) {
        // The -5 appears only in the log; the caller gets -3, as for a question that does not
        // parse.
        wrintf("Vorn_DNSClient_ParseQuestion: %i\r\n", -5);
        return -3;
    }
    // About 25 KB, 32 answers of 780 bytes each, so it comes from the allocator and not from the
    // stack. Slots from answerCount on are not cleared here, and readers must stop at that count.
    Vorn_DNSClient_Response* response = (Vorn_DNSClient_Response*)WAllocator_Alloc(sizeof(Vorn_DNSClient_Response));
    if (response == NULL)
        return -2;
    // The answers are cleared one by one as they are parsed: the whole
    // record is far larger than a usual response.
    memset(response, 0, offsetof(Vorn_DNSClient_Response, answers));
    response->header = header;
    size_t at = 12;
    int q = Vorn_DNSClient_ParseQuestion(message, length, &at, &response->question);
    if (q != 0) {
        wrintf("Vorn_DNSClient_ParseQuestion: %i\r\n", q);
        WAllocator_Free(response);
        return -3;
    }
    // A response that announces 40 answers gets its first 32 parsed. The authority and additional
    // records behind the answers are not looked at.
    int count = header.ancount < VORN_DNS_ANSWERS_MAX ? header.ancount : VORN_DNS_ANSWERS_MAX;
    for (int i = 0; i < count; i++) {
        // Where a record starts is known only once the one before it is parsed, so a bad answer
        // cannot be skipped and rejects the response.
        int a = Vorn_DNSClient_ParseAnswer(message, length, &at, &response->answers[i]);
        if (a != 0) {
            wrintf("Vorn_DNSClient_ParseAnswer: %i\r\n", a);
            WAllocator_Free(response);
            return -4;
        }
        response->answerCount++;
    }
    *out = response;
    return 0;
}

int Vorn_DNSClient_SelectAddress(const Vorn_DNSClient_Response* response, const char* host, uint32_t* address,
                                 int32_t* ttl)
{
    const char* owner = host;
    // Each hop follows a CNAME; more hops than records would be a loop.
    for (int hop = 0; hop <= response->answerCount; hop++) {
        for (int i = 0; i < response->answerCount; i++) {
            const Vorn_DNSClient_Answer* a = &response->answers[i];
            // The length must be 4 before the data is read as an address. The TTL handed out is
            // that of this A record; those of the CNAMEs passed on the way are not used.
            if (a->type == VORN_DNS_TYPE_A && a->aclass == VORN_DNS_CLASS_IN && a->length == 4 &&
                strcasecmp(a->name, owner) == 0) {
                uint32_t value = 0;
                Memory_ParseUInt32(a->data, &value);
                *address = value;
                *ttl = a->ttl;
                return 0;
            }
        }
        const char* next = NULL;
        for (int i = 0; i < response->answerCount && next == NULL; i++) {
            const Vorn_DNSClient_Answer* a = &response->answers[i];
            if (a->type == VORN_DNS_TYPE_CNAME && a->aclass == VORN_DNS_CLASS_IN && strcasecmp(a->name, owner) == 0)
                next = a->target;
        }
        if (next == NULL)
            break;
        owner = next;
    }
    // Reached only when no address was found: the loop logs records that could explain why and
    // changes nothing.
    for (int i = 0; i < response->answerCount; i++) {
        const Vorn_DNSClient_Answer* a = &response->answers[i];
        if (a->type == VORN_DNS_TYPE_A && a->length != 4)
            wrintf("Warning! Wrong A type answer data length! > %u\r\n", (unsigned)a->length);
        else if (a->type != VORN_DNS_TYPE_A && a->type != VORN_DNS_TYPE_CNAME)
            wrintf("Ignore answer type %u\r\n", (unsigned)a->type);
    }
    return 1;
}

// ---- entries --------------------------------------------------------------------------

Vorn_DNSClient_Entry* Vorn_DNSClient_FindItemByID(uint16_t id)
{
    if (g_Vorn_DNSClient == NULL)
        return NULL;
    // pending outlives the wait: Work may have marked the entry dead or gone back to its old
    // address, and a late answer is still matched until another answer counts, a new query goes
    // out or the entry is cleared.
    for (Vorn_DNSClient_Entry& e : g_Vorn_DNSClient->entries)
        if (e.host != NULL && e.pending && e.queryId == id)
            return &e;
    return NULL;
}

Vorn_DNSClient_Entry* Vorn_DNSClient_FindItemByHost(const char* host)
{
    if (g_Vorn_DNSClient == NULL || host == NULL)
        return NULL;
    // An exact comparison: the same name in other letter case gets an entry of its own, although
    // answers are matched without regard to case.
    for (Vorn_DNSClient_Entry& e : g_Vorn_DNSClient->entries)
        if (e.host != NULL && strcmp(e.host, host) == 0)
            return &e;
    return NULL;
}

static bool Vorn_DNSClient_Expired(const Vorn_DNSClient_Entry* e, uint64_t now)
{
    // time is in milliseconds and ttl in seconds: an answer stored at 5000 with a TTL of 60
    // expires at 65000. Widening before the multiplication keeps a large TTL from wrapping at 32
    // bits.
    return now >= e->time + (uint64_t)e->ttl * 1000u;
}

void Vorn_DNSClient_DisposeItem(Vorn_DNSClient_Entry* entry)
{
    if (entry == NULL)
        return;
    WAllocator_Free(entry->host);
    // All zero means free: no host, no pending id, no old address. The entry is part of the table
    // and not an allocation of its own, so its pointer stays usable afterwards; Resolve relies on
    // that.
    memset(entry, 0, sizeof(*entry));
}

Vorn_DNSClient_Entry* Vorn_DNSClient_NewItem(const char* host, uint64_t now)
{
    if (g_Vorn_DNSClient == NULL)
        return NULL;
    Vorn_DNSClient_Entry* slot = NULL;
    for (Vorn_DNSClient_Entry& e : g_Vorn_DNSClient->entries)
        if (e.host == NULL) {
            slot = &e;
            break;
        }
    // A full table gives up its oldest expired answer, else its oldest dead
    // entry, so that a long-running unit keeps resolving new names.
    for (int pass = 0; slot == NULL && pass < 2; pass++) {
        for (Vorn_DNSClient_Entry& e : g_Vorn_DNSClient->entries) {
            bool fits = pass == 0 ? (e.state == VORN_DNS_ENTRY_ANSWERED && Vorn_DNSClient_Expired(&e, now))
                                  : e.state == VORN_DNS_ENTRY_DEAD;
            // The smallest time wins. Waiting entries and answers within their TTL are not
            // candidates, so a table full of them gives NULL.
            if (fits && (slot == NULL || e.time < slot->time))
                slot = &e;
        }
    }
    if (slot == NULL)
        return NULL;
    size_t n = strlen(host);
    // The copy is made before the slot is cleared: when memory runs out, the entry that was to be
    // replaced keeps its contents.
    char* copy = (char*)WAllocator_Alloc(n + 1);
    if (copy == NULL)
        return NULL;
    memcpy(copy, host, n + 1);
    Vorn_DNSClient_DisposeItem(slot);
    slot->host = copy;
    slot->time = now;
    slot->address = 0;
    slot->state = VORN_DNS_ENTRY_NEW;
    wrintf("\r\nVorn_DNSClient allocated new entry \"%s\"\r\n\r\n", host);
    return slot;
}

// ---- client -------------------------------------------------------------------------------

int Vorn_DNSClient_NonBlock(int fd)
{
    return Socket_SetNonBlocking(fd);
}

int Vorn_DNSClient_Initialize(uint32_t resolver, uint16_t port)
{
    if (g_Vorn_DNSClient != NULL)
        return 1;
    Vorn_DNSClient* client = (Vorn_DNSClient*)WAllocator_Calloc(sizeof(Vorn_DNSClient));
    if (client == NULL)
        return -1;
    // SOCK_NONBLOCK lets Work look for an answer at each step without holding up the worker.
    client->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (client->fd < 0) {
        WAllocator_Free(client);
        return -2;
    }
    client->resolver = resolver;
    client->port = port;
    client->resolverAddress.sin_family = AF_INET;
    client->resolverAddress.sin_addr.s_addr = htonl(resolver);
    client->resolverAddress.sin_port = htons(port);
    // The task is created before g_Vorn_DNSClient is set, so a failure has only the socket and the
    // record to undo. Work does nothing while that pointer is NULL.
    client->task = StateMachineWorker_CreateTask(client, Vorn_DNSClient_Work, "Vorn_DNSClient", NULL);
    if (client->task == NULL) {
        close(client->fd);
        WAllocator_Free(client);
        return -3;
    }
    client->nextWork = 0;
    g_Vorn_DNSClient = client;
    return 0;
}

void Vorn_DNSClient_Dispose(void)
{
    Vorn_DNSClient* client = g_Vorn_DNSClient;
    if (client == NULL)
        return;
    wrintf("Vorn_DNSClient_Dispose: %p\r\n", (void*)client);
    // The task goes first, because its Work uses the entries and the socket that are released
    // below.
    StateMachineWorker_DeleteTask(client->task);
    for (Vorn_DNSClient_Entry& e : client->entries) {
        if (e.host != NULL)
            wrintf("Vorn_DNSClient dispose entry \"%s\"\r\n", e.host);
        Vorn_DNSClient_DisposeItem(&e);
    }
    if (client->fd >= 0)
        close(client->fd);
    WAllocator_Free(client);
    g_Vorn_DNSClient = NULL;
}

// A random id that no pending query holds: a forged answer must guess it.
static uint16_t Vorn_DNSClient_NewID(void)
{
    // At most 16 entries can hold one of the 65536 ids, so a repeat is rare and the loop ends
    // soon.
    for (;;) {
        uint16_t id = 0;
        arc4random_buf(&id, sizeof(id));
        if (Vorn_DNSClient_FindItemByID(id) == NULL)
            return id;
    }
}

int Vorn_DNSClient_Send(Vorn_DNSClient_Entry* entry, uint64_t now)
{
    Vorn_DNSClient* client = g_Vorn_DNSClient;
    if (client == NULL || entry == NULL || entry->host == NULL)
        return -1;
    // The old id no longer counts once a new query replaces it.
    entry->pending = 0;
    uint16_t id = Vorn_DNSClient_NewID();
    uint8_t buffer[VORN_DNS_QUERY_SIZE];
    int length = Vorn_DNSClient_BuildQuery(entry->host, id, buffer, sizeof(buffer));
    // A failure from here on leaves the entry with no pending id and its state unchanged; Resolve
    // decides what becomes of it.
    if (length < 0)
        return length;
    ssize_t sent = sendto(client->fd, buffer, (size_t)length, 0, (const struct sockaddr*)&client->resolverAddress,
                          sizeof(client->resolverAddress));
    if (sent != length) {
        wrintf("sendto: %i != %i\r\n", (int)sent, length);
        return -4;
    }
    entry->queryId = id;
    entry->pending = 1;
    entry->sentAt = now;
    // With staleKept set, time stays where it was: if this query goes unanswered too, the entry is
    // still expired and the next Resolve asks again.
    if (!entry->staleKept)
        entry->time = now;
    entry->state = VORN_DNS_ENTRY_WAITING;
    return 0;
}

int Vorn_DNSClient_Resolve(const char* host, uint32_t* address, uint64_t now)
{
    if (host == NULL || host[0] == '\0')
        return 4;
    // This name and dotted addresses are settled before the table is touched, so they take no slot
    // and also work without a client.
    if (strcmp(host, "localhost") == 0) {
        if (address != NULL)
            *address = INADDR_LOOPBACK;
        return 2;
    }
    struct in_addr dotted;
    if (inet_pton(AF_INET, host, &dotted) == 1) {
        // Addresses are handed out in host order: INADDR_LOOPBACK already is, while the result of
        // inet_pton has to be turned.
        if (address != NULL)
            *address = ntohl(dotted.s_addr);
        return 2;
    }
    if (g_Vorn_DNSClient == NULL)
        return 4;
    bool fresh = false;
    Vorn_DNSClient_Entry* entry = Vorn_DNSClient_FindItemByHost(host);
    if (entry != NULL) {
        switch (entry->state) {
        case VORN_DNS_ENTRY_ANSWERED:
            if (!Vorn_DNSClient_Expired(entry, now)) {
                if (address != NULL)
                    *address = entry->address;
                return 2;
            }
            // Expired, so a new query follows below. The old address goes out with 3 only if an
            // earlier refresh ran out of time; otherwise the result is 1 and *address is not
            // written.
            if (entry->staleKept && address != NULL)
                *address = entry->address;
            break;
        case VORN_DNS_ENTRY_WAITING:
            // A query is already out, so polling again sends nothing, however often a connect step
            // comes by.
            if (entry->staleKept) {
                if (address != NULL)
                    *address = entry->address;
                return 3;
            }
            return 1;
        case VORN_DNS_ENTRY_FAILED:
            entry->state = VORN_DNS_ENTRY_DEAD;
            break;
        // A dead entry does not hold back a new attempt: its slot and host copy serve for the next
        // query.
        default:
            break;
        }
    } else {
        // Checked before a slot is taken, so an overlong name cannot push an older entry out of a
        // full table.
        if (strlen(host) > VORN_DNS_HOST_MAX)
            return 4;
        entry = Vorn_DNSClient_NewItem(host, now);
        if (entry == NULL)
            return 4;
        fresh = true;
    }
    int sent = Vorn_DNSClient_Send(entry, now);
    if (sent != 0) {
        // A name that never got a query out takes no place in the table.
        if (fresh)
            Vorn_DNSClient_DisposeItem(entry);
        // A fresh entry has just been zeroed, reads as staleKept 0 and gives 4. An expired entry
        // with a kept address gives 3 even though no query went out.
        return entry->staleKept ? 3 : 4;
    }
    // Work suspends the task when nothing is left to wait for, so each query sent has to wake it,
    // or its answer would stay unread.
    StateMachineWorker_ResumeTask(g_Vorn_DNSClient->task);
    // Send has set the state to WAITING, whose value 1 is also the result for pending.
    return entry->staleKept ? 3 : entry->state;
}

int Vorn_DNSClient_HandleResponse(const Vorn_DNSClient_Response* response, uint64_t now)
{
    // The checks all come before the first write to the entry, so a response that fails one leaves
    // the query pending for the right answer.
    if ((response->header.flags & kFlagQR) == 0)
        return -1;
    Vorn_DNSClient_Entry* entry = Vorn_DNSClient_FindItemByID(response->header.id);
    if (entry == NULL)
        return -1;
    const Vorn_DNSClient_Question* q = &response->question;
    if (response->header.qdcount != 1 || q->type != VORN_DNS_TYPE_A || q->qclass != VORN_DNS_CLASS_IN ||
        strcasecmp(q->name, entry->host) != 0)
        return -2;
    uint32_t address = 0;
    int32_t ttl = 0;
    // A response without a usable address, for example one with no answers, leaves the entry
    // waiting as well; Work ends that wait after 10 seconds.
    if (Vorn_DNSClient_SelectAddress(response, entry->host, &address, &ttl) != 0)
        return 1;
    entry->time = now;
    // A TTL of 0 becomes 10, and so does one with the top bit set, which reads as negative; 300
    // stays 300.
    entry->ttl = ttl < VORN_DNS_TTL_MIN_S ? VORN_DNS_TTL_MIN_S : ttl;
    entry->address = address;
    entry->staleKept = 0;
    entry->pending = 0;
    entry->state = VORN_DNS_ENTRY_ANSWERED;
    return 0;
}

int Vorn_DNSClient_HandleDatagram(const uint8_t* data, size_t length, uint32_t fromAddress, uint16_t fromPort,
                                  uint64_t now)
{
    // Does the work of Recv and HandleResponse in one call, for a datagram that is already in
    // memory.
    Vorn_DNSClient* client = g_Vorn_DNSClient;
    if (client == NULL)
        return 0;
    if (fromAddress != client->resolver || fromPort != client->port)
        return 0;
    Vorn_DNSClient_Response* response = NULL;
    int parsed = Vorn_DNSClient_ParseResponse(data, length, &response);
    if (parsed != 0) {
        wrintf("Vorn_DNSClient_ParseResponse: %i\r\n", parsed);
        return -1;
    }
    int handled = Vorn_DNSClient_HandleResponse(response, now);
    WAllocator_Free(response);
    if (handled != 0)
        wrintf("Vorn_DNSClient_HandleResponse: %i\r\n", handled);
    // A parse failure already uses -1, so HandleResponse's -1 and -2 move down to -2 and -3; its 0
    // and 1 both become 1.
    return handled < 0 ? handled - 1 : 1;
}

int Vorn_DNSClient_Recv(Vorn_DNSClient_Response** out, uint64_t now)
{
    (void)now;
    *out = NULL;
    Vorn_DNSClient* client = g_Vorn_DNSClient;
    if (client == NULL)
        return -2;
    uint8_t buffer[VORN_DNS_DATAGRAM_MAX];
    struct sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    memset(&from, 0, sizeof(from));
    // A datagram longer than 2048 bytes is cut to that size, and n then counts only the bytes
    // kept.
    ssize_t n = recvfrom(client->fd, buffer, sizeof(buffer), 0, (struct sockaddr*)&from, &fromLength);
    // An empty queue is the normal case on a non-blocking socket and counts as nothing received,
    // not as an error.
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -2;
    // The socket is not connected to the resolver, so datagrams from other senders reach it too
    // and are dropped here without a log line.
    if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != client->resolver ||
        ntohs(from.sin_port) != client->port)
        return 0;
    int parsed = Vorn_DNSClient_ParseResponse(buffer, (size_t)n, out);
    if (parsed != 0) {
        wrintf("Vorn_DNSClient_ParseResponse: %i\r\n", parsed);
        return -1;
    }
    return 1;
}

void Vorn_DNSClient_Work(StateMachineWorkerTask* task, uint64_t now)
{
    Vorn_DNSClient* client = g_Vorn_DNSClient;
    if (client == NULL || now < client->nextWork)
        return;
    client->nextWork = now + VORN_DNS_WORK_PERIOD_MS;

    Vorn_DNSClient_Response* response = NULL;
    // One datagram is read per step, so answers to several queries are taken in over several
    // steps. Reading comes before the scan below, so an answer read now counts before its entry
    // can be timed out.
    int received = Vorn_DNSClient_Recv(&response, now);
    if (received == 1) {
        int handled = Vorn_DNSClient_HandleResponse(response, now);
        if (handled != 0)
            wrintf("Vorn_DNSClient_HandleResponse: %i\r\n", handled);
        WAllocator_Free(response);
    } else if (received < 0) {
        wrintf("Vorn_DNSClient_Recv: %i\r\n", received);
    }

    bool busy = false;
    for (Vorn_DNSClient_Entry& e : client->entries) {
        if (e.host == NULL)
            continue;
        switch (e.state) {
        case VORN_DNS_ENTRY_WAITING:
            if (now < e.sentAt + VORN_DNS_WAIT_MS) {
                busy = true;
            } else if (e.address != 0) {
                // A refresh went unanswered: the old address goes back into use, marked as kept,
                // and needs no further steps from the task.
                e.staleKept = 1;
                e.state = VORN_DNS_ENTRY_ANSWERED;
            } else {
                // time now marks the moment of death, from which the dead entry's own 10 seconds
                // run. With steps falling at those times, a query sent at 1000 is dead at 11000
                // and its entry is cleared at 21000, unless Resolve asks again before that.
                e.time = now;
                e.state = VORN_DNS_ENTRY_DEAD;
                busy = true;
            }
            break;
        // Resolve sends or clears a new entry within the same call, so one that is still NEW here
        // has no query out.
        case VORN_DNS_ENTRY_NEW:
            Vorn_DNSClient_DisposeItem(&e);
            break;
        case VORN_DNS_ENTRY_FAILED:
            e.state = VORN_DNS_ENTRY_DEAD;
            busy = true;
            break;
        case VORN_DNS_ENTRY_DEAD:
            if (now < e.time + VORN_DNS_WAIT_MS)
                busy = true;
            else
                Vorn_DNSClient_DisposeItem(&e);
            break;
        // Answered entries need no steps, because Resolve checks their TTL itself when the name is
        // asked for.
        default:
            break;
        }
    }
    // Dead entries count as busy too, so that the task stays awake to clear them. A NULL task lets
    // Work be called directly, with nothing to suspend.
    if (!busy && task != NULL)
        StateMachineWorker_SuspendTask(task, 0);
}

// ---- records and prints --------------------------------------------------------------------

void Vorn_DNSClient_ClearHeader(Vorn_DNSClient_Header* header) { memset(header, 0, sizeof(*header)); }
void Vorn_DNSClient_ClearQuestion(Vorn_DNSClient_Question* question) { memset(question, 0, sizeof(*question)); }
void Vorn_DNSClient_ClearAnswer(Vorn_DNSClient_Answer* answer) { memset(answer, 0, sizeof(*answer)); }
// Clears all 32 answer slots, about 25 KB; ParseResponse clears only those it fills.
void Vorn_DNSClient_ClearResponse(Vorn_DNSClient_Response* response) { memset(response, 0, sizeof(*response)); }

void Vorn_DNSClient_PrintHeader(const Vorn_DNSClient_Header* h)
{
    wrintf("---------Header---------\r\n");
    wrintf("ID: %u\r\n", (unsigned)h->id);
    wrintf("flags: %u\r\n", (unsigned)h->flags);
    // The shifts take the flags word apart from the top bit down: 0x8180 prints 1 for QR, RD and
    // RA and 0 for the rest.
    wrintf("\tflags.QR: %u\r\n", (unsigned)((h->flags >> 15) & 1));
    wrintf("\tflags.OP: %u\r\n", (unsigned)((h->flags >> 11) & 0xF));
    wrintf("\tflags.AA: %u\r\n", (unsigned)((h->flags >> 10) & 1));
    wrintf("\tflags.TC: %u\r\n", (unsigned)((h->flags >> 9) & 1));
    wrintf("\tflags.RD: %u\r\n", (unsigned)((h->flags >> 8) & 1));
    wrintf("\tflags.RA: %u\r\n", (unsigned)((h->flags >> 7) & 1));
    wrintf("\tflags.Z: %u\r\n", (unsigned)((h->flags >> 4) & 7));
    wrintf("\tflags.RC: %u\r\n", (unsigned)(h->flags & 0xF));
    wrintf("QD: %u\r\n", (unsigned)h->qdcount);
    wrintf("AN: %u\r\n", (unsigned)h->ancount);
    wrintf("NS: %u\r\n", (unsigned)h->nscount);
    wrintf("AR: %u\r\n", (unsigned)h->arcount);
    wrintf("------------------------\r\n\r\n");
}

void Vorn_DNSClient_PrintQuestion(const Vorn_DNSClient_Question* q)
{
    wrintf("---------Question---------\r\n");
    wrintf("QNAME: \"%s\"\r\n", q->name);
    wrintf("QTYPE: %u\r\n", (unsigned)q->type);
    wrintf("QCLASS: %u\r\n", (unsigned)q->qclass);
    wrintf("------------------------\r\n\r\n");
}

void Vorn_DNSClient_PrintAnswer(const Vorn_DNSClient_Answer* a)
{
    wrintf("---------Answer---------\r\n");
    wrintf("NAME: \"%s\"\r\n", a->name);
    wrintf("TYPE: %u\r\n", (unsigned)a->type);
    wrintf("CLASS: %u\r\n", (unsigned)a->aclass);
    wrintf("TTL: %i\r\n", (int)a->ttl);
    wrintf("RDLENGTH: %u\r\n", (unsigned)a->length);
    char hex[VORN_DNS_DATA_MAX * 2 + 1];
    // Each turn writes two digits and a NUL, and the next turn overwrites that NUL: the bytes 0A
    // FF become "0aff".
    for (uint16_t i = 0; i < a->length && i < VORN_DNS_DATA_MAX; i++)
        snprintf(hex + i * 2, 3, "%02x", a->data[i]);
    hex[a->length * 2] = '\0';
    wrintf("%s\r\n", hex);
    wrintf("------------------------\r\n\r\n");
}
