#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/CQVLCommClass.h"

extern char** environ;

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


namespace {

std::string programPath() {
    const char* dir = std::getenv("QUORVEL_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/testing/fakeprintserver/fakeprintserver";
}

TEST(FakePrintServerProgram, ServesScriptedAnswersAndRecordsJsonLines) {
    quorvel::testing::TempRoot root;
    const std::string record = (root.path() / "record.jsonl").string();
    const std::string script = (root.path() / "script.txt").string();
    std::ofstream(script) << "# first answer\nprint 3 ref-1\n";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = programPath();
    std::vector<std::string> args = {path, "serve", "--port", "0", "--record", record, "--script", script,
                                     "--print-result", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string first;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') first.push_back(ch);
    ::close(out[0]);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(5)));

    trans::CQVLCommClass client("127.0.0.1", port);
    PrintRequestRecord request;
    request.documentName = u"doc";
    std::string reply;
    uint16_t code = 0;
    EXPECT_EQ(client.sendPrintRequestRecord(request, 11, reply, code), 0);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(reply, "ref-1");
    EXPECT_EQ(client.sendPrintRequestRecord(request, 11, reply, code), 0);
    EXPECT_EQ(code, 1);  // the script is used up: the default answer

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(record);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_EQ(line.rfind("{\"command\":1,\"version\":11,\"peer\":\"127.0.0.1\"", 0), 0u) << line;
    }
    EXPECT_EQ(lines, 2);
}

}  // namespace
