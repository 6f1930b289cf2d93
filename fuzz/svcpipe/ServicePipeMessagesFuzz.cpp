// Service pipe requests as the service reads them: decoding never fails
// badly, a decoded request written out again decodes to the same bytes, and
// the sender checks take any decoded request. Replies as senders read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/core/pipe/ServicePipeDispatch.h"
#include "service/core/pipe/ServicePipeProtocol.h"

namespace {

// Feeds the same bytes to the request decoder, the dispatcher and both reply decoders. Silent
// stands in for the connection and drops whatever the dispatcher writes, so only crashes and
// failed round trips count.
struct Silent : client::ServicePipeResponder {
    Silent() : client::ServicePipeResponder(true) {}
    void write(const std::vector<uint8_t>&) override {}
};

client::ServicePipeDispatch& dispatch() {
    static client::ServicePipeDispatch d;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once, as the dispatcher is shared by all inputs. The lookup gives every non-empty job
    // to the same user the caller below claims to be, so owner comparisons can match.
    static const bool configured = [] {
        dispatch().setSpoolFolders([](const client::CQVLService*) {
            return std::vector<std::u16string>{u"C:\\spool", u"/var/spool/q"};
        });
        dispatch().setJobOwnerLookup([](client::CQVLService*, const std::string& job) -> std::optional<std::u16string> {
            if (job.empty()) return std::nullopt;
            return u"WORKGROUP\\bob";
        });
        return true;
    }();
    (void)configured;

    client::ServicePipeMessage message;
    if (client::decodeServicePipeMessage(data, size, message) == client::DecodeResult::Ok) {
        // The two encodings are compared with each other, not with the input, which may be a
        // different spelling of the same message.
        const std::vector<uint8_t> once = client::encodeServicePipeMessage(message);
        client::ServicePipeMessage again;
        if (client::decodeServicePipeMessage(once.data(), once.size(), again) != client::DecodeResult::Ok) std::abort();
        if (client::encodeServicePipeMessage(again) != once) std::abort();
        if (client::servicePipeMessageType(again) != client::servicePipeMessageType(message)) std::abort();

        client::PipeCaller caller;
        caller.identity.uid = 1000;
        caller.user = u"bob";
        caller.domain = u"WORKGROUP";
        // The answer is ignored; the call only has to return, here and again with the flag set.
        dispatch().callerMayMake(message, caller);
        caller.trusted = true;
        dispatch().callerMayMake(message, caller);
    }
    Silent reply;
    client::PipeCaller nobody;
    // Takes the raw bytes, including those that failed to decode above.
    dispatch().dispatch(data, size, nobody, reply);

    client::ServicePipeReply status;
    client::decodeServicePipeReply(data, size, status);
    client::PreSpoolCheckReply check;
    if (client::decodePreSpoolCheckReply(data, size, check)) {
        const std::vector<uint8_t> bytes = client::encodePreSpoolCheckReply(check);
        client::PreSpoolCheckReply back;
        if (!client::decodePreSpoolCheckReply(bytes.data(), bytes.size(), back) || back.jobUuid != check.jobUuid ||
            back.result != check.result) {
            std::abort();
        }
    }
    return 0;
}
