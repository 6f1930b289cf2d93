#pragma once
// A system root in a fresh temporary folder for the length of a test.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths/Paths.h"

namespace quorvel::testing {

class TempRoot {
public:
    TempRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
        platform::paths::setRoot(path_);
    }
    ~TempRoot() {
        if (!std::getenv("QUORVEL_KEEP_TEST_ROOT")) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::testing
