// The reinstall-queue request as the service reads it from the pipe (one
// message of up to 4096 bytes): it parses or throws "Trying to read outside
// buffer", nothing else; what parses builds back into a request that parses
// to the same fields and is no longer than what was read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "foundation/src/pipe/ServicePipe.h"
#include "fuzz/foundation/FuzzCheck.h"

namespace {

bool sameFields(const ReinstallQueueRequest& a, const ReinstallQueueRequest& b) {
    return a.wait == b.wait && a.queueUuid == b.queueUuid && a.currentLocalName == b.currentLocalName && a.ip == b.ip &&
           a.lprName == b.lprName && a.model == b.model && a.port == b.port && a.followPrint == b.followPrint &&
           a.networkPrintProtocol == b.networkPrintProtocol && a.secureMethod == b.secureMethod && a.uri == b.uri;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kServicePipeMaxRequest) return 0;  // the service reads no more
    (void)servicePipeRequestExpectsReply(data, size);

    ReinstallQueueRequest request;
    try {
        FUZZ_CHECK(parseReinstallQueueRequest(data, size, request));
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "Trying to read outside buffer") == 0);
        return 0;
    }

    std::vector<uint8_t> rebuilt;
    FUZZ_CHECK(buildReinstallQueueRequest(request.wait, request.queueUuid, request.currentLocalName, request.ip,
                                          request.lprName, request.model, request.port, request.followPrint,
                                          request.networkPrintProtocol, request.secureMethod, request.uri, rebuilt));
    FUZZ_CHECK(rebuilt.size() <= std::min<size_t>(size, 1000));
    FUZZ_CHECK(!servicePipeRequestExpectsReply(rebuilt.data(), rebuilt.size()));
    ReinstallQueueRequest again;
    FUZZ_CHECK(parseReinstallQueueRequest(rebuilt.data(), rebuilt.size(), again));
    FUZZ_CHECK(sameFields(again, request));
    return 0;
}
