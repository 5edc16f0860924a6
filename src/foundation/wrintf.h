#pragma once

// Writes one log line to standard output: the UTC time as
// "%Y-%m-%d %H:%M:%S: ", then the formatted text, cut so that the line holds
// at most 2046 characters. "\r\n" follows unless the FORMAT (not the text)
// already ends in it; a format shorter than 2 characters gets no line end.
// Never pass outside text as the format: wrintf("%s", text).
// Not flushed; not for signal handlers.
void wrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
