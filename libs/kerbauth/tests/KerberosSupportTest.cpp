/*
 * Checks the Kerberos helper types without reaching a KDC: how exceptions build their text and
 * number, how message buffers copy bytes, how a caller's name is split, what the factories hand
 * out and when the auth context holder may be destroyed. Most tests work on plain values. The auth
 * context tests open a krb5 context first and let krb5 fill the holder's slot. There the order
 * counts: the auth context has to be freed while the krb5 context is still open.
 */
#include <gtest/gtest.h>

extern "C" {
#include <com_err.h>
}

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "libs/kerbauth/src/Kerberos.h"

namespace {

// Owns a krb5 library context for the length of a test. A failed init leaves ctx null, so the
// destructor skips the free and tests assert on ctx before using it.
struct Krb5Context {
    Krb5Context() {
        if (krb5_init_context(&ctx) != 0) ctx = nullptr;
    }
    ~Krb5Context() {
        if (ctx) krb5_free_context(ctx);
    }
    krb5_context ctx = nullptr;
};

}  // namespace

TEST(KerberosException, MessagesAndCodes) {
    const KerberosException plain("just text");
    EXPECT_STREQ(plain.Message(), "just text");
    EXPECT_EQ(plain.Krb5_ErrorCode(), -1);
    EXPECT_EQ(plain.ErrorCode(), -1);

    // A null text or format becomes an empty string, so Message() stays readable. The cast gives
    // the bare null a pointer type and settles which constructor is meant.
    EXPECT_STREQ(KerberosException(static_cast<const char*>(nullptr)).Message(), "");
    EXPECT_STREQ(KerberosException(nullptr, "x").Message(), "");
    EXPECT_STREQ(KerberosException("while resolving keytab file %s", "/k/tab").Message(),
                 "while resolving keytab file /k/tab");

    // Code 0: no prefix.
    const KerberosException zero(0, "while checking reply");
    EXPECT_STREQ(zero.Message(), "while checking reply");
    // ErrorCode() is the krb5 code less the base of the krb5 error table, -1765328384. Code 0
    // therefore gives 1765328384, and KRB5KDC_ERR_PREAUTH_FAILED, -1765328360, gives 24 below.
    EXPECT_EQ(zero.ErrorCode(), 1765328384);

    // A krb5 code: com_err text, a blank, the text; the protocol number.
    const KerberosException preauth(KRB5KDC_ERR_PREAUTH_FAILED, "while getting initial credentials (TGT)");
    EXPECT_EQ(preauth.Krb5_ErrorCode(), KRB5KDC_ERR_PREAUTH_FAILED);
    EXPECT_EQ(preauth.ErrorCode(), 24);
    const std::string message = preauth.Message();
    EXPECT_EQ(message, std::string(error_message(KRB5KDC_ERR_PREAUTH_FAILED)) +
                           " while getting initial credentials (TGT)");

    const KerberosException formatted(KRB5_EAI_NONAME, "while generating service name for %s", "svc");
    EXPECT_EQ(formatted.ErrorCode(), 241);
    EXPECT_NE(std::string(formatted.Message()).find(" while generating service name for svc"), std::string::npos);

    KerberosException changed("x");
    // Setting the code later changes the numbers but does not rebuild the text, so no com_err
    // prefix appears. Copies carry text and code together.
    changed.setErrorCode(KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN);
    EXPECT_EQ(changed.ErrorCode(), 7);
    EXPECT_STREQ(changed.Message(), "x");
    KerberosException copy = changed;
    EXPECT_EQ(copy.ErrorCode(), 7);
    copy = plain;
    EXPECT_STREQ(copy.Message(), "just text");
    EXPECT_EQ(copy.Krb5_ErrorCode(), -1);

    // Caught through the interface.
    try {
        throw KerberosException("thrown");
    } catch (const IKerberosException& e) {
        EXPECT_STREQ(e.Message(), "thrown");
    }
}

// With an argument the text is a format: percent signs inside the argument stay as they are, and
// "%%" shrinks to "%". With no argument the text is taken literally, so "100%% sure %d" keeps both
// percent signs and its %d reads nothing.
TEST(KerberosException, ArgumentsAreNotFormats) {
    EXPECT_STREQ(KerberosException("host %s", "%s%n%d").Message(), "host %s%n%d");
    EXPECT_STREQ(KerberosException(0, "100%% sure %d").Message(), "100%% sure %d");
    EXPECT_STREQ(KerberosException(0, "100%% of %s", "a").Message(), "100% of a");
}

TEST(KerberosException, LongTextsAreCut) {
    const std::string longText(5000, 'x');
    const KerberosException a(longText.c_str());
    EXPECT_EQ(std::strlen(a.Message()), 1023u);
    const KerberosException b(KRB5KDC_ERR_PREAUTH_FAILED, "%s", longText.c_str());
    EXPECT_EQ(std::strlen(b.Message()), 1023u);
    // The com_err prefix counts towards the same limit of 1023 characters. Its start survives, so
    // the cut falls on the end of the caller's text.
    EXPECT_EQ(std::string(b.Message()).substr(0, 3),
              std::string(error_message(KRB5KDC_ERR_PREAUTH_FAILED)).substr(0, 3));
}

TEST(KerberosMessage, HoldsCopies) {
    KerberosMessage empty;
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.Length(), 0u);
    const KerberosMessage emptyCopy(empty);
    EXPECT_EQ(emptyCopy.Data(), nullptr);
    EXPECT_EQ(emptyCopy.Length(), 0u);

    unsigned char bytes[] = {1, 0, 2, 0xFF};
    KerberosMessage m(bytes, sizeof bytes);
    bytes[0] = 9;  // the message keeps its own copy
    ASSERT_EQ(m.Length(), 4u);
    EXPECT_EQ(m.Data()[0], 1);
    EXPECT_EQ(m.Data()[3], 0xFF);

    const IKerberosMessage& asInterface = m;
    KerberosMessage fromInterface(asInterface);
    EXPECT_EQ(fromInterface.Length(), 4u);
    EXPECT_NE(fromInterface.Data(), m.Data());
    EXPECT_EQ(std::memcmp(fromInterface.Data(), m.Data(), 4), 0);

    KerberosMessage assigned;
    assigned = asInterface;
    EXPECT_EQ(assigned.Length(), 4u);
    assigned = empty;
    EXPECT_EQ(assigned.Length(), 0u);
    EXPECT_EQ(assigned.Data(), nullptr);
    assigned = assigned;  // self-assignment keeps the bytes
    m = m;
    EXPECT_EQ(m.Length(), 4u);
    EXPECT_EQ(m.Data()[1], 0);

    m.Setup(reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data()), m.Length()), "abc");
    // A null pointer wins over the length: the 10 is dropped and the message is back in its empty
    // state.
    m.Setup(nullptr, 10);
    EXPECT_EQ(m.Length(), 0u);
    EXPECT_EQ(m.Data(), nullptr);
}

TEST(KerberosCallerInfo, SplitsNames) {
    struct Case {
        const char* name;
        const char* full;
        const char* user;
        const char* realm;
    };
    // The split is at the first '@': "a@b@c" gives user "a" and realm "b@c". Without an '@' the
    // whole name is the user, and null acts like an empty name.
    const Case cases[] = {
        {"alice@TEST.LOOP", "alice@TEST.LOOP", "alice", "TEST.LOOP"},
        {"alice", "alice", "alice", ""},
        {"a@b@c", "a@b@c", "a", "b@c"},
        {"@", "@", "", ""},
        {"", "", "", ""},
        {nullptr, "", "", ""},
        {"svc/host@R", "svc/host@R", "svc/host", "R"},
    };
    for (const auto& c : cases) {
        // Starting from another name shows that Reset also clears the texts that become empty.
        KerberosCallerInfo info("previous@X");
        info.Reset(c.name);
        ASSERT_NE(info.UsernameAtRealm(), nullptr);
        ASSERT_NE(info.Username(), nullptr);
        ASSERT_NE(info.Realm(), nullptr);
        EXPECT_STREQ(info.UsernameAtRealm(), c.full) << (c.name ? c.name : "null");
        EXPECT_STREQ(info.Username(), c.user) << (c.name ? c.name : "null");
        EXPECT_STREQ(info.Realm(), c.realm) << (c.name ? c.name : "null");
    }
    const KerberosCallerInfo fresh;
    EXPECT_STREQ(fresh.UsernameAtRealm(), "");
    EXPECT_STREQ(fresh.Username(), "");
    EXPECT_STREQ(fresh.Realm(), "");
}

TEST(KerberosCallerInfo, CopiesFromTheInterface) {
    const KerberosCallerInfo source("bob@EXAMPLE");
    const IKerberosCallerInfo& asInterface = source;
    KerberosCallerInfo copy(asInterface);
    EXPECT_STREQ(copy.Username(), "bob");
    EXPECT_STREQ(copy.Realm(), "EXAMPLE");
    KerberosCallerInfo assigned("x@y");
    assigned = asInterface;
    EXPECT_STREQ(assigned.UsernameAtRealm(), "bob@EXAMPLE");

    // A source without a full name gives three empty texts.
    struct NullInfo : IKerberosCallerInfo {
        const char* Username() const override { return "u"; }
        const char* Realm() const override { return "r"; }
        const char* UsernameAtRealm() const override { return nullptr; }
        void Reset(const char*) override {}
    } nullInfo;
    // The source's own "u" and "r" are not taken over when its full name is null, and nothing of
    // the earlier "bob@EXAMPLE" remains.
    assigned = nullInfo;
    EXPECT_STREQ(assigned.UsernameAtRealm(), "");
    EXPECT_STREQ(assigned.Username(), "");
    EXPECT_STREQ(assigned.Realm(), "");
}

TEST(KerberosFactories, GiveFreshObjects) {
    // The factories return bare pointers that the caller owns. Deleting them through the interface
    // type calls for virtual destructors there.
    std::unique_ptr<IKerberosCallerInfo> info(KerberosCallerInfoFactory());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->UsernameAtRealm(), "");
    info->Reset("carol@R");
    EXPECT_STREQ(info->Realm(), "R");

    std::unique_ptr<IKerberosMessage> message(KerberosMessageFactory());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->Length(), 0u);
    message->Setup(reinterpret_cast<const unsigned char*>("xy"), 2);
    EXPECT_EQ(message->Length(), 2u);

    std::unique_ptr<IKerberosServer> server(KerberosServerFactory());
    ASSERT_NE(server, nullptr);
}

TEST(KerberosAuthContext, MustBeFreedBeforeDestruction) {
    Krb5Context k;
    ASSERT_NE(k.ctx, nullptr);
    krb5_auth_context leftOver = nullptr;
    try {
        KerberosAuthContext holder;
        ASSERT_EQ(krb5_auth_con_init(k.ctx, holder.getAuthContext()), 0);
        // Saved before the holder goes, because its destructor raises without freeing the auth
        // context. The test frees it after the catch.
        leftOver = *holder.getAuthContext();
        // The holder is destroyed at the end of this block.
    } catch (const KerberosException& e) {
        EXPECT_STREQ(e.Message(),
                     "Destructor of class KerberosAuthContext called before call to "
                     "KerberosClient.freeKerberosAuthContext()");
        EXPECT_EQ(e.Krb5_ErrorCode(), -1);
    }
    ASSERT_NE(leftOver, nullptr) << "the destructor did not raise";
    krb5_auth_con_free(k.ctx, leftOver);

    // Freed first: destroyed quietly; a second free does nothing.
    EXPECT_NO_THROW({
        KerberosAuthContext holder;
        ASSERT_EQ(krb5_auth_con_init(k.ctx, holder.getAuthContext()), 0);
        holder.free(k.ctx);
        EXPECT_EQ(*holder.getAuthContext(), nullptr);
        holder.free(k.ctx);
    });
    EXPECT_NO_THROW({ KerberosAuthContext empty; });
}

// An exception that leaves a destructor during stack unwinding makes C++ call std::terminate. The
// holder therefore has to stay silent here although its context is still set, and the first
// exception must arrive unchanged.
TEST(KerberosAuthContext, NoSecondExceptionWhileUnwinding) {
    Krb5Context k;
    ASSERT_NE(k.ctx, nullptr);
    krb5_auth_context leftOver = nullptr;
    // Destroyed while another exception leaves the scope: the process goes on.
    EXPECT_THROW(
        {
            KerberosAuthContext holder;
            ASSERT_EQ(krb5_auth_con_init(k.ctx, holder.getAuthContext()), 0);
            leftOver = *holder.getAuthContext();
            throw std::runtime_error("send failed");
        },
        std::runtime_error);
    // The silent path does not free the auth context either, so the test does.
    krb5_auth_con_free(k.ctx, leftOver);
}
