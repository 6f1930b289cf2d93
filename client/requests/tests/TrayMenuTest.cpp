/*
 * Checks the tray menu: which entries the settings produce, what the default action starts, and
 * where each command goes. A TrayMenuModel is built from settings and passed with a set of
 * services to the command functions, so the tests see the effects through counters, a recording UI
 * and two fake servers. The log-out state is a global, authenticatedBySession, which the command
 * test sets and resets itself.
 */
#include <gtest/gtest.h>

#include "client/requests/Authentication.h"
#include "client/requests/TrayMenu.h"
#include "client/requests/tests/RecordingUi.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::tray;
using requests_test::RecordingUi;

namespace {
// Reduces the entries to their command numbers, in menu order, so one comparison covers both the
// selection and the numbering.
std::vector<uint32_t> commands(const TrayMenuModel& m, bool authenticated) {
    std::vector<uint32_t> out;
    for (const auto& e : m.entries(authenticated)) out.push_back(e.command);
    return out;
}
}  // namespace

// Numbers are given out from 48007 to the entries present, not fixed per function: billing is
// 48009 in the full menu but 48007 when alone. Log-out needs an authenticated user and comes last,
// so its absence shifts no other number.
TEST(TrayMenu, ItemsNumberedInOrderFromSeven) {
    TrayMenuSettings all;
    all.search = all.selfService = all.billing = all.logout = true;
    TrayMenuModel m(all);
    EXPECT_EQ(commands(m, true), (std::vector<uint32_t>{48007, 48008, 48009, 48010}));
    EXPECT_EQ(commands(m, false), (std::vector<uint32_t>{48007, 48008, 48009}));
    EXPECT_EQ(m.entries(true)[3].text, u"Log out from Quorvel");
    EXPECT_FALSE(m.billingOnly());
    EXPECT_TRUE(m.searchItemShown());

    TrayMenuSettings billing;
    billing.billing = true;
    TrayMenuModel b(billing);
    EXPECT_EQ(commands(b, true), (std::vector<uint32_t>{48007}));
    EXPECT_TRUE(b.billingOnly());

    TrayMenuSettings mode2 = all;
    // Mode 2 empties the menu although every item is switched on, and the model's other questions
    // then answer no as well. Mode 7, further down, keeps the billing entry.
    mode2.trayIconMode = 2;
    TrayMenuModel empty(mode2);
    EXPECT_TRUE(empty.entries(true).empty());
    EXPECT_FALSE(empty.billingOnly());
    EXPECT_FALSE(empty.searchItemShown());

    TrayMenuSettings mode7 = billing;
    mode7.trayIconMode = 7;
    EXPECT_EQ(TrayMenuModel(mode7).entries(false).size(), 1u);
}

// Billing starts only when it is the sole entry; with search beside it, search starts instead; an
// empty menu does nothing. Hence one run of each after three calls.
TEST(TrayMenu, DefaultAction) {
    int billingRuns = 0, searchRuns = 0;
    TrayCommandServices s;
    s.openBilling = [&] { ++billingRuns; };
    s.startSearch = [&] { ++searchRuns; };
    TrayMenuSettings billing;
    billing.billing = true;
    onTrayDefaultAction(TrayMenuModel(billing), s);
    TrayMenuSettings both = billing;
    both.search = true;
    onTrayDefaultAction(TrayMenuModel(both), s);
    TrayMenuSettings none;
    none.trayIconMode = 2;
    onTrayDefaultAction(TrayMenuModel(none), s);
    EXPECT_EQ(billingRuns, 1);
    EXPECT_EQ(searchRuns, 1);
}

TEST(TrayMenu, CommandsGoToTheirServers) {
    quorvel::testing::TempRoot root;
    // Two servers, so that a command sent to the wrong one shows: log-out belongs to the default
    // server, self-service to the active one.
    quorvel::testing::FakePrintServer defaultServer, activeServer;
    ASSERT_TRUE(defaultServer.start());
    ASSERT_TRUE(activeServer.start());
    const std::u16string key = u"SOFTWARE\\Quorvel\\Servers\\{active}";
    RegKey k;
    // The active server is found through the registry: ActiveServer in the user's key names a
    // record below Servers, which holds ip and port. The default server's address is given
    // directly in the services.
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, key, 0xF003F, k), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", u"127.0.0.1"));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", activeServer.port()));
    RegKey user;
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", 0xF003F, user), 0u);
    ASSERT_TRUE(regWriteString(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"ActiveServer", u"{active}"));

    RecordingUi ui;
    TrayCommandServices s;
    s.ui = &ui;
    s.defaultServerHost = "127.0.0.1";
    s.defaultServerPort = defaultServer.port();
    s.currentToken = [] { return std::string("default-tok"); };
    s.tokenForServer = [](const std::u16string& server) {
        // Copies unit by unit, which is right only for ASCII names such as "{active}".
        return "tok-of-" + std::string(server.begin(), server.end());
    };
    int billingRuns = 0;
    s.openBilling = [&] { ++billingRuns; };
    TrayMenuSettings all;
    all.search = all.selfService = all.billing = all.logout = true;
    TrayMenuModel menu(all);

    // 48000 and 48006 lie below the first entry and must do nothing; 48009 is billing, the third
    // entry of the full menu.
    onTrayMenuCommand(menu, s, 48000);
    onTrayMenuCommand(menu, s, 48006);
    onTrayMenuCommand(menu, s, 48009);
    EXPECT_EQ(billingRuns, 1);

    // The log-out entry exists only for an authenticated user; a log-out that succeeds clears the
    // flag.
    authenticatedBySession = true;
    onTrayMenuCommand(menu, s, 48010);
    EXPECT_FALSE(authenticatedBySession);
    // The log-out is one-way: the server records it when it has read it.
    ASSERT_TRUE(defaultServer.waitForRequests(1, std::chrono::seconds(20)));
    ASSERT_EQ(defaultServer.requests().size(), 1u);
    EXPECT_EQ(defaultServer.requests()[0].command, 57);
    EXPECT_EQ(defaultServer.requests()[0].text("token"), "default-tok");

    onTrayMenuCommand(menu, s, 48008);
    ASSERT_TRUE(activeServer.waitForRequests(1, std::chrono::seconds(20)));
    EXPECT_EQ(activeServer.requests()[0].command, 31);
    EXPECT_EQ(activeServer.requests()[0].text("commandText"), "SELFSERVICE");
    EXPECT_EQ(activeServer.requests()[0].text("token"), "tok-of-{active}");
    EXPECT_TRUE(ui.boxes.empty());

    authenticatedBySession = true;
    // With the server gone the same command must fail: the flag is kept and one box carrying the
    // number 12215 tells the user.
    defaultServer.stop();
    onTrayMenuCommand(menu, s, 48010);
    EXPECT_TRUE(authenticatedBySession);  // stays set on a failed log-out
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_NE(ui.boxes[0].text.find(u"12215"), std::u16string::npos);
    // The flag is global and outlives this test, so it is put back for those that follow in the
    // same process.
    authenticatedBySession = false;
}
