/*
 * Checks the public key record: its byte layout, signing and verifying, the refusal of damaged
 * input, and loading and saving under the owner's name. Pair holds the generated keys that sign,
 * while Record loads just the public half of one and fills in the fields around it. A test usually
 * writes a Record to bytes, parses them into a second key and compares the two, or edits the bytes
 * first and expects a certain code. The file tests work in a temporary folder and reset the state
 * they set in the file module.
 */
#include "Libs/Encryption/ComPublicKey.h"

#include "Libs/Encryption/ComKey.h"
#include "foundation/Buffer.h"
#include "foundation/CRC.h"
#include "foundation/File.h"
#include "foundation/MD5.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kOwner = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const kSigner = "11111111-2222-3333-4444-555555555555";

// One key pair of each size per test binary (slow under the emulator).
ComKey* Pair(int sizeIndex)
{
    // Slots 1 and 2 are used, matching the size index. The statics keep ownership: callers borrow
    // the pointer and must not dispose of the key, since later tests use the same pair.
    static ComKey keys[3];
    static bool made[3];
    if (!made[sizeIndex]) {
        EXPECT_EQ(ComKey_Initialize(&keys[sizeIndex]), 0);
        EXPECT_EQ(ComKey_Generate(&keys[sizeIndex], sizeIndex), 0);
        made[sizeIndex] = true;
    }
    return &keys[sizeIndex];
}

Bytes PublicExport(const ComKey* key)
{
    Bytes out(COMKEY_EXPORT_MAX);
    uint32_t length = 0;
    // Capacity and resulting length are separate arguments here, unlike in the record writer,
    // where one variable serves for both.
    EXPECT_EQ(ComKey_ToBytes(key, 1, out.data(), (uint32_t)out.size(), &length), 0);
    out.resize(length);
    return out;
}

// A public record holding the public half of pair sizeIndex.
struct Record {
    ComPublicKey key;
    explicit Record(int sizeIndex = 1, const char* owner = kOwner)
    {
        EXPECT_EQ(ComPublicKey_Initialize(&key, NULL), 0);
        Bytes pub = PublicExport(Pair(sizeIndex));
        // Only the public half goes in, so a Record can verify but not sign; the tests pass a key
        // from Pair to Sign instead.
        EXPECT_EQ(ComKey_FromBytes(key.key, pub.data(), (uint32_t)pub.size()), 0);
        uuid_Parse(&key.owner, owner);
        // Must agree with the key just loaded: a record whose key bits do not fit its key is
        // refused on reading with -5.
        key.keySize = (uint8_t)sizeIndex;
        key.keyLength = (uint16_t)pub.size();
        // Eight different bytes, so that a wrong byte order or a shifted field shows in the layout
        // test.
        key.expiry = 0x0102030405060708ull;
    }
    ~Record() { ComPublicKey_Dispose(&key); }
    Bytes Write() const
    {
        Bytes out(COMKEY_FILE_MAX);
        uint32_t length = (uint32_t)out.size();
        int result = ComPublicKey_ToBytes(&key, out.data(), &length);
        EXPECT_GT(result, 0);
        out.resize(result > 0 ? length : 0);
        return out;
    }
};

// Reads bytes from a heap block of exactly their size, so that ASan sees
// any read past the record.
int Parse(ComPublicKey* key, const Bytes& bytes, uint32_t* used = nullptr)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    if (!bytes.empty())
        memcpy(exact.get(), bytes.data(), bytes.size());
    // Goes in as the bytes available and comes back as the bytes the record took up, which the
    // caller gets through used.
    uint32_t length = (uint32_t)bytes.size();
    int result = ComPublicKey_FromBytes(key, exact.get(), &length);
    if (used != nullptr)
        *used = length;
    return result;
}

// Sets L and the CRC to match the body as it stands (L = size - 5).
void Reframe(Bytes& record)
{
    uint16_t body = (uint16_t)(record.size() - 5);
    record[1] = (uint8_t)(body >> 8);
    record[2] = (uint8_t)body;
    // The CRC covers the body from offset 3 and starts from 0xAFAF, where private records start
    // from 0xFAFA. If it were not renewed, an edited record would end in -4 before its fields are
    // looked at.
    uint16_t crc = crc16(0xAFAF, record.data() + 3, body);
    record[3 + body] = (uint8_t)(crc >> 8);
    record[4 + body] = (uint8_t)crc;
}

TEST(ComPublicKey, LayoutOfAnUnsignedRecordWithoutMail)
{
    Record r;
    Bytes bytes = r.Write();
    uint32_t k = r.key.keyLength;
    // The 36 bytes around the key are 3 of version and length, 16 of owner, 1 of mail length, 8 of
    // expiry, 2 of key bits, 2 of key length, 2 of signature bits and 2 of CRC. GetBytesSize
    // counts the body alone, 5 fewer.
    ASSERT_EQ(bytes.size(), 36u + k);
    EXPECT_EQ(ComPublicKey_GetBytesSize(&r.key), 31u + k);
    // Numbers are stored high byte first, so the expiry reads 01 to 08 in order and 1024 key bits
    // read 04 00. The key follows at offset 32.
    const Bytes head = {2,    (uint8_t)((31 + k) >> 8), (uint8_t)(31 + k), 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                        0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0, 0x00, 0x01, 0x02, 0x03, 0x04,
                        0x05, 0x06, 0x07, 0x08, 0x04, 0x00, (uint8_t)(k >> 8), (uint8_t)k};
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.size()), head);
    EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.begin() + 32 + k), PublicExport(Pair(1)));
    EXPECT_EQ(bytes[32 + k], 0); // signature bits 0
    EXPECT_EQ(bytes[33 + k], 0);
    uint16_t crc = crc16(0xAFAF, bytes.data() + 3, 31 + k);
    EXPECT_EQ(bytes[34 + k], crc >> 8);
    EXPECT_EQ(bytes[35 + k], crc & 0xFF);
}

TEST(ComPublicKey, RoundTripsSignedAndUnsignedWithAndWithoutMail)
{
    // No mail, an ordinary one and the longest allowed; 65 characters are refused at the end of
    // this test.
    const std::string mails[] = {"", "unit@example.invalid", std::string(64, 'm')};
    for (int signedRecord = 0; signedRecord < 2; signedRecord++) {
        for (const std::string& mail : mails) {
            for (int size = 1; size <= 2; size++) {
                Record r(size);
                ASSERT_EQ(ComPublicKey_SetMail(&r.key, mail.c_str()), 0);
                uuid signer;
                uuid_Parse(&signer, kSigner);
                if (signedRecord) {
                    // 3 - size picks the other pair, so a size 1 record is signed by a size 2 key
                    // and the other way round. Taking the key's size for the signature's would
                    // therefore show.
                    ASSERT_EQ(ComPublicKey_Sign(&r.key, 1234567890123ull, &signer, Pair(3 - size)), 0);
                }
                Bytes bytes = r.Write();
                uint32_t s = signedRecord ? ComKey_Sign_Size_Value[3 - size] : 0;
                // A signature adds 16 bytes of signer and its own length. For the 20-character
                // mail and a size 2 key signed by size 1 that is 36 + 20 + 16 + 128, or 200 bytes
                // beside the key.
                EXPECT_EQ(bytes.size(), 36u + mail.size() + r.key.keyLength + (signedRecord ? 16 + s : 0));

                ComPublicKey back;
                ASSERT_EQ(ComPublicKey_Initialize(&back, NULL), 0);
                uint32_t used = 0;
                EXPECT_EQ(Parse(&back, bytes, &used), (int)bytes.size());
                EXPECT_EQ(used, bytes.size());
                EXPECT_STREQ(back.owner.text, kOwner);
                EXPECT_EQ(std::string(back.mail), mail);
                EXPECT_EQ(back.keySize, size);
                EXPECT_EQ(back.isSigned, signedRecord);
                EXPECT_EQ(back.isSelfSigned, 0);
                if (signedRecord) {
                    // Sign has replaced the expiry that Record put in.
                    EXPECT_EQ(back.expiry, 1234567890123ull);
                    EXPECT_STREQ(back.signer.text, kSigner);
                    EXPECT_EQ(back.signSize, 3 - size);
                    // The signer's public half verifies it; the record's own key does not.
                    Record signerRecord(3 - size, kSigner);
                    EXPECT_EQ(ComPublicKey_Verify(&back, signerRecord.key.key), 0);
                    EXPECT_EQ(back.isVerified, 1);
                    // The failed check clears the flag that the good one set, so isVerified tells
                    // the latest result. A wrong key gives -6, an unsigned record -5.
                    EXPECT_EQ(ComPublicKey_Verify(&back, back.key), -6);
                    EXPECT_EQ(back.isVerified, 0);
                } else {
                    EXPECT_EQ(ComPublicKey_Verify(&back, back.key), -5);
                }
                // Written again, the same bytes.
                Bytes again(COMKEY_FILE_MAX);
                uint32_t length = (uint32_t)again.size();
                ASSERT_GT(ComPublicKey_ToBytes(&back, again.data(), &length), 0);
                again.resize(length);
                EXPECT_EQ(again, bytes);
                ComPublicKey_Dispose(&back);
            }
        }
    }
    Record r;
    EXPECT_EQ(ComPublicKey_SetMail(&r.key, std::string(65, 'm').c_str()), -1);
}

TEST(ComPublicKey, SelfSignedRecordIsRecognised)
{
    Record r;
    // Signer and owner are the same uuid and the signing key is the record's own. The signature
    // can then be checked with the key inside the record, and isVerified is 1 straight after
    // Parse, without a call to Verify.
    ASSERT_EQ(ComPublicKey_Sign(&r.key, 5, &r.key.owner, Pair(1)), 0);
    EXPECT_EQ(r.key.isSelfSigned, 1);
    ComPublicKey back;
    ASSERT_EQ(ComPublicKey_Initialize(&back, NULL), 0);
    Bytes bytes = r.Write();
    ASSERT_GT(Parse(&back, bytes), 0);
    EXPECT_EQ(back.isSelfSigned, 1);
    EXPECT_EQ(back.isVerified, 1);
    // Signing needs a private key.
    EXPECT_EQ(ComPublicKey_Sign(&r.key, 5, &r.key.owner, back.key), -3);
    ComPublicKey_Dispose(&back);
}

TEST(ComPublicKey, EveryChangedBodyByteFailsTheCrc)
{
    Record r;
    uuid signer;
    uuid_Parse(&signer, kSigner);
    // Signed, so that the loop below also runs over the signer and the signature.
    ASSERT_EQ(ComPublicKey_Sign(&r.key, 99, &signer, Pair(1)), 0);
    Bytes bytes = r.Write();
    ComPublicKey back;
    ASSERT_EQ(ComPublicKey_Initialize(&back, NULL), 0);
    // The limits leave out version and length in front and the CRC at the end.
    for (size_t i = 3; i < bytes.size() - 2; i++) {
        Bytes changed = bytes;
        changed[i] ^= 0x20;
        ASSERT_EQ(Parse(&back, changed), -4) << i;
    }
    EXPECT_FALSE(ComPublicKey_IsValid(&back));
    ComPublicKey_Dispose(&back);
}

TEST(ComPublicKey, FrameAndFieldChecks)
{
    Record r;
    Bytes good = r.Write();
    uint32_t k = r.key.keyLength;
    // reframe is set for damage that must pass the CRC check to reach the test of its own field,
    // and left off where the frame itself is wrong.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool reframe;
        int result;
    };
    // Offsets are those of a record without mail: 19 mail length, 28 key bits, 30 key length, 32
    // the key, 32 + k signature bits. The body ends at 34 + k, so a key length of k + 2 would just
    // fill it by taking in the signature bits, and k + 3 runs one byte past. An unknown key size
    // and one that does not fit the key both give -5; damaged key bytes give -7.
    std::vector<Case> cases = {
        {"4 bytes", [](Bytes& b) { b.resize(4); }, false, -1},
        {"version 0", [](Bytes& b) { b[0] = 0; }, false, -2},
        {"version 3", [](Bytes& b) { b[0] = 3; }, false, -2},
        {"body length past the data", [](Bytes& b) { b[2] += 1; }, false, -3},
        {"cut by one", [](Bytes& b) { b.pop_back(); }, false, -3},
        {"mail length past the body", [](Bytes& b) { b[19] = 200; }, true, -3},
        {"key length past the body", [k](Bytes& b) { b[30] = (uint8_t)((k + 3) >> 8), b[31] = (uint8_t)(k + 3); },
         true, -3},
        {"key length 0xFFFF", [](Bytes& b) { b[30] = 0xFF, b[31] = 0xFF; }, true, -3},
        {"key bits 512", [](Bytes& b) { b[28] = 0x02, b[29] = 0x00; }, true, -5},
        {"key bits 2048 for a 1024-bit key", [](Bytes& b) { b[28] = 0x08, b[29] = 0x00; }, true, -5},
        {"key bytes damaged", [](Bytes& b) { b[33] ^= 0xFF, b[34] ^= 0xFF; }, true, -7},
        {"signature bits 512", [k](Bytes& b) { b[32 + k] = 0x02; }, true, -8},
        // Signed, but the signer and signature are not there.
        {"signature past the body", [k](Bytes& b) { b[32 + k] = 0x04; }, true, -3},
        {"signature one byte short", [k](Bytes& b) {
             // 0x0400 announces a 1024-bit signature, which needs 16 bytes of signer and 128 of
             // signature. 143 are put in, behind the signature bits and in front of the CRC, so
             // the record lacks a single byte.
             b[32 + k] = 0x04;
             b.insert(b.begin() + 34 + k, 16 + 127, 0x55);
         }, true, -3},
    };
    for (const Case& c : cases) {
        Bytes changed = good;
        c.change(changed);
        if (c.reframe)
            Reframe(changed);
        ComPublicKey back;
        ASSERT_EQ(ComPublicKey_Initialize(&back, NULL), 0);
        CaptureStdout quiet;
        int result = Parse(&back, changed);
        quiet.Stop();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_FALSE(ComPublicKey_IsValid(&back)) << c.name;
        ComPublicKey_Dispose(&back);
    }
    // A failed read leaves a held record as it was.
    Record held(2);
    Bytes bad = good;
    bad[28] = 0x02;
    Reframe(bad);
    EXPECT_EQ(Parse(&held.key, bad), -5);
    EXPECT_EQ(held.key.keySize, 2);
    EXPECT_EQ(ComKey_GetSize(held.key.key), 2);
    // Bytes after the record are left for the caller.
    Bytes longer = good;
    longer.push_back(0xAA);
    uint32_t used = 0;
    // This read succeeds and replaces the held record. The return value and the length both give
    // the record's own size, without the added byte.
    EXPECT_EQ(Parse(&held.key, longer, &used), (int)good.size());
    EXPECT_EQ(used, good.size());
}

TEST(ComPublicKey, VersionOneHasNoMailFields)
{
    Record r;
    ASSERT_EQ(ComPublicKey_SetMail(&r.key, "dropped"), 0);
    Bytes v2 = r.Write();
    Bytes v1(v2.begin(), v2.begin() + 19);
    // Version 1 goes from the owner straight to the expiry. The copy keeps offsets 0 to 18, skips
    // the length byte at 19 and the 7 letters of the mail, and goes on at 27. The body shrinks by
    // 8, so the frame has to be renewed.
    v1.insert(v1.end(), v2.begin() + 20 + 7, v2.end());
    v1[0] = 1;
    Reframe(v1);
    ComPublicKey back;
    ASSERT_EQ(ComPublicKey_Initialize(&back, NULL), 0);
    EXPECT_EQ(Parse(&back, v1), (int)v1.size());
    EXPECT_STREQ(back.mail, "");
    EXPECT_STREQ(back.owner.text, kOwner);
    // The expiry directly follows the place of the mail fields, so a reader that still looked for
    // a mail would get it wrong.
    EXPECT_EQ(back.expiry, 0x0102030405060708ull);
    ComPublicKey_Dispose(&back);
}

TEST(ComPublicKey, BufferForms)
{
    Record r;
    Buffer buffer;
    ASSERT_EQ(Buffer_Allocate(&buffer, 8, 1), 0);
    // A byte in front makes the write append at offset 1. written counts the record alone, while
    // the buffer's size counts this byte too.
    Buffer_AddUInt8(&buffer, 0x7E);
    uint32_t written = 0;
    ASSERT_EQ(ComPublicKey_ToBuffer(&r.key, &buffer, &written), 0);
    EXPECT_EQ(written, r.Write().size());
    EXPECT_EQ(buffer.m_DataSize, written + 1);
    uint8_t first = 0;
    // Moves the read position on to the first byte of the record, where FromBuffer begins.
    Buffer_ReadUInt8(&buffer, &first);
    ComPublicKey back;
    ASSERT_EQ(ComPublicKey_Initialize(&back, NULL), 0);
    EXPECT_EQ(ComPublicKey_FromBuffer(&back, &buffer), 0);
    EXPECT_EQ(buffer.m_Unread, 0u);
    EXPECT_STREQ(back.owner.text, kOwner);
    Buffer_Free(&buffer);

    uint8_t small[40];
    Buffer view;
    // A view of a fixed array does not grow, unlike the allocated buffer above, which began with 8
    // bytes. The record needs 36 bytes besides its key and does not fit into 40.
    Buffer_Set(&view, small, sizeof(small));
    EXPECT_EQ(ComPublicKey_ToBuffer(&r.key, &view, &written), -3);
    ComPublicKey copy;
    ASSERT_EQ(ComPublicKey_Initialize(&copy, NULL), 0);
    EXPECT_EQ(ComPublicKey_Copy(&copy, &back), 0);
    uint8_t a[16], b[16];
    EXPECT_EQ(ComPublicKey_GetHash(&copy, a), 0);
    Bytes bytes = r.Write();
    MD5_Context md5;
    MD5_Init(&md5);
    // The hash of a record is the MD5 of its written form, frame and CRC included, so a copy has
    // the same hash as the original.
    MD5_Update(&md5, bytes.data(), bytes.size());
    MD5_Final(b, &md5);
    EXPECT_EQ(memcmp(a, b, 16), 0);
    ComPublicKey_Dispose(&copy);
    ComPublicKey_Dispose(&back);
    ComPublicKey empty;
    ASSERT_EQ(ComPublicKey_Initialize(&empty, NULL), 0);
    // The missing key is reported with -1, although the view would be too small as well.
    EXPECT_EQ(ComPublicKey_ToBuffer(&empty, &view, &written), -1);
    EXPECT_EQ(ComPublicKey_GetBytesSize(&empty), 0u);
    ComPublicKey_Dispose(&empty);
}

class PublicFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.ok());
        mkdir("certs", 0755);
    }
    void TearDown() override
    {
        // The file module keeps both settings from one test to the next, so they are reset here
        // even when a test stops early.
        File_SetDeviceIdentifier(NULL);
        File_SetFaultHook(NULL);
    }
    TempFolder folder;
};

TEST_F(PublicFiles, SaveAndLoadByOwner)
{
    Record r;
    ASSERT_EQ(ComPublicKey_SetMail(&r.key, "peer@example.invalid"), 0);
    CaptureStdout out;
    EXPECT_EQ(ComPublicKey_Save(&r.key), 0);
    std::string printed = out.Stop();
    std::string path = std::string("certs/") + kOwner + ".public";
    EXPECT_NE(printed.find("Writing public key to: \"" + path + "\""), std::string::npos) << printed;
    std::string file = textfile::Read(path);
    Bytes bytes = r.Write();
    EXPECT_EQ(file, std::string(bytes.begin(), bytes.end()));
    EXPECT_STREQ(ComPublicKey_GetPath(kOwner), path.c_str());
    // Upper-case input still names the file by the parsed uuid's own text.
    std::string upper = kOwner;
    for (char& c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_STREQ(ComPublicKey_GetPath(upper.c_str()), path.c_str());
    // The path is built from a parsed uuid, so text that is not one gives no path at all and
    // cannot lead out of certs.
    EXPECT_EQ(ComPublicKey_GetPath("../../etc/passwd"), nullptr);

    ComPublicKey* loaded = NULL;
    // 1 means loaded, 0 that no record could be loaded, and -2 that the name is not a uuid, in
    // which case the pointer stays null.
    EXPECT_EQ(ComPublicKey_InitializePtr(upper.c_str(), &loaded), 1);
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(loaded->mail, "peer@example.invalid");
    EXPECT_EQ(ComKey_GetSize(loaded->key), 1);
    ComPublicKey_DisposePtr(&loaded);
    EXPECT_EQ(loaded, nullptr);

    EXPECT_EQ(ComPublicKey_InitializePtr("not-a-uuid", &loaded), -2);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(ComPublicKey_InitializePtr("11111111-2222-3333-4444-000000000000", &loaded), 0);
    ComPublicKey_DisposePtr(&loaded);

    uint8_t digest[16];
    ASSERT_EQ(ComPublicKey_GetHashFromFile(kOwner, digest), 0);
    EXPECT_EQ(ComPublicKey_ValidateHashFromFile(kOwner, digest), 0);
    digest[0] ^= 1;
    EXPECT_EQ(ComPublicKey_ValidateHashFromFile(kOwner, digest), -1);

    uuid found;
    EXPECT_EQ(ComPublicKey_MailToID("peer@example.invalid", &found), 0);
    EXPECT_STREQ(found.text, kOwner);
    EXPECT_EQ(ComPublicKey_MailToID("nobody@example.invalid", &found), 1);
}

// A damaged peer file is removed (the key service fetches it again); the
// unit's own and the key service's are spared by the file module.
TEST_F(PublicFiles, DamagedFilesAreRemovedUnlessProtected)
{
    // A peer, the unit's own identifier as set below, and the key service. The last check in the
    // loop relies on this order: the file at index 0 must go, the other two must stay.
    const char* const owners[] = {kOwner, "a3d1e733-0000-0000-0000-0242ac110002", FILE_KEY_SERVICE_IDENTIFIER};
    File_SetDeviceIdentifier(owners[1]);
    for (int i = 0; i < 3; i++) {
        Record r(1, owners[i]);
        ASSERT_EQ(ComPublicKey_Save(&r.key), 0);
        std::string path = std::string("certs/") + owners[i] + ".public";
        std::string bytes = textfile::Read(path);
        // Offset 40 lies inside the key, which starts at 32 in a record without mail, so the CRC
        // no longer matches.
        bytes[40] ^= 1;
        textfile::Write(path, bytes);
        ComPublicKey* loaded = NULL;
        CaptureStdout out;
        // The same 0 as for a file that does not exist.
        EXPECT_EQ(ComPublicKey_InitializePtr(owners[i], &loaded), 0);
        out.Stop();
        ComPublicKey_DisposePtr(&loaded);
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st) == 0, i != 0) << owners[i];
    }
    // An empty peer file goes too.
    std::string path = std::string("certs/") + kOwner + ".public";
    textfile::Write(path, "");
    ComPublicKey key;
    ASSERT_EQ(ComPublicKey_Initialize(&key, NULL), 0);
    CaptureStdout out;
    // The empty file gives -2 and is gone afterwards, so the second load below finds nothing and
    // gives -1.
    EXPECT_EQ(ComPublicKey_LoadFromFile(&key, path.c_str()), -2);
    EXPECT_NE(out.Stop().find("File size is 0, deleting file!"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(ComPublicKey_LoadFromFile(&key, path.c_str()), -1);
    ComPublicKey_Dispose(&key);
}

int FailWrites(FileFault point, const char*)
{
    return point == FILE_FAULT_WRITE;
}
int FailRenames(FileFault point, const char*)
{
    return point == FILE_FAULT_RENAME;
}

TEST_F(PublicFiles, FailedSaveLeavesTheOldFile)
{
    Record r;
    ASSERT_EQ(ComPublicKey_Save(&r.key), 0);
    std::string path = std::string("certs/") + kOwner + ".public";
    std::string before = textfile::Read(path);
    // The new mail makes the record differ from the file, so a failed save that had changed the
    // file would be noticed.
    ASSERT_EQ(ComPublicKey_SetMail(&r.key, "changed@example.invalid"), 0);
    struct Case {
        File_FaultHook hook;
        // The code tells which step failed. The old bytes stay even when the rename fails, so the
        // new contents are written under another name first and take the file's place by that
        // rename.
        int result;
    } cases[] = {{FailWrites, -4}, {FailRenames, -3}};
    for (const Case& c : cases) {
        File_SetFaultHook(c.hook);
        CaptureStdout quiet;
        EXPECT_EQ(ComPublicKey_Save(&r.key), c.result);
        quiet.Stop();
        File_SetFaultHook(NULL);
        EXPECT_EQ(textfile::Read(path), before);
    }
    EXPECT_EQ(ComPublicKey_SaveToFile(&r.key, "no-such-folder/x.public"), -1);
}

TEST(ComPublicKey, PrintShowsTheRecord)
{
    Record r;
    // The expiry is in milliseconds: 86400000 make a day, and 365 days lead from 1970-01-01 to
    // 1971-01-01, as 1970 was no leap year.
    r.key.expiry = 86400000ull * 365; // 1971-01-01
    uuid signer;
    uuid_Parse(&signer, kSigner);
    // The signer is not the owner, and signing alone does not set isVerified, so the print shows
    // isSigned True beside isVerified False.
    ASSERT_EQ(ComPublicKey_Sign(&r.key, r.key.expiry, &signer, Pair(1)), 0);
    CaptureStdout out;
    ComPublicKey_Printf(NULL, &r.key);
    std::string printed = out.Stop();
    // 3081 opens the DER export of the key: a sequence whose length, from 128 to 255, is held in
    // one further byte.
    for (const char* line : {"--------------ComPublicKey--------------", "id: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                             "expires: 1971-01-01", "keySize: 1024bits", "isSigned: True", "isVerified: False",
                             "signID: 11111111-2222-3333-4444-555555555555", "signSize: 1024bits", "signature: ",
                             "Key: 3081"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
}

} // namespace
