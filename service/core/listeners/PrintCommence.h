#pragma once
// PRINT_COMMENCE (server commands 3 and 65): its checks and answer, and the
// start of the print worker (service/core/print/PrintWorker.h), which sends
// the held job to the printer the server named and reports to the server.
#include <cstdint>

#include "service/core/base/CQVLService.h"
#include "service/core/jobs/JobList.h"
#include "service/core/print/PrintWorker.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

// Print-commence results.
enum PrintCommenceResult : int16_t {
    SJR_JOB_OK = 7,
    SJR_JOB_3RD = 8,
    SJR_JOB_ERROR = 9,
};

// The record of command 3: protocol 1 without an LPR queue name, else 2.
trans::CQVLCommClass::PrintCommenceExArguments printCommenceFromCommand3(
    const std::string& printerHost, const std::string& lprQueueName, uint16_t printerPort, const std::string& jobUuid,
    const std::string& secondUuid, const std::u16string& userName, const std::u16string& documentName,
    int32_t lprJobNumber);

// The handlers of commands 3 and 65: parse, then answerPrintCommence.
void handlePrintCommence(CQVLService& service, trans::CQVLCommClass& connection);
void handlePrintCommenceEx(CQVLService& service, trans::CQVLCommClass& connection);

// The checks, the answer (7, 8 or 9) and, after 7, the print worker, which
// keeps what the server is owed (service/core/print/OwedResult.h). Returns the code
// answered.
int16_t answerPrintCommence(CQVLService& service, trans::CQVLCommClass& connection,
                            const trans::CQVLCommClass::PrintCommenceExArguments& arguments);

}  // namespace client
