#pragma once
// What the sender tests share: a spool file below the test's root, the
// settings the senders read (computer name PC1; optionally the installation
// folder C:\Quorvel\ and EnablePeerVerification) and a record of the
// progress reports.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "service/queues/output/Print.h"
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

// The byte counts a sender reported, in order.
class ProgressReports {
public:
    client::CPrint::ProgressReport report() {
        return [this](uint32_t sent) {
            {
                std::lock_guard lock(mutex_);
                sent_.push_back(sent);
            }
            changed_.notify_all();
        };
    }
    // Waits until `bytes` was reported; false after `timeout`.
    bool waitFor(uint32_t bytes, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return std::find(sent_.begin(), sent_.end(), bytes) != sent_.end(); });
    }
    // Waits until the last five reports name the same bytes, i.e. the
    // printer has stopped taking data; false after `timeout`.
    bool waitForStall(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            if (sent_.size() < 5) return false;
            const uint32_t last = sent_.back();
            return last > 0 && std::all_of(sent_.end() - 5, sent_.end(), [&](uint32_t b) { return b == last; });
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> sent_;
};

}  // namespace quorvel::testing
