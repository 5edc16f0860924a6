#pragma once
// A fake cloud service on 127.0.0.1, built on the unit's own wCom layers:
// one accepted TCP connection carries link frames into a network layer and a
// transport holding the service's "Central" device (address and network as
// the unit expects them). It answers heartbeats, takes the central data and
// sends JSON requests to the unit's session "Core". Usable in-process (a
// test calls Step(now) between the unit's steps; nothing blocks) and as the
// program FakeCloud. A newer connection replaces the current one, so the
// unit's reconnects are served; Close() drops the connection, Stop() also
// the listening socket (Start() on the same port again serves a restart).
//
// It checks what the unit sends itself: a heartbeat is a Request "Heartbeat"
// to the Central address on the default network with exactly 17 body bytes
// starting with 1; anything else is counted in badHeartbeats.
//
// With EnableKeyService() it is also the key service: the device
// 53455256-0000-0000-0000-ff2a05746b16 on network d1a199ae-... with a key
// pair made at that call (held in memory only), whose session "Core"/"Auth"
// serves the server side of "Encrypt" and answers "GetKey" from keyReplies
// (by identity; others get defaultKeyReply), takes "SetKey" uploads and
// "SetPublicKey" (the unit's public record, also saved in "certs" of the
// working folder so that the unit's signature verifies next time).
//
// With EnableFileService() it is also the file-sharing service: the device
// 53455256-0000-0000-0000-5155494c0a01 on network 506e99e1-... with a pair
// of its own made at that call (its public record, FileServicePublicRecord,
// goes into the unit's "certs": the unit encrypts its "Encrypt" to it). Its
// session "Core"/"Quil" serves the server side of the unit's signed
// "Encrypt" (the unit's public key must be in "certs" of the working
// folder) and answers each "req" with the next of fileScript (then with
// fileDefault): an upload address and keys, "not needed", a refusal,
// silence, another version or a body cut short. Every "req" is recorded
// with what it states, and CheckUpload compares that size and MD5 with the
// bytes the HTTP peer received.
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/JSON/jansson_api.h"
#include "cloud/Auth_Client.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/Buffer.h"
#include "foundation/MD5.h"
#include "wcom/DataLink.h"
#include "wcom/wComDevice.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <array>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

class FakeCloudPeer {
public:
    struct Heartbeat {
        uint64_t at = 0;              // the peer's now when it arrived
        std::vector<uint8_t> body;
        std::string network, src;     // as ComValue texts
    };
    struct Answer {
        std::string method;
        bool answered = false;
        bool timedOut = false;
        uint8_t crypto = 0;           // bits: 1 signed, 2 RSA, 4 AES of the answer; 8 it came
                                      // AES-encrypted and was decrypted
        std::string text;             // the answer's body text
    };

    FakeCloudPeer() = default;
    ~FakeCloudPeer()
    {
        Stop();
        if (keysMade_) {
            ComPrivateKey_Dispose(&servicePrivate_);
            ComPublicKey_Dispose(&servicePublic_);
        }
        if (signerMade_) {
            ComPrivateKey_Dispose(&signerPrivate_);
            ComPublicKey_Dispose(&signerPublic_);
        }
        if (fileKeysMade_) {
            ComPrivateKey_Dispose(&filePrivate_);
            ComPublicKey_Dispose(&filePublic_);
        }
    }
    FakeCloudPeer(const FakeCloudPeer&) = delete;
    FakeCloudPeer& operator=(const FakeCloudPeer&) = delete;

    // Listens on 127.0.0.1:port (0: the kernel picks); false when it cannot.
    bool Start(uint16_t port = 0)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_ < 0)
            return false;
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (bind(listen_, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(listen_, 8) != 0) {
            close(listen_);
            listen_ = -1;
            return false;
        }
        socklen_t l = sizeof(a);
        getsockname(listen_, (struct sockaddr*)&a, &l);
        port_ = ntohs(a.sin_port);
        return true;
    }
    void Stop()
    {
        Close();
        if (listen_ >= 0)
            close(listen_);
        listen_ = -1;
    }
    // Drops the current connection and its stack.
    void Close()
    {
        if (stackUp_) {
            // The transport frees its devices but not their sessions.
            if (central_ != nullptr && centralDevice_ != nullptr)
                wComDevice_DestroySession(centralDevice_, central_);
            if (core_ != nullptr && coreDevice_ != nullptr)
                wComDevice_DestroySession(coreDevice_, core_);
            if (keySession_ != nullptr && keyDevice_ != nullptr)
                wComDevice_DestroySession(keyDevice_, keySession_);
            if (fileSession_ != nullptr && fileDevice_ != nullptr)
                wComDevice_DestroySession(fileDevice_, fileSession_);
            fileDevice_ = nullptr;
            fileSession_ = nullptr;
            if (signerSession_ != nullptr && signerDevice_ != nullptr) {
                EventHooks_Unhook(&signerSession_->hooks, signerHook_);
                wComDevice_DestroySession(signerDevice_, signerSession_);
            }
            CloseUnsigned();
            centralDevice_ = coreDevice_ = keyDevice_ = signerDevice_ = nullptr;
            keySession_ = signerSession_ = nullptr;
            signerHook_ = nullptr;
            signerEncrypted_ = false;
            wComTransport_Dispose(&transport_);
            DataLink_Dispose(&link_);
            wComNetwork_Dispose(&network_);
            stackUp_ = false;
        }
        central_ = nullptr;
        core_ = nullptr;
        if (conn_ >= 0)
            close(conn_);
        conn_ = -1;
    }
    // Stops and forgets everything it recorded and was told.
    void Reset()
    {
        Stop();
        answerFirst = 1;
        answerSendData = 0;
        answerHeartbeats = true;
        accepted = badHeartbeats = badData = 0;
        heartbeats.clear();
        data.clear();
        dataDigests.clear();
        answers.clear();
        values.clear();
        pending_.clear();
        unitAddress.clear();
        keyRequests.clear();
        keyReplies.clear();
        defaultKeyReply = KeyReply();
        fileScript.clear();
        fileRequests.clear();
    }
    uint16_t port() const { return port_; }
    bool connected() const { return conn_ >= 0; }

    // The answer's third byte: 1 asks the unit for its central data.
    uint8_t answerFirst = 1;
    uint8_t answerSendData = 0;
    bool answerHeartbeats = true;

    int accepted = 0;
    std::vector<Heartbeat> heartbeats;
    int badHeartbeats = 0;
    std::vector<std::string> data;        // central data texts received
    std::vector<std::vector<uint8_t>> dataDigests;
    int badData = 0;
    std::vector<Answer> answers;          // of the Core requests, in order
    std::string unitAddress;              // src of the unit's heartbeats

    // ---- the key service ----
    struct KeyReply {
        uint8_t version = 2;
        int8_t code = -1;                 // 0 keys follow; 1 current; else no usable pair
        bool hasPrivate = false, hasPublic = false;
        std::vector<uint8_t> privateRecord, publicRecord;
        bool clear = false;               // sent around the encrypted session (hostile)
        bool omitCode = false;            // the body ends after the version
    };
    struct KeyRequest {
        std::string method;
        uint32_t type = 0;
        std::vector<uint8_t> body;
        bool aes = false;                 // it came through the encrypted session
        uint64_t at = 0;
    };
    std::map<std::string, KeyReply> keyReplies;   // by identity uuid text
    KeyReply defaultKeyReply;
    std::vector<KeyRequest> keyRequests;

    // Makes the service's key pair (once) and the service on every
    // connection from now on. false when the pair could not be made.
    bool EnableKeyService()
    {
        if (keyService_)
            return true;
        ComPrivateKey_Initialize(&servicePrivate_, nullptr);
        ComPublicKey_Initialize(&servicePublic_, nullptr);
        keysMade_ = true;
        if (ComPrivateKey_Generate(&servicePrivate_, 1, kServiceId, nullptr) != 0 ||
            ComPrivateKey_SoftUnlock(&servicePrivate_, nullptr) == nullptr ||
            ComPrivateKey_ExportPublicKey(&servicePrivate_, &servicePublic_) != 0)
            return false;
        keyService_ = true;
        if (stackUp_)
            BuildKeyService();
        return true;
    }
    // The service's public record, as "keycert" serves it.
    std::vector<uint8_t> ServicePublicRecord() const
    {
        uint8_t bytes[COMKEY_FILE_MAX];
        uint32_t n = sizeof bytes;
        if (!keyService_ || ComPublicKey_ToBytes(&servicePublic_, bytes, &n) <= 0)
            return {};
        return std::vector<uint8_t>(bytes, bytes + n);
    }
    // ---- a signer: a peer identity of the cloud that opens a signed,
    // encrypted session to the unit's "Core" ----
    // Makes its pair (in memory) and lets the key service deliver its
    // public record. false when the pair could not be made.
    bool MakeSigner(const char* id)
    {
        if (signerMade_)
            return true;
        ComPrivateKey_Initialize(&signerPrivate_, nullptr);
        ComPublicKey_Initialize(&signerPublic_, nullptr);
        signerMade_ = true;
        if (ComPrivateKey_Generate(&signerPrivate_, 1, id, nullptr) != 0 ||
            ComPrivateKey_SoftUnlock(&signerPrivate_, nullptr) == nullptr ||
            ComPrivateKey_ExportPublicKey(&signerPrivate_, &signerPublic_) != 0)
            return false;
        signerId_ = std::string("UUID(") + id + ")";
        uint8_t bytes[COMKEY_FILE_MAX];
        uint32_t n = sizeof bytes;
        if (ComPublicKey_ToBytes(&signerPublic_, bytes, &n) <= 0)
            return false;
        KeyReply r;
        r.code = 0;
        r.hasPublic = true;
        r.publicRecord.assign(bytes, bytes + n);
        keyReplies[id] = r;
        // Also as a file of the working folder, for a test that places it
        // in the unit's "certs" before the start (no key service needed).
        mkdir("certs", 0700);
        ComPublicKey_SaveToFile(&signerPublic_, nullptr);
        return true;
    }
    // A JSON request from the signer to the unit's "Core", sent once the
    // signer's session is encrypted (the exchange starts now and is tried
    // again by the session until the unit accepts it); the answer lands in
    // answers[index]. The unit's public key must be in "certs". -1 no
    // connection, no signer or the session failed. channel (a ComValue
    // text) addresses a module session below "Core", as in CoreRequest.
    int SignedRequest(const char* method, const char* json, const char* network, const char* unit,
                      const char* channel = nullptr)
    {
        if (!stackUp_ || !signerMade_)
            return -1;
        if (signerSession_ == nullptr && OpenSigner(network, unit) != 0)
            return -1;
        answers.push_back(Answer{method, false, false, 0, ""});
        signerQueue_.push_back(SignerPending{method, json, answers.size() - 1, channel != nullptr ? channel : ""});
        if (signerEncrypted_)
            SendSignerQueue();
        return (int)answers.size() - 1;
    }
    std::vector<int32_t> signerEvents;    // the signer session's events, in order

    // ---- an identity of no key: it opens an encrypted session without
    // signing its "Encrypt" (decrypted, not authenticated) ----
    // The same as SignedRequest through that session.
    int UnsignedRequest(const char* method, const char* json, const char* network, const char* unit,
                        const char* channel = nullptr)
    {
        if (!stackUp_)
            return -1;
        if (unsigned_.session == nullptr && OpenUnsigned(network, unit) != 0)
            return -1;
        answers.push_back(Answer{method, false, false, 0, ""});
        unsigned_.queue.push_back(SignerPending{method, json, answers.size() - 1, channel != nullptr ? channel : ""});
        if (unsigned_.encrypted)
            SendQueue(unsigned_.session, &unsigned_.queue);
        return (int)answers.size() - 1;
    }
    // Bodies of the unit's "value" reports that reached the signer's device
    // (the point database broadcasts them on the unit's network).
    std::vector<std::string> values;

    std::vector<KeyRequest> KeyRequestsOf(const char* method) const
    {
        std::vector<KeyRequest> out;
        for (const KeyRequest& r : keyRequests)
            if (r.method == method)
                out.push_back(r);
        return out;
    }

    // ---- the file-sharing service ----
    static constexpr const char* kFileServiceId = "53455256-0000-0000-0000-5155494c0a01";
    struct FileReply {
        bool silent = false;              // no answer at all (the unit's request times out)
        uint8_t version = 1;
        int8_t code = 0;                  // 0 upload; 1 not needed; other: refused
        std::string url = "http://127.0.0.1:8000/files/upload";
        std::array<uint8_t, 16> readKey{}, writeKey{};
        size_t cut = SIZE_MAX;            // the body ends after this many bytes
        bool clear = false;               // sent around the encrypted session (hostile)
    };
    struct FileRequest {
        std::vector<uint8_t> body;
        bool aes = false;                 // it came through the encrypted session
        bool wellFormed = false;          // byte 1, u32 size, byte 1, MD5, path and its NUL
        uint32_t size = 0;
        std::array<uint8_t, 16> md5{};
        std::string path;
        uint64_t at = 0;
        FileReply reply;                  // what it was answered
    };
    std::deque<FileReply> fileScript;     // the next answers, in order
    FileReply fileDefault;                // then this one (code 0; keys made at the enabling)
    std::vector<FileRequest> fileRequests;

    // Makes the service's pair (once) and the service on every connection
    // from now on. false when the pair could not be made.
    bool EnableFileService()
    {
        if (fileService_)
            return true;
        ComPrivateKey_Initialize(&filePrivate_, nullptr);
        ComPublicKey_Initialize(&filePublic_, nullptr);
        fileKeysMade_ = true;
        if (ComPrivateKey_Generate(&filePrivate_, 1, kFileServiceId, nullptr) != 0 ||
            ComPrivateKey_SoftUnlock(&filePrivate_, nullptr) == nullptr ||
            ComPrivateKey_ExportPublicKey(&filePrivate_, &filePublic_) != 0)
            return false;
        // Keys of this run: a test finds them here, never in its own source.
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        bool keys = fd >= 0 && read(fd, fileDefault.readKey.data(), 16) == 16 &&
                    read(fd, fileDefault.writeKey.data(), 16) == 16;
        if (fd >= 0)
            close(fd);
        if (!keys)
            return false;
        fileService_ = true;
        if (stackUp_)
            BuildFileService();
        return true;
    }
    // The public record of the service's identity, for the unit's "certs".
    std::vector<uint8_t> FileServicePublicRecord() const
    {
        uint8_t bytes[COMKEY_FILE_MAX];
        uint32_t n = sizeof bytes;
        if (!fileService_ || ComPublicKey_ToBytes(&filePublic_, bytes, &n) <= 0)
            return {};
        return std::vector<uint8_t>(bytes, bytes + n);
    }
    // "" when body (what the HTTP peer received) has the size and MD5 that
    // request index stated; else what differs.
    std::string CheckUpload(size_t index, const std::string& body) const
    {
        if (index >= fileRequests.size())
            return "no such request";
        const FileRequest& r = fileRequests[index];
        if (!r.wellFormed)
            return "the request was malformed";
        if (r.size != body.size())
            return "size " + std::to_string(r.size) + " stated, " + std::to_string(body.size()) + " received";
        if (DigestOf(body) != std::string((const char*)r.md5.data(), 16))
            return "MD5 differs";
        return "";
    }

    // Accepts, reads, writes, retries; the now is the peer's own time base.
    void Step(uint64_t now)
    {
        now_ = now;
        Accept();
        if (!stackUp_)
            return;
        DataLink_Work(&link_, now);
        wComTransport_Work(&transport_, now);
    }

    // A JSON request on the unit's session "Core" of network (a ComValue
    // text) to the unit's address; the answer lands in answers[index].
    // -1 no connection or the message failed.
    // channel (a ComValue text, e.g. "STRING(OTA)") addresses a module
    // session spawned below "Core"; NULL the session "Core" itself.
    int CoreRequest(const char* method, const char* json, const char* network, const char* unit,
                    const char* channel = nullptr)
    {
        if (!stackUp_)
            return -1;
        if (core_ == nullptr && OpenCore(network) != 0)
            return -1;
        ComValue dst;
        ComValue_Clear(&dst);
        if (ComValue_Parse(unit, &dst) <= 0)
            return -1;
        json_t* doc = jansson_loads(json, 0, nullptr);
        ComMessage* m = nullptr;
        if (wComSession_CreateJSONMessage(core_, &dst, ComMessage_Type_Request, method, doc, &m) != 0)
            return -1;
        if (channel != nullptr && ComValue_Parse(channel, &m->channel) <= 0) {
            wComSession_DestroyMessage(core_, m);
            return -1;
        }
        answers.push_back(Answer{method, false, false, 0, ""});
        pending_.push_back(Pending{this, answers.size() - 1});
        if (wComSession_SendMessage(core_, m, requestTimeout, 1, CoreAnswer, &pending_.back()) != 0) {
            wComSession_DestroyMessage(core_, m);
            answers.pop_back();
            pending_.pop_back();
            return -1;
        }
        return (int)answers.size() - 1;
    }

    uint64_t requestTimeout = 5000; // ms a request waits for its answer
    // A "UTC" service message of form 2 (u64 ms since 1970).
    int SendUTC(uint64_t ms)
    {
        if (!stackUp_)
            return -1;
        ComMessage* m = nullptr;
        if (wComTransport_CreateMessage(&transport_, ComMessage_Type_Service, -1, &m) != 0 || m == nullptr)
            return -1;
        ComValue_SetString(&m->method, "UTC", 0);
        Buffer_AddUInt8(&m->body, 2);
        Buffer_AddUInt64(&m->body, ms);
        wComTransport_SendMessageAt(&transport_, m, 1000, 1, now_);
        return 0;
    }

    // Raw bytes on the connection (garbage, a half frame).
    int WriteRaw(const uint8_t* bytes, size_t n)
    {
        if (conn_ < 0)
            return -1;
        size_t done = 0;
        while (done < n) {
            ssize_t w = send(conn_, bytes + done, n - done, MSG_NOSIGNAL);
            if (w > 0)
                done += (size_t)w;
            else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return -1;
            else
                usleep(1000);
        }
        return 0;
    }

    static std::string DigestOf(const std::string& text)
    {
        uint8_t d[16];
        MD5_Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, text.data(), text.size());
        MD5_Final(d, &ctx);
        return std::string((const char*)d, 16);
    }

private:
    struct Pending {
        FakeCloudPeer* peer;
        size_t index;
    };

    int listen_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    uint64_t now_ = 0;
    bool stackUp_ = false;
    DataLink link_{};
    wComNetwork network_{};
    wComTransport transport_{};
    wComDevice* centralDevice_ = nullptr;
    wComSession* central_ = nullptr;
    wComDevice* coreDevice_ = nullptr;
    wComSession* core_ = nullptr;
    std::deque<Pending> pending_;   // stable addresses: each is a callback owner
    static constexpr const char* kServiceId = "53455256-0000-0000-0000-ff2a05746b16";
    bool keyService_ = false;
    bool keysMade_ = false;
    ComPrivateKey servicePrivate_{};
    ComPublicKey servicePublic_{};
    wComDevice* keyDevice_ = nullptr;
    wComSession* keySession_ = nullptr;
    bool fileService_ = false;
    bool fileKeysMade_ = false;
    ComPrivateKey filePrivate_{};
    ComPublicKey filePublic_{};
    wComDevice* fileDevice_ = nullptr;
    wComSession* fileSession_ = nullptr;

    struct SignerPending {
        std::string method, json;
        size_t index;
        std::string channel;   // a ComValue text, or empty
    };
    struct UnsignedClient {
        wComDevice* device = nullptr;
        wComSession* session = nullptr;
        EventHook* hook = nullptr;
        bool encrypted = false;
        std::vector<SignerPending> queue;
    };
    UnsignedClient unsigned_;
    bool signerMade_ = false;
    std::string signerId_;
    ComPrivateKey signerPrivate_{};
    ComPublicKey signerPublic_{};
    wComDevice* signerDevice_ = nullptr;
    wComSession* signerSession_ = nullptr;
    EventHook* signerHook_ = nullptr;
    bool signerEncrypted_ = false;
    std::vector<SignerPending> signerQueue_;

    int OpenSigner(const char* network, const char* unit)
    {
        ComValue address, net, function, remote;
        ComValue_Clear(&address);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Clear(&remote);
        if (ComValue_Parse(signerId_.c_str(), &address) <= 0 || ComValue_Parse(network, &net) <= 0 ||
            ComValue_Parse(unit, &remote) <= 0)
            return -1;
        ComValue_SetString(&function, "Core", 0);
        if (wComTransport_CreateDevice(&transport_, &address, &net, &signerDevice_) != 0)
            return -1;
        wComDevice_SetKey(signerDevice_, &signerPrivate_, &signerPublic_);
        if (wComDevice_CreateSession(signerDevice_, nullptr, &function, nullptr, &remote, &signerSession_) != 0) {
            signerSession_ = nullptr;
            return -1;
        }
        signerHook_ = EventHooks_Hook(&signerSession_->hooks, this, SignerEvent);
        signerDevice_->owner.context = this;
        signerDevice_->owner.received = ValueReceived;
        return wComSession_Encrypt(signerSession_) < 0 ? -1 : 0;
    }
    static int ValueReceived(void* context, ComMessage* m, uint64_t)
    {
        if (m->type != ComMessage_Type_UnAck || !IsMethod(m, "value"))
            return 0;
        const char* bytes = (const char*)m->body.m_ReadPtr;
        size_t n = m->body.m_Unread;
        while (n > 0 && bytes[n - 1] == '\0')
            n--;
        ((FakeCloudPeer*)context)->values.emplace_back(bytes, n);
        return 1;
    }
    int OpenUnsigned(const char* network, const char* unit)
    {
        ComValue address, net, function, remote;
        ComValue_Clear(&address);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Clear(&remote);
        // No key files of this identity in the fake's folder: the session
        // sends its "Encrypt" unsigned.
        if (ComValue_Parse("UUID(53455256-0000-0000-0000-00000005e5e1)", &address) <= 0 ||
            ComValue_Parse(network, &net) <= 0 || ComValue_Parse(unit, &remote) <= 0)
            return -1;
        ComValue_SetString(&function, "Core", 0);
        if (wComTransport_CreateDevice(&transport_, &address, &net, &unsigned_.device) != 0)
            return -1;
        if (wComDevice_CreateSession(unsigned_.device, nullptr, &function, nullptr, &remote, &unsigned_.session) != 0) {
            unsigned_.session = nullptr;
            return -1;
        }
        unsigned_.hook = EventHooks_Hook(&unsigned_.session->hooks, this, UnsignedEvent);
        return wComSession_Encrypt(unsigned_.session) < 0 ? -1 : 0;
    }
    static int UnsignedEvent(EventHooks*, int32_t event, EventHook* hook, void*)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)hook->data;
        if (event == wComSession_Event_Encrypted) {
            p->unsigned_.encrypted = true;
            p->SendQueue(p->unsigned_.session, &p->unsigned_.queue);
        } else if (event == wComSession_Event_Uncrypted || event == wComSession_Event_EncryptFailed) {
            p->unsigned_.encrypted = false;
        }
        return 0;
    }
    void CloseUnsigned()
    {
        if (unsigned_.session != nullptr && unsigned_.device != nullptr) {
            EventHooks_Unhook(&unsigned_.session->hooks, unsigned_.hook);
            wComDevice_DestroySession(unsigned_.device, unsigned_.session);
        }
        unsigned_ = UnsignedClient();
    }
    static int SignerEvent(EventHooks*, int32_t event, EventHook* hook, void*)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)hook->data;
        p->signerEvents.push_back(event);
        if (event == wComSession_Event_Encrypted) {
            p->signerEncrypted_ = true;
            p->SendSignerQueue();
        } else if (event == wComSession_Event_Uncrypted || event == wComSession_Event_EncryptFailed) {
            p->signerEncrypted_ = false;
        }
        return 0;
    }
    void SendSignerQueue() { SendQueue(signerSession_, &signerQueue_); }
    void SendQueue(wComSession* session, std::vector<SignerPending>* queue)
    {
        for (const SignerPending& q : *queue) {
            json_t* doc = jansson_loads(q.json.c_str(), 0, nullptr);
            ComMessage* m = nullptr;
            if (wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, q.method.c_str(), doc, &m) != 0)
                continue;
            if (!q.channel.empty() && ComValue_Parse(q.channel.c_str(), &m->channel) <= 0) {
                wComSession_DestroyMessage(session, m);
                continue;
            }
            pending_.push_back(Pending{this, q.index});
            if (wComSession_SendMessage(session, m, requestTimeout, 1, CoreAnswer, &pending_.back()) != 0)
                wComSession_DestroyMessage(session, m);
        }
        queue->clear();
    }

    void BuildKeyService()
    {
        ComValue address, net, function, channel;
        ComValue_Clear(&address);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_Parse("UUID(53455256-0000-0000-0000-ff2a05746b16)", &address);
        ComValue_Parse("UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)", &net);
        ComValue_SetString(&function, "Core", 0);
        ComValue_SetString(&channel, "Auth", 0);
        if (wComTransport_CreateDevice(&transport_, &address, &net, &keyDevice_) != 0)
            return;
        // Set after the device's own load: its pair lives in memory only.
        wComDevice_SetKey(keyDevice_, &servicePrivate_, &servicePublic_);
        if (wComDevice_CreateSession(keyDevice_, nullptr, &function, &channel, nullptr, &keySession_) != 0) {
            keySession_ = nullptr;
            return;
        }
        keySession_->owner.context = this;
        keySession_->owner.received = KeyReceived;
    }

    // The answer of a "GetKey" for the identity in the query's body.
    void AnswerGetKey(ComMessage* m, const KeyRequest& r)
    {
        std::string id;
        if (r.body.size() >= 17) {
            char text[37];
            uuid_ToString(r.body.data() + 1, text);
            id = text;
        }
        auto found = keyReplies.find(id);
        const KeyReply& k = found != keyReplies.end() ? found->second : defaultKeyReply;
        std::vector<uint8_t> body = {k.version};
        if (!k.omitCode)
            body.push_back((uint8_t)k.code);
        if (k.version == 1) {
            body.insert(body.end(), k.privateRecord.begin(), k.privateRecord.end());
            body.insert(body.end(), k.publicRecord.begin(), k.publicRecord.end());
        } else if (k.code == 0) {
            body.push_back(k.hasPrivate ? 1 : 0);
            if (k.hasPrivate)
                body.insert(body.end(), k.privateRecord.begin(), k.privateRecord.end());
            body.push_back(k.hasPublic ? 1 : 0);
            if (k.hasPublic)
                body.insert(body.end(), k.publicRecord.begin(), k.publicRecord.end());
        }
        AnswerKey(m, body, k.clear);
    }
    // Through the session the request came on (encrypted when it did), or
    // around it in clear.
    void AnswerKey(ComMessage* m, const std::vector<uint8_t>& body, bool clear)
    {
        Respond(keyDevice_, keySession_, m, body, clear);
    }
    static void Respond(wComDevice* device, wComSession* session, ComMessage* m, const std::vector<uint8_t>& body,
                        bool clear)
    {
        ComMessage* a = nullptr;
        int r = clear ? wComDevice_CreateResponseMessage(device, -1, m, &a)
                      : wComSession_CreateResponseMessage(session, -1, m, &a);
        if (r != 0 || a == nullptr)
            return;
        Buffer_Reset(&a->body);
        if (!body.empty())
            Buffer_AddBuffer(&a->body, body.data(), (uint32_t)body.size());
        int sent = clear ? wComDevice_SendMessage(device, a, 1000, 1)
                         : wComSession_SendMessage(session, a, 1000, 1, nullptr, nullptr);
        if (sent != 0)
            wComDevice_DestroyMessage(device, a);
    }

    void BuildFileService()
    {
        ComValue address, net, function, channel;
        ComValue_Clear(&address);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_Parse("UUID(53455256-0000-0000-0000-5155494c0a01)", &address);
        ComValue_Parse("UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)", &net);
        ComValue_SetString(&function, "Core", 0);
        ComValue_SetString(&channel, "Quil", 0);
        if (wComTransport_CreateDevice(&transport_, &address, &net, &fileDevice_) != 0)
            return;
        wComDevice_SetKey(fileDevice_, &filePrivate_, &filePublic_);
        if (wComDevice_CreateSession(fileDevice_, nullptr, &function, &channel, nullptr, &fileSession_) != 0) {
            fileSession_ = nullptr;
            return;
        }
        fileSession_->owner.context = this;
        fileSession_->owner.received = FileReceived;
    }

    static int FileReceived(void* context, ComMessage* m, uint64_t now)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)context;
        if (m->type != ComMessage_Type_Request || !IsMethod(m, "req"))
            return 0;
        FileRequest r;
        r.body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        r.aes = m->cryptography.AES_Decrypted != 0;
        r.at = now;
        const std::vector<uint8_t>& b = r.body;
        // byte 1; u32 size (big-endian); byte 1; 16 bytes MD5; path and NUL
        if (b.size() >= 24 && b[0] == 1 && b[5] == 1 && b.back() == 0) {
            r.size = (uint32_t)b[1] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 8 | (uint32_t)b[4];
            for (size_t i = 0; i < 16; i++)
                r.md5[i] = b[6 + i];
            r.path.assign((const char*)b.data() + 22, b.size() - 23);
            r.wellFormed = r.path.find('\0') == std::string::npos;
        }
        if (!p->fileScript.empty()) {
            r.reply = p->fileScript.front();
            p->fileScript.pop_front();
        } else {
            r.reply = p->fileDefault;
        }
        p->fileRequests.push_back(r);
        const FileReply& a = r.reply;
        if (a.silent)
            return 1;
        std::vector<uint8_t> body = {a.version, (uint8_t)a.code};
        if (a.code == 0 || a.code == 1) {
            for (char c : a.url)
                body.push_back((uint8_t)c);
            body.push_back(0);
            for (uint8_t k : a.readKey)
                body.push_back(k);
            if (a.code == 0)
                for (uint8_t k : a.writeKey)
                    body.push_back(k);
        }
        if (a.cut < body.size())
            body.resize(a.cut);
        Respond(p->fileDevice_, p->fileSession_, m, body, a.clear);
        return 1;
    }

    static int KeyReceived(void* context, ComMessage* m, uint64_t now)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)context;
        KeyRequest r;
        r.method = m->method.type == ComValue_Type_STRING ? m->method.data.string : "";
        r.type = m->type;
        r.body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        r.aes = m->cryptography.AES_Decrypted != 0;
        r.at = now;
        p->keyRequests.push_back(r);
        if (r.method == "GetKey" && m->type == ComMessage_Type_Request) {
            p->AnswerGetKey(m, r);
        } else if (r.method == "SetKey" && m->type == ComMessage_Type_Request) {
            p->AnswerKey(m, {1, 0}, false);
        } else if (r.method == "SetPublicKey" && r.body.size() > 1) {
            // Kept where the service's own signature checks look.
            ComPublicKey key;
            ComPublicKey_Initialize(&key, nullptr);
            uint32_t n = (uint32_t)r.body.size() - 1;
            if (ComPublicKey_FromBytes(&key, r.body.data() + 1, &n) > 0) {
                mkdir("certs", 0700);
                ComPublicKey_SaveToFile(&key, nullptr);
            }
            ComPublicKey_Dispose(&key);
        }
        return 1;
    }

    void Accept()
    {
        if (listen_ < 0)
            return;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        Close();   // a newer connection replaces the old one
        conn_ = fd;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        accepted++;
        Build();
    }

    void Build()
    {
        wComNetwork_Initialize(&network_);
        wComTransport_Initialize(&transport_);
        DataLink_Initialize(&link_);
        DataLinkCarrier c{};
        c.context = this;
        c.read = Read;
        c.write = Write;
        DataLink_Setup(&link_, &c);
        link_.funcOut = {0, &network_, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        network_.funcIn = {0, nullptr, DataLink_GetMaxSize};
        network_.funcOut = {0, &transport_, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
        transport_.funcIn = {0, &network_, wComNetwork_GetMaxSizeFn};
        stackUp_ = true;
        ComValue address, net, function, channel;
        ComValue_Clear(&address);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_Parse("UUID(53455256-0000-0000-0000-345a606ee010)", &address);
        ComValue_Parse("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)", &net);
        ComValue_SetString(&function, "Central", 0);
        ComValue_SetUInt8(&channel, 0);
        if (wComTransport_CreateDevice(&transport_, &address, &net, &centralDevice_) != 0)
            return;
        if (wComDevice_CreateSession(centralDevice_, nullptr, &function, &channel, nullptr, &central_) != 0) {
            central_ = nullptr;
            return;
        }
        central_->owner.context = this;
        central_->owner.received = CentralReceived;
        if (keyService_)
            BuildKeyService();
        if (fileService_)
            BuildFileService();
    }

    int OpenCore(const char* network)
    {
        ComValue address, net, function;
        ComValue_Clear(&address);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Parse("UUID(53455256-0000-0000-0000-000000c0de01)", &address);
        if (ComValue_Parse(network, &net) <= 0)
            return -1;
        ComValue_SetString(&function, "Core", 0);
        if (wComTransport_CreateDevice(&transport_, &address, &net, &coreDevice_) != 0)
            return -1;
        if (wComDevice_CreateSession(coreDevice_, nullptr, &function, nullptr, nullptr, &core_) != 0) {
            core_ = nullptr;
            return -1;
        }
        return 0;
    }

    static int CoreAnswer(void* owner, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
    {
        (void)message;
        (void)now;
        Pending* p = (Pending*)owner;
        Answer& a = p->peer->answers[p->index];
        if (event == ComMessage_Event_RESPONSE && answer != nullptr) {
            a.answered = true;
            a.crypto = (answer->cryptography.RSA_Signed ? 1 : 0) | (answer->cryptography.RSA_Encrypted ? 2 : 0) |
                       (answer->cryptography.AES_Encrypted ? 4 : 0) | (answer->cryptography.AES_Decrypted ? 8 : 0);
            const Buffer* b = &answer->body;
            const char* bytes = (const char*)b->m_ReadPtr;
            size_t n = b->m_Unread;
            while (n > 0 && bytes[n - 1] == '\0')
                n--;
            a.text.assign(bytes, n);
        } else if (event == ComMessage_Event_TIMEOUT) {
            a.timedOut = true;
        }
        return 0;
    }

    static bool IsMethod(const ComMessage* m, const char* name)
    {
        return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, name) == 0;
    }

    static int CentralReceived(void* context, ComMessage* m, uint64_t now)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)context;
        const uint8_t* bytes = m->body.m_ReadPtr;
        uint32_t size = m->body.m_Unread;
        if (IsMethod(m, "Heartbeat")) {
            Heartbeat h;
            h.at = now;
            h.body.assign(bytes, bytes + size);
            h.network = ComValue_ToString(&m->network);
            h.src = ComValue_ToString(&m->src);
            p->unitAddress = h.src;
            bool good = m->type == ComMessage_Type_Request && size == 17 && bytes[0] == 1 &&
                        h.network == "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
            if (!good)
                p->badHeartbeats++;
            p->heartbeats.push_back(h);
            if (good && p->answerHeartbeats) {
                ComMessage* a = nullptr;
                if (wComSession_CreateResponseMessage(p->central_, 3, m, &a) == 0 && a != nullptr) {
                    Buffer_AddUInt8(&a->body, p->answerFirst);
                    Buffer_AddUInt8(&a->body, 0);
                    Buffer_AddUInt8(&a->body, p->answerSendData);
                    if (wComSession_SendMessage(p->central_, a, 1000, 1, nullptr, nullptr) != 0)
                        wComSession_DestroyMessage(p->central_, a);
                }
            }
            return 1;
        }
        if (IsMethod(m, "Data")) {
            // byte 1, 16 bytes digest, the text and its NUL
            if (m->type != ComMessage_Type_Ack || size < 18 || bytes[0] != 1 || bytes[size - 1] != '\0') {
                p->badData++;
                return 1;
            }
            p->dataDigests.push_back(std::vector<uint8_t>(bytes + 1, bytes + 17));
            p->data.push_back(std::string((const char*)bytes + 17, size - 18));
            return 1;
        }
        return 0;
    }

    static int Read(void* context, uint8_t* buffer, uint32_t capacity)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)context;
        if (p->conn_ < 0)
            return 0;
        ssize_t n = recv(p->conn_, buffer, capacity, 0);
        return n > 0 ? (int)n : 0;
    }
    static int Write(void* context, const uint8_t* bytes, uint32_t count)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)context;
        if (p->conn_ < 0)
            return 0;
        ssize_t n = send(p->conn_, bytes, count, MSG_NOSIGNAL);
        return n > 0 ? (int)n : 0;
    }
};
