#pragma once
// The LPR control file the TCP/IP port monitor sends with a job.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text/Text.h"

namespace platform::spooler::monitors {

// Control-file fields: printable characters only (no C0 or C1 control
// character, so a name can never start a line of its own), at most `max`
// bytes of UTF-8 and never a character cut in two.
inline std::string lprField(const std::u16string& s, size_t max) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const char16_t c = s[i];
        const bool pair = c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000;
        const std::u16string_view one = std::u16string_view(s).substr(i, pair ? 2 : 1);
        i += one.size();
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
        const std::string bytes = platform::text::toUtf8(one, platform::text::substitute);
        if (out.size() + bytes.size() > max) break;
        out += bytes;
    }
    return out;
}

struct LprControl {
    std::string dataFile;     // "dfA" + job number + host
    std::string controlFile;  // "cfA" + job number + host
    std::string text;         // the control file's lines
};

// The control file of job `jobId` sent from `host` for `user`, naming the
// job and its banner after `document`.
inline LprControl lprControl(uint32_t jobId, const std::u16string& host, const std::u16string& user,
                             const std::u16string& document) {
    std::string h = lprField(host, 31);
    if (h.empty()) h = "localhost";
    char num[8];
    std::snprintf(num, sizeof(num), "%03u", jobId % 1000);
    LprControl c;
    c.dataFile = std::string("dfA") + num + h;
    c.controlFile = std::string("cfA") + num + h;
    std::string u = lprField(user, 31);
    if (u.empty()) u = "nobody";
    const std::string jobName = lprField(document, 99);
    c.text = "H" + h + "\n" + "P" + u + "\n";
    if (!jobName.empty()) c.text += "J" + jobName + "\n";
    c.text += "l" + c.dataFile + "\n" + "U" + c.dataFile + "\n";
    if (!jobName.empty()) c.text += "N" + jobName + "\n";
    return c;
}

}  // namespace platform::spooler::monitors
