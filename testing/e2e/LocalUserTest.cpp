// What a second local user may and may not do to the system, tried with the
// real programs: spoolerd, quorvelsrv in console mode, regctl and the quorvel
// command-line program run as that user (setpriv).
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "platform/ipc/Pipe.h"
#include "platform/paths/Paths.h"
#include "platform/security/Identity.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/service/ServiceTestSupport.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/localuser/LocalUser.h"
#include "testing/peers/Peers.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

namespace fs = std::filesystem;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::LocalUser;
using quorvel::testing::eventually;

const std::u16string kQueue = u"6f1c0e52-0000-4000-8000-0000000000d1";
const std::u16string kPrinter = u"Second Floor";
const std::u16string kOldServer = u"5e7a0c1e-0000-4000-8000-00000000a001";
const std::u16string kNewServer = u"5e7a0c1e-0000-4000-8000-00000000a002";
constexpr uint32_t kNoAccount = 3999999;
const std::string kAbsentQueue = "6f1c0e52-0000-4000-8000-0000000000ff";

bool printerExists(const std::u16string& name) {
    platform::spooler::PrinterHandle h = nullptr;
    if (platform::spooler::openPrinter(name, &h, nullptr) != 0 || !h) return false;
    platform::spooler::closePrinter(h);
    return true;
}

class LocalUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs as another user";
        std::string why;
        const auto made = quorvel::testing::ordinaryUser(&why);
        ASSERT_TRUE(made) << why;
        user = *made;
        fs::permissions(root.path(), fs::perms(0755));  // other users reach the root
        client::testing::ServiceTestConfig config;
        config.defaultServer = kOldServer;
        config.serverPort = peers::freeLoopbackPort();
        config.clientPort = peers::freeLoopbackPort();  // other tests run services at the same time
        client::testing::writeServiceConfig(config);
        spooler = std::make_unique<quorvel::testing::SpoolerDaemon>();
        ASSERT_TRUE(spooler->running()) << spooler->log();
    }

    void TearDown() override {
        stopService();
        spooler.reset();
    }

    // Output of a program run as `argv` (already wrapped for a user when needed).
    client::testing::ChildResult run(const std::vector<std::string>& argv) {
        return client::testing::runChild(argv, root.path() / "program.out", 60s);
    }
    std::vector<std::string> asUser(const std::vector<std::string>& argv, const std::vector<uint32_t>& groups = {}) {
        return quorvel::testing::asUser(user, argv, groups);
    }
    // `argv` run as a uid that has no account.
    static std::vector<std::string> asNoAccount(const std::vector<std::string>& argv) {
        std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(kNoAccount),
                                     "--regid=" + std::to_string(kNoAccount), "--clear-groups"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    std::vector<std::string> quorvel(std::vector<std::string> args) {
        args.insert(args.begin(), {QUORVEL_PATH, "--root", root.path().string()});
        return args;
    }

    void startService() {
        service = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string(), "-z"},
                                              serviceOutput());
        ASSERT_TRUE(service.valid());
        eventually([&] { return !service.running() || started(); });
        ASSERT_TRUE(service.running() && started()) << serviceLog();
    }
    bool started() const {
        return client::testing::readText(serviceOutput()).find("Quorvel startup successful") != std::string::npos;
    }
    void stopService() {
        if (!service.valid() || !service.running()) return;
        ::kill(service.id(), SIGTERM);
        if (service.wait(60s) != 0) (void)service.terminate(9);
    }
    fs::path serviceOutput() const { return root.path() / "quorvelsrv.out"; }
    std::string serviceLog() const {
        return client::testing::readText(serviceOutput()) +
               client::testing::readText(root.path() / "log" / "eventlog.log");
    }

    // A product queue of the machine whose printer exists.
    void machineQueue() {
        const std::u16string newServer = std::u16string(client::keys::kServers) + u"\\" + kNewServer;
        client::testing::ensureMachineKey(newServer);
        regWriteString(HKEY_LOCAL_MACHINE, newServer, u"ip", u"127.0.0.1");
        regWriteDword(HKEY_LOCAL_MACHINE, newServer, u"port", 9100);
        ASSERT_EQ(quorvel::testing::addTcpPort(u"P1", "127.0.0.1", peers::freeLoopbackPort()), 0u) << spooler->log();
        ASSERT_EQ(quorvel::testing::addPrinter(kPrinter, u"P1"), 0u) << spooler->log();
        client::QueueSettings queue;
        queue.printerName = kPrinter;
        queue.serverUuid = kOldServer;
        queue.ip = u"127.0.0.1";
        queue.port = 9100;
        queue.lprName = u"";
        queue.followPrint = 0;
        queue.localPrinter = false;
        queue.networkPrintProtocol = 0;
        queue.model = u"Generic / Text Only";
        ASSERT_TRUE(client::CregistryClient::regWriteQueue(kQueue, queue));
    }

    // Binds and listens on a socket at `path` (kept open).
    static bool bindSocket(const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0;
    }
    // A client of the service pipe reaches the service, not someone else.
    void expectClientsReachTheService() {
        platform::ipc::ClientPipe pipe;
        ASSERT_EQ(platform::ipc::ClientPipe::open(kServicePipeName, pipe), 0u);
        EXPECT_EQ(pipe.server().pid, service.id());
        pipe.close();
        const auto r = run(asUser(quorvel({"/delete", "-uuid", kAbsentQueue, "-wait"})));
        EXPECT_EQ(r.exitCode, 0u) << r.out;
    }

    quorvel::testing::TempRoot root;
    LocalUser user;
    std::unique_ptr<quorvel::testing::SpoolerDaemon> spooler;
    platform::process::Process service;
};

}  // namespace

TEST_F(LocalUserTest, MachineWideCommandsAreForAdministratorsOnly) {
    machineQueue();
    startService();

    // The user, and a uid without an account: refused, nothing changes.
    auto r = run(asUser(quorvel({"/delete", "-all", "-wait", "-verbose"})));
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("Delete all failed - UNAUTHORIZED"), std::string::npos) << r.out;
    r = run(asUser(quorvel({"/replaceserveruuid", "-uuid",
                            platform::text::toUtf8(kOldServer + u";" + kNewServer, platform::text::substitute), "-wait",
                            "-verbose"})));
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("Replace serveruuid failed - UNAUTHORIZED"), std::string::npos) << r.out;
    r = run(asUser(quorvel(
        {"/delete", "-uuid", platform::text::toUtf8(kQueue, platform::text::substitute), "-wait", "-verbose"})));
    EXPECT_EQ(r.exitCode, 1u) << r.out;  // a queue the user did not install
    EXPECT_NE(r.out.find("failed - UNAUTHORIZED"), std::string::npos) << r.out;
    r = run(asNoAccount(quorvel({"/delete", "-all", "-wait"})));
    EXPECT_EQ(r.exitCode, 1u) << r.out;  // not even let in: "Pipe error"
    EXPECT_TRUE(client::CregistryClient::regQueueExists(kQueue));
    EXPECT_EQ(client::CregistryClient::regReadQueueServerUuid(kQueue), kOldServer);
    EXPECT_TRUE(printerExists(kPrinter));

    // The same user as a member of the administrators' group.
    client::testing::ensureMachineKey(u"SOFTWARE\\Quorvel\\Platform");
    regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Platform", u"AdministratorsGroup",
                   platform::text::toUtf16(user.name, platform::text::substitute));
    r = run(
        asUser(quorvel({"/replaceserveruuid", "-uuid",
                        platform::text::toUtf8(kOldServer + u";" + kNewServer, platform::text::substitute), "-wait"}),
               {user.gid}));
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_EQ(client::CregistryClient::regReadQueueServerUuid(kQueue), kNewServer);
    r = run(asUser(quorvel({"/delete", "-all", "-wait"}), {user.gid}));
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_FALSE(client::CregistryClient::regQueueExists(kQueue));
}

TEST_F(LocalUserTest, AUserWhoTakesTheServicePipeNameCannotStopTheService) {
    // While the service is stopped the user serves the service's pipe name:
    // it cannot bind where root serves pipes, only in its own folder.
    const fs::path rootSocket = platform::paths::pipeDir() / "QUORVEL9593F674-2B93-4AA2-A302-EB33E905188A";
    ASSERT_TRUE(platform::paths::ensureSharedDir(platform::paths::pipeDir()));
    quorvel::testing::UserProcess squatter(user, [&] {
        const bool refused = !bindSocket(rootSocket);
        static platform::ipc::ServerPipe pipe;  // held until the process ends
        platform::ipc::PipeOptions first;
        first.firstInstance = true;
        return refused && platform::ipc::ServerPipe::create(kServicePipeName, first, pipe) == 0;
    });
    EXPECT_TRUE(squatter.ready());

    startService();
    expectClientsReachTheService();
}

TEST_F(LocalUserTest, WhatAUserLeftInThePipeFolderOfAnEarlierVersionDoesNotStopTheService) {
    // An earlier version left run/pipe open to all. While the service is
    // stopped the user serves its name there, holds the name's lock, and
    // links the name of the wait socket to a file of root's.
    const fs::path dir = platform::paths::pipeDir();
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(01777));
    const fs::path socket = dir / "QUORVEL9593F674-2B93-4AA2-A302-EB33E905188A";
    const fs::path secret = root.path() / "secret";
    quorvel::testing::writeFile(secret, "root's own");
    quorvel::testing::UserProcess squatter(user, [&] {
        const int lock = ::open((socket.string() + "@lock").c_str(), O_RDWR | O_CREAT, 0644);
        return bindSocket(socket) && lock >= 0 && ::flock(lock, LOCK_EX) == 0 &&
               ::symlink(secret.c_str(), (socket.string() + "@w").c_str()) == 0;
    });
    ASSERT_TRUE(squatter.ready());

    startService();
    expectClientsReachTheService();
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
    EXPECT_EQ(quorvel::testing::readFile(secret), "root's own");
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0644));
}

TEST_F(LocalUserTest, AServiceThatCannotMakeItsPipeSaysSoAndFails) {
    // run/pipe belongs to the user: root does not serve from there.
    const fs::path dir = platform::paths::pipeDir();
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0);
    service = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string(), "-z"}, serviceOutput());
    ASSERT_TRUE(service.valid());
    ASSERT_EQ(service.wait(90s), 0u) << serviceLog();
    EXPECT_EQ(service.exitCode(), 1u);
    const std::string out = client::testing::readText(serviceOutput());
    EXPECT_NE(out.find("Unable to create the service pipe, terminating. "), std::string::npos) << out;
    EXPECT_NE(out.find(dir.string() + " belongs to user " + std::to_string(user.uid)), std::string::npos) << out;
    EXPECT_EQ(out.find("startup successful"), std::string::npos) << out;
}

// With ReInstallPrinters on, the tray program's reinstall delete of a user
// removes the queues that user installed and those no user installed, but
// not the queues another user (here root) installed: one user's log-on does
// not take the others' queues away.
TEST_F(LocalUserTest, AUsersReinstallDeleteLeavesTheQueuesOthersInstalled) {
    machineQueue();
    const std::u16string own = u"6f1c0e52-0000-4000-8000-0000000000d2";
    const std::u16string nobodys = u"6f1c0e52-0000-4000-8000-0000000000d3";
    const auto installed = [&](const std::u16string& queue, const std::u16string& printer,
                               std::optional<uint32_t> installer) {
        if (printer != kPrinter) {
            ASSERT_EQ(quorvel::testing::addPrinter(printer, u"P1"), 0u) << spooler->log();
        }
        client::QueueSettings settings;
        settings.printerName = printer;
        settings.serverUuid = kOldServer;
        settings.model = u"Generic / Text Only";
        if (printer != kPrinter) {
            ASSERT_TRUE(client::CregistryClient::regWriteQueue(queue, settings));
        }
        if (installer) {
            ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, std::u16string(client::keys::kQueues) + u"\\" + queue,
                                       u"InstalledBy",
                                       platform::text::toUtf16(platform::security::sidForUid(*installer).toString(),
                                                               platform::text::substitute)));
        }
    };
    installed(kQueue, kPrinter, 0u);  // root's
    installed(own, u"Own Printer", user.uid);
    installed(nobodys, u"Machine Printer", std::nullopt);
    regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ReInstallPrinters", 1);
    startService();

    // The request as the tray program builds it (with a reply asked for).
    const auto reinstallDelete = [&](const std::u16string& queue) {
        return quorvel::testing::runAsUser(user, [queue] {
            std::vector<uint8_t> request;
            uint8_t code = 0;
            std::u16string text;
            if (!buildReinstallPrintersDeleteRequest(request, 1, queue) ||
                !sendServicePipeRequest(request.data(), request.size(), code, text))
                return 100;
            return int(code);
        });
    };
    EXPECT_EQ(reinstallDelete(kQueue), 5);  // refused
    EXPECT_TRUE(client::CregistryClient::regQueueExists(kQueue));
    EXPECT_TRUE(printerExists(kPrinter));
    EXPECT_EQ(reinstallDelete(own), 1);
    EXPECT_FALSE(client::CregistryClient::regQueueExists(own));
    EXPECT_FALSE(printerExists(u"Own Printer"));
    EXPECT_EQ(reinstallDelete(nobodys), 1);
    EXPECT_FALSE(client::CregistryClient::regQueueExists(nobodys));
}

TEST_F(LocalUserTest, AUsersProgramsReachTheirOwnHive) {
    // First contact through the spooler makes the user's folder.
    auto r = run(asUser({REGCTL_PATH, "--root", root.path().string(), "set", "HKCU\\Software\\Quorvel", "Who",
                         "REG_SZ", "me"}));
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    r = run(asUser({REGCTL_PATH, "--root", root.path().string(), "get", "HKCU\\Software\\Quorvel", "Who"}));
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_NE(r.out.find("me"), std::string::npos) << r.out;
    const fs::path place = platform::paths::userPlace(platform::paths::UserPlace::Registry, user.uid);
    struct stat st {};
    ASSERT_EQ(::stat(place.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(place.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);

    // Without the spooler nobody makes it: the write fails and says why.
    spooler.reset();
    const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> argv = asNobody;
    for (const char* a : {REGCTL_PATH, "--root"}) argv.push_back(a);
    argv.push_back(root.path().string());
    for (const char* a : {"set", "HKCU\\Software\\Quorvel", "Who", "REG_SZ", "nobody"}) argv.push_back(a);
    r = run(argv);
    EXPECT_NE(r.exitCode, 0u) << r.out;
    EXPECT_NE(r.out.find("spooler daemon"), std::string::npos) << r.out;
}

TEST_F(LocalUserTest, NoUserButTheServiceReadsTheSpoolFolders) {
    const fs::path monitorSpool = root.path() / "drives" / "c" / "spool";
    fs::permissions(monitorSpool, fs::perms(0755));  // as an earlier install left it
    startService();
    for (const fs::path& dir : {monitorSpool, platform::paths::spoolDir()}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 077, 0u) << dir;
        const int listed = quorvel::testing::runAsUser(user, [&] { return ::opendir(dir.c_str()) ? 1 : 0; });
        EXPECT_EQ(listed, 0) << dir;
    }
}

TEST_F(LocalUserTest, AUidWithoutAnAccountIsNoAuthenticatedUser) {
    startService();
    // What every user may ask, the delete of a queue that is not there...
    auto r = run(asUser(quorvel({"/delete", "-uuid", kAbsentQueue, "-wait"})));
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    // ... is not taken from a uid without an account: it is not let in.
    r = run(asNoAccount(quorvel({"/delete", "-uuid", kAbsentQueue, "-wait", "-verbose"})));
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("Pipe error"), std::string::npos) << r.out;
}

TEST_F(LocalUserTest, LinksAUserPlantsNeverMakeRootWriteThroughThem) {
    const fs::path secret = root.path() / "secret";
    quorvel::testing::writeFile(secret, "root's own");
    fs::permissions(secret, fs::perms(0644));
    const auto regctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {REGCTL_PATH, "--root", root.path().string()});
        return run(args);
    };
    const auto expectSecretKept = [&] {
        EXPECT_EQ(quorvel::testing::readFile(secret), "root's own");
        EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0644));
    };

    // The users' folder of an earlier version, open to all, before root's
    // HKCU was first used: the user links a name of root's hive files there
    // to root's file. Root's next write works and goes nowhere else.
    const fs::path users = root.path() / "registry" / "users";
    fs::create_directories(users);
    for (const char* name : {"0.db-chg", "0.db-wal", "0.db-shm"}) {
        SCOPED_TRACE(name);
        fs::remove_all(users);
        fs::create_directories(users);
        fs::permissions(users, fs::perms(01777));
        const int planted = quorvel::testing::runAsUser(
            user, [&] { return ::symlink(secret.c_str(), (users / name).c_str()) == 0 ? 0 : 1; });
        ASSERT_EQ(planted, 0);
        auto r = regctl({"set", "HKCU\\Software\\Quorvel", "Who", "REG_SZ", "root"});
        EXPECT_EQ(r.exitCode, 0u) << r.out;
        r = regctl({"get", "HKCU\\Software\\Quorvel", "Who"});
        EXPECT_EQ(r.exitCode, 0u) << r.out;
        EXPECT_NE(r.out.find("root"), std::string::npos) << r.out;
        EXPECT_EQ(fs::status(users).permissions(), fs::perms(0755));
        expectSecretKept();
    }

    // Links in the user's own hive folder: root, working on that hive,
    // refuses it and says why.
    auto made = run(asUser({REGCTL_PATH, "--root", root.path().string(), "set", "HKCU\\Software\\Quorvel", "Who",
                            "REG_SZ", "me"}));
    ASSERT_EQ(made.exitCode, 0u) << made.out;
    const fs::path folder = platform::paths::userPlace(platform::paths::UserPlace::Registry, user.uid);
    for (const char* name : {"hive.db-chg", "hive.db-wal"}) {
        SCOPED_TRACE(name);
        const int linked = quorvel::testing::runAsUser(user, [&] {
            ::unlink((folder / name).c_str());
            return ::symlink(secret.c_str(), (folder / name).c_str()) == 0 ? 0 : 1;
        });
        ASSERT_EQ(linked, 0);
        const auto r =
            regctl({"--user", std::to_string(user.uid), "set", "HKCU\\Software\\Quorvel", "Who", "REG_SZ", "root"});
        EXPECT_NE(r.exitCode, 0u) << r.out;
        EXPECT_NE(r.out.find(std::string(name) + " is a link"), std::string::npos) << r.out;
        expectSecretKept();
        quorvel::testing::runAsUser(user, [&] { return ::unlink((folder / name).c_str()); });
    }
}
