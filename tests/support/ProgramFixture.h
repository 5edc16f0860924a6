#pragma once
// The fixture of the program tests that run the controller against
// tools/FakeCloud: a scratch folder with "certs" (so the start is not a
// first start) and "fake" (the fake's own folder), the unit and the fake as
// children, both ended and the folder removed after each test. A test's own
// fixture calls SetUp first and adds its folders; its TearDown ends its
// other children first.
#include "support/ProgramChild.h"
#include "support/Processes.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        mkdir((dir_ + "/certs").c_str(), 0700);
        mkdir((dir_ + "/fake").c_str(), 0700);
    }
    void TearDown() override
    {
        unit_.Kill();
        fake_.Kill();
        procs::RemoveTree(dir_);
    }
    // A folder below the scratch folder (none when SetUp made no folder).
    void MakeFolder(const std::string& name) const
    {
        if (!dir_.empty())
            mkdir((dir_ + "/" + name).c_str(), 0700);
    }

    std::string dir_;
    ProgramChild fake_, unit_;
};
