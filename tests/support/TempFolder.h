#pragma once
// A fresh folder from mkdtemp that the test works in: the constructor makes
// it the working directory (every path of the system is relative to it), the
// destructor goes back and deletes it with everything inside.
#include <climits>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

class TempFolder {
public:
    TempFolder()
    {
        if (getcwd(saved_, sizeof saved_) == nullptr)
            saved_[0] = '\0';
        const char* base = getenv("TMPDIR");
        path_ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vorn-XXXXXX";
        if (mkdtemp(path_.data()) == nullptr || chdir(path_.c_str()) != 0)
            path_.clear();
    }
    ~TempFolder()
    {
        if (saved_[0] != '\0' && chdir(saved_) != 0)
            return;
        if (!path_.empty())
            nftw(path_.c_str(), Unlink, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    static int Unlink(const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }
    char saved_[PATH_MAX];
    std::string path_;
};
