// The client and the server class against a real MIT krb5kdc on 127.0.0.1:
// a realm in a temporary folder with a user (password and keytab) and a
// service principal for this host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "libs/kerbauth/src/Kerberos.h"
#include "libs/kerbauth/tests/KrbTestEnv.h"
#include "platform/process/Process.h"
#include "testing/Eventually.h"
#include "testing/Files.h"

using quorvel::testing::readFile;

using kerbtest::raisedMessage;
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

// The KDC's service principal, the clients and the servers share this name; if one of them
// differed, no ticket would match the keytab.
constexpr const char* kService = "quorvel";

// True when something accepts TCP connections on the loopback port. A failed socket() skips the
// connect and the close and gives false.
bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Up to 32 hexadecimal digits from four random values; leading zeros are not padded, so the length
// can vary. Having digits and letters only, the result needs no quoting inside a kadmin command.
std::string randomSecret() {
    std::random_device rd;
    std::ostringstream out;
    for (int i = 0; i < 4; ++i) out << std::hex << rd();
    return out.str();
}

// True when /etc/hosts names this host, so that looking it up asks no
// name server.
bool hostInHostsFile(const std::string& host) {
    std::ifstream in("/etc/hosts");
    std::string line;
    while (std::getline(in, line)) {
        // Cuts off a trailing comment first; without a '#', find() gives npos and substr() keeps
        // the whole line. The words after the address are then compared whole and without regard
        // to case, so "box" matches "BOX" but not "box2".
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        words >> word;  // the address
        while (words >> word)
            if (strcasecmp(word.c_str(), host.c_str()) == 0) return true;
    }
    return false;
}

// Owns a library context for one scope. Declare it before the handles made from it and release
// those by hand, since they need the context for their own release. A failed init leaves ctx null.
struct Krb5 {
    Krb5() {
        if (krb5_init_context(&ctx) != 0) ctx = nullptr;
    }
    ~Krb5() {
        if (ctx) krb5_free_context(ctx);
    }
    krb5_context ctx = nullptr;
};

// The principal of a cache, or "" when it has none.
std::string cachePrincipal(const std::string& cacheName) {
    Krb5 k;
    krb5_ccache cache = nullptr;
    // Resolving merely names the cache. A file that does not exist is noticed by
    // krb5_cc_get_principal(), and the result then stays empty.
    if (krb5_cc_resolve(k.ctx, cacheName.c_str(), &cache) != 0) return {};
    krb5_principal p = nullptr;
    std::string result;
    if (krb5_cc_get_principal(k.ctx, cache, &p) == 0) {
        char* name = nullptr;
        if (krb5_unparse_name(k.ctx, p, &name) == 0) result = name;
        krb5_free_unparsed_name(k.ctx, name);
        krb5_free_principal(k.ctx, p);
    }
    krb5_cc_close(k.ctx, cache);
    return result;
}

// The initial tickets of a cache: end time and ticket bytes.
struct InitialTicket {
    // The ticket bytes tell two tickets of the same user apart, which the end time alone may not
    // do.
    krb5_timestamp end;
    std::string ticket;
};
std::vector<InitialTicket> initialTickets(const std::string& cacheName) {
    Krb5 k;
    std::vector<InitialTicket> ends;
    krb5_ccache cache = nullptr;
    if (krb5_cc_resolve(k.ctx, cacheName.c_str(), &cache) != 0) return ends;
    krb5_cc_cursor cursor = nullptr;
    if (krb5_cc_start_seq_get(k.ctx, cache, &cursor) == 0) {
        krb5_creds creds{};
        while (krb5_cc_next_cred(k.ctx, cache, &cursor, &creds) == 0) {
            // Skips service tickets and other entries that were not issued by a logon. The ticket
            // is binary, so it is copied by length; a zero byte would end a plain string copy
            // early.
            if (creds.ticket_flags & TKT_FLG_INITIAL)
                ends.push_back({creds.times.endtime, std::string(creds.ticket.data, creds.ticket.length)});
            // Each round fills creds with newly allocated contents, so they are released before
            // the next one.
            krb5_free_cred_contents(k.ctx, &creds);
        }
        krb5_cc_end_seq_get(k.ctx, cache, &cursor);
    }
    krb5_cc_close(k.ctx, cache);
    return ends;
}

// One realm and one KDC serve all tests of the suite, held in the static members. Tests share the
// user's cache, the keytabs and the principals; the product cache is removed before each of them.
class KerberosPeer : public ::testing::Test {
protected:
    // Problems are kept in skipReason_ or setupError_ and reported by SetUp() in each test: a host
    // that cannot run the suite skips, a realm that fails to come up is an error.
    static void SetUpTestSuite() {
        // The array is zeroed and one byte is held back, so the name is terminated even if
        // gethostname() cuts it.
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0 || !hostInHostsFile(name)) {
            skipReason_ = "this host's name is not in /etc/hosts";
            return;
        }
        env_ = new kerbtest::KrbTestEnv();
        password_ = randomSecret();
        const fs::path d = env_->dir();
        // A port found free can be taken by another process before the KDC binds it. Each attempt
        // picks a new one, and kdc_ turns non-null on success.
        for (int attempt = 0; attempt < 5 && !kdc_; ++attempt) startKdc(d);
        if (!kdc_) {
            setupError_ = "krb5kdc did not start: " + readFile(d / "commands.log") + readFile(d / "kdc.log");
            return;
        }
        // The service's host as the server side names it.
        Krb5 k;
        krb5_principal p = nullptr;
        // A null host makes the library use this host's name. The principal has the form
        // service/host@REALM, so a usable result has two components, and number 1 is the host.
        if (krb5_sname_to_principal(k.ctx, nullptr, kService, KRB5_NT_SRV_HST, &p) != 0 ||
            krb5_princ_size(k.ctx, p) != 2) {
            setupError_ = "no service name for this host";
            return;
        }
        const krb5_data* host = krb5_princ_component(k.ctx, p, 1);
        // krb5_data is not zero-terminated, hence the explicit length. The text is copied because
        // it is released with the principal.
        host_ = std::string(host->data, host->length);
        krb5_free_principal(k.ctx, p);

        const std::string servicePrincipal = std::string(kService) + "/" + host_;
        // The order matters, and the first failure stops the chain. Principals must exist before
        // their keys can be exported. For alice, -norandkey exports the keys of her password;
        // without it ktadd would set random ones and the password logon would fail. The last
        // command fills the user's own cache, from which the client takes over tickets.
        const bool ok =
            run({"kadmin.local", "-q", "addprinc -pw " + password_ + " alice"}) &&
            run({"kadmin.local", "-q", "addprinc -randkey " + servicePrincipal}) &&
            run({"kadmin.local", "-q", "ktadd -k " + (d / "service.keytab").string() + " " + servicePrincipal}) &&
            run({"kadmin.local", "-q", "ktadd -k " + (d / "alice.keytab").string() + " -norandkey alice"}) &&
            run({"kinit", "-k", "-t", (d / "alice.keytab").string(), "alice"});
        if (!ok) setupError_ = "realm set-up failed: " + readFile(d / "commands.log");
    }

    // The KDC is stopped before the logs are read, so that they are complete, and the folder is
    // searched before env_ is deleted. After a skipped set-up both pointers are null and nothing
    // is done.
    static void TearDownTestSuite() {
        if (kdc_) {
            (void)kdc_->terminate(0);
            (void)kdc_->wait(std::chrono::seconds(30));
            delete kdc_;
            kdc_ = nullptr;
        }
        if (env_) {
            // No secret reaches a log of the realm.
            for (const auto& entry : fs::directory_iterator(env_->dir())) {
                if (entry.path().extension() == ".log") {
                    EXPECT_EQ(readFile(entry.path()).find(password_), std::string::npos) << entry.path();
                }
            }
        }
        delete env_;
        env_ = nullptr;
    }

    // True when the command started, ended within 60 seconds and returned 0. Its output is
    // appended to commands.log, so the log holds the whole sequence for the error texts of the
    // set-up. The descriptor is closed here once the child has been started.
    static bool run(const std::vector<std::string>& argv) {
        const int log = ::open((env_->dir() / "commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        proc::StartOptions options;
        options.stdoutFd = log;
        options.stderrFd = log;
        proc::Process p;
        const bool started = proc::startProcess(argv, options, p) == 0;
        ::close(log);
        return started && p.wait(std::chrono::seconds(60)) == 0 && p.exitCode() == 0;
    }

    // Makes one attempt on a fresh port. The configuration has to be on disk before a Kerberos
    // program runs. On failure kdc_ stays null, which tells the caller to try again.
    static void startKdc(const fs::path& d) {
        const int port = quorvel::testing::freeLoopbackPort();
        env_->writeConfig(port);
        {
            // The enclosing block closes the stream, and with it flushes the text, before
            // kdb5_util and krb5kdc read the file.
            std::ofstream kdc(d / "kdc.conf");
            // The TCP line is needed for the readiness check as well, since canConnect() uses TCP.
            kdc << "[kdcdefaults]\n"
                << "  kdc_listen = 127.0.0.1:" << port << "\n"
                << "  kdc_tcp_listen = 127.0.0.1:" << port << "\n"
                << "[realms]\n"
                << "  " << kerbtest::kRealm << " = {\n"
                << "    database_name = " << (d / "principal").string() << "\n"
                << "    key_stash_file = " << (d / "stash").string() << "\n"
                << "    acl_file = " << (d / "kadm5.acl").string() << "\n"
                << "    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n"
                << "    max_life = 10h 0m 0s\n"
                << "  }\n"
                << "[logging]\n"
                << "  kdc = FILE:" << (d / "kdc.log").string() << "\n"
                << "  admin_server = FILE:" << (d / "kadmin.log").string() << "\n"
                << "  default = FILE:" << (d / "krb5lib.log").string() << "\n";
        }
        std::ofstream(d / "kadm5.acl") << "";
        // The database does not depend on the port, so later attempts reuse it. Its master
        // password can be thrown away: -s stores the key in the stash file, from which the KDC
        // reads it.
        if (!fs::exists(d / "principal") &&
            !run({"kdb5_util", "create", "-s", "-r", kerbtest::kRealm, "-P", randomSecret()}))
            return;
        auto* kdc = new proc::Process();
        // With -n the KDC stays in the foreground, so this process object refers to the KDC itself
        // and can watch and stop it. Without it the started process would exit and leave a
        // detached daemon.
        if (proc::startProcess({"krb5kdc", "-n", "-P", (d / "kdc.pid").string()}, {}, *kdc) != 0) {
            delete kdc;
            return;
        }
        // Ready means that the port accepts a connection. The wait is tied to the process still
        // running and limited to 20 seconds. Ownership passes to kdc_ on success; otherwise the
        // process is stopped and deleted.
        if (quorvel::testing::eventuallyWhile([&] { return kdc->running(); }, [&] { return canConnect(port); },
                                              std::chrono::seconds(20))) {
            kdc_ = kdc;
            return;
        }
        (void)kdc->terminate(0);
        (void)kdc->wait(std::chrono::seconds(10));
        delete kdc;
    }

    // Both macros return from SetUp() when they apply, so env_ is not touched when the set-up was
    // skipped. The error code keeps a missing cache file from raising.
    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(setupError_.empty()) << setupError_;
        std::error_code ec;
        fs::remove(env_->dir() / "product_cc", ec);
    }

    // A client of the service, initialised, on this test's product cache.
    static std::unique_ptr<KerberosClient> client(const char* service = kService) {
        auto c = std::make_unique<KerberosClient>(service);
        env_->useProductCache();
        c->init();
        return c;
    }

    static std::unique_ptr<IKerberosServer> server(const fs::path& keytab) {
        // setup() has to come first: init() takes a lock that does not exist before it.
        std::unique_ptr<IKerberosServer> s(KerberosServerFactory());
        s->setup(kService, keytab.c_str());
        s->init();
        return s;
    }

    static inline kerbtest::KrbTestEnv* env_ = nullptr;
    static inline proc::Process* kdc_ = nullptr;
    static inline std::string password_;
    static inline std::string host_;
    static inline std::string skipReason_;
    static inline std::string setupError_;
};

}  // namespace

TEST_F(KerberosPeer, TakesOverTheUsersTicketAndAuthenticatesMutually) {
    auto c = client();
    // The product cache is empty at this point, so the ticket comes from the user's cache that
    // kinit filled during the set-up.
    EXPECT_TRUE(c->tryAuthenticate(nullptr));
    EXPECT_EQ(cachePrincipal(env_->productCache()), "alice@TEST.LOOP");
    EXPECT_TRUE(c->tryAuthenticate(nullptr));  // now from the product cache itself

    // Links the request to its reply: checkServiceReply() needs the state that
    // createServiceRequest() leaves here.
    KerberosAuthContext context;
    const KerberosMessage request = c->createServiceRequest(host_.c_str(), context);
    ASSERT_GT(request.Length(), 0u);
    ASSERT_NE(*context.getAuthContext(), nullptr);

    auto s = server(env_->dir() / "service.keytab");
    KerberosMessage reply;
    KerberosCallerInfo caller;
    // The interface takes the request by non-const reference, hence the cast.
    s->checkClientRequest(const_cast<KerberosMessage&>(request), reply, caller);
    EXPECT_STREQ(caller.UsernameAtRealm(), "alice@TEST.LOOP");
    EXPECT_STREQ(caller.Username(), "alice");
    EXPECT_STREQ(caller.Realm(), "TEST.LOOP");
    ASSERT_GT(reply.Length(), 0u);

    // Mutual authentication: the client accepts the server's reply, and
    // refuses a forged one.
    EXPECT_NO_THROW(c->checkServiceReply(reply, context));
    // The copy has its own bytes, so changing them does not touch the reply.
    KerberosMessage forged(reply);
    std::vector<unsigned char> bytes(forged.Data(), forged.Data() + forged.Length());
    // The encrypted part closes the reply, so the third byte from the end lies within it and its
    // integrity check must fail. XOR with a non-zero value is certain to change the byte.
    bytes[bytes.size() - 3] ^= 0x5A;
    forged.Setup(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_NE(raisedMessage([&] { c->checkServiceReply(forged, context); }).find(" while checking reply"),
              std::string::npos);

    // The same request a second time is a replay.
    KerberosCallerInfo again;
    KerberosMessage reply2;
    // The request carries the same authenticator as before, which the library remembers from the
    // first acceptance. The caller must stay empty although the ticket itself is still good.
    const std::string replay =
        raisedMessage([&] { s->checkClientRequest(const_cast<KerberosMessage&>(request), reply2, again); });
    EXPECT_NE(replay.find("while authenticating client request (using keytab-file '"), std::string::npos) << replay;
    EXPECT_STREQ(again.UsernameAtRealm(), "");

    // Without this the context's destructor would raise at the end of the test.
    c->freeKerberosAuthContext(context);
    EXPECT_EQ(*context.getAuthContext(), nullptr);
}

TEST_F(KerberosPeer, MixedCaseHostName) {
    auto c = client();
    ASSERT_TRUE(c->tryAuthenticate(nullptr));
    std::string upper = host_;
    // toupper() is defined for unsigned char values and EOF, so a negative char has to be
    // converted first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    KerberosAuthContext context;
    KerberosMessage request = c->createServiceRequest(upper.c_str(), context);
    auto s = server(env_->dir() / "service.keytab");
    KerberosMessage reply;
    KerberosCallerInfo caller;
    s->checkClientRequest(request, reply, caller);
    EXPECT_STREQ(caller.UsernameAtRealm(), "alice@TEST.LOOP");
    c->checkServiceReply(reply, context);
    c->freeKerberosAuthContext(context);

    // The request's checksum covers the host name as the caller spelled it.
    KerberosMessage second = c->createServiceRequest(upper.c_str(), context);
    Krb5 k;
    krb5_keytab keytab = nullptr;
    ASSERT_EQ(krb5_kt_resolve(k.ctx, (env_->dir() / "service.keytab").c_str(), &keytab), 0);
    krb5_auth_context serverAuth = nullptr;
    krb5_ticket* ticket = nullptr;
    krb5_data packet{};
    packet.length = second.Length();
    // krb5_data has no const form; the library reads the packet and does not change it.
    packet.data = reinterpret_cast<char*>(const_cast<unsigned char*>(second.Data()));
    // The null principal accepts any service key of the keytab. Reading the request decrypts the
    // ticket, which makes the session key available for the checksum below.
    ASSERT_EQ(krb5_rd_req(k.ctx, &serverAuth, &packet, nullptr, keytab, nullptr, &ticket), 0);
    krb5_authenticator* authenticator = nullptr;
    ASSERT_EQ(krb5_auth_con_getauthenticator(k.ctx, serverAuth, &authenticator), 0);
    ASSERT_NE(authenticator->checksum, nullptr);
    // For a host "box" the request was made for "BOX": the checksum must match "BOX" and fail for
    // "box", although both lead to the same service principal.
    for (const std::string& spelling : {upper, host_}) {
        krb5_data data{};
        data.length = static_cast<unsigned int>(spelling.size());
        data.data = const_cast<char*>(spelling.data());
        krb5_boolean valid = false;
        ASSERT_EQ(krb5_c_verify_checksum(k.ctx, ticket->enc_part2->session, KRB5_KEYUSAGE_AP_REQ_AUTH_CKSUM, &data,
                                         authenticator->checksum, &valid),
                  0);
        EXPECT_EQ(static_cast<bool>(valid), spelling == upper) << spelling;
    }
    // The authenticator is a copy made for the caller, so it is freed separately from the
    // authentication context.
    krb5_free_authenticator(k.ctx, authenticator);
    krb5_free_ticket(k.ctx, ticket);
    krb5_auth_con_free(k.ctx, serverAuth);
    krb5_kt_close(k.ctx, keytab);
    c->freeKerberosAuthContext(context);
}

TEST_F(KerberosPeer, PasswordLogon) {
    auto c = client();
    // A refused logon is reported as false, not as an exception. The second call has a correct
    // password but a user the realm does not know, and gives the same answer.
    EXPECT_FALSE(c->authenticate("alice", "wrong password"));
    EXPECT_FALSE(c->authenticate("mallory", password_.c_str()));
    EXPECT_EQ(cachePrincipal(env_->productCache()), "");  // nothing stored on refusal
    EXPECT_TRUE(c->authenticate("alice", password_.c_str()));
    EXPECT_EQ(cachePrincipal(env_->productCache()), "alice@TEST.LOOP");
    // Confirms that the ticket stored by the logon is accepted afterwards without the password.
    EXPECT_TRUE(c->tryAuthenticate(nullptr));

    KerberosAuthContext context;
    KerberosMessage request = c->createServiceRequest(host_.c_str(), context);
    auto s = server(env_->dir() / "service.keytab");
    KerberosMessage reply;
    KerberosCallerInfo caller;
    s->checkClientRequest(request, reply, caller);
    EXPECT_STREQ(caller.Username(), "alice");
    c->freeKerberosAuthContext(context);

    // Clearing keeps the principal and drops the tickets.
    c->clearCache();
    EXPECT_EQ(cachePrincipal(env_->productCache()), "alice@TEST.LOOP");
    EXPECT_TRUE(initialTickets(env_->productCache()).empty());
}

TEST_F(KerberosPeer, ExpiredProductTicketIsReplaced) {
    // The product cache holds alice's initial ticket, ended a minute ago.
    Krb5 k;
    krb5_ccache user = nullptr, product = nullptr;
    ASSERT_EQ(krb5_cc_resolve(k.ctx, env_->userCache().c_str(), &user), 0);
    ASSERT_EQ(krb5_cc_resolve(k.ctx, env_->productCache().c_str(), &product), 0);
    krb5_principal principal = nullptr;
    ASSERT_EQ(krb5_cc_get_principal(k.ctx, user, &principal), 0);
    // Makes alice the owner of the product cache and empties it, so that the altered ticket is its
    // single content.
    ASSERT_EQ(krb5_cc_initialize(k.ctx, product, principal), 0);
    krb5_cc_cursor cursor = nullptr;
    ASSERT_EQ(krb5_cc_start_seq_get(k.ctx, user, &cursor), 0);
    krb5_creds creds{};
    krb5_timestamp now = 0;
    ASSERT_EQ(krb5_timeofday(k.ctx, &now), 0);
    int stored = 0;
    while (krb5_cc_next_cred(k.ctx, user, &cursor, &creds) == 0) {
        if (creds.ticket_flags & TKT_FLG_INITIAL) {
            // Changes the end time noted in the cache entry; the one sealed inside the ticket
            // stays as the KDC issued it. The client must therefore judge by the entry.
            creds.times.endtime = now - 60;
            EXPECT_EQ(krb5_cc_store_cred(k.ctx, product, &creds), 0);
            ++stored;
        }
        krb5_free_cred_contents(k.ctx, &creds);
    }
    krb5_cc_end_seq_get(k.ctx, user, &cursor);
    krb5_free_principal(k.ctx, principal);
    krb5_cc_close(k.ctx, user);
    krb5_cc_close(k.ctx, product);
    // Makes sure the test starts from an expired ticket and not from an empty cache, which would
    // pass the checks below as well.
    ASSERT_EQ(stored, 1);

    auto c = client();
    EXPECT_TRUE(c->tryAuthenticate(nullptr));
    const auto tickets = initialTickets(env_->productCache());
    // One ticket, not two: the expired one was replaced and not merely joined by the new one. Its
    // end was now - 60 before and must lie after now.
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_GT(tickets[0].end, now);
}

TEST_F(KerberosPeer, UnknownServicePrincipal) {
    auto c = client("nosuchservice");
    // Logs on with the password instead of taking over the user's ticket, so the two caches hold
    // different tickets for alice. The comparison at the end depends on that difference.
    ASSERT_TRUE(c->authenticate("alice", password_.c_str()));
    const auto own = initialTickets(env_->productCache());
    const auto users = initialTickets(env_->userCache());
    ASSERT_EQ(own.size(), 1u);
    ASSERT_EQ(users.size(), 1u);
    ASSERT_NE(own[0].ticket, users[0].ticket);
    KerberosAuthContext context;
    int32_t code = 0;
    // Tried again with the user's other tickets, then refused.
    const std::string message = raisedMessage([&] { c->createServiceRequest(host_.c_str(), context); }, &code);
    EXPECT_NE(message.find(" while preparing service request (AP_REQ)"), std::string::npos) << message;
    // The Kerberos protocol's number for a server principal that is not in the database;
    // ErrorCode() gives it as the offset from the table base.
    EXPECT_EQ(code, 7);
    EXPECT_EQ(*context.getAuthContext(), nullptr);
    // The user's ticket was stored into the product cache for the retry.
    EXPECT_EQ(cachePrincipal(env_->productCache()), "alice@TEST.LOOP");
    const auto after = initialTickets(env_->productCache());
    ASSERT_EQ(after.size(), 1u);
    // Equal bytes show that the entry is the user's ticket itself, not another one obtained for
    // the same name.
    EXPECT_EQ(after[0].ticket, users[0].ticket);
}

TEST_F(KerberosPeer, ServerWithoutTheServiceKey) {
    auto c = client();
    ASSERT_TRUE(c->tryAuthenticate(nullptr));
    KerberosAuthContext context;
    KerberosMessage request = c->createServiceRequest(host_.c_str(), context);
    // This keytab holds alice's keys alone, while the ticket is sealed with the key of the
    // service, so the server cannot open it.
    const fs::path wrongKeytab = env_->dir() / "alice.keytab";
    auto s = server(wrongKeytab);
    KerberosMessage reply;
    KerberosCallerInfo caller;
    const std::string message = raisedMessage([&] { s->checkClientRequest(request, reply, caller); });
    EXPECT_NE(message.find("while authenticating client request (using keytab-file '" + wrongKeytab.string() + "')"),
              std::string::npos)
        << message;
    EXPECT_EQ(reply.Length(), 0u);
    // The failure was on the server's side; the client's context is still filled and has to be
    // released.
    c->freeKerberosAuthContext(context);
}

TEST_F(KerberosPeer, OneServerForSeveralThreads) {
    auto c = client();
    ASSERT_TRUE(c->tryAuthenticate(nullptr));
    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    std::vector<KerberosMessage> requests;
    // Held by pointer because a context is tied to its handle: the vector may move its elements as
    // it grows, and destroying a filled context raises.
    std::vector<std::unique_ptr<KerberosAuthContext>> contexts;
    for (int i = 0; i < kThreads * kEach; ++i) {
        contexts.push_back(std::make_unique<KerberosAuthContext>());
        requests.push_back(c->createServiceRequest(host_.c_str(), *contexts.back()));
    }
    auto s = server(env_->dir() / "service.keytab");
    // Sized before the threads start, so that they write to separate elements and nothing is
    // reallocated under them.
    std::vector<KerberosMessage> replies(requests.size());
    std::vector<std::string> names(requests.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while threads are running. With
        // three requests each, thread 2 handles indexes 6, 7 and 8, so no two threads share an
        // element.
        threads.emplace_back([&, t] {
            for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
                KerberosCallerInfo caller;
                // An exception leaving a thread function would end the process, so a failure is
                // kept as text. On success the caller's name takes its place, and the check below
                // needs one comparison for both.
                names[i] = raisedMessage([&] { s->checkClientRequest(requests[i], replies[i], caller); });
                if (names[i] == "<nothing raised>") names[i] = caller.UsernameAtRealm();
            }
        });
    }
    // The results may be read only after all threads have ended.
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(names[i], "alice@TEST.LOOP") << i;
        // A reply fits just the context of its own request, so this also shows that the threads'
        // answers were not mixed up.
        EXPECT_NO_THROW(c->checkServiceReply(replies[i], *contexts[i])) << i;
        c->freeKerberosAuthContext(*contexts[i]);
    }
}
