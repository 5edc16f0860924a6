#pragma once
// Timelines for one block on the rig: each step sets some inputs (test-owned
// cells; an input is wired at the step that first names it and stays
// unconnected until then), runs one cycle at its now and checks some outputs.
//
//   RunTimeline(rig, 1, {
//       {1.0, {{"Temperature", 19}}, {{"Output", 100}, {"IntegralActive", 0}}},
//       {2.0, {{"Temperature", NAN}}, {{"Output", 0}}},
//   });
//
// An input is fed as DEC when the block has a DEC input of that name, else
// as BOOL (the value's byte). An output is read as DEC when the block has a
// DEC output of that name, else as BOOL. Expect kTlFinite for "any finite
// value", NAN for NaN.
#include "support/LogicsRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

constexpr double kTlFinite = -424242.4242;

struct TlPort {
    const char* name;
    double value;
};

struct TlStep {
    double now;
    std::vector<TlPort> set;
    std::vector<TlPort> expect;
};

inline bool Tl_HasDecInput(LogicsRig& rig, uint32_t id, const char* name)
{
    return LogicsBlock_GetInput(rig.Block(id), LOGICS_KIND_DEC, name, nullptr) == 1;
}

inline bool Tl_HasDecOutput(LogicsRig& rig, uint32_t id, const char* name)
{
    return LogicsBlock_GetOutput(rig.Block(id), LOGICS_KIND_DEC, name, nullptr) == 1;
}

inline void RunTimeline(LogicsRig& rig, uint32_t id, const std::vector<TlStep>& steps, double tolerance = 1e-9)
{
    ASSERT_NE(rig.Block(id), nullptr) << "block " << id << " not loaded";
    std::set<std::string> fed;
    for (const TlStep& s : steps) {
        SCOPED_TRACE(::testing::Message() << "now " << s.now);
        for (const TlPort& p : s.set) {
            bool dec = Tl_HasDecInput(rig, id, p.name);
            if (fed.insert(p.name).second) {
                if (dec) {
                    ASSERT_EQ(rig.FeedDec(id, p.name, p.value), 0) << p.name;
                } else {
                    ASSERT_EQ(rig.FeedBool(id, p.name, (uint8_t)p.value), 0) << "no input " << p.name;
                }
            } else if (dec) {
                rig.SetDec(id, p.name, p.value);
            } else {
                rig.SetBool(id, p.name, (uint8_t)p.value);
            }
        }
        rig.Step(s.now, -1);
        for (const TlPort& p : s.expect) {
            if (Tl_HasDecOutput(rig, id, p.name)) {
                double got = rig.Dec(id, p.name);
                if (p.value == kTlFinite)
                    EXPECT_TRUE(std::isfinite(got)) << p.name << " = " << got;
                else if (std::isnan(p.value))
                    EXPECT_TRUE(std::isnan(got)) << p.name << " = " << got;
                else
                    EXPECT_NEAR(got, p.value, tolerance) << p.name;
            } else {
                EXPECT_EQ(rig.Bool(id, p.name), (uint8_t)p.value) << p.name;
            }
        }
    }
}

// A row of a table of timelines: one block of type with its constants,
// built alone on a rig and run through steps.
struct TlCase {
    const char* name;
    const char* constants;
    std::vector<TlStep> steps;
};

inline void RunTimelineCases(uint32_t type, const std::vector<TlCase>& cases)
{
    for (const TlCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, type, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        RunTimeline(rig, 1, c.steps);
    }
}
