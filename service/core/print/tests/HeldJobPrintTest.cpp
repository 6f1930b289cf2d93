// What the print part adds to the senders: a held job's progress goes to
// its server as command 11.
#include <gtest/gtest.h>

#include <chrono>

#include "service/core/print/HeldJobPrint.h"
#include "testing/fakeprintserver/FakePrintServer.h"

namespace {

using namespace std::chrono_literals;

TEST(HeldJobPrint, ProgressGoesToTheJobsServerAsCommand11) {
    quorvel::testing::FakePrintServer server;
    ASSERT_TRUE(server.start());
    const client::CPrint::ProgressReport report =
        client::progressToServer("127.0.0.1", server.port(), "job-uuid-1");
    report(1048000);
    report(1100000);
    ASSERT_TRUE(server.waitForRequests(2, 30s));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.command, 11);
        EXPECT_EQ(r.text("text"), "job-uuid-1");
        EXPECT_EQ(r.number("value"), 0);
    }
    EXPECT_EQ(requests[0].number("number"), 1048000);
    EXPECT_EQ(requests[1].number("number"), 1100000);
}

}  // namespace
