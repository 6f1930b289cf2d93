#include <gtest/gtest.h>

#include "testing/fakeprintserver/FakePrintServer.h"

namespace {

using quorvel::testing::FakePrintServer;
using quorvel::testing::RecordedRequest;

TEST(FakePrintServerRecord, JsonLineEscapesTexts) {
    RecordedRequest r;
    r.command = 1;
    r.version = 11;
    r.peer = "127.0.0.1";
    r.add("documentName", std::string("a \"b\"\n\\"));
    r.add("clientMode", int64_t{-3});
    r.add("flag", true);
    EXPECT_EQ(r.toJson(),
              "{\"command\":1,\"version\":11,\"peer\":\"127.0.0.1\",\"fields\":{\"documentName\":\"a \\\"b\\\"\\n\\\\\","
              "\"clientMode\":-3,\"flag\":true}}");
    EXPECT_EQ(r.number("flag"), 1);
    EXPECT_EQ(r.text("missing"), "");
}

TEST(FakePrintServerLifecycle, StartsOnAFreePortAndStops) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    EXPECT_NE(server.port(), 0);
    server.stop();
}

}  // namespace
