#pragma once
// Whole-file reads and writes for tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes the bytes, making the folders on the way.
inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace quorvel::testing
