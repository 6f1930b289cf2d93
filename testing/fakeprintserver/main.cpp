// fakeprintserver: plays the print server on loopback for tests and demos.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "platform/paths/Paths.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/UTFConverter.h"

namespace {

using quorvel::testing::FakePrintServer;
using quorvel::testing::PrintAnswer;
using quorvel::testing::SpoolDoneAnswer;

const char* kUsage =
    "Usage: fakeprintserver [--root DIR] COMMAND [OPTIONS]\n"
    "\n"
    "Plays the print server: answers the workstation's requests on loopback and\n"
    "sends the server's commands to a workstation's listener.\n"
    "\n"
    "Commands:\n"
    "  serve        Listen and answer until SIGTERM or SIGINT. Prints \"port N\" on\n"
    "               the first line of standard output once listening.\n"
    "    --address A          listen address (default 127.0.0.1)\n"
    "    --port P             port (default 0: pick a free one)\n"
    "    --record FILE        append every request as a JSON line to FILE\n"
    "                         (\"-\": standard output; default: no record)\n"
    "    --print-result N     result code of print requests (command 1; default 0)\n"
    "    --print-reply TEXT   reply text of print requests (default: a new job UUID)\n"
    "    --print-no-answer    close print requests without answering\n"
    "    --spool-result N     result code of spool-done notices (command 2; default 0)\n"
    "    --spool-printer-address A, --spool-printer-port N, --spool-lpr-queue Q,\n"
    "    --spool-snmp-community C, --spool-snmp-index N, --spool-protocol N,\n"
    "    --spool-secure-method N, --spool-uri U\n"
    "                         printer settings in the spool-done answer\n"
    "    --script FILE        answers used first, in order; one per line:\n"
    "                           print CODE [REPLY]\n"
    "                           print no-answer\n"
    "                           spool-done CODE [key=value ...]   (keys as the\n"
    "                             --spool-* options without the prefix)\n"
    "                           spool-done no-answer\n"
    "                         lines starting with # are ignored\n"
    "  commence     Send PRINT_COMMENCE to a workstation (commands 3 and 65);\n"
    "               prints \"answer N\" and exits 0 when the workstation answered.\n"
    "    --host H --port P    the workstation's listener (host default 127.0.0.1)\n"
    "    --job UUID           the job UUID (required)\n"
    "    --second-uuid UUID, --printer-host H, --printer-port N,\n"
    "    --secure-method N, --protocol N (default 0), --queue TEXT,\n"
    "    --lpr-job N, --user U, --document D\n"
    "    --command 3|65       force the command (default: 3 for protocols 1 and\n"
    "                         2, else 65)\n"
    "  delete-job   Send DELETE_JOB (command 12); prints \"answer N\".\n"
    "    --host H --port P --job UUID\n"
    "\n"
    "Exit status: 0 done, 1 the peer could not be reached or did not answer,\n"
    "2 bad command line.\n";

volatile std::sig_atomic_t gStop = 0;
int gWake[2] = {-1, -1};

void onSignal(int) {
    gStop = 1;
    if (gWake[1] >= 0) {
        char c = 1;
        (void)!::write(gWake[1], &c, 1);
    }
}

std::u16string wide(const std::string& s) {
    unicode::UTFConverter c;
    c.setUTF8(s);
    return c.toWString();
}

bool parseNumber(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end && *end == 0;
}

struct Args {
    std::vector<std::string> list;
    size_t at = 0;
    bool more() const { return at < list.size(); }
    std::string take() { return list[at++]; }
};

bool applySpoolKey(SpoolDoneAnswer& a, const std::string& key, const std::string& value) {
    long long n = 0;
    if (key == "printer-address") a.printerAddress = value;
    else if (key == "lpr-queue") a.lprQueue = value;
    else if (key == "snmp-community") a.snmpCommunity = wide(value);
    else if (key == "uri") a.uri = wide(value);
    else if (!parseNumber(value, n)) return false;
    else if (key == "printer-port") a.printerPort = static_cast<uint32_t>(n);
    else if (key == "snmp-index") a.snmpIndex = static_cast<uint32_t>(n);
    else if (key == "protocol") a.networkPrintProtocol = static_cast<uint32_t>(n);
    else if (key == "secure-method") a.secureMethod = static_cast<uint32_t>(n);
    else return false;
    return true;
}

bool loadScript(const std::string& path, FakePrintServer& server, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open script " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind) || kind[0] == '#') continue;
        std::string code;
        words >> code;
        long long n = 0;
        if (kind == "print") {
            PrintAnswer a;
            if (code == "no-answer") {
                a.noAnswer = true;
            } else if (parseNumber(code, n)) {
                a.resultCode = static_cast<uint16_t>(n);
                std::string rest;
                std::getline(words >> std::ws, rest);
                a.replyText = rest;
            } else {
                error = path + ":" + std::to_string(number) + ": bad print line";
                return false;
            }
            server.queuePrintAnswer(a);
        } else if (kind == "spool-done") {
            SpoolDoneAnswer a;
            if (code == "no-answer") {
                a.noAnswer = true;
            } else if (parseNumber(code, n)) {
                a.resultCode = static_cast<uint16_t>(n);
                std::string kv;
                while (words >> kv) {
                    auto eq = kv.find('=');
                    if (eq == std::string::npos || !applySpoolKey(a, kv.substr(0, eq), kv.substr(eq + 1))) {
                        error = path + ":" + std::to_string(number) + ": bad setting " + kv;
                        return false;
                    }
                }
            } else {
                error = path + ":" + std::to_string(number) + ": bad spool-done line";
                return false;
            }
            server.queueSpoolDoneAnswer(a);
        } else {
            error = path + ":" + std::to_string(number) + ": unknown answer " + kind;
            return false;
        }
    }
    return true;
}

int usageError(const std::string& text) {
    std::cerr << "fakeprintserver: " << text << "\n(see fakeprintserver --help)\n";
    return 2;
}

int serve(Args& args) {
    FakePrintServer::Options options;
    PrintAnswer print;
    SpoolDoneAnswer spool;
    std::string recordPath, scriptPath;
    while (args.more()) {
        std::string opt = args.take();
        static const char* const kValued[] = {"--address", "--port", "--record", "--script", "--print-result",
                                              "--print-reply", "--spool-result"};
        bool known = opt == "--print-no-answer" || opt.rfind("--spool-", 0) == 0;
        for (const char* k : kValued) known = known || opt == k;
        if (!known) return usageError("unknown option " + opt);
        if (!args.more() && opt != "--print-no-answer") return usageError(opt + " needs a value");
        long long n = 0;
        if (opt == "--print-no-answer") {
            print.noAnswer = true;
        } else if (opt == "--address") {
            options.address = args.take();
        } else if (opt == "--port") {
            if (!parseNumber(args.take(), n) || n < 0 || n > 65535) return usageError("bad port");
            options.port = static_cast<uint16_t>(n);
        } else if (opt == "--record") {
            recordPath = args.take();
        } else if (opt == "--script") {
            scriptPath = args.take();
        } else if (opt == "--print-result") {
            if (!parseNumber(args.take(), n)) return usageError("bad --print-result");
            print.resultCode = static_cast<uint16_t>(n);
        } else if (opt == "--print-reply") {
            print.replyText = args.take();
        } else if (opt == "--spool-result") {
            if (!parseNumber(args.take(), n)) return usageError("bad --spool-result");
            spool.resultCode = static_cast<uint16_t>(n);
        } else if (opt.rfind("--spool-", 0) == 0) {
            if (!applySpoolKey(spool, opt.substr(8), args.take())) return usageError("bad " + opt);
        } else {
            return usageError("unknown option " + opt);
        }
    }
    FakePrintServer server(options);
    server.setPrintAnswer(print);
    server.setSpoolDoneAnswer(spool);
    std::string error;
    if (!scriptPath.empty() && !loadScript(scriptPath, server, error)) return usageError(error);

    std::mutex outMutex;
    std::FILE* record = nullptr;
    if (recordPath == "-") {
        record = stdout;
    } else if (!recordPath.empty()) {
        record = std::fopen(recordPath.c_str(), "a");
        if (!record) {
            std::cerr << "fakeprintserver: cannot open " << recordPath << "\n";
            return 1;
        }
    }
    if (record) {
        server.setRecordSink([&](const std::string& line) {
            std::lock_guard<std::mutex> lock(outMutex);
            std::fprintf(record, "%s\n", line.c_str());
            std::fflush(record);
        });
    }
    if (::pipe(gWake) != 0) return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (!server.start()) {
        std::cerr << "fakeprintserver: cannot listen on " << options.address << ":" << options.port << "\n";
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(outMutex);
        std::printf("port %u\n", server.port());
        std::fflush(stdout);
    }
    while (!gStop) {
        pollfd p{gWake[0], POLLIN, 0};
        ::poll(&p, 1, 1000);
    }
    server.stop();
    if (record && record != stdout) std::fclose(record);
    return 0;
}

struct Target {
    std::string host = "127.0.0.1";
    long long port = -1;
    std::string job;
};

int commence(Args& args) {
    Target t;
    trans::CQVLCommClass::PrintCommenceExArguments a;
    long long command = 0;
    while (args.more()) {
        std::string opt = args.take();
        if (!args.more()) return usageError(opt + " needs a value");
        std::string v = args.take();
        long long n = 0;
        bool numeric = parseNumber(v, n);
        if (opt == "--host") t.host = v;
        else if (opt == "--job") a.jobUuid = v;
        else if (opt == "--second-uuid") a.secondUuid = v;
        else if (opt == "--printer-host") a.printerHost = v;
        else if (opt == "--queue") a.queueText = wide(v);
        else if (opt == "--user") a.userName = wide(v);
        else if (opt == "--document") a.documentName = wide(v);
        else if (!numeric) return usageError("bad value for " + opt);
        else if (opt == "--port") t.port = n;
        else if (opt == "--printer-port") a.printerPort = static_cast<uint16_t>(n);
        else if (opt == "--secure-method") a.secureMethod = static_cast<uint32_t>(n);
        else if (opt == "--protocol") a.protocol = static_cast<uint32_t>(n);
        else if (opt == "--lpr-job") a.lprJobNumber = static_cast<int32_t>(n);
        else if (opt == "--command") command = n;
        else return usageError("unknown option " + opt);
    }
    if (t.port <= 0 || t.port > 65535) return usageError("--port is required");
    if (a.jobUuid.empty()) return usageError("--job is required");
    if (command != 0 && command != 3 && command != 65) return usageError("--command takes 3 or 65");
    uint8_t scratch[16];
    if (!trans::parseUuidText(a.jobUuid, scratch) && command != 3 && !(a.protocol == 1 || a.protocol == 2))
        return usageError("--job must be a UUID for command 65");
    FakePrintServer server;
    int16_t code = 0;
    uint32_t systemError = 0;
    int r = server.commence(t.host, static_cast<uint16_t>(t.port), a, code, systemError, static_cast<int>(command));
    if (r == 0) {
        std::printf("answer %d\n", code);
        return 0;
    }
    if (r == 2) std::fprintf(stderr, "fakeprintserver: no connection (error %u)\n", systemError);
    else std::fprintf(stderr, "fakeprintserver: no answer\n");
    return 1;
}

int deleteJob(Args& args) {
    Target t;
    while (args.more()) {
        std::string opt = args.take();
        if (!args.more()) return usageError(opt + " needs a value");
        std::string v = args.take();
        long long n = 0;
        if (opt == "--host") t.host = v;
        else if (opt == "--job") t.job = v;
        else if (opt == "--port" && parseNumber(v, n)) t.port = n;
        else return usageError("bad option " + opt);
    }
    if (t.port <= 0 || t.port > 65535) return usageError("--port is required");
    if (t.job.empty()) return usageError("--job is required");
    FakePrintServer server;
    int8_t answer = 0;
    int r = server.deleteJob(t.host, static_cast<uint16_t>(t.port), t.job, client::CredundancyListEntry(), answer);
    if (r == 0) {
        std::printf("answer %d\n", answer);
        return 0;
    }
    std::fprintf(stderr, "fakeprintserver: no connection or no answer\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> list(argv + 1, argv + argc);
    std::string error;
    if (!platform::paths::takeRootOption(list, &error)) return usageError(error);
    for (const auto& a : list) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (list.empty()) return usageError("a command is required");
    Args args{list, 1};
    const std::string& command = list[0];
    if (command == "serve") return serve(args);
    if (command == "commence") return commence(args);
    if (command == "delete-job") return deleteJob(args);
    return usageError("unknown command " + command);
}
