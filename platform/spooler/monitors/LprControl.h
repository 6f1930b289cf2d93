#pragma once
// The LPR control file the TCP/IP port monitor sends with a job.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/text/Text.h"

namespace platform::spooler::monitors {

// Control-file fields: printable ASCII only, so a name can never start a
// line of its own.
inline std::string lprField(const std::u16string& s, size_t max) {
    std::string out;
    for (char c : platform::text::toUtf8(s)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) continue;
        out.push_back(c);
        if (out.size() >= max) break;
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
