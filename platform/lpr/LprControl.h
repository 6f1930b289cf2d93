#pragma once
// The LPR control file of RFC 1179 and the receive-job subcommands that carry
// it: the one builder of every sender of LPR jobs. Texts are UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::lpr {

// Field limits in octets (RFC 1179: host and user at most 31, job name 99).
inline constexpr size_t kHostOctets = 31;
inline constexpr size_t kUserOctets = 31;
inline constexpr size_t kJobNameOctets = 99;
// A command line and its NUL fit 512 octets.
inline constexpr size_t kCommandLineOctets = 511;

// A control-file field: printable characters only (C0, DEL and C1 control
// characters and bytes that are not UTF-8 are dropped, so a field never
// starts a line of its own), at most `maxOctets` octets of whole characters.
std::string controlField(std::string_view text, size_t maxOctets);

// Where the senders differ.
struct ControlOptions {
    // The P line's user when the user name is empty.
    std::string userWhenEmpty;
    // With an empty job name: J and N lines without text (true) or none.
    bool emptyJobNameLines = true;
};

struct ControlFile {
    std::string dataFile;     // "dfA", the job number in three digits, the host
    std::string controlFile;  // "cfA", the same
    std::string text;         // lines H, P, J, l (the data file), U (the same), N
};

// The control file of job `jobNumber` (taken modulo 1000) sent from `host`
// ("localhost" when no field is left of it) for `user`, naming the job and
// its banner after `jobName`.
ControlFile controlFile(int64_t jobNumber, std::string_view host, std::string_view user, std::string_view jobName,
                        const ControlOptions& options = {});

// "\x02" queue "\n"; none for a queue name with a control character (it
// would end the command early or start another) or a line too long. An
// empty name is the printer's default queue.
std::optional<std::string> receiveJobCommand(std::string_view queue);
// "\x02" the control file's length, " ", its name, "\n".
std::string controlFileCommand(const ControlFile& control);
// "\x03" the data's size, " ", the data file's name, "\n".
std::string dataFileCommand(const ControlFile& control, uint64_t size);

}  // namespace platform::lpr
