#pragma once
// What the sender tests share: a spool file below the test's root and the
// settings the senders read (computer name PC1; optionally the installation
// folder C:\Quorvel\ and EnablePeerVerification).
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/registry/Registry.h"
#include "testing/TempRoot.h"

namespace quorvel::testing {

// Writes C:\spool\job.quorvel.2 and returns that Windows path.
inline std::u16string writeSpoolFile(const TempRoot& root, const std::string& bytes) {
    std::filesystem::create_directories(root.path() / "drives/c/spool");
    std::ofstream(root.path() / "drives/c/spool/job.quorvel.2", std::ios::binary | std::ios::trunc) << bytes;
    return u"C:\\spool\\job.quorvel.2";
}

inline uint32_t importOutputSettings(std::optional<bool> verifyPeer = std::nullopt) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName]\r\n"
                       "\"ComputerName\"=\"PC1\"\r\n";
    if (verifyPeer)
        text += std::string("\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel]\r\n"
                            "\"InstallDir\"=\"C:\\\\Quorvel\\\\\"\r\n"
                            "\"EnablePeerVerification\"=dword:0000000") +
                (*verifyPeer ? "1" : "0") + "\r\n";
    return platform::registry::importRegText(text);
}

}  // namespace quorvel::testing
