// What the event log and the user are told of a job's end, with the real
// programs: a job the print server refuses is dropped with an entry naming
// it (whatever the log switches say); a document the spooler stops in the
// middle of never reaches the service, so that a user told it was not
// printed never finds it printed after all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"

namespace {

namespace fs = std::filesystem;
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
    const std::u16string document =
        u"Refused report " + platform::text::toUtf16(std::to_string(c.answer), platform::text::substitute) + u".pdf";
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
                      Refusal{5, true, "the printer failed"},
                      Refusal{1, true, "the queue's driver is not the server's"}),
    [](const auto& info) {
        return "Answer" + std::to_string(info.param.answer) + (info.param.preSpoolCheck ? "BeforeSpooling" : "");
    });

// A job of the chain's printer whose document has ended (spoolerd answered
// its EndDocPrinter): there, and spooling no more.
bool documentEnded() {
    sp::ScopedPrinter h;
    uint32_t needed = 0, count = 0;
    std::vector<sp::JobInfo> jobs;
    if (sp::openPrinter(CaptureChain::kPrinter, h.put()) != sp::ERROR_SUCCESS ||
        sp::enumJobs(h.get(), 0, 10, 1, nullptr, 0, &needed, &count) != sp::ERROR_INSUFFICIENT_BUFFER ||
        sp::enumJobs(h.get(), 0, 10, 1, &jobs, needed, &needed, &count) != sp::ERROR_SUCCESS)
        return false;
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const sp::JobInfo& j) { return !(j.Status & sp::JOB_STATUS_SPOOLING); });
}

// With PreSpoolCheck the print server's answer comes after spoolerd took the
// whole document (the server holds it until then): `spoolctl print` of a
// job the server refuses says it was not printed (exit 1), never that it
// was taken.
TEST(PreSpoolRefusal, ArrivingAfterTheDocumentEndedReachesSpoolctlPrint) {
    quorvel::testing::TempRoot root;
    CaptureChain::Options options;
    options.preSpoolCheck = true;
    CaptureChain chain(options);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asked{false};
    chain.server.queuePrintAnswer({1, ""});  // the queue's driver is not the server's
    chain.server.setHandler(1, [&](trans::CQVLCommClass& c, quorvel::testing::RecordedRequest& r) {
        asked = true;
        (void)released.wait_for(std::chrono::minutes(2));
        quorvel::testing::FakePrintServer::handlePrintRequest(chain.server, c, r);
    });
    std::string why;
    ASSERT_TRUE(chain.setUp(&why) && chain.startService(&why)) << why;
    const fs::path file = root.path() / "Refused late.pdf";
    quorvel::testing::writeFile(file, documentBytes(20000));
    auto print = std::async(std::launch::async, [&] {
        std::string output;
        const uint32_t rc = chain.printFile(file, &output);
        return std::make_pair(rc, output);
    });
    const bool held = eventually([&] { return asked.load() && documentEnded(); }, 60s);
    release.set_value();
    const auto [printed, output] = print.get();
    ASSERT_TRUE(held) << chain.serviceLog() << chain.spooler->log();
    EXPECT_EQ(printed, 1u) << output;
    EXPECT_NE(output.find("was deleted before its port took it"), std::string::npos) << output;
    EXPECT_NE(output.find("the document is not printed"), std::string::npos) << output;
    EXPECT_TRUE(chain.requestsFor(2).empty());
}

// The bytes of a job its port took, as the spooler's notifications report them.
class BytesTaken {
public:
    BytesTaken() {
        if (sp::openPrinter(CaptureChain::kPrinter, printer_.put()) != sp::ERROR_SUCCESS) return;
        sp::PrinterNotifyOptions options;
        options.Types.push_back({sp::JOB_NOTIFY_TYPE, {sp::JOB_NOTIFY_FIELD_BYTES_PRINTED}});
        sp::ChangeHandle change = nullptr;
        if (sp::findFirstPrinterChangeNotification(printer_.get(), sp::PRINTER_CHANGE_JOB, 0, &options, &change) ==
            sp::ERROR_SUCCESS)
            change_.reset(change);
    }
    bool valid() const { return bool(change_); }
    // Waits until the port took `size` bytes of a job.
    bool reach(uint32_t size, std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (taken_ < size && std::chrono::steady_clock::now() < until) {
            if (sp::waitForPrinterChange(change_.get(), 200) != 0) continue;
            uint32_t flags = 0;
            sp::PrinterNotifyInfo info;
            if (sp::findNextPrinterChangeNotification(change_.get(), &flags, nullptr, &info) != sp::ERROR_SUCCESS)
                return false;
            for (const auto& d : info.aData)
                if (d.Field == sp::JOB_NOTIFY_FIELD_BYTES_PRINTED && d.adwData[0] >= taken_) {
                    taken_ = d.adwData[0];
                    job_ = d.Id;
                }
        }
        return taken_ >= size;
    }
    uint32_t job() const { return job_; }

private:
    sp::ScopedPrinter printer_;
    sp::ScopedChange change_;
    uint32_t taken_ = 0;
    uint32_t job_ = 0;
};

// `spoolctl print` of a document that comes through a pipe: every byte
// written, the port monitor has them all, the document not ended yet, when
// spoolerd stops. Its port run is broken off: the job is not whole, and the
// spooler drops it at its next start (`spoolctl print` hears no end, and
// whoever asks later hears it was not printed). The monitor never hands
// such a job over: the service neither takes it in nor announces it.
TEST(SpoolerStop, ADocumentNotEndedWhenTheSpoolerStopsIsNeverAnnounced) {
    quorvel::testing::TempRoot root;
    CaptureChain chain;
    std::string why;
    ASSERT_TRUE(chain.setUp(&why) && chain.startService(&why)) << why;
    BytesTaken taken;
    ASSERT_TRUE(taken.valid());

    const fs::path pipe = root.path() / "unended document";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto print = std::async(std::launch::async, [&] {
        std::string output;
        const uint32_t rc = chain.printFile(pipe, &output);
        return std::make_pair(rc, output);
    });
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string data = documentBytes(20000);
    ASSERT_EQ(::write(writer, data.data(), data.size()), ssize_t(data.size()));
    ASSERT_TRUE(taken.reach(uint32_t(data.size()), 60s)) << chain.spooler->log();

    chain.spooler->stop();
    ::close(writer);
    const auto [printed, output] = print.get();
    EXPECT_EQ(printed, 3u) << output;  // whether it kept the job is not known
    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    uint32_t outcome = 0;
    ASSERT_EQ(sp::jobOutcome(taken.job(), &outcome), sp::ERROR_SUCCESS);
    EXPECT_EQ(outcome, sp::JOB_OUTCOME_DROPPED);  // what `spoolctl job` tells the user

    // A document printed after it is announced; the one the spooler
    // dropped never was.
    (void)chain.print(documentBytes(1000), 1, {::geteuid(), 0, 0, 0}, u"Next report.pdf");
    ASSERT_TRUE(chain.waitForCommand(2)) << chain.serviceLog();
    for (const auto& r : chain.requestsFor(1))
        EXPECT_EQ(r.text("documentName"), "Next report.pdf") << chain.serviceLog();
    EXPECT_EQ(eventLogText().find("unended document"), std::string::npos) << eventLogText();
}

}  // namespace
