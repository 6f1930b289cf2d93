#pragma once
// Every kind of file in the spool folder (the port monitors' SpoolPath, the
// service's getSpoolPath), who makes it and who removes it: kSpoolKinds
// below. A name is made and recognised only through this list (kindOf); a
// new kind of file is a new entry, and a new case wherever a name is
// handled by its kind (the service's start-up scan).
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

// What a name of the spool folder is.
enum class Kind {
    monitorFile,        // Quo<hex>.tmp
    captureTicket,      // Quo<hex>.tmp.quorvel.m
    leftCapture,        // Quo<hex>.tmp.left
    intakeFile,         // <new UUID>.quorvel.2
    acceptedFile,       // <job UUID>.quorvel.x
    handedOverFile,     // <job UUID>.quorvel.h
    handOverOrigin,     // <job UUID>.quorvel.o
    copyPart,           // <job file>.part
    packedCopy,         // <job file>.cab
    receivingFolder,    // .<job UUID>.quorvel.h.receiving/
    owedResult,         // <job UUID>-<time>-<n>.print-result
    owedResultWriting,  // <job UUID>-<time>-<n>.print-result.tmp
    spareMark,          // spare-<n>.print-result
    none,               // no file of the product's
};

struct SpoolKind {
    Kind kind;
    std::string_view example;  // a name of the kind
    bool folder;               // a folder, not a file
    std::string_view madeBy;
    std::string_view removedBy;
};

inline constexpr SpoolKind kSpoolKinds[] = {
    {Kind::monitorFile, "Quo1A2B.tmp", false,
     "a port monitor: the spool file of a job it captures (a file made ahead for the next job is named only when "
     "the job takes it); the service's start step 5 (test write)",
     "the service's intake (renamed to .quorvel.2); the monitor on its failure paths and its files made ahead; the "
     "start-up scan: an empty one nobody holds; the test write's step, at once"},
    {Kind::captureTicket, "Quo1A2B.tmp.quorvel.m", false, "a port monitor: the capture ticket (CaptureTicket.h)",
     "the service once the job is held; the monitor when it cannot hand the job over; the start-up scan takes in "
     "or removes what is left"},
    {Kind::leftCapture, "Quo1A2B.tmp.left", false, "the start-up scan: a capture with data whose job is unknown",
     "nobody (kept for the administrator)"},
    {Kind::intakeFile, "6f1c0e52-1111-4000-8000-000000000001.quorvel.2", false, "the service's intake",
     "the service when the job ends; the start-up scan: one that no record and no capture ticket names"},
    {Kind::acceptedFile, "6f1c0e52-1111-4000-8000-000000000001.quorvel.x", false,
     "the service, once the server took the job; the test print", "the service when the job ends"},
    {Kind::handedOverFile, "6f1c0e52-1111-4000-8000-000000000001.quorvel.h", false,
     "the service's hand-over point: a job another workstation handed over", "the service when the job ends"},
    {Kind::handOverOrigin, "6f1c0e52-1111-4000-8000-000000000001.quorvel.o", false,
     "the hand-over point, before the job's file has its name: the server address and port the hand-over named",
     "the service once the job's record holds them; the start-up scan: one beside no file, or whose job has its "
     "record"},
    {Kind::copyPart, "6f1c0e52-1111-4000-8000-000000000001.quorvel.2.part", false,
     "the service: a job file copied in from another file system", "the same move; a crash leaves it"},
    {Kind::packedCopy, "6f1c0e52-1111-4000-8000-000000000001.quorvel.x.cab", false,
     "the service: a held job packed to hand over to another workstation",
     "the sender; the start-up scan what a crash left"},
    {Kind::receivingFolder, ".6f1c0e52-1111-4000-8000-000000000001.quorvel.h.receiving", true,
     "the hand-over point: the private folder a hand-over is received in (and unpacked in)",
     "the hand-over point; the start-up scan what a crash left"},
    {Kind::owedResult, "6f1c0e52-1111-4000-8000-000000000001-1765000000-0.print-result", false,
     "a print worker: the result of a print the server may not have",
     "the start step that sends what the server is owed, once the server has it; the worker once it sent it"},
    {Kind::owedResultWriting, "6f1c0e52-1111-4000-8000-000000000001-1765000000-0.print-result.tmp", false,
     "a print worker, while it writes a result", "the worker; the start step that sends what the server is owed"},
    {Kind::spareMark, "spare-0.print-result", false,
     "the service: a mark made ahead, filled in place by a print (blank: no result)",
     "as a mark; the start keeps the blank ones, a cut one (shorter) goes"},
};

// The kind of a name of the spool folder (`folder`: it names a folder);
// Kind::none for any other.
inline Kind kindOf(std::string_view name, bool folder = false) {
    if (folder)
        return name.starts_with(kReceivingPrefix) && endsWith(name, kReceivingSuffix) ? Kind::receivingFolder
                                                                                      : Kind::none;
    const bool fromJobFile = name.find(kJobFileMark) != std::string_view::npos;
    if (fromJobFile && endsWith(name, kPackedSuffix)) return Kind::packedCopy;
    if (fromJobFile && endsWith(name, kCopySuffix)) return Kind::copyPart;
    if (endsWith(name, kCaptureTicketSuffix)) return Kind::captureTicket;
    if (endsWith(name, kLeftCaptureSuffix) &&
        isMonitorFileName(name.substr(0, name.size() - kLeftCaptureSuffix.size())))
        return Kind::leftCapture;
    if (isMonitorFileName(name)) return Kind::monitorFile;
    if (endsWith(name, kIntakeSuffix)) return Kind::intakeFile;
    if (endsWith(name, kAcceptedSuffix)) return Kind::acceptedFile;
    if (endsWith(name, kHandedOverSuffix)) return Kind::handedOverFile;
    if (endsWith(name, kHandOverOriginSuffix)) return Kind::handOverOrigin;
    if (endsWith(name, kOwedResultWritingSuffix)) return Kind::owedResultWriting;
    if (endsWith(name, kOwedResultSuffix))
        return name.starts_with(kSpareMarkPrefix) ? Kind::spareMark : Kind::owedResult;
    return Kind::none;
}

}  // namespace client::spoolfolder
