/*
 * Checks a fake print server both as an in-process FakePrintServer object and as a separate
 * program started with posix_spawn. startServing keeps the program running while a CQVLCommClass
 * client talks to it; runProgram runs one command to its end and returns what it printed. For
 * commands that go the other way, Workstation accepts connections on its own thread and passes
 * them to a lambda of the test. What that lambda collects is shared with the test thread, so it
 * lies behind a mutex and is declared before the Workstation, whose destructor joins the thread.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "testing/Ports.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLListener.h"
#include "trans/src/RsaCrypt.h"

// POSIX leaves this declaration to the program; handing it to posix_spawn gives the child this
// process's environment.
extern char** environ;

namespace {

using quorvel::testing::FakePrintServer;
using quorvel::testing::freeLoopbackPort;
using quorvel::testing::RecordedRequest;

// The fields come out in the order they were added, not sorted: documentName stands before
// clientMode. Quote, newline and backslash each turn into a two-character escape, while numbers
// and flags stay unquoted.
TEST(FakePrintServerRecord, JsonLineEscapesTexts) {
    RecordedRequest r;
    r.command = 1;
    r.version = 11;
    r.peer = "127.0.0.1";
    // A bare literal converts to bool in preference to std::string, so the text is wrapped
    // explicitly.
    r.add("documentName", std::string("a \"b\"\n\\"));
    r.add("clientMode", int64_t{-3});
    r.add("flag", true);
    EXPECT_EQ(
        r.toJson(),
        "{\"command\":1,\"version\":11,\"peer\":\"127.0.0.1\",\"fields\":{\"documentName\":\"a \\\"b\\\"\\n\\\\\","
        "\"clientMode\":-3,\"flag\":true}}");
    // A flag reads back as a number, true as 1, although the JSON says true. A name that was not
    // added gives an empty text instead of an error.
    EXPECT_EQ(r.number("flag"), 1);
    EXPECT_EQ(r.text("missing"), "");
}

TEST(FakePrintServerLifecycle, StartsOnAFreePortAndStops) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    // No port was asked for, so callers have to read the number after start().
    EXPECT_NE(server.port(), 0);
    server.stop();
}

}  // namespace


namespace {

// Without QUORVEL_BUILD_DIR the path is relative to the working directory,
// "./testing/fakeprintserver/fakeprintserver". posix_spawn takes it as it stands and does not
// search PATH.
std::string programPath() {
    const char* dir = std::getenv("QUORVEL_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/testing/fakeprintserver/fakeprintserver";
}

// Starts "fakeprintserver serve ARGS"; the port it prints, 0 when it did not start.
uint16_t startServing(std::vector<std::string> args, pid_t& pid) {
    int out[2];
    if (::pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes the child's standard output; the read end is closed in the child
    // because the parent alone reads from it.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = programPath();
    args.insert(args.begin(), {path, "serve"});
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end had to be closed first: while it is open, a child that dies without
    // printing a line would leave read() waiting instead of reporting end of file. Reading stops
    // at the newline, because the program goes on running after its first line.
    std::string first;
    char ch;
    while (spawned == 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') first.push_back(ch);
    ::close(out[0]);
    // rfind with position 0 tests for a prefix. "port 4711" gives 4711 from the fifth character
    // on; an empty line or an error text gives 0.
    if (first.rfind("port ", 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(first.substr(5)));
}

TEST(FakePrintServerProgram, ServesScriptedAnswersAndRecordsJsonLines) {
    quorvel::testing::TempRoot root;
    const std::string record = (root.path() / "record.jsonl").string();
    const std::string script = (root.path() / "script.txt").string();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the program starts. It holds one answer: the first request gets code 3 and
    // "ref-1", the second falls back to the 1 of --print-result.
    std::ofstream(script) << "# first answer\nprint 3 ref-1\n";
    pid_t pid = 0;
    const uint16_t port = startServing({"--port", "0", "--record", record, "--script", script,
                                     "--print-result", "1"}, pid);
    ASSERT_NE(port, 0);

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
    // Death by an unhandled SIGTERM would make WIFEXITED false, so this also checks that the
    // program catches the signal and ends by itself with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Read after waitpid, when the program has ended and can add no more lines.
    std::ifstream in(record);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // Compares just the start of the line; the message shows the whole line when it differs.
        EXPECT_EQ(line.rfind("{\"command\":1,\"version\":11,\"peer\":\"127.0.0.1\"", 0), 0u) << line;
    }
    EXPECT_EQ(lines, 2);
}

}  // namespace

namespace {

// The workstation's listener: hands each accepted request object to
// `handle` with its command number, on its own thread.
class Workstation {
public:
    // The listener is bound before the thread starts, so `port` is valid and a client can connect
    // as soon as the constructor returns.
    explicit Workstation(std::function<void(trans::CQVLCommClass&, int)> handle) {
        EXPECT_TRUE(listener_.listenNow());
        port = listener_.boundPort();
        // One thread serves the connections one after the other, so calls of `handle` never
        // overlap and their order is the order in which connections were accepted. A null
        // connection ends the loop.
        thread_ = std::thread([this, handle] {
            while (auto c = listener_.getRawConnection(false, "", nullptr)) handle(*c, c->getRequestCommand());
        });
    }
    // stop() has to come before join(): the thread sits in getRawConnection, and join() would wait
    // for it without end. After the join no handler runs, so the test's locals that it refers to
    // may go.
    ~Workstation() {
        listener_.stop();
        thread_.join();
    }
    uint16_t port = 0;

private:
    // Port 0 lets the system choose; boundPort() then tells the real number.
    trans::CQVLListener listener_{"127.0.0.1", 0, ""};
    std::thread thread_;
};

TEST(FakePrintServerCommands, EveryServerCommandReachesTheWorkstation) {
    // Both are declared before `ws` so that they outlive its thread, which may use them until the
    // destructor of `ws` has joined it.
    std::mutex mutex;
    std::vector<std::string> seen;  // "command:what the workstation read"
    auto note = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(line);
    };
    // For each command the handler reads the arguments, answers where an answer is due and notes
    // one or two values, enough to tell that the right data arrived in the right place.
    Workstation ws([&](trans::CQVLCommClass& c, int command) {
        std::string t1, t2;
        std::u16string w1, w2, w3;
        uint32_t n = 0, n2 = 0;
        uint16_t u = 0;
        int action = 0;
        switch (command) {
            case 18:
                c.parseCommand18(t1, action);
                note("18:" + t1 + "/" + std::to_string(action));
                break;
            case 19:
                c.parseCommand19(w1, w2, n);
                note("19:" + std::to_string(n));
                break;
            case 23:
                note("23");
                break;
            case 26:
                c.parseCommand26(n);
                note("26:" + std::to_string(n));
                break;
            case 34:
                c.parseCommand34(1, 2, t1, n, u);
                note("34:" + t1 + "/" + c.server + ":" + std::to_string(c.port));
                break;
            case 37:
                c.parseCommand37(t1);
                note("37:" + t1 + "/" + c.server);
                break;
            case 39: {
                std::vector<std::pair<std::string, uint16_t>> list;
                std::string t0;
                bool flag = false;
                // Here 3 and 4 are the answer, and the test finds the 3 in `a`. The list arrives
                // with the one pair sent, "pages" and 9, which gives "39:dev/1/pages"; the check
                // for an empty list keeps list[0] valid.
                c.getCommand39Data(3, 4, t1, t2, u, &list, t0, n, n2, flag);
                note("39:" + t0 + "/" + std::to_string(list.size()) + "/" + (list.empty() ? "" : list[0].first));
                break;
            }
            case 43:
                // The handler answers command 43 by sending a command 44 of its own, which the
                // fake server records as a request.
                c.sendCommand44(-5, "a", "b", 1, 2, 3, 4);
                note("43");
                break;
            case 45:
                c.getTicketTimeEstimate(t1, u, n, {});
                note("45:" + t1 + "/" + std::to_string(u));
                break;
            case 54: {
                std::unique_ptr<uint8_t[]> data;
                // `n` is the size of the data: the three bytes 1, 2, 3 give "54:job/3".
                c.parseCommand54(t1, u, data, n, w1, w2, w3);
                note("54:" + t1 + "/" + std::to_string(n));
                break;
            }
            case 60: {
                client::CredundancyListEntry e;
                c.parseCommand60(&e);
                // The number noted here is the request's version, not a field of the entry: the 2
                // in "60:p1/2".
                note("60:" + e.printerId + "/" + std::to_string(c.getRequestVersion()));
                break;
            }
            default:
                // An unknown command lands in `seen` as well, so it shows up in the final
                // comparison instead of being lost.
                note("unexpected " + std::to_string(command));
        }
    });
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    const std::string host = "127.0.0.1";
    uint32_t a = 0, b = 0, systemError = 0;
    // The results of this call and the next are not checked here; their arrival shows in `seen` as
    // "18:Q1/1" and "19:7".
    server.queueChange(host, ws.port, "Q1", 1);
    server.command19(host, ws.port, u"w", u"x", 7);
    EXPECT_EQ(server.handOver(host, ws.port, "t1", "t2", 1, 2, 0), 0);
    EXPECT_EQ(server.clientMessageRequest(host, ws.port, 42), 0);
    EXPECT_EQ(server.exchangeNewAddress(host, ws.port, "job", 1, 2, "10.0.0.2", 4000, a, b), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(server.newServerAddress(host, ws.port, "text", "10.0.0.3", 4001), 0);
    EXPECT_EQ(server.deviceCheck(host, ws.port, "dev", 1, 2, "t1", "t2", 3, "10.0.0.4", 4002, {{"pages", 9}}, 1, a,
                                 b),
              0);
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(server.callBack(host, ws.port, "cb"), 0);
    EXPECT_EQ(server.ticketTimeEstimate(host, ws.port, "job-9", 5, 6, systemError), 0);
    EXPECT_EQ(server.jobData(host, ws.port, "job", 1, u"a", u"b", u"c", "10.0.0.5", 4003, {1, 2, 3}), 0);
    client::CredundancyListEntry entry;
    entry.printerId = "p1";
    entry.NetworkPrintProtocol = 3;
    EXPECT_EQ(server.followPrintEntry(host, ws.port, entry), 0);

    // The call-back of command 43 reaches the fake server as command 44.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(20)));
    // The code and the last of the four values come from the handler's sendCommand44. The text is
    // "cb", the one given to callBack, and neither the "a" nor the "b" that the handler passed.
    auto callBack = server.requests().front();
    EXPECT_EQ(callBack.command, 44);
    EXPECT_EQ(callBack.number("code"), -5);
    EXPECT_EQ(callBack.number("value4"), 4);
    EXPECT_EQ(callBack.text("text"), "cb");

    // The entries stand in the order of the calls above, which holds because the workstation
    // serves one connection at a time.
    const std::vector<std::string> expected = {"18:Q1/1", "19:7", "23", "26:42", "34:job/10.0.0.2:4000",
                                               "37:text/10.0.0.3", "39:dev/1/pages", "43", "45:job-9/5", "54:job/3",
                                               "60:p1/2"};
    // A call can return before the handler has made its note, so this polls up to 200 times with
    // 50 ms between, about 10 seconds. When the time runs out, the comparison below fails and
    // prints what did arrive.
    for (int i = 0; i < 200; ++i) {
        {
            // The inner block releases the lock before the sleep; holding it would keep the
            // handler from adding the entries waited for.
            std::lock_guard<std::mutex> lock(mutex);
            if (seen.size() >= expected.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, expected);
}

// Runs the program with `args`; its standard output, and its standard error
// too when `withErrors`.
std::string runProgram(std::vector<std::string> args, int& status, bool withErrors = false) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Both streams share one pipe, so the returned text has errors and normal output mixed as they
    // were written.
    if (withErrors) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string path = programPath();
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The output is read to its end before waitpid. The other way round, a program that prints
    // more than the pipe holds would block in write while this side waits for its exit.
    std::string text;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    // Stays -1 when the program could not be spawned, which exitCode() also turns into -1, apart
    // from any real exit code.
    status = -1;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    return text;
}

// Keeps a program killed by a signal (-1) apart from one that ended with a code of its own, such
// as 2.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// --help lists the commands with their options, and every option it lists is
// one the command takes: with a value that cannot do (or no --port) the
// program refuses the value, never the option.
TEST(FakePrintServerProgram, HelpListsTheOptionsEachCommandTakes) {
    int status = 0;
    const std::string help = runProgram({"--help"}, status);
    ASSERT_EQ(exitCode(status), 0);
    std::map<std::string, std::vector<std::vector<std::string>>> options;  // command -> [name, value?]
    std::string command;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        // Two spaces and then a character other than a space mark a command. In "  serve --port N"
        // the next space is at 7, so five characters from 2 on give "serve"; with no further space
        // the rest of the line is the name.
        if (line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ') {
            command = line.substr(2, line.find(' ', 2) - 2);
            // The bare lookup creates the entry, so a command listed without options is in the map
            // too.
            options[command];
        } else if (line.rfind("    --", 0) == 0) {
            // The name and its value stand left of the texts' column.
            std::istringstream head(line.size() > 25 && line[24] == ' ' ? line.substr(4, 21) : line.substr(4));
            // Cutting the line at its text column keeps the description out of the words: "--port
            // N" gives the two words "--port" and "N", an option without a value gives one. A line
            // whose name runs past that column is taken whole.
            std::vector<std::string> words;
            for (std::string w; head >> w;) words.push_back(w);
            options[command].push_back(words);
        }
    }
    for (const char* c :
         {"serve", "commence", "delete-job", "queue", "notify", "hand-over", "client-message", "exchange",
          "server-address", "device-check", "call-back", "ticket-estimate", "job-data", "follow-print"})
        EXPECT_FALSE(options[c].empty()) << c << "\n" << help;
    // The loop covers whatever the help lists, so a new command or option is tried without a
    // change here.
    for (const auto& [name, list] : options) {
        for (const auto& option : list) {
            std::vector<std::string> args = {name, option[0]};
            // A second word in the help means that the option takes a value; "?" is one it has to
            // refuse.
            if (option.size() > 1) args.push_back("?");
            // Without a bad port, "serve" could start serving after a valid flag, and runProgram
            // would wait for an end of output that does not come. The other commands fail for want
            // of --port.
            if (name == "serve") args.insert(args.end(), {"--port", "?"});
            const std::string out = runProgram(args, status, true);
            // Exit code 2 alone does not tell a refused value from a refused option, so the text
            // is checked too.
            EXPECT_EQ(exitCode(status), 2) << name << " " << option[0] << ": " << out;
            EXPECT_EQ(out.find("unknown option"), std::string::npos) << name << " " << option[0] << ": " << out;
        }
    }
}

TEST(FakePrintServerProgram, VerbsSendServerCommands) {
    std::mutex mutex;
    std::string queue;
    Workstation ws([&](trans::CQVLCommClass& c, int command) {
        if (command == 43) {
            // Answers the call-back and returns before the parse below, which fits command 18
            // only.
            c.sendCommand44(7, "x", "y", 0, 0, 0, 0);
            return;
        }
        std::string text;
        int action = 0;
        c.parseCommand18(text, action);
        std::lock_guard<std::mutex> lock(mutex);
        queue = text + "/" + std::to_string(action);
    });
    const std::string port = std::to_string(ws.port);
    int status = 0;
    runProgram({"queue", "--port", port, "--queue", "Q9", "--action", "1"}, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With --wait the program stays for the call-back and prints it as a JSON line; the 7 in it is
    // the code the handler sent.
    const std::string line = runProgram({"call-back", "--port", port, "--text", "cb", "--wait", "20"}, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(line.rfind("{\"command\":44,", 0), 0u) << line;
    EXPECT_NE(line.find("\"code\":7"), std::string::npos) << line;
    // The two failures have different exit codes: 2 for a command line that is refused, 1 for a
    // port on which nobody answers.
    runProgram({"exchange", "--port", port, "--bogus", "1"}, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    runProgram({"client-message", "--port", std::to_string(freeLoopbackPort()), "--value", "1"}, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // The thread that set `queue` served the call-back afterwards, so the value is in place by
    // now; the lock is still needed because that thread is running.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(queue, "Q9/1");
}

TEST(FakePrintServerProgram, ServeOptionsScriptTheWorkstationRequests) {
    quorvel::testing::TempRoot root;
    const std::string keyFile = (root.path() / "server.der").string();
    pid_t pid = 0;
    // The values are split at the colons: the search below returns "u-1" as the UUID and "Hall" as
    // the location, and the location entry comes back with id 5 and hasChildren 1.
    const uint16_t port = startServing({"--session-token", "tok-cli", "--printer", "u-1:Printer 1:Hall",
                                     "--job-missing", "gone", "--key-out", keyFile, "--fault", "64:close",
                                     "--location", "0:5:Building:1"}, pid);
    ASSERT_NE(port, 0);

    trans::CQVLCommClass c("127.0.0.1", port);
    std::string token;
    EXPECT_EQ(c.createSession(u"u", u"d", u"", u"", "", 0, 0, 0, "", 0, 0, 0, "1.0", "", token), 0);
    EXPECT_EQ(token, "tok-cli");
    // The fault is bound to command 64: the calls that follow on the same client succeed.
    EXPECT_EQ(c.sendCommand64(token), 1);  // the scripted fault
    int count = 0;
    EXPECT_EQ(c.searchPrinters(count, u"", u"", 0, 0, u"", u"", u"", u"", 0, 0, 0, 0, 1), 0);
    ASSERT_EQ(c.searchResults.size(), 1u);
    EXPECT_EQ(c.searchResults[0].printerUuid, "u-1");
    EXPECT_EQ(c.searchResults[0].location, u"Hall");
    std::vector<trans::PrinterLocationEntry> entries;
    std::vector<uint32_t> ids;
    EXPECT_EQ(c.getPrinterLocations(0, 0, u"", entries, ids), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].locationId, 5u);
    EXPECT_EQ(entries[0].hasChildren, 1u);
    // Starts as true so that the false below must come from the answer. The second call finds it
    // false and has to set it back to true.
    bool exists = true;
    EXPECT_EQ(c.jobExistOnServer("gone", exists), 0);
    EXPECT_FALSE(exists);
    EXPECT_EQ(c.jobExistOnServer("there", exists), 0);
    EXPECT_TRUE(exists);
    std::string key;
    EXPECT_EQ(c.sendCommand58(key), 0);
    std::ifstream in(keyFile, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. The stream
    // iterators copy the bytes unchanged, whitespace included.
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(key, written);
    // Needed beside the comparison: a file that could not be opened and an empty key would also be
    // equal.
    EXPECT_FALSE(key.empty());

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A spool-done answer names the printer the server keeps for the job's
// queue; a queue it keeps none for gets an answer without a printer.
TEST(FakePrintServerProgram, SpoolDoneAnswersNameTheQueuesPrinter) {
    pid_t pid = 0;
    // The first queue is given in upper case and asked for in lower case below, so the match must
    // ignore case. The second leaves out the protocol, which then comes back as 1.
    const uint16_t port = startServing({"--queue-printer", "6F1C0E52-0000-4000-8000-0000000000C1=10.1.2.3,9101,2",
                                        "--queue-printer", "6f1c0e52-0000-4000-8000-0000000000c2=10.1.2.4,9102"},
                                       pid);
    ASSERT_NE(port, 0);
    struct Case {
        std::string queue;
        std::string address;
        uint32_t port, protocol;
    };
    const Case cases[] = {
        {"6f1c0e52-0000-4000-8000-0000000000c1", "10.1.2.3", 9101, 2},
        {"6f1c0e52-0000-4000-8000-0000000000c2", "10.1.2.4", 9102, 1},
        {"6f1c0e52-0000-4000-8000-0000000000c3", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue);
        trans::CQVLCommClass client("127.0.0.1", port);
        PrintRequestRecord request;
        // The queue is named in the print request alone; the spool-done message on the second
        // connection carries just the job that the first one returned, and the server has to find
        // the printer through it.
        request.queueName = c.queue;
        std::string job;
        uint16_t code = 0;
        ASSERT_EQ(client.sendPrintRequestRecord(request, 11, job, code), 0);
        trans::CQVLCommClass done("127.0.0.1", port);
        std::string address, lpr, text2;
        std::u16string community, uri;
        uint32_t printerPort = 0, index = 0, protocol = 0, secure = 0;
        ASSERT_EQ(done.sendPrintSpoolDone(job, 1, 10, 9, 0, 0, 0, 1, "", code, address, printerPort, lpr, community,
                                          index, text2, protocol, secure, uri, nullptr),
                  0);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(printerPort, c.port);
        EXPECT_EQ(protocol, c.protocol);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(FakePrintServerProgram, CommenceAndDeleteJobSayWhatTheAnswerMeans) {
    std::mutex mutex;
    std::vector<std::string> received;  // job UUID and protocol of each order
    Workstation ws([&](trans::CQVLCommClass& c, int command) {
        std::string job;
        int answer = 0;
        if (command == 65) {
            trans::CQVLCommClass::PrintCommenceExArguments a;
            c.parseCommand65(a);
            job = a.jobUuid + "/" + std::to_string(a.protocol);
            // The last character of the job UUID chooses the answer, so each test case picks its
            // own: one ending in 7 gives 7, in 8 gives 8, anything else 9.
            answer = a.jobUuid.back() == '7' ? 7 : a.jobUuid.back() == '8' ? 8 : 9;
            c.getPrintCommenceSendResult(answer);
        } else if (command == 3) {
            std::string host, queue, second;
            uint16_t port = 0;
            std::u16string user, document;
            int32_t lpr = 0;
            c.parseCommand3(host, queue, port, job, second, user, document, lpr);
            c.getPrintCommenceSendResult(job.back() == '7' ? 7 : 9);
            // A queue name marks an LPR order: "/lpr LP" with one, "/raw" without.
            job += queue.empty() ? "/raw" : "/lpr " + queue;
        } else if (command == 12) {
            c.getDeleteJob(job, nullptr);
            // "job-1" is answered with 1, "job-0" with 0.
            c.sendCommand12Reply(job.back() == '1' ? 1 : 0);
        }
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(std::to_string(command) + ":" + job);
    });
    const std::string port = std::to_string(ws.port);
    const std::vector<std::string> printer = {"--printer-host", "127.0.0.1", "--printer-port", "9100"};
    // Puts the command and port in front and the printer's address at the end. In the case with
    // --printer-port 70000 the option therefore appears twice, and the valid 9100 that follows
    // must not hide the bad value.
    const auto order = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"commence", "--port", port});
        args.insert(args.end(), printer.begin(), printer.end());
        return args;
    };
    const std::string job7 = "2918ab19-8914-4f28-a64d-bb46f676ec07";
    const std::string job8 = "2918ab19-8914-4f28-a64d-bb46f676ec08";
    const std::string job9 = "2918ab19-8914-4f28-a64d-bb46f676ec09";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // the start of what the program prints
    };
    // Without --protocol the order is raw TCP. Protocols 1 and 2 reach the workstation as command
    // 3, protocols 3 and 4 as command 65, as the expected list below shows.
    const std::vector<Case> cases = {
        {order({"--job", job7}), 0, "answer 7 (OK: the workstation holds the job and now sends it to the printer;"},
        {order({"--job", job7, "--protocol", "2", "--queue", "lp"}), 0, "answer 7 (OK:"},
        {order({"--job", job8, "--protocol", "3"}), 0, "answer 8 (SJR_JOB_3RD: the job was already printed"},
        {order({"--job", job9, "--protocol", "4"}), 0, "answer 9 (SJR_JOB_ERROR: no such job there"},
        {{"delete-job", "--port", port, "--job", "job-1"}, 0, "answer 1 (deleted before it printed;"},
        {{"delete-job", "--port", port, "--job", "job-0"}, 0, "answer 0 (no such job there"},
        // Refused before anything is sent.
        {order({"--job", job7, "--protocol", "0"}), 2, "fakeprintserver: --protocol takes 1 (raw TCP), 2 (LPR)"},
        {order({"--job", job7, "--protocol", "5"}), 2, "fakeprintserver: --protocol takes"},
        {order({"--job", job7, "--protocol", "raw"}), 2, "fakeprintserver: --protocol takes"},
        {order({"--job", job7, "--protocol", "2"}), 2, "fakeprintserver: --protocol 2 (LPR) needs --queue"},
        {order({"--job", job7, "--queue", "lp"}), 2, "fakeprintserver: --protocol 1 (raw TCP) takes no --queue"},
        {order({"--job", job7, "--protocol", "3", "--command", "3"}), 2, "fakeprintserver: command 3 carries"},
        {order({"--job", "not-a-uuid", "--command", "65"}), 2, "fakeprintserver: --job must be a UUID"},
        {{"commence", "--port", port, "--job", job7}, 2, "fakeprintserver: --printer-host and --printer-port"},
        {order({"--job", job7, "--printer-port", "70000"}), 2, "fakeprintserver: bad value for --printer-port"},
        // No workstation on the port: the system's text for the failure.
        {{"commence", "--port", std::to_string(freeLoopbackPort()), "--job", job7, "--printer-host", "127.0.0.1",
          "--printer-port", "9100"},
         1, "fakeprintserver: no connection to the workstation (error 10061: No connection could be made"},
    };
    for (const Case& c : cases) {
        int status = 0;
        const std::string out = runProgram(c.args, status, true);
        EXPECT_EQ(exitCode(status), c.status) << out;
        // Compares the beginning only, so the rest of a message may change without breaking the
        // test.
        EXPECT_EQ(out.rfind(c.output, 0), 0u) << out;
    }
    // The server sends the LPR queue name upper-cased first.
    const std::vector<std::string> expected = {"3:" + job7 + "/raw", "3:" + job7 + "/lpr LP", "65:" + job8 + "/3",
                                               "65:" + job9 + "/4", "12:job-1", "12:job-0"};
    std::lock_guard<std::mutex> lock(mutex);
    // Six entries for the six accepted orders: a refused one that still sent something would add
    // an entry and fail here.
    EXPECT_EQ(received, expected);
}

TEST(FakePrintServerProgram, SaysWhyItCannotListen) {
    // Holds its port for the whole test, so the program's attempt to bind the same one has to
    // fail.
    FakePrintServer busy;
    ASSERT_TRUE(busy.start());
    int status = 0;
    const std::string out = runProgram({"serve", "--port", std::to_string(busy.port())}, status, true);
    EXPECT_EQ(exitCode(status), 1);
    // The whole output is compared, so a "port" line printed before the failure would be noticed
    // as well.
    EXPECT_EQ(out, "fakeprintserver: cannot listen on 127.0.0.1:" + std::to_string(busy.port()) +
                       ": Address already in use\n");
    // A host name is not looked up but refused, with exit code 1 like other listen failures and
    // not the 2 of a bad command line.
    const std::string bad = runProgram({"serve", "--address", "printer.example", "--port", "0"}, status, true);
    EXPECT_EQ(exitCode(status), 1);
    EXPECT_EQ(bad, "fakeprintserver: cannot listen on printer.example:0: not an IPv4 address\n");
}

}  // namespace
