/*
 * Converts security descriptors between SDDL text, the self-relative binary form and the in-memory
 * struct, derives a new object's descriptor from its parent's, and decides whether a token gets
 * the access it asks for. Text is read by Parser and written by aclText(), which share the code
 * tables below; the binary form goes through readAcl() and appendAcl(). Both readers fill a local
 * descriptor and move it to the caller's only on success. Control bits and ACLs must be read
 * together: a DACL marked present but holding no list means no access control, while an empty list
 * leaves only the owner's implicit rights. Inheritance and access checks work on the struct alone.
 */
#include "platform/security/SecurityDescriptor.h"

#include <algorithm>
#include <charconv>

#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"

namespace platform::security {
namespace {

using platform::win::ERROR_ACCESS_DENIED;
using platform::win::ERROR_INVALID_PARAMETER;
using platform::win::ERROR_NONE_MAPPED;
using platform::win::ERROR_SUCCESS;

// The first eight entries of the table must stay the generic and standard rights, because
// rightsText() walks exactly that range. Several codes share a mask, such as CC and NW with 0x1;
// parsing takes either.
struct RightCode {
    const char* code;
    uint32_t mask;
};
// Two-letter rights. The order also decides how toSddl() writes a mask.
constexpr RightCode kRights[] = {
    {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
    {"RC", READ_CONTROL}, {"SD", DELETE_RIGHT}, {"WD", WRITE_DAC}, {"WO", WRITE_OWNER},
    {"CC", 0x1}, {"DC", 0x2}, {"LC", 0x4}, {"SW", 0x8}, {"RP", 0x10}, {"WP", 0x20},
    {"DT", 0x40}, {"LO", 0x80}, {"CR", 0x100},
    {"FA", FILE_ALL_ACCESS}, {"FR", FILE_GENERIC_READ}, {"FW", FILE_GENERIC_WRITE},
    {"FX", FILE_GENERIC_EXECUTE},
    {"KA", KEY_ALL_ACCESS_RIGHTS}, {"KR", KEY_READ_RIGHTS}, {"KW", KEY_WRITE_RIGHTS},
    {"KX", KEY_EXECUTE_RIGHTS},
    {"NR", 0x2}, {"NW", 0x1}, {"NX", 0x4},
};

struct FlagCode {
    const char* code;
    uint8_t flag;
};
// Codes must be exactly two characters, since parseAce() cuts the flags field into pairs. The
// order here is the order aclText() writes them in. "FA" means something else in the rights table;
// the two never meet, as each ACE field is looked up in its own table.
constexpr FlagCode kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE}, {"CI", CONTAINER_INHERIT_ACE}, {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},   {"ID", INHERITED_ACE},         {"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {"FA", FAILED_ACCESS_ACE_FLAG},
};

struct TypeCode {
    const char* code;
    AceType type;
    // True for types that belong in a DACL, false for those of a SACL; parseAce() refuses an ACE
    // whose type is in the wrong list.
    bool dacl;
};
constexpr TypeCode kAceTypes[] = {
    {"A", AceType::AccessAllowed, true}, {"D", AceType::AccessDenied, true},
    {"AU", AceType::SystemAudit, false}, {"AL", AceType::SystemAlarm, false},
    {"ML", AceType::MandatoryLabel, false},
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Recursive descent over one cursor, pos_: each parse step starts at pos_ and leaves it just past
// what it consumed. The first error ends the parse and its code is handed up unchanged. The text
// is only viewed, so it must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, std::string* error) : s_(text), error_(error) {}

    // Components may come in any order but at most once each, and empty text yields an empty
    // descriptor. The machine SID is fetched once up front because alias lookup in parseSid()
    // needs it.
    uint32_t parse(SecurityDescriptor& sd) {
        machine_ = machineSid();
        skipBlanks();
        while (pos_ < s_.size()) {
            if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != ':')
                return fail(ERROR_INVALID_PARAMETER, "expected O:, G:, D: or S:");
            const char which = s_[pos_];
            pos_ += 2;
            skipBlanks();
            uint32_t rc = ERROR_SUCCESS;
            switch (which) {
                case 'O':
                    if (sd.owner) return fail(ERROR_INVALID_PARAMETER, "owner given twice");
                    sd.owner.emplace();
                    rc = parseSid(*sd.owner, true);
                    break;
                case 'G':
                    if (sd.group) return fail(ERROR_INVALID_PARAMETER, "group given twice");
                    sd.group.emplace();
                    rc = parseSid(*sd.group, true);
                    break;
                case 'D':
                    if (sd.control & SE_DACL_PRESENT) return fail(ERROR_INVALID_PARAMETER, "DACL given twice");
                    rc = parseAcl(sd, true);
                    break;
                case 'S':
                    if (sd.control & SE_SACL_PRESENT) return fail(ERROR_INVALID_PARAMETER, "SACL given twice");
                    rc = parseAcl(sd, false);
                    break;
                default:
                    return fail(ERROR_INVALID_PARAMETER, "expected O:, G:, D: or S:");
            }
            if (rc != ERROR_SUCCESS) return rc;
            skipBlanks();
        }
        return ERROR_SUCCESS;
    }

private:
    // The message carries the current pos_, which is why callers move pos_ back to the start of
    // the offending field before calling. The error string is optional and stays untouched on
    // success.
    uint32_t fail(uint32_t code, const std::string& what) {
        if (error_) *error_ = what + " at offset " + std::to_string(pos_);
        return code;
    }

    void skipBlanks() {
        while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
    }

    // Components follow each other without a separator, so a letter plus colon is the sole sign
    // that the previous one has ended. In "O:SYG:BAD:(...)" the owner stops at "G:" and the group
    // at "D:".
    bool atComponentStart() const {
        return pos_ + 1 < s_.size() && s_[pos_ + 1] == ':' &&
               (s_[pos_] == 'O' || s_[pos_] == 'G' || s_[pos_] == 'D' || s_[pos_] == 'S');
    }

    // A SID at pos_: "S-1-..." or a two-letter alias. In an owner or group
    // the SID ends where the next component starts.
    uint32_t parseSid(Sid& out, bool component) {
        // The second character tells a numeric SID from an alias: "S-1-5-18" has a dash there,
        // "SY" does not.
        if (pos_ + 1 < s_.size() && (s_[pos_] == 'S' || s_[pos_] == 's') && s_[pos_ + 1] == '-') {
            const size_t start = pos_;
            pos_ += 2;
            // dash-separated numbers; the authority may be 0x-hex
            while (true) {
                const size_t numStart = pos_;
                if (pos_ + 1 < s_.size() && s_[pos_] == '0' && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
                    pos_ += 2;
                    // "D:" right after a hex authority starts the DACL.
                    while (pos_ < s_.size() && isHex(s_[pos_]) && !(component && atComponentStart())) ++pos_;
                } else {
                    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
                }
                if (pos_ == numStart) return fail(ERROR_INVALID_SID, "malformed SID");
                // A dash is taken only when a digit follows. With "S-1-5-18-" the scan stops after
                // 18 and the leftover dash is rejected by the check after the SID.
                if (pos_ + 1 < s_.size() && s_[pos_] == '-' && isDigit(s_[pos_ + 1])) {
                    ++pos_;
                    continue;
                }
                break;
            }
            // The loop above only finds where the SID ends; its structure and number ranges are
            // left to Sid::parse().
            auto sid = Sid::parse(s_.substr(start, pos_ - start));
            if (!sid) {
                pos_ = start;
                return fail(ERROR_INVALID_SID, "malformed SID");
            }
            out = *sid;
        } else {
            if (pos_ + 1 >= s_.size() || !isUpper(s_[pos_]) || !isUpper(s_[pos_ + 1])) {
                return fail(ERROR_INVALID_PARAMETER, "expected a SID");
            }
            auto sid = sidFromAlias(s_.substr(pos_, 2), machine_);
            if (!sid) return fail(ERROR_NONE_MAPPED, "unknown SID alias \"" + std::string(s_.substr(pos_, 2)) + "\"");
            pos_ += 2;
            out = *sid;
        }
        skipBlanks();
        if (component && pos_ < s_.size() && !atComponentStart()) {
            return fail(ERROR_INVALID_PARAMETER, "unexpected text after SID");
        }
        return ERROR_SUCCESS;
    }

    // Reads the flags, then the ACEs, up to the next component or the end of the text. A bare "D:"
    // gives an empty list, whereas "D:NO_ACCESS_CONTROL" leaves the list unset; accessCheck()
    // treats these two in opposite ways.
    uint32_t parseAcl(SecurityDescriptor& sd, bool isDacl) {
        uint16_t& control = sd.control;
        // Set before anything is parsed, so that even an empty ACL counts as present and parse()
        // can recognise a second one.
        control |= isDacl ? SE_DACL_PRESENT : SE_SACL_PRESENT;
        bool nullAcl = false;
        // flags
        while (pos_ < s_.size() && s_[pos_] != '(' && !atComponentStart()) {
            const std::string_view rest = s_.substr(pos_);
            if (rest.starts_with("NO_ACCESS_CONTROL")) {
                nullAcl = true;
                pos_ += 17;
            } else if (rest.starts_with("AI")) {
                control |= isDacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
                pos_ += 2;
            } else if (rest.starts_with("AR")) {
                control |= isDacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
                pos_ += 2;
            } else if (rest.starts_with("P")) {
                control |= isDacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
                pos_ += 1;
            } else {
                return fail(ERROR_INVALID_PARAMETER, "unknown ACL flag");
            }
            skipBlanks();
        }
        std::vector<Ace> aces;
        size_t binarySize = 8;  // the binary form's ACL size is 16 bits
        while (pos_ < s_.size() && s_[pos_] == '(') {
            if (nullAcl) return fail(ERROR_INVALID_PARAMETER, "ACE after NO_ACCESS_CONTROL");
            ++pos_;
            Ace ace;
            const uint32_t rc = parseAce(ace, isDacl);
            if (rc != ERROR_SUCCESS) return rc;
            // Eight bytes of ACE header and mask plus the SID. An ACE for S-1-5-18 takes 8 + 12 =
            // 20 bytes, so 3276 of them fit (8 + 65520 = 65528) and one more is refused. Without
            // this limit the 16-bit size written by appendAcl() would wrap.
            binarySize += 8 + ace.sid.binarySize();
            if (binarySize > 0xFFFF) return fail(ERROR_INVALID_PARAMETER, "ACL longer than 65535 bytes");
            aces.push_back(std::move(ace));
            skipBlanks();
        }
        if (pos_ < s_.size() && !atComponentStart()) return fail(ERROR_INVALID_PARAMETER, "unexpected text in ACL");
        if (isDacl) {
            if (nullAcl) sd.dacl.reset(); else sd.dacl = std::move(aces);
        } else {
            if (nullAcl) sd.sacl.reset(); else sd.sacl = std::move(aces);
        }
        return ERROR_SUCCESS;
    }

    // Next ';'-separated field of an ACE (trimmed); false when the ACE ends.
    bool field(std::string_view& out, char& terminator) {
        // Stops at either delimiter and reports which one it met, so the caller can tell a
        // finished field from an ACE that was closed too early. pos_ moves past the delimiter.
        const size_t end = s_.find_first_of(";)", pos_);
        if (end == std::string_view::npos) return false;
        out = trim(s_.substr(pos_, end - pos_));
        terminator = s_[end];
        pos_ = end + 1;
        return true;
    }

    // Reads type;flags;rights;object;inherited object;SID, starting just after the opening
    // parenthesis. The first five fields must end in ';'. The SID is left to parseSid(), and the
    // closing parenthesis is checked here.
    uint32_t parseAce(Ace& ace, bool isDacl) {
        std::string_view f;
        char term = 0;
        const size_t aceStart = pos_;
        // type
        if (!field(f, term) || term != ';') return fail(ERROR_INVALID_PARAMETER, "incomplete ACE");
        const TypeCode* type = nullptr;
        for (const auto& t : kAceTypes) {
            if (f == t.code) type = &t;
        }
        if (!type) {
            pos_ = aceStart;
            return fail(ERROR_INVALID_PARAMETER, "unsupported ACE type \"" + std::string(f) + "\"");
        }
        if (type->dacl != isDacl) {
            pos_ = aceStart;
            return fail(ERROR_INVALID_PARAMETER, "ACE type \"" + std::string(f) + "\" does not belong in this ACL");
        }
        ace.type = type->type;
        // flags
        const size_t flagsStart = pos_;
        if (!field(f, term) || term != ';') return fail(ERROR_INVALID_PARAMETER, "incomplete ACE");
        // An empty flags field is valid. An odd length cannot be split into two-letter codes, so
        // "OIC" is refused as a whole.
        if (f.size() % 2) {
            pos_ = flagsStart;
            return fail(ERROR_INVALID_PARAMETER, "bad ACE flags");
        }
        for (size_t i = 0; i < f.size(); i += 2) {
            const std::string_view code = f.substr(i, 2);
            bool known = false;
            for (const auto& fl : kAceFlags) {
                if (code == fl.code) {
                    ace.flags |= fl.flag;
                    known = true;
                }
            }
            if (!known) {
                pos_ = flagsStart;
                return fail(ERROR_INVALID_PARAMETER, "unknown ACE flag \"" + std::string(code) + "\"");
            }
        }
        // rights
        const size_t rightsStart = pos_;
        if (!field(f, term) || term != ';') return fail(ERROR_INVALID_PARAMETER, "incomplete ACE");
        if (!parseRights(f, ace.mask)) {
            pos_ = rightsStart;
            return fail(ERROR_INVALID_PARAMETER, "bad rights \"" + std::string(f) + "\"");
        }
        // object type and inherited object type: not for these ACE types
        for (int i = 0; i < 2; ++i) {
            const size_t guidStart = pos_;
            if (!field(f, term) || term != ';') return fail(ERROR_INVALID_PARAMETER, "incomplete ACE");
            if (!f.empty()) {
                pos_ = guidStart;
                return fail(ERROR_INVALID_PARAMETER, "object GUIDs are not taken for this ACE type");
            }
        }
        // account
        skipBlanks();
        // Not a component, so a colon after a letter has no special meaning here; the SID has to
        // be followed by the closing parenthesis.
        const uint32_t rc = parseSid(ace.sid, false);
        if (rc != ERROR_SUCCESS) return rc;
        skipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != ')')
            return fail(ERROR_INVALID_PARAMETER, "expected ) after the ACE's SID");
        ++pos_;
        return ERROR_SUCCESS;
    }

    // Takes either one number or a run of two-letter codes, never a mix: "0x3" and "CCDC" both
    // give 3, "0x3GR" fails. An empty field is an error, not a zero mask. The mask is written only
    // on success.
    static bool parseRights(std::string_view f, uint32_t& mask) {
        if (f.empty()) return false;
        if (isDigit(f[0])) {
            int base = 10;
            if (f.size() > 2 && f[0] == '0' && (f[1] == 'x' || f[1] == 'X')) {
                base = 16;
                f.remove_prefix(2);
            }
            uint32_t v = 0;
            // The whole field must be consumed and fit in 32 bits; "0x100000000" is out of range
            // and fails instead of being cut to 0.
            const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v, base);
            if (ec != std::errc() || end != f.data() + f.size()) return false;
            mask = v;
            return true;
        }
        if (f.size() % 2) return false;
        uint32_t m = 0;
        for (size_t i = 0; i < f.size(); i += 2) {
            const std::string_view code = f.substr(i, 2);
            const auto it = std::find_if(std::begin(kRights), std::end(kRights),
                                         [&](const RightCode& r) { return code == r.code; });
            if (it == std::end(kRights)) return false;
            m |= it->mask;
        }
        mask = m;
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string* error_;
    Sid machine_;
};

std::string sidText(const Sid& sid, const Sid& machine) {
    const std::string alias = aliasOfSid(sid, machine);
    return alias.empty() ? sid.toString() : alias;
}

// Produces text that parseRights() reads back to the same mask.
std::string rightsText(uint32_t mask) {
    // Whole-mask codes first (FA, KR ...), then a combination of the generic
    // and standard codes, else hex.
    for (const auto& r : kRights) {
        const std::string_view code = r.code;
        if (mask == r.mask && (code[0] == 'F' || code[0] == 'K') && code != "KX") return r.code;
    }
    std::string out;
    uint32_t rest = mask;
    // The generic and standard rights at the head of the table. Each one found is cleared from
    // rest, so anything left over shows that these codes cannot express the mask.
    for (size_t i = 0; i < 8; ++i) {
        if (rest & kRights[i].mask) {
            out += kRights[i].code;
            rest &= ~kRights[i].mask;
        }
    }
    if (rest == 0 && !out.empty()) return out;
    char buf[16];
    // Writes the full mask, not the remainder, because a number cannot be mixed with codes.
    // GENERIC_READ plus READ_CONTROL became "GRRC" above, while 0x3 ends here as "0x3" and an
    // empty mask as "0x0".
    const auto r = std::to_chars(buf, buf + sizeof buf, mask, 16);
    return "0x" + std::string(buf, r.ptr);
}

// Writes the part after "D:" or "S:". Flags go before the ACEs because parseAcl() stops looking
// for flags at the first parenthesis.
std::string aclText(const std::optional<std::vector<Ace>>& acl, uint16_t control, bool isDacl, const Sid& machine) {
    std::string out;
    if (control & (isDacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED)) out += "P";
    if (control & (isDacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ)) out += "AR";
    if (control & (isDacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED)) out += "AI";
    if (!acl) return out + "NO_ACCESS_CONTROL";
    for (const Ace& ace : *acl) {
        out += '(';
        for (const auto& t : kAceTypes) {
            if (t.type == ace.type) out += t.code;
        }
        out += ';';
        for (const auto& f : kAceFlags) {
            if (ace.flags & f.flag) out += f.code;
        }
        out += ';';
        out += rightsText(ace.mask);
        // Ends the rights field and leaves the two object GUID fields empty, as parseAce()
        // requires: "(A;OICI;FA;;;SY)".
        out += ";;;";
        out += sidText(ace.sid, machine);
        out += ')';
    }
    return out;
}

// --- self-relative form ---

void appendAcl(std::vector<uint8_t>& out, const std::vector<Ace>& aces) {
    // The writer and Sid::appendBinary() append to the same vector, so header fields and SIDs land
    // in sequence. The ACL's size and count are patched in at the end, relative to start, since
    // earlier parts of the descriptor precede it.
    platform::bytes::ByteWriter w(out);
    const size_t start = w.size();
    w.u8(2).zeros(7);  // ACL_REVISION; size and count follow below
    for (const Ace& ace : aces) {
        w.u8(uint8_t(ace.type)).u8(ace.flags).u16(uint16_t(8 + ace.sid.binarySize())).u32(ace.mask);
        ace.sid.appendBinary(out);
    }
    (void)w.setU16At(start + 2, uint16_t(out.size() - start));
    (void)w.setU16At(start + 4, uint16_t(aces.size()));
}

// Reads one ACL that begins at offset within the whole descriptor. On failure out may already hold
// some ACEs, so the caller must discard it; fromSelfRelative() does so by dropping its local
// descriptor.
uint32_t readAcl(const uint8_t* data, size_t size, size_t offset, bool isDacl, std::vector<Ace>& out) {
    if (offset > size) return ERROR_INVALID_ACL;
    platform::bytes::ByteReader head(data + offset, size - offset);
    const uint8_t revision = head.u8();
    (void)head.skip(1);
    const size_t aclSize = head.u16();
    const size_t count = head.u16();
    if (!head.skip(2)) return ERROR_INVALID_ACL;
    if (revision != 2 && revision != 4) return ERROR_INVALID_ACL;
    // The subtraction cannot wrap because offset was checked against size first. Eight bytes is
    // the ACL header itself, so a smaller claim contradicts the data.
    if (aclSize < 8 || aclSize > size - offset) return ERROR_INVALID_ACL;
    // A second reader bounded by the ACL's own size keeps ACEs from running into whatever follows
    // it in the buffer.
    platform::bytes::ByteReader acl(data + offset, aclSize);
    (void)acl.seek(8);
    // The count comes from the data, so nothing is reserved for it. A 28-byte ACL holding one
    // 20-byte ACE but claiming 65535 fails on the second round, when no bytes are left.
    for (size_t i = 0; i < count; ++i) {
        const size_t pos = acl.position();
        const uint8_t type = acl.u8();
        const uint8_t flags = acl.u8();
        const size_t aceSize = acl.u16();
        const uint32_t mask = acl.u32();
        if (acl.failed()) return ERROR_INVALID_ACL;
        // The lower bound covers the eight bytes just read and keeps aceSize - 8 below from
        // wrapping. The upper bound is measured from the start of this ACE, not from the reader's
        // current position.
        if (aceSize < 8 || aceSize > aclSize - pos) return ERROR_INVALID_ACL;
        Ace ace;
        switch (type) {
            case 0: ace.type = AceType::AccessAllowed; break;
            case 1: ace.type = AceType::AccessDenied; break;
            case 2: ace.type = AceType::SystemAudit; break;
            case 3: ace.type = AceType::SystemAlarm; break;
            case 0x11: ace.type = AceType::MandatoryLabel; break;
            default: return ERROR_INVALID_ACL;
        }
        const bool daclType = ace.type == AceType::AccessAllowed || ace.type == AceType::AccessDenied;
        // Same rule as in the text form: allow and deny entries belong in a DACL, audit, alarm and
        // label entries in a SACL.
        if (daclType != isDacl) return ERROR_INVALID_ACL;
        ace.flags = flags;
        ace.mask = mask;
        const uint8_t* sidBytes = nullptr;
        if (!acl.view(aceSize - 8, sidBytes)) return ERROR_INVALID_ACL;
        auto sid = Sid::fromBinary(sidBytes, aceSize - 8);
        if (!sid) return ERROR_INVALID_SID;
        ace.sid = *sid;
        out.push_back(std::move(ace));
    }
    return ERROR_SUCCESS;
}

// Matches S-1-22-2-<gid>. S-1-22-1-<uid> has the same shape but names a user, so the first
// sub-authority must be compared too.
bool sidNamesUnixGroup(const Sid& sid) {
    return sid.authority() == wellknown::kUnixAuthority && sid.subAuthorities().size() == 2 &&
           sid.subAuthorities()[0] == 2;
}

}  // namespace

GenericMapping fileGenericMapping() {
    return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
}

GenericMapping keyGenericMapping() {
    return {KEY_READ_RIGHTS, KEY_WRITE_RIGHTS, KEY_EXECUTE_RIGHTS, KEY_ALL_ACCESS_RIGHTS};
}

// Replaces each generic bit with the rights the object type assigns to it and then clears the
// generic bits, so that masks from a request and from an ACE can be compared bit by bit. Other
// bits pass through unchanged.
uint32_t mapGenericMask(uint32_t mask, const GenericMapping& m) {
    if (mask & GENERIC_READ) mask |= m.read;
    if (mask & GENERIC_WRITE) mask |= m.write;
    if (mask & GENERIC_EXECUTE) mask |= m.execute;
    if (mask & GENERIC_ALL) mask |= m.all;
    return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Offsets in error messages count from the first non-blank character, as the text is trimmed
// before parsing. On failure out keeps its previous value.
uint32_t SecurityDescriptor::fromSddl(std::string_view sddl, SecurityDescriptor& out, std::string* error) {
    SecurityDescriptor sd;
    const uint32_t rc = Parser(trim(sddl), error).parse(sd);
    if (rc == ERROR_SUCCESS) out = std::move(sd);
    return rc;
}

uint32_t SecurityDescriptor::fromSddl(std::u16string_view sddl, SecurityDescriptor& out, std::string* error) {
    std::string narrow;
    narrow.reserve(sddl.size());
    for (const char16_t c : sddl) {
        // Narrowing would otherwise keep just the low byte: U+0141 would turn into 'A' (0x41) and
        // could pass as a valid code.
        if (c > 0x7F) {
            if (error) *error = "SDDL holds a character outside ASCII";
            return ERROR_INVALID_PARAMETER;
        }
        narrow.push_back(char(c));
    }
    return fromSddl(std::string_view(narrow), out, error);
}

std::string SecurityDescriptor::toSddl() const {
    const Sid machine = machineSid();
    std::string out;
    if (owner) out += "O:" + sidText(*owner, machine);
    if (group) out += "G:" + sidText(*group, machine);
    if (control & SE_DACL_PRESENT) out += "D:" + aclText(dacl, control, true, machine);
    if (control & SE_SACL_PRESENT) out += "S:" + aclText(sacl, control, false, machine);
    return out;
}

// Lays out a 20-byte header, then owner, group, SACL and DACL. Each offset is taken from the
// buffer size just before its part is appended; parts that are absent keep offset 0, which
// fromSelfRelative() reads as not there.
std::vector<uint8_t> SecurityDescriptor::toSelfRelative() const {
    std::vector<uint8_t> out(20, 0);
    out[0] = 1;  // SECURITY_DESCRIPTOR_REVISION
    uint16_t ctl = uint16_t(control | SE_SELF_RELATIVE);
    platform::bytes::ByteWriter w(out);
    if (owner) {
        (void)w.setU32At(4, uint32_t(out.size()));
        owner->appendBinary(out);
    }
    if (group) {
        (void)w.setU32At(8, uint32_t(out.size()));
        group->appendBinary(out);
    }
    if ((control & SE_SACL_PRESENT) && sacl) {
        (void)w.setU32At(12, uint32_t(out.size()));
        appendAcl(out, *sacl);
    }
    if ((control & SE_DACL_PRESENT) && dacl) {
        (void)w.setU32At(16, uint32_t(out.size()));
        appendAcl(out, *dacl);
    }
    (void)w.setU16At(2, ctl);
    return out;
}

// Reads what toSelfRelative() writes, but accepts the parts in any order since it follows the
// offsets. Offsets below 20 would point into the header and are refused.
uint32_t SecurityDescriptor::fromSelfRelative(const uint8_t* data, size_t size, SecurityDescriptor& out) {
    if (!data || size < 20 || data[0] != 1) return ERROR_INVALID_SECURITY_DESCR;
    platform::bytes::ByteReader header(data, size);
    (void)header.skip(2);  // revision, padding
    const uint16_t ctl = header.u16();
    if (!(ctl & SE_SELF_RELATIVE)) return ERROR_INVALID_SECURITY_DESCR;
    SecurityDescriptor sd;
    // This bit describes the encoding, not the object, so it is dropped here and added back by
    // toSelfRelative().
    sd.control = uint16_t(ctl & ~SE_SELF_RELATIVE);
    const uint32_t offOwner = header.u32(), offGroup = header.u32();
    const uint32_t offSacl = header.u32(), offDacl = header.u32();
    for (const auto& [offset, target] : {std::pair{offOwner, &sd.owner}, std::pair{offGroup, &sd.group}}) {
        if (offset == 0) continue;
        if (offset < 20 || offset >= size) return ERROR_INVALID_SECURITY_DESCR;
        auto sid = Sid::fromBinary(data + offset, size - offset);
        if (!sid) return ERROR_INVALID_SID;
        *target = *sid;
    }
    // A present bit with offset 0 leaves the list unset, which is how an ACL without access
    // control is stored. An offset without the present bit is ignored.
    if ((sd.control & SE_SACL_PRESENT) && offSacl) {
        if (offSacl < 20) return ERROR_INVALID_SECURITY_DESCR;
        sd.sacl.emplace();
        const uint32_t rc = readAcl(data, size, offSacl, false, *sd.sacl);
        if (rc != ERROR_SUCCESS) return rc;
    }
    if ((sd.control & SE_DACL_PRESENT) && offDacl) {
        if (offDacl < 20) return ERROR_INVALID_SECURITY_DESCR;
        sd.dacl.emplace();
        const uint32_t rc = readAcl(data, size, offDacl, true, *sd.dacl);
        if (rc != ERROR_SUCCESS) return rc;
    }
    out = std::move(sd);
    return ERROR_SUCCESS;
}

bool SecurityDescriptor::namesUnixGroups() const {
    for (const auto* acl : {&dacl, &sacl}) {
        if (!*acl) continue;
        for (const Ace& ace : **acl) {
            if (sidNamesUnixGroup(ace.sid)) return true;
        }
    }
    return sidNamesUnixGroup(owner.value_or(Sid()));
}

// Builds the descriptor of a new object from the inheritable ACEs of its container. If the parent
// has a DACL but nothing in it applies to this kind of child, the child gets an empty DACL, not an
// unset one, so access is closed to everyone but the owner.
SecurityDescriptor inheritedDescriptor(const SecurityDescriptor& parent, const Sid& owner,
                                       const std::optional<Sid>& group, bool isContainer) {
    SecurityDescriptor child;
    child.owner = owner;
    child.group = group;
    child.control = SE_DACL_PRESENT;
    // Turns the creator placeholders into real SIDs. Without a group, CREATOR GROUP stays as it
    // is, and such an ACE has no effect in accessCheck().
    const auto replaced = [&](const Sid& sid) {
        if (sid == wellknown::creatorOwner()) return owner;
        if (sid == wellknown::creatorGroup() && group) return *group;
        return sid;
    };
    const auto isCreator = [](const Sid& sid) {
        return sid == wellknown::creatorOwner() || sid == wellknown::creatorGroup();
    };
    const auto inherit = [&](const std::optional<std::vector<Ace>>& acl) {
        std::vector<Ace> out;
        if (!acl) return out;
        constexpr uint8_t kInheritance =
            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE;
        for (const Ace& ace : *acl) {
            const bool oi = ace.flags & OBJECT_INHERIT_ACE, ci = ace.flags & CONTAINER_INHERIT_ACE;
            const bool np = ace.flags & NO_PROPAGATE_INHERIT_ACE;
            // What remains after removing the inheritance bits and the inherited mark, such as the
            // audit flags. The new inheritance bits are worked out per case below, and the
            // inherited mark is added to every copy.
            const uint8_t other = uint8_t(ace.flags & ~kInheritance & ~INHERITED_ACE);
            if (!isContainer) {
                // Objects have no children, so no inheritance flags are kept: "(A;OICI;FA;;;SY)"
                // arrives as "(A;ID;FA;;;SY)". An ACE with CI alone is skipped.
                if (oi) out.push_back({ace.type, uint8_t(other | INHERITED_ACE), ace.mask, replaced(ace.sid)});
                continue;
            }
            if (ci) {
                // An ordinary SID needs a single ACE that both applies here and is passed on. A
                // creator placeholder needs two, because replacing it would fix today's owner for
                // all deeper levels: "(A;OICIIO;FA;;;CO)" gives an effective ACE for the owner
                // with just ID, plus "(A;OICIIOID;FA;;;CO)" for the next level. With NP nothing
                // goes further, so one replaced copy is enough.
                if (np || !isCreator(ace.sid)) {
                    // Effective here, and passed on unless NP stops it.
                    const uint8_t pass = np ? 0 : uint8_t(ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
                    out.push_back({ace.type, uint8_t(other | pass | INHERITED_ACE), ace.mask, replaced(ace.sid)});
                } else {
                    // CREATOR OWNER/GROUP: an effective copy and the template.
                    out.push_back({ace.type, uint8_t(other | INHERITED_ACE), ace.mask, replaced(ace.sid)});
                    out.push_back({ace.type,
                                   uint8_t(other | (ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) |
                                           INHERIT_ONLY_ACE | INHERITED_ACE),
                                   ace.mask, ace.sid});
                }
            } else if (oi && !np) {
                // Only for objects: carried through the container as a template.
                out.push_back({ace.type, uint8_t(other | OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE),
                               ace.mask, ace.sid});
            }
        }
        return out;
    };
    if (parent.hasDacl()) {
        child.dacl = inherit(parent.dacl);
        if (parent.control & SE_DACL_AUTO_INHERITED) child.control |= SE_DACL_AUTO_INHERITED;
    } else {
        child.dacl.reset();  // a parent without access control passes none on
    }
    if ((parent.control & SE_SACL_PRESENT) && parent.sacl) {
        child.sacl = inherit(parent.sacl);
        // A SACL from which nothing was inherited is dropped along with its present bit, unlike
        // the DACL, where an empty list carries meaning.
        if (!child.sacl->empty()) child.control |= SE_SACL_PRESENT; else child.sacl.reset();
    }
    return child;
}

// Walks the DACL in order, and for each right the first ACE that mentions it decides. A request
// for specific rights succeeds only as a whole; with MAXIMUM_ALLOWED the result is whatever can be
// had, provided rights named beside it are included. Being uid 0 does not bypass the DACL; it
// matters here for ACCESS_SYSTEM_SECURITY alone.
uint32_t accessCheck(const SecurityDescriptor& sd, const Token& token, uint32_t desired,
                     const GenericMapping& mapping, uint32_t* granted) {
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    uint32_t wanted = mapGenericMask(desired & ~MAXIMUM_ALLOWED, mapping);
    uint32_t have = 0;
    const uint32_t everything = mapping.all | STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE;

    // Decided by privilege before the DACL is looked at, since ACEs have this bit masked out
    // further down. Putting it into have lets the final comparison with wanted succeed.
    if (wanted & ACCESS_SYSTEM_SECURITY) {
        if (!token.privileged()) {
            if (granted) *granted = 0;
            return ERROR_ACCESS_DENIED;
        }
        have |= ACCESS_SYSTEM_SECURITY;
    }
    if (!sd.hasDacl()) {
        have |= maximum ? everything | wanted : wanted;
        if (granted) *granted = have;
        return ERROR_SUCCESS;
    }

    // Ownership also counts through a group: when the owner is Administrators, any token
    // containing that SID is treated as the owner.
    const bool isOwner = sd.owner && token.contains(*sd.owner);
    bool ownerRightsAce = false;
    if (isOwner) {
        for (const Ace& ace : *sd.dacl) {
            // An effective OWNER RIGHTS ACE, whether allowing or denying, replaces the owner's
            // implicit right to read and change the DACL. Inherit-only ones are templates for
            // children and do not count.
            if (!(ace.flags & INHERIT_ONLY_ACE) && ace.sid == wellknown::ownerRights()) ownerRightsAce = true;
        }
        if (!ownerRightsAce) have |= READ_CONTROL | WRITE_DAC;
    }

    uint32_t denied = 0;
    const Sid creatorOwner = wellknown::creatorOwner(), creatorGroup = wellknown::creatorGroup();
    const Sid ownerRights = wellknown::ownerRights();
    for (const Ace& ace : *sd.dacl) {
        if (ace.flags & INHERIT_ONLY_ACE) continue;
        if (ace.type != AceType::AccessAllowed && ace.type != AceType::AccessDenied) continue;
        bool applies;
        // OWNER RIGHTS stands for whoever owns the object, so it is tested through isOwner and not
        // looked up in the token. Creator placeholders match nobody until inheritance has replaced
        // them.
        if (ace.sid == ownerRights) applies = isOwner;
        else if (ace.sid == creatorOwner || ace.sid == creatorGroup) applies = false;
        else applies = token.contains(ace.sid);
        if (!applies) continue;
        // Audit rights come from privileges only; MAXIMUM_ALLOWED is no right.
        const uint32_t mask = mapGenericMask(ace.mask, mapping) & ~(ACCESS_SYSTEM_SECURITY | MAXIMUM_ALLOWED);
        if (ace.type == AceType::AccessDenied) {
            // A deny affects just the rights not yet granted. For a maximum request they are
            // recorded so that later allows cannot add them; for a specific one, a single wanted
            // right denied ends the check. With allow 0x1, deny 0x3, allow 0x2, a maximum request
            // yields 0x1, and a request for 0x3 fails at the deny.
            if (maximum) {
                denied |= mask & ~have;
            } else if (mask & wanted & ~have) {
                if (granted) *granted = 0;
                return ERROR_ACCESS_DENIED;
            }
        } else {
            have |= mask & ~denied;
            // Once everything wanted is held, later denies cannot take it back, so the walk can
            // end. A maximum request has to see the whole list.
            if (!maximum && (have & wanted) == wanted) break;
        }
    }
    // Rights that no ACE mentioned count as refused. A maximum request that collected nothing is
    // also a failure, whereas a specific request for no rights at all succeeds with 0.
    if ((have & wanted) != wanted || (maximum && have == 0)) {
        if (granted) *granted = 0;
        return ERROR_ACCESS_DENIED;
    }
    // A specific request reports exactly what was asked for, even if the ACEs allowed more.
    if (granted) *granted = maximum ? have : wanted;
    return ERROR_SUCCESS;
}

}  // namespace platform::security
