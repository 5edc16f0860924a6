#pragma once
#include <cstdint>

// The link frame every byte-stream and datagram link carries:
//   mode (1) | body length L (u16) | CRC-16/X-25 of bytes 0-2 (u16) |
//   body (L) | CRC-16/X-25 of the body (u16, only when L > 0)
// all big-endian. The codec is pure: bytes in, frames and failures out, no
// I/O and no log; the links around it log and count as each must.

enum wComFrameMode : uint8_t {
    wComFrameMode_DATA = 0xFF,
    wComFrameMode_HEARTBEAT = 0xAA,
    wComFrameMode_RTS = 0xAB,   // request to send
    wComFrameMode_DTR = 0xAC,   // clear to send
};

constexpr uint32_t WCOMFRAME_HEADER = 5;
constexpr uint32_t WCOMFRAME_MAX_BODY = 500;
constexpr uint32_t WCOMFRAME_MAX = WCOMFRAME_HEADER + WCOMFRAME_MAX_BODY + 2; // 507

// 1 for the four mode bytes, else 0.
int wComFrame_IsMode(uint8_t byte);

// Completes a frame in frame[] whose body of bodyLength bytes already stands
// at frame + 5: writes mode, length and header CRC in front and, when the body
// is not empty, its CRC behind it. frame must hold bodyLength + 7 bytes. The
// whole frame length (5, or bodyLength + 7).
uint32_t wComFrame_Build(uint8_t* frame, uint8_t mode, uint16_t bodyLength);

// Scanner states; the numbers are DataLink_ReadState's.
enum wComFrameScanner_State : uint8_t {
    wComFrameScanner_State_IDLE = 0,
    wComFrameScanner_State_PREAMBLE = 1,
    wComFrameScanner_State_HEADER = 2,
    wComFrameScanner_State_BODY = 3,
    wComFrameScanner_State_CRC = 4,
    wComFrameScanner_State_CRCFAILED = 5,
};

// What one call of wComFrameScanner_Feed stopped at.
enum wComFrameScanner_Result : int {
    wComFrameScanner_NEED_MORE = 0,    // every byte given was taken, no frame yet
    wComFrameScanner_FRAME = 1,        // a complete frame: mode, length, body
    wComFrameScanner_HEADER_CRC = 2,   // header CRC mismatch: crcIn, crcCalc
    wComFrameScanner_BODY_CRC = 3,     // body CRC mismatch: crcIn, crcCalc
    wComFrameScanner_OVERSIZE = 4,     // header announced more than maxBody: length
};

struct wComFrameScanner_Event {
    uint8_t mode;
    uint16_t length;        // body length of the frame
    const uint8_t* body;    // FRAME: the body inside the scanner, valid until the next Feed
    uint16_t crcIn;         // CRC failures: the received and the computed check
    uint16_t crcCalc;
};

// Incremental scanner: fed any chunk, it keeps its place between calls, so a
// frame may span reads. After a header-CRC failure the four bytes behind the
// false mode byte are scanned again (a stray mode byte from line noise in
// front of a real frame must not swallow that frame's first bytes); after a
// body-CRC failure the search resumes behind the failed frame.
struct wComFrameScanner {
    uint8_t state;          // wComFrameScanner_State
    uint16_t maxBody;       // longer announced bodies are OVERSIZE
    uint16_t length;        // body length of the frame being read
    uint32_t held;          // bytes of the current frame in frame[]
    uint8_t replay[4];      // bytes to scan again before new input
    uint8_t replayCount;
    uint8_t frame[WCOMFRAME_MAX];
};

void wComFrameScanner_Initialize(wComFrameScanner* scanner, uint16_t maxBody);
// Back to the search for a mode byte; forgets any partial frame and replay.
void wComFrameScanner_Reset(wComFrameScanner* scanner);
// Scans bytes[0..n) (pending replay bytes first) until a frame is complete or
// a failure is found, or the input runs out. *used = input bytes taken; call
// again with the rest until it gives NEED_MORE.
int wComFrameScanner_Feed(wComFrameScanner* scanner, const uint8_t* bytes, uint32_t n, uint32_t* used,
                          wComFrameScanner_Event* event);
