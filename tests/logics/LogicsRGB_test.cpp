// The light frame of the RGB block and its colour texts.
#include "logics/LogicsRGB.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

using Frame = std::array<uint8_t, LOGICS_RGB_FRAME_SIZE>;

TEST(LogicsRGB, ColourTextsGiveAWholeColourOrNone)
{
    struct Case {
        const char* input; // NULL: the slot is not connected
        const char* constant;
        std::array<uint8_t, 3> rgb;
    } cases[] = {
        {nullptr, "#FF8000", {255, 128, 0}},
        {nullptr, "#ff8000 and more", {255, 128, 0}},
        {"#102030", "#FF8000", {16, 32, 48}}, // a connected input wins
        {"", "#FF8000", {0, 0, 0}},           // ... also when empty
        {nullptr, "FF8000", {0, 0, 0}},       // no '#'
        {nullptr, "#12345", {0, 0, 0}},       // too short
        {nullptr, "#FF80G0", {0, 0, 0}},      // never half a colour
        {nullptr, "#FF:800", {0, 0, 0}},
        {nullptr, "", {0, 0, 0}},
        {nullptr, nullptr, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constant != nullptr ? c.constant : "(none)");
        wString in;
        ASSERT_EQ(wString_Initialize(&in, 8), 0);
        // An empty text still makes a connected input; only a null pointer stands for an
        // unconnected slot and lets the constant in.
        if (c.input != nullptr) {
            ASSERT_EQ(wString_Set(&in, c.input), 0);
        }
        // Starts off as neither zero nor a listed colour, so an expected {0, 0, 0} proves that the
        // bytes were written. The return value is 3 for a refused text too.
        std::array<uint8_t, 3> rgb = {9, 9, 9};
        EXPECT_EQ(Logics_RGB_SetColor(rgb.data(), c.input != nullptr ? &in : nullptr, c.constant), 3);
        EXPECT_EQ(rgb, c.rgb);
        wString_Dispose(&in);
    }
}

TEST(LogicsRGB, FrameFields)
{
    const uint8_t colours[4][3] = {{255, 128, 0}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    struct Case {
        int active;
        double effect, speed, brightness;
        // Speed is sent in milliseconds, high byte first: 0.25 s is 250, 0x00FA, and the limit of
        // 60 s is 60000, 0xEA60. Brightness maps 100 % to 255 and is cut, so 50 % gives 127.
        // Negative and NaN values become 0.
        std::array<uint8_t, 4> head; // effect, speed high, speed low, brightness
    } cases[] = {
        {1, 1, 1.0, 100.0, {1, 0x03, 0xE8, 255}},
        {1, 2, 90.0, 150.0, {2, 0xEA, 0x60, 255}}, // speed kept to 60 s, brightness to 100 %
        {1, 3, 0.25, 50.0, {3, 0x00, 0xFA, 127}},
        {1, 257, 1.0, 100.0, {1, 0x03, 0xE8, 255}}, // the effect's low byte
        {1, NAN, NAN, NAN, {0, 0, 0, 0}},
        {1, -4, -1.0, -10.0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect);
        Frame frame;
        // A filler that the expected bytes do not contain, so a byte left unwritten fails the
        // comparison.
        frame.fill(0xAA);
        Logics_RGB_BuildFrame(frame.data(), c.active, c.effect, c.speed, c.brightness, colours);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4),
                  std::vector<uint8_t>(c.head.begin(), c.head.end()));
        // The 12 colour bytes follow the 4 head bytes in order, unchanged by brightness.
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 4, frame.end()),
                  (std::vector<uint8_t>{255, 128, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
    Frame off;
    off.fill(0xAA);
    // Inactive clears the whole frame, colours included, though the other arguments are those of
    // the first case.
    Logics_RGB_BuildFrame(off.data(), 0, 1, 1.0, 100.0, colours);
    EXPECT_EQ(off, Frame{});
}

} // namespace
