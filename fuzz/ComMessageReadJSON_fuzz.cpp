// JSON bodies of session messages come from the cloud and from field links,
// with or without their terminating NUL. The body lies in memory of exactly
// its size, as a received frame does, so a read past it is caught.
#include "Libs/JSON/jansson_extend.h"
#include "com/ComMessage.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // jansson keeps its own allocator here: the leak tracker records a call
    // stack for every block, which slows this target about a hundredfold,
    // and the sanitizer sees an overread the same either way.
    // Parse errors are logged; keep the fuzzer's output readable.
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size == 0)
        return 0;
    // The first byte chooses how much of the body was already read.
    size_t skip = data[0] % 4;
    std::vector<uint8_t> memory(data + 1, data + size);
    ComMessage message;
    ComMessage_Clear(&message);
    message.content = ComMessage_Content_JSON;
    Buffer_Set(&message.body, memory.data(), (uint32_t)memory.size());
    Buffer_ForwardWrite(&message.body, (uint32_t)memory.size());
    Buffer_ForwardRead(&message.body, (uint32_t)skip);
    json_t* value = ComMessage_ReadJSON(&message);
    jansson_free(value);
    return 0;
}
