// The client and the server class without a KDC: misuse, the time check,
// empty caches and the failures that need no answer from a KDC.
#include <gtest/gtest.h>

extern "C" {
#include <com_err.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "libs/kerbauth/src/Kerberos.h"
#include "libs/kerbauth/tests/KrbTestEnv.h"

using kerbtest::raisedMessage;

// cache_name belongs to the class, not to an object, so each constructor here overwrites the name
// left by the one before and the check has to follow directly. A second argument of 'x' selects
// the "cc" form of the name; a null first argument ends with the same name as "quorvel".
TEST(KerberosClient, ConstructorsSetPerUserCacheNames) {
    const std::string uid = std::to_string(::getuid());
    KerberosClient first("quorvel");
    EXPECT_EQ(std::string(KerberosClient::cache_name), "FILE:/tmp/quorvelkrb5_qab_" + uid);
    KerberosClient second("quorvel", 'x');
    EXPECT_EQ(std::string(KerberosClient::cache_name), "FILE:/tmp/quorvelkrb5_cc_" + uid);
    KerberosClient third(nullptr);
    EXPECT_EQ(std::string(KerberosClient::cache_name), "FILE:/tmp/quorvelkrb5_qab_" + uid);
}

// Each call must be refused before its arguments are looked at, which is why a null pointer, an
// empty reply and an unused context are good enough here. The context's handle has to stay null
// throughout, or its destructor would raise at the end of the test.
TEST(KerberosClient, EveryOperationNeedsInit) {
    KerberosClient client("quorvel");
    KerberosAuthContext context;
    KerberosMessage reply;
    const struct {
        const char* operation;
        std::function<void()> call;
    } cases[] = {
        {"tryAuthenticate", [&] { client.tryAuthenticate(nullptr); }},
        {"authenticate", [&] { client.authenticate("alice", "x"); }},
        {"createServiceRequest", [&] { client.createServiceRequest("localhost", context); }},
        {"checkServiceReply", [&] { client.checkServiceReply(reply, context); }},
        {"freeKerberosAuthContext", [&] { client.freeKerberosAuthContext(context); }},
        {"clearCache", [&] { client.clearCache(); }},
    };
    for (const auto& c : cases) {
        // Starts at 0 so that the -1 checked below must have come from this call.
        int32_t code = 0;
        EXPECT_EQ(raisedMessage(c.call, &code),
                  std::string("KerberosClient.init() must be called before KerberosClient.") + c.operation + "()!");
        EXPECT_EQ(code, -1) << c.operation;
    }
}

TEST(KerberosClient, ValidateTimes) {
    krb5_context ctx = nullptr;
    ASSERT_EQ(krb5_init_context(&ctx), 0);
    // A failing ASSERT returns from the test at once; the guard frees the context on that path
    // too.
    std::unique_ptr<std::remove_pointer_t<krb5_context>, void (*)(krb5_context)> guard(ctx, krb5_free_context);
    // The reference time comes from the krb5 library's own clock, in whole seconds, and the rows
    // below are offsets from it.
    krb5_timestamp now = 0;
    ASSERT_EQ(krb5_timeofday(ctx, &now), 0);

    struct Case {
        krb5_timestamp authtime, starttime, endtime;
        int want;
    };
    // A start time, when set, decides instead of the authentication time: the fourth row was
    // authenticated 100 seconds ago but starts in an hour, so it is not yet valid. The fifth ended
    // 60 seconds ago and is refused, so a minute past the end is not tolerated.
    const Case cases[] = {
        {now - 100, now - 50, now + 3600, 0},
        {now - 100, 0, now + 3600, 0},                            // start 0: the authentication time
        {now + 3600, 0, now + 7200, KRB5KRB_AP_ERR_TKT_NYV},     // not yet valid by authtime
        {now - 100, now + 3600, now + 7200, KRB5KRB_AP_ERR_TKT_NYV},
        {now - 7200, now - 3600, now - 60, KRB5KRB_AP_ERR_TKT_EXPIRED},
        {now - 7200, now - 3600, now + 3600, 0},
    };
    for (const auto& c : cases) {
        krb5_ticket_times t{c.authtime, c.starttime, c.endtime, 0};
        EXPECT_EQ(KerberosClient::validate_times(ctx, &t), c.want) << c.starttime - now << " " << c.endtime - now;
    }

    // Both ends are inclusive: retried until no second passes during a try.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The clock is read on both sides of the two calls. Equal readings mean that both calls
        // saw the second stored in the tickets. If it moved from 100 to 101, a ticket ending at
        // 100 could rightly be expired, so that try says nothing and is dropped.
        krb5_timestamp before = 0, after = 0;
        ASSERT_EQ(krb5_timeofday(ctx, &before), 0);
        krb5_ticket_times endsNow{before - 10, before - 10, before, 0};
        krb5_ticket_times startsNow{before, before, before + 10, 0};
        const int endResult = KerberosClient::validate_times(ctx, &endsNow);
        const int startResult = KerberosClient::validate_times(ctx, &startsNow);
        ASSERT_EQ(krb5_timeofday(ctx, &after), 0);
        if (before != after) continue;
        EXPECT_EQ(endResult, 0);
        EXPECT_EQ(startResult, 0);
        break;
    }
}

TEST(KerberosClient, NoTicketAnywhere) {
    kerbtest::KrbTestEnv env;
    KerberosClient client("quorvel");
    // The constructor sets cache_name, so the test's own cache has to be chosen after it, and
    // before init().
    env.useProductCache();
    client.init();
    // No product cache, no default cache file: nothing to take over.
    EXPECT_FALSE(client.tryAuthenticate(nullptr));
    // Clearing a cache without a principal leaves it alone.
    EXPECT_NO_THROW(client.clearCache());
    EXPECT_FALSE(client.tryAuthenticate(nullptr));
}

// Writes a cache holding one valid initial ticket (not usable at a KDC).
void writeCacheWithInitialTicket(const std::string& cacheName) {
    // Returns void because the ASSERT macros need that. A failure therefore ends just this helper,
    // and the calling test goes on.
    krb5_context ctx = nullptr;
    ASSERT_EQ(krb5_init_context(&ctx), 0);
    krb5_ccache cache = nullptr;
    krb5_principal client = nullptr, server = nullptr;
    ASSERT_EQ(krb5_cc_resolve(ctx, cacheName.c_str(), &cache), 0);
    ASSERT_EQ(krb5_parse_name(ctx, "mallory@TEST.LOOP", &client), 0);
    ASSERT_EQ(krb5_parse_name(ctx, "krbtgt/TEST.LOOP@TEST.LOOP", &server), 0);
    // Initialising writes the file with its default principal and no tickets, so it has to come
    // before the ticket is stored.
    ASSERT_EQ(krb5_cc_initialize(ctx, cache, client), 0);
    krb5_timestamp now = 0;
    ASSERT_EQ(krb5_timeofday(ctx, &now), 0);
    unsigned char key[32] = {};
    char ticket[] = "not a ticket";
    // The structure merely borrows the principals, the key and the ticket text. The principals are
    // freed one by one below; krb5_free_cred_contents() would also try to free the two arrays on
    // the stack.
    krb5_creds creds{};
    creds.client = client;
    creds.server = server;
    creds.keyblock.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
    creds.keyblock.length = sizeof key;
    creds.keyblock.contents = key;
    // Began ten seconds ago and ends in an hour, so the entry counts as valid now.
    creds.times = {now - 10, now - 10, now + 3600, 0};
    creds.ticket_flags = TKT_FLG_INITIAL;
    // Leaves out the terminating zero: 13 bytes in the array, 12 in the ticket.
    creds.ticket.length = sizeof ticket - 1;
    creds.ticket.data = ticket;
    ASSERT_EQ(krb5_cc_store_cred(ctx, cache, &creds), 0);
    krb5_free_principal(ctx, client);
    krb5_free_principal(ctx, server);
    // Closing releases the handle and keeps the file, which the caller needs; krb5_cc_destroy()
    // would delete it.
    krb5_cc_close(ctx, cache);
    krb5_free_context(ctx);
}

TEST(KerberosClient, ForeignProductCacheIsNotUsed) {
    kerbtest::KrbTestEnv env;
    KerberosClient client("quorvel");
    env.useProductCache();
    client.init();
    // Drops the five characters of "FILE:" to get the plain path for the file calls below.
    const std::string file = env.productCache().substr(5);
    writeCacheWithInitialTicket(env.productCache());
    // The reference case: this content is accepted as it stands, so the refusals that follow come
    // from the link and from the owner, not from the ticket.
    EXPECT_TRUE(client.tryAuthenticate(nullptr));  // our own file

    // A link placed where the cache should be is not followed.
    ASSERT_EQ(::rename(file.c_str(), (file + ".real").c_str()), 0);
    ASSERT_EQ(::symlink((file + ".real").c_str(), file.c_str()), 0);
    EXPECT_FALSE(client.tryAuthenticate(nullptr));
    KerberosAuthContext context;
    int32_t code = 0;
    const std::string message = raisedMessage([&] { client.createServiceRequest("localhost", context); }, &code);
    EXPECT_NE(message.find(" while getting ccache"), std::string::npos) << message;
    // ErrorCode() reports offsets in the krb5 table, so the base is taken off the expected
    // constant as well.
    EXPECT_EQ(code, KRB5_FCC_PERM - ERROR_TABLE_BASE_krb5);
    EXPECT_EQ(*context.getAuthContext(), nullptr);

    // Nor is a file of another user.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    // Removes the link alone; the real file then gets its old name back, so that the owner is the
    // one thing left to differ.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::rename((file + ".real").c_str(), file.c_str()), 0);
    // Root can still read a file owned by someone else, so the refusals below cannot be plain
    // permission errors.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(client.tryAuthenticate(nullptr));
    EXPECT_NE(raisedMessage([&] { client.createServiceRequest("localhost", context); }).find(" while getting ccache"),
              std::string::npos);
}

TEST(KerberosClient, UnknownHostName) {
    kerbtest::KrbTestEnv env;
    KerberosClient client("quorvel");
    env.useProductCache();
    client.init();
    KerberosAuthContext context;
    int32_t code = 0;
    // Not a valid host name, so no resolver is asked.
    EXPECT_EQ(raisedMessage([&] { client.createServiceRequest("no such host", context); }, &code),
              "Unknown service hostname: no such host");
    EXPECT_EQ(code, 241);
    EXPECT_EQ(*context.getAuthContext(), nullptr);
}

TEST(KerberosClient, NoTicketForTheServiceRequest) {
    kerbtest::KrbTestEnv env;
    KerberosClient client("quorvel");
    env.useProductCache();
    client.init();
    KerberosAuthContext context;
    const std::string message = raisedMessage([&] { client.createServiceRequest("localhost", context); });
    EXPECT_NE(message.find(" while preparing service request (AP_REQ)"), std::string::npos) << message;
    EXPECT_EQ(*context.getAuthContext(), nullptr);  // released on failure
    // With an empty reply and a context that was never filled, the check must raise an ordinary
    // exception as well.
    KerberosMessage reply;
    EXPECT_NE(raisedMessage([&] { client.checkServiceReply(reply, context); }).find("while checking reply"),
              std::string::npos);
}

TEST(KerberosClient, UnreachableKdcRaises) {
    kerbtest::KrbTestEnv env;
    // Points the realm at a loopback port where no KDC has been started, so the logon fails
    // without leaving this host.
    env.writeConfig(quorvel::testing::freeLoopbackPort());
    KerberosClient client("quorvel");
    env.useProductCache();
    client.init();
    const std::string message = raisedMessage([&] { client.authenticate("alice", "not-used"); });
    EXPECT_NE(message.find(" while getting initial credentials (TGT)"), std::string::npos) << message;
    // The password must not find its way into the error text.
    EXPECT_EQ(message.find("not-used"), std::string::npos);
    int32_t code = 0;
    // Checks the position, not just the presence, of the caller's text: it follows the library's
    // text and one blank. A library text of 37 characters, for example, puts it at index 38.
    EXPECT_EQ(raisedMessage([&] { client.authenticate("a@@b@", "x"); }, &code).find("when parsing name a@@b@"),
              std::string(error_message(KRB5_PARSE_MALFORMED)).size() + 1);
}

TEST(KerberosServer, MisuseAndBadKeytab) {
    std::unique_ptr<IKerberosServer> server(KerberosServerFactory());
    ASSERT_NE(server, nullptr);
    KerberosMessage request, reply;
    KerberosCallerInfo caller;
    int32_t code = 0;
    // Before init: the misuse text, without touching the lock (none exists yet).
    EXPECT_EQ(raisedMessage([&] { server->checkClientRequest(request, reply, caller); }, &code),
              "KerberosServer.init() must be called before KerberosServer.checkClientRequest()!");
    EXPECT_EQ(code, -1);
    // init before setup: no lock to take.
    EXPECT_EQ(raisedMessage([&] { server->init(); }), "Failed to lock Mutex");

    // The prefix before the colon selects the keytab type. An unknown type fails when the name is
    // resolved, so init() raises without a file being looked for. That this text appears, and not
    // the lock error, shows that setup() provided the lock.
    server->setup("quorvel", "NOSUCHTYPE:/x/keytab");
    const std::string message = raisedMessage([&] { server->init(); });
    EXPECT_NE(message.find(" while resolving keytab file NOSUCHTYPE:/x/keytab"), std::string::npos) << message;
}

TEST(KerberosServer, RefusesGarbage) {
    kerbtest::KrbTestEnv env;
    std::unique_ptr<IKerberosServer> server(KerberosServerFactory());
    // The file does not exist, yet init() succeeds: resolving a file keytab only records its name.
    // The failure shows up when a request is checked.
    const std::string keytab = (env.dir() / "missing.keytab").string();
    server->setup("quorvel", keytab.c_str());
    server->init();
    const unsigned char garbage[] = {0x6e, 0x82, 0x01, 0x00, 0x30, 0x01};
    KerberosMessage request(garbage, sizeof garbage), reply;
    // Filled beforehand, so that a failed check which overwrote or cleared the caller would be
    // noticed at the end.
    KerberosCallerInfo caller("untouched@X");
    // A lock still held from the first round would keep the second from ever returning its error.
    for (int i = 0; i < 2; ++i) {  // the lock is released after a failure
        const std::string message = raisedMessage([&] { server->checkClientRequest(request, reply, caller); });
        EXPECT_NE(message.find("while authenticating client request (using keytab-file '" + keytab + "')"),
                  std::string::npos)
            << message;
    }
    // An empty message has a null data pointer and length 0, and has to be refused in the same way
    // as unreadable bytes.
    KerberosMessage empty;
    EXPECT_NE(raisedMessage([&] { server->checkClientRequest(empty, reply, caller); }).find("while authenticating"),
              std::string::npos);
    EXPECT_STREQ(caller.UsernameAtRealm(), "untouched@X");
    EXPECT_EQ(reply.Length(), 0u);
}
