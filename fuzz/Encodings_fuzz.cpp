// The text decoders that read outside input: the address splitter (HTTP and
// file-transfer addresses from the cloud), Base64 (upload keys, bodies) and
// hexadecimal (digests in firmware lists, uuid texts). The first byte picks
// the decoder; the rest is the input.
#include "foundation/Base64.h"
#include "foundation/Hex.h"
#include "foundation/URL.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

bool Within(const char* p, const std::string& buf) { return p == nullptr || (p >= buf.data() && p <= buf.data() + buf.size()); }

void Url(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size); // may hold NULs: the address ends at the first
    yuarel url;
    int r = yuarel_init(&url, text.c_str());
    if (r == 0) {
        Check(url.port >= 1 && url.port <= 65535);
        Check(url.host != nullptr || url.scheme == nullptr);
        if (url.path != nullptr) {
            std::string path = url.path;
            char* parts[16];
            int n = yuarel_split_path(path.data(), parts, 16);
            Check(n <= 16 && (n >= 0 || path.empty()));
        }
        if (url.query != nullptr) {
            std::string query = url.query;
            yuarel_param params[16];
            int n = yuarel_parse_query(query.data(), '&', params, 16);
            Check(n <= 16 && (n >= 0 || query.empty()));
        }
    }
    yuarel_dispose(&url);

    std::string copy = text;
    yuarel parsed;
    memset(&parsed, 0, sizeof parsed);
    if (yuarel_parse(&parsed, copy.data()) == 0)
        for (const char* p : {parsed.scheme, parsed.username, parsed.password, parsed.host, parsed.path,
                              parsed.query, parsed.fragment})
            Check(Within(p, copy));
}

void Base64(const uint8_t* data, size_t size)
{
    // Exactly size characters, no NUL after them: the decoder must stop at n.
    std::vector<char> text(data, data + size);
    std::vector<uint8_t> bytes(3 * (size / 4) + 2);
    int n = base64_decode_w(text.data(), size, bytes.data());
    Check(n >= 0 && (size_t)n <= bytes.size());
    if (size > 0) {
        // room 0 means no limit, so that buffer must hold every byte.
        size_t room = (size_t)data[0] % (bytes.size() + 1);
        std::vector<uint8_t> small(room > 0 ? room : bytes.size());
        int m = base64_decode_s(text.data(), size, small.data(), room);
        Check(room == 0 ? m == n : (m == -1 || m == n));
    }

    // Any bytes survive encode and decode, also through the address form.
    std::vector<char> encoded(base64_length(size) + 1);
    int length = base64_encode_w(data, size, encoded.data());
    Check(length >= 0 && (size_t)length == base64_length(size) && encoded[(size_t)length] == '\0');
    std::vector<char> url(encoded.size());
    base64_escape_url(url.data(), encoded.data());
    base64_unescape_url(url.data(), url.data());
    Check(memcmp(url.data(), encoded.data(), encoded.size()) == 0);
    std::vector<uint8_t> back(size + 2);
    Check(base64_decode_w(encoded.data(), (size_t)length, back.data()) == (int)size);
    Check(size == 0 || memcmp(back.data(), data, size) == 0);
}

void Hex(const uint8_t* data, size_t size)
{
    uint8_t out[64];
    // With a length of 2 or more, no read may go past it: no NUL follows.
    std::vector<char> text(data, data + size);
    if (size >= 2) {
        Check(hex_parse(text.data(), size, out, sizeof out) <= (int)sizeof out);
        Check(hex_parse_ex(text.data(), size, out, sizeof out) <= (int)sizeof out);
    }
    std::string terminated((const char*)data, size);
    size_t consumed = 0;
    int n = hex_parse_string(terminated.c_str(), out, sizeof out, &consumed);
    Check(n <= (int)sizeof out && (n < 0 || consumed <= strlen(terminated.c_str())));
    Check(hex_parse(terminated.c_str(), 0, out, sizeof out) == n);
    if (size <= 2047) {
        const char* hex = hex_toString(data, size);
        Check(hex != nullptr && strlen(hex) == 2 * size);
        std::vector<uint8_t> back(size + 1);
        Check(hex_parse(hex, 2 * size, back.data(), size) == (int)size);
        Check(size == 0 || memcmp(back.data(), data, size) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 3) {
    case 0: Url(data + 1, size - 1); break;
    case 1: Base64(data + 1, size - 1); break;
    default: Hex(data + 1, size - 1); break;
    }
    return 0;
}
