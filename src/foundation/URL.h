#pragma once
#include <cstddef>

// Cuts an HTTP or HTTPS address into its parts, in place: every text points
// into the one writable copy the record owns (or into the caller's text for
// yuarel_parse). A part the address does not have is NULL.
struct yuarel {
    char* scheme;
    char* username;
    char* password;
    char* host;
    int port;       // 1-65535; 0 while none was given
    char* path;     // without its leading '/'
    char* query;
    char* fragment;
    char* copy;     // owned, WAllocator
};

struct yuarel_param {
    char* key;
    char* value;    // NULL when the parameter has no '='
};

// Zero-fills url, copies address and parses the copy; without a port the
// port becomes 443 for "https" and 80 for any other scheme.
// 0 ok; -1 address NULL; -2 shorter than 9 characters; -3 no memory;
// -4 not an address (the copy stays owned by url: dispose it in any case).
int yuarel_init(yuarel* url, const char* address);
// Parses a writable text in place; 0, or -1 when it is not an address
// (no scheme, no "//", an empty host, a port outside 1-65535, credentials
// without a ':').
int yuarel_parse(yuarel* url, char* text);
void yuarel_dispose(yuarel* url); // frees the copy; safe to call again

// Cuts a path in place at every '/', skipping empty segments, and stores up
// to max segments. The count, or -1 for a NULL or empty path.
int yuarel_split_path(char* path, char** parts, int max);
// Cuts a query in place at every delimiter into at most max parameters
// (key before the first '=', value after it). The count, or -1 for a NULL
// or empty query.
int yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int max);
