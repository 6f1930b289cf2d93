#pragma once
// What the driver-package reader and the manual INF installer share: the
// machine facts they read INF files for, the platform decorations of a
// Manufacturer line, and the ControlFlags exclusion lists.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/setupapi/SetupApi.h"

namespace client::inf {

constexpr uint16_t kArchX86 = 0;
constexpr uint16_t kArchIa64 = 6;
constexpr uint16_t kArchX64 = 9;

struct MachineFacts {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint16_t architecture = kArchX64;
};

// The OS version and the native processor architecture.
MachineFacts readMachineFacts();

// One decoration candidate: its text and rank (lower is better); rank 0
// is chosen at once.
struct DecorationCandidate {
    std::u16string text;
    int rank;
};

// The candidates of the driver-package reader and of the installer.
std::vector<DecorationCandidate> packageDecorations(const MachineFacts& m);
std::vector<DecorationCandidate> installerDecorations(const MachineFacts& m);

// Fields 2..fieldCount of the line, each read into `bufferChars` and kept in
// *current, ranked by exact comparison with the candidates: the best field,
// the earlier on equal ranks; empty when none matches.
std::u16string selectDecoration(const platform::setupapi::INFCONTEXT& line, uint32_t fieldCount,
                                const std::vector<DecorationCandidate>& candidates, size_t bufferChars,
                                std::u16string* current);

// True when a ControlFlags line ExcludeFromSelect, ExcludeFromSelect.nt or
// the one of this architecture (ntamd64 / ntia64 from 5.1 on, ntx86) lists
// "*" or the hardware identifier.
bool excludedFromSelect(platform::setupapi::HINF inf, const std::u16string& hardwareId, const MachineFacts& m);

// The names of a list in which each name is followed by a NUL.
std::vector<std::u16string> splitNulList(const std::u16string& list);

// True from OS version 5.1 on.
inline bool atLeastXp(const MachineFacts& m) { return m.major > 5 || (m.major == 5 && m.minor >= 1); }

}  // namespace client::inf
