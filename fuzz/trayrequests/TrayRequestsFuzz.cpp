/*
 * Runs the raw input through two text parsers, trusting neither its length nor its content, and
 * traps unless the billing history has exactly kSize slots.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/requests/ClientBilling.h"
#include "client/requests/ServerRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quorvel::tray::PinRule rule = quorvel::tray::parsePinRule(std::string(text));
    (void)rule;
    const auto slots = quorvel::tray::BillingHistory::parse(text);
    if (slots.size() != quorvel::tray::BillingHistory::kSize) __builtin_trap();
    return 0;
}
