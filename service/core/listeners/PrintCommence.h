#pragma once
// PRINT_COMMENCE (server commands 3 and 65) and its print worker, which
// sends a held job to the printer the server named (HeldJobPrint.h) and
// reports to the server (commands 4 and 5).
#include <chrono>
#include <cstdint>

#include "service/core/base/CQVLService.h"
#include "service/core/jobs/JobList.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

// Print-commence results.
enum PrintCommenceResult : int16_t {
    SJR_JOB_OK = 7,
    SJR_JOB_3RD = 8,
    SJR_JOB_ERROR = 9,
};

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

// The record of command 3: protocol 1 without an LPR queue name, else 2.
trans::CQVLCommClass::PrintCommenceExArguments printCommenceFromCommand3(
    const std::string& printerHost, const std::string& lprQueueName, uint16_t printerPort, const std::string& jobUuid,
    const std::string& secondUuid, const std::u16string& userName, const std::u16string& documentName,
    int32_t lprJobNumber);

// The handlers of commands 3 and 65: parse, then getPrintCommenceSendResult.
void handlePrintCommence(CQVLService& service, trans::CQVLCommClass& connection);
void handlePrintCommenceEx(CQVLService& service, trans::CQVLCommClass& connection);

// The checks, the answer (7, 8 or 9) and, after 7, the print worker on a
// detached thread. Returns the code answered.
int16_t getPrintCommenceSendResult(CQVLService& service, trans::CQVLCommClass& connection,
                                   const trans::CQVLCommClass::PrintCommenceExArguments& arguments);

// The normal print worker (runs on its own detached thread).
void threadPrintNormalWorker(CQVLService& service, trans::CQVLCommClass::PrintCommenceExArguments arguments);

// Print workers of PRINT_COMMENCE still running; tests wait for them before
// the service object goes.
int runningPrintWorkers();
bool waitForPrintWorkers(std::chrono::milliseconds timeout);

// The service's stop: every print under way stops at once (its worker tells
// the server the job did not print, command 5 outcome 13, and the job stays
// held); waits for the workers until `until`. The prints stopped.
int stopPrintsUnderWay(CQVLService& service, std::chrono::steady_clock::time_point until);

}  // namespace client
