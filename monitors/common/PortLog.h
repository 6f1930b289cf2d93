#pragma once
// The port log: "quorvelportlog.txt" in the system root's log folder (with
// the other logs, where the packaged rotation finds it), one timed line per
// entry ("YYYY-MM-DD hh:mm:ss function text"); a job entry carries the job's
// values on the same line, tab-separated. Control characters of the texts
// are written escaped, so an entry never spans lines. Appended under a lock
// with the file opened and closed for each entry. Off while the switch is 0.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace quorvel::monitors {

class PortLog {
public:
    enum class Clock { Utc, Local };
    struct Settings {
        uint32_t logSwitch = 0;
        std::u16string userFilter;  // only jobs of this user get job entries
        std::filesystem::path file = defaultFile();
        bool banner = false;        // the build banner once, when the switch is exactly 1
        Clock clock = Clock::Utc;
    };

    // <root>/log/quorvelportlog.txt
    static std::filesystem::path defaultFile();

    void configure(const Settings& settings);
    bool enabled() const;

    // A plain line (with the banner when due); no user filter applies.
    void writeLine(const std::string& function, const std::string& text);
    // A line with the job's values (read from the spooler) after the text.
    void writeJobInfo(const std::u16string& printerName, uint32_t jobId, const std::u16string& userDomain,
                      const std::string& function, const std::string& text);

    // The parts of an entry.
    std::string timestamp() const;
    // The build banner's text (after the time).
    static std::string banner();
    // `text` with its control characters escaped (\t, \n, \r, \xHH).
    static std::string oneLine(std::string_view text);
    void append(const std::string& text);

private:
    mutable std::mutex settingsMu_;
    Settings settings_;
    std::mutex fileMu_;
    bool bannerWritten_ = false;
};

}  // namespace quorvel::monitors
