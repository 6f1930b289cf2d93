// Held jobs through crashes of the real service: quorvelsrv is killed (-9)
// at random moments while jobs are taken in, held, sent to an LPR printer
// (LPRng's lpd behind a slow relay, so a transfer is surely cut) and
// deleted, and is started again each time. Afterwards every job the server
// was told of is held with its fields (the control file carries the user and
// the document name from the job store), none is printed twice and none is
// printed cut short. A kill once a transfer's last byte may have gone leaves
// the job told "printed, unconfirmed": the printer may lack it, and it is
// not printed again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "foundation/src/config/CregistryClient.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"

namespace {

namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;

// A TCP relay on 127.0.0.1 that passes what the workstation sends on to the
// printer at most `chunk` bytes every `step`, so that a transfer takes longer
// than the test waits before it kills the sender. It stands for a link that
// goes down with the workstation: a sender that goes away while bytes it
// sent are still on their way cuts the connection to the printer (reset),
// as a power loss would; those bytes never arrive. Otherwise, when one side
// closes, the relay closes the other.
class SlowRelay {
public:
    SlowRelay(uint16_t target, size_t chunk, std::chrono::milliseconds step)
        : target_(target), chunk_(chunk), step_(step) {}
    ~SlowRelay() {
        stop_ = true;
        if (accepter_.joinable()) accepter_.join();
        for (auto& t : connections_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }

    bool start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] { acceptLoop(); });
        return true;
    }
    uint16_t port() const { return port_; }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            connections_.emplace_back([this, client] { relay(client); });
        }
    }

    void relay(int client) {
        const int printer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(target_);
        if (printer < 0 || ::connect(printer, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            if (printer >= 0) ::close(printer);
            return;
        }
        std::vector<char> buffer(std::max<size_t>(chunk_, 4096));
        bool open = true;
        while (open && !stop_) {
            pollfd p[2] = {{client, POLLIN | POLLRDHUP, 0}, {printer, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            int unsent = 0;
            if ((p[0].revents & POLLRDHUP) && ::ioctl(client, FIONREAD, &unsent) == 0 && unsent > 0) {
                const linger reset{1, 0};
                ::setsockopt(printer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
            for (int i = 0; i < 2 && open; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = i == 0 ? client : printer;
                const int to = i == 0 ? printer : client;
                const ssize_t n = ::recv(from, buffer.data(), i == 0 ? chunk_ : buffer.size(), 0);
                if (n <= 0 || ::send(to, buffer.data(), size_t(n), MSG_NOSIGNAL) != n) {
                    open = false;
                    break;
                }
                if (i == 0) std::this_thread::sleep_for(step_);
            }
        }
        ::close(client);
        ::close(printer);
    }

    uint16_t target_;
    size_t chunk_;
    std::chrono::milliseconds step_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    std::vector<std::thread> connections_;  // only the accepting thread adds
};

class StoreCrash : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lpd.start()) GTEST_SKIP() << lpd.reason();
        std::string why;
        ASSERT_TRUE(chain.setUp(&why)) << why;
        // What prints without the server's command goes to the same
        // printer: it would show up as printed twice.
        ASSERT_TRUE(client::CregistryClient::regUpdateQueue(CaptureChain::kQueue, u"127.0.0.1", lpd.port(), u"raw",
                                                            u"", 0, 0, 0, u""));
        // The server's answers to spool done name the same printer.
        quorvel::testing::SpoolDoneAnswer answer;
        answer.printerAddress = "127.0.0.1";
        answer.printerPort = lpd.port();
        answer.lprQueue = "raw";
        chain.server.setSpoolDoneAnswer(answer);
        ASSERT_TRUE(chain.startService(&why)) << why;
    }

    void startService() {
        std::string why;
        ASSERT_TRUE(chain.startService(&why)) << why;
    }
    uint32_t stopService() { return chain.stopService(); }
    std::string serviceLog() const { return chain.serviceLog(); }
    std::vector<quorvel::testing::RecordedRequest> requestsFor(uint16_t command) const {
        return chain.requestsFor(command);
    }

    void killService() {
        ::kill(chain.service.id(), SIGKILL);
        (void)chain.service.wait(60s);
    }

    // Job UUID -> document name of every job the server was told is
    // spooled (print request answered, then spool done).
    std::map<std::string, std::string> announced() const {
        std::map<std::string, std::string> documents, out;
        for (const auto& r : chain.server.requests()) {
            if (r.command == 1) documents[r.text("replyText")] = r.text("documentName");
            if (r.command == 2 && documents.count(r.text("jobReference")))
                out[r.text("jobReference")] = documents[r.text("jobReference")];
        }
        return out;
    }
    std::set<std::string> printedOnes() const {
        std::set<std::string> out;
        for (const auto& r : requestsFor(5))
            if (r.number("outcome") == 4) out.insert(r.text("jobText"));
        return out;
    }

    // PRINT_COMMENCE by LPR with no user or document name of the server's:
    // the control file takes them from the held job.
    int16_t commence(const std::string& jobUuid, uint16_t printerPort) {
        trans::CQVLCommClass::PrintCommenceExArguments a;
        a.jobUuid = jobUuid;
        a.secondUuid = "00000000-0000-4000-8000-000000000002";
        a.printerHost = "127.0.0.1";
        a.printerPort = printerPort;
        a.protocol = 2;
        a.queueText = u"raw";
        a.lprJobNumber = int32_t(++lprNumber);
        int16_t code = -1;
        uint32_t error = 0;
        const int result = chain.server.commence("127.0.0.1", chain.clientPort, a, code, error, 65);
        return result == 0 ? code : int16_t(-100 - result);
    }
    // DELETE_JOB: true when the service answered (1 held and deleted, 0 not held).
    bool deleteJob(const std::string& jobUuid) { return chain.deleteHeldJob(jobUuid) >= 0; }

    quorvel::testing::TempRoot root;
    peers::LpdServer lpd;
    CaptureChain chain;
    uint32_t lprNumber = 100;
};

TEST_F(StoreCrash, HeldJobsOutliveKillsAtRandomMomentsAndPrintOnceWhole) {
    const passwd* owner = ::getpwnam("daemon");
    ASSERT_NE(owner, nullptr);
    SlowRelay slow(lpd.port(), 8 * 1024, 10ms);  // 1 MB takes more than a second
    ASSERT_TRUE(slow.start());

    const uint32_t seed = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto between = [&](int low, int high) { return std::chrono::milliseconds(low + int(random() % (high - low + 1))); };

    std::map<std::string, std::string> documents;  // name -> bytes
    std::vector<uint32_t> spoolerJobs;
    auto printOne = [&] {
        const std::string name = "Report " + std::to_string(documents.size() + 1) + ".pdf";
        std::string& data = documents[name];
        data.resize(900 * 1024 + random() % (200 * 1024));
        for (char& c : data) c = char(random());
        spoolerJobs.push_back(
            chain.print(data, 1, {owner->pw_uid, 1, 0, 0}, platform::text::toUtf16(name, platform::text::substitute)));
    };
    std::set<std::string> deleted;  // the service answered DELETE_JOB
    std::set<std::string> cutOff;   // a kill fell in its transfer
    auto deletePrinted = [&] {
        for (const std::string& uuid : printedOnes())
            if (!deleted.count(uuid) && deleteJob(uuid)) deleted.insert(uuid);
    };
    auto heldCandidates = [&] {
        std::vector<std::string> out;
        const auto printed = printedOnes();
        for (const auto& [uuid, document] : announced())
            if (!deleted.count(uuid) && !printed.count(uuid)) out.push_back(uuid);
        return out;
    };

    // Progress on standard output: what a run that is cut short by its
    // time limit did last.
    const auto started = std::chrono::steady_clock::now();
    auto progress = [&](const std::string& what) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::cout << "[" << ms.count() / 1000.0 << " s] " << what << std::endl;
    };
    std::map<std::string, int> moments;
    const auto until = std::chrono::steady_clock::now() + 25s;
    for (int round = 0; round < 14 && std::chrono::steady_clock::now() < until; ++round) {
        deletePrinted();  // what the server does with printed jobs, again after a crash
        const auto held = heldCandidates();
        switch (random() % 5) {
            case 0:  // while a job is taken in and announced
                printOne();
                std::this_thread::sleep_for(between(0, 250));
                killService();
                ++moments["intake"];
                break;
            case 1:  // while jobs are held
                printOne();
                eventually([&] { return heldCandidates().size() > held.size(); }, 20s);
                std::this_thread::sleep_for(between(0, 100));
                killService();
                ++moments["held"];
                break;
            case 2: {  // in the middle of a transfer to the printer
                if (held.empty()) {
                    printOne();
                    eventually([&] { return heldCandidates().size() > held.size(); }, 20s);
                    killService();
                    ++moments["held"];
                    break;
                }
                const std::string uuid = held[random() % held.size()];
                cutOff.insert(uuid);
                EXPECT_EQ(commence(uuid, slow.port()), 7) << serviceLog();
                std::this_thread::sleep_for(between(50, 600));
                killService();
                ++moments["transfer"];
                break;
            }
            case 3:  // a job printed and deleted, then more intake
                if (!held.empty()) {
                    const std::string uuid = held[random() % held.size()];
                    EXPECT_EQ(commence(uuid, lpd.port()), 7) << serviceLog();
                    eventually([&] { return printedOnes().count(uuid) > 0; }, 30s);
                    deletePrinted();
                }
                printOne();
                std::this_thread::sleep_for(between(0, 150));
                killService();
                ++moments["delete and intake"];
                break;
            default:  // a clean stop in between
                printOne();
                std::this_thread::sleep_for(between(0, 250));
                EXPECT_EQ(stopService(), 0u) << serviceLog();
                ++moments["clean stop"];
                break;
        }
        startService();
        if (HasFatalFailure()) return;
        progress("round " + std::to_string(round + 1) + " done; jobs printed " + std::to_string(spoolerJobs.size()) +
                 ", announced " + std::to_string(announced().size()));
    }
    std::string tally;
    for (const auto& [moment, count] : moments) tally += " " + moment + ":" + std::to_string(count);
    SCOPED_TRACE("stops by moment:" + tally);

    // Everything in flight has settled: the spooler is done with every job
    // and the server has heard all it will hear.
    for (uint32_t job : spoolerJobs)
        EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value()) << "spooler job " << job << " did not end\n"
                                                                           << chain.spooler->log();
    progress("the spooler is done with every job");
    size_t heard = 0;
    eventually([&] {
        const size_t now = chain.server.requests().size();
        const bool still = now == heard;
        heard = now;
        return still;
    }, 30s);
    std::this_thread::sleep_for(500ms);
    deletePrinted();
    progress("settled; printing the held jobs");

    // The deleted jobs stay deleted; every other announced job is held and
    // prints now, one after the other (the printer's records are told apart
    // by their order).
    const auto all = announced();
    ASSERT_FALSE(all.empty()) << serviceLog();
    // A kill between a print request and the keeping of its answer: the
    // next start announces that job again (the event log says its request
    // may have reached the server), and it is held as every other job:
    // nothing prints without a release.
    const std::string events = quorvel::testing::eventLogText();
    size_t printedSoFar = lpd.waitForJobs(0, 0ms).size();
    for (const auto& [uuid, document] : all) {
        if (deleted.count(uuid)) {
            EXPECT_EQ(commence(uuid, lpd.port()), 9) << "deleted job " << uuid << " is held again";
            continue;
        }
        EXPECT_EQ(commence(uuid, lpd.port()), 7) << "job " << uuid << " (" << document << ") was lost\n"
                                                 << serviceLog();
        lpd.waitForJobs(++printedSoFar, 60s);
        progress("printed " + uuid);
        if (HasFailure()) break;  // one lost job says enough; the others would only add waits
    }
    // Each announced job once: the deleted ones before their deletion, the
    // others now; and nothing else (a moment more for what else may come).
    auto jobs = lpd.waitForJobs(printedSoFar, 60s);
    std::this_thread::sleep_for(500ms);
    jobs = lpd.waitForJobs(all.size() + 1, 1s);
    std::map<std::string, int> prints;
    for (const auto& job : jobs) {
        const std::string name = job.controlFields.count('J') ? job.controlFields.at('J') : "";
        ++prints[name];
        ASSERT_TRUE(documents.count(name)) << "a job without its document name was printed";
        EXPECT_TRUE(job.data == documents[name]) << name << " printed with " << job.data.size() << " of "
                                                 << documents[name].size() << " bytes";
        EXPECT_EQ(job.controlFields.count('P') ? job.controlFields.at('P') : "", owner->pw_name) << name;
    }
    const auto printed = printedOnes();
    std::set<std::string> released;
    for (const auto& [uuid, document] : all) {
        released.insert(document);
        if (cutOff.count(uuid) && printed.count(uuid))
            EXPECT_LE(prints[document], 1) << document << " (" << uuid << ")";
        else
            EXPECT_EQ(prints[document], 1) << document << " (" << uuid << ")";
    }
    for (const auto& [document, count] : prints)
        EXPECT_TRUE(released.count(document)) << document << " printed without a release\n" << events;
    EXPECT_EQ(stopService(), 0u) << serviceLog();
}

}  // namespace
