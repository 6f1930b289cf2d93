/*
 * Turns SID text, SID bytes and two-letter aliases into Sid values and back. Both text and binary
 * input are checked in full before a Sid is built, so a bad part yields nullopt and no half-filled
 * object. The UTF-16 overloads go through the narrow ones, and toBinary goes through appendBinary.
 * Alias lookup runs over two constant tables, first the fixed SIDs and then the relative ids,
 * which are joined to the machine SID passed in by the caller. The functions here keep no mutable
 * shared state.
 */
#include "platform/security/Sid.h"

#include <array>
#include <charconv>

#include "platform/bytes/ByteCursor.h"

namespace platform::security {
namespace {

// Parses an unsigned decimal (or 0x-hex when allowHex) number that fills `s`.
bool parseNumber(std::string_view s, uint64_t max, bool allowHex, uint64_t& out) {
    // An empty piece, as the trailing dash of "S-1-5-" leaves behind, is refused here.
    if (s.empty()) return false;
    int base = 10;
    // from_chars does not take a 0x prefix itself, so it is cut off first. A bare "0x" stays
    // decimal and fails below because parsing stops at the x.
    if (allowHex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The end check refuses trailing characters such as "18a"; ec covers overflow of 64 bits, and
    // max the narrower field.
    if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
    out = v;
    return true;
}

struct AliasEntry {
    const char* alias;
    uint64_t authority;
    std::array<uint32_t, 2> sub;
    // How many entries of sub belong to the SID. Without it SY, stored as {18, 0}, would become
    // S-1-5-18-0 instead of S-1-5-18.
    int count;
};

// Aliases with a fixed SID.
constexpr AliasEntry kAliases[] = {
    {"WD", 1, {0, 0}, 1},
    {"CO", 3, {0, 0}, 1},
    {"CG", 3, {1, 0}, 1},
    {"OW", 3, {4, 0}, 1},
    {"NU", 5, {2, 0}, 1},
    {"IU", 5, {4, 0}, 1},
    {"SU", 5, {6, 0}, 1},
    {"AN", 5, {7, 0}, 1},
    {"ED", 5, {9, 0}, 1},
    {"PS", 5, {10, 0}, 1},
    {"AU", 5, {11, 0}, 1},
    {"RC", 5, {12, 0}, 1},
    {"SY", 5, {18, 0}, 1},
    {"LS", 5, {19, 0}, 1},
    {"NS", 5, {20, 0}, 1},
    {"BA", 5, {32, 544}, 2},
    {"BU", 5, {32, 545}, 2},
    {"BG", 5, {32, 546}, 2},
    {"PU", 5, {32, 547}, 2},
    {"AO", 5, {32, 548}, 2},
    {"SO", 5, {32, 549}, 2},
    {"PO", 5, {32, 550}, 2},
    {"BO", 5, {32, 551}, 2},
    {"RE", 5, {32, 552}, 2},
    {"RU", 5, {32, 554}, 2},
    {"RD", 5, {32, 555}, 2},
    {"NO", 5, {32, 556}, 2},
    {"AC", 15, {2, 1}, 2},
};

// Aliases relative to the machine's domain SID.
struct RidAlias {
    const char* alias;
    uint32_t rid;
};
constexpr RidAlias kRidAliases[] = {
    {"LA", 500}, {"LG", 501}, {"DA", 512}, {"DU", 513}, {"DG", 514},
};

Sid make(uint64_t authority, std::initializer_list<uint32_t> sub) {
    return Sid(authority, std::vector<uint32_t>(sub));
}

}  // namespace

// Keeps the low 48 bits of the authority and the first 15 sub-authorities, the limits of the
// binary form. An empty list still gives a valid Sid.
Sid::Sid(uint64_t authority, std::vector<uint32_t> subAuthorities)
    : authority_(authority & 0xFFFFFFFFFFFFull), subAuthorities_(std::move(subAuthorities)), valid_(true) {
    if (subAuthorities_.size() > kMaxSubAuthorities) subAuthorities_.resize(kMaxSubAuthorities);
}

std::optional<Sid> Sid::parse(std::string_view text) {
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
    text.remove_prefix(2);
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // Splits at dashes and keeps empty pieces: "1-5-32-544" becomes 1, 5, 32 and 544.
    while (true) {
        const size_t dash = text.find('-', pos);
        parts.push_back(text.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
        if (dash == std::string_view::npos) break;
        pos = dash + 1;
    }
    // revision, authority, then up to 15 sub-authorities
    if (parts.size() < 2 || parts.size() > 2 + kMaxSubAuthorities) return std::nullopt;
    uint64_t revision = 0;
    if (!parseNumber(parts[0], 255, false, revision) || revision != 1) return std::nullopt;
    uint64_t authority = 0;
    // The authority may be hex at any size, so "0x5" equals "5"; sub-authorities below are decimal
    // only.
    if (!parseNumber(parts[1], 0xFFFFFFFFFFFFull, true, authority)) return std::nullopt;
    std::vector<uint32_t> sub;
    for (size_t i = 2; i < parts.size(); ++i) {
        uint64_t v = 0;
        if (!parseNumber(parts[i], 0xFFFFFFFFull, false, v)) return std::nullopt;
        sub.push_back(uint32_t(v));
    }
    return Sid(authority, std::move(sub));
}

std::optional<Sid> Sid::parse(std::u16string_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (const char16_t c : text) {
        // Narrowing would drop the high byte, so U+0153 would pass for an "S" (0x53).
        if (c > 0x7F) return std::nullopt;
        narrow.push_back(char(c));
    }
    return parse(std::string_view(narrow));
}

std::optional<Sid> Sid::fromBinary(const uint8_t* data, size_t size, size_t* used) {
    if (!data || size < 8 || data[0] != 1) return std::nullopt;
    const size_t count = data[1];
    // The count comes from the input, so it is bounded before the reads: two sub-authorities need
    // 16 bytes. Bytes after them are ignored, and `used` lets a caller step past this SID.
    if (count > kMaxSubAuthorities || size < 8 + 4 * count) return std::nullopt;
    uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | data[i];
    std::vector<uint32_t> sub(count);
    platform::bytes::ByteReader words(data + 8, 4 * count);
    for (uint32_t& v : sub) v = words.u32();
    if (used) *used = 8 + 4 * count;
    return Sid(authority, std::move(sub));
}

Sid Sid::withRid(uint32_t rid) const {
    std::vector<uint32_t> sub = subAuthorities_;
    sub.push_back(rid);
    return Sid(authority_, std::move(sub));
}

bool Sid::isDomainOf(const Sid& other) const {
    // The length test also keeps the loop below within both lists.
    if (other.authority_ != authority_ || other.subAuthorities_.size() != subAuthorities_.size() + 1) return false;
    for (size_t i = 0; i < subAuthorities_.size(); ++i) {
        if (subAuthorities_[i] != other.subAuthorities_[i]) return false;
    }
    return true;
}

std::string Sid::toString() const {
    std::string s = "S-1-";
    if (authority_ >= (uint64_t(1) << 32)) {
        char buf[20];
        // At most 12 hex digits for 48 bits, so the buffer suffices. to_chars writes lowercase and
        // no terminator, hence the loop up to r.ptr that uppercases.
        const auto r = std::to_chars(buf, buf + sizeof buf, authority_, 16);
        s += "0x";
        for (char* p = buf; p != r.ptr; ++p) s += char(*p >= 'a' ? *p - 'a' + 'A' : *p);
    } else {
        s += std::to_string(authority_);
    }
    for (const uint32_t v : subAuthorities_) {
        s += '-';
        s += std::to_string(v);
    }
    return s;
}

std::u16string Sid::toU16String() const {
    const std::string s = toString();
    // toString yields ASCII only, so widening char by char is exact.
    return std::u16string(s.begin(), s.end());
}

void Sid::appendBinary(std::vector<uint8_t>& out) const {
    out.push_back(1);
    out.push_back(uint8_t(subAuthorities_.size()));
    // High byte first: authority 5 becomes 00 00 00 00 00 05.
    for (int shift = 40; shift >= 0; shift -= 8) out.push_back(uint8_t(authority_ >> shift));
    platform::bytes::ByteWriter w(out);
    for (const uint32_t v : subAuthorities_) w.u32(v);
}

std::vector<uint8_t> Sid::toBinary() const {
    std::vector<uint8_t> out;
    appendBinary(out);
    return out;
}

namespace wellknown {
// These numbers repeat rows of kAliases; changing one side alone would stop aliasOfSid from
// finding the alias.
Sid everyone() { return make(1, {0}); }
Sid creatorOwner() { return make(3, {0}); }
Sid creatorGroup() { return make(3, {1}); }
Sid ownerRights() { return make(3, {4}); }
Sid network() { return make(5, {2}); }
Sid interactive() { return make(5, {4}); }
Sid service() { return make(5, {6}); }
Sid anonymous() { return make(5, {7}); }
Sid principalSelf() { return make(5, {10}); }
Sid authenticatedUsers() { return make(5, {11}); }
Sid restricted() { return make(5, {12}); }
Sid localSystem() { return make(5, {18}); }
Sid localService() { return make(5, {19}); }
Sid networkService() { return make(5, {20}); }
Sid administrators() { return make(5, {32, 544}); }
Sid users() { return make(5, {32, 545}); }
Sid guests() { return make(5, {32, 546}); }
Sid powerUsers() { return make(5, {32, 547}); }
Sid printOperators() { return make(5, {32, 550}); }
Sid remoteDesktopUsers() { return make(5, {32, 555}); }
}  // namespace wellknown

// The match is exact and case-sensitive. With machine S-1-5-21-1-2-3, "LA" gives
// S-1-5-21-1-2-3-500.
std::optional<Sid> sidFromAlias(std::string_view alias, const Sid& machine) {
    for (const auto& a : kAliases) {
        if (alias == a.alias) {
            return Sid(a.authority, std::vector<uint32_t>(a.sub.begin(), a.sub.begin() + a.count));
        }
    }
    for (const auto& a : kRidAliases) {
        if (alias == a.alias) return machine.withRid(a.rid);
    }
    return std::nullopt;
}

std::string aliasOfSid(const Sid& sid, const Sid& machine) {
    for (const auto& a : kAliases) {
        // The size comparison must come before std::equal, which walks the SID's own list and
        // would otherwise run past the two slots of a.sub.
        if (sid.authority() == a.authority && sid.subAuthorities().size() == size_t(a.count) &&
            std::equal(sid.subAuthorities().begin(), sid.subAuthorities().end(), a.sub.begin())) {
            return a.alias;
        }
    }
    // Comparing the last number alone would not do, since a SID of another domain can also end in
    // 500.
    if (machine.isDomainOf(sid)) {
        for (const auto& a : kRidAliases) {
            if (sid.rid() == a.rid) return a.alias;
        }
    }
    return {};
}

}  // namespace platform::security
