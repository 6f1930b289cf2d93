#pragma once
// Job hand-over between workstations.
//
// Holding workstation: command 23 from the server names a held job and the
// hand-over point; the job's spool file goes there with command 24 (as a
// cabinet file when asked) and the outcome goes to the server as command 25.
// Hand-over point: command 24 on HandoffPort or ClientPort; the file is taken
// into the spool folder as <job UUID>.quorvel.h and a held job is entered.
//
// Hand-over connections come from any peer: the job UUID must be a UUID
// (8-4-4-4-12 hex digits), names of received files are single path elements,
// and a cabinet may only bring the job's own file.
//
// The messages, answers and file transfer of commands 23, 24 and 25 are the
// protocol library's (trans::CQVLCommClass, HandOver.cpp there); here is what
// the service does with them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "trans/src/CQVLCommClass.h"

namespace client {

class CQVLService;

// Result codes of command 25.
enum HandoverResult : uint16_t {
    HANDOVER_OK = 0,
    HANDOVER_CONNECT_FAILED = 1,
    HANDOVER_TRANSFER_DENIED = 2,
    HANDOVER_NO_TICKET_JOB = 3,
    HANDOVER_NO_TICKET_FILE = 4,
    HANDOVER_FAIL = 5,
    HANDOVER_HANDOVERPOINT_BROKEN = 6,
};

// The hand-over fields of one connection, and what the service adds to them.
struct HandoverState : trans::HandOverFields {
    std::u16string jobFilePath;        // holding workstation: the job's spool file (Windows path)
    uint64_t maxFileBytes = 0;         // hand-over point: the largest (unpacked) file taken; 0 no limit
    uint64_t maxTotalBytes = 0;        // hand-over point: all handed-over files held (unpacked); 0 no limit
    uint32_t maxJobs = 0;              // hand-over point: handed-over jobs held; 0 no limit
    // Hand-over point: the least the transfer must average (bytes per
    // second; 0 no limit) and the seconds it gets on top of its size at that
    // rate; past that deadline it is cut off.
    uint64_t minBytesPerSecond = 0;
    uint32_t graceSeconds = 10;
};

// ---- holding workstation ----------------------------------------------------------
// Sends the job's file to the hand-over point and reports the result to the
// server. 0 the exchange ran to its end (result 0 or 5), 1 (results 1, 2, 3),
// 2 (results 4, 6).
int sendHandOverTicketFile(HandoverState& state, const std::u16string& jobFilePath, const std::u16string& userName,
                           const std::u16string& documentName, const trans::TransLogCallback& log);

// ---- hand-over point ----------------------------------------------------------------
// Answers the ticket (accepting or refusing) and, when accepting, receives
// the file to `targetPath` (Windows path; ".cab" appended when compressed,
// then extracted). The file is received in a private folder beside the
// target and takes the target's name (mode 0600, flushed) only when whole,
// with the server address and port of the ticket kept beside it from before
// (HandOverOrigin, JobFiles.h); otherwise neither stays and `failure` says
// why (with the errno text where there is one).
// 0, or 2 on any error (logged at level 3).
int getHandOverTicketFile(trans::CQVLCommClass& connection, const HandoverState& state, bool accept,
                          const std::u16string& targetPath, std::string* serverAddress, uint16_t* serverPort,
                          std::u16string* userName, std::u16string* documentName, bool* received,
                          const trans::TransLogCallback& log, std::string* failure = nullptr);
// Answer 2 when accepting; closes the connection.
void sendHandOverTicketFileResponse(trans::CQVLCommClass& connection, bool accept, bool received,
                                    const trans::TransLogCallback& log);

// ---- the two server commands (the listeners' worker runs them) ---------------------
void handleHandOverRequest(CQVLService& service, trans::CQVLCommClass& connection);  // 23
void handleHandOverTicket(CQVLService& service, trans::CQVLCommClass& connection);   // 24


// The service's event log as the log sink of the protocol operations.
trans::TransLogCallback serviceLogSink(CQVLService& service);

}  // namespace client
