// The remote client address: the Citrix library first, the remote session's
// own address second, and the event-log entries of each failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "client/core/RemoteClientAddress.h"
#include "foundation/src/logging/EventLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;
namespace ev = platform::eventlog;

namespace {

// A global environment's SetUp runs once, before the first test, so the source name is set by the
// time any test here writes or reads log entries.
struct EventSource : ::testing::Environment {
    void SetUp() override { quorvel::logging::setEventLogSourceName(u"QuorvelClientTest"); }
};
// The pointer exists for its initialiser: registering during static initialisation gets the
// environment in before the tests run. GoogleTest takes ownership and deletes it.
const auto* const eventSource = ::testing::AddGlobalTestEnvironment(new EventSource);

struct Entry {
    uint16_t type;
    uint16_t category;
    std::string text;
};
// Copies the log into plain values with UTF-8 text, so the tests can compare with ordinary strings
// and take a count before and after a step.
std::vector<Entry> entries() {
    std::vector<Entry> out;
    for (const ev::EventRecord& r : ev::readEventLog())
        out.push_back({r.type, r.category, platform::text::toUtf8(r.text(), platform::text::substitute)});
    return out;
}
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<uint8_t> v4Record(const char* address) {
    std::vector<uint8_t> r(24, 0);
    r[0] = 2;
    inet_pton(AF_INET, address, r.data() + 6);
    return r;
}

// The Terminal Services side: a scripted answer, counting the questions.
struct Wts {
    bool ok = true;
    uint32_t error = 0;
    std::vector<uint8_t> record = std::vector<uint8_t>(24, 0);
    int asked = 0;
    RemoteServiceManager::WtsQuery query() {
        // The lambda holds this and reads the fields at each call, so a test can change the answer
        // between two questions. The Wts must therefore outlive the manager, which is why the
        // tests declare it first.
        return [this](std::vector<uint8_t>& r, uint32_t& e) {
            ++asked;
            r = record;
            e = error;
            return ok;
        };
    }
};

// The test library, loaded once more to reach its controls.
struct FakeLibrary {
    // Loading a library that is already loaded gives the same instance, so the answer set here is
    // the one the manager gets, and the counters include the manager's calls.
    platform::process::Module module;
    explicit FakeLibrary(const char* path) { EXPECT_EQ(platform::process::Module::load(path, module), 0u); }
    void answer(const char* text) { module.function<void (*)(const char*)>("fakeWfSetAnswer")(text); }
    int queried() { return *static_cast<int*>(module.symbol("fakeWfQueried")); }
    int freed() { return *static_cast<int*>(module.symbol("fakeWfFreed")); }
};

}  // namespace

// The library path does not exist, so the manager goes on to the session without logging that. Two
// calls ask twice: the address is not cached.
TEST(RemoteClientAddress, WithoutTheCitrixLibraryTheSessionIsAskedQuietly) {
    quorvel::testing::TempRoot root;
    Wts wts;
    wts.record = v4Record("10.1.2.3");
    RemoteServiceManager manager(root.path() / "missing" / kWfapiLibraryName, wts.query());
    EXPECT_EQ(manager.getRemoteClientAddress(), "10.1.2.3");
    EXPECT_EQ(manager.getRemoteClientAddress(), "10.1.2.3");
    EXPECT_EQ(wts.asked, 2);
    // A local session: no client, no entry.
    wts.record.assign(24, 0);
    EXPECT_EQ(manager.getRemoteClientAddress(), "");
    EXPECT_TRUE(entries().empty());
}

// Goes through one good Citrix answer and three unusable ones, checking the fallback, the log and
// the count of released buffers after each.
TEST(RemoteClientAddress, TheCitrixAddressWinsAndEveryBufferIsReleased) {
    quorvel::testing::TempRoot root;
    FakeLibrary fake(TEST_WFAPI);
    ASSERT_TRUE(fake.module.loaded());
    Wts wts;
    wts.record = v4Record("10.9.9.9");
    RemoteServiceManager manager(TEST_WFAPI, wts.query());
    // The counters live in the library and outlast a single manager, so the test compares with
    // their starting values instead of with zero.
    const int queried = fake.queried(), freed = fake.freed();

    fake.answer("v4:10.1.2.3");
    EXPECT_EQ(manager.getRemoteClientAddress(), "10.1.2.3");
    EXPECT_EQ(wts.asked, 0);

    struct Case {
        const char* answer;
        const char* entry;  // the error entry written, if any
        bool released;
    };
    // A failed query hands over no buffer, so nothing is released. An IPv6 answer is passed over
    // without an entry but its buffer still has to be freed; a short one is freed and logged as an
    // error.
    const Case cases[] = {
        {"fail", nullptr, false},
        {"v6", nullptr, true},
        {"short", "bytesReturned != WF_CLIENT_ADDRESS", true},
    };
    // The good answer above already released one buffer. The count then stays at freed + 1 for
    // "fail" and goes to freed + 2 for "v6" and freed + 3 for "short".
    int expectedFreed = freed + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Entries pile up over the cases, so each case looks at the growth of the log.
        const size_t before = entries().size();
        fake.answer(c.answer);
        const int asked = wts.asked;
        EXPECT_EQ(manager.getRemoteClientAddress(), "10.9.9.9");
        EXPECT_EQ(wts.asked, asked + 1);
        if (c.released) ++expectedFreed;
        EXPECT_EQ(fake.freed(), expectedFreed);
        const std::vector<Entry> now = entries();
        ASSERT_EQ(now.size(), before + (c.entry ? 1 : 0));
        if (c.entry) {
            EXPECT_EQ(now.back().type, ev::EVENTLOG_ERROR_TYPE);
            EXPECT_EQ(now.back().category, 3);
            EXPECT_TRUE(endsWith(now.back().text, std::string("\n\n") + c.entry)) << now.back().text;
            EXPECT_NE(now.back().text.find("Function:\tgetClientAddressFromWf\n"), std::string::npos);
        }
    }
    // One good answer and three cases make four queries: a failure does not stop the manager from
    // asking the library again next time.
    EXPECT_EQ(fake.queried(), queried + 4);
}

// This library lacks WFFreeMemory, so the manager uses the session's address instead. The second
// call gives the same address but adds no second warning.
TEST(RemoteClientAddress, AMissingEntryPointIsWarnedOnce) {
    quorvel::testing::TempRoot root;
    Wts wts;
    wts.record = v4Record("10.4.4.4");
    RemoteServiceManager manager(TEST_WFAPI_NOFREE, wts.query());
    EXPECT_EQ(manager.getRemoteClientAddress(), "10.4.4.4");
    EXPECT_EQ(manager.getRemoteClientAddress(), "10.4.4.4");
    const std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, ev::EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(e[0].category, 2);
    EXPECT_TRUE(endsWith(e[0].text, "\n\nCould not load WFFreeMemory")) << e[0].text;
}

// The library is absent and that is not logged, so the two entries expected below can come from
// the session query alone.
TEST(RemoteClientAddress, TerminalServicesFailuresAreEntries) {
    quorvel::testing::TempRoot root;
    Wts wts;
    RemoteServiceManager manager(root.path() / kWfapiLibraryName, wts.query());
    wts.ok = false;
    wts.error = 5;
    EXPECT_EQ(manager.getRemoteClientAddress(), "");
    wts.ok = true;
    // The query succeeds but returns 20 bytes where the record takes 24, so the size check must
    // refuse it before the address is read.
    wts.record = std::vector<uint8_t>(20, 0);
    EXPECT_EQ(manager.getRemoteClientAddress(), "");
    const std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(endsWith(e[0].text, "\n\nWTSQuerySessionInformation failed: 5")) << e[0].text;
    EXPECT_TRUE(endsWith(e[1].text, "\n\nbytesReturned != WTS_CLIENT_ADDRESS")) << e[1].text;
    EXPECT_NE(e[1].text.find("Function:\tgetClientAddressFromWts\n"), std::string::npos);
    for (const Entry& x : e) EXPECT_EQ(x.type, ev::EVENTLOG_ERROR_TYPE);
}

// Converts a host text to a record and back. An IPv4-mapped IPv6 address is reduced to its IPv4
// part; a real IPv6 address keeps family 23 but has no text; a host name is not looked up and
// leaves family 0.
TEST(RemoteClientAddress, SessionAddressRecords) {
    struct Case {
        const char* host;
        uint8_t family;
        const char* text;
    };
    const Case cases[] = {
        {"10.1.2.3", 2, "10.1.2.3"}, {"::ffff:10.1.2.4", 2, "10.1.2.4"}, {"fe80::1", 23, ""},
        {"thin-client.example", 0, ""}, {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::vector<uint8_t> r = clientAddressRecord(c.host);
        ASSERT_EQ(r.size(), 24u);
        EXPECT_EQ(r[0], c.family);
        EXPECT_EQ(clientAddressRecordToText(r.data(), r.size()), c.text);
    }
}
