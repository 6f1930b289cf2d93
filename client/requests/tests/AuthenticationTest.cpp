/*
 * Tests the Kerberos and plain-text log-in actions, and the code page and wipe helpers, against a
 * fake print server on the loopback address. AuthFixture connects a scripted prompt, a scripted
 * Kerberos backend and a recording UI to the services under test. A typical test adjusts the
 * script, runs an action, and then checks the requests the server recorded, the boxes shown and
 * the global authenticatedBySession flag. The last test swaps the scripted backend for the real
 * library.
 */
#include <gtest/gtest.h>

#include <deque>

#include "client/requests/Authentication.h"
#include "client/requests/tests/RecordingUi.h"
#include "libs/kerbauth/src/Kerberos.h"
#include "libs/kerbauth/tests/KrbTestEnv.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/CQVLCommClass.h"

using namespace quorvel::tray;
using requests_test::RecordingUi;

namespace {

// Stands in for the credential dialog: it hands out the preset user and password and counts its
// calls, so tests can tell whether and how often the user was asked.
class ScriptedPrompt : public CredentialPrompt {
public:
    bool confirm = true;
    std::u16string user = u"anna";
    std::u16string password = u"secret";
    int calls = 0;
    std::u16string lastCaption;
    bool prompt(const std::u16string& caption, const std::u16string&, std::u16string& u,
                std::u16string& p) override {
        ++calls;
        lastCaption = caption;
        // A cancelled prompt leaves the caller's strings untouched.
        if (!confirm) return false;
        u = user;
        p = password;
        return true;
    }
};

// Steps of the Kerberos library as the test scripts them.
struct KerberosScript {
    // The answer of tryAuthenticate. True by default, so a test that changes nothing takes the
    // path without a prompt.
    bool cached = true;
    bool initFails = false;
    bool passwordAccepted = true;
    std::deque<bool> requestFails;  // per createServiceRequest call
    std::string lastUser, lastPassword, lastHost, service;
    int frees = 0;
};

// Keeps only a reference to the script, because the action owns the backend and the tests read the
// recorded values after the action has returned.
class FakeKerberos : public KerberosBackend {
public:
    explicit FakeKerberos(KerberosScript& s) : s_(s) {}
    void init() override {
        if (s_.initFails) throw KerberosException("init failed");
    }
    bool tryAuthenticate() override { return s_.cached; }
    bool authenticate(const char* user, const char* password) override {
        s_.lastUser = user;
        s_.lastPassword = password;
        return s_.passwordAccepted;
    }
    std::vector<uint8_t> createServiceRequest(const std::string& host) override {
        s_.lastHost = host;
        // One entry is used up per call and an empty queue means success, so {true, false} fails
        // the first request and lets the second through.
        const bool fail = !s_.requestFails.empty() && s_.requestFails.front();
        if (!s_.requestFails.empty()) s_.requestFails.pop_front();
        if (fail) throw KerberosException("no ticket");
        // Two fixed bytes that the server should see as "abcd" in ticketHex.
        return {0xAB, 0xCD};
    }
    void freeContext() override { ++s_.frees; }

private:
    KerberosScript& s_;
};

struct AuthFixture {
    // Declared first, so it is created before the other members and destroyed after them.
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    RecordingUi ui;
    ScriptedPrompt prompt;
    KerberosScript kerberos;
    AuthenticationServices services;
    std::string token = "tok";
    trans::ClientRequestAction action;

    AuthFixture() {
        EXPECT_TRUE(server.start());
        services.prompt = &prompt;
        services.ui = &ui;
        // Reads the member at the time of the call, so a test can clear `token` after
        // construction. The lambdas capture `this`, so the fixture must stay where it was built.
        services.currentToken = [this] { return token; };
        services.kerberos = [this](const std::string& name) {
            kerberos.service = name;
            return std::unique_ptr<KerberosBackend>(new FakeKerberos(kerberos));
        };
        services.plainTextDomain = [] { return std::u16string(u"CORP"); };
        action.kind = KerberosAuthentication;
        // For a Kerberos action the reference is the host the ticket is for and the parameter is
        // the service name; the first test checks both.
        action.reference = "printhost.example";
        action.parameter = "qvlsvc";
        action.caption = u"Log in";
        // The flag is global and would otherwise carry over from an earlier test or table case.
        authenticatedBySession = false;
    }
    // The numbers are the Windows version the action is told it runs on; 10.0 is the normal case
    // and 5.0 stands for Windows 2000.
    void kerberosAction(uint32_t major = 10, uint32_t minor = 0) {
        trans::CQVLCommClass comm("127.0.0.1", server.port());
        runKerberosAction(services, PreparedAction{action, action.caption, action.text}, comm, major, minor);
    }
    void plainTextAction() {
        trans::CQVLCommClass comm("127.0.0.1", server.port());
        runPlainTextAction(services, PreparedAction{action, action.caption, action.text}, comm);
    }
    std::vector<quorvel::testing::RecordedRequest> sent(uint16_t command) {
        return requests_test::sentRequests(server, command);
    }
};

}  // namespace

TEST(KerberosAction, CachedTicketSendsTheRequestWithoutPrompt) {
    AuthFixture f;
    f.kerberosAction();
    // The recorded requests are read only after the server has seen one, so a slow reply does not
    // look like a missing report.
    ASSERT_TRUE(f.server.waitForRequests(1, std::chrono::seconds(20)));
    const auto r = f.sent(36);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].number("status"), 0);
    EXPECT_EQ(r[0].text("ticketHex"), "abcd");
    EXPECT_EQ(r[0].text("token"), "tok");
    EXPECT_EQ(f.prompt.calls, 0);
    EXPECT_EQ(f.kerberos.service, "qvlsvc");
    EXPECT_EQ(f.kerberos.lastHost, "printhost.example");
    EXPECT_TRUE(authenticatedBySession);
    EXPECT_TRUE(f.ui.boxes.empty());
}

// The expected codes are 0 for a ticket sent, 1 for a refused password, 2 for a cancelled prompt,
// 3 for Windows 2000 without a cached ticket, and 4 for a library failure. When a cached ticket
// turns out stale, the user is asked once and the request is repeated; a second failure gives 4
// without another prompt.
TEST(KerberosAction, StatusTable) {
    struct Case {
        const char* name;
        std::function<void(AuthFixture&)> setup;
        uint32_t major, minor;
        int status;
        int prompts;
        bool authenticated;
    } cases[] = {
        {"prompt cancelled", [](AuthFixture& f) { f.kerberos.cached = false; f.prompt.confirm = false; }, 10, 0, 2, 1,
         false},
        {"password refused", [](AuthFixture& f) { f.kerberos.cached = false; f.kerberos.passwordAccepted = false; },
         10, 0, 1, 1, false},
        {"password accepted", [](AuthFixture& f) { f.kerberos.cached = false; }, 10, 0, 0, 1, true},
        {"windows 2000", [](AuthFixture& f) { f.kerberos.cached = false; }, 5, 0, 3, 0, false},
        {"stale ticket, one prompt", [](AuthFixture& f) { f.kerberos.requestFails = {true, false}; }, 10, 0, 0, 1,
         true},
        {"fails again after prompt", [](AuthFixture& f) { f.kerberos.requestFails = {true, true}; }, 10, 0, 4, 1,
         false},
        {"library error", [](AuthFixture& f) { f.kerberos.initFails = true; }, 10, 0, 4, 0, false},
    };
    for (const Case& c : cases) {
        // A new fixture for each case brings a new server, script and flag, so the cases do not
        // depend on their order.
        AuthFixture f;
        c.setup(f);
        f.kerberosAction(c.major, c.minor);
        ASSERT_TRUE(f.server.waitForRequests(1, std::chrono::seconds(20))) << c.name;
        const auto r = f.sent(36);
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0].number("status"), c.status) << c.name;
        // A ticket must be present exactly when the status is 0.
        EXPECT_EQ(r[0].text("ticketHex").empty(), c.status != 0) << c.name;
        EXPECT_EQ(f.prompt.calls, c.prompts) << c.name;
        EXPECT_EQ(authenticatedBySession.load(), c.authenticated) << c.name;
        // A failure that reached the server is not also shown to the user.
        EXPECT_TRUE(f.ui.boxes.empty()) << c.name;
    }
}

TEST(KerberosAction, PasswordReachesTheLibraryOnlyInTheCodePage) {
    AuthFixture f;
    f.kerberos.cached = false;
    f.prompt.user = u"J\u00f6rg";
    // For this kind of action `style` carries the code page. In 1252 the letter U+00F6 is the
    // single byte F6, where UTF-8 would need two bytes.
    f.action.style = 1252;
    f.kerberosAction();
    EXPECT_EQ(f.kerberos.lastUser, std::string("J\xF6rg"));
    EXPECT_EQ(f.kerberos.lastPassword, "secret");
}

// The number at the end of the box tells where the action stood: 1 after a cancelled prompt, 2
// after the repeated ticket request failed, 3 with a ticket ready to send, 4 after a library
// error.
TEST(KerberosAction, UndeliveredReportShowsTheStep) {
    struct Case {
        std::function<void(AuthFixture&)> setup;
        const char16_t* suffix;
    } cases[] = {
        {[](AuthFixture& f) { f.kerberos.cached = false; f.prompt.confirm = false; }, u" (1)"},
        {[](AuthFixture& f) { f.kerberos.requestFails = {true, true}; }, u" (2)"},
        {[](AuthFixture&) {}, u" (3)"},
        {[](AuthFixture& f) { f.kerberos.initFails = true; }, u" (4)"},
    };
    for (const Case& c : cases) {
        AuthFixture f;
        c.setup(f);
        // Without a session token the report cannot be delivered, which is what brings up the box.
        f.token.clear();
        f.kerberosAction();
        ASSERT_EQ(f.ui.boxes.size(), 1u) << std::string(c.suffix, c.suffix + 4).size();
        const std::u16string& text = f.ui.boxes[0].text;
        EXPECT_NE(text.find(u"(Error code: 12233)"), std::u16string::npos);
        // The suffix is four characters long: a space, the two brackets and one digit.
        EXPECT_EQ(text.substr(text.size() - 4), c.suffix);
        EXPECT_EQ(f.ui.boxes[0].caption, u"Quorvel");
        // Holds for case 3 as well: a ticket alone does not count as authenticated until the
        // report has been delivered.
        EXPECT_FALSE(authenticatedBySession);
    }
}

TEST(PlainTextAction, SendsEncryptedCredentials) {
    AuthFixture f;
    f.prompt.password = u"";
    f.plainTextAction();
    // Two requests are expected: 58 for the key and 56 with the credentials.
    ASSERT_TRUE(f.server.waitForRequests(2, std::chrono::seconds(20)));
    ASSERT_EQ(f.sent(58).size(), 1u);
    const auto r = f.sent(56);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text("userName"), "anna");
    EXPECT_EQ(r[0].text("password"), ".");  // an empty password is sent as "."
    EXPECT_EQ(r[0].text("domain"), "CORP");
    EXPECT_EQ(r[0].text("token"), "tok");
    EXPECT_TRUE(authenticatedBySession);
    EXPECT_TRUE(f.ui.boxes.empty());
}

TEST(PlainTextAction, RefusedOrCancelled) {
    AuthFixture f;
    // The server answers the credentials with a non-zero code, so both requests are made but the
    // flag stays false.
    f.server.configure([](quorvel::testing::FakeServerScript& s) { s.authenticationCode = 3; });
    f.plainTextAction();
    ASSERT_TRUE(f.server.waitForRequests(2, std::chrono::seconds(20)));
    EXPECT_FALSE(authenticatedBySession);

    // Emptied so that the check below speaks only for the second run. A cancelled prompt must stop
    // the action before even the key is requested.
    f.server.clearRequests();
    f.prompt.confirm = false;
    f.plainTextAction();
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(f.ui.boxes.empty());
}

TEST(PlainTextAction, NoKeyShowsMessage231) {
    AuthFixture f;
    f.server.configure([](quorvel::testing::FakeServerScript& s) {
        // The server drops the connection on the key request. The user then sees 12231, and the
        // credentials must not be sent at all.
        s.faults[58] = quorvel::testing::ReplyFault::close;
    });
    f.plainTextAction();
    ASSERT_EQ(f.ui.boxes.size(), 1u);
    EXPECT_NE(f.ui.boxes[0].text.find(u"12231"), std::u16string::npos);
    EXPECT_TRUE(f.sent(56).empty());
}

TEST(Credentials, CodePageConversionIsBounded) {
    EXPECT_EQ(toCodePage(u"abc", 0), "abc");
    // 65001 is UTF-8, so U+00E5 becomes two bytes.
    EXPECT_EQ(toCodePage(u"\u00e5", 65001), "\xC3\xA5");
    // Code page 1252 has U+00E5 as the byte E5 but lacks the Chinese character, which turns into a
    // question mark.
    EXPECT_EQ(toCodePage(u"\u00e5\u4e2d", 1252), "\xE5?");
    // 3000 characters are cut to 1023 bytes, so long input is shortened and not rejected.
    EXPECT_EQ(toCodePage(std::u16string(3000, u'x'), 0).size(), 1023u);
    std::u16string secret = u"pw";
    wipe(secret);
    EXPECT_TRUE(secret.empty());
}

// The Kerberos library itself, with a realm whose KDC cannot be reached: the
// user is asked, the library fails, and status 4 is reported without a ticket.
TEST(KerberosAction, LibraryWithoutKdcReportsAFailure) {
    // Declared before the fixture because the backend factory below refers to it; it is destroyed
    // last.
    kerbtest::KrbTestEnv env;
    // The configuration names a free loopback port, so no KDC answers there.
    env.writeConfig(quorvel::testing::freeLoopbackPort());
    AuthFixture f;
    f.kerberos.cached = false;
    f.services.kerberos = [&env](const std::string& name) {
        std::unique_ptr<KerberosBackend> b = makeKerberosBackend(name);
        env.useProductCache();
        return b;
    };
    f.prompt.user = u"alice";
    f.kerberosAction();
    // A longer limit than in the other tests, to leave room for the library's attempts to reach
    // the KDC.
    ASSERT_TRUE(f.server.waitForRequests(1, std::chrono::seconds(60)));
    const auto r = f.sent(36);
    ASSERT_EQ(r.size(), 1u);
    // An unreachable KDC counts as a library failure and gives 4, not the 1 of a refused password.
    // The failure comes only after the user was asked, hence the one prompt, unlike the failing
    // init in the status table.
    EXPECT_EQ(r[0].number("status"), 4);
    EXPECT_TRUE(r[0].text("ticketHex").empty());
    EXPECT_EQ(f.prompt.calls, 1);
    EXPECT_FALSE(authenticatedBySession);
}
