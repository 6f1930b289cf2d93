/*
 * Cleans the names of a print job and builds from them the LPR control file and the command lines
 * that announce it and its data. Host, user and job name pass through controlField before they
 * join the text, so none of them can bring a line break into it. The two file subcommands read a
 * finished ControlFile, so that must be built first.
 */
#include "platform/lpr/LprControl.h"

#include <cstdio>

namespace platform::lpr {

std::string controlField(std::string_view text, size_t maxOctets) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the character's length: 0xE2 >> 4 is 0xE, so 3 octets; a
        // continuation byte gets 0.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = n != 0 && i + n <= text.size();
        for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            ++i;  // a stray byte is dropped
            continue;
        }
        const bool control = (n == 1 && (c < 0x20 || c == 0x7F)) ||
                             (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (!control) {
            // Stops rather than skips, so a shorter character further on cannot slip in after a
            // gap.
            if (out.size() + n > maxOctets) break;
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

ControlFile controlFile(int64_t jobNumber, std::string_view host, std::string_view user, std::string_view jobName,
                        const ControlOptions& options) {
    std::string h = controlField(host, kHostOctets);
    if (h.empty()) h = "localhost";
    std::string u = controlField(user, kUserOctets);
    if (u.empty()) u = options.userWhenEmpty;
    const std::string job = controlField(jobName, kJobNameOctets);
    char number[8];
    // The added 1000 and second modulo bring negative numbers into 0 to 999: -1 becomes 999.
    std::snprintf(number, sizeof number, "%03d", static_cast<int>(((jobNumber % 1000) + 1000) % 1000));
    ControlFile c;
    c.dataFile = std::string("dfA") + number + h;
    c.controlFile = std::string("cfA") + number + h;
    const bool nameLines = !job.empty() || options.emptyJobNameLines;
    c.text = "H" + h + "\nP" + u + "\n";
    if (nameLines) c.text += "J" + job + "\n";
    c.text += "l" + c.dataFile + "\nU" + c.dataFile + "\n";
    if (nameLines) c.text += "N" + job + "\n";
    return c;
}

std::optional<std::string> receiveJobCommand(std::string_view queue) {
    for (const unsigned char c : queue)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    // The 2 are the command octet and the newline, which leaves 509 for the name.
    if (queue.size() + 2 > kCommandLineOctets) return std::nullopt;
    return "\x02" + std::string(queue) + "\n";
}

std::string controlFileCommand(const ControlFile& control) {
    return "\x02" + std::to_string(control.text.size()) + " " + control.controlFile + "\n";
}

std::string dataFileCommand(const ControlFile& control, uint64_t size) {
    return "\x03" + std::to_string(size) + " " + control.dataFile + "\n";
}

}  // namespace platform::lpr
