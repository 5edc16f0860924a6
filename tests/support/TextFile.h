#pragma once
// Whole files as text for tests: what a module wrote, byte for byte.
#include <fstream>
#include <sstream>
#include <string>

namespace textfile {

// The file's bytes, or "<missing>" when it does not open.
inline std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void Write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace textfile
