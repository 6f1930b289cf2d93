/*
 * Checks the machine facts in two ways: values held in the registry are imported as .reg text
 * below a temporary root and then read back through the public calls, while figures of the running
 * machine are checked for plausible ranges and for change between two readings. The registry tests
 * create a TempRoot first and keep it to the end of the scope, so they start without configured
 * values. Imports within a test build on one another, so their order matters. The boot time test
 * changes the process-wide TZ and puts it back afterwards.
 */
#include "platform/system/System.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"

using namespace platform::system;
namespace reg = platform::registry;

namespace {

// Puts the signature line and the blank line of the .reg format before the body, so callers pass
// only keys and values with CRLF line ends. A failed ASSERT leaves this helper only; the calling
// test goes on and fails at its own checks.
void importReg(const std::string& body) {
    const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n" + body;
    ASSERT_EQ(reg::importRegText(text), platform::win::ERROR_SUCCESS) << reg::lastErrorText();
}

// Writes the same file name on each call, so a second call in one test replaces the first id and
// returns an equal path. The temporary stream is closed at the end of its statement, so the
// content is on disk before the path is returned.
std::filesystem::path writeMachineId(const quorvel::testing::TempRoot& root, const std::string& content) {
    auto p = root.path() / "machine-id";
    std::ofstream(p) << content;
    return p;
}

// Lower-case GUID whose third group starts with the version digit 4 and whose fourth starts with
// 8, 9, a or b (the RFC variant bits). Made GUIDs must match it; a configured one need not.
const std::regex kGuidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string narrow(const std::u16string& s) { return platform::text::toUtf8(s, platform::text::substitute); }

}  // namespace

TEST(System, DefaultsAreACurrentWindows10Workstation) {
    quorvel::testing::TempRoot root;
    OsVersion v = osVersion();
    EXPECT_EQ(v.major, 10u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.build, 19045u);
    EXPECT_EQ(v.servicePackMajor, 0);
    EXPECT_EQ(v.servicePackMinor, 0);
    EXPECT_EQ(v.productType, VER_NT_WORKSTATION);
    EXPECT_EQ(v.platformId, VER_PLATFORM_WIN32_NT);
    // The default architecture follows the machine the test runs on, not the AMD64 initializer in
    // OsVersion, so the test also holds on other processors.
    EXPECT_EQ(v.processorArchitecture, nativeArchitecture());
#if defined(__x86_64__)
    EXPECT_EQ(nativeArchitecture(), PROCESSOR_ARCHITECTURE_AMD64);
#endif
}

TEST(System, FactsAreOverriddenFromTheRegistry) {
    quorvel::testing::TempRoot root;
    importReg(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
        "\"CurrentMajorVersionNumber\"=dword:00000006\r\n"
        "\"CurrentMinorVersionNumber\"=dword:00000001\r\n"
        "\"CurrentBuildNumber\"=\"7601\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Windows]\r\n"
        "\"CSDVersion\"=dword:00000102\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n"
        "\"ProductType\"=\"ServerNT\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\r\n"
        "\"PROCESSOR_ARCHITECTURE\"=\"x86\"\r\n");
    OsVersion v = osVersion();
    EXPECT_EQ(v.major, 6u);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.build, 7601u);
    // CSDVersion 0x0102 splits into the high byte 1 for the major and the low byte 2 for the minor
    // service pack.
    EXPECT_EQ(v.servicePackMajor, 1);
    EXPECT_EQ(v.servicePackMinor, 2);
    EXPECT_EQ(v.productType, VER_NT_SERVER);
    EXPECT_EQ(v.processorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);

    // The build now comes as a DWORD instead of text: 0x5867 is 22631. Reading the facts again in
    // the same process must show the new values, so osVersion may not keep its first answer.
    importReg(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
        "\"CurrentBuildNumber\"=dword:00005867\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n"
        "\"ProductType\"=\"LanmanNT\"\r\n");
    v = osVersion();
    EXPECT_EQ(v.build, 22631u);
    EXPECT_EQ(v.productType, VER_NT_DOMAIN_CONTROLLER);
}

TEST(System, MalformedValuesKeepTheDefaults) {
    quorvel::testing::TempRoot root;
    // Four ways to be unusable: two binary bytes where a number is wanted, digits followed by a
    // letter, and two names outside the known lists. The architecture falls back to the native
    // one, the others to the fixed defaults.
    importReg(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
        "\"CurrentMajorVersionNumber\"=hex:01,02\r\n"
        "\"CurrentBuildNumber\"=\"19045x\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n"
        "\"ProductType\"=\"Bogus\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\r\n"
        "\"PROCESSOR_ARCHITECTURE\"=\"MIPS\"\r\n");
    OsVersion v = osVersion();
    EXPECT_EQ(v.major, 10u);
    EXPECT_EQ(v.build, 19045u);
    EXPECT_EQ(v.productType, VER_NT_WORKSTATION);
    EXPECT_EQ(v.processorArchitecture, nativeArchitecture());
}

TEST(System, ComputerNameFromHostOrRegistry) {
    quorvel::testing::TempRoot root;
    // Nothing is configured yet, so this name comes from the host. Its value is unknown to the
    // test, which can check only the form: not empty, at most 15 characters, no dot and no
    // lower-case ASCII letter.
    const std::string name = narrow(computerName());
    ASSERT_FALSE(name.empty());
    EXPECT_LE(name.size(), kMaxComputerNameLength);
    EXPECT_EQ(name.find('.'), std::string::npos);
    for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;

    importReg(
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName]\r\n"
        "\"ComputerName\"=\"WKS-042\"\r\n");
    EXPECT_EQ(computerName(), u"WKS-042");
    importReg(
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName]\r\n"
        "\"ComputerName\"=\"A-VERY-LONG-COMPUTER-NAME\"\r\n");
    // The limit holds for a configured name too: 25 characters are cut to the first 15.
    EXPECT_EQ(computerName(), u"A-VERY-LONG-COM");
}

TEST(System, MachineGuidIsDerivedStoredAndKept) {
    quorvel::testing::TempRoot root;
    const std::string machineId = "0123456789abcdef0123456789abcdef";
    // The file ends in a newline as /etc/machine-id does, while the direct call below gets the
    // bare 32 digits. Equal GUIDs show that the line end has no part in the derivation.
    auto idFile = writeMachineId(root, machineId + "\n");
    const std::string guid = narrow(machineGuid(idFile));
    EXPECT_TRUE(std::regex_match(guid, kGuidForm)) << guid;
    // Compares a string with an optional, which is equal only when the optional holds a value, so
    // a rejected id would fail here too.
    EXPECT_EQ(guid, machineGuidFromMachineId(machineId));
    // The id itself is not readable from the GUID.
    std::string hexOnly;
    for (char c : guid) if (c != '-') hexOnly += c;
    EXPECT_EQ(hexOnly.find(machineId.substr(0, 8)), std::string::npos);

    // Stored: a later call ignores the file.
    auto other = writeMachineId(root, "fedcba9876543210fedcba9876543210");
    // The path is the same as before but its content is new. A GUID derived again would differ, as
    // the comparison of the two ids further down shows, so an equal one must come from the
    // registry.
    EXPECT_EQ(narrow(machineGuid(other)), guid);
    reg::Key key;
    ASSERT_EQ(reg::openKey(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", reg::KEY_READ, key),
              platform::win::ERROR_SUCCESS);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(key.getValue(u"MachineGuid", &type, data), platform::win::ERROR_SUCCESS);
    EXPECT_EQ(type, reg::REG_SZ);
    // REG_SZ data is UTF-16, so 37 units take 74 bytes.
    EXPECT_EQ(data.size(), 74u);  // 36 characters and the terminator

    EXPECT_NE(machineGuidFromMachineId("fedcba9876543210fedcba9876543210"), guid);
    EXPECT_FALSE(machineGuidFromMachineId("xyz"));
    // Has the right length of 32 but ends in g, so the digits are checked as well as the length,
    // which the xyz case covers.
    EXPECT_FALSE(machineGuidFromMachineId("0123456789abcdef0123456789abcdeg"));
}

TEST(System, MachineGuidWithoutMachineIdIsRandomAndAConfiguredOneWins) {
    {
        // The inner scope ends this root before the next one is made, so the random GUID stored
        // here cannot be taken for the configured one below.
        quorvel::testing::TempRoot root;
        const std::string a = narrow(machineGuid(root.path() / "missing"));
        EXPECT_TRUE(std::regex_match(a, kGuidForm)) << a;
        // A random GUID would differ on a second call unless the first had been stored.
        EXPECT_EQ(narrow(machineGuid(root.path() / "missing")), a);
    }
    quorvel::testing::TempRoot root;
    importReg(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography]\r\n"
        "\"MachineGuid\"=\"6B29FC40-CA47-1067-B31D-00DD010662DA\"\r\n");
    // The configured text comes back unchanged: upper case is kept, and its version digit 1 is no
    // obstacle although kGuidForm would reject it. The valid machine-id file is not used.
    EXPECT_EQ(machineGuid(writeMachineId(root, "0123456789abcdef0123456789abcdef")),
              u"6B29FC40-CA47-1067-B31D-00DD010662DA");
}

TEST(System, BootTimeUptimeAndWmiText) {
    auto boot = lastBootTime();
    ASSERT_TRUE(boot);
    const auto now = std::chrono::system_clock::now();
    EXPECT_LT(*boot, now);
    // A wide bound of about twenty years, enough to catch a wrong unit or epoch without depending
    // on the uptime of the machine.
    EXPECT_GT(*boot, now - std::chrono::hours(24 * 365 * 20));
    EXPECT_TRUE(std::regex_match(lastBootTimeWmi(), std::regex("[0-9]{14}\\.000000[+-][0-9]{3}")))
        << lastBootTimeWmi();

    const char* oldTz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // This count of seconds is 2026-12-13 14:07:59 UTC. The added microseconds must appear in full
    // after the dot.
    auto t = std::chrono::system_clock::from_time_t(1797170879) + std::chrono::microseconds(123456);
    EXPECT_EQ(wmiDateTime(t), "20261213140759.123456+000");
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    // POSIX zone text has the opposite sign to WMI: CET-1 is one hour ahead of UTC, so the local
    // hour goes from 14 to 15 and the offset is written +060.
    EXPECT_EQ(wmiDateTime(t), "20261213150759.123456+060");
    // An unset TZ means the system's zone and an empty one does not, so a variable that was
    // missing is removed again rather than set to the empty saved text.
    if (oldTz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    const uint64_t a = tickCount64();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asks for half the time slept, which leaves room for a coarse clock.
    EXPECT_GE(tickCount64(), a + 10);
}

TEST(System, TempFolderBelowTheRoot) {
    quorvel::testing::TempRoot root;
    EXPECT_EQ(tempPathWindows(), u"C:\\Windows\\Temp\\");
    EXPECT_TRUE(std::filesystem::is_directory(tempPath()));
    // Compared as text, hence the normal form on the expected side; no link is resolved.
    EXPECT_EQ(tempPath(), (root.path() / "drives/c/Windows/Temp").lexically_normal());
}

TEST(System, ProcessorMemoryAndProcessFigures) {
    EXPECT_GE(processorCount(), 1u);
    MemoryStatus m;
    ASSERT_TRUE(memoryStatus(m));
    EXPECT_GT(m.totalPhysical, 0u);
    EXPECT_LE(m.availablePhysical, m.totalPhysical);
    EXPECT_LE(m.memoryLoad, 100u);

    // The first of two snapshots. Exactly one descriptor and one thread are added before the
    // second, so the test can demand a difference of one without knowing the absolute counts.
    ProcessCounters before;
    ASSERT_TRUE(processCounters(before));
    int fd = ::open("/proc/self/stat", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    // The thread must still be alive at the second snapshot, so it sleeps in a loop until the flag
    // is set.
    std::thread t([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ProcessCounters during;
    ASSERT_TRUE(processCounters(during));
    stop = true;
    t.join();
    ::close(fd);
    EXPECT_EQ(during.handleCount, before.handleCount + 1);
    EXPECT_EQ(during.threadCount, before.threadCount + 1);
    EXPECT_GT(during.privateWorkingSet, 0u);
    // This number is far above the highest process id Linux gives out, so no such process can
    // exist.
    EXPECT_FALSE(processCounters(before, 0x7FFFFFF0));

    MachineCpuTimes first, second;
    ASSERT_TRUE(machineCpuTimes(first));
    EXPECT_GT(first.total100ns, 0u);
    EXPECT_LE(first.busy100ns, first.total100ns);
    ASSERT_TRUE(machineCpuTimes(second));
    // The counters only add up since boot. Two readings close together may fall in the same clock
    // tick, so equal values are accepted.
    EXPECT_GE(second.total100ns, first.total100ns);
    EXPECT_GE(second.busy100ns, first.busy100ns);
}
