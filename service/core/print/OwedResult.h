#pragma once
// The result of a print the server is owed (command 5), kept as a mark in
// the spool folder (SpoolFolder.h) for as long as the server may not have it:
// written before the printer gets a byte (outcome 13: a stop that cuts the
// worker off leaves it not printed), written again with outcome 4,
// unconfirmed, just before the byte that makes the job whole at the printer
// (from then on it may have printed: a start never tells the server it did
// not), again with the sender's result when that is not "printed", and gone
// once the server has the result. It
// outlives the job's record (a job deleted during its print leaves the store
// at once). The next start sends what is left (OwedToServer.h).
//
// A mark is written into a spare where one is at hand: a file of one
// sector made whole on disk ahead of need (at the start, and again after a
// print takes one), filled in place with the record and its padding. Its
// fill and rewrite need the sync of one data block, where a new file or a
// rename waits for the journal's commit, and with it for the data a printer
// program beside us just wrote (a tenth of a second and more).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/core/base/CQVLService.h"

namespace client {

struct OwedPrintResult {
    std::string serverAddress;
    uint16_t serverPort = 0;
    std::string jobUuid;
    uint16_t totalPages = 0;
    int8_t outcome = 0;
    // Outcome 4 kept before the printer confirmed the job (its last byte may
    // have gone out, the service stopped before the confirmation). An
    // optional last line of the mark: older marks read as confirmed.
    bool unconfirmed = false;
};

// Writes the mark of a result owed: a new one, or `mark` again. Nullopt (and
// an event-log warning) when it cannot be written.
std::optional<std::filesystem::path> owePrintResult(CQVLService& service, const OwedPrintResult& owed,
                                                    std::optional<std::filesystem::path> mark = std::nullopt);
// The server has the result: its mark goes.
void printResultPaid(const std::optional<std::filesystem::path>& mark);

// At a start: the marks that hold no result leave `marks`, spares to be
// filled (the rest, cut off as they were made, go); then spares are made up
// to their number on a thread of the service's.
void keepSpareMarks(CQVLService& service, std::vector<std::filesystem::path>& marks);

// A mark read back, its padding taken off; nullopt when it is not one
// whole. `blank`: it holds nothing (a spare, or a mark a cut left empty).
std::optional<OwedPrintResult> readOwedResult(const std::filesystem::path& mark, bool* blank = nullptr);

}  // namespace client
