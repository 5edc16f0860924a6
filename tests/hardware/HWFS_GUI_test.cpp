/*
 * Checks the command line in two steps: first the word splitter by itself, then a whole session
 * against a file system in memory, with the result and the exact output of each command. The
 * session's commands share one file system and one current directory, so a command added or moved
 * changes what the later ones must print.
 */
#include "hardware/HWFS_GUI.h"

#include "support/CaptureStdout.h"
#include "support/MemoryStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HWFS_GUITest, ParseWordsSplitsAtSpacesOutsideQuotes)
{
    // Quotes may start inside a word, so a"b c"d becomes "ab cd", and "" gives an empty word. An
    // open quote runs to the end. Words past the eighth are dropped.
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"ls", {"ls"}},
        {"open /PIO/1.pio w\n", {"open", "/PIO/1.pio", "w"}},
        {"  cd   PIO  \r\n", {"cd", "PIO"}},
        {"write \"hello world\"", {"write", "hello world"}},
        {"write a\"b c\"d e", {"write", "ab cd", "e"}},
        {"write \"\"", {"write", ""}},
        {"write \"open ended", {"write", "open ended"}},
        {"a b c d e f g h i j", {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"x\ny", {"x"}},
    };
    for (const Case& c : cases) {
        std::string copy = c.line;
        // ParseWords takes a writable line, which a string literal is not.
        std::vector<char> line(copy.begin(), copy.end());
        line.push_back('\0');
        char* words[8] = {};
        int n = HWFS_GUI_ParseWords(line.data(), words, 8);
        std::vector<std::string> got(words, words + n);
        EXPECT_EQ(got, c.words) << "\"" << c.line << "\"";
    }
}

TEST(HWFS_GUITest, AScriptedSession)
{
    MemoryStore store;
    HardwareMemory memory;
    store.Attach(&memory);
    HWFS fs;
    ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
    HWFS_GUI gui;
    ASSERT_EQ(HWFS_NewGUI(&gui, &fs), 0);
    struct Step {
        const char* line;
        // 0 for success, -1 for an error and 1 for quit.
        int result;
        const char* printed;  // expected output, exactly
    };
    // The 14 bytes are the 11 of "hello world" and 3 of 0x21, "!". They fit one block, 43, so 469
    // free blocks become 468; the directory takes none.
    const Step steps[] = {
        {"format", 0, "Formatted, 469 free blocks\n"},
        {"mkdir /PIO", 0, ""},
        {"cd PIO", 0, ""},
        {"directory", 0, "/PIO\n"},
        {"open 1.pio w", 0, ""},
        {"write \"hello world\"", 0, ""},
        {"fill 0x21 3", 0, ""},
        {"size", 0, "14\n"},
        {"offset", 0, "14\n"},
        {"block", 0, "43\n"},
        {"file", 0, "/PIO/1.pio\n"},
        {"read", -1, "read: Invalid operation\n"},
        {"close", 0, ""},
        {"open 1.pio", 0, ""},
        {"seek 6", 0, ""},
        {"read 5", 0, "world\n"},
        {"read", 0, "!!!\n"},
        {"read", -1, "read: End of file\n"},
        {"close", 0, ""},
        {"close", -1, "No file open\n"},
        {"ls", 0, "f 1.pio 14\n"},
        {"cd /", 0, ""},
        {"ls", 0, "d PIO/\n"},
        {"ls -a", 0, "/ (0, block 0, 0 bytes)\n  PIO/ (1, block 0, 0 bytes)\n    1.pio (2, block 43, 14 bytes)\n"},
        {"free", 0, "468 free blocks\n"},
        {"open /PIO/1.pio a", 0, ""},
        {"delete", 0, ""},
        {"free", 0, "469 free blocks\n"},
        {"open /nothing", -1, "open: No such file or directory\n"},
        {"cd /abcdefghi", -1, "cd: Name too long\n"},
        {"seek x", -1, "No file open\n"},
        {"frobnicate", -1, "Unknown command: frobnicate\n"},
        {"", 0, ""},
        {"quit", 1, ""},
    };
    for (const Step& s : steps) {
        std::string line = s.line;
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        // A new capture per step keeps earlier output out of the comparison.
        CaptureStdout out;
        int r = HWFS_GUI_RunCommand(&gui, buf.data());
        std::string printed = out.Stop();
        EXPECT_EQ(r, s.result) << s.line;
        EXPECT_EQ(printed, s.printed) << s.line;
    }
    EXPECT_EQ(gui.running, 0);
    // The GUI works on fs, so it goes first. An entry of -1 then marks each handle as free.
    HWFS_GUI_Dispose(&gui);
    for (const HWFSHandle& h : fs.handles)
        EXPECT_EQ(h.entry, -1);
    HWFS_Dispose(&fs);
}

} // namespace
