// What the event log and the user are told of a job's end, with the real
// programs: a job the print server refuses is dropped with an entry naming
// it (whatever the log switches say).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"

namespace {

namespace sp = platform::spooler;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::documentBytes;
using quorvel::testing::eventLogText;
using quorvel::testing::eventually;

std::string narrow(const std::u16string& text) { return platform::text::toUtf8(text, platform::text::substitute); }

// The event log's lines that name the dropped job of `document`.
std::string dropLines(const std::string& document) {
    std::istringstream lines(eventLogText());
    std::string found;
    for (std::string line; std::getline(lines, line);)
        if (line.find("Job dropped: document \"" + document + "\"") != std::string::npos) found += line + "\n";
    return found;
}

// A refusal of the print request, after the job spooled or (pre-spool
// check) before: one error entry with document, user, queue and the
// server's answer, with every log switch off.
struct Refusal {
    uint16_t answer;
    bool preSpoolCheck;
    const char* meaning;
};

class RefusedJob : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedJob, IsDroppedWithAnEntryNamingItAndTheAnswer) {
    const Refusal& c = GetParam();
    quorvel::testing::TempRoot root;
    CaptureChain::Options options;
    options.preSpoolCheck = c.preSpoolCheck;
    options.serviceLogs = false;  // LogError, LogWarning, LogInformational 0
    CaptureChain chain(options);
    chain.server.queuePrintAnswer({c.answer, ""});
    std::string why;
    ASSERT_TRUE(chain.setUp(&why) && chain.startService(&why)) << why;
    const std::u16string document = u"Refused report " + platform::text::toUtf16(std::to_string(c.answer), platform::text::substitute) + u".pdf";
    (void)chain.print(documentBytes(20000), 1, {::geteuid(), 0, 0, 0}, document);
    ASSERT_TRUE(chain.waitForCommand(1)) << chain.serviceLog();

    ASSERT_TRUE(eventually([&] { return !dropLines(narrow(document)).empty(); })) << eventLogText();
    const std::string lines = dropLines(narrow(document));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    const std::string user = chain.requestsFor(1).at(0).text("userName");
    EXPECT_NE(lines.find("user " + user + ", queue " + narrow(CaptureChain::kQueue)), std::string::npos) << lines;
    EXPECT_NE(lines.find("refused it with answer " + std::to_string(c.answer) + " (" + c.meaning), std::string::npos)
        << lines;
    EXPECT_TRUE(chain.requestsFor(2).empty());  // never held
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedJob,
    ::testing::Values(Refusal{1, false, "the queue's driver is not the server's"},
                      Refusal{7, false, "the server has no such printer; the queue is removed"},
                      Refusal{5, true, "the printer failed"}, Refusal{1, true, "the queue's driver is not the server's"}),
    [](const auto& info) {
        return "Answer" + std::to_string(info.param.answer) + (info.param.preSpoolCheck ? "BeforeSpooling" : "");
    });

}  // namespace
