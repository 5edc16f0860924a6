#pragma once
#include <cstddef>
#include <cstdint>

// Putting a downloaded program in place of the running one, and taking it
// back when it does not come up. The download lands as "<program>.new"
// beside the running file; installing keeps the running file as
// "<program>.old", renames ".new" over the program and writes the install
// marker. The new program confirms itself once its core is up and the cloud
// answered a heartbeat (".old" and the marker go); until then a supervisor
// that must replace its third worker, or a restart whose exec fails, puts
// ".old" back. A version taken back, or one that reports another version
// than it was installed as, is remembered in the skip file so that the
// periodic check does not fetch it again every minute.
//
// Both files live in the working folder and are rewritten atomically.

constexpr const char* OTAINSTALL_MARKER_FILE = "firmware.install";
constexpr const char* OTAINSTALL_SKIP_FILE = "firmware.skip";
constexpr int OTAINSTALL_ROLLBACK_WORKERS = 3;
constexpr size_t OTAINSTALL_PATH_SIZE = 1024;

struct OTAInstallMarker {
    uint32_t version; // the version the image was installed as
    uint8_t md5[16];  // the image's digest
};

// Exactly 32 hexadecimal digits (either case) into out: 0; -1 anything else
// (out untouched).
int OTAInstall_ParseDigest(const char* text, size_t length, uint8_t out[16]);

// The marker's text, {"version": n, "md5": "<32 hex digits>"}: 0; -1 not a
// JSON object; -2 no version of 1 .. 4294967295; -3 no valid digest. *out is
// written only on success.
int OTAInstall_ParseMarker(const char* text, size_t length, OTAInstallMarker* out);
// 0 read; 1 no marker; -1 a marker that does not parse (logged; it counts as
// none, but stays for a look by hand).
int OTAInstall_ReadMarker(OTAInstallMarker* out);
// 0; else File_WriteAtomic's result.
int OTAInstall_WriteMarker(const OTAInstallMarker* marker);

// "<program>.new" / "<program>.old" into out: 0; -1 no program or too long.
int OTAInstall_NewPath(const char* program, char* out, size_t size);
int OTAInstall_OldPath(const char* program, char* out, size_t size);

// Installs "<program>.new", whose MD5 must be md5, as version. The steps:
// check the digest again, give the file the program's permission bits,
// keep the program as ".old" (a hard link, else a synced copy), rename
// ".new" over the program, sync the folder, write the marker. 0 installed
// (the caller restarts); -1 bad arguments; -2 ".new" missing, not a regular
// file or of another digest; -3 the mode was not set or the file not synced;
// -4 ".old" was not made; -5 the rename failed; -6 the marker was not
// written (the old program is put back). A failure leaves the program byte
// for byte as it was and removes ".new".
int OTAInstall_Install(const char* program, const uint8_t md5[16], uint32_t version);
// The running program came up: removes ".old" and the marker. 0 confirmed;
// 1 no marker (nothing to do).
int OTAInstall_Confirm(const char* program);
// Puts ".old" back over the program, remembers the marker's version in the
// skip file and removes the marker; why is logged. 0; 1 no marker; -1 no
// ".old" (the marker is removed all the same: nothing can be taken back).
int OTAInstall_Rollback(const char* program, const char* why);
// A new start with a marker: an image that reports another version than the
// marker's is remembered in the skip file (logged). 1 remembered, 0 not.
int OTAInstall_CheckRunningVersion(uint32_t running);

// The version the periodic check must not install, 0 none.
uint32_t OTAInstall_SkippedVersion(void);
// Remembers version (0: forgets, the file goes). 0; else the write's result.
int OTAInstall_SetSkipped(uint32_t version);

// The supervisor's hook, called each time it replaces a dead or silent
// worker: counted while a marker stands; at the third the old program is
// put back and 1 is given (the supervisor then restarts the program), else 0.
int OTAInstall_WorkerReplaced(const char* program);
// The restart's exec of program failed: with a marker the old program is
// put back (1: the caller executes it), else 0.
int OTAInstall_ExecFailed(const char* program);
