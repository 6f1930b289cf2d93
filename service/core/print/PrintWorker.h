#pragma once
// The normal print worker: prints a job the server released (PRINT_COMMENCE,
// service/core/listeners/PrintCommence.h) to the printer the server named
// (printHeldJob, HeldJobPrint.h) and reports to the server (commands 4 and 5).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "service/core/base/CQVLService.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

// Status bytes of command 4 and results of command 5.
inline constexpr int8_t kPrintStatusStarted = 0;
inline constexpr int8_t kPrintResultPrinted = 4;
inline constexpr int8_t kPrintResultTransferFailed = 5;
inline constexpr int8_t kPrintResultCannotOpen = 6;
inline constexpr int8_t SJR_PRINTING_ABORTED = 13;
inline constexpr int8_t kPrintResultRefused = 14;

// Command 4 status for a connect result of the TCP client.
int8_t printStatusForConnectResult(int32_t connectResult);
// Command 5 result for a sender result of client::CPrint.
int8_t printResultForSenderResult(int32_t senderResult);

// Starts the worker for a released job on a detached thread; false when no
// thread could be had.
bool startPrintNormalWorker(CQVLService& service, const trans::CQVLCommClass::PrintCommenceExArguments& arguments);

// A start's step: each spooler job whose release (by its server, or
// without it) a stop or a kill cut off is taken up again on a worker of its
// own (the job busy): the spooler's end of it is waited for, off the
// start's path, and the server hears it as from the release (command 5,
// outcome 4 or 13; one released without the server gets its status 0 or 3
// for the synchronisation), or nothing when a stop cuts it off again. The
// result marks (OwedResult.h) of the jobs it takes up leave `marks`: their
// workers send them. How many workers were started.
size_t settleCutOffReleases(CQVLService& service, std::vector<std::filesystem::path>& marks);

// Print workers of PRINT_COMMENCE (and of settleCutOffReleases) still running; tests wait for them before
// the service object goes.
int runningPrintWorkers();
bool waitForPrintWorkers(std::chrono::milliseconds timeout);

// The service's stop: every print under way stops at once (its worker tells
// the server the job did not print, command 5 outcome 13, and the job stays
// held); waits for the workers until `until`. The prints stopped.
int stopPrintsUnderWay(CQVLService& service, std::chrono::steady_clock::time_point until);

}  // namespace client
