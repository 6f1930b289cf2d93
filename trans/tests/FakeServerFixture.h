#pragma once
// A started fake print server and helpers for the request tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/text/Text.h"
#include "testing/Ports.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/CQVLCommClass.h"

namespace transtest {

class FakeServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    trans::CQVLCommClass client() { return trans::CQVLCommClass("127.0.0.1", server.port()); }

    // The last request recorded (waits for the n-th).
    quorvel::testing::RecordedRequest request(size_t n = 1) {
        EXPECT_TRUE(server.waitForRequests(n, std::chrono::seconds(20)));
        auto all = server.requests();
        if (all.size() < n) return {};
        return all[n - 1];
    }

    void script(const std::function<void(quorvel::testing::FakeServerScript&)>& change) { server.configure(change); }

    quorvel::testing::FakePrintServer server;
};

using quorvel::testing::freeLoopbackPort;
using platform::text::substitute;
using platform::text::toUtf16;

}  // namespace transtest
