#pragma once
// Stand-ins for the service and the tray program in monitor tests: servers
// of the service pipe and of a session's tray pipe that record every message
// and answer as scripted; and a reader of the spool-done message.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/Pipe.h"
#include "testing/Files.h"

namespace quorvel::monitors::testing {

using Bytes = std::vector<uint8_t>;

class PipeStandIn {
public:
    // `answer` gives the reply to a message (none when empty).
    PipeStandIn(std::u16string pipeName, std::function<Bytes(const Bytes&)> answer);
    ~PipeStandIn();
    PipeStandIn(const PipeStandIn&) = delete;
    PipeStandIn& operator=(const PipeStandIn&) = delete;

    bool ok() const { return ok_; }
    std::vector<Bytes> messages();
    // Waits until at least n messages came.
    bool waitForMessages(size_t n, std::chrono::milliseconds timeout);

private:
    void loop();

    platform::ipc::ServerPipe pipe_;
    std::function<Bytes(const Bytes&)> answer_;
    bool ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Bytes> messages_;
    std::thread thread_;
};

// The service: answers pre-spool checks (type 17) with the job UUID and
// code; takes everything else without a reply. The first `cutOffChecks`
// checks get no reply (the connection just ends, as when the service stops).
std::unique_ptr<PipeStandIn> startService(const std::string& jobUuid = "", uint32_t code = 0,
                                          size_t cutOffChecks = 0);
// The tray program of a session: answers notice 11 with the address.
std::unique_ptr<PipeStandIn> startTray(uint32_t session, const std::u16string& address);

struct SpoolDone {
    uint32_t type = 0;
    std::string preCheckText;
    uint32_t preCheckCode = 0;
    uint32_t jobId = 0;
    std::string tag;
    std::u16string userDomain;
    uint32_t sessionId = 0, logonLow = 0, logonHigh = 0;
    std::string reserved;
    std::u16string spoolFile;
    uint8_t separator = 0xFF;
    std::string address;
    Bytes record;
    Bytes extensions;  // behind the record: tag, length, bytes
};
// Reads a spool-done message; throws on a short one.
SpoolDone decodeSpoolDone(const Bytes& message);

struct PreSpoolCheck {
    uint32_t type = 0, fixed = 0;
    std::u16string printer, user, domain, document, machine, notifyName;
    uint32_t sessionId = 0, logonLow = 0, logonHigh = 0;
    std::string reserved;
    uint8_t end = 0xFF;
    // The spooler job asked about, after the end byte (0: none sent).
    uint32_t spoolerJobId = 0;
    uint16_t submittedYear = 0;
    bool atEnd = false;
};
PreSpoolCheck decodePreSpoolCheck(const Bytes& message);

// The printer name and the job's document and TotalPages of a packed record.
struct RecordSummary {
    std::u16string printerName, portName, document, userName;
    uint32_t jobId = 0, totalPages = 0;
    int16_t copies = 0;
    size_t size = 0;
};
RecordSummary readRecord(const Bytes& record);

using ::quorvel::testing::readFile;

}  // namespace quorvel::monitors::testing
