// Server command 39 from the fake print server through the service's dispatch of
// server commands, with snmpd as the printer; commands 40 and 41 go back to
// the fake server.
// The checker's waits run on a virtual clock that plays the printer's script.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/core/counters/DeviceCounterCommand.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/pipe/PipeModule.h"
#include "service/queues/snmp/QvlSnmpJobChecker.h"
#include "service/queues/snmp/QvlSnmpReporter.h"
#include "service/queues/snmp/tests/SnmpAgent.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "testing/service/ServiceTestSupport.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLListener.h"

namespace {

using quorvel::testing::FakePrintServer;
using quorvel::testing::RecordedRequest;
using snmptest::SnmpAgent;
using namespace std::chrono_literals;

constexpr const char* kPages = SnmpAgent::kPageCounterOid;
constexpr const char* kSheets = "1.3.6.1.2.1.43.10.2.1.4.1.2";
constexpr const char* kToner = "1.3.6.1.2.1.43.11.1.1.9.1.1";
const std::string kHost = "127.0.0.1";

// The workstation's side: every accepted connection goes through the
// service's own dispatch of server commands, as on ClientPort.
class Workstation {
public:
    // Port 0 lets the system choose a free port, so the real number can be read after listenNow()
    // and before a test asks for it. The thread starts last, when the listener is ready, and ends
    // when the listener hands out no connection.
    explicit Workstation(client::CQVLService& service) : service_(service) {
        EXPECT_TRUE(listener_.listenNow());
        port = listener_.boundPort();
        thread_ = std::thread([this] {
            while (auto c = listener_.getRawConnection(false, "", nullptr))
                client::handleServerConnection(service_, *c, client::ListenPort::Client);
        });
    }
    ~Workstation() {
        // The stop must come before the join: the thread may be waiting for a connection, and the
        // join would then not return.
        listener_.stop();
        thread_.join();
    }
    uint16_t port = 0;

private:
    // Held by reference, so the service must outlive this object; TearDown sees to that order.
    client::CQVLService& service_;
    trans::CQVLListener listener_{"127.0.0.1", 0, ""};
    std::thread thread_;
};

class DeviceCounterCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        client::ServiceParts parts;
        client::registerPipeModule(parts);
        client::setServerCommandHandler(parts, 39, [](client::CQVLService& service, trans::CQVLCommClass& c) {
            client::runDeviceCounterCommand(service, c);
        });
        // The agent and the fake server start first because the service's configuration and the
        // virtual clock need their ports. A failed assertion here skips the test body.
        ASSERT_TRUE(agent_.start());
        ASSERT_TRUE(server_.start());
        client::testing::ServiceTestConfig config;
        config.serverPort = server_.port();
        service_ = client::testing::makeTestService(parts, config);
        ws_ = std::make_unique<Workstation>(*service_);
        clock_ = std::make_unique<snmptest::VirtualClock>(agent_.port());
        // From here on the checker's waits advance virtual time, so a script of many seconds runs
        // without waiting that long.
        timings_->snmp = clock_->clock();
        // Status 3 is the free printer in these tests and 4 the busy one. Each test starts free
        // unless it sets another status first.
        agent_.setStatus(3);
        agent_.set(kPages, "counter", "1234");
        // Chosen above 65535 so that the tests show what happens to a counter wider than the 16
        // bits of the wire.
        agent_.set(kSheets, "counter", "70000");
        agent_.set(kToner, "gauge", "7");
    }
    void TearDown() override {
        // The workstation goes first: its destructor joins the thread, whose dispatch may still be
        // using the service and the clock.
        ws_.reset();
        clock_.reset();
        service_.reset();
    }

    // Schedules a change of the printer at a virtual time in milliseconds, not at a real one.
    void at(int64_t ms, std::function<void()> change) { clock_->at(ms, std::move(change)); }

    // The agent ignores a request with a wrong community: the wait for an
    // answer that cannot come need not be the long one meant for a loaded
    // machine's agent (the clock restores it).
    static void noAnswerExpected() {
        // Changes a copy of the current settings and stores it back, so the other settings keep
        // their values.
        QvlSnmpSettings s = snmpSettings();
        s.timeoutMs = 200;
        setSnmpSettings(s);
    }

    // Sends a measuring command 39 and returns what reached the server once
    // command 41 (the last answer) arrived or the wait ended.
    std::vector<RecordedRequest> measure(const std::vector<std::pair<std::string, uint16_t>>& counters,
                                         const std::string& address = "127.0.0.1",
                                         const std::string& community = "public", size_t expected = 2) {
        // The defaults describe a readable printer and the usual pair of commands 40 and 41. A
        // test that expects a single command must pass 1 as `expected`, or the wait below would
        // run its full 60 s and fail.
        uint32_t a = 0, b = 0;
        EXPECT_EQ(server_.deviceCheck(kHost, ws_->port, "job-2", 10000, 1000, address, community, 2, kHost,
                                      server_.port(), counters, 0, a, b),
                  0);
        EXPECT_EQ(a, 2u);
        EXPECT_EQ(b, 0u);
        EXPECT_TRUE(server_.waitForRequests(expected, 60s));
        // The wait ends as soon as the expected number has arrived. This real pause lets a surplus
        // request show up, which the callers' size checks then catch.
        std::this_thread::sleep_for(100ms);  // nothing more may come
        return server_.requests();
    }

    client::testing::ScopedServiceTimings timings_;
    quorvel::testing::TempRoot root_;
    SnmpAgent agent_;
    FakePrintServer server_;
    client::testing::TestService service_;
    std::unique_ptr<Workstation> ws_;
    std::unique_ptr<snmptest::VirtualClock> clock_;
};

TEST_F(DeviceCounterCommandTest, SingleReadingAnswersOnTheConnectionInRequestOrder) {
    // The server's side by hand: the fake server's sender does not wait for
    // this answer.
    trans::CQVLCommClass server(kHost, ws_->port);
    uint32_t a = 0, b = 0;
    // The command header goes out and is answered first; the request's fields and the counter rows
    // follow as separate messages on the same connection.
    ASSERT_EQ(server.sendCommand39(kHost, ws_->port, a, b), 0);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 0u);
    auto data = trans::newMessage(64);
    data->writeString("job-1");
    data->writeInt32(5000);
    data->writeInt32(250);
    data->writeString("127.0.0.1");
    data->writeString("public");
    data->writeInt16(1);
    data->writeString(kHost);
    data->writeUInt16(server_.port());
    // The number of counter rows that follow; it must agree with the size of `rows` below.
    data->writeInt16(3);
    data->writeInt8(1);
    data->finalize();
    server.sessionConnection->storeMessage(data);
    ASSERT_TRUE(server.sessionConnection->sendMessages({}));
    // The ids run 3, 1, 2 on purpose: an answer sorted by id or by name would not pass the order
    // checks below.
    const std::pair<std::string, uint16_t> rows[] = {{kToner, 3}, {kPages, 1}, {kSheets, 2}};
    for (const auto& [oid, id] : rows) {
        auto row = trans::newMessage(16);
        row->writeString(oid);
        row->writeInt16(static_cast<int16_t>(id));
        row->finalize();
        server.sessionConnection->storeMessage(row);
        ASSERT_TRUE(server.sessionConnection->sendMessages({}));
    }
    std::string text;
    // Starts at a value the answer does not use, so the 0 checked below must have come from the
    // parsed answer.
    uint8_t kind = 9;
    std::vector<trans::CounterEntry> answer;
    ASSERT_EQ(server.parseListStart(text, kind, &answer), 0);
    EXPECT_EQ(text, "job-1");
    EXPECT_EQ(kind, 0);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0].name, kToner);
    // The first value repeats the id given in the request and the second is the reading, here the
    // toner's 7.
    EXPECT_EQ(answer[0].firstValue, 3);
    EXPECT_EQ(answer[0].secondValue, 7);
    EXPECT_EQ(answer[1].secondValue, 1234);
    EXPECT_EQ(answer[2].firstValue, 2);
    // 70000 - 65536 = 4464 is what arrives.
    EXPECT_EQ(answer[2].secondValue, static_cast<uint16_t>(70000)) << "the wire carries 16 bits";
    EXPECT_TRUE(server_.requests().empty()) << "no command 40 or 41 for a single reading";
}

// The printer is free at the start, so the values before the job are 1234 and 70000. It turns busy
// at 2000 ms and free again at 5000 ms, which marks the end of the job and leads to the second
// reading.
TEST_F(DeviceCounterCommandTest, MeasuredJobSendsBeforeValuesThenAfterValuesAndDifferences) {
    at(2000, [this] { agent_.setStatus(4); });
    at(5000, [this] {
        // The counters change before the status does, so the new values are in place when the
        // checker sees the printer free.
        agent_.set(kPages, "counter", "1240");
        agent_.set(kSheets, "counter", "70003");
        agent_.setStatus(3);
    });
    const auto requests = measure({{kPages, 1}, {kSheets, 2}});
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& before = requests[0];
    EXPECT_EQ(before.command, 40);
    EXPECT_EQ(before.text("text"), "job-2");
    EXPECT_EQ(before.number("kind"), 1);
    EXPECT_EQ(before.number("entries.count"), 2);
    EXPECT_EQ(before.text("entries.0.name"), kPages);
    EXPECT_EQ(before.number("entries.0.first"), 1);
    EXPECT_EQ(before.number("entries.0.second"), 1234);
    const RecordedRequest& after = requests[1];
    EXPECT_EQ(after.command, 41);
    EXPECT_EQ(after.number("layout"), 2);
    EXPECT_EQ(after.number("kind"), 1);
    EXPECT_EQ(after.number("list1.0.second"), 1240);
    EXPECT_EQ(after.number("list1.1.first"), 2);
    // The second list holds the differences: 1240 - 1234 = 6, and 70003 - 70000 = 3 for the
    // sheets. The latter is right although both readings are too wide for the wire.
    EXPECT_EQ(after.number("list2.0.second"), 6);
    EXPECT_EQ(after.number("list2.1.second"), 3);
    EXPECT_EQ(after.text("list2.1.name"), kSheets);
}

TEST_F(DeviceCounterCommandTest, BusyPrinterIsAskedAgainUntilItIsFree) {
    agent_.setStatus(4);
    // Raised while the printer is still busy. A reading taken too early would give 1234 and a
    // difference of 76 instead of 10.
    at(2500, [this] { agent_.set(kPages, "counter", "1300"); });
    at(3000, [this] { agent_.setStatus(3); });
    at(6000, [this] { agent_.setStatus(4); });
    at(9000, [this] {
        agent_.set(kPages, "counter", "1310");
        agent_.setStatus(3);
    });
    const auto requests = measure({{kPages, 1}});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].number("kind"), 1);
    EXPECT_EQ(requests[0].number("entries.0.second"), 1300) << "read once the printer was free";
    EXPECT_EQ(requests[1].number("list2.0.second"), 10);
    EXPECT_EQ(requests[1].number("kind"), 1);
}

TEST_F(DeviceCounterCommandTest, PrinterThatStaysBusyIsNotMeasured) {
    // No change is scheduled, so the printer stays busy for the whole test and the checker has to
    // give up.
    agent_.setStatus(4);
    const auto requests = measure({{kPages, 1}});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, 40);
    EXPECT_EQ(requests[0].number("kind"), 0);
    EXPECT_EQ(requests[0].number("entries.count"), 0);
    EXPECT_EQ(requests[1].number("kind"), 0);
    // The counter is still listed in command 41, with 0 in place of a reading, while command 40
    // above lists nothing.
    EXPECT_EQ(requests[1].number("list1.0.second"), 0);
    // Virtual milliseconds: the bound shows that the checker kept asking and did not give up at
    // the first busy answer.
    EXPECT_GE(snmptest::VirtualClock::nowMs, 10000) << "ten asks one second apart";
}

TEST_F(DeviceCounterCommandTest, UnreadableStatusGivesStatus255) {
    noAnswerExpected();
    const auto requests = measure({{kPages, 1}, {kSheets, 2}}, "127.0.0.1", "wrong-community");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, 40);
    EXPECT_EQ(requests[0].number("kind"), 0);
    EXPECT_EQ(requests[0].number("entries.count"), 0);
    const RecordedRequest& r = requests[1];
    EXPECT_EQ(r.command, 41);
    // The recorded number is a signed byte, so 255 reads as -1. This separates an unreadable
    // status from the 0 of a printer that stayed busy.
    EXPECT_EQ(r.number("kind"), -1) << "255 on the wire";
    EXPECT_EQ(r.number("list1.count"), 2);
    EXPECT_EQ(r.number("list1.1.second"), 0);
    EXPECT_EQ(r.number("list2.0.second"), 0);
    // The ids are kept even though nothing was read, so the server can still match the rows to its
    // request.
    EXPECT_EQ(r.number("list2.1.first"), 2);
}

TEST_F(DeviceCounterCommandTest, EmptyCounterListThatIsNotMeasuredSendsOnlyCommand41) {
    noAnswerExpected();
    // The same unreadable printer as in the test before, but with no counters. There command 40
    // came first; here it must be absent, hence one expected request.
    const auto requests = measure({}, "127.0.0.1", "wrong-community", 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, 41);
    EXPECT_EQ(requests[0].number("list1.count"), 0);
    EXPECT_EQ(requests[0].number("list2.count"), 0);
}

TEST_F(DeviceCounterCommandTest, JobThatNeverReachesIdleEndsWithStatus0) {
    at(2000, [this] { agent_.setStatus(4); });
    at(4000, [this] {
        agent_.set(kPages, "counter", "1236");
        // Status 2 is neither busy nor free. The job has left the busy state but does not count as
        // finished.
        agent_.setStatus(2);
    });
    const auto requests = measure({{kPages, 1}});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].number("kind"), 1);
    EXPECT_EQ(requests[0].number("entries.0.second"), 1234);
    // Kind 0 does not mean empty lists here: the second reading was still taken, and 1236 - 1234 =
    // 2 is reported. A printer that was never measured gives zeros instead.
    EXPECT_EQ(requests[1].number("kind"), 0);
    EXPECT_EQ(requests[1].number("list1.0.second"), 1236);
    EXPECT_EQ(requests[1].number("list2.0.second"), 2);
}

TEST_F(DeviceCounterCommandTest, EmptyPrinterAddressSendsOnlyAnEmptyCommand40) {
    // One request is expected, and the pause in measure() would reveal a command 41 sent after it.
    const auto requests = measure({{kPages, 1}}, "", "public", 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, 40);
    EXPECT_EQ(requests[0].text("text"), "job-2");
    EXPECT_EQ(requests[0].number("kind"), 0);
    EXPECT_EQ(requests[0].number("entries.count"), 0);
}

TEST_F(DeviceCounterCommandTest, StateNoticeGoesToTheDefaultServer) {
    // Called directly, without a command 39: the notice goes to the server port set in the
    // service's configuration.
    client::sendDeviceStateNotice(*service_, "job-3", 2);
    ASSERT_TRUE(server_.waitForRequests(1, 30s));
    const RecordedRequest r = server_.requests().at(0);
    EXPECT_EQ(r.command, 11);
    EXPECT_EQ(r.text("text"), "job-3");
    EXPECT_EQ(r.number("number"), 0);
    // The code is sent negated, so 2 arrives as -2.
    EXPECT_EQ(r.number("value"), -2);
}

}  // namespace
