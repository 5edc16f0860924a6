/*
 * Checks the stored form of a private key: written to bytes, buffers and files, read back, locked
 * with a passphrase and unlocked again. ClearRecord generates a key once per size and shares its
 * record bytes; Record parses them into a new key that a test may then lock or change. Tests that
 * damage a record edit a copy of the bytes, let Reframe renew length and CRC where the edit must
 * get past them, and compare the code Parse returns. The file tests work in a temporary folder.
 * Captured console output is searched for the passphrase, which must not be printed.
 */
#include "Libs/Encryption/ComPrivateKey.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "foundation/Buffer.h"
#include "foundation/CRC.h"
#include "foundation/File.h"
#include "support/CaptureStdout.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kOwner = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Made at run time: the program carries no passphrase of its own.
std::string Passphrase()
{
    static std::string text;
    if (text.empty()) {
        // The generator fills the buffer to its last byte and adds no terminator, so the string is
        // built from an explicit length.
        char buf[COMPRIVATEKEY_PASSPHRASE_MAX];
        ComPrivateKey_GeneratePassphrase(buf, sizeof buf);
        text.assign(buf, sizeof buf);
    }
    return text;
}

// The record bytes of one generated clear key per size, made once per binary.
const Bytes& ClearRecord(int sizeIndex)
{
    // Indexed by key size, 1 or 2; slot 0 stays empty because Generate refuses size 0. An empty
    // slot means not made yet. Later tests share these bytes and must copy them before a change.
    static Bytes records[3];
    if (records[sizeIndex].empty()) {
        ComPrivateKey key;
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, and this function
        // has to return a reference.
        EXPECT_EQ(ComPrivateKey_Initialize(&key, NULL), 0);
        CaptureStdout quiet;
        EXPECT_EQ(ComPrivateKey_Generate(&key, sizeIndex, kOwner, NULL), 0);
        quiet.Stop();
        Bytes out(COMKEY_FILE_MAX);
        uint32_t length = (uint32_t)out.size();
        EXPECT_GT(ComPrivateKey_ToBytes(&key, out.data(), &length), 0);
        out.resize(length);
        records[sizeIndex] = out;
        ComPrivateKey_Dispose(&key);
    }
    return records[sizeIndex];
}

int Parse(ComPrivateKey* key, const Bytes& bytes)
{
    // The extra byte keeps the block non-empty even for an empty vector.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    uint32_t length = (uint32_t)bytes.size();
    return ComPrivateKey_FromBytes(key, exact.get(), &length);
}

Bytes Write(const ComPrivateKey* key)
{
    Bytes out(COMKEY_FILE_MAX);
    uint32_t length = (uint32_t)out.size();
    int result = ComPrivateKey_ToBytes(key, out.data(), &length);
    EXPECT_GT(result, 0);
    // Empty when the writer refuses, so a comparison with an expected record fails instead of
    // running over leftover zeros.
    out.resize(result > 0 ? length : 0);
    return out;
}

// Renews length and CRC after an edit to the body. The frame takes 5 bytes (version, two of
// length, two of CRC), so a 25-byte record has a body of 20. Both numbers are stored high byte
// first, and the CRC starts from 0xFAFA and covers the body alone. Without this step a changed
// body would end in -4 at the CRC check and the field checks behind it would not be reached. The
// record must have at least 5 bytes.
void Reframe(Bytes& record)
{
    uint16_t body = (uint16_t)(record.size() - 5);
    record[1] = (uint8_t)(body >> 8);
    record[2] = (uint8_t)body;
    uint16_t crc = crc16(0xFAFA, record.data() + 3, body);
    record[3 + body] = (uint8_t)(crc >> 8);
    record[4 + body] = (uint8_t)crc;
}

// A record loaded from the shared clear bytes.
struct Record {
    ComPrivateKey key;
    // ASSERT cannot be used in a constructor, so a failure here is recorded and the test goes on.
    explicit Record(int sizeIndex = 1)
    {
        EXPECT_EQ(ComPrivateKey_Initialize(&key, NULL), 0);
        EXPECT_GT(Parse(&key, ClearRecord(sizeIndex)), 0);
    }
    ~Record() { ComPrivateKey_Dispose(&key); }
};

// Signs with the record's usable key and verifies with its exported public half.
void ExpectSignsAndVerifies(ComPrivateKey* key, ComKey* usable)
{
    // A failed ASSERT leaves this helper but not the calling test, which goes on.
    ASSERT_NE(usable, nullptr);
    const uint8_t data[] = "signed by the unit";
    uint8_t signature[COMKEY_SIGNATURE_MAX];
    uint32_t length = sizeof(signature);
    ASSERT_EQ(ComKey_CreateSignature(usable, data, sizeof(data), signature, &length), 0);
    ComPublicKey pub;
    ASSERT_EQ(ComPublicKey_Initialize(&pub, NULL), 0);
    // Verification uses a public key exported from the record, not the key that signed, so a match
    // shows that the two belong together.
    ASSERT_EQ(ComPrivateKey_ExportPublicKey(key, &pub), 0);
    EXPECT_STREQ(pub.owner.text, key->owner.text);
    EXPECT_EQ(pub.keySize, key->keySize);
    EXPECT_EQ(ComKey_VerifySignature(pub.key, data, sizeof(data), signature, length), 0);
    ComPublicKey_Dispose(&pub);
}

TEST(ComPrivateKey, CharacterSetAndPassphrases)
{
    EXPECT_EQ(strlen(ComPrivateKey_CharacterSet), 89u);
    std::map<char, int> seen;
    for (size_t i = 0; i < 89; i++) {
        char c = ComPrivateKey_CharacterSet[i];
        EXPECT_TRUE(isprint((unsigned char)c) && c != ' ') << c;
        EXPECT_EQ(seen[c]++, 0) << "twice: " << c;
    }
    int letters = 0, digits = 0, punct = 0;
    for (auto& [c, n] : seen)
        (isalpha((unsigned char)c) ? letters : isdigit((unsigned char)c) ? digits : punct)++;
    EXPECT_EQ(letters, 52);
    EXPECT_EQ(digits, 10);
    EXPECT_EQ(punct, 27);

    // Every character, the last one too, turns up in a long draw, none far
    // from its share (89 * 300 draws: about 300 each).
    std::vector<char> drawn(89 * 300, '\0');
    ComPrivateKey_GeneratePassphrase(drawn.data(), drawn.size());
    std::map<char, int> counts;
    for (char c : drawn) {
        // strchr would also accept a zero byte; one left unfilled is caught by the exact count of
        // 89 and the lower limit below.
        ASSERT_NE(strchr(ComPrivateKey_CharacterSet, c), nullptr) << (int)c;
        counts[c]++;
    }
    EXPECT_EQ(counts.size(), 89u);
    for (auto& [c, n] : counts) {
        // A fair draw spreads by about 17 around 300 (the square root of 300), so these limits lie
        // some 7 and 8 spreads away. A character drawn at half its share, about 150 times, falls
        // below the lower one.
        EXPECT_GT(n, 180) << c;
        EXPECT_LT(n, 440) << c;
    }
    // Asking for 5 characters must write 5 and no terminator, so the mark in the sixth place
    // stays.
    char guard[6] = {'x', 'x', 'x', 'x', 'x', '#'};
    ComPrivateKey_GeneratePassphrase(guard, 5);
    EXPECT_EQ(guard[5], '#');
}

TEST(ComPrivateKey, LayoutOfClearAndLockedRecords)
{
    Record r;
    const Bytes& clear = ClearRecord(1);
    uint32_t n = r.key.storedLength;
    // Around the n stored bytes lie 27 others: 3 of version and length, 16 of owner, 1 of mail
    // length, 1 of lock type, 2 of key bits, 2 of stored length and 2 of CRC. GetBytesSize gives
    // the body alone, 5 fewer.
    ASSERT_EQ(clear.size(), 27u + n);
    EXPECT_EQ(ComPrivateKey_GetBytesSize(&r.key), 22u + n);
    // Behind the owner come mail length 0, lock type 0 for a clear key, 0x0400 for 1024 bits, and
    // the stored length, high byte first.
    const Bytes head = {2,    (uint8_t)((22 + n) >> 8), (uint8_t)(22 + n), 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69,
                        0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0, 0x00, 0x00, 0x04, 0x00,
                        (uint8_t)(n >> 8), (uint8_t)n};
    EXPECT_EQ(Bytes(clear.begin(), clear.begin() + head.size()), head);
    EXPECT_EQ(clear[25], 0x30); // the DER export itself
    uint16_t crc = crc16(0xFAFA, clear.data() + 3, 22 + n);
    EXPECT_EQ(clear[25 + n], crc >> 8);
    EXPECT_EQ(clear[26 + n], crc & 0xFF);

    // This mail has 18 characters, so the fields behind it move on by 18: the lock type from
    // offset 20 to 38, the stored bytes from 25 to 43.
    ASSERT_EQ(ComPrivateKey_SetMail(&r.key, "me@example.invalid"), 0);
    CaptureStdout quiet;
    ASSERT_EQ(ComPrivateKey_Lock(&r.key, Passphrase().c_str()), 0);
    quiet.Stop();
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&r.key));
    uint32_t locked = r.key.storedLength;
    // Block padding adds 1 to 16 bytes, so the locked form is longer even when n is a multiple of
    // 16: 600 becomes 608, and 608 becomes 624.
    EXPECT_EQ(locked, (n / 16 + 1) * 16);
    Bytes bytes = Write(&r.key);
    // The 80 are the 16-byte IV and the 64-byte salt, which follow the stored bytes in a locked
    // record and are absent from a clear one.
    ASSERT_EQ(bytes.size(), 27u + 18 + locked + 80);
    EXPECT_EQ(bytes[19], 18);
    EXPECT_EQ(bytes[38], 1); // lock type
    EXPECT_EQ(Bytes(bytes.begin() + 43 + locked, bytes.begin() + 59 + locked), Bytes(r.key.iv, r.key.iv + 16));
    EXPECT_EQ(Bytes(bytes.begin() + 59 + locked, bytes.begin() + 123 + locked), Bytes(r.key.salt, r.key.salt + 64));
}

TEST(ComPrivateKey, RoundTripsClearAndLockedOfBothSizes)
{
    for (int size = 1; size <= 2; size++) {
        for (int lock = 0; lock < 2; lock++) {
            Record r(size);
            CaptureStdout out;
            if (lock) {
                ASSERT_EQ(ComPrivateKey_Lock(&r.key, Passphrase().c_str()), 0);
                // A record that is already locked refuses a second Lock.
                EXPECT_EQ(ComPrivateKey_Lock(&r.key, Passphrase().c_str()), -1);
            }
            Bytes bytes = Write(&r.key);
            ComPrivateKey back;
            ASSERT_EQ(ComPrivateKey_Initialize(&back, NULL), 0);
            EXPECT_EQ(Parse(&back, bytes), (int)bytes.size());
            EXPECT_EQ(ComPrivateKey_IsLocked(&back), lock);
            // A clear record is usable as soon as it is read; a locked one has to be unlocked
            // first.
            EXPECT_EQ(ComPrivateKey_IsUnlocked(&back), !lock);
            EXPECT_EQ(back.keySize, size);
            // Done before the unlock: a locked record is written again with ciphertext, IV and
            // salt as they were read, without a passphrase.
            EXPECT_EQ(Write(&back), bytes);
            ComKey* usable = ComPrivateKey_SoftUnlock(&back, Passphrase().c_str());
            ExpectSignsAndVerifies(&back, usable);
            EXPECT_EQ(ComPrivateKey_IsLocked(&back), lock); // soft: the stored form stays
            std::string printed = out.Stop();
            EXPECT_EQ(printed.find(Passphrase()), std::string::npos);
            ComPrivateKey_Dispose(&back);
        }
    }
}

TEST(ComPrivateKey, LockedRecordUnlocksOnlyWithItsPassphrase)
{
    Record r;
    CaptureStdout out;
    ASSERT_EQ(ComPrivateKey_Lock(&r.key, Passphrase().c_str()), 0);
    // Both kinds of unlock refuse a wrong passphrase, and the failed tries leave the record locked
    // and still open to the right one.
    EXPECT_EQ(ComPrivateKey_SoftUnlock(&r.key, "not the passphrase"), nullptr);
    EXPECT_EQ(ComPrivateKey_Unlock(&r.key, "not the passphrase"), nullptr);
    EXPECT_TRUE(ComPrivateKey_IsLocked(&r.key));

    // Hard unlock: the stored form becomes the clear export.
    ComKey* usable = ComPrivateKey_Unlock(&r.key, Passphrase().c_str());
    ASSERT_NE(usable, nullptr);
    EXPECT_FALSE(ComPrivateKey_IsLocked(&r.key));
    // Decryption gives back the exact export that was locked, so the whole record equals the
    // shared clear bytes again.
    EXPECT_EQ(Write(&r.key), ClearRecord(1));
    // Once unlocked, the cached key is given without a passphrase.
    EXPECT_EQ(ComPrivateKey_SoftUnlock(&r.key, NULL), usable);
    ComPrivateKey_SoftLock(&r.key);
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&r.key));
    std::string printed = out.Stop();
    EXPECT_EQ(printed.find(Passphrase()), std::string::npos);
    EXPECT_NE(printed.find("Failed to unlock private key 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0!"), std::string::npos);
    EXPECT_NE(printed.find("Private key 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 unlocked!"), std::string::npos);

    Record clear;
    // The missing passphrase is tried while the key is still usable and gives -4. After the soft
    // lock even a good passphrase gives -2: locking needs the usable key, not just a clear stored
    // form.
    EXPECT_EQ(ComPrivateKey_Lock(&clear.key, NULL), -4);
    ComPrivateKey_SoftLock(&clear.key);
    EXPECT_EQ(ComPrivateKey_Lock(&clear.key, Passphrase().c_str()), -2);
}

TEST(ComPrivateKey, EveryChangedBodyByteFailsTheCrc)
{
    Record r;
    CaptureStdout quiet;
    ASSERT_EQ(ComPrivateKey_Lock(&r.key, Passphrase().c_str()), 0);
    quiet.Stop();
    const Bytes bytes = Write(&r.key);
    for (const Bytes* record : {&ClearRecord(1), &bytes}) {
        ComPrivateKey back;
        ASSERT_EQ(ComPrivateKey_Initialize(&back, NULL), 0);
        // Runs from the first body byte to the last; in front lie version and length, behind lies
        // the CRC itself. One flipped bit per round is enough, since a CRC detects any single-bit
        // change.
        for (size_t i = 3; i < record->size() - 2; i++) {
            Bytes changed = *record;
            changed[i] ^= 0x04;
            ASSERT_EQ(Parse(&back, changed), -4) << i;
        }
        EXPECT_FALSE(ComPrivateKey_IsValid(&back));
        ComPrivateKey_Dispose(&back);
    }
}

TEST(ComPrivateKey, FrameAndFieldChecks)
{
    const Bytes& good = ClearRecord(1);
    // reframe tells whether length and CRC are made to match after the edit. Cases that spoil the
    // frame itself leave it off, as Reframe would put a wrong length right; cases aimed at a field
    // need it on, or they would end in -4.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool reframe;
        int result;
    };
    // Offsets are those of a record without mail: 19 mail length, 20 lock type, 21 key bits, 23
    // stored length, 25 the key. The cut record has its body at offsets 3 to 22, so a mail of 10
    // from offset 20 runs past it. Stored lengths 1224 and 1225 lie on either side of a limit: the
    // first passes it and fails at the end of the body with -3, the second is refused with -6
    // before that is looked at.
    std::vector<Case> cases = {
        {"4 bytes", [](Bytes& b) { b.resize(4); }, false, -1},
        {"version 0", [](Bytes& b) { b[0] = 0; }, false, -2},
        {"version 3", [](Bytes& b) { b[0] = 3; }, false, -2},
        {"body length past the data", [](Bytes& b) { b[2] += 1; }, false, -3},
        {"mail length past the body", [](Bytes& b) { b.resize(3 + 20 + 2), b[19] = 10; }, true, -3},
        {"mail of 255 skipped, the fields after it misread", [](Bytes& b) { b[19] = 255; }, true, -5},
        {"stored length past the body", [](Bytes& b) { b[23] += 1; }, true, -3},
        {"stored length 1224, past the body", [](Bytes& b) { b[23] = 1224 >> 8, b[24] = 1224 & 0xFF; }, true, -3},
        {"stored length 1225", [](Bytes& b) { b[23] = 1225 >> 8, b[24] = 1225 & 0xFF; }, true, -6},
        {"key bits 4096", [](Bytes& b) { b[21] = 0x10, b[22] = 0x00; }, true, -5},
        {"key bits 2048 for a 1024-bit key", [](Bytes& b) { b[21] = 0x08; }, true, -7},
        {"clear key damaged", [](Bytes& b) { b[27] ^= 0xFF; }, true, -7},
        // Marked locked, but IV and salt are not there.
        {"locked without IV and salt", [](Bytes& b) { b[20] = 1; }, true, -3},
    };
    for (const Case& c : cases) {
        Bytes changed = good;
        c.change(changed);
        if (c.reframe)
            Reframe(changed);
        ComPrivateKey back;
        ASSERT_EQ(ComPrivateKey_Initialize(&back, NULL), 0);
        CaptureStdout quiet;
        int result = Parse(&back, changed);
        std::string printed = quiet.Stop();
        EXPECT_EQ(result, c.result) << c.name;
        if (c.result == -2) {
            EXPECT_NE(printed.find("ComPrivateKey_FromBytes: version read = "), std::string::npos) << printed;
        }
        EXPECT_FALSE(ComPrivateKey_IsValid(&back)) << c.name;
        ComPrivateKey_Dispose(&back);
    }
    // A failed read keeps the record it held.
    Record held(2);
    Bytes bad = good;
    bad[23] = 1225 >> 8;
    bad[24] = 1225 & 0xFF;
    Reframe(bad);
    EXPECT_EQ(Parse(&held.key, bad), -6);
    EXPECT_EQ(held.key.keySize, 2);
    EXPECT_TRUE(ComPrivateKey_IsUnlocked(&held.key));
}

TEST(ComPrivateKey, VersionOneHasNoMailFields)
{
    const Bytes& v2 = ClearRecord(1);
    // Version 1 lacks the mail length at offset 19, which is 0 here with no mail behind it.
    // Dropping it makes the body one byte shorter, so the frame has to be renewed.
    Bytes v1(v2.begin(), v2.begin() + 19);
    v1.insert(v1.end(), v2.begin() + 20, v2.end());
    v1[0] = 1;
    Reframe(v1);
    Record back;
    EXPECT_EQ(Parse(&back.key, v1), (int)v1.size());
    EXPECT_STREQ(back.key.owner.text, kOwner);
    EXPECT_TRUE(ComPrivateKey_IsUnlocked(&back.key));
}

// Fixture for the tests that use the disk. It makes certs by a relative name because the module's
// own paths are relative too; the password file lies beside that folder, not in it.
class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no key files are written
        // without the temporary folder.
        ASSERT_TRUE(folder.ok());
        mkdir("certs", 0755);
    }
    // The hook is state of the file module, so a test that stops early must not leave it set for
    // the next one.
    void TearDown() override { File_SetFaultHook(NULL); }
    static mode_t Mode(const std::string& path)
    {
        struct stat st;
        // Permission bits without the file type. A missing file gives 0, which none of the tests
        // expects.
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    TempFolder folder;
    const std::string path = std::string("certs/") + kOwner + ".private";
    const std::string pwd = std::string(kOwner) + ".pwd";
};

TEST_F(PrivateFiles, LockSaveLoadSoftUnlockSigns)
{
    // A plain create with mode 0666 would end as 0644 under the first mask and as 0666 under the
    // second. Both rounds expect 0600, so the mode must not depend on the umask.
    for (mode_t mask : {(mode_t)022, (mode_t)0}) {
        // The second round has to create the file anew, as a file written over could keep the mode
        // of the first round.
        unlink(path.c_str());
        mode_t old = umask(mask);
        Record r;
        CaptureStdout out;
        ASSERT_EQ(ComPrivateKey_Lock(&r.key, Passphrase().c_str()), 0);
        EXPECT_EQ(ComPrivateKey_Save(&r.key), 0);
        // Put back at once, since the umask belongs to the whole process.
        umask(old);
        EXPECT_EQ(Mode(path), 0600u) << "umask " << mask;

        ComPrivateKey* loaded = NULL;
        EXPECT_EQ(ComPrivateKey_InitializePtr(kOwner, &loaded), 1);
        ASSERT_NE(loaded, nullptr);
        EXPECT_TRUE(ComPrivateKey_IsLocked(loaded));
        EXPECT_FALSE(ComPrivateKey_IsUnlocked(loaded));
        ComKey* usable = ComPrivateKey_SoftUnlock(loaded, Passphrase().c_str());
        ExpectSignsAndVerifies(loaded, usable);
        ComPrivateKey_DisposePtr(&loaded);
        EXPECT_EQ(loaded, nullptr);
        std::string printed = out.Stop();
        EXPECT_EQ(printed.find(Passphrase()), std::string::npos);
    }
}

TEST_F(PrivateFiles, PassphraseFileCountsItsFirst64Characters)
{
    Record r;
    CaptureStdout out;
    ASSERT_EQ(ComPrivateKey_Lock(&r.key, Passphrase().c_str()), 0);
    ASSERT_EQ(ComPrivateKey_Save(&r.key), 0);

    // No passphrase and no file.
    ComPrivateKey* loaded = NULL;
    ASSERT_EQ(ComPrivateKey_InitializePtr(kOwner, &loaded), 1);
    EXPECT_EQ(ComPrivateKey_SoftUnlock(loaded, NULL), nullptr);
    std::string printed = out.Stop();
    EXPECT_NE(printed.find("No passphrase provided and no password file found for private key " + std::string(kOwner) +
                           "!\r\n"),
              std::string::npos)
        << printed;

    // The file as the core writes it, and with a line end an editor added.
    for (const std::string& content : {Passphrase(), Passphrase() + "\n", Passphrase() + "\r\nmore"}) {
        textfile::Write(pwd, content);
        CaptureStdout again;
        // Without this the key cached in the round before would be handed out and the password
        // file not read. The empty passphrase in the next call counts as none, like NULL.
        ComPrivateKey_SoftLock(loaded);
        ComKey* usable = ComPrivateKey_SoftUnlock(loaded, "");
        std::string log = again.Stop();
        ASSERT_NE(usable, nullptr) << log;
        EXPECT_NE(log.find("Unlocking from password file \"" + pwd + "\"..."), std::string::npos) << log;
        EXPECT_EQ(log.find(Passphrase()), std::string::npos);
    }
    // Room for 64 characters and a terminator. The file still holds the last content of the loop,
    // 70 characters, of which the first 64 are taken.
    char text[COMPRIVATEKEY_PASSPHRASE_MAX + 1];
    EXPECT_EQ(ComPrivateKey_ReadPassphraseFile(kOwner, text, sizeof(text)), 64);
    EXPECT_EQ(std::string(text), Passphrase());
    // -1 is for a name that is not a uuid, -2 for a proper uuid without a file.
    EXPECT_EQ(ComPrivateKey_ReadPassphraseFile("x", text, sizeof(text)), -1);
    EXPECT_EQ(ComPrivateKey_ReadPassphraseFile("11111111-2222-3333-4444-555555555555", text, sizeof(text)), -2);
    ComPrivateKey_DisposePtr(&loaded);
}

TEST_F(PrivateFiles, LoaderResults)
{
    Record r;
    CaptureStdout quiet;
    ASSERT_EQ(ComPrivateKey_Save(&r.key), 0);
    std::string stored = textfile::Read(path);
    ComPrivateKey key;
    ASSERT_EQ(ComPrivateKey_Initialize(&key, NULL), 0);
    // Trailing bytes past 4096 are not read; the record in front loads.
    textfile::Write(path, stored + std::string(10000, '\xAA'));
    EXPECT_EQ(ComPrivateKey_LoadFromFile(&key, path.c_str()), 0);
    // The loader has codes of its own: -1 for no file, -2 for an empty one and -5 for a record
    // that does not parse, here because its last CRC byte is cut off.
    textfile::Write(path, "");
    EXPECT_EQ(ComPrivateKey_LoadFromFile(&key, path.c_str()), -2);
    textfile::Write(path, stored.substr(0, stored.size() - 1));
    EXPECT_EQ(ComPrivateKey_LoadFromFile(&key, path.c_str()), -5);
    EXPECT_EQ(ComPrivateKey_LoadFromFile(&key, "certs/none.private"), -1);
    quiet.Stop();
    // Never removed, whatever it holds.
    EXPECT_EQ(textfile::Read(path), stored.substr(0, stored.size() - 1));
    ComPrivateKey_Dispose(&key);

    uint8_t digest[16];
    // The whole record goes back first, so that the hash of the file can be compared with that of
    // the key in memory.
    textfile::Write(path, stored);
    ASSERT_EQ(ComPrivateKey_GetHashFromFile(kOwner, digest), 0);
    EXPECT_EQ(ComPrivateKey_ValidateHashFromFile(kOwner, digest), 0);
    uint8_t own[16];
    ASSERT_EQ(ComPrivateKey_GetHash(&r.key, own), 0);
    EXPECT_EQ(memcmp(own, digest, 16), 0);
}

int FailWrites(FileFault point, const char*)
{
    return point == FILE_FAULT_WRITE;
}

TEST_F(PrivateFiles, FailedSaveLeavesTheOldFile)
{
    Record r;
    CaptureStdout quiet;
    ASSERT_EQ(ComPrivateKey_Save(&r.key), 0);
    std::string before = textfile::Read(path);
    // Locking changes the stored bytes, so a failed save that had touched the old file would show
    // in the comparison.
    ASSERT_EQ(ComPrivateKey_Lock(&r.key, Passphrase().c_str()), 0);
    File_SetFaultHook(FailWrites);
    EXPECT_EQ(ComPrivateKey_Save(&r.key), -4);
    File_SetFaultHook(NULL);
    quiet.Stop();
    EXPECT_EQ(textfile::Read(path), before);
    EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(PrivateFiles, GenerateLockAndPrintNeverShowThePassphraseOrTheClearKey)
{
    ComPrivateKey key;
    ASSERT_EQ(ComPrivateKey_Initialize(&key, NULL), 0);
    CaptureStdout out;
    ASSERT_EQ(ComPrivateKey_Generate(&key, 1, kOwner, NULL), 0);
    ComPrivateKey_Printf("clear", &key);
    // Copied before Lock puts ciphertext in place of the clear bytes that the search below needs.
    Bytes clearStored(key.stored, key.stored + key.storedLength);
    ASSERT_EQ(ComPrivateKey_Lock(&key, Passphrase().c_str()), 0);
    ComPrivateKey_Printf(NULL, &key);
    EXPECT_NE(ComPrivateKey_SoftUnlock(&key, Passphrase().c_str()), nullptr);
    std::string printed = out.Stop();
    EXPECT_EQ(printed.find(Passphrase()), std::string::npos);
    // Neither the clear export nor a piece of it in hex.
    char hex[65];
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", clearStored[100 + i]);
    EXPECT_EQ(printed.find(hex), std::string::npos);
    EXPECT_NE(printed.find("lock_type: None"), std::string::npos);
    EXPECT_NE(printed.find("lock_type: AES_256_CBC"), std::string::npos);
    EXPECT_NE(printed.find("Key (encrypted): "), std::string::npos);

    // Generation refusals.
    EXPECT_EQ(ComPrivateKey_Generate(&key, 0, kOwner, NULL), -1);
    EXPECT_EQ(ComPrivateKey_Generate(&key, 3, kOwner, NULL), -1);
    EXPECT_EQ(ComPrivateKey_Generate(&key, 1, "../escape", NULL), -1);
    ComPrivateKey_Dispose(&key);
}

TEST(ComPrivateKey, BufferForms)
{
    Record r;
    Buffer buffer;
    // 4 bytes are far too few for the record, so the write has to grow the buffer.
    ASSERT_EQ(Buffer_Allocate(&buffer, 4, 1), 0);
    uint32_t written = 0;
    ASSERT_EQ(ComPrivateKey_ToBuffer(&r.key, &buffer, &written), 0);
    EXPECT_EQ(written, ClearRecord(1).size());
    ComPrivateKey back;
    ASSERT_EQ(ComPrivateKey_Initialize(&back, NULL), 0);
    EXPECT_EQ(ComPrivateKey_FromBuffer(&back, &buffer), 0);
    EXPECT_EQ(buffer.m_Unread, 0u);
    EXPECT_EQ(Write(&back), ClearRecord(1));
    Buffer_Free(&buffer);
    ComPrivateKey_Dispose(&back);
}

} // namespace
