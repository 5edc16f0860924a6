/*
 * Keeps bytes in one block that is filled at its end and read from an independent position, and
 * codes numbers, texts, values and identifiers into and out of it. Appends first secure room,
 * enlarging the block if that is allowed, then copy, and then advance size, unread count and write
 * pointer together. Reads check the unread count, parse at the read pointer and then consume.
 * Offset writes bypass this bookkeeping and touch only the block itself. The value coding and the
 * file transfer build on these same steps and roll back a failed append.
 */
#include "foundation/Buffer.h"

#include "com/ComID.h"
#include "com/ComValue.h"
#include "foundation/File.h"
#include "foundation/Hex.h"
#include "foundation/MD5.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

static constexpr uint32_t BUFFER_OWNED_EXPAND_STEP = 64;

// Room after the data; m_DataSize <= m_Capacity always holds, so this
// never wraps.
static inline uint32_t Buffer_Room(const Buffer* buf)
{
    return buf->m_Capacity - buf->m_DataSize;
}

// Works on the counters and positions only, so the bytes, the capacity and the ownership stay as
// they are and the block can be filled again.
static inline void Buffer_Empty(Buffer* buf)
{
    buf->m_DataSize = 0;
    buf->m_Unread = 0;
    buf->m_WritePtr = buf->m_Data;
    buf->m_ReadPtr = buf->m_Data;
}

int Buffer_Allocate(Buffer* buf, uint32_t capacity, uint8_t autoExpand)
{
    // The clearing comes before the allocation, so a failure leaves a NULL block with zero
    // capacity, and a later Buffer_Free finds m_Owned at 0 and releases nothing.
    memset(buf, 0, sizeof *buf);
    // A zero-byte request still gets a block, so m_Data is never NULL for an
    // owned buffer and pointer arithmetic on it stays defined.
    uint8_t* memory = (uint8_t*)WAllocator_Alloc(capacity > 0 ? capacity : 1);
    if (memory == NULL)
        return -1;
    buf->m_Data = memory;
    buf->m_Capacity = capacity;
    buf->m_Owned = 1;
    buf->m_AutoExpand = autoExpand;
    buf->m_ExpandStep = BUFFER_OWNED_EXPAND_STEP;
    Buffer_Empty(buf);
    return 0;
}

int Buffer_Set(Buffer* buf, void* memory, uint32_t capacity)
{
    if (memory == NULL)
        return -2;
    // The zeroed m_Owned marks the memory as the caller's: Buffer_Expand then refuses with -2 and
    // Buffer_Free leaves the block alone. The memory must outlive its use through buf.
    memset(buf, 0, sizeof *buf);
    buf->m_Data = (uint8_t*)memory;
    buf->m_Capacity = capacity;
    Buffer_Empty(buf);
    return 0;
}

void Buffer_Free(Buffer* buf)
{
    if (buf->m_Owned)
        WAllocator_Free(buf->m_Data);
    memset(buf, 0, sizeof *buf);
}

void Buffer_Reset(Buffer* buf)
{
    Buffer_Empty(buf);
}

void Buffer_ResetRead(Buffer* buf)
{
    buf->m_ReadPtr = buf->m_Data;
    buf->m_Unread = buf->m_DataSize;
}

void Buffer_SetExandSize(Buffer* buf, uint32_t step)
{
    buf->m_ExpandStep = step;
}

// Allocates a larger block, copies the data over and releases the old block. Pointers handed out
// earlier, such as those from Buffer_ReadString, Buffer_FindString or Buffer_GetReadPtr, are no
// longer valid after a success.
int Buffer_Expand(Buffer* buf, uint32_t n)
{
    if (!buf->m_Owned)
        return -2;
    // The step is a minimum that saves repeated enlargements during small appends: with a step of
    // 64, n of 10 adds 64 bytes and n of 200 adds 200.
    uint32_t add = n > buf->m_ExpandStep ? n : buf->m_ExpandStep;
    // Written as a subtraction because capacity + add could itself wrap around 32 bits and give a
    // block that is too small.
    if (add > UINT32_MAX - buf->m_Capacity)
        return -1;
    uint32_t capacity = buf->m_Capacity + add;
    uint8_t* memory = (uint8_t*)WAllocator_Alloc(capacity > 0 ? capacity : 1);
    if (memory == NULL)
        return -1;
    // The read position is kept as an offset, since the pointer into the old block means nothing
    // in the new one. It has to be taken before m_Data changes.
    uint32_t readOffset = (uint32_t)(buf->m_ReadPtr - buf->m_Data);
    // Only the m_DataSize counted bytes move. Bytes placed further on by an offset write and not
    // yet counted with Buffer_ForwardWrite are not carried over.
    if (buf->m_DataSize > 0)
        memcpy(memory, buf->m_Data, buf->m_DataSize);
    WAllocator_Free(buf->m_Data);
    buf->m_Data = memory;
    buf->m_Capacity = capacity;
    buf->m_WritePtr = memory + buf->m_DataSize;
    buf->m_ReadPtr = memory + readOffset;
    return 0;
}

int Buffer_ExpandTo(Buffer* buf, uint32_t n)
{
    if (buf->m_Capacity >= n)
        return 0;
    // Asks only for the missing bytes, but Buffer_Expand may add more because of the step: from
    // 100 to 110 with a step of 64 gives 164.
    return Buffer_Expand(buf, n - buf->m_Capacity);
}

int Buffer_ValidateSize(Buffer* buf, uint32_t offset, uint32_t n)
{
    // The sum is formed in 64 bits so that a large offset plus n cannot wrap and pass as a small
    // end.
    uint64_t end = (uint64_t)offset + n;
    if (end <= buf->m_Capacity)
        return 0;
    if (!buf->m_AutoExpand || end > UINT32_MAX)
        return -1;
    // Here the shortage is measured from the capacity, not from the data size, because offset
    // writes may land past the written data. With capacity 100, offset 90 and n 20, the end is 110
    // and 10 bytes are missing.
    return Buffer_Expand(buf, (uint32_t)(end - buf->m_Capacity)) == 0 ? 0 : -1;
}

// Makes room for n more bytes at the write position: 0, -1 no room and no
// autoExpand, -2 enlargement failed.
static int Buffer_MakeRoom(Buffer* buf, uint32_t n)
{
    if (n <= Buffer_Room(buf))
        return 0;
    if (!buf->m_AutoExpand)
        return -1;
    // Passes the full n instead of the shortage. That is always enough, as the capacity grows by
    // at least n and the data already fitted in the old one.
    return Buffer_Expand(buf, n) == 0 ? 0 : -2;
}

// Counts n bytes that already lie at the write pointer. Data size and unread count grow together,
// which keeps the unread window reaching the end of the data. The caller must have checked the
// room.
static inline void Buffer_Commit(Buffer* buf, uint32_t n)
{
    buf->m_DataSize += n;
    buf->m_Unread += n;
    buf->m_WritePtr = buf->m_Data + buf->m_DataSize;
}

int Buffer_AddBuffer(Buffer* buf, const void* bytes, uint32_t n)
{
    if (n == 0)
        return 0;
    if (bytes == NULL)
        return -1;
    int room = Buffer_MakeRoom(buf, n);
    if (room != 0)
        return room;
    // m_WritePtr is read only after Buffer_MakeRoom, which may have moved the block.
    memcpy(buf->m_WritePtr, bytes, n);
    Buffer_Commit(buf, n);
    return 0;
}

int Buffer_AddBuffer_Debug(Buffer* buf, const void* bytes, uint32_t n, const char* tag)
{
    (void)tag;
    return Buffer_AddBuffer(buf, bytes, n);
}

int Buffer_AddString(Buffer* buf, const char* text)
{
    if (text == NULL)
        return -1;
    size_t length = strlen(text);
    // Keeps length + 1, which includes the NUL, from wrapping to 0 in 32 bits.
    if (length >= UINT32_MAX)
        return -1;
    return Buffer_AddBuffer(buf, text, (uint32_t)length + 1);
}

int Buffer_AddString_Debug(Buffer* buf, const char* text, const char* tag)
{
    (void)tag;
    return Buffer_AddString(buf, text);
}

uint32_t Buffer_AddBufferFill(Buffer* buf, const void* bytes, uint32_t n)
{
    // The smaller of n and the room, so a full buffer gives 0: with 10 bytes of room, n of 25 adds
    // 10 and returns 10.
    uint32_t count = n < Buffer_Room(buf) ? n : Buffer_Room(buf);
    if (count == 0 || bytes == NULL)
        return 0;
    memcpy(buf->m_WritePtr, bytes, count);
    Buffer_Commit(buf, count);
    return count;
}

// The typed appends: encode into a few bytes, then one append.
static int Buffer_AddSmall(Buffer* buf, const uint8_t* bytes, uint32_t n)
{
    // Folds the -2 of a failed enlargement into -1, so callers of the typed appends see a single
    // failure code.
    return Buffer_AddBuffer(buf, bytes, n) == 0 ? 0 : -1;
}

int Buffer_AddUInt8(Buffer* buf, uint8_t v)
{
    return Buffer_AddSmall(buf, &v, 1);
}

int Buffer_AddUChar(Buffer* buf, unsigned char v)
{
    return Buffer_AddUInt8(buf, (uint8_t)v);
}

int Buffer_AddInt8(Buffer* buf, int8_t v)
{
    return Buffer_AddUInt8(buf, (uint8_t)v);
}

int Buffer_AddChar(Buffer* buf, char v)
{
    return Buffer_AddUInt8(buf, (uint8_t)v);
}

int Buffer_AddBool(Buffer* buf, uint8_t v)
{
    return Buffer_AddUInt8(buf, v == 1 ? 1 : 0);
}

int Buffer_AddUInt16(Buffer* buf, uint16_t v)
{
    uint8_t b[2];
    // The encoder fills b and its return value serves as the byte count to append; the other
    // multi-byte appends and offset writes follow the same pattern.
    return Buffer_AddSmall(buf, b, (uint32_t)Memory_UInt16ToBuffer(&v, b));
}

int Buffer_AddInt16(Buffer* buf, int16_t v)
{
    uint8_t b[2];
    return Buffer_AddSmall(buf, b, (uint32_t)Memory_Int16ToBuffer(&v, b));
}

int Buffer_AddUInt32(Buffer* buf, uint32_t v)
{
    uint8_t b[4];
    return Buffer_AddSmall(buf, b, (uint32_t)Memory_UInt32ToBuffer(&v, b));
}

int Buffer_AddInt32(Buffer* buf, int32_t v)
{
    uint8_t b[4];
    return Buffer_AddSmall(buf, b, (uint32_t)Memory_Int32ToBuffer(&v, b));
}

int Buffer_AddUInt64(Buffer* buf, uint64_t v)
{
    uint8_t b[8];
    return Buffer_AddSmall(buf, b, (uint32_t)Memory_UInt64ToBuffer(&v, b));
}

int Buffer_AddInt64(Buffer* buf, int64_t v)
{
    uint8_t b[8];
    return Buffer_AddSmall(buf, b, (uint32_t)Memory_Int64ToBuffer(&v, b));
}

int Buffer_AddFloat(Buffer* buf, float v)
{
    uint8_t b[4];
    return Buffer_AddSmall(buf, b, (uint32_t)Memory_Float32ToBuffer(&v, b));
}

int Buffer_AddDouble(Buffer* buf, double v)
{
    uint8_t b[8];
    return Buffer_AddSmall(buf, b, (uint32_t)Memory_Double64ToBuffer(&v, b));
}

// Formats straight into the free room and formats a second time only if the text was too long. A
// cut text left by the first pass lies past m_DataSize and is not counted, so a failure leaves the
// data unchanged.
int Buffer_Addsprintf(Buffer* buf, const char* format, ...)
{
    va_list args, again;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    uint32_t room = Buffer_Room(buf);
    // With no room there may be no memory at all: measure only.
    int length = vsnprintf(room > 0 ? (char*)buf->m_WritePtr : NULL, room, format, args);
    va_end(args);
    int result;
    if (length < 0) {
        // vsnprintf returns the full length even when it had to cut the text, so the room must
        // hold length + 1. With 10 bytes of room a text of 9 characters fits and one of 10 does
        // not, although the NUL is not counted as data afterwards.
        result = -1;
    } else if ((uint64_t)length + 1 > room) {
        if (!buf->m_AutoExpand)
            result = -2;
        else if (Buffer_Expand(buf, (uint32_t)length + 1) != 0)
            result = -3;
        else if (vsnprintf((char*)buf->m_WritePtr, Buffer_Room(buf), format, again) != length)
            result = -4;
        else
            result = length;
    } else {
        result = length;
    }
    va_end(again);
    // Negative results are error codes and 0 is an empty text, so neither moves the write
    // position.
    if (result > 0)
        Buffer_Commit(buf, (uint32_t)result);
    return result;
}

// ---- Writing at an offset -------------------------------------------------

int Buffer_WriteBuffer(Buffer* buf, uint32_t offset, const void* bytes, uint32_t n)
{
    // The limit keeps the returned count from turning negative, which would look like a failure.
    if (n > INT32_MAX || (bytes == NULL && n > 0))
        return -1;
    // Runs even for n of 0, so an offset past the capacity still enlarges the buffer or fails. The
    // target address is worked out afterwards because the block may have moved.
    if (Buffer_ValidateSize(buf, offset, n) != 0)
        return -1;
    if (n > 0)
        memcpy(buf->m_Data + offset, bytes, n);
    return (int)n;
}

int Buffer_WriteString(Buffer* buf, uint32_t offset, const char* text)
{
    if (text == NULL)
        return -1;
    size_t length = strlen(text);
    // Leaves room for the NUL within the INT32_MAX limit of Buffer_WriteBuffer.
    if (length >= INT32_MAX)
        return -1;
    return Buffer_WriteBuffer(buf, offset, text, (uint32_t)length + 1);
}

int Buffer_WriteUInt8(Buffer* buf, uint32_t offset, uint8_t v)
{
    return Buffer_WriteBuffer(buf, offset, &v, 1);
}

int Buffer_WriteUChar(Buffer* buf, uint32_t offset, unsigned char v)
{
    return Buffer_WriteUInt8(buf, offset, (uint8_t)v);
}

int Buffer_WriteInt8(Buffer* buf, uint32_t offset, int8_t v)
{
    return Buffer_WriteUInt8(buf, offset, (uint8_t)v);
}

int Buffer_WriteChar(Buffer* buf, uint32_t offset, char v)
{
    return Buffer_WriteUInt8(buf, offset, (uint8_t)v);
}

int Buffer_WriteBool(Buffer* buf, uint32_t offset, uint8_t v)
{
    return Buffer_WriteUInt8(buf, offset, v == 1 ? 1 : 0);
}

int Buffer_WriteUInt16(Buffer* buf, uint32_t offset, uint16_t v)
{
    uint8_t b[2];
    return Buffer_WriteBuffer(buf, offset, b, (uint32_t)Memory_UInt16ToBuffer(&v, b));
}

int Buffer_WriteInt16(Buffer* buf, uint32_t offset, int16_t v)
{
    uint8_t b[2];
    return Buffer_WriteBuffer(buf, offset, b, (uint32_t)Memory_Int16ToBuffer(&v, b));
}

int Buffer_WriteUInt32(Buffer* buf, uint32_t offset, uint32_t v)
{
    uint8_t b[4];
    return Buffer_WriteBuffer(buf, offset, b, (uint32_t)Memory_UInt32ToBuffer(&v, b));
}

int Buffer_WriteInt32(Buffer* buf, uint32_t offset, int32_t v)
{
    uint8_t b[4];
    return Buffer_WriteBuffer(buf, offset, b, (uint32_t)Memory_Int32ToBuffer(&v, b));
}

int Buffer_WriteUInt64(Buffer* buf, uint32_t offset, uint64_t v)
{
    uint8_t b[8];
    return Buffer_WriteBuffer(buf, offset, b, (uint32_t)Memory_UInt64ToBuffer(&v, b));
}

int Buffer_WriteInt64(Buffer* buf, uint32_t offset, int64_t v)
{
    uint8_t b[8];
    return Buffer_WriteBuffer(buf, offset, b, (uint32_t)Memory_Int64ToBuffer(&v, b));
}

int Buffer_WriteFloat(Buffer* buf, uint32_t offset, float v)
{
    uint8_t b[4];
    return Buffer_WriteBuffer(buf, offset, b, (uint32_t)Memory_Float32ToBuffer(&v, b));
}

int Buffer_WriteDouble(Buffer* buf, uint32_t offset, double v)
{
    uint8_t b[8];
    return Buffer_WriteBuffer(buf, offset, b, (uint32_t)Memory_Double64ToBuffer(&v, b));
}

// ---- Reading ----------------------------------------------------------------

static inline void Buffer_Consume(Buffer* buf, uint32_t n)
{
    buf->m_ReadPtr += n;
    buf->m_Unread -= n;
}

int Buffer_ReadUInt8(Buffer* buf, uint8_t* out)
{
    if (buf->m_Unread < 1)
        return 1;
    // The parser runs first, as an argument, at the old read position; its return value is the
    // number of bytes to consume.
    Buffer_Consume(buf, (uint32_t)Memory_ParseUInt8(buf->m_ReadPtr, out));
    return 0;
}

int Buffer_ReadInt8(Buffer* buf, int8_t* out)
{
    if (buf->m_Unread < 1)
        return 1;
    Buffer_Consume(buf, (uint32_t)Memory_ParseInt8(buf->m_ReadPtr, out));
    return 0;
}

int Buffer_ReadBool(Buffer* buf, uint8_t* out)
{
    uint8_t byte;
    if (Buffer_ReadUInt8(buf, &byte) != 0)
        return 1;
    *out = byte == 1 ? 1 : 0;
    return 0;
}

int Buffer_ReadUInt16(Buffer* buf, uint16_t* out)
{
    if (buf->m_Unread < 2)
        return 1;
    // Both parsers take the bytes at the same position, and the flag changes only their order: 01
    // 02 gives 0x0102 normally and 0x0201 with m_LittleEndianReads set.
    Buffer_Consume(buf, (uint32_t)(buf->m_LittleEndianReads ? Memory_ParseUInt16LE(buf->m_ReadPtr, out)
                                                             : Memory_ParseUInt16(buf->m_ReadPtr, out)));
    return 0;
}

int Buffer_ReadInt16(Buffer* buf, int16_t* out)
{
    if (buf->m_Unread < 2)
        return 1;
    Buffer_Consume(buf, (uint32_t)(buf->m_LittleEndianReads ? Memory_ParseInt16LE(buf->m_ReadPtr, out)
                                                             : Memory_ParseInt16(buf->m_ReadPtr, out)));
    return 0;
}

int Buffer_ReadUInt32(Buffer* buf, uint32_t* out)
{
    if (buf->m_Unread < 4)
        return 1;
    Buffer_Consume(buf, (uint32_t)(buf->m_LittleEndianReads ? Memory_ParseUInt32LE(buf->m_ReadPtr, out)
                                                             : Memory_ParseUInt32(buf->m_ReadPtr, out)));
    return 0;
}

int Buffer_ReadInt32(Buffer* buf, int32_t* out)
{
    if (buf->m_Unread < 4)
        return 1;
    Buffer_Consume(buf, (uint32_t)(buf->m_LittleEndianReads ? Memory_ParseInt32LE(buf->m_ReadPtr, out)
                                                             : Memory_ParseInt32(buf->m_ReadPtr, out)));
    return 0;
}

int Buffer_ReadUInt64(Buffer* buf, uint64_t* out)
{
    if (buf->m_Unread < 8)
        return 1;
    Buffer_Consume(buf, (uint32_t)(buf->m_LittleEndianReads ? Memory_ParseUInt64LE(buf->m_ReadPtr, out)
                                                             : Memory_ParseUInt64(buf->m_ReadPtr, out)));
    return 0;
}

int Buffer_ReadInt64(Buffer* buf, int64_t* out)
{
    if (buf->m_Unread < 8)
        return 1;
    Buffer_Consume(buf, (uint32_t)(buf->m_LittleEndianReads ? Memory_ParseInt64LE(buf->m_ReadPtr, out)
                                                             : Memory_ParseInt64(buf->m_ReadPtr, out)));
    return 0;
}

int Buffer_ReadFloat(Buffer* buf, float* out)
{
    if (buf->m_Unread < 4)
        return 1;
    // m_LittleEndianReads is not consulted here or in Buffer_ReadDouble, so switching it on
    // changes the integer reads alone.
    Buffer_Consume(buf, (uint32_t)Memory_ParseFloat32(buf->m_ReadPtr, out));
    return 0;
}

int Buffer_ReadDouble(Buffer* buf, double* out)
{
    if (buf->m_Unread < 8)
        return 1;
    Buffer_Consume(buf, (uint32_t)Memory_ParseDouble64(buf->m_ReadPtr, out));
    return 0;
}

uint32_t Buffer_ReadBuffer_Peek(Buffer* buf, void* dst, uint32_t n)
{
    // A short buffer gives a short copy, not an error, so callers that need exactly n bytes must
    // compare the count.
    uint32_t count = n < buf->m_Unread ? n : buf->m_Unread;
    if (count > 0)
        memcpy(dst, buf->m_ReadPtr, count);
    return count;
}

uint32_t Buffer_ReadBuffer(Buffer* buf, void* dst, uint32_t n)
{
    uint32_t count = Buffer_ReadBuffer_Peek(buf, dst, n);
    Buffer_Consume(buf, count);
    return count;
}

int Buffer_ReadString(Buffer* buf, char** text)
{
    // The search is bounded by the unread count, so it cannot run past the written data into old
    // bytes of the block.
    const void* nul = buf->m_Unread > 0 ? memchr(buf->m_ReadPtr, 0, buf->m_Unread) : NULL;
    if (nul == NULL) {
        Buffer_Consume(buf, buf->m_Unread);
        *text = NULL;
        return 1;
    }
    *text = (char*)buf->m_ReadPtr;
    // The text is not copied: the caller gets a pointer into the block, which lasts only until the
    // block is enlarged, released or overwritten there. The + 1 skips the NUL.
    Buffer_Consume(buf, (uint32_t)((const uint8_t*)nul - buf->m_ReadPtr) + 1);
    return 0;
}

// Copies byte by byte until the NUL, the end of the data or a full dst. With size 5, "abcd" and
// its NUL are consumed whole and give 0, while "abcde" gives "abcd" and 1 with the "e" still
// unread. A size of 0 returns 1 without touching dst.
int Buffer_ReadStringBuffer(Buffer* buf, char* dst, uint32_t size)
{
    if (size == 0)
        return 1;
    // A text of exactly size - 1 characters fits whole with its terminator,
    // so its NUL is consumed too and the next read starts after it.
    uint32_t copied = 0;
    while (copied < size - 1 && buf->m_Unread > 0) {
        uint8_t c = *buf->m_ReadPtr;
        Buffer_Consume(buf, 1);
        if (c == 0) {
            dst[copied] = 0;
            return 0;
        }
        dst[copied++] = (char)c;
    }
    dst[copied] = 0;
    if (buf->m_Unread > 0 && *buf->m_ReadPtr == 0) {
        Buffer_Consume(buf, 1);
        return 0;
    }
    return 1;
}

// ---- Positions and search ---------------------------------------------------

uint8_t* Buffer_GetReadPtr(Buffer* buf)
{
    return buf->m_ReadPtr;
}

uint32_t Buffer_GetReadAddress(Buffer* buf)
{
    return (uint32_t)(buf->m_ReadPtr - buf->m_Data);
}

uint32_t Buffer_GetWriteAddress(Buffer* buf)
{
    return buf->m_DataSize;
}

int Buffer_SetReadPtr(Buffer* buf, const uint8_t* p)
{
    // Compared as addresses: p may point anywhere, even outside the block.
    uintptr_t start = (uintptr_t)buf->m_Data;
    uintptr_t at = (uintptr_t)p;
    if (at < start)
        return -1;
    // Comes before the general range check, which would otherwise report -2 for an empty buffer as
    // well.
    if (buf->m_DataSize == 0 && at > start)
        return -3;
    // A p exactly at the end of the data is accepted and leaves nothing unread.
    if (at - start > buf->m_DataSize)
        return -2;
    uint32_t offset = (uint32_t)(at - start);
    buf->m_ReadPtr = buf->m_Data + offset;
    buf->m_Unread = buf->m_DataSize - offset;
    return 0;
}

int Buffer_SetReadAddress(Buffer* buf, uint32_t offset)
{
    if (offset > buf->m_DataSize)
        return -1;
    buf->m_ReadPtr = buf->m_Data + offset;
    buf->m_Unread = buf->m_DataSize - offset;
    return 0;
}

int Buffer_ForwardRead(Buffer* buf, uint32_t n)
{
    if (n > buf->m_Unread)
        return 1;
    Buffer_Consume(buf, n);
    return 0;
}

int Buffer_ReverseRead(Buffer* buf, uint32_t n)
{
    // The offset of the read position is the longest way back, so a larger n stops at the start:
    // from offset 3, n of 10 moves back 3.
    uint32_t back = Buffer_GetReadAddress(buf);
    if (n < back)
        back = n;
    buf->m_ReadPtr -= back;
    buf->m_Unread += back;
    return 0;
}

int Buffer_ForwardWrite(Buffer* buf, uint32_t n)
{
    // Does not enlarge the buffer: the bytes must already lie in the block, so a count beyond the
    // room cannot be right.
    if (n > Buffer_Room(buf))
        return -1;
    Buffer_Commit(buf, n);
    return 0;
}

int Buffer_ReverseWrite(Buffer* buf, uint32_t n)
{
    if (n > buf->m_DataSize)
        return -1;
    buf->m_DataSize -= n;
    buf->m_WritePtr = buf->m_Data + buf->m_DataSize;
    // Compares with the unread count to see whether the read position survives. With 10 bytes and
    // the read position at 7, taking back 2 leaves 1 unread, while taking back 5 moves the read
    // position to the new end at 5.
    if (buf->m_Unread > n) {
        buf->m_Unread -= n;
    } else {
        buf->m_ReadPtr = buf->m_WritePtr;
        buf->m_Unread = 0;
    }
    return 0;
}

int Buffer_PushDataForward(Buffer* buf, uint32_t n)
{
    if (n == 0)
        return 0;
    int room = Buffer_MakeRoom(buf, n);
    if (room != 0)
        return room;
    // The two ranges overlap when n is smaller than the data, so memmove is needed. The first n
    // bytes can be zeroed only after the data has left them.
    memmove(buf->m_Data + n, buf->m_Data, buf->m_DataSize);
    memset(buf->m_Data, 0, n);
    // The read offset stays while the data grows, so the unread count grows by n. With 10 bytes,
    // the read position at the start and n of 4, all 14 bytes are unread, beginning with the 4
    // zeros.
    Buffer_Commit(buf, n);
    return 0;
}

char* Buffer_FindString(Buffer* buf, const char* text)
{
    if (text == NULL)
        return NULL;
    size_t length = strlen(text);
    // Also keeps the subtraction for last from wrapping.
    if (buf->m_Unread < length)
        return NULL;
    if (length == 0)
        return (char*)buf->m_ReadPtr;
    // The last offset at which the whole text still fits: 10 unread bytes and a text of 3 give 7.
    // An inclusive loop therefore never compares past the data.
    uint32_t last = buf->m_Unread - (uint32_t)length;
    for (uint32_t offset = 0; offset <= last; offset++) {
        if (memcmp(buf->m_ReadPtr + offset, text, length) == 0) {
            // Skips only the bytes before the match, so the text itself is the next thing read.
            Buffer_Consume(buf, offset);
            return (char*)buf->m_ReadPtr;
        }
    }
    return NULL;
}

int Buffer_EndsWith(Buffer* buf, const void* bytes, uint32_t n)
{
    if (n > buf->m_DataSize)
        return 0;
    if (n == 0)
        return 1;
    // Compares the tail of everything written, whatever has been read already. The size check
    // above keeps the start of the comparison inside the block.
    return memcmp(buf->m_WritePtr - n, bytes, n) == 0 ? 1 : 0;
}

void Buffer_GetHash(Buffer* buf, uint8_t digest[16])
{
    MD5_Context ctx;
    MD5_Init(&ctx);
    // Covers all written bytes regardless of the read position. An empty buffer may have no block,
    // so the update is left out and the digest is that of empty input.
    if (buf->m_DataSize > 0)
        MD5_Update(&ctx, buf->m_Data, buf->m_DataSize);
    MD5_Final(digest, &ctx);
}

void Buffer_Print(Buffer* buf)
{
    hex_printf(buf->m_Data, buf->m_DataSize);
}

// ---- Wire coding of ComValue and ComID -----------------------------------------

// A STRING goes out with at most this many characters, so that with its NUL
// it fits the 128-byte text every receiver reads.
static constexpr size_t BUFFER_WIRE_STRING_MAX = 127;

static int Buffer_AddComValuePayload(Buffer* buf, ComValue* value)
{
    ComValue_Data& d = value->data;
    switch (value->type) {
    case ComValue_Type_UI8: return Buffer_AddUInt8(buf, d.ui8);
    case ComValue_Type_UI16: return Buffer_AddUInt16(buf, d.ui16);
    case ComValue_Type_UI32: return Buffer_AddUInt32(buf, d.ui32);
    case ComValue_Type_UI64: return Buffer_AddUInt64(buf, d.ui64);
    case ComValue_Type_I8: return Buffer_AddInt8(buf, d.i8);
    case ComValue_Type_I16: return Buffer_AddInt16(buf, d.i16);
    case ComValue_Type_I32: return Buffer_AddInt32(buf, d.i32);
    case ComValue_Type_I64: return Buffer_AddInt64(buf, d.i64);
    case ComValue_Type_BOOL: return Buffer_AddBool(buf, d.boolean);
    case ComValue_Type_FLOAT: return Buffer_AddFloat(buf, d.f32);
    case ComValue_Type_DOUBLE: return Buffer_AddDouble(buf, d.f64);
    case ComValue_Type_STRING:
        // Cuts the caller's value itself, not a copy: a text of 128 characters has 127 afterwards.
        d.string[BUFFER_WIRE_STRING_MAX] = 0;
        return Buffer_AddString(buf, d.string);
    case ComValue_Type_BUFFER: {
        // The size byte may claim more than the value can hold; never send
        // bytes from beyond it.
        uint8_t n = value->size <= COMVALUE_BUFFER_MAX ? value->size : (uint8_t)COMVALUE_BUFFER_MAX;
        // The length byte goes out as a separate append, so a failure of the following bytes
        // leaves it behind until Buffer_AddComValue takes it back.
        if (Buffer_AddUInt8(buf, n) != 0)
            return -1;
        return Buffer_AddBuffer(buf, d.bytes, n);
    }
    case ComValue_Type_UUID: return Buffer_AddBuffer(buf, d.bytes, 16);
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return Buffer_AddBuffer(buf, d.bytes, 6);
    default: return 0; // NONE, IP and unknown numbers: the type byte alone
    }
}

int Buffer_AddComValue(Buffer* buf, ComValue* value)
{
    if (value == NULL)
        return -1;
    // Remembers where the value starts, so that a failed payload can be removed together with its
    // type byte. An enlargement made on the way is kept.
    uint32_t before = buf->m_DataSize;
    if (Buffer_AddUInt8(buf, value->type) != 0)
        return -1;
    int result = Buffer_AddComValuePayload(buf, value);
    if (result != 0)
        Buffer_ReverseWrite(buf, buf->m_DataSize - before); // no half value stays
    return result;
}

static int Buffer_LoadString(Buffer* buf, ComValue* value)
{
    char* text = value->data.string;
    memset(text, 0, COMVALUE_STRING_MAX + 1);
    uint32_t count = 0;
    // Stops at the NUL, at the end of the data or after COMVALUE_STRING_MAX characters, whichever
    // comes first. The array was zeroed one byte longer than that, so the text stays terminated
    // without a write of its own.
    while (count < COMVALUE_STRING_MAX && buf->m_Unread > 0 && *buf->m_ReadPtr != 0) {
        text[count++] = (char)*buf->m_ReadPtr;
        Buffer_Consume(buf, 1);
    }
    // The terminator: the NUL, or whatever follows 128 characters.
    if (buf->m_Unread == 0) {
        memset(text, 0, COMVALUE_STRING_MAX + 1);
        value->size = 0;
        return -1;
    }
    Buffer_Consume(buf, 1);
    // The size includes the NUL: "abc" gives 4.
    value->size = (uint8_t)(count + 1);
    return 0;
}

static int Buffer_LoadBytes(Buffer* buf, ComValue* value, uint32_t n)
{
    // Checked up front because Buffer_ReadBuffer would otherwise copy a part and consume it.
    if (buf->m_Unread < n)
        return -1;
    Buffer_ReadBuffer(buf, value->data.bytes, n);
    return 0;
}

int Buffer_LoadFromBuffer(Buffer* buf, ComValue* value)
{
    if (value == NULL)
        return -1;
    if (value->type >= ComValue_Type_COUNT)
        return -3;
    // The size is set from the type before the payload is read, so for fixed-size types it stands
    // even if the read then fails. STRING and BUFFER replace it below with what actually arrived.
    value->size = (uint8_t)(ComValue_GetBitSize(value->type) / 8);
    ComValue_Data& d = value->data;
    switch (value->type) {
    case ComValue_Type_UI8: return Buffer_ReadUInt8(buf, &d.ui8);
    case ComValue_Type_UI16: return Buffer_ReadUInt16(buf, &d.ui16);
    case ComValue_Type_UI32: return Buffer_ReadUInt32(buf, &d.ui32);
    case ComValue_Type_UI64: return Buffer_ReadUInt64(buf, &d.ui64);
    case ComValue_Type_I8: return Buffer_ReadInt8(buf, &d.i8);
    case ComValue_Type_I16: return Buffer_ReadInt16(buf, &d.i16);
    case ComValue_Type_I32: return Buffer_ReadInt32(buf, &d.i32);
    case ComValue_Type_I64: return Buffer_ReadInt64(buf, &d.i64);
    case ComValue_Type_FLOAT: return Buffer_ReadFloat(buf, &d.f32);
    case ComValue_Type_DOUBLE: return Buffer_ReadDouble(buf, &d.f64);
    case ComValue_Type_BOOL: {
        uint8_t byte;
        if (Buffer_ReadUInt8(buf, &byte) != 0)
            return -1;
        // Accepts any non-zero byte as 1, unlike Buffer_ReadBool, which takes only the byte 1.
        d.boolean = byte != 0 ? 1 : 0;
        return 0;
    }
    case ComValue_Type_STRING: return Buffer_LoadString(buf, value);
    case ComValue_Type_BUFFER: {
        uint8_t n;
        // Stays 0 until all the bytes have arrived, so a failed read leaves an empty value.
        value->size = 0;
        if (Buffer_ReadUInt8(buf, &n) != 0)
            return -1;
        // Checked before the copy, since n comes from the data and could exceed the array in
        // value. The length byte is consumed by then, but the bytes after it are not.
        if (n > COMVALUE_BUFFER_MAX)
            return 1;
        if (Buffer_LoadBytes(buf, value, n) != 0)
            return -1;
        value->size = n;
        return 0;
    }
    case ComValue_Type_UUID: return Buffer_LoadBytes(buf, value, 16);
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return Buffer_LoadBytes(buf, value, 6);
    default: return 0; // NONE and IP carry nothing
    }
}

int Buffer_ReadComValue(Buffer* buf, ComValue* value)
{
    if (value == NULL)
        return -1;
    if (buf->m_Unread == 0)
        return -2;
    ComValue_Clear(value);
    uint8_t type;
    // Cannot fail, as at least one byte is unread here, so the result is not checked.
    Buffer_ReadUInt8(buf, &type);
    value->type = type;
    if (type >= ComValue_Type_COUNT)
        return -3;
    return Buffer_LoadFromBuffer(buf, value);
}

int Buffer_AddComID(Buffer* buf, const ComID* id)
{
    if (id == NULL)
        return -1;
    uint8_t packed[COMID_PACKED_SIZE];
    ComID_Pack(id, packed);
    return Buffer_AddBuffer(buf, packed, sizeof packed);
}

int Buffer_ReadComID(Buffer* buf, ComID* id)
{
    if (id == NULL || buf->m_Unread < COMID_PACKED_SIZE)
        return -1;
    // The bytes are consumed before they are judged, so after -3 the next read starts behind the
    // rejected identifier.
    uint8_t packed[COMID_PACKED_SIZE];
    Buffer_ReadBuffer(buf, packed, sizeof packed);
    return ComID_Unpack(packed, id) == 1 ? 0 : -3;
}

// ---- Files ------------------------------------------------------------------

int Buffer_WriteToFile(Buffer* buf, const char* path)
{
    // Through the atomic rewrite: a failure at any step leaves the previous
    // file as it was, and a power cut never leaves half of the new one.
    int result = File_WriteAtomic(path, buf->m_Data, buf->m_DataSize);
    switch (result) {
    case 0: return 0;
    case -1:
    case -2: return -1; // refused path, or the file does not open
    case -3: return -3; // the writes failed
    default: return -2; // sync, rename or folder sync: the file was not closed cleanly
    }
}

int Buffer_ReadFromFile(Buffer* buf, const char* path)
{
    FILE* file = NULL;
    if (File_Open(&file, path, "rb") != 0)
        return -1;
    uint32_t oldSize = buf->m_DataSize;
    // Saved as an offset, because enlarging during the appends may replace the block.
    uint32_t oldRead = Buffer_GetReadAddress(buf);
    int result = 0;
    int64_t size = File_GetSize(file);
    // Ensures that the old data and the file together stay within 32 bits, so the sum passed to
    // Buffer_ExpandTo cannot wrap.
    if (size < 0 || (uint64_t)size > (uint64_t)(UINT32_MAX - oldSize))
        result = -3;
    // One enlargement for the whole file instead of one per piece; when it
    // fails the appends below report it.
    if (result == 0 && buf->m_AutoExpand)
        Buffer_ExpandTo(buf, oldSize + (uint32_t)size);
    uint8_t piece[255];
    uint64_t left = result == 0 ? (uint64_t)size : 0;
    // Reads exactly the size measured at the start: bytes added to the file later are ignored, and
    // a file that ends early gives got of 0 and so -3.
    while (left > 0) {
        size_t want = left < sizeof piece ? (size_t)left : sizeof piece;
        int64_t got = File_Read(file, piece, want);
        if (got <= 0 || Buffer_AddBuffer(buf, piece, (uint32_t)got) != 0) {
            result = -3;
            break;
        }
        left -= (uint64_t)got;
    }
    if (result != 0) {
        // Nothing half-read stays behind.
        buf->m_DataSize = oldSize;
        // Rebuilt from the current m_Data, since the block may be a new, larger one; that extra
        // capacity is kept.
        buf->m_WritePtr = buf->m_Data + oldSize;
        buf->m_ReadPtr = buf->m_Data + oldRead;
        buf->m_Unread = oldSize - oldRead;
    }
    // The file is closed on every path after a successful open. A failed close is reported only if
    // nothing failed earlier, and the appended data then stays in the buffer.
    if (File_Close(file) != 0 && result == 0)
        result = -2;
    return result;
}
