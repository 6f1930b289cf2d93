#pragma once
// The port log: "quorvelportlog.txt" in the monitor's spool folder, one line
// per entry ("YYYY-MM-DD hh:mm:ss function text"), job entries followed by
// a block of the job's values, appended under a lock with the file opened
// and closed for each entry. Off while the switch is 0.
#include <cstdint>
#include <mutex>
#include <string>

namespace quorvel::monitors {

class PortLog {
public:
    enum class Clock { Utc, Local };
    struct Settings {
        uint32_t logSwitch = 0;
        std::u16string userFilter;  // only jobs of this user get job entries
        std::u16string spoolFolder;
        bool banner = false;        // the build banner once, when the switch is exactly 1
        Clock clock = Clock::Utc;
    };

    void configure(const Settings& settings);
    bool enabled() const;

    // A plain line (with the banner when due); no user filter applies.
    void writeLine(const std::string& function, const std::string& text);
    // A line followed by the job block of the job (read from the spooler).
    void writeJobInfo(const std::u16string& printerName, uint32_t jobId, const std::u16string& userDomain,
                      const std::string& function, const std::string& text);

    // The parts of an entry.
    std::string timestamp() const;
    static std::string banner();
    void append(const std::string& text);

private:
    mutable std::mutex settingsMu_;
    Settings settings_;
    std::mutex fileMu_;
    bool bannerWritten_ = false;
};

}  // namespace quorvel::monitors
