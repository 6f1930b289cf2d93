// The Standard TCP/IP port monitor as the spooler drives it, with its
// registry kept in memory: a run of XcvData commands ("AddPort",
// "ConfigPort", "DeletePort", "GetConfigInfo", "MonitorUI", unknown names)
// with caller-given records, AddPortEx and EnumPorts, then the LPR control
// file for odd user and document names. Each input starts from no ports.
//
// Input: commands of [kind][access][u16 length][payload], until it runs out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/WinError.h"
#include "platform/spooler/PortMonitor.h"
#include "platform/spooler/XcvData.h"
#include "platform/lpr/LprControl.h"
#include "platform/text/Text.h"

// Drives a print monitor through its MONITOR2 function table and compares its port list before and
// after commands that could change it. The monitor is created once and is given gRoot and gReg,
// whose callbacks turn its registry calls into operations on a tree of Nodes. For each input the
// entry point empties that tree, makes the "Ports" key again and then runs the commands one after
// another, so later commands see the ports earlier ones left. xcv() wraps a command in its own
// open and close, ports() takes the listing, and the check functions hold both against the record
// that was sent.
extern "C" MONITOR2* InitializePrintMonitor2(MONITORINIT* init, PM_HANDLE* hMonitor);

namespace {

using namespace platform::spooler;
namespace text = platform::text;

// --- a registry in memory behind MONITORREG -----------------------------------------------

struct Node {
    std::u16string name;
    // The upper-case key makes lookups ignore case, while Node::name keeps the spelling used at
    // creation. Nodes sit behind unique_ptr because their addresses serve as PM_HKEY handles and
    // must not move when the map changes.
    std::map<std::u16string, std::unique_ptr<Node>> keys;  // by upper-case name
    struct Value {
        std::u16string name;
        uint32_t type = 0;
        std::vector<uint8_t> data;
    };
    std::map<std::u16string, Value> values;
};

// The monitor is given this object's address as its registry root, so the object stays for the
// whole process and only its two maps are emptied between inputs.
Node gRoot;

std::vector<std::u16string> split(const char16_t* path) {
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (const char16_t* p = path; p && *p; ++p) {
        if (*p == u'\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

Node* walk(PM_HKEY k, const char16_t* path, bool create) {
    Node* n = static_cast<Node*>(k);
    for (const auto& part : split(path)) {
        // operator[] inserts an empty slot even when only looking up. Without the erase below, a
        // failed open would leave a null Node in the map for the enumeration and delete callbacks
        // to trip over. The reference is dead after that erase, hence the return at once.
        auto& slot = n->keys[text::upper(part)];
        if (!slot) {
            if (!create) {
                n->keys.erase(text::upper(part));
                return nullptr;
            }
            slot = std::make_unique<Node>();
            slot->name = part;
        }
        n = slot.get();
    }
    return n;
}

int32_t regCreateKey(PM_HKEY k, const char16_t* sub, uint32_t, uint32_t, void*, PM_HKEY* out, uint32_t* disp,
                     PM_HANDLE) {
    *out = walk(k, sub, true);
    if (disp) *disp = 1;
    return 0;
}
int32_t regOpenKey(PM_HKEY k, const char16_t* sub, uint32_t, PM_HKEY* out, PM_HANDLE) {
    *out = walk(k, sub, false);
    return *out ? 0 : 2;
}
// A handle is a plain pointer to a Node owned by its parent's map, so closing has nothing to
// release.
int32_t regCloseKey(PM_HKEY, PM_HANDLE) { return 0; }
int32_t regDeleteKey(PM_HKEY k, const char16_t* sub, PM_HANDLE) {
    Node* n = static_cast<Node*>(k);
    // The name is looked up whole, not split into a path, so it reaches direct children only.
    auto it = n->keys.find(text::upper(sub ? sub : u""));
    if (it == n->keys.end()) return 2;
    // A key that still has subkeys is refused; its values do not hold it back and go with it.
    if (!it->second->keys.empty()) return 5;
    n->keys.erase(it);
    return 0;
}
int32_t regEnumKey(PM_HKEY k, uint32_t i, char16_t* name, uint32_t* cch, uint64_t*, PM_HANDLE) {
    Node* n = static_cast<Node*>(k);
    // The index counts in upper-case name order, not in order of creation, so adding or deleting a
    // key between calls can shift the later indexes.
    if (i >= n->keys.size()) return 259;
    auto it = n->keys.begin();
    std::advance(it, i);
    const std::u16string& s = it->second->name;
    // On entry *cch is the room in characters, terminator included; on success it becomes the
    // length without it. "Ports" needs 6: with 5 the caller gets 234 and *cch set to 6, with 6 it
    // gets the name and *cch set to 5.
    if (*cch <= s.size()) {
        *cch = uint32_t(s.size() + 1);
        return 234;
    }
    std::memcpy(name, s.c_str(), 2 * (s.size() + 1));
    *cch = uint32_t(s.size());
    return 0;
}
int32_t regQueryInfoKey(PM_HKEY k, uint32_t* subKeys, uint32_t*, uint32_t* values, uint32_t*, uint32_t*, uint32_t*,
                        uint64_t*, PM_HANDLE) {
    Node* n = static_cast<Node*>(k);
    if (subKeys) *subKeys = uint32_t(n->keys.size());
    if (values) *values = uint32_t(n->values.size());
    return 0;
}
int32_t regSetValue(PM_HKEY k, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t cb, PM_HANDLE) {
    Node* n = static_cast<Node*>(k);
    const std::u16string nm = name ? name : u"";
    // Setting an existing value replaces its data, its type and also the spelling of its name.
    n->values[text::upper(nm)] = Node::Value{nm, type, std::vector<uint8_t>(data, data + cb)};
    return 0;
}
int32_t regDeleteValue(PM_HKEY k, const char16_t* name, PM_HANDLE) {
    return static_cast<Node*>(k)->values.erase(text::upper(name ? name : u"")) ? 0 : 2;
}
int32_t regEnumValue(PM_HKEY k, uint32_t i, char16_t* name, uint32_t* cch, uint32_t* type, uint8_t* data,
                     uint32_t* cb, PM_HANDLE) {
    Node* n = static_cast<Node*>(k);
    if (i >= n->values.size()) return 259;
    auto it = n->values.begin();
    std::advance(it, i);
    const auto& v = it->second;
    if (*cch <= v.name.size()) return 234;
    std::memcpy(name, v.name.c_str(), 2 * (v.name.size() + 1));
    *cch = uint32_t(v.name.size());
    if (type) *type = v.type;
    // With cb but no data the caller just learns the size. A data buffer that is too small is
    // noticed only here, after name and type have been written.
    if (cb) {
        if (data && *cb < v.data.size()) return 234;
        if (data) std::memcpy(data, v.data.data(), v.data.size());
        *cb = uint32_t(v.data.size());
    }
    return 0;
}
int32_t regQueryValue(PM_HKEY k, const char16_t* name, uint32_t* type, uint8_t* data, uint32_t* cb, PM_HANDLE) {
    Node* n = static_cast<Node*>(k);
    auto it = n->values.find(text::upper(name ? name : u""));
    if (it == n->values.end()) return 2;
    const auto& v = it->second;
    if (type) *type = v.type;
    // A null data pointer asks for the size and succeeds; a short buffer gets the size and 234.
    // For a 10-byte value, *cb of 4 comes back as 10. cb itself must not be null, as it is written
    // on both paths.
    if (data && *cb < v.data.size()) {
        *cb = uint32_t(v.data.size());
        return 234;
    }
    if (data && !v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    *cb = uint32_t(v.data.size());
    return 0;
}

// The entries are matched to MONITORREG by position, so their order has to follow the structure's
// fields.
MONITORREG gReg{sizeof(MONITORREG), regCreateKey,  regOpenKey,    regCloseKey,   regDeleteKey, regEnumKey,
                regQueryInfoKey,    regSetValue,   regDeleteValue, regEnumValue, regQueryValue};

MONITOR2* monitor() {
    // Initialised on the first call only; every later input works with the same monitor, and what
    // it keeps outside the registry carries over from one input to the next.
    static MONITOR2* m = [] {
        MONITORINIT init{sizeof(MONITORINIT), nullptr, &gRoot, &gReg, PM_TRUE, nullptr};
        PM_HANDLE h = nullptr;
        MONITOR2* t = InitializePrintMonitor2(&init, &h);
        if (!t) abort();
        return t;
    }();
    return m;
}

// --- checks ---------------------------------------------------------------------------------

std::u16string textOf(const uint8_t* p, size_t n) {
    std::u16string s;
    // Pairs are read low byte first and an odd last byte is dropped: 41 00 42 gives "A".
    // Surrogates are not checked, so the text may hold unpaired ones.
    for (size_t i = 0; i + 1 < n; i += 2) s.push_back(char16_t(p[i] | (p[i + 1] << 8)));
    return s;
}

// Returns the monitor's own result code, or 0xFFFFFFFF when the open is refused; in that case
// *needed is left as the caller set it. A null port opens the monitor without naming a port.
uint32_t xcv(const std::u16string* port, uint32_t access, const std::u16string& name, std::vector<uint8_t> in,
             std::vector<uint8_t>* out, uint32_t cbOut, uint32_t* needed) {
    PM_HANDLE x = nullptr;
    if (!monitor()->pfnXcvOpenPort(nullptr, port ? port->c_str() : nullptr, access, &x)) return 0xFFFFFFFF;
    // Both buffers in blocks of their own, so reads and writes past them are seen.
    std::unique_ptr<uint8_t[]> inBuf(in.empty() ? nullptr : new uint8_t[in.size()]);
    if (!in.empty()) std::memcpy(inBuf.get(), in.data(), in.size());
    std::unique_ptr<uint8_t[]> outBuf(cbOut ? new uint8_t[cbOut] : nullptr);
    const uint32_t rc =
        monitor()->pfnXcvDataPort(x, name.c_str(), inBuf.get(), uint32_t(in.size()), outBuf.get(), cbOut, needed);
    // On success out receives all cbOut bytes, not just the *needed ones, so its size says nothing
    // about how much was written.
    if (out && rc == 0) out->assign(outBuf.get(), outBuf.get() + cbOut);
    monitor()->pfnXcvClosePort(x);
    return rc;
}

// The ports EnumPorts lists at level 1.
std::vector<std::u16string> ports() {
    uint32_t needed = 0, returned = 0;
    // The first call has no buffer and is made only to learn the size; its result is not looked
    // at.
    monitor()->pfnEnumPorts(nullptr, nullptr, 1, nullptr, 0, &needed, &returned);
    // One byte more than needed keeps buf.data() from being null when there are no ports, while
    // the monitor is still told the exact size.
    std::vector<uint8_t> buf(needed + 1);
    FUZZ_CHECK(monitor()->pfnEnumPorts(nullptr, nullptr, 1, buf.data(), needed, &needed, &returned) == PM_TRUE);
    std::vector<std::u16string> out;
    for (uint32_t i = 0; i < returned; ++i) {
        PORT_INFO_1W r;
        // Copied out because a byte vector is not the place to read a structure with pointers in
        // it directly.
        std::memcpy(&r, buf.data() + i * sizeof(r), sizeof(r));
        const auto* p = reinterpret_cast<const uint8_t*>(r.pName);
        // The names must lie in the same buffer as the records; a pointer to the monitor's own
        // memory would fail here.
        FUZZ_CHECK(p >= buf.data() && p < buf.data() + needed);
        out.emplace_back(r.pName);
    }
    return out;
}

// GetConfigInfo gives back what AddPort or ConfigPort took.
void checkStored(const PortData1& d, bool configured) {
    const std::u16string name = d.sztPortName;
    std::vector<uint8_t> out;
    uint32_t needed = 0;
    // Access 0 is passed on purpose of the check: reading a configuration has to work without the
    // right that adding a port needs.
    const uint32_t rc = xcv(&name, 0, u"GetConfigInfo", ConfigInfoData1{}.toBytes(), &out, PortData1::kSize, &needed);
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(needed == PortData1::kSize);
    PortData1 e;
    FUZZ_CHECK(PortData1::fromBytes(out.data(), out.size(), e));
    fuzzContext() =
        "port " + text::toUtf8(name, text::substitute) + " host " + text::toUtf8(d.sztHostAddress, text::substitute) +
        " queue " + text::toUtf8(d.sztQueue, text::substitute) + " community " +
        text::toUtf8(d.sztSNMPCommunity, text::substitute) + " ip " + text::toUtf8(d.sztIPAddress, text::substitute);
    // ConfigPort may spell the port's name in another case than AddPort did, so the exact spelling
    // is required only after an add.
    FUZZ_CHECK(text::equalsIgnoreCase(e.sztPortName, name));
    if (!configured) FUZZ_CHECK(e.sztPortName == name);
    FUZZ_CHECK(e.dwProtocol == d.dwProtocol);
    // A version of 0 has to read back as 1; any other version comes back unchanged.
    FUZZ_CHECK(e.dwVersion == (d.dwVersion ? d.dwVersion : 1));
    FUZZ_CHECK(e.dwPortNumber == d.dwPortNumber);
    FUZZ_CHECK(e.dwSNMPEnabled == d.dwSNMPEnabled && e.dwSNMPDevIndex == d.dwSNMPDevIndex);
    FUZZ_CHECK(e.dwDoubleSpool == d.dwDoubleSpool);
    FUZZ_CHECK(e.sztQueue == d.sztQueue);
    FUZZ_CHECK(e.sztSNMPCommunity == d.sztSNMPCommunity);
    FUZZ_CHECK(e.sztIPAddress == d.sztIPAddress);
    // An empty host address has to read back as the IP address that was sent.
    FUZZ_CHECK(e.sztHostAddress == (d.sztHostAddress.empty() ? d.sztIPAddress : d.sztHostAddress));
}

// Checked only after the monitor accepted a name. Refusing a name that passes here is no failure,
// for instance when the port already exists. The length limit leaves room for the terminator.
bool validName(const std::u16string& n) {
    if (n.empty() || n.size() >= MAX_PORTNAME_LEN) return false;
    for (char16_t c : n)
        if (c == u'\\' || c == u',' || c < 0x20) return false;
    return true;
}

void checkPortData(const std::vector<uint8_t>& in, uint32_t access, bool config) {
    const std::u16string cmd = config ? u"ConfigPort" : u"AddPort";
    const auto before = ports();
    uint32_t needed = 0;
    const uint32_t rc = xcv(nullptr, access, cmd, in, nullptr, 0, &needed);
    const auto after = ports();
    PortData1 d;
    const bool parsed = PortData1::fromBytes(in.data(), in.size(), d);
    // Bit 0 of access is the right to change ports. Without it the answer must be access denied
    // whatever the payload holds, and the open itself must still succeed, since a refused open
    // gives another code.
    if (!(access & 1)) FUZZ_CHECK(rc == platform::win::ERROR_ACCESS_DENIED);
    if (rc != 0) {
        // A refused command may not have half done its work, so the whole list is compared, names
        // and order included.
        FUZZ_CHECK(after == before);
        return;
    }
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(validName(d.sztPortName));
    FUZZ_CHECK(d.dwProtocol == PROTOCOL_RAWTCP_TYPE || d.dwProtocol == PROTOCOL_LPR_TYPE);
    // From 3 ports, an add must leave 4 and a configuration 3.
    FUZZ_CHECK(after.size() == before.size() + (config ? 0 : 1));
    checkStored(d, config);
}

// The control file: lines of a command letter and a field, no other control
// characters, fields within their lengths.
void checkControl(uint32_t jobId, const std::u16string& host, const std::u16string& user, const std::u16string& doc) {
    const auto c = platform::lpr::controlFile(jobId, text::toUtf8(host, text::substitute),
                                              text::toUtf8(user, text::substitute), text::toUtf8(doc, text::substitute),
                                              {"nobody", false});
    fuzzContext() = "control file: " + c.text;
    FUZZ_CHECK(!c.text.empty() && c.text.back() == '\n');
    size_t start = 0;
    std::string letters;
    while (start < c.text.size()) {
        const size_t end = c.text.find('\n', start);
        // The end > start part rules out blank lines, which also makes line[0] below valid.
        FUZZ_CHECK(end != std::string::npos && end > start);
        const std::string line = c.text.substr(start, end - start);
        letters.push_back(line[0]);
        // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative
        // and fail the comparison.
        for (unsigned char ch : line) FUZZ_CHECK(ch >= 0x20 && ch != 0x7F);
        const std::string field = line.substr(1);
        switch (line[0]) {
            case 'H':
            case 'P': FUZZ_CHECK(!field.empty() && field.size() <= 31); break;
            case 'J':
            case 'N': FUZZ_CHECK(!field.empty() && field.size() <= 99); break;
            case 'l':
            case 'U': FUZZ_CHECK(field == c.dataFile); break;
            default: FUZZ_CHECK(!"unexpected control line");
        }
        // Every field is whole UTF-8 text without C1 control characters.
        std::u16string back;
        FUZZ_CHECK(text::toUtf16(field, back, text::report));
        // C1 characters show only after decoding: U+0085 is the bytes C2 85 in UTF-8, which pass
        // the byte check above.
        for (char16_t u : back) FUZZ_CHECK(!(u >= 0x80 && u < 0xA0));
        start = end + 1;
    }
    // The order of the lines is fixed, and J and N appear together or not at all.
    FUZZ_CHECK(letters == "HPlU" || letters == "HPJlUN");
    // The file names carry no space or control character.
    for (const std::string* f : {&c.dataFile, &c.controlFile})
        for (unsigned char ch : *f) FUZZ_CHECK(ch > 0x20 && ch != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Called before the tree is emptied, so that anything the first initialisation writes to the
    // registry does not survive into the first input only.
    monitor();
    gRoot.keys.clear();
    gRoot.values.clear();
    walk(&gRoot, u"Ports", true);
    std::vector<std::u16string> names;  // names used so far, for commands on a port
    while (size >= 4) {
        const uint8_t kind = data[0];
        const uint32_t access = data[1];
        size_t len = size_t(data[2] | (data[3] << 8));
        data += 4;
        size -= 4;
        // A length beyond the input is cut to what is left, so a truncated last command still
        // runs.
        len = std::min(len, size);
        const std::vector<uint8_t> payload(data, data + len);
        data += len;
        size -= len;
        const std::u16string asText = textOf(payload.data(), payload.size());
        uint32_t needed = 0;
        switch (kind % 9) {
            case 0: checkPortData(payload, access, false); break;
            case 1: checkPortData(payload, access, true); break;
            case 2: {
                const auto before = ports();
                const uint32_t rc = xcv(nullptr, access, u"DeletePort", payload, nullptr, 0, &needed);
                const auto after = ports();
                // A successful delete removes exactly one port.
                if (rc == 0)
                    FUZZ_CHECK(after.size() + 1 == before.size());
                else
                    FUZZ_CHECK(after == before);
                break;
            }
            case 3: {
                // GetConfigInfo on a port named in the payload, or one made before.
                std::u16string port = asText.substr(0, asText.find(u'\0'));
                const auto list = ports();
                // Bit 1 of access picks an existing port, as random names would rarely match one:
                // access 3 with two ports takes index 1.
                if (!list.empty() && (access & 2)) port = list[access % list.size()];
                std::vector<uint8_t> in(payload.begin() + std::min<size_t>(payload.size(), 2), payload.end());
                std::vector<uint8_t> out;
                // Bit 2 asks for a full-sized buffer; otherwise access itself is the size, which
                // tries small and empty buffers.
                const uint32_t cb = access & 4 ? PortData1::kSize : access;
                const uint32_t rc = xcv(&port, access, u"GetConfigInfo", in, &out, cb, &needed);
                if (rc == 0) FUZZ_CHECK(needed == PortData1::kSize && cb >= needed);
                break;
            }
            case 4: {
                std::vector<uint8_t> out;
                const uint32_t rc = xcv(nullptr, access, u"MonitorUI", payload, &out, access, &needed);
                if (rc == 0) FUZZ_CHECK(needed <= access);
                break;
            }
            case 5: {
                // Any other name: an error, nothing changed.
                const std::u16string name = asText.substr(0, asText.find(u'\0'));
                const auto before = ports();
                xcv(nullptr, access, name, payload, nullptr, 0, &needed);
                // The payload may happen to spell one of the three changing commands, and then the
                // list is allowed to change.
                if (name != u"AddPort" && name != u"ConfigPort" && name != u"DeletePort") FUZZ_CHECK(ports() == before);
                break;
            }
            case 6: {
                // Cut at the first NUL so that validName() judges the same string the monitor
                // reads. info points into name, which therefore has to outlive the call.
                std::u16string name = asText.substr(0, asText.find(u'\0'));
                PORT_INFO_1W info{name.data()};
                const auto before = ports();
                const PM_BOOL ok = monitor()->pfnAddPortEx(nullptr, nullptr, 1, reinterpret_cast<uint8_t*>(&info),
                                                           nullptr);
                if (ok) {
                    FUZZ_CHECK(validName(name));
                    FUZZ_CHECK(ports().size() == before.size() + 1);
                }
                break;
            }
            case 7: {
                // EnumPorts at both levels, into a buffer of the given size.
                const uint32_t level = 1 + (access & 1);
                std::vector<uint8_t> buf(len);
                uint32_t returned = 0;
                const PM_BOOL ok = monitor()->pfnEnumPorts(nullptr, nullptr, level, buf.empty() ? nullptr : buf.data(),
                                                           uint32_t(buf.size()), &needed, &returned);
                // An empty buffer must fail even when there are no ports to list, and needed is
                // compared on failure as well as on success.
                FUZZ_CHECK(ok == (!buf.empty() && needed <= buf.size()));
                break;
            }
            default: {
                // The control file for a user and document named in the payload; the
                // host is this machine's name, which is not outside input.
                static const std::u16string hosts[] = {u"", u"ws01", u"B\u00fcro-PC-mit-einem-sehr-langen-Namen"};
                // The split ignores surrogate pairs, so a pair across the middle leaves half in
                // each name. Five units give a user of 2 and a document of 3.
                const size_t half = asText.size() / 2;
                checkControl(access * 7919u, hosts[access % 3], asText.substr(0, half), asText.substr(half));
                break;
            }
        }
    }
    return 0;
}
