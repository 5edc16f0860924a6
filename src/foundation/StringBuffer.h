#pragma once
#include <cstddef>

// The one shared 4096-byte text buffer. Hex and digest texts, value printing,
// multi-segment JSON path lookups and the core log line are built here; a
// result is valid only until the next user of the buffer, so a caller that
// keeps it copies it first.
constexpr size_t STRING_BUFFER_SIZE = 4096;
extern char g_StringBuffer[STRING_BUFFER_SIZE];
