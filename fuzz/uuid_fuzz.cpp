// Outside identifier texts (device ids in JSON, App ids, block uuids) parsed
// the way modules parse them, and outside names checked before they become a
// path component. Checks the promises callers build on: a taken value prints
// as a well-formed text that reads back to it (a well-formed input as its
// lower-case self), a refused text leaves the value alone, and a name passed
// as safe never moves a path out of its folder.
#include "foundation/Folder.h"
#include "foundation/uuid.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    const char* c = text.c_str(); // stops at the first NUL, as a C string would

    uuid u;
    uuid_Clear(&u);
    uuid before = u;
    int parsed = uuid_Parse(&u, c);
    if (parsed != 0 && memcmp(&u, &before, sizeof(u)) != 0)
        abort();
    if (parsed == 0) {
        uuid back;
        if (uuid_Validate(u.text) != 1 || uuid_Parse(&back, u.text) != 0 || uuid_Compare(&back, &u) != 0)
            abort();
    }
    if (uuid_Validate(c) == 1) {
        std::string lower(c, 36);
        for (char& ch : lower)
            ch = (char)tolower((unsigned char)ch);
        if (parsed != 0 || lower != u.text)
            abort();
    }
    uuid v;
    uuid_Clear(&v);
    int consumed = uuid_ParseL(&v, c);
    if (consumed > (int)strlen(c))
        abort();
    if (strlen(v.text) != 36)
        abort();

    if (Folder_IsSafeComponentEx(text.data(), text.size()) == 1) {
        if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos ||
            text == "." || text == "..")
            abort();
        std::string path = "apps/" + text + ".json";
        char resolved[FOLDER_PATH_SIZE];
        if (Folder_ResolvePath(path.c_str(), resolved, sizeof resolved) != 0 ||
            strncmp(resolved, "apps/", 5) != 0 || strchr(resolved + 5, '/') != NULL)
            abort();
    }
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_ResolvePath(c, resolved, sizeof resolved) == 0 &&
        (strstr(resolved, "//") != NULL || strlen(resolved) > strlen(c)))
        abort();
    return 0;
}
