#pragma once
#include "foundation/wString.h"

#include <cstdint>

// A serial port opened raw and non-blocking, 8N1: the byte stream under the
// I/O board link, the Pellix network and the logic engine's serial carrier.
// Read and write give a byte count, 0 when nothing can move now and -1 when
// the port is closed or failed, so a link above sees a failed carrier and
// reconnects. The owner embeds the record (or takes one from
// Serial_InitializePtr) and disposes it.
struct Serial {
    wString path;         // the device path
    uint32_t baud;        // the requested rate
    char parity;          // stored for the creator; the port always runs 8N1
    uint8_t dataBits;
    uint8_t stopBits;
    int32_t descriptor;   // -1 while closed
    uint8_t open;         // 1 while the descriptor is usable
    uint8_t rateRefused;  // the refusal of an unsupported rate was logged
};

// Fills the record, closed (the path is copied when given). 0; -1 no memory.
int Serial_Initialize(Serial* serial, const char* path, uint32_t baud, char parity,
                      uint8_t dataBits, uint8_t stopBits);
// Allocates and initialises one. 0; -1 no memory (nothing left allocated).
int Serial_InitializePtr(const char* path, uint32_t baud, char parity, uint8_t dataBits,
                         uint8_t stopBits, Serial** out);

// Opens and configures the port (an open port is closed first). 0 ok; -1 the
// device did not open; -2 reading the terminal settings failed; -3 the rate
// is not one of 1200, 2400, 9600, 19200, 38400, 115200, 230400, 460800,
// 921600 (logged once per port, the device is not opened), or setting the
// speed or the settings failed or the speed did not read back. On failure
// the descriptor is -1 and nothing stays open. The port is flushed afterwards.
int Serial_Open(Serial* serial);
// One non-blocking read: the byte count; 0 nothing waiting; -1 not open,
// end of input (the device hung up) or any other error.
int Serial_Read(Serial* serial, void* buffer, uint32_t size);
// One write with SIGPIPE held off: the byte count; 0 when the descriptor is
// negative or the output cannot take a byte now; -1 not open or failed.
int Serial_Write(Serial* serial, const void* data, uint32_t length);
int Serial_WriteByte(Serial* serial, uint8_t byte);
// Discards pending input and output, then drains what is still arriving.
// 0; -1 not open.
int Serial_FlushRX(Serial* serial);
// Discards pending input and output. 0; -1 not open.
int Serial_FlushTX(Serial* serial);
uint32_t Serial_GetBaudRate(const Serial* serial);
// Closes the descriptor when open, marks the port closed; 1.
int Serial_Close(Serial* serial);
void Serial_Dispose(Serial* serial);      // closes and releases the path
void Serial_DisposePtr(Serial** serial);  // disposes, frees, clears the pointer

// One write(2) during which SIGPIPE is blocked in the calling thread: a
// SIGPIPE the write raises is taken back (unless one was already pending,
// which stays pending), and the previous mask is restored before return.
// The write's result (errno kept); -1 when the mask could not be set.
int Serial_safe_write(int descriptor, const void* data, uint32_t length);
