// A fake cloud service for trying the unit's cloud link by hand or from a
// test: listens on 127.0.0.1 only (port 0 or --port N) and prints its port,
// then reports what the unit sends and takes line commands on stdin:
//   senddata 1|0           the heartbeat answer asks for the central data
//   request METHOD JSON    a JSON request in clear to the unit's session "Core"
//                          (network and address from the unit's folder, --unit DIR)
//   requestto CHANNEL METHOD JSON   the same to a module session below "Core",
//                          e.g. "requestto STRING(OTA) status {}"
//   timeout MS             later requests wait MS for their answer (default 5000)
//   garbage N              N random bytes on the connection
//   close                  drops the connection (the unit reconnects)
//   signed METHOD JSON     a JSON request from the signer (--signer ID) over a
//                          signed, encrypted session to the unit's "Core"; the
//                          unit's public key is taken from its folder's "certs"
//                          (the signer's own public key is "certs/<ID>.public" of
//                          the fake's folder, for a test to place in the unit's)
//   signedto CHANNEL METHOD JSON   the same to a module session below "Core"
//   unsigned METHOD JSON   a JSON request over an encrypted session whose
//                          "Encrypt" was not signed (an identity of no key)
//   unsignedto CHANNEL METHOD JSON  the same to a module session
//   filereply code C [URL]  the file service's next "req" answer: code C (0
//                          upload, 1 not needed, other refused) with URL
//   filereply silent|version V|cut N   no answer, version V, a body of N bytes
//   quit
// Options: --keyservice makes it the key service too (a key pair made at
// start; "GetKey" answered with the signer's public record for the signer
// and "no usable pair" for anyone else; "SetKey" and "SetPublicKey" taken);
// --https CERT KEY serves the service's public record over HTTPS on a port
// of 127.0.0.1 (the unit's "keycert" is then https://localhost:PORT).
// --fileservice URL makes it the file-sharing service too (a pair made at
// start, its public record written to "certs" of the fake's folder for a
// test to place in the unit's; every "req" answered with code 0, URL and the
// keys printed in "fileservice READHEX WRITEHEX", unless filereply says
// otherwise).
// Output lines: "listening PORT", "keycert PORT", "keycert served N",
// "connected N", "heartbeat N DIGEST SRC", "badheartbeat N", "data TEXT",
// "answer I CRYPTO TEXT", "timeout I", "key METHOD AES ID", "signer EVENT",
// "value TEXT" (a point report that reached the signer's device),
// "filereq I SIZE MD5 AES PATH" (a "req" as the unit stated it),
// "error TEXT".
// It never sends "UTC": the unit would set the host clock from it.
#include "FakeCloudPeer.h"
#include "HttpPeer.h"

#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/SystemTime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <poll.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string HexOf(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// The unit's network and address: "network" and "id" of its config.json.
bool UnitIdentity(const std::string& folder, std::string* network, std::string* address)
{
    std::string path = folder + "/config.json";
    json_t* config = jansson_load_file(path.c_str(), 0, nullptr);
    if (config == nullptr)
        return false;
    const char* n = jansson_string_value(jansson_object_get(config, "network"));
    const char* id = jansson_string_value(jansson_object_get(config, "id"));
    bool ok = n != nullptr && id != nullptr;
    if (ok) {
        *network = n;
        *address = std::string("UUID(") + id + ")";
    }
    jansson_decref(config);
    return ok;
}

// The unit's public key file, copied into this folder's "certs": the
// signer encrypts to it.
bool CopyUnitKey(const std::string& folder, const std::string& address)
{
    std::string id = address.substr(5, 36);
    std::ifstream in(folder + "/certs/" + id + ".public", std::ios::binary);
    if (!in)
        return false;
    std::stringstream bytes;
    bytes << in.rdbuf();
    mkdir("certs", 0700);
    std::ofstream out("certs/" + id + ".public", std::ios::binary | std::ios::trunc);
    out << bytes.str();
    return (bool)out;
}

} // namespace

int main(int argc, char** argv)
{
    uint16_t port = 0;
    std::string unit = ".";
    bool keyService = false;
    std::string cert, key, signer, fileUrl;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = (uint16_t)atoi(argv[++i]);
        else if (strcmp(argv[i], "--unit") == 0 && i + 1 < argc)
            unit = argv[++i];
        else if (strcmp(argv[i], "--keyservice") == 0)
            keyService = true;
        else if (strcmp(argv[i], "--https") == 0 && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else if (strcmp(argv[i], "--signer") == 0 && i + 1 < argc)
            signer = argv[++i];
        else if (strcmp(argv[i], "--fileservice") == 0 && i + 1 < argc)
            fileUrl = argv[++i];
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The wCom layers' own log lines go to stdout too, with their time
    // stamps; the result lines above start with their keyword.
    StateMachineWorker_Initialize();
    FakeCloudPeer peer;
    if (!peer.Start(port)) {
        printf("error cannot listen on 127.0.0.1:%u\n", (unsigned)port);
        return 1;
    }
    printf("listening %u\n", (unsigned)peer.port());
    if ((keyService || !cert.empty()) && !peer.EnableKeyService()) {
        printf("error the key service's key pair was not made\n");
        return 1;
    }
    if (!signer.empty() && !peer.MakeSigner(signer.c_str())) {
        printf("error the signer's key pair was not made\n");
        return 1;
    }
    if (!fileUrl.empty()) {
        std::vector<uint8_t> record;
        if (!peer.EnableFileService() || (record = peer.FileServicePublicRecord()).empty()) {
            printf("error the file service's key pair was not made\n");
            return 1;
        }
        mkdir("certs", 0700);
        std::ofstream(std::string("certs/") + FakeCloudPeer::kFileServiceId + ".public", std::ios::binary)
            .write((const char*)record.data(), (std::streamsize)record.size());
        peer.fileDefault.url = fileUrl;
        printf("fileservice %s %s\n", HexOf(peer.fileDefault.readKey.data(), 16).c_str(),
               HexOf(peer.fileDefault.writeKey.data(), 16).c_str());
    }
    size_t fileRequests = 0;
    HttpPeer https;
    int served = 0;
    if (!cert.empty()) {
        std::vector<uint8_t> record = peer.ServicePublicRecord();
        if (!https.Start(cert.c_str(), key.c_str())) {
            printf("error cannot serve https\n");
            return 1;
        }
        https.ServeBody(std::string(record.begin(), record.end()), false);
        printf("keycert %u\n", (unsigned)https.port());
    }
    size_t keyRequests = 0, signerEvents = 0, values = 0;
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    std::string line;
    size_t heartbeats = 0, data = 0, answers = 0;
    std::vector<bool> printed;
    int accepted = 0, bad = 0;
    std::mt19937 random{(unsigned)getpid()};
    bool running = true;
    bool stdinOpen = true;
    while (running) {
        uint64_t now = SystemMonotonicMS(nullptr);
        peer.Step(now);
        if (peer.accepted != accepted) {
            accepted = peer.accepted;
            printf("connected %d\n", accepted);
        }
        for (; heartbeats < peer.heartbeats.size(); heartbeats++) {
            const auto& h = peer.heartbeats[heartbeats];
            std::string digest = h.body.size() == 17 ? HexOf(h.body.data() + 1, 16) : "-";
            printf("heartbeat %zu %s %s\n", heartbeats + 1, digest.c_str(), h.src.c_str());
        }
        if (peer.badHeartbeats != bad) {
            bad = peer.badHeartbeats;
            printf("badheartbeat %d\n", bad);
        }
        for (; data < peer.data.size(); data++)
            printf("data %s\n", peer.data[data].c_str());
        // Each answer once it is there, in the order they come: a slow
        // request does not hold back the answers to later ones.
        printed.resize(peer.answers.size(), false);
        for (size_t i = answers; i < peer.answers.size(); i++) {
            const auto& a = peer.answers[i];
            if (printed[i] || (!a.answered && !a.timedOut))
                continue;
            printed[i] = true;
            if (a.answered)
                printf("answer %zu %u %s\n", i, (unsigned)a.crypto, a.text.c_str());
            else
                printf("timeout %zu\n", i);
        }
        while (answers < printed.size() && printed[answers])
            answers++;
        if (!cert.empty() && !https.Step() && https.finished()) {
            printf("keycert served %d\n", ++served);
            https.Again();
        }
        for (; keyRequests < peer.keyRequests.size(); keyRequests++) {
            const auto& r = peer.keyRequests[keyRequests];
            char id[37] = "-";
            if (r.method == "GetKey" && r.body.size() >= 17)
                uuid_ToString(r.body.data() + 1, id);
            printf("key %s %d %s\n", r.method.c_str(), r.aes ? 1 : 0, id);
        }
        for (; fileRequests < peer.fileRequests.size(); fileRequests++) {
            const auto& r = peer.fileRequests[fileRequests];
            printf("filereq %zu %u %s %d %s\n", fileRequests, (unsigned)r.size,
                   r.wellFormed ? HexOf(r.md5.data(), 16).c_str() : "-", r.aes ? 1 : 0,
                   r.wellFormed ? r.path.c_str() : "-");
        }
        for (; values < peer.values.size(); values++)
            printf("value %s\n", peer.values[values].c_str());
        for (; signerEvents < peer.signerEvents.size(); signerEvents++)
            printf("signer %s\n", wComSession_Event_ToString(peer.signerEvents[signerEvents]));
        char chunk[512];
        ssize_t n = stdinOpen ? read(STDIN_FILENO, chunk, sizeof chunk) : -1;
        if (n == 0)
            stdinOpen = false;   // no more commands; keep serving
        if (n > 0)
            line.append(chunk, (size_t)n);
        size_t end;
        while ((end = line.find('\n')) != std::string::npos) {
            std::string cmd = line.substr(0, end);
            line.erase(0, end + 1);
            if (cmd == "quit") {
                running = false;
            } else if (cmd.rfind("senddata ", 0) == 0) {
                peer.answerSendData = (uint8_t)atoi(cmd.c_str() + 9);
            } else if (cmd == "close") {
                peer.Close();
            } else if (cmd.rfind("garbage ", 0) == 0) {
                std::string bytes((size_t)atoi(cmd.c_str() + 8), '\0');
                for (auto& b : bytes)
                    b = (char)(random() & 0xFF);
                if (peer.WriteRaw((const uint8_t*)bytes.data(), bytes.size()) != 0)
                    printf("error garbage not written\n");
            } else if (cmd.rfind("filereply ", 0) == 0) {
                FakeCloudPeer::FileReply r = peer.fileDefault;
                std::istringstream words(cmd.substr(10));
                std::string what, url;
                long v = 0;
                words >> what;
                bool ok = true;
                if (what == "silent")
                    r.silent = true;
                else if (what == "version" && (words >> v))
                    r.version = (uint8_t)v;
                else if (what == "cut" && (words >> v) && v >= 0)
                    r.cut = (size_t)v;
                else if (what == "code" && (words >> v)) {
                    r.code = (int8_t)v;
                    if (words >> url)
                        r.url = url;
                } else
                    ok = false;
                if (ok)
                    peer.fileScript.push_back(r);
                else
                    printf("error filereply code C [URL] | silent | version V | cut N\n");
            } else if (cmd.rfind("timeout ", 0) == 0) {
                peer.requestTimeout = strtoull(cmd.c_str() + 8, nullptr, 10);
            } else if (cmd.rfind("request ", 0) == 0 || cmd.rfind("requestto ", 0) == 0) {
                bool to = cmd.rfind("requestto ", 0) == 0;
                std::string rest = cmd.substr(to ? 10 : 8);
                std::string channel;
                if (to) {
                    size_t blank = rest.find(' ');
                    channel = rest.substr(0, blank);
                    rest = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
                }
                size_t space = rest.find(' ');
                std::string method = rest.substr(0, space);
                std::string json = space == std::string::npos ? "{}" : rest.substr(space + 1);
                std::string network, address;
                if (!UnitIdentity(unit, &network, &address)) {
                    printf("error no unit config.json in %s\n", unit.c_str());
                    continue;
                }
                int index = peer.CoreRequest(method.c_str(), json.c_str(), network.c_str(), address.c_str(),
                                             to ? channel.c_str() : nullptr);
                if (index < 0)
                    printf("error request not sent\n");
                else
                    printf("sent %d %s\n", index, method.c_str());
            } else if (cmd.rfind("signed ", 0) == 0 || cmd.rfind("signedto ", 0) == 0 ||
                       cmd.rfind("unsigned ", 0) == 0 || cmd.rfind("unsignedto ", 0) == 0) {
                bool isUnsigned = cmd[0] == 'u';
                std::string rest = cmd.substr(cmd.find(' ') + 1);
                std::string channel;
                if (cmd.rfind("signedto ", 0) == 0 || cmd.rfind("unsignedto ", 0) == 0) {
                    size_t blank = rest.find(' ');
                    channel = rest.substr(0, blank);
                    rest = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
                }
                size_t space = rest.find(' ');
                std::string method = rest.substr(0, space);
                std::string json = space == std::string::npos ? "{}" : rest.substr(space + 1);
                std::string network, address;
                if (!UnitIdentity(unit, &network, &address) || !CopyUnitKey(unit, address)) {
                    printf("error no unit config.json or public key in %s\n", unit.c_str());
                    continue;
                }
                const char* to = channel.empty() ? nullptr : channel.c_str();
                int index = isUnsigned
                                ? peer.UnsignedRequest(method.c_str(), json.c_str(), network.c_str(), address.c_str(), to)
                                : peer.SignedRequest(method.c_str(), json.c_str(), network.c_str(), address.c_str(), to);
                if (index < 0)
                    printf("error signed request not sent\n");
                else
                    printf("sent %d %s\n", index, method.c_str());
            } else if (!cmd.empty()) {
                printf("error unknown command %s\n", cmd.c_str());
            }
        }
        poll(nullptr, 0, 2);
    }
    peer.Stop();
    StateMachineWorker_Dispose();
    return 0;
}
