// Machine facts from the registry store and /proc.
#include "platform/system/System.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"

namespace platform::system {

namespace reg = platform::registry;

namespace {

// These paths are relative to HKEY_LOCAL_MACHINE, where readValue and writeString open them.
constexpr char16_t kCurrentVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char16_t kWindowsKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Windows";
constexpr char16_t kProductOptionsKey[] = u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr char16_t kEnvironmentKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char16_t kComputerNameKey[] = u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr char16_t kCryptographyKey[] = u"SOFTWARE\\Microsoft\\Cryptography";

// Application key of the machine GUID's keyed hash: fixed, so one machine
// always gets the same GUID, and unrelated to any other use of the id.
constexpr uint8_t kMachineGuidAppKey[16] = {0x5d, 0x1e, 0x93, 0x2a, 0xc4, 0x70, 0x4b, 0x8f,
                                            0xa6, 0x0d, 0x37, 0xe2, 0x91, 0x5c, 0xb8, 0x14};

// A missing key, a refused open and a missing value all give nullopt, so callers fall back alike.
// It asks for the 64-bit view, as writeString does, so that what one writes the other finds.
// `type` means something only when data is returned.
std::optional<std::vector<uint8_t>> readValue(std::u16string_view keyPath, std::u16string_view name,
                                              uint32_t& type) {
    reg::Key key;
    if (reg::openKey(reg::HKEY_LOCAL_MACHINE, keyPath, reg::KEY_QUERY_VALUE | reg::KEY_WOW64_64KEY, key) !=
        win::ERROR_SUCCESS)
        return std::nullopt;
    std::vector<uint8_t> data;
    if (key.getValue(name, &type, data) != win::ERROR_SUCCESS) return std::nullopt;
    return data;
}

std::u16string stringFromBytes(const std::vector<uint8_t>& data) {
    return platform::bytes::ByteReader(data).unitsToNul();
}

// A value of another type counts as absent. REG_EXPAND_SZ text comes back as stored, with its
// variables not expanded.
std::optional<std::u16string> readString(std::u16string_view keyPath, std::u16string_view name) {
    uint32_t type = 0;
    auto data = readValue(keyPath, name, type);
    if (!data || (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) return std::nullopt;
    return stringFromBytes(*data);
}

// The whole text must be a number that fits 32 bits: "19045" gives 19045, while empty text,
// "19045a", "-1" and "4294967296" give nullopt. The check on r.ptr is what refuses trailing
// characters, since from_chars alone would stop at them and succeed.
std::optional<uint32_t> parseDecimal(std::u16string_view s) {
    std::string narrow = text::toUtf8(s, text::substitute);
    uint32_t v = 0;
    auto r = std::from_chars(narrow.data(), narrow.data() + narrow.size(), v);
    if (r.ec != std::errc() || r.ptr != narrow.data() + narrow.size() || narrow.empty()) return std::nullopt;
    return v;
}

// A number stored as DWORD or as decimal text.
std::optional<uint32_t> readNumber(std::u16string_view keyPath, std::u16string_view name) {
    uint32_t type = 0;
    auto data = readValue(keyPath, name, type);
    if (!data) return std::nullopt;
    // A DWORD of any size but 4 bytes falls through to nullopt, so the reader never runs on short
    // data.
    if (type == reg::REG_DWORD && data->size() == 4) {
        return platform::bytes::ByteReader(*data).u32();
    }
    if (type == reg::REG_SZ || type == reg::REG_EXPAND_SZ) return parseDecimal(stringFromBytes(*data));
    return std::nullopt;
}

bool writeString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view value) {
    reg::Key key;
    if (reg::createKey(reg::HKEY_LOCAL_MACHINE, keyPath, reg::KEY_SET_VALUE | reg::KEY_WOW64_64KEY, key) !=
        win::ERROR_SUCCESS)
        return false;
    std::vector<uint8_t> bytes;
    // The terminating zero is stored too, as REG_SZ data by convention counts it in its size.
    platform::bytes::ByteWriter(bytes).units(value).u16(0);
    return key.setValue(name, reg::REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
           win::ERROR_SUCCESS;
}

// An unknown name gives nullopt rather than an "unknown" code, so that osVersion keeps the
// architecture the kernel reported.
std::optional<uint16_t> architectureFromName(std::u16string_view name) {
    const std::u16string upper = text::upper(name);
    if (upper == u"AMD64" || upper == u"X64") return PROCESSOR_ARCHITECTURE_AMD64;
    if (upper == u"X86") return PROCESSOR_ARCHITECTURE_INTEL;
    if (upper == u"ARM64") return PROCESSOR_ARCHITECTURE_ARM64;
    if (upper == u"ARM") return PROCESSOR_ARCHITECTURE_ARM;
    if (upper == u"IA64") return PROCESSOR_ARCHITECTURE_IA64;
    return std::nullopt;
}

std::optional<uint8_t> productTypeFromName(std::u16string_view name) {
    if (text::equalsIgnoreCase(name, u"WinNT")) return VER_NT_WORKSTATION;
    if (text::equalsIgnoreCase(name, u"LanmanNT")) return VER_NT_DOMAIN_CONTROLLER;
    if (text::equalsIgnoreCase(name, u"ServerNT")) return VER_NT_SERVER;
    return std::nullopt;
}

// Prints the bytes in the order given, without the byte swap that a Windows GUID structure has in
// its first three fields. The text takes 36 characters and a zero, which fits the buffer.
std::string formatGuid(const uint8_t bytes[16]) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
}

// Sets the version and variant bits of a random-style UUID and keeps the other 122 bits. If both
// bytes were 0xff, byte 6 would become 0x4f and byte 8 would become 0xbf.
void markVersion4(uint8_t bytes[16]) {
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
}

// Accepts only the bare 8-4-4-4-12 form in either letter case, without braces. The version bits
// are not looked at, so a GUID of another version passes too.
bool isGuidText(std::u16string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

// Reads until the stream ends and does not ask for the size first, because files in /proc report a
// size of zero. A file that opens but is empty gives an empty string, not nullopt.
std::optional<std::string> readFileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Reports the kernel's machine, not what the program was built for.
uint16_t nativeArchitecture() {
    struct utsname u {};
    if (::uname(&u) != 0) return PROCESSOR_ARCHITECTURE_UNKNOWN;
    std::string_view m = u.machine;
    if (m == "x86_64") return PROCESSOR_ARCHITECTURE_AMD64;
    // The exact "arm64" has to be tested before the "arm" prefix below, which would match it as
    // well; "armv7l" is one that only the prefix catches.
    if (m == "aarch64" || m == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
    if (m.starts_with("arm")) return PROCESSOR_ARCHITECTURE_ARM;
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return PROCESSOR_ARCHITECTURE_INTEL;
    if (m == "ia64") return PROCESSOR_ARCHITECTURE_IA64;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

// Each value is looked up on its own, and one that is missing or malformed leaves the default from
// OsVersion. The architecture starts as the kernel's and is replaced only by a registry name that
// architectureFromName knows.
OsVersion osVersion() {
    OsVersion v;
    v.processorArchitecture = nativeArchitecture();
    if (auto n = readNumber(kCurrentVersionKey, u"CurrentMajorVersionNumber")) v.major = *n;
    if (auto n = readNumber(kCurrentVersionKey, u"CurrentMinorVersionNumber")) v.minor = *n;
    if (auto n = readNumber(kCurrentVersionKey, u"CurrentBuildNumber")) v.build = *n;
    if (auto n = readNumber(kWindowsKey, u"CSDVersion")) {
        // The service pack is packed as major in the high byte and minor in the low one: 0x0300,
        // or the text "768", gives 3 and 0.
        v.servicePackMajor = static_cast<uint16_t>((*n >> 8) & 0xFF);
        v.servicePackMinor = static_cast<uint16_t>(*n & 0xFF);
    }
    if (auto s = readString(kProductOptionsKey, u"ProductType")) {
        if (auto t = productTypeFromName(*s)) v.productType = *t;
    }
    if (auto s = readString(kEnvironmentKey, u"PROCESSOR_ARCHITECTURE")) {
        if (auto a = architectureFromName(*s)) v.processorArchitecture = *a;
    }
    return v;
}

// The registry name wins and is only cut to length. The fallback is the host name up to its first
// dot, in upper case, so "web01.example.org" becomes "WEB01"; if that call fails the result is
// empty.
std::u16string computerName() {
    if (auto s = readString(kComputerNameKey, u"ComputerName"); s && !s->empty()) {
        return s->substr(0, kMaxComputerNameLength);
    }
    char host[256] = {};
    // One byte less than the buffer is offered, so the name ends in a zero even if it was cut.
    if (::gethostname(host, sizeof host - 1) != 0) return u"";
    std::string name(host);
    name = name.substr(0, name.find('.'));
    // The cast matters: toupper is undefined for a negative char, which bytes above 0x7f can be.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.size() > kMaxComputerNameLength) name.resize(kMaxComputerNameLength);
    return text::toUtf16(name, text::substitute);
}

// Derives a stable GUID by taking HMAC-SHA256 with the machine id as key and the application key
// as message, then keeping the first 16 bytes. The same id thus always gives the same GUID without
// showing the id itself. Anything but 32 hex digits, after trailing line ends and spaces are
// dropped, gives nullopt.
std::optional<std::string> machineGuidFromMachineId(std::string_view machineId) {
    while (!machineId.empty() && (machineId.back() == '\n' || machineId.back() == '\r' || machineId.back() == ' '))
        machineId.remove_suffix(1);
    if (machineId.size() != 32) return std::nullopt;
    uint8_t id[16];
    for (size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        auto r = std::from_chars(machineId.data() + i * 2, machineId.data() + i * 2 + 2, v, 16);
        // Both characters must be used up: "4g" parses as 4 but stops at the g, and is refused
        // here.
        if (r.ec != std::errc() || r.ptr != machineId.data() + i * 2 + 2) return std::nullopt;
        id[i] = static_cast<uint8_t>(v);
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned macLen = 0;
    if (!HMAC(EVP_sha256(), id, sizeof id, kMachineGuidAppKey, sizeof kMachineGuidAppKey, mac, &macLen) ||
        macLen < 16)
        return std::nullopt;
    markVersion4(mac);
    return formatGuid(mac);
}

std::u16string machineGuid() { return machineGuid("/etc/machine-id"); }

// Tries three sources in order: a well-formed GUID already in the registry, one derived from the
// machine id file, and a random one. The last two are written back, so later calls find them at
// the first step.
std::u16string machineGuid(const fs::path& machineIdFile) {
    if (auto s = readString(kCryptographyKey, u"MachineGuid"); s && isGuidText(*s)) return *s;

    std::optional<std::string> guid;
    if (auto id = readFileText(machineIdFile)) guid = machineGuidFromMachineId(*id);
    if (!guid) {
        uint8_t bytes[16];
        // Without random bytes the result is empty, and nothing is stored.
        if (RAND_bytes(bytes, sizeof bytes) != 1) return u"";
        markVersion4(bytes);
        guid = formatGuid(bytes);
    }
    std::u16string value = text::toUtf16(*guid, text::substitute);
    // The result of the write is not checked. A derived GUID comes out the same next time anyway,
    // but a random one lasts only if it was stored.
    writeString(kCryptographyKey, u"MachineGuid", value);
    return value;
}

// The kernel gives the boot time as a "btime" line in seconds since 1970, and 6 is the length of
// that prefix with its space. No such line, or a value that is not positive, gives nullopt.
std::optional<std::chrono::system_clock::time_point> lastBootTime() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) == 0) {
            long long secs = 0;
            auto r = std::from_chars(line.data() + 6, line.data() + line.size(), secs);
            if (r.ec != std::errc() || secs <= 0) return std::nullopt;
            return std::chrono::system_clock::from_time_t(static_cast<time_t>(secs));
        }
    }
    return std::nullopt;
}

// Formats local time as a CIM datetime: date and time, six digits of microseconds, then the UTC
// offset in minutes. One hour east of UTC ends in "+060", five hours west in "-300".
std::string wmiDateTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(us / 1000000);
    long micros = static_cast<long>(us % 1000000);
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. At -1
    // microsecond, secs goes from 0 to -1 and micros becomes 999999.
    if (micros < 0) {
        micros += 1000000;
        --secs;
    }
    struct tm tm {};
    localtime_r(&secs, &tm);
    long offsetMinutes = tm.tm_gmtoff / 60;
    char buf[64];
    // The sign is printed apart from the amount, since %03ld would count a minus in its width and
    // turn -60 into "-60" instead of "-060".
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06ld%c%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, offsetMinutes < 0 ? '-' : '+',
                  offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
    return buf;
}

std::string lastBootTimeWmi() {
    auto t = lastBootTime();
    return t ? wmiDateTime(*t) : std::string();
}

// Milliseconds since boot, with time spent suspended included. The fallback clock leaves suspended
// time out on Linux. 12 s and 345678901 ns give 12345.
uint64_t tickCount64() {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Making the directory is best effort: the path is returned even when that fails.
fs::path tempPath() {
    fs::path p = paths::knownFolder(paths::KnownFolder::Temp);
    (void)paths::ensureDir(p);
    return p;
}

std::u16string tempPathWindows() {
    // Called only for its side effect of making the directory.
    tempPath();
    std::u16string p = paths::knownFolderWindowsPath(paths::KnownFolder::Temp);
    if (p.empty() || p.back() != u'\\') p.push_back(u'\\');
    return p;
}

// Counts the CPUs this thread may run on, so a process bound to 2 of 16 gets 2. The online count
// serves when the mask cannot be read, for example because the machine has more CPUs than
// cpu_set_t holds. The result is at least 1.
uint32_t processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint32_t>(n);
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

// Both figures must be found, or the result is false; `out` may then already hold one of them.
bool memoryStatus(MemoryStatus& out) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    bool total = false, available = false;
    while (in >> key >> value) {
        // Takes the rest of the line, the unit if there is one, so that the next read starts at a
        // key.
        std::getline(in, unit);
        if (key == "MemTotal:") {
            out.totalPhysical = value * 1024;
            total = true;
        } else if (key == "MemAvailable:") {
            out.availablePhysical = value * 1024;
            available = true;
        }
    }
    if (!total || !available || out.totalPhysical == 0) return false;
    // The share available is rounded down, so the load is rounded up: with a third available, 33
    // is taken from 100 and the load is 67.
    out.memoryLoad = static_cast<uint32_t>(100 - (out.availablePhysical * 100) / out.totalPhysical);
    return true;
}

// Reads the first line, which sums all CPUs. The figures are running totals since boot, so a load
// needs the difference between two samples. The guest columns after the eighth are left out
// because the kernel already counts them in user and nice.
bool machineCpuTimes(MachineCpuTimes& out) {
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return false;
    // user nice system idle iowait irq softirq steal, in clock ticks.
    uint64_t ticks[8] = {};
    for (uint64_t& t : ticks)
        if (!(in >> t)) return false;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    uint64_t total = 0;
    for (uint64_t t : ticks) total += t;
    // Waiting for I/O counts as idle here, so busy time leaves out both columns.
    const uint64_t idle = ticks[3] + ticks[4];
    out.total100ns = total * 10000000ull / static_cast<uint64_t>(hz);
    out.busy100ns = (total - idle) * 10000000ull / static_cast<uint64_t>(hz);
    return true;
}

// A pid of zero or less means this process. The figures gather in a local copy, so `out` is
// untouched on failure. Only the status file with its thread count is required; the other sources
// may be missing and then leave their fields as they were.
bool processCounters(ProcessCounters& out, int pid) {
    const std::string base = pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    ProcessCounters c;

    auto status = readFileText(base + "/status");
    if (!status) return false;
    std::istringstream lines(*status);
    std::string line;
    uint64_t rssAnon = 0;
    bool haveThreads = false;
    while (std::getline(lines, line)) {
        auto number = [&](const char* prefix, uint64_t& v) {
            const size_t n = std::strlen(prefix);
            if (line.compare(0, n, prefix) != 0) return false;
            std::istringstream(line.substr(n)) >> v;
            return true;
        };
        uint64_t v = 0;
        if (number("Threads:", v)) {
            c.threadCount = static_cast<uint32_t>(v);
            haveThreads = true;
        } else if (number("RssAnon:", v)) {
            rssAnon = v * 1024;
        }
    }
    if (!haveThreads) return false;
    // RssAnon is the stand-by figure, replaced below only if the summary can be read.
    c.privateWorkingSet = rssAnon;
    // Private_Clean + Private_Dirty when the kernel offers the summary.
    if (auto rollup = readFileText(base + "/smaps_rollup")) {
        std::istringstream rl(*rollup);
        uint64_t priv = 0;
        bool found = false;
        while (std::getline(rl, line)) {
            uint64_t v = 0;
            if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
                // Both prefixes are 14 characters long, so one offset serves for either.
                std::istringstream(line.substr(14)) >> v;
                priv += v * 1024;
                found = true;
            }
        }
        // `found` tells a true sum of zero from a summary that opened but gave no such lines.
        if (found) c.privateWorkingSet = priv;
    }

    if (DIR* d = ::opendir((base + "/fd").c_str())) {
        uint32_t n = 0;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
        // Listing the own directory opens a descriptor that shows up in it: with 0, 1 and 2 open,
        // 4 entries are seen and 3 reported.
        c.handleCount = n > 0 && pid <= 0 ? n - 1 : n;  // not the descriptor of this listing
    }

    if (auto stat = readFileText(base + "/stat")) {
        // Fields after the command name, which is in parentheses and may hold spaces.
        auto close = stat->rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(stat->substr(close + 2));
            std::string f;
            uint64_t utime = 0, stime = 0;
            // `i` is the field's number as proc(5) counts them; 14 is user time and 15 is kernel
            // time, both in clock ticks.
            for (int i = 3; i <= 15 && fields >> f; ++i) {
                if (i == 14) std::from_chars(f.data(), f.data() + f.size(), utime);
                if (i == 15) std::from_chars(f.data(), f.data() + f.size(), stime);
            }
            const long ticks = ::sysconf(_SC_CLK_TCK);
            if (ticks > 0) {
                // At 100 ticks a second one tick is 100000 units of 100 ns, so 250 ticks become
                // 25000000, or 2.5 seconds.
                c.userTime100ns = utime * 10000000ull / static_cast<uint64_t>(ticks);
                c.kernelTime100ns = stime * 10000000ull / static_cast<uint64_t>(ticks);
            }
        }
    }
    out = c;
    return true;
}

}  // namespace platform::system
