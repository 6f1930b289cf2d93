#pragma once
// A small tmpfs mounted on a folder for the life of the object, so that a
// test can fill a disk (needs root; mounted() is false otherwise).
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace quorvel::testing {

class SmallDisk {
public:
    // `size` as tmpfs takes it ("1m", "64k").
    SmallDisk(const std::filesystem::path& at, const char* size) : at_(at) {
        std::filesystem::create_directories(at);
        const std::string options = std::string("size=") + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace quorvel::testing
