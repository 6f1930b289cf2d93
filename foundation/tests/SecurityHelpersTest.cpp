/*
 * Checks the account, domain and pipe-permission helpers against what the platform security layer
 * reports for the same users. Expected names come from looking up the SID of a uid, and
 * descriptors are judged by running access checks with tokens of several uids. The first test
 * switches identity inside a scope and must leave it before checking its own name again. The
 * second writes the registry value that the domain helper then reads back.
 */
#include "foundation/src/security/SecurityHelpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/WinError.h"
#include "platform/security/Identity.h"
#include "testing/TempRoot.h"

namespace sec = platform::security;

namespace {

// The test framework builds a new fixture for each test, so root_ exists before a test body starts
// and is destroyed after it ends.
class SecurityHelpersTest : public ::testing::Test {
protected:
    quorvel::testing::TempRoot root_;
};

// The first call passes null buffers and must fail while reporting sizes that count the NUL. The
// second fills the buffers and reports lengths without it, so the resizes trim the strings: a name
// of 4 characters goes from 5 units to 4.
std::u16string callTwice(std::u16string* domainOut = nullptr) {
    uint32_t nameLength = 0, domainLength = 0;
    EXPECT_FALSE(getTokenUserAndDomain(nullptr, &nameLength, nullptr, &domainLength));
    EXPECT_GT(nameLength, 1u);
    std::u16string name(nameLength, u'\0'), domain(domainLength, u'\0');
    EXPECT_TRUE(getTokenUserAndDomain(name.data(), &nameLength, domain.data(), &domainLength));
    name.resize(nameLength);
    domain.resize(domainLength);
    if (domainOut) *domainOut = domain;
    return name;
}

TEST_F(SecurityHelpersTest, TokenUserTwoCallProtocolAndImpersonation) {
    sec::Account self;
    ASSERT_EQ(sec::lookupAccountSid(sec::sidForUid(::geteuid()), self), 0u);
    std::u16string domain;
    EXPECT_EQ(callTwice(&domain), self.name);
    EXPECT_EQ(domain, self.domain);

    // A buffer one character short fails and reports the sizes again.
    uint32_t nameLength = static_cast<uint32_t>(self.name.size());
    uint32_t domainLength = 100;
    std::u16string name(nameLength, u'\0'), dom(100, u'\0');
    EXPECT_FALSE(getTokenUserAndDomain(name.data(), &nameLength, dom.data(), &domainLength));
    EXPECT_EQ(nameLength, self.name.size() + 1);

    // The uid must differ from the process's own, or the impersonated name would equal self.name
    // and prove nothing.
    const uint32_t otherUid = ::geteuid() == 65534 ? 0 : 65534;
    sec::Account other;
    // Skipping returns from the test here, after the sizing checks have already run.
    if (sec::lookupAccountSid(sec::sidForUid(otherUid), other) != 0) GTEST_SKIP() << "no account for uid " << otherUid;
    {
        sec::ImpersonationScope scope(sec::identityForUid(otherUid));
        EXPECT_EQ(callTwice(), other.name);
        std::u16string user, userDomain;
        EXPECT_TRUE(getLoggedOnUser(user, userDomain));
        EXPECT_EQ(user, other.name);
    }
    EXPECT_EQ(callTwice(), self.name);
}

TEST_F(SecurityHelpersTest, PrimaryDomainAndAccountSids) {
    EXPECT_EQ(getPrimaryDomain(), u"");
    RegKey key;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Platform", platform::registry::KEY_ALL_ACCESS, key),
              0u);
    key.close();
    regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Platform", u"Domain", u"CORP");
    EXPECT_EQ(getPrimaryDomain(), u"CORP");

    uint32_t error = 0;
    EXPECT_EQ(getAccountSidString(u"Administrators", error), u"S-1-5-32-544");
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(getAccountSidString(u"no-such-account-here", error), u"");
    EXPECT_EQ(error, platform::win::ERROR_NONE_MAPPED);
}

TEST_F(SecurityHelpersTest, DefaultPipeDescriptorGivesGuestsNothing) {
    EXPECT_FALSE(createPipeSecurityDescriptor(nullptr, u""));
    sec::SecurityDescriptor sd;
    ASSERT_TRUE(createPipeSecurityDescriptor(&sd, u""));
    const auto mapping = sec::fileGenericMapping();
    const uint32_t readWrite = sec::GENERIC_READ | sec::GENERIC_WRITE;
    // uid 65534 counts as Anonymous Logon and Guests only.
    EXPECT_EQ(sec::accessCheck(sd, sec::Token(sec::identityForUid(65534)), readWrite, mapping),
              platform::win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(sec::accessCheck(sd, sec::Token(sec::identityForUid(1000)), readWrite, mapping), 0u);
    EXPECT_EQ(sec::accessCheck(sd, sec::Token(sec::identityForUid(0)), readWrite, mapping), 0u);
    // No allowing ACE names Guests.
    for (const sec::Ace& ace : *sd.dacl) {
        if (ace.sid == sec::wellknown::guests()) {
            EXPECT_EQ(ace.type, sec::AceType::AccessDenied);
        }
    }

    sec::SecurityDescriptor custom;
    ASSERT_TRUE(createPipeSecurityDescriptor(&custom, u"D:(A;;GA;;;AN)"));
    EXPECT_EQ(sec::accessCheck(custom, sec::Token(sec::identityForUid(65534)), readWrite, mapping), 0u);
    // The copy shows that a descriptor text that fails to parse leaves the output as it was.
    sec::SecurityDescriptor untouched = custom;
    EXPECT_FALSE(createPipeSecurityDescriptor(&custom, u"D:(X;;;;)"));
    EXPECT_EQ(custom, untouched);
}

}  // namespace
