#pragma once
// Every kind of file in the spool folder (the port monitors' SpoolPath, the
// service's getSpoolPath), who makes it and who removes it. A name is made
// and recognised only through this list; a new kind of file is a new entry.
//
//   name                                 made by               removed by
//   Quo<hex>.tmp                         a port monitor: the   the service's intake (renamed to
//                                        spool file of a job   .quorvel.2); the monitor on its
//                                        it captures (a file   failure paths and its files made
//                                        made ahead for the    ahead; the start-up scan: an empty
//                                        next job is named     one nobody holds
//                                        only when the job
//                                        takes it)
//   Quo<hex>.tmp.quorvel.m               a port monitor: the   the service once the job is held;
//                                        capture ticket        the monitor when it cannot hand the
//                                        (CaptureTicket.h)     job over; the start-up scan takes
//                                                              in or removes what is left
//   Quo<hex>.tmp.left                    the start-up scan: a  nobody (kept for the administrator)
//                                        capture with data
//                                        whose job is unknown
//   Quo<hex>.tmp                         the service's start   the same step, at once
//                                        step 5 (test write)
//   <new UUID>.quorvel.2                 the service's intake  the service when the job ends; the
//                                                              start-up scan: one that no record
//                                                              and no capture ticket names
//   <job UUID>.quorvel.x                 the service, once the the service when the job ends
//                                        server took the job;
//                                        the test print
//   <job UUID>.quorvel.h                 the service's hand-   the service when the job ends
//                                        over point: a job
//                                        another workstation
//                                        handed over
//   <job file>.part                      the service: a job    the same move; a crash leaves it
//                                        file copied in from
//                                        another file system
//   <job file>.cab                       the service: a held   the sender; the start-up scan what
//                                        job packed to hand    a crash left
//                                        over to another
//                                        workstation
//   .<job UUID>.quorvel.h.receiving/     the hand-over point:  the hand-over point; the start-up
//                                        the private folder a  scan what a crash left
//                                        hand-over is received
//                                        in (and unpacked in)
//   <job UUID>-<time>-<n>.print-result   a print worker: the   the start step that sends what the
//                                        result of a print     server is owed, once the server has
//                                        the server may not    it; the worker once it sent it
//                                        have (with .tmp while
//                                        it is written)
//   spare-<n>.print-result               the service: a mark   as a mark; the start keeps the
//                                        made ahead, filled    blank ones, a cut one (shorter)
//                                        in place by a print   goes
//                                        (blank: no result)
//
// The job store and the capture keys are not here: they live in the job
// data folder (JobStore.h, CaptureKeys.h).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace client::spoolfolder {

// A port monitor's spool file: the prefix, hexadecimal digits, the extension.
inline constexpr std::string_view kMonitorFilePrefix = "Quo";
inline constexpr std::string_view kMonitorFileExtension = ".tmp";
// Beside a monitor's spool file: its capture ticket, and what the start-up
// scan sets aside.
inline constexpr std::string_view kCaptureTicketSuffix = ".quorvel.m";
inline constexpr std::string_view kLeftCaptureSuffix = ".left";

// A job's file: its id and one of these.
inline constexpr std::string_view kIntakeSuffix = ".quorvel.2";
inline constexpr std::string_view kAcceptedSuffix = ".quorvel.x";
inline constexpr std::string_view kHandedOverSuffix = ".quorvel.h";
// Beside a handed-over job's file, from before the file has its name until
// its record is written: the server address and port the hand-over named.
inline constexpr std::string_view kHandOverOriginSuffix = ".quorvel.o";
// What a job's file name holds: a job file, or a file made from one.
inline constexpr std::string_view kJobFileMark = ".quorvel.";

// Beside a job's file, while it is copied, packed or received.
inline constexpr std::string_view kCopySuffix = ".part";
inline constexpr std::string_view kPackedSuffix = ".cab";
inline constexpr std::string_view kReceivingPrefix = ".";
inline constexpr std::string_view kReceivingSuffix = ".receiving";

// A print result owed to the server, and the name it is written under first.
inline constexpr std::string_view kOwedResultSuffix = ".print-result";
inline constexpr std::string_view kOwedResultWritingSuffix = ".print-result.tmp";
// A mark made ahead of need: this, then the suffix.
inline constexpr std::string_view kSpareMarkPrefix = "spare";

inline bool endsWith(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// "Quo", at least one hexadecimal digit, ".tmp".
inline bool isMonitorFileName(std::string_view name) {
    if (name.size() <= kMonitorFilePrefix.size() + kMonitorFileExtension.size()) return false;
    if (name.substr(0, kMonitorFilePrefix.size()) != kMonitorFilePrefix || !endsWith(name, kMonitorFileExtension))
        return false;
    const std::string_view digits =
        name.substr(kMonitorFilePrefix.size(), name.size() - kMonitorFilePrefix.size() - kMonitorFileExtension.size());
    return digits.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

// "Quo", the number in hexadecimal (at least `digits` of them), ".tmp".
inline std::string monitorFileName(uint32_t number, int digits = 1) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%0*X", digits, unsigned(number));
    return std::string(kMonitorFilePrefix) + hex + std::string(kMonitorFileExtension);
}

// A job's file: "<id>.quorvel.2", "<id>.quorvel.x" or "<id>.quorvel.h".
inline bool isJobFileName(std::string_view name) {
    return endsWith(name, kIntakeSuffix) || endsWith(name, kAcceptedSuffix) || endsWith(name, kHandedOverSuffix);
}

// The job id of "<id>.quorvel.x" or "<id>.quorvel.h"; empty for any other name.
inline std::string_view heldJobId(std::string_view name) {
    for (const std::string_view suffix : {kAcceptedSuffix, kHandedOverSuffix})
        if (endsWith(name, suffix)) return name.substr(0, name.size() - suffix.size());
    return {};
}

// The suffixes in the wide form of Windows paths (they are ASCII).
inline std::u16string wide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace client::spoolfolder
