// The tray program's start-up serving its pipe: notices, balloons,
// follow-print entries and the address request reach the user interface and
// the lists; a second program of the session ends after its message.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "client/core/RemoteClientAddress.h"
#include "client/core/SessionTriggers.h"
#include "client/core/TrayProgram.h"
#include "client/core/TrayStrings.h"
#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/WinError.h"
#include "platform/eventlog/EventLog.h"
#include "platform/ipc/Pipe.h"
#include "platform/paths/Paths.h"
#include "platform/session/Resume.h"
#include "platform/text/Text.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;
namespace win = platform::win;
using namespace std::chrono_literals;
using quorvel::testing::eventually;

namespace {

// The program calls this from its own threads while the test reads the lists, so boxes and
// balloons are stored under the lock.
class RecordingUi : public TrayUi {
public:
    uint32_t showHtmlMessage(const std::u16string& text, const std::u16string& caption, uint32_t type) override {
        std::lock_guard<std::mutex> l(m);
        boxes.push_back({text, caption, type});
        return 1;
    }
    void showTrayBalloon(const std::u16string& title, const std::u16string& text, uint32_t flags) override {
        std::lock_guard<std::mutex> l(m);
        balloons.push_back({title, text, flags});
    }
    void showTrayIcon(bool) override {}
    void setTrayTip(const std::u16string&) override {}
    // Counts boxes and balloons together, so a test can wait for a total without knowing which
    // kind comes first.
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return boxes.size() + balloons.size();
    }
    std::mutex m;
    std::vector<TestModeBox> boxes;
    std::vector<Balloon> balloons;
};

// Builds a message from its type byte and its wide texts. For type 7 with "report.pdf" and "Floor
// 2" the counts are 10 * 2 + 2 = 22 and 7 * 2 + 2 = 16, and the message has 1 + 4 + 22 + 4 + 16 =
// 47 bytes.
std::vector<uint8_t> wide(uint8_t type, std::initializer_list<std::u16string> texts) {
    std::vector<uint8_t> m = {type};
    for (const auto& t : texts) {
        const uint32_t n = uint32_t(t.size() * 2 + 2);
        // Writes the count low byte first, so 22 becomes 22, 0, 0, 0.
        for (int i = 0; i < 4; ++i) m.push_back(uint8_t(n >> (8 * i)));
        for (char16_t c : t) {
            m.push_back(uint8_t(c));
            m.push_back(uint8_t(c >> 8));
        }
        m.push_back(0);
        m.push_back(0);
    }
    return m;
}

class TrayServing : public ::testing::Test {
protected:
    // Prepares the least that start-up accepts: a default server whose key has an address and a
    // port other than 0. Without any of these startThreads would return 1 and the pipe would not
    // be served.
    void SetUp() override {
        ::setenv("QUORVEL_SESSION_ID", "93", 1);
        quorvel::logging::setEventLogSourceName(u"QuorvelClientTest");
        setLanguageModule(nullptr);
        RegKey k;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\srv", 0xF003F, k), 0u);
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"DefaultServer", u"srv"));
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\srv", u"ip", u"127.0.0.1"));
        ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\srv", u"port", 9));
    }
    // The environment belongs to the process, so the session id has to go before tests outside
    // this fixture run.
    void TearDown() override { ::unsetenv("QUORVEL_SESSION_ID"); }

    // Starts a program with its real thread starter, so the pipe is served on the program's own
    // threads. The user interface and the exits vector must outlive the returned program, since
    // its threads write to them.
    std::unique_ptr<TrayProgram> start(RecordingUi& ui, std::vector<int>* exits) {
        auto p = std::make_unique<TrayProgram>(ui);
        ClientSessionSettings s;
        s.productVersion = "1";
        p->setSessionTable(
            std::make_unique<ClientSessionTable>(s, nullptr, nullptr, nullptr, std::vector<std::u16string>{}));
        // Set before startThreads, because a thread may ask for the exit as soon as it runs. The
        // real exit would take the test process with it.
        p->setExit([this, exits](int code) {
            std::lock_guard lock(exitsMutex_);
            exits->push_back(code);
        });
        p->initInstance(false);
        EXPECT_EQ(p->startThreads(), 0);
        return p;
    }
    // The exits a program's threads recorded so far.
    std::vector<int> seen(const std::vector<int>& exits) {
        // Returns a copy made under the lock, so the caller can compare it while the program's
        // threads may still be adding codes.
        std::lock_guard lock(exitsMutex_);
        return exits;
    }
    std::mutex exitsMutex_;
    // Sends one message over a new connection and returns the first error. A program that has just
    // started may not have made its pipe yet, so a missing pipe is tried again up to 3000 times, 5
    // ms apart.
    uint32_t send(const std::vector<uint8_t>& m, std::vector<uint8_t>* reply = nullptr) {
        uint32_t open = win::ERROR_FILE_NOT_FOUND;
        platform::ipc::ClientPipe pipe;
        for (int i = 0; i < 3000 && open == win::ERROR_FILE_NOT_FOUND; ++i) {
            open = platform::ipc::openWithBusyWait(name_, pipe, 20s);
            if (open == win::ERROR_FILE_NOT_FOUND) std::this_thread::sleep_for(5ms);
        }
        if (open != win::ERROR_SUCCESS) return open;
        uint32_t r = pipe.write(m.data(), m.size());
        if (r != win::ERROR_SUCCESS || !reply) return r;
        // Turns a missing reply into an error code after 20 seconds instead of a hang.
        pipe.setIoTimeout(20s);
        uint8_t buf[1000];
        size_t got = 0;
        r = pipe.read(buf, sizeof buf, got);
        reply->assign(buf, buf + got);
        return r;
    }

    quorvel::testing::TempRoot root_;
    // The number has to match the session id SetUp puts into the environment; otherwise the tests
    // would write to a pipe the program does not serve.
    std::u16string name_ = getClientPipeName(93);
};

}  // namespace

// Follows each kind of message from the pipe to where it ends up: notices in boxes, job messages
// in balloons, an entry in the redundancy list and the address in a reply.
TEST_F(TrayServing, NoticesBalloonsEntriesAndTheAddress) {
    RecordingUi ui;
    std::vector<int> exits;
    auto program = start(ui, &exits);

    for (uint8_t t : {1, 2, 3, 10}) ASSERT_EQ(send({t}), win::ERROR_SUCCESS);
    ASSERT_EQ(send(wide(7, {u"report.pdf", u"Floor 2"})), win::ERROR_SUCCESS);
    ASSERT_EQ(send(wide(8, {u"memo.doc", u"Floor 3"})), win::ERROR_SUCCESS);
    // Four notices and two job messages make six. A successful write says nothing about the box
    // having been shown, so the test waits for the total.
    ASSERT_TRUE(eventually([&] { return ui.count() == 6; }));
    {
        std::lock_guard<std::mutex> l(ui.m);
        std::vector<std::u16string> bodies;
        for (const auto& b : ui.boxes) {
            bodies.push_back(b.body);
            EXPECT_EQ(b.style, 16u);
            EXPECT_EQ(b.caption, u"Quorvel");
        }
        // The boxes may be shown in another order than the messages were sent, so the texts are
        // sorted and searched, not compared by position.
        std::sort(bodies.begin(), bodies.end());
        EXPECT_EQ(bodies.size(), 4u);
        EXPECT_NE(std::find(bodies.begin(), bodies.end(), u"Print failed, unable to contact Quorvel server."),
                  bodies.end());
        ASSERT_EQ(ui.balloons.size(), 2u);
        // Sorting by flags gives the balloons a fixed order as well: the sent job has the lower
        // value and the unsent one has 3.
        std::sort(ui.balloons.begin(), ui.balloons.end(),
                  [](const Balloon& a, const Balloon& b) { return a.infoFlags < b.infoFlags; });
        EXPECT_EQ(ui.balloons[0].text, u"The print job report.pdf has been sent to Floor 2");
        EXPECT_EQ(ui.balloons[1].text, u"The print job memo.doc was not sent to Floor 3");
        EXPECT_EQ(ui.balloons[1].infoFlags, 3u);
    }

    FollowPrintEntryPayload entry;
    entry.followPrintQueueId = "fp-queue";
    entry.entry.printerName = u"Printer 9";
    entry.entry.queueId = "q9";
    ASSERT_EQ(send(encodeFollowPrintEntry(entry)), win::ERROR_SUCCESS);
    std::vector<uint8_t> reply;
    // The address request comes after the entry on the same thread.
    ASSERT_EQ(send({11}, &reply), win::ERROR_SUCCESS);
    // Compares with what the same lookup gives in this process, so the test holds on a machine
    // with a remote client and on one without.
    EXPECT_EQ(reply,
              encodeClientPipeReply(18, platform::text::toUtf16(getRemoteClientAddress(), platform::text::substitute)));
    std::vector<client::CredundancyListEntry> printers;
    // No waiting is needed here: the reply to the later request shows that the entry has been
    // dealt with. The list is searched by the follow-print queue id, not by the entry's own queue
    // id "q9".
    program->redundancyList().getPrintersForQueue(u"fp-queue", printers);
    ASSERT_EQ(printers.size(), 1u);
    EXPECT_EQ(printers[0].printerName, u"Printer 9");

    program->shutdownClient();
    program.reset();
    // Exit codes are for failures and for a second copy; an ordinary shutdown leaves none.
    EXPECT_TRUE(seen(exits).empty());
}

// The second program's startThreads still returns 0, as start expects. That the pipe is taken is
// found out later, on a thread, and ends in a box and an exit code.
TEST_F(TrayServing, ASecondProgramOfTheSessionShowsItsMessageAndEndsWithZero) {
    RecordingUi ui;
    std::vector<int> exits;
    auto first = start(ui, &exits);
    // Waits until the first program's pipe is there, so that it is certain which of the two comes
    // second.
    ASSERT_TRUE(eventually([&] { return platform::ipc::waitNamedPipe(name_, 1s) == win::ERROR_SUCCESS; }));

    RecordingUi ui2;
    std::vector<int> exits2;
    auto second = start(ui2, &exits2);
    ASSERT_TRUE(eventually([&] { return ui2.count() == 1; }));
    EXPECT_EQ(ui2.boxes[0].body, u"Unable to start QuorvelClient tray icon - Already started?\n(Error code: 12230)");
    EXPECT_EQ(ui2.boxes[0].style, 0u);
    // The exit comes after the message box, on the program's thread.
    ASSERT_TRUE(eventually([&] { return !seen(exits2).empty(); }));
    // An already running copy is no failure, so the code is 0, in contrast to the 1 of the next
    // test.
    EXPECT_EQ(seen(exits2), std::vector<int>{0});
    second.reset();
    // The first one still serves.
    ASSERT_EQ(send({2}), win::ERROR_SUCCESS);
    ASSERT_TRUE(eventually([&] { return ui.count() == 1; }));
    first.reset();
}

// Any other failure to make the pipe is no second copy: the box and the
// event log say what it was, and the program ends with 1.
TEST_F(TrayServing, APipeThatCannotBeMadeIsNamedAndEndsTheProgramWithOne) {
    // An ordinary file in the place of the pipe folder makes creating the pipe fail for a reason
    // other than a running copy. It must be there before the program starts.
    quorvel::testing::writeFile(platform::paths::pipeDir(), "not a folder");
    RecordingUi ui;
    std::vector<int> exits;
    auto program = start(ui, &exits);
    ASSERT_TRUE(eventually([&] { return ui.count() == 1; }));
    ASSERT_TRUE(eventually([&] { return seen(exits).size() == 1; }));
    EXPECT_EQ(seen(exits), std::vector<int>{1});
    {
        std::lock_guard<std::mutex> l(ui.m);
        const std::u16string& body = ui.boxes[0].body;
        EXPECT_EQ(body.find(u"Already started"), std::u16string::npos);
        const std::u16string start =
            u"Unable to start QuorvelClient tray icon - the tray pipe cannot be created (error 3: ";
        // Searching backwards from position 0 can match only at the very beginning, so this checks
        // that the body starts with the text. The system's description follows the colon and is
        // checked separately.
        EXPECT_EQ(body.rfind(start, 0), 0u) << platform::text::toUtf8(body, platform::text::substitute);
        EXPECT_NE(body.find(u"is not a folder"), std::u16string::npos)
            << platform::text::toUtf8(body, platform::text::substitute);
        EXPECT_EQ(ui.boxes[0].style, 0x10u);
    }
    bool logged = false;
    // Looks through the whole log, since start-up may have written other entries as well.
    for (const auto& e : platform::eventlog::readEventLog())
        if (e.text().find(u"Unable to create the tray pipe, error 3: ") != std::u16string::npos) logged = true;
    EXPECT_TRUE(logged);
    program.reset();
}

TEST(SessionTriggers, AddressChangesRefreshUntilTheWaitIsCancelled) {
    quorvel::testing::TempRoot root;  // each refresh writes to the event log
    ClientSessionSettings s;
    s.productVersion = "1";
    ClientSessionTable table(s, nullptr, nullptr, nullptr, {});
    // One result for each wait: the two successes bring a refresh each, error 5 and the timeout
    // bring none and do not end the loop, and the abort ends it. The abort must stay last, or the
    // wait would read past the end of the list.
    std::vector<uint32_t> results = {win::ERROR_SUCCESS, 5, win::WAIT_TIMEOUT, win::ERROR_SUCCESS,
                                     win::ERROR_OPERATION_ABORTED};
    size_t next = 0;
    int started = 0;
    TriggerThreads threads;
    // Runs the refresh within the call, so it is finished before the next wait and the counter
    // needs no lock.
    threads.start = [&](std::function<void()> body) {
        ++started;
        body();
        return true;
    };
    // Stays true throughout, so it is the aborted wait and not this flag that ends the loop.
    std::atomic<bool> running{true};
    watchAddressChanges(table, threads, running, [&] { return results[next++]; });
    // All five results were used up, so neither the error nor the timeout ended the watch early.
    EXPECT_EQ(next, results.size());
    EXPECT_EQ(started, 2);
}

TEST(SessionTriggers, TheServiceIsToldWithRequest22) {
    quorvel::testing::TempRoot root;
    quorvel::logging::setEventLogSourceName(u"QuorvelClientTest");
    platform::ipc::PipeOptions options;
    platform::ipc::ServerPipe service;
    // The pipe is made before the service is told anything, so the sender finds it without
    // depending on how soon the thread below gets going.
    ASSERT_EQ(platform::ipc::ServerPipe::create(kServicePipeName, options, service), win::ERROR_SUCCESS);
    std::vector<uint8_t> got;
    // Plays the service on a second thread, because the sender runs on this one. The 30-second
    // limit lets the join return even if nobody connects.
    std::thread serve([&] {
        if (service.connect(30s) != win::ERROR_SUCCESS) return;
        uint8_t buf[64];
        size_t n = 0;
        if (service.read(buf, sizeof buf, n) == win::ERROR_SUCCESS) got.assign(buf, buf + n);
        service.disconnect();
    });
    const bool sent = tellServiceSessionChanged();
    // The thread writes to got, so it is read only after the join.
    serve.join();
    uint8_t productType = 0;
    quorvel::os::getOsVersion(nullptr, nullptr, nullptr, nullptr, nullptr, &productType);
    // The message is expected for product type 1 alone. Elsewhere nothing is sent, and the join
    // above waits until the connect has timed out.
    if (productType == 1) {
        EXPECT_TRUE(sent);
        // The request number is followed by four zero bytes, five bytes in all.
        EXPECT_EQ(got, (std::vector<uint8_t>{22, 0, 0, 0, 0}));
    } else {
        EXPECT_FALSE(sent);
    }
}

TEST(RemoteClientAddress, RecordsAndHostTexts) {
    // Bytes 4 and 5 are filled with values that must not turn up in the text, which pins the start
    // of the address to byte 6.
    uint8_t record[24] = {2, 0, 0, 0, 0xAA, 0xBB, 10, 1, 2, 3};
    EXPECT_EQ(clientAddressRecordToText(record, 24), "10.1.2.3");
    // One byte short of a full record gives no text, although the address bytes themselves are all
    // there.
    EXPECT_EQ(clientAddressRecordToText(record, 23), "");
    record[0] = 23;  // AF_INET6
    EXPECT_EQ(clientAddressRecordToText(record, 24), "");
    // Only an IPv4 address in text form is passed through. IPv6, a host name and an empty text
    // give an empty result, with no lookup of the name.
    EXPECT_EQ(ipv4Text("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(ipv4Text("fe80::1"), "");
    EXPECT_EQ(ipv4Text("thin-client.example"), "");
    EXPECT_EQ(ipv4Text(""), "");
}

TEST(ResumeWatcher, TimesOutWithoutSleepAndEndsOnCancel) {
    platform::session::ResumeWatcher watcher(10ms, 3s);
    EXPECT_GE(platform::session::timeSlept().count(), 0);
    // The machine does not sleep during these 30 ms, so the wait has to end by its timeout and not
    // report a resume.
    EXPECT_EQ(watcher.wait(30ms), win::WAIT_TIMEOUT);
    std::thread t([&] { std::this_thread::sleep_for(20ms);
        watcher.cancel(); });
    // The cancel comes from the other thread after about 20 ms and must end a wait that was given
    // no usable time limit. The result differs from a timeout, so a caller can tell when to stop.
    EXPECT_EQ(watcher.wait(std::chrono::milliseconds(-1)), win::ERROR_OPERATION_ABORTED);
    t.join();
}
