// Jobs printed without the print server, with the real programs: quorvelsrv
// in the console, spoolerd with the own port monitor, the fake print server
// (stopped, or answering but never releasing) and a printer of the test's
// own. The event log says first why the job goes to its printer without the
// server, then once what became of it, when it has happened: "printed" only
// after the printer took the whole job and let the connection go.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/src/config/CregistryClient.h"
#include "testing/Eventually.h"
#include "testing/Ports.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"

namespace {

using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;

// The event log's lines about `document`.
std::vector<std::string> linesOf(const std::string& document) {
    std::vector<std::string> out;
    std::istringstream lines(quorvel::testing::eventLogText());
    for (std::string line; std::getline(lines, line);)
        if (line.find("document \"" + document + "\"") != std::string::npos) out.push_back(line);
    return out;
}
size_t countOf(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(what) != std::string::npos;
    return n;
}
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// Reads from `fd` until the peer ends its side; false when nothing came for
// a minute or the connection broke.
bool readToTheEnd(int fd, std::string& into) {
    char piece[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return false;
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) return n == 0;
        into.append(piece, size_t(n));
    }
}

// A descriptor closed at the end of the scope.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

enum class Server { away, neverReleases, neverAnswers };

struct Case {
    const char* name;
    Server server;
    bool printerListens;
    // Why the job goes without the server; then the one line of what became
    // of it: its start, and its end ("PORT": the printer's port).
    std::string cause;
    std::string outcome;
    std::string outcomeEnd;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string withPort(std::string text, uint16_t port) {
    if (const size_t at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, std::to_string(port));
    return text;
}

const std::string kPrinted = "Job printed without the print server: ";
const std::string kFailed = "Job failed to print: ";

const Case kCases[] = {
    {"ServerAwayPrinterTakesIt", Server::away, true, "the print server cannot be reached", kPrinted,
     "; sent to the printer 127.0.0.1:PORT"},
    {"ServerAwayPrinterAway", Server::away, false, "the print server cannot be reached", kFailed,
     "; without the print server; the printer 127.0.0.1:PORT cannot be reached: error 10061: No connection could be "
     "made because the target machine actively refused it.; the job is dropped"},
    {"ServerNeverReleasesIt", Server::neverReleases, true,
     "the print server did not release it within ServerPrintTimeout (2 s)", kPrinted,
     "; sent to the printer 127.0.0.1:PORT"},
    {"ServerNeverAnswers", Server::neverAnswers, true,
     "the print server took it but gave no answer within ServerReplyTimeout (2 s)", kPrinted,
     "; sent to the printer 127.0.0.1:PORT"},
};

class PrintWithoutServer : public ::testing::TestWithParam<Case> {
protected:
    quorvel::testing::TempRoot root;
};

TEST_P(PrintWithoutServer, TheLogSaysWhyThenOnceWhatHappenedWhenItHappened) {
    const Case& c = GetParam();
    const std::string document = std::string(c.name) + ".txt";
    const std::string data = "printed without the server\n" + std::string(20000, 'p');

    uint16_t port = 0;
    OwnedFd listener;
    if (c.printerListens)
        listener.fd = quorvel::testing::peers::listenAsAPrinter(port);
    else
        port = quorvel::testing::freeLoopbackPort();  // nothing listens there
    ASSERT_NE(port, 0);

    CaptureChain::Options options;
    // The sender waits for the printer to let the connection go.
    options.settings = {{u"PrintCloseSocketTimeout", 0xFFFFFFFFu}};
    if (c.server == Server::neverReleases) {
        options.settings.push_back({u"ServerPrintTimeout", 2});
        options.settings.push_back({u"ServerReplyTimeout", 0});
    } else if (c.server == Server::neverAnswers) {
        options.settings.push_back({u"ServerReplyTimeout", 2});
    }
    CaptureChain chain(options);
    quorvel::testing::SpoolDoneAnswer printer;
    printer.printerAddress = "127.0.0.1";
    printer.printerPort = port;
    chain.server.setSpoolDoneAnswer(printer);
    std::string why;
    ASSERT_TRUE(chain.setUp(&why)) << why;
    ASSERT_TRUE(client::CregistryClient::regUpdateQueue(CaptureChain::kQueue, u"127.0.0.1", port, u"", u"", 0, 0, 0,
                                                        u""));
    if (c.server == Server::away) chain.server.stop();
    ASSERT_TRUE(chain.startService(&why)) << why;
    ASSERT_NE(chain.print(data, 1, {::geteuid(), 0, 0, 0}, std::u16string(document.begin(), document.end())), 0u);

    const std::string toBePrinted = "Job to be printed without the print server: document \"" + document + "\"";
    ASSERT_TRUE(eventually([&] { return countOf(linesOf(document), toBePrinted) == 1; }, 120s)) << chain.serviceLog();
    if (c.printerListens) {
        pollfd p{listener.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 120000), 1) << chain.serviceLog();
        {
            OwnedFd connection{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
            ASSERT_GE(connection.fd, 0);
            std::string received;
            // The whole job, and the end of the sender's side: not printed
            // yet, the printer holds the connection.
            EXPECT_TRUE(readToTheEnd(connection.fd, received));
            EXPECT_EQ(received, data);
            EXPECT_EQ(countOf(linesOf(document), "Job printed"), 0u) << joined(linesOf(document));
        }
    }
    const std::string outcome = c.outcome + "document \"" + document + "\"";
    ASSERT_TRUE(eventually([&] { return countOf(linesOf(document), outcome) == 1; }, 120s)) << chain.serviceLog();

    const std::vector<std::string> lines = linesOf(document);
    std::vector<std::string> told;  // the lines of its way without the server, in order
    for (const std::string& line : lines)
        if (line.find("without the print server") != std::string::npos) told.push_back(line);
    ASSERT_EQ(told.size(), 2u) << joined(lines);
    EXPECT_EQ(told[0].rfind(toBePrinted, 0), 0u) << told[0];
    EXPECT_NE(told[0].find("; " + c.cause + "; it goes to the queue's printer directly"), std::string::npos)
        << told[0];
    EXPECT_EQ(told[1].rfind(outcome, 0), 0u) << told[1];
    EXPECT_TRUE(told[1].ends_with(withPort(c.outcomeEnd, port))) << told[1];
    EXPECT_EQ(countOf(lines, "Job printed"), c.outcome == kPrinted ? 1u : 0u) << joined(lines);
    // A server that was reached is not said to be unreachable.
    if (c.server != Server::away) {
        EXPECT_EQ(countOf(lines, "print server cannot be reached"), 0u) << joined(lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintWithoutServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
