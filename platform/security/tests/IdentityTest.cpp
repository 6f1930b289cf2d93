/*
 * Checks the mapping between Unix users and groups and Windows-style SIDs, account names, tokens
 * and per-thread impersonation. The tests go from plain SID parsing, through uid and gid
 * conversion and name lookup, to tokens built from an Identity. Each test runs on the fixture's
 * own TempRoot, and settings such as the machine GUID, the domain or the administrators group are
 * written to the registry before the call that depends on them. Several tests also need the host
 * to have a "daemon" account and no account with uid 3999999.
 */
#include "platform/security/Identity.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <thread>
#include <unistd.h>

#include "platform/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/system/System.h"
#include "testing/TempRoot.h"

using namespace platform::security;
using platform::win::ERROR_NONE_MAPPED;
using platform::win::ERROR_SUCCESS;
namespace reg = platform::registry;

namespace {

class IdentityTest : public ::testing::Test {
protected:
    quorvel::testing::TempRoot root;

    // Stores a REG_SZ value as UTF-16 little-endian bytes with the terminating NUL included:
    // u"WS042" becomes 6 units and 12 bytes. A failed ASSERT leaves this helper only, so the
    // calling test goes on after it.
    static void setMachineString(const char16_t* key, const char16_t* name, std::u16string value) {
        reg::Key k;
        ASSERT_EQ(reg::createKey(reg::HKEY_LOCAL_MACHINE, key, reg::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
        std::vector<uint8_t> bytes;
        for (const char16_t c : value + u'\0') {
            bytes.push_back(uint8_t(c));
            bytes.push_back(uint8_t(c >> 8));
        }
        ASSERT_EQ(k.setValue(name, reg::REG_SZ, bytes.data(), uint32_t(bytes.size())), ERROR_SUCCESS);
    }
};

}  // namespace

TEST_F(IdentityTest, SidTextAndBinaryForms) {
    // These strings are already in canonical form, so toString() must give back the same text. The
    // authority above 32 bits is written in hexadecimal, and the last entry has 15
    // sub-authorities, the most a SID may hold.
    const char* good[] = {"S-1-5-18", "S-1-1-0", "S-1-5-32-544", "S-1-5-21-1-2-3-1001", "S-1-0x123456789ABC-7",
                          "S-1-22-2-4294967295", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"};
    for (const char* text : good) {
        SCOPED_TRACE(text);
        const auto sid = Sid::parse(std::string_view(text));
        ASSERT_TRUE(sid.has_value());
        EXPECT_EQ(sid->toString(), text);
        const auto bytes = sid->toBinary();
        EXPECT_EQ(bytes.size(), sid->binarySize());
        size_t used = 0;
        EXPECT_EQ(Sid::fromBinary(bytes.data(), bytes.size(), &used), sid);
        EXPECT_EQ(used, bytes.size());
        // One byte less than the SID needs must be refused, not read past the end.
        EXPECT_FALSE(Sid::fromBinary(bytes.data(), bytes.size() - 1).has_value());
    }
    // The leading letter is accepted in either case, here through the UTF-16 overload.
    EXPECT_EQ(Sid::parse(std::u16string_view(u"s-1-5-18")), wellknown::localSystem());
    EXPECT_EQ(Sid::parse(std::string_view("S-1-5"))->subAuthorities().size(), 0u);  // NT AUTHORITY itself
    // The limits just missed: 4294967296 is 2^32 and does not fit a sub-authority, 0x1000000000000
    // is 2^48 and does not fit the six-byte authority, and the long entry has 16 sub-authorities.
    // "+1" guards against number parsers that take a sign.
    const char* bad[] = {"", "S-1", "S-1-", "S-2-5-18", "S-1--18", "S-1-5-18-", "X-1-5-18", "S-1-5-4294967296",
                         "S-1-0x1000000000000-1", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-+1"};
    for (const char* text : bad) EXPECT_FALSE(Sid::parse(std::string_view(text)).has_value()) << text;
    // Binary layout: revision, count, authority big-endian, sub-authorities little-endian.
    EXPECT_EQ(wellknown::administrators().toBinary(),
              (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}));
}

TEST_F(IdentityTest, UidsAndGidsRoundTripThroughSids) {
    EXPECT_EQ(sidForUid(0), wellknown::localSystem());
    EXPECT_EQ(uidFromSid(wellknown::localSystem()), 0u);
    const Sid machine = machineSid();
    EXPECT_EQ(machine.authority(), 5u);
    ASSERT_EQ(machine.subAuthorities().size(), 4u);
    EXPECT_EQ(machine.subAuthorities()[0], 21u);
    // The last two values lie at the edge of the RID range. With the offset of 1000 seen below,
    // 4294966295 becomes 4294967295, the largest RID, while 4294967290 would pass 32 bits and must
    // still come back unchanged.
    for (const uint32_t uid : {1u, 1000u, 65534u, 0xFFFFFFFFu - 1000u, 0xFFFFFFFFu - 5u}) {
        const Sid sid = sidForUid(uid);
        EXPECT_EQ(uidFromSid(sid), uid) << sid.toString();
        EXPECT_EQ(Sid::parse(std::string_view(sid.toString())), sid);
        // A user SID must not read as a group as well, or a uid could match an entry meant for a
        // gid.
        EXPECT_FALSE(gidFromSid(sid).has_value());
    }
    EXPECT_EQ(sidForUid(1000).toString(), machine.toString() + "-2000");
    // Groups live under S-1-22-2 with the gid unchanged, and gid 0 gets no special SID, unlike uid
    // 0.
    for (const uint32_t gid : {0u, 7u, 100000u}) {
        EXPECT_EQ(sidForGid(gid).toString(), "S-1-22-2-" + std::to_string(gid));
        EXPECT_EQ(gidFromSid(sidForGid(gid)), gid);
        EXPECT_FALSE(uidFromSid(sidForGid(gid)).has_value());
    }
    EXPECT_FALSE(uidFromSid(wellknown::administrators()).has_value());
    // The RID alone would mean uid 1000, but the three numbers before it are not this machine's,
    // so no local uid may come out.
    EXPECT_FALSE(uidFromSid(Sid(5, {21, 1, 2, 3, 2000})).has_value()) << "another machine's account";
}

TEST_F(IdentityTest, MachineSidFollowsTheConfiguredMachineGuid) {
    // The first twelve bytes of the GUID, in the order they are written, give three little-endian
    // numbers: 01 02 03 04 is 0x04030201, or 67305985. The last four bytes do not appear in the
    // expected SID.
    setMachineString(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid", u"01020304-0506-0708-090a-0b0c0d0e0f10");
    EXPECT_EQ(machineSid().toString(), "S-1-5-21-67305985-134678021-202050057");
    EXPECT_EQ(machineSid(), machineSid());
}

TEST_F(IdentityTest, WellKnownAccountNames) {
    struct Case {
        Sid sid;
        const char16_t* name;
        const char16_t* domain;
    };
    const Case cases[] = {
        {wellknown::localSystem(), u"SYSTEM", u"NT AUTHORITY"},
        {wellknown::everyone(), u"Everyone", u""},
        {wellknown::administrators(), u"Administrators", u"BUILTIN"},
        {wellknown::users(), u"Users", u"BUILTIN"},
        {wellknown::guests(), u"Guests", u"BUILTIN"},
        {wellknown::authenticatedUsers(), u"Authenticated Users", u"NT AUTHORITY"},
        {wellknown::creatorOwner(), u"CREATOR OWNER", u""},
        {wellknown::interactive(), u"INTERACTIVE", u"NT AUTHORITY"},
    };
    for (const Case& c : cases) {
        Account account;
        ASSERT_EQ(lookupAccountSid(c.sid, account), ERROR_SUCCESS) << c.sid.toString();
        EXPECT_EQ(account.name, c.name);
        EXPECT_EQ(account.domain, c.domain);
        Sid back;
        // The name is looked up without its domain, so these names must resolve on their own.
        ASSERT_EQ(lookupAccountName(c.name, back), ERROR_SUCCESS);
        EXPECT_EQ(back, c.sid);
    }
    Sid sid;
    // A domain prefix is accepted when it belongs to the name, and letter case does not matter.
    EXPECT_EQ(lookupAccountName(u"NT AUTHORITY\\system", sid), ERROR_SUCCESS);
    EXPECT_EQ(sid, wellknown::localSystem());
    // Everyone has an empty domain, so a BUILTIN prefix must make the lookup fail instead of being
    // ignored.
    EXPECT_EQ(lookupAccountName(u"BUILTIN\\Everyone", sid), ERROR_NONE_MAPPED);
    EXPECT_EQ(lookupAccountName(u"no-such-account-quorvel", sid), ERROR_NONE_MAPPED);
    EXPECT_EQ(lookupAccountName(u"", sid), ERROR_NONE_MAPPED);
    Account account;
    EXPECT_EQ(lookupAccountSid(Sid(5, {21, 1, 2, 3, 2000}), account), ERROR_NONE_MAPPED);
    // The SID has the right machine part, but no account stands behind the uid.
    EXPECT_EQ(lookupAccountSid(sidForUid(3999999), account), ERROR_NONE_MAPPED);
}

TEST_F(IdentityTest, LocalAccountsUseTheConfiguredDomainOrTheComputerName) {
    setMachineString(u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName", u"WS042");
    EXPECT_EQ(platform::system::computerName(), u"WS042");
    // With no domain configured the primary domain is empty, and the account domain falls back to
    // the computer name.
    EXPECT_EQ(primaryDomain(), u"");
    EXPECT_EQ(accountDomain(), u"WS042");

    // An account that every Debian system has.
    passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    // The uid is copied at once because getpwnam() returns static storage that a later lookup may
    // overwrite.
    const uint32_t uid = daemon->pw_uid;
    Account account;
    ASSERT_EQ(lookupAccountSid(sidForUid(uid), account), ERROR_SUCCESS);
    EXPECT_EQ(account.name, u"daemon");
    EXPECT_EQ(account.domain, u"WS042");
    EXPECT_EQ(account.type, SidType::User);

    setMachineString(u"SOFTWARE\\Quorvel\\Platform", u"Domain", u"CORP");
    EXPECT_EQ(primaryDomain(), u"CORP");
    ASSERT_EQ(lookupAccountSid(sidForUid(uid), account), ERROR_SUCCESS);
    EXPECT_EQ(account.domain, u"CORP");

    Sid sid;
    // The domain is now CORP, yet the computer name stays a valid prefix. The name@domain form and
    // a different letter case must reach the same account.
    for (const char16_t* name : {u"daemon", u"CORP\\daemon", u"daemon@corp", u"Daemon", u"WS042\\daemon"}) {
        ASSERT_EQ(lookupAccountName(name, sid), ERROR_SUCCESS) << std::string(name, name + 4);
        EXPECT_EQ(sid, sidForUid(uid));
    }
    EXPECT_EQ(lookupAccountName(u"OTHER\\daemon", sid), ERROR_NONE_MAPPED);
    // The Unix name root leads to the same SID as uid 0, not to a SID under the machine's own.
    EXPECT_EQ(lookupAccountName(u"root", sid), ERROR_SUCCESS);
    EXPECT_EQ(sid, wellknown::localSystem());

    // Unix groups.
    ASSERT_EQ(lookupAccountName(u"Unix Group\\daemon", sid, &account), ERROR_SUCCESS);
    ASSERT_TRUE(gidFromSid(sid).has_value());
    ASSERT_EQ(lookupAccountSid(sid, account), ERROR_SUCCESS);
    EXPECT_EQ(account.name, u"daemon");
    EXPECT_EQ(account.domain, u"Unix Group");
}

TEST_F(IdentityTest, TokensHoldTheGroupsOfTheirKind) {
    Identity who;
    who.uid = 1200;
    who.gid = 300;
    who.groups = {301, 302};
    // The token is built from the numbers in the Identity, so uid 1200 needs no account on the
    // host.
    const Token token(who);
    EXPECT_EQ(token.user(), sidForUid(1200));
    for (const Sid& sid : {wellknown::everyone(), wellknown::authenticatedUsers(), wellknown::users(),
                           wellknown::interactive(), sidForGid(300), sidForGid(301), sidForGid(302)}) {
        EXPECT_TRUE(token.contains(sid)) << sid.toString();
    }
    EXPECT_FALSE(token.contains(wellknown::administrators()));
    EXPECT_FALSE(token.privileged());

    // A default Identity has uid 0 and therefore yields the LocalSystem token. This local variable
    // hides the fixture's member of the same name.
    const Token root{Identity{}};
    EXPECT_TRUE(root.privileged());
    EXPECT_EQ(root.user(), wellknown::localSystem());
    EXPECT_TRUE(root.contains(wellknown::administrators()));

    Identity nobody;
    // Uid 65534 becomes a guest and anonymous, and it loses Everyone too, so an entry that grants
    // to Everyone does not reach it.
    nobody.uid = nobody.gid = 65534;
    const Token guest(nobody);
    EXPECT_TRUE(guest.contains(wellknown::guests()));
    EXPECT_TRUE(guest.contains(wellknown::anonymous()));
    EXPECT_FALSE(guest.contains(wellknown::everyone()));
    EXPECT_FALSE(guest.contains(wellknown::authenticatedUsers()));
}

TEST_F(IdentityTest, ImpersonationIsPerThreadAndMovesTheCurrentUserHive) {
    const Identity self = processIdentity();
    EXPECT_EQ(self.uid, ::geteuid());
    EXPECT_FALSE(isImpersonating());
    {
        Identity user;
        user.uid = 4321;
        user.gid = 4321;
        // The scope changes what this thread reports as its identity, and the registry's
        // current-user uid has to follow it.
        ImpersonationScope scope(user);
        EXPECT_TRUE(isImpersonating());
        EXPECT_EQ(currentIdentity().uid, 4321u);
        EXPECT_EQ(reg::currentUserUid(), 4321u);
        EXPECT_EQ(loggedOnUid(), 4321u);
        EXPECT_FALSE(hasPrivileges());
        {
            // Scopes nest: when the inner one ends, the outer identity must come back, not that of
            // the process.
            ImpersonationScope inner(identityForUid(0));
            EXPECT_EQ(currentIdentity().uid, 0u);
            EXPECT_EQ(reg::currentUserUid(), 0u);
        }
        EXPECT_EQ(currentIdentity().uid, 4321u);
        EXPECT_EQ(reg::currentUserUid(), 4321u);

        // A thread started during impersonation begins with the process identity; nothing is
        // inherited from the thread that created it.
        std::thread other([&] {
            EXPECT_FALSE(isImpersonating());
            EXPECT_EQ(currentIdentity().uid, self.uid);
        });
        other.join();

        // An early revert must take effect at once, and the scope's destructor later must leave
        // the process identity in place.
        scope.revert();
        EXPECT_FALSE(isImpersonating());
        EXPECT_EQ(reg::currentUserUid(), self.uid);
    }
    EXPECT_EQ(currentIdentity().uid, self.uid);

    std::u16string user, domain;
    {
        ImpersonationScope scope(identityForUid(0));
        ASSERT_TRUE(getTokenUserAndDomain(user, domain));
        EXPECT_EQ(user, u"SYSTEM");
        EXPECT_EQ(domain, u"NT AUTHORITY");
        ASSERT_TRUE(getLoggedOnUser(user, domain));
        EXPECT_EQ(user, u"SYSTEM");
    }
    {
        Identity unknown;
        unknown.uid = 3999999;
        ImpersonationScope scope(unknown);
        // The lookup must fail and also clear the name, which still holds "SYSTEM" from the block
        // above.
        EXPECT_FALSE(getLoggedOnUser(user, domain));
        EXPECT_TRUE(user.empty());
    }
}

TEST_F(IdentityTest, AccountIdentitiesCarryTheirGroups) {
    passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const Identity who = identityForUid(daemon->pw_uid);
    EXPECT_EQ(who.gid, daemon->pw_gid);
    // The primary group must also be among the groups, so a membership test needs to look in one
    // place.
    EXPECT_NE(std::find(who.groups.begin(), who.groups.end(), daemon->pw_gid), who.groups.end());
    const Identity none = identityForUid(3999999);
    // With no account to ask, the gid takes the number of the uid and the group list stays empty.
    EXPECT_EQ(none.gid, 3999999u);
    EXPECT_TRUE(none.groups.empty());
}

TEST_F(IdentityTest, AUidWithoutAnAccountIsNoAuthenticatedUser) {
    const Identity none = identityForUid(3999999);
    EXPECT_TRUE(none.noAccount);
    const Token token(none);
    EXPECT_FALSE(token.contains(wellknown::authenticatedUsers()));
    EXPECT_FALSE(token.contains(wellknown::users()));
    EXPECT_FALSE(token.contains(wellknown::interactive()));
    EXPECT_TRUE(token.contains(wellknown::anonymous()));
    // Such a token keeps Everyone, unlike the one for uid 65534, but gets none of the groups that
    // stand for a real account.
    EXPECT_TRUE(token.contains(wellknown::everyone()));

    passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const Identity account = identityForUid(daemon->pw_uid);
    EXPECT_FALSE(account.noAccount);
    EXPECT_TRUE(Token(account).contains(wellknown::authenticatedUsers()));
    EXPECT_FALSE(processIdentity().noAccount);
}

TEST_F(IdentityTest, AdministratorsAreRootAndMembersOfTheConfiguredGroup) {
    passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    Identity member = identityForUid(daemon->pw_uid);
    member.groups.push_back(27);  // "sudo" on Debian; looked up by name below
    // The name is read from the host's group database, so the test does not depend on what group
    // 27 is called.
    group* admins = ::getgrgid(27);
    ASSERT_NE(admins, nullptr);
    const std::u16string adminGroup(admins->gr_name, admins->gr_name + std::strlen(admins->gr_name));
    // This identity has the group number but no account, which shows that membership alone is not
    // enough.
    Identity stranger = identityForUid(3999999);
    stranger.groups.push_back(27);

    EXPECT_TRUE(isAdministrator(identityForUid(0)));
    EXPECT_FALSE(isAdministrator(member));  // no group is configured
    setMachineString(u"SOFTWARE\\Quorvel\\Platform", u"AdministratorsGroup", adminGroup);
    EXPECT_TRUE(isAdministrator(member));
    EXPECT_FALSE(isAdministrator(identityForUid(daemon->pw_uid)));  // not a member
    EXPECT_FALSE(isAdministrator(stranger));                         // no account
    // A configured name that matches no group must grant nothing, and the earlier setting must not
    // linger.
    setMachineString(u"SOFTWARE\\Quorvel\\Platform", u"AdministratorsGroup", u"no-such-group-here");
    EXPECT_FALSE(isAdministrator(member));
}
