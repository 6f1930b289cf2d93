#pragma once
// A job's two files in the spool folder: its data (.SPL) and its record (.SHD).
#include <cstdio>
#include <filesystem>

#include "platform/paths/Paths.h"

namespace platform::spooler::daemon {

inline std::filesystem::path splPath(uint32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "%05u.SPL", id);
    return paths::spoolDir() / name;
}
inline std::filesystem::path shdPath(uint32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "%05u.SHD", id);
    return paths::spoolDir() / name;
}

}  // namespace platform::spooler::daemon
