/*
 * Holds the INF rules that depend on the machine: which platform decorations suit it, which of
 * those on a Manufacturer line fits best, and which hardware IDs the ControlFlags section hides.
 * The candidate lists pair a decoration with a rank, and selectDecoration takes the lowest rank
 * found on the line. A separate helper splits NUL-separated lists.
 */
#include "service/queues/drivers/InfCommon.h"

#include "foundation/src/system/OsUtils.h"

namespace client::inf {

namespace setup = platform::setupapi;

MachineFacts readMachineFacts() {
    MachineFacts m;
    quorvel::os::getOsVersion(&m.major, &m.minor, nullptr, nullptr, &m.architecture, nullptr);
    return m;
}

namespace {
std::u16string num(uint32_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}
std::vector<DecorationCandidate> x86Candidates(const MachineFacts& m) {
    const std::u16string major = num(m.major), minor = num(m.minor);
    // The lower the rank, the more specific the match. On version 5.1, "NTx86.5.1" has rank 1 and
    // plain "NT" rank 6. Versions must be equal; an older one on the line is not accepted as a
    // fallback.
    return {{u"NT", 6},
            {u"NT." + major, 5},
            {u"NT." + major + u"." + minor, 4},
            {u"NTx86", 3},
            {u"NTx86." + major, 2},
            {u"NTx86." + major + u"." + minor, 1}};
}
// Both spellings are listed because candidates are compared with exact case.
std::vector<DecorationCandidate> ia64Candidates() { return {{u"NTia64", 0}, {u"NTIA64", 0}, {u"NTx64", 2}}; }
}  // namespace

std::vector<DecorationCandidate> packageDecorations(const MachineFacts& m) {
    switch (m.architecture) {
    case kArchX64:
        return {{u"NTAMD64", 0}, {u"NTx64", 2}};
    case kArchIa64:
        return ia64Candidates();
    case kArchX86:
        return x86Candidates(m);
    default:
        // With no candidates nothing can match, so the section name stays undecorated.
        return {};
    }
}

std::vector<DecorationCandidate> installerDecorations(const MachineFacts& m) {
    const std::u16string major = num(m.major), minor = num(m.minor);
    switch (m.architecture) {
    case kArchX64:
        return {{u"NTamd64", 3}, {u"NTamd64." + major, 2}, {u"NTamd64." + major + u"." + minor, 1}};
    case kArchIa64:
        return ia64Candidates();
    case kArchX86:
        return x86Candidates(m);
    default:
        return {};
    }
}

std::u16string selectDecoration(const setup::INFCONTEXT& line, uint32_t fieldCount,
                                const std::vector<DecorationCandidate>& candidates, size_t bufferChars,
                                std::u16string* current) {
    std::u16string best;
    int bestRank = 1 << 30;
    // Starts at 2 because field 1 is the section name. For "Acme, NT, NTx86, NTx86.5.1" on x86 5.1
    // the best rank goes 6, 3, 1 and the last field wins. On equal ranks the earlier field stays.
    for (uint32_t f = 2; f <= fieldCount; ++f) {
        std::u16string field;
        if (!setup::setupGetStringField(line, f, &field, bufferChars)) continue;
        // Receives every field read, matching or not, so it ends as the last one looked at and can
        // differ from the returned decoration.
        if (current) *current = field;
        for (const auto& c : candidates) {
            if (field != c.text) continue;
            // No rank is below 0, so the search can end here.
            if (c.rank == 0) return field;
            if (c.rank < bestRank) {
                bestRank = c.rank;
                best = field;
            }
        }
    }
    return best;
}

bool excludedFromSelect(setup::HINF inf, const std::u16string& hardwareId, const MachineFacts& m) {
    // These two keys apply on every architecture; the ones added below narrow the exclusion to
    // one.
    std::vector<std::u16string> keys = {u"ExcludeFromSelect", u"ExcludeFromSelect.nt"};
    if (m.architecture == kArchX64 && atLeastXp(m)) keys.push_back(u"ExcludeFromSelect.ntamd64");
    if (m.architecture == kArchIa64 && atLeastXp(m)) keys.push_back(u"ExcludeFromSelect.ntia64");
    if (m.architecture == kArchX86) keys.push_back(u"ExcludeFromSelect.ntx86");
    for (const auto& key : keys) {
        setup::INFCONTEXT c;
        bool found = setup::setupFindFirstLine(inf, u"ControlFlags", key, &c);
        // A key may stand on several lines, each with several IDs. "*" excludes every model, even
        // one without a hardware ID.
        while (found) {
            const uint32_t n = setup::setupGetFieldCount(c);
            for (uint32_t f = 1; f <= n; ++f) {
                std::u16string v;
                if (setup::setupGetStringField(c, f, &v) && (v == u"*" || v == hardwareId)) return true;
            }
            found = setup::setupFindNextMatchLine(c, key, &c);
        }
    }
    return false;
}

}  // namespace client::inf

namespace client::inf {

std::vector<std::u16string> splitNulList(const std::u16string& list) {
    std::vector<std::u16string> out;
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find(u'\0', at);
        const size_t stop = end == std::u16string::npos ? list.size() : end;
        // Empty stretches are skipped and do not end the list: "a", NUL, NUL, "b" gives a and b. A
        // last entry needs no closing NUL.
        if (stop > at) out.push_back(list.substr(at, stop - at));
        at = stop + 1;
    }
    return out;
}

}  // namespace client::inf
