// One tray pipe message through the reader and the dispatch, with handlers
// that run inline; a message is either taken or refused with TrayMessageError.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/core/TrayPipeServer.h"
#include "foundation/src/logging/EventLog.h"

using namespace quorvel::tray;

// Passes each input as one pipe message to a server that is built on the first call and reused
// afterwards. The handlers do no real work; two of them abort when a text is longer than a message
// should be able to carry. The thread starter runs the body on the calling thread, so a failure
// there falls into the input that caused it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TrayPipeServer* server = [] {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientFuzz");
        TrayPipeHandlers h;
        h.clientMessageRequest = [](const std::u16string& s) {
            if (s.size() > 1000) std::abort();
        };
        h.notice = [](uint8_t) {};
        h.redundancyRequest = [](const RedundancyRequestPayload& p) {
            // The limit is on the sum: three texts of 700 units abort, though each is below 2000.
            if (p.queue.size() + p.jobReference.size() + p.documentName.size() > 2000) std::abort();
        };
        h.jobNotification = [](const JobNotificationPayload&) {};
        h.followPrintEntry = [](const FollowPrintEntryPayload&) {};
        h.remoteClientAddress = [] { return std::string(); };
        auto* s = new TrayPipeServer(u"\\\\.\\pipe\\fuzz", h);
        s->setThreadStarter([](std::function<void()> body) {
            body();
            return true;
        });
        return s;
    }();
    platform::security::Identity self;
    // The sender is presented as the user this process runs as.
    self.uid = ::geteuid();
    try {
        server->dispatch(data, size, self, nullptr);
    } catch (const TrayMessageError&) {
    }
    return 0;
}
