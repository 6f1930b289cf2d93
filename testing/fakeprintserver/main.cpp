// fakeprintserver: plays the print server on loopback for tests and demos.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/paths/Paths.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "testing/fakeprintserver/ProgramArgs.h"
#include "testing/fakeprintserver/Verbs.h"

namespace {

using quorvel::testing::FakePrintServer;
using quorvel::testing::FakeServerScript;
using quorvel::testing::PrintAnswer;
using quorvel::testing::SpoolDoneAnswer;
using fakeprintserver::Args;
using fakeprintserver::parseNumber;
using fakeprintserver::usageError;
using fakeprintserver::wide;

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
    "    --files DIR          folder for received files (driver packages, test\n"
    "                         documents; default: a temporary folder)\n"
    "    --session-token T    token of session requests (command 27)\n"
    "    --session-invalid    session checks (command 64) answer 0\n"
    "    --action KIND:TEXT   an action of command 30 (repeatable)\n"
    "    --printer UUID:NAME[:LOCATION[:MODEL]]\n"
    "                         a row of the printer search (repeatable)\n"
    "    --location PARENT:ID:NAME[:CHILDREN]\n"
    "                         a location of command 62 (repeatable)\n"
    "    --billing-code KIND:NUMBER:TEXT\n"
    "                         a row of command 49 (repeatable)\n"
    "    --job-exists 0|1     answer of job-existence requests (default 1)\n"
    "    --job-missing ID     answer 0 for this job (repeatable)\n"
    "    --install-answer N   answer of queue installations (command 8; 0\n"
    "                         declines, default 1)\n"
    "    --driver-file PATH   driver file sent after the installation data\n"
    "    --test-document TEXT the document command 6 sends back\n"
    "    --fault CMD:KIND     KIND close, wrong-index or empty (repeatable)\n"
    "    --key-out FILE       write the server's public key (DER) to FILE;\n"
    "                         its SHA-256 goes to standard error\n"
    "  commence     Send PRINT_COMMENCE to a workstation (commands 3 and 65);\n"
    "               prints \"answer N (meaning)\" and exits 0 when the\n"
    "               workstation answered:\n"
    "                 7  OK: the workstation holds the job and now sends it to\n"
    "                    the printer; whether it printed follows in its status\n"
    "                    (command 4) and result (command 5) to its server\n"
    "                 8  the job was already printed without the server\n"
    "                 9  no such job there, or it is already printing or being\n"
    "                    deleted\n"
    "    --host H --port P    the workstation's listener (host default 127.0.0.1)\n"
    "    --job UUID           the job UUID (required)\n"
    "    --printer-host H --printer-port N   the printer\n"
    "    --protocol N         1 raw TCP (default), 2 LPR (--queue names the LPR\n"
    "                         queue), 3 IPP, 4 IPP over TLS (--queue names the\n"
    "                         printer URI; --secure-method N the TLS choice)\n"
    "    --second-uuid UUID, --lpr-job N, --user U, --document D\n"
    "    --command 3|65       force the command (default: 3 for protocols 1 and\n"
    "                         2, else 65; command 3 carries raw TCP and LPR only)\n"
    "  delete-job   Send DELETE_JOB (command 12); prints \"answer N (meaning)\":\n"
    "                 1  deleted; a job that is printing is marked to be deleted\n"
    "                    and its transfer stops\n"
    "                 0  no such job there, or it is already being deleted\n"
    "    --host H --port P --job UUID\n"
    "\n"
    "The other server commands take --host H (default 127.0.0.1) and --port P:\n"
    "  queue            command 18: --queue TEXT --action 0|1 (0 install, 1 remove)\n"
    "  notify           command 19: --text1 W --text2 W --number N\n"
    "  hand-over        command 23: --text1 T --text2 T --number1 N --number2 N\n"
    "                   --flag N\n"
    "  client-message   command 26: --value N\n"
    "  exchange         command 34: --text T --number1 N --number2 N\n"
    "                   --new-host H --new-port P; prints \"answer A B\"\n"
    "  server-address   command 37: --text T --new-host H --new-port P\n"
    "  device-check     command 39: --text0 T --number1 N --number2 N --text1 T\n"
    "                   --text2 T --number3 N --new-host H --new-port P --flag N\n"
    "                   --pair TEXT=N (repeatable); prints \"answer A B\"\n"
    "  call-back        command 43: --text T [--wait SECONDS]; listens for the\n"
    "                   call-back (command 44) and prints it as a JSON line\n"
    "  ticket-estimate  command 45: --job TEXT --number1 N --number2 N\n"
    "  job-data         command 54: --text T --number N --wide1 W --wide2 W\n"
    "                   --wide3 W --reply-host H --reply-port P --data TEXT\n"
    "  follow-print     command 60: --printer-id T --name W --ip W --lpr-port W\n"
    "                   --net-port N --queue-id T --protocol N --secure-method N\n"
    "                   --uri W (protocol above 2 sends version 2)\n"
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

std::vector<std::string> splitColon(const std::string& text, size_t maxParts) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        size_t at = text.find(':', start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// What the serve options set up before the server starts.
struct ServeSettings {
    FakePrintServer::Options options;
    PrintAnswer print;
    SpoolDoneAnswer spool;
    std::string recordPath, scriptPath, keyOut;
    std::vector<std::function<void(FakeServerScript&)>> changes;
};

// One serve option: its name, whether it takes a value, and what it sets.
// `apply` returns false for a bad value, with `error` (preset to
// "bad OPTION VALUE") saying why. --spool-KEY options go to applySpoolKey.
struct ServeOption {
    const char* name;
    bool takesValue;
    bool (*apply)(const std::string& value, ServeSettings& s, std::string& error);
};

const ServeOption kServeOptions[] = {
    {"--address", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.options.address = v;
         return true;
     }},
    {"--port", true, [](const std::string& v, ServeSettings& s, std::string& error) {
         long long n = 0;
         error = "bad port";
         if (!parseNumber(v, n) || n < 0 || n > 65535) return false;
         s.options.port = static_cast<uint16_t>(n);
         return true;
     }},
    {"--record", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.recordPath = v;
         return true;
     }},
    {"--script", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.scriptPath = v;
         return true;
     }},
    {"--print-result", true, [](const std::string& v, ServeSettings& s, std::string& error) {
         long long n = 0;
         error = "bad --print-result";
         if (!parseNumber(v, n)) return false;
         s.print.resultCode = static_cast<uint16_t>(n);
         return true;
     }},
    {"--print-reply", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.print.replyText = v;
         return true;
     }},
    {"--print-no-answer", false, [](const std::string&, ServeSettings& s, std::string&) {
         s.print.noAnswer = true;
         return true;
     }},
    {"--spool-result", true, [](const std::string& v, ServeSettings& s, std::string& error) {
         long long n = 0;
         error = "bad --spool-result";
         if (!parseNumber(v, n)) return false;
         s.spool.resultCode = static_cast<uint16_t>(n);
         return true;
     }},
    {"--session-invalid", false, [](const std::string&, ServeSettings& s, std::string&) {
         s.changes.push_back([](FakeServerScript& f) { f.sessionValid = 0; });
         return true;
     }},
    {"--files", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.options.fileFolder = v;
         return true;
     }},
    {"--key-out", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.keyOut = v;
         return true;
     }},
    {"--session-token", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.changes.push_back([v](FakeServerScript& f) { f.sessionToken = v; });
         return true;
     }},
    {"--test-document", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.changes.push_back([v](FakeServerScript& f) { f.testDocument = v; });
         return true;
     }},
    {"--driver-file", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.changes.push_back([v](FakeServerScript& f) { f.installation.driverFile = v; });
         return true;
     }},
    {"--job-missing", true, [](const std::string& v, ServeSettings& s, std::string&) {
         s.changes.push_back([v](FakeServerScript& f) { f.jobExists[v] = 0; });
         return true;
     }},
    {"--job-exists", true, [](const std::string& v, ServeSettings& s, std::string&) {
         long long n = 0;
         if (!parseNumber(v, n) || n < 0 || n > 255) return false;
         const uint8_t byte = static_cast<uint8_t>(n);
         s.changes.push_back([byte](FakeServerScript& f) { f.jobExistsDefault = byte; });
         return true;
     }},
    {"--install-answer", true, [](const std::string& v, ServeSettings& s, std::string&) {
         long long n = 0;
         if (!parseNumber(v, n) || n < 0 || n > 255) return false;
         const uint8_t byte = static_cast<uint8_t>(n);
         s.changes.push_back([byte](FakeServerScript& f) { f.installation.answer = byte; });
         return true;
     }},
    {"--action", true, [](const std::string& v, ServeSettings& s, std::string&) {
         long long n = 0;
         auto parts = splitColon(v, 2);
         if (parts.size() != 2 || !parseNumber(parts[0], n)) return false;
         trans::ClientRequestAction a;
         a.kind = static_cast<uint16_t>(n);
         a.caption = u"Quorvel";
         a.text = wide(parts[1]);
         a.reference = "action-" + std::to_string(s.changes.size());
         s.changes.push_back([a](FakeServerScript& f) { f.actions.push_back(a); });
         return true;
     }},
    {"--printer", true, [](const std::string& v, ServeSettings& s, std::string&) {
         auto parts = splitColon(v, 4);
         if (parts.size() < 2) return false;
         trans::SearchPrinterRecord r;
         r.printerUuid = parts[0];
         r.name = wide(parts[1]);
         if (parts.size() > 2) r.location = wide(parts[2]);
         if (parts.size() > 3) r.model = wide(parts[3]);
         s.changes.push_back([r](FakeServerScript& f) { f.printers.push_back(r); });
         return true;
     }},
    {"--location", true, [](const std::string& v, ServeSettings& s, std::string&) {
         auto parts = splitColon(v, 4);
         long long parent = 0, id = 0, children = 0;
         if (parts.size() < 3 || !parseNumber(parts[0], parent) || !parseNumber(parts[1], id) ||
             (parts.size() > 3 && !parseNumber(parts[3], children)))
             return false;
         trans::PrinterLocationEntry e;
         e.locationId = static_cast<uint32_t>(id);
         e.name = wide(parts[2]);
         e.hasChildren = static_cast<uint32_t>(children);
         const uint32_t key = static_cast<uint32_t>(parent);
         s.changes.push_back([e, key](FakeServerScript& f) { f.locations[key].push_back(e); });
         return true;
     }},
    {"--billing-code", true, [](const std::string& v, ServeSettings& s, std::string&) {
         auto parts = splitColon(v, 3);
         long long n = 0, number = 0;
         if (parts.size() != 3 || !parseNumber(parts[0], n) || !parseNumber(parts[1], number)) return false;
         trans::BillingCodeEntry e;
         e.kind = static_cast<int32_t>(n);
         e.number = static_cast<uint32_t>(number);
         e.firstText = wide(parts[2]);
         s.changes.push_back([e](FakeServerScript& f) { f.billingCodes.push_back(e); });
         return true;
     }},
    {"--fault", true, [](const std::string& v, ServeSettings& s, std::string&) {
         long long n = 0;
         auto parts = splitColon(v, 2);
         if (parts.size() != 2 || !parseNumber(parts[0], n)) return false;
         quorvel::testing::ReplyFault fault;
         if (parts[1] == "close") fault = quorvel::testing::ReplyFault::close;
         else if (parts[1] == "wrong-index") fault = quorvel::testing::ReplyFault::wrongIndex;
         else if (parts[1] == "empty") fault = quorvel::testing::ReplyFault::emptyReply;
         else return false;
         const int command = static_cast<int>(n);
         s.changes.push_back([command, fault](FakeServerScript& f) { f.faults[command] = fault; });
         return true;
     }},
};

const ServeOption* findServeOption(const std::string& name) {
    for (const auto& o : kServeOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// Why listening on address:port failed: the listener keeps no reason, so the
// bind is tried once more here.
std::string whyNoListen(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return "not an IPv4 address";
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::strerror(errno);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    std::string why = "unknown error";
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) why = std::strerror(errno);
    ::close(s);
    return why;
}

int serve(Args& args) {
    ServeSettings settings;
    while (args.more()) {
        const std::string opt = args.take();
        const ServeOption* option = findServeOption(opt);
        const bool spoolKey = !option && opt.rfind("--spool-", 0) == 0;
        if (!option && !spoolKey) return usageError("unknown option " + opt);
        const bool flag = option && !option->takesValue;
        if (!args.more() && !flag) return usageError(opt + " needs a value");
        const std::string value = flag ? std::string() : args.take();
        if (spoolKey) {
            if (!applySpoolKey(settings.spool, opt.substr(8), value)) return usageError("bad " + opt);
            continue;
        }
        std::string error = "bad " + opt + " " + value;
        if (!option->apply(value, settings, error)) return usageError(error);
    }
    const FakePrintServer::Options& options = settings.options;
    const std::string& recordPath = settings.recordPath;
    const std::string& keyOut = settings.keyOut;
    FakePrintServer server(options);
    server.setPrintAnswer(settings.print);
    server.setSpoolDoneAnswer(settings.spool);
    for (const auto& change : settings.changes) server.configure(change);
    if (!keyOut.empty()) {
        std::ofstream key(keyOut, std::ios::binary);
        key << FakePrintServer::publicKey();
        if (!key) {
            std::cerr << "fakeprintserver: cannot write " << keyOut << "\n";
            return 1;
        }
        std::cerr << "server key SHA-256 " << trans::serverKeyFingerprint(FakePrintServer::publicKey()) << "\n";
    }
    std::string error;
    if (!settings.scriptPath.empty() && !loadScript(settings.scriptPath, server, error)) return usageError(error);

    std::mutex outMutex;
    std::FILE* record = nullptr;
    if (recordPath == "-") {
        record = stdout;
    } else if (!recordPath.empty()) {
        record = std::fopen(recordPath.c_str(), "a");
        if (!record) {
            std::cerr << "fakeprintserver: cannot open " << recordPath << ": " << std::strerror(errno) << "\n";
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
        std::cerr << "fakeprintserver: cannot listen on " << options.address << ":" << options.port << ": "
                  << whyNoListen(options.address, options.port) << "\n";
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
    if (auto exitCode = fakeprintserver::runVerb(command, args)) return *exitCode;
    return usageError("unknown command " + command);
}
