#pragma once
// Captures what the code under test writes to standard output, through the
// real descriptor 1, so buffering and line ends are seen as a terminal would.
#include <cstdio>
#include <string>
#include <unistd.h>

class CaptureStdout {
public:
    CaptureStdout()
    {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~CaptureStdout() { Stop(); }
    // Stops capturing and gives everything written meanwhile.
    std::string Stop()
    {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
            rewind(file_);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
                text_.append(buf, n);
            fclose(file_);
        }
        return text_;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};
