#pragma once
// The copy step of the manual INF installer: every file of an install
// section's CopyFiles lines, through one file queue, into the directories
// the INF's DestinationDirs name. Knows the INF, not the installer.
#include <cstdint>
#include <string>

#include "platform/setupapi/SetupApi.h"
#include "service/queues/drivers/InfCommon.h"

namespace client::inf {

// What the copy reads: the open INF, the folder it lies in (the source
// root), the spooler's driver directory and the machine (the platform
// decorations of SourceDisksFiles and SourceDisksNames).
struct DriverFileSource {
    platform::setupapi::HINF inf = nullptr;
    std::u16string infFolder;
    std::u16string driverDirectory;
    MachineFacts machine;
};

// The outcome. A line the INF lacks names its section in `missing`; a copy
// the file queue refused leaves its error in `error` (0: none). The files
// copied into the driver directory (each followed by a NUL) are the driver
// record's dependent files.
struct DriverFileCopy {
    const char16_t* missing = nullptr;
    uint32_t error = 0;
    std::u16string dependentFiles;
};

DriverFileCopy copyDriverFiles(const DriverFileSource& source, const std::u16string& installSection);

}  // namespace client::inf
