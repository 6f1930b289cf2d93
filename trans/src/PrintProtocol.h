#pragma once
// How a held job goes to its printer: the protocol of a PRINT_COMMENCE order
// and of a queue's NetworkPrintProtocol (whose 0 leaves the choice to the
// queue's LPR queue name). On the wire it is the u32 of these values.
#include <cstdint>

namespace trans {

enum class PrintProtocol : uint32_t {
    rawTcp = 1,
    lpr = 2,
    ipp = 3,
    ippSecure = 4,  // IPP with the queue's SecureMethod applied
};

// Raw TCP without an LPR queue name, LPR with one.
inline PrintProtocol protocolForLprQueue(bool hasLprQueueName) {
    return hasLprQueueName ? PrintProtocol::lpr : PrintProtocol::rawTcp;
}

}  // namespace trans
