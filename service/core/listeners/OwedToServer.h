#pragma once
// What the server is owed once a stop cut it off, and the run's step that
// sends it (ServiceRun.cpp). Each kind is kept where it is written in one
// step with what it belongs to:
//   - the spool done of a held job: CPrintJob::spoolDoneOwed, a bit of the
//     job's record, written in the record that keeps the server's job id
//     (a file of its own could be on disk without the id, or the id without it);
//   - the result of a print (command 5): a mark in the spool folder
//     (SpoolFolder.h), on disk before the printer gets a byte; it outlives the
//     job's record (a job deleted during its print leaves the store at once).
// Both are sent off the run's thread: the spool dones first, tried again less
// and less often while the server cannot be reached; the results once a start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "service/core/base/CQVLService.h"

namespace client {

// A print result owed to the server (command 5).
struct OwedPrintResult {
    std::string serverAddress;
    uint16_t serverPort = 0;
    std::string jobUuid;
    uint16_t totalPages = 0;
    int8_t outcome = 0;
};

// Writes the mark of a result owed: a new one, or `mark` again. Nullopt (and
// an event-log warning) when it cannot be written.
std::optional<std::filesystem::path> owePrintResult(CQVLService& service, const OwedPrintResult& owed,
                                                    std::optional<std::filesystem::path> mark = std::nullopt);
// The server has the result: its mark goes.
void printResultPaid(const std::optional<std::filesystem::path>& mark);

// The run's step: what the server is owed (held jobs' spool dones, print
// results a stop cut off) is sent on a thread of its own. A result mark cut
// off while it was written is removed (the one it was to replace stands).
void sendWhatTheServerIsOwed(CQVLService& service);

}  // namespace client
