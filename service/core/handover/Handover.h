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
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "trans/src/CTrans.h"

namespace trans {
class CQVLCommClass;
class CQVLMessage;
}  // namespace trans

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

// The hand-over fields of one connection.
struct HandoverState {
    std::string jobUuid;
    std::string handOverPointAddress;  // holding workstation
    uint16_t handOverPointPort = 0;
    std::string serverAddress;         // where command 25 goes / the job's server
    uint16_t serverPort = 0;
    bool compress = false;
    uint32_t fileSize = 0;
    std::u16string jobFilePath;        // holding workstation: the job's spool file (Windows path)
    std::u16string userName;           // hand-over point
    std::u16string documentName;
    int8_t retryCount = 0;             // low byte of Retries
    uint8_t acknowledge = 0;           // low byte of HandoverGetAck
    int connectTimeout = 8;            // seconds
    uint64_t maxFileBytes = 0;         // hand-over point: the largest (unpacked) file taken; 0 no limit
    uint64_t maxTotalBytes = 0;        // hand-over point: all handed-over files held (unpacked); 0 no limit
    uint32_t maxJobs = 0;              // hand-over point: handed-over jobs held; 0 no limit
    // Hand-over point: the least the transfer must average (bytes per
    // second; 0 no limit) and the seconds it gets on top of its size at that
    // rate; past that deadline it is cut off.
    uint64_t minBytesPerSecond = 0;
    uint32_t graceSeconds = 10;
};

// Waits of the hand-over; tests shorten them.
struct HandoverTimings {
    int ticketAnswerSeconds = 15;   // answer 1 of the hand-over point
    int fileAnswerSeconds = 75;     // answer 2, after the file
    int acknowledgeSeconds = 15;    // the server's reply to command 25
    std::chrono::milliseconds firstRetryDelay{500};
};
HandoverTimings& handoverTimings();

// True for "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" with hex digits.
bool isJobUuid(std::string_view text);

// Payload of command 24 (version 1: six fields; 2: and the compressed flag).
void writeHandoverTicket(trans::CQVLMessage& message, const HandoverState& state);
// False for another version or a job UUID that is not a UUID; throws the
// message's reading error for a short message.
bool readHandoverTicket(trans::CQVLMessage& message, uint16_t version, HandoverState& state);

// ---- holding workstation ----------------------------------------------------------
// 0 read; 1 no payload message; 2 refused version, a job UUID that is not a
// UUID, or a read error. Takes the connection's peer as the server address
// and closes the connection.
int parseCommand23(trans::CQVLCommClass& connection, HandoverState& state, std::string& jobUuid);
// Sends the job's file to the hand-over point and reports the result to the
// server. 0 the exchange ran to its end (result 0 or 5), 1 (results 1, 2, 3),
// 2 (results 4, 6).
int sendHandOverTicketFile(HandoverState& state, const std::u16string& jobFilePath, const std::u16string& userName,
                           const std::u16string& documentName, const trans::TransLogCallback& log);
// Command 25 with the retry schedule (retryCount + 1 attempts; none when negative).
void sendHandOverRequestResult(const HandoverState& state, uint16_t result, const trans::TransLogCallback& log);
// One attempt: 0 sent, 2 failed.
int sendHandOverRequestResultFunc(const HandoverState& state, uint16_t result, const trans::TransLogCallback& log);

// ---- hand-over point ----------------------------------------------------------------
// 0 read; 1 no payload message; 2 refused. Keeps the connection open.
int parseCommand24(trans::CQVLCommClass& connection, HandoverState& state, std::string& jobUuid,
                   uint32_t& fileSize);
// Answers the ticket (accepting or refusing) and, when accepting, receives
// the file to `targetPath` (Windows path; ".cab" appended when compressed,
// then extracted). The file is received in a private folder beside the
// target and takes the target's name (mode 0600, flushed) only when whole;
// otherwise `failure` says why (with the errno text where there is one).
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
