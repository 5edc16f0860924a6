#pragma once

// The import of a logic template: every block of the program gets a fresh
// uuid (so copies never share storage files), at any depth of inline pages,
// and what names a block by its uuid follows it: the "link" texts of port
// blocks and the "uuid" of the entries of "settings"/"block".

typedef struct json_t json_t;

// Renews the block uuids of "file"/"block" and of every "pageData"/"block"
// below it in place. 0; -1 no memory (the document may be half renewed).
int LogicsTemplate_Renew(json_t* document);
