#pragma once
// Security descriptor helpers of the daemon (SDDL in, binary in the store).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace platform::spooler::daemon {

// Administrators and SYSTEM administer the printer and every job, a job's
// owner administers the job, everyone prints and reads the rules.
std::u16string defaultPrinterSddl();
[[nodiscard]] uint32_t sddlToBinary(const std::u16string& sddl, std::vector<uint8_t>& out);
// "" when the bytes are no security descriptor.
std::u16string binaryToSddl(const std::vector<uint8_t>& bytes);
[[nodiscard]] uint32_t validateSddl(const std::u16string& sddl);
// The parts of `current` that `info` (*_SECURITY_INFORMATION) names,
// replaced by those of `replacement`.
[[nodiscard]] uint32_t mergeSecurity(const std::u16string& current, uint32_t info, const std::u16string& replacement,
                                     std::u16string& out);
// Only the parts of `current` that `info` names.
std::u16string selectSecurity(const std::u16string& current, uint32_t info);

}  // namespace platform::spooler::daemon
