/*
 * Builds the command line and environment for each child run and reads back what it left. The
 * tests pass run() a switch, or none plus serviceEnvironment() to take the service path, then
 * check the result and hasEvent().
 */
#pragma once
// Runs quorvelsrv as a child process on a test root.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "foundation/src/config/ConfigKeys.h"
#include "platform/eventlog/EventLog.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/Files.h"
#include "testing/service/ServiceTestSupport.h"
#include "testing/TempRoot.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::testing::ChildResult;

class ProgramTest : public ::testing::Test {
protected:
    ChildResult run(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt) {
        std::vector<std::string> argv{QUORVELSRV_PATH, "--root", root.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return client::testing::runChild(argv, output(), 2min, std::move(env));
    }
    // Every run() shares this path, so a child still alive during another run needs its own output
    // file.
    fs::path output() { return root.path() / "quorvelsrv.out"; }
    bool hasEvent(const std::string& text) {
        for (const auto& e : platform::eventlog::readEventLog()) {
            std::string t = platform::text::toUtf8(e.text(), platform::text::substitute);
            // Only the last line of an entry is compared, and whole: "a\nb" matches "b". Without a
            // newline, npos + 1 wraps to 0 and the full text is compared.
            if (t.substr(t.rfind('\n') + 1) == text) return true;
        }
        return false;
    }
    // The environment of a process the service manager started.
    std::vector<std::string> serviceEnvironment() {
        std::vector<std::string> env;
        // An inherited entry is dropped, so the name added below is the only one.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QUORVEL_SERVICE_NAME=", 0) != 0) env.emplace_back(*e);
        env.push_back("QUORVEL_SERVICE_NAME=Quorvel");
        return env;
    }
    // The environment with the unit folder pointing into the root.
    std::vector<std::string> unitEnvironment() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QUORVEL_SYSTEMD_UNIT_DIR=", 0) != 0) env.emplace_back(*e);
        // Stays last: tests replace env.back() to point at another folder.
        env.push_back("QUORVEL_SYSTEMD_UNIT_DIR=" + (root.path() / "units").string());
        return env;
    }
    quorvel::testing::TempRoot root;
};
