#pragma once
// One install or uninstall through the service: the request on the service
// pipe (on a thread of its own), the animated progress window while the
// service works, and the outcome.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "search/core/SearchModel.h"

namespace quorvel::search {

// The progress window of one job. Called on the job's thread.
class JobProgress {
public:
    virtual ~JobProgress() = default;
    virtual void setText(const std::u16string& text) = 0;
    virtual void setVisible(bool visible, bool bringToFront) = 0;
    // A box without owner (caption "QuorvelSearch", error icon); returns when closed.
    virtual void errorBox(const std::u16string& text) = 0;
    virtual void close() = 0;
};

struct JobTiming {
    std::chrono::milliseconds tick{250};
    std::chrono::milliseconds successLinger{2200};
};

// The service request: MESSAGE_TYPE_INSTALL (0) with the queue UUID and the
// active server, or MESSAGE_TYPE_DELETE (2) with the queue UUID and the
// logged-on user; the service's result code (0 when the pipe cannot be used).
uint32_t serviceCommand(uint32_t command, const std::u16string& uuid);

// Runs one job to its end (runPrinterJobs): the result code.
uint32_t runPrinterJob(const PrinterJob& job, JobProgress& progress, const std::atomic<bool>& dialogMinimized,
                       const JobTiming& timing = {});

}  // namespace quorvel::search
