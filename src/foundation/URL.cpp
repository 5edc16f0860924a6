/*
 * Splits an address by overwriting its separators with NULs and pointing the record's fields at
 * the pieces, so no piece has memory of its own. yuarel_init makes the owned copy, passes it to
 * yuarel_parse and then fills in a default port; the pieces are valid until yuarel_dispose frees
 * that copy. yuarel_split_path and yuarel_parse_query can cut the resulting path and query further
 * in the same way, after which those texts read as their first piece only.
 */
#include "foundation/URL.h"

#include "foundation/WAllocator.h"

#include <cstring>

namespace {

// Cuts text at the first c: the text after it, or NULL when there is no c.
char* CutAt(char* text, char c)
{
    if (c == '\0')
        return NULL; // strchr would find the terminator itself
    char* at = strchr(text, c);
    if (at == NULL)
        return NULL;
    *at = '\0';
    return at + 1;
}

// Only all digits and 1-65535; anything else is no port to connect to.
int ParsePort(const char* text)
{
    if (*text == '\0')
        return -1;
    long port = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        port = port * 10 + (*p - '0');
        // Checked after each digit, so a long run of digits stops at the first value above 65535
        // and port can not overflow.
        if (port > 65535)
            return -1;
    }
    return port == 0 ? -1 : (int)port;
}

} // namespace

int yuarel_parse(yuarel* url, char* text)
{
    if (url == NULL || text == NULL)
        return -1;
    // yuarel_init has already stored the owned block here; the memset would lose it and nothing
    // could free it.
    char* copy = url->copy;
    memset(url, 0, sizeof *url);
    url->copy = copy;

    // The fragment goes first, so a '?' behind the '#' stays part of the fragment.
    url->fragment = CutAt(text, '#');
    url->query = CutAt(text, '?');

    // A bare path such as "/a?b=1" is accepted: path "a", query "b=1", scheme and host NULL.
    if (*text == '/') {
        url->path = text + 1;
        return 0;
    }

    char* colon = strchr(text, ':');
    if (colon == NULL || colon == text)
        return -1;
    *colon = '\0';
    url->scheme = text;
    char* rest = colon + 1;
    if (rest[0] != '/' || rest[1] != '/' || rest[2] == '\0')
        return -1;

    // The path is cut off first, so that an '@' or ':' in it is never taken
    // for the credentials or the port.
    char* host = rest + 2;
    url->path = CutAt(host, '/');

    char* at = strchr(host, '@');
    if (at != NULL) {
        if (at == host)
            return -1;
        *at = '\0';
        url->username = host;
        url->password = CutAt(host, ':');
        if (url->password == NULL)
            return -1;
        host = at + 1;
    }
    if (*host == '\0')
        return -1;

    char* port = CutAt(host, ':');
    if (port != NULL) {
        int value = ParsePort(port);
        if (value < 0)
            return -1;
        url->port = value;
    }
    if (*host == '\0')
        return -1;
    url->host = host;
    return 0;
}

int yuarel_init(yuarel* url, const char* address)
{
    if (url == NULL)
        return -1;
    memset(url, 0, sizeof *url);
    if (address == NULL)
        return -1;
    size_t length = strlen(address);
    if (length < 9)
        return -2;
    url->copy = (char*)WAllocator_Alloc(length + 1);
    if (url->copy == NULL)
        return -3;
    memcpy(url->copy, address, length + 1);
    if (yuarel_parse(url, url->copy) != 0)
        return -4;
    if (url->port == 0)
        url->port = (url->scheme != NULL && strcmp(url->scheme, "https") == 0) ? 443 : 80;
    return 0;
}

void yuarel_dispose(yuarel* url)
{
    if (url == NULL)
        return;
    WAllocator_Free(url->copy);
    url->copy = NULL;
}

int yuarel_split_path(char* path, char** parts, int max)
{
    if (path == NULL || *path == '\0')
        return -1;
    int count = 0;
    char* p = path;
    while (count < max) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        // "/a//b" gives "a" and "b". When max is reached the last segment is already terminated,
        // and the rest of the path is left uncut.
        parts[count++] = p;
        p = strchr(p, '/');
        if (p == NULL)
            break;
        *p++ = '\0';
    }
    return count;
}

int yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int max)
{
    if (query == NULL || *query == '\0')
        return -1;
    int count = 0;
    char* p = query;
    while (p != NULL && count < max) {
        // The delimiter is cut before the '=', so a key without a value can not borrow the '=' of
        // the next parameter: "a&b=1" gives a with NULL, then b with "1".
        char* next = CutAt(p, delimiter);
        params[count].key = p;
        params[count].value = CutAt(p, '=');
        count++;
        p = next;
    }
    return count;
}
