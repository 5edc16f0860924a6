#pragma once
#include <cstdint>

// One wire, stored on the consuming block's "input" array: {"type": kind
// text, "name": input of this block, "output": output of the source block,
// "block": source block id}.

typedef struct json_t json_t;

struct LogicsConnection {
    const char* type;   // borrowed from the document
    const char* name;
    const char* output;
    uint32_t block;
};

// 0; -1 a member missing, not a text, or "block" not an integer in
// 0 .. 2^32-1 (the wire is skipped).
int LogicsConnection_Read(json_t* element, LogicsConnection* out);
// An unsigned 32-bit member: 0; -1 missing, not an integer or outside the range.
int LogicsConnection_ReadUInt32(json_t* object, const char* key, uint32_t* out);
