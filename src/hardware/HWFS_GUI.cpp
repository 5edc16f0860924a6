/*
 * Runs typed command lines against a mounted HWFS and prints the results on standard output. Each
 * line is split in place into words, the first word picks the command by string comparison, and
 * the paths of cd, mkdir and open are made absolute before HWFS sees them. Two HWFS handles carry
 * over from one command to the next: the current directory and at most one open file, whose offset
 * the file commands share. HWFS_NewGUI has to open the root before the first command runs, and
 * HWFS_GUI_Dispose gives both handles back.
 */
#include "hardware/HWFS_GUI.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The longest command, fill, takes three words; words past the eighth are parsed but not kept.
constexpr int HWFS_GUI_MAX_WORDS = 8;

void printIndent(int depth)
{
    for (int i = 0; i < depth; i++)
        fputs("  ", stdout);
}

int HWFS_GUI_Fail(const char* what)
{
    // Copied first, because printf may change errno.
    int error = errno;
    printf("%s: %s\n", what, HWFS_Error_String(error));
    return -1;
}

// The absolute form of a path given to a command.
bool HWFS_GUI_Resolve(HWFS_GUI* gui, const char* path, char* out, size_t size)
{
    if (path[0] == '/') {
        if (strlen(path) >= size)
            return false;
        strcpy(out, path);
        return true;
    }
    // The text lies in the shared path buffer of HWFS, so it is copied out by snprintf before
    // another path call can replace it.
    const char* base = HWFS_GetPath(gui->fs, gui->directory);
    if (base == NULL)
        return false;
    // snprintf returns the length the whole text needs, so n >= size means it was cut. A cut path
    // is refused, as it could name a different entry.
    int n = snprintf(out, size, "%s/%s", base, path);
    return n > 0 && (size_t)n < size;
}

bool HWFS_GUI_Number(const char* text, uint32_t* out)
{
    if (text == NULL || text[0] == '\0')
        return false;
    char* end = NULL;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    // Base 0 takes the prefix into account: "0x1F" gives 31, "010" gives 8 and "10" gives 10.
    unsigned long v = strtoul(text, &end, 0);
    // *end catches trailing characters as in "12x". strtoul accepts a minus sign and negates in
    // the unsigned type, hence the look at the first character.
    if (*end != '\0' || errno != 0 || v > UINT32_MAX || text[0] == '-')
        return false;
    *out = (uint32_t)v;
    return true;
}

bool HWFS_GUI_NeedFile(HWFS_GUI* gui)
{
    if (gui->file >= 0)
        return true;
    printf("No file open\n");
    return false;
}

} // namespace

int HWFS_NewGUI(HWFS_GUI* gui, HWFS* fs)
{
    gui->fs = fs;
    gui->file = -1;
    gui->running = 1;
    gui->directory = HWFS_Open(fs, "/", "d");
    if (gui->directory < 0) {
        errno = HWFS_ERROR_ROOT_NOT_FOUND;
        return -1;
    }
    return 0;
}

// Both handles end at -1, so a second call does nothing. The format command relies on this when it
// disposes in the middle of a session.
void HWFS_GUI_Dispose(HWFS_GUI* gui)
{
    if (gui->file >= 0)
        HWFS_Close(gui->fs, gui->file);
    if (gui->directory >= 0)
        HWFS_Close(gui->fs, gui->directory);
    gui->file = -1;
    gui->directory = -1;
}

// For example, the line write "a b"c gives the two words write and a bc. An unclosed quote runs to
// the end of the line, and "" counts as an empty word. The words point into line, which must
// outlive them.
int HWFS_GUI_ParseWords(char* line, char** words, int max)
{
    int n = 0;
    char* r = line;
    while (*r != '\0' && *r != '\r' && *r != '\n') {
        while (*r == ' ')
            r++;
        if (*r == '\0' || *r == '\r' || *r == '\n')
            break;
        // The word is packed in place: quotes drop out, quoted spaces stay.
        char* w = r;
        char* start = w;
        bool quoted = false;
        while (*r != '\0' && *r != '\r' && *r != '\n' && (quoted || *r != ' ')) {
            if (*r == '"')
                quoted = !quoted;
            else
                *w++ = *r;
            r++;
        }
        // Looked up before the NUL is written: in a word without quotes w equals r, and the NUL
        // would replace the very character tested here. Stepping over the space first also keeps
        // that NUL from being taken for the end of the line.
        bool end = *r == '\0' || *r == '\r' || *r == '\n';
        if (!end)
            r++;
        *w = '\0';
        if (n < max)
            words[n++] = start;
        if (end)
            break;
    }
    return n;
}

// The directory is a table index, not a handle; the ls command translates its handle first. The
// scan starts at 1 so that the root is not listed as a child.
void HWFS_LS(HWFS* fs, int directory)
{
    for (int i = 1; i < HWFS_ENTRIES; i++) {
        const HWFSEntry* e = &fs->table[i];
        if (e->kind == HWFS_KIND_FREE || e->parent != directory)
            continue;
        if (e->kind == HWFS_KIND_DIRECTORY)
            printf("d %s/\n", e->name);
        else
            printf("f %s %u\n", e->name, (unsigned)e->size);
    }
}

// Each level scans the whole table for entries whose parent is this one, so the children come out
// in table order and not sorted by name.
void HWFS_TableListImpl(HWFS* fs, int entry, int depth)
{
    // Parent links can form a loop in a damaged table; the depth cannot
    // exceed the table.
    if (depth > HWFS_ENTRIES)
        return;
    const HWFSEntry* e = &fs->table[entry];
    printIndent(depth);
    printf("%s%s (%i, block %u, %u bytes)\n", e->name, e->kind == HWFS_KIND_DIRECTORY && entry != 0 ? "/" : "", entry,
           (unsigned)e->first, (unsigned)e->size);
    for (int i = 1; i < HWFS_ENTRIES; i++)
        if (i != entry && fs->table[i].kind != HWFS_KIND_FREE && fs->table[i].parent == entry)
            HWFS_TableListImpl(fs, i, depth + 1);
}

void HWFS_TableList(HWFS* fs)
{
    HWFS_TableListImpl(fs, 0, 0);
}

int HWFS_GUI_RunCommand(HWFS_GUI* gui, char* line)
{
    char* w[HWFS_GUI_MAX_WORDS] = {};
    int n = HWFS_GUI_ParseWords(line, w, HWFS_GUI_MAX_WORDS);
    if (n == 0)
        return 0;
    HWFS* fs = gui->fs;
    const char* cmd = w[0];
    // Room for the longest path HWFS_GetPath returns plus one more name: 256 characters, a slash,
    // 8 characters and the NUL make 266 of the 273 bytes.
    char path[HWFS_PATH_SIZE + 16];
    uint32_t a = 0, b = 0;

    if (strcmp(cmd, "q") == 0 || strcmp(cmd, "quit") == 0 || strcmp(cmd, "exit") == 0) {
        gui->running = 0;
        return 1;
    }
    if (strcmp(cmd, "format") == 0) {
        // Formatting drops all open handles, so the shell gives up its own first and then needs a
        // new one for the root.
        HWFS_GUI_Dispose(gui);
        int r = HWFS_Format(fs);
        gui->directory = HWFS_Open(fs, "/", "d");
        if (r != 0)
            return HWFS_GUI_Fail("format");
        printf("Formatted, %u free blocks\n", (unsigned)HardwareMemory_CountFreeBlocks(fs->memory));
        return 0;
    }
    if (strcmp(cmd, "ls") == 0) {
        if (n > 1 && strcmp(w[1], "-a") == 0)
            HWFS_TableList(fs);
        else
            HWFS_LS(fs, fs->handles[gui->directory].entry);
        return 0;
    }
    if (strcmp(cmd, "cd") == 0 || strcmp(cmd, "mkdir") == 0 || strcmp(cmd, "open") == 0) {
        if (n < 2 || !HWFS_GUI_Resolve(gui, w[1], path, sizeof(path))) {
            printf("%s: give a path\n", cmd);
            return -1;
        }
        if (strcmp(cmd, "mkdir") == 0)
            return HWFS_MakeDir(fs, path) == 0 ? 0 : HWFS_GUI_Fail("mkdir");
        if (strcmp(cmd, "cd") == 0) {
            // The new directory is opened before the old one is closed, so a failed cd leaves the
            // current directory as it was.
            int h = HWFS_Open(fs, path, "d");
            if (h < 0)
                return HWFS_GUI_Fail("cd");
            HWFS_Close(fs, gui->directory);
            gui->directory = h;
            return 0;
        }
        // A failed close is reported but does not stop the open, because HWFS_Close frees the slot
        // either way.
        if (gui->file >= 0 && HWFS_Close(fs, gui->file) != 0)
            HWFS_GUI_Fail("close");
        gui->file = HWFS_Open(fs, path, n > 2 ? w[2] : "r");
        return gui->file >= 0 ? 0 : HWFS_GUI_Fail("open");
    }
    if (strcmp(cmd, "directory") == 0) {
        const char* p = HWFS_GetPath(fs, gui->directory);
        if (p == NULL)
            return HWFS_GUI_Fail("directory");
        printf("%s\n", p);
        return 0;
    }
    if (strcmp(cmd, "free") == 0) {
        printf("%u free blocks\n", (unsigned)HardwareMemory_CountFreeBlocks(fs->memory));
        return 0;
    }
    if (strcmp(cmd, "write") == 0 || strcmp(cmd, "read") == 0 || strcmp(cmd, "seek") == 0 ||
        strcmp(cmd, "fill") == 0 || strcmp(cmd, "offset") == 0 || strcmp(cmd, "size") == 0 ||
        strcmp(cmd, "block") == 0 || strcmp(cmd, "delete") == 0 || strcmp(cmd, "file") == 0 ||
        strcmp(cmd, "close") == 0) {
        if (!HWFS_GUI_NeedFile(gui))
            return -1;
        int h = gui->file;
        if (strcmp(cmd, "write") == 0) {
            const char* text = n > 1 ? w[1] : "";
            return HWFS_Write(fs, h, text, (uint32_t)strlen(text)) == 0 ? 0 : HWFS_GUI_Fail("write");
        }
        if (strcmp(cmd, "read") == 0) {
            if (n > 1 && !HWFS_GUI_Number(w[1], &a)) {
                printf("read: give a byte count\n");
                return -1;
            }
            uint8_t buffer[256];
            // At most 256 bytes a call: "read 1000" asks for 256, and the next read goes on from
            // there.
            uint32_t want = n > 1 && a < sizeof(buffer) ? a : (uint32_t)sizeof(buffer);
            int got = HWFS_Read(fs, h, buffer, want);
            if (got < 0)
                return HWFS_GUI_Fail("read");
            for (int i = 0; i < got; i++)
                putchar(buffer[i] >= 0x20 && buffer[i] < 0x7F ? buffer[i] : '.');
            printf("\n");
            return 0;
        }
        if (strcmp(cmd, "seek") == 0) {
            if (n < 2 || !HWFS_GUI_Number(w[1], &a)) {
                printf("seek: give a distance\n");
                return -1;
            }
            return HWFS_Seek(fs, h, a) == 0 ? 0 : HWFS_GUI_Fail("seek");
        }
        if (strcmp(cmd, "fill") == 0) {
            // The byte is checked before the cast, which would keep only the low 8 bits and turn
            // 0x141 into 0x41.
            if (n < 3 || !HWFS_GUI_Number(w[1], &a) || a > 0xFF || !HWFS_GUI_Number(w[2], &b)) {
                printf("fill: give a byte and a count\n");
                return -1;
            }
            return HWFS_Fill(fs, h, (uint8_t)a, b) == 0 ? 0 : HWFS_GUI_Fail("fill");
        }
        if (strcmp(cmd, "offset") == 0) {
            printf("%lld\n", (long long)HWFS_GetOffset(fs, h));
            return 0;
        }
        if (strcmp(cmd, "size") == 0) {
            printf("%lld\n", (long long)HWFS_GetSize(fs, h));
            return 0;
        }
        if (strcmp(cmd, "block") == 0) {
            printf("%d\n", (int)HWFS_GetStartBlock(fs, h));
            return 0;
        }
        if (strcmp(cmd, "file") == 0) {
            const char* p = HWFS_GetPath(fs, h);
            if (p == NULL)
                return HWFS_GUI_Fail("file");
            printf("%s\n", p);
            return 0;
        }
        if (strcmp(cmd, "delete") == 0) {
            if (HWFS_Delete(fs, h) != 0)
                return HWFS_GUI_Fail("delete");
            // A successful delete has already freed the slot, so the handle is forgotten without a
            // close; after a failed one it stays open.
            gui->file = -1;
            return 0;
        }
        // Forgotten before the result is known: the slot is free even when the close fails, and a
        // later open could be given the same number.
        gui->file = -1;
        return HWFS_Close(fs, h) == 0 ? 0 : HWFS_GUI_Fail("close");
    }
    printf("Unknown command: %s\n", cmd);
    return -1;
}
