#pragma once
#include <cstddef>
#include <cstdint>

// What the two key records (ComPublicKey, ComPrivateKey) share: the frame
// around the body (version byte, u16 body length, crc16 after the body),
// the file names made from a parsed uuid, and the atomic save.

constexpr uint32_t COMKEYRECORD_FRAME = 5; // version, length, CRC

// Checks the frame of a record at bytes (available bytes there). 0 with
// *version and *bodyLength set; -1 fewer than 5 bytes; -2 version 0 or
// above 2; -3 body length not below available - 4; -4 the CRC (crc16 with
// crcInit over the body) differs.
int ComKeyRecord_Check(const uint8_t* bytes, uint32_t available, uint16_t crcInit, uint8_t* version,
                       uint16_t* bodyLength);
// The CRC a writer puts after the body.
uint16_t ComKeyRecord_CRC(uint16_t crcInit, const uint8_t* body, size_t n);

// "<folder>/<uuid text><suffix>" (folder NULL: "<uuid text><suffix>") into
// out, the uuid text being the parsed id's own. 0; -1 id is no uuid or the
// path does not fit.
int ComKeyRecord_Path(const char* folder, const char* id, const char* suffix, char* out, size_t size);

// Atomic rewrite of path with the record bytes (secret: 0600 from the first
// byte). Mapped onto the key files' save codes: 0 ok (also when only the
// folder sync failed, logged); -1 path refused or no temporary file; -3
// sync or rename failed; -4 a write failed ("File_WriteAll: %i").
int ComKeyRecord_Save(const char* path, const uint8_t* bytes, size_t n, int secret);
