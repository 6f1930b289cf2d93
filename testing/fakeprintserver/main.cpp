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
#include "foundation/src/system/OsUtils.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/UTFConverter.h"

namespace {

using quorvel::testing::FakePrintServer;
using quorvel::testing::FakeServerScript;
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

bool scriptOption(const std::string& opt) {
    static const char* const kOptions[] = {"--files",        "--session-token", "--action",        "--printer",
                                           "--location",     "--billing-code",  "--job-exists",    "--job-missing",
                                           "--install-answer", "--driver-file", "--test-document", "--fault",
                                           "--key-out"};
    for (const char* k : kOptions)
        if (opt == k) return true;
    return false;
}

// Turns one serve option into a change of the server's script.
bool applyScriptOption(const std::string& opt, const std::string& value,
                       std::vector<std::function<void(FakeServerScript&)>>& changes,
                       FakePrintServer::Options& options, std::string& keyOut, std::string& error) {
    long long n = 0;
    error = "bad " + opt + " " + value;
    if (opt == "--files") {
        options.fileFolder = value;
    } else if (opt == "--key-out") {
        keyOut = value;
    } else if (opt == "--session-token") {
        changes.push_back([value](FakeServerScript& s) { s.sessionToken = value; });
    } else if (opt == "--test-document") {
        changes.push_back([value](FakeServerScript& s) { s.testDocument = value; });
    } else if (opt == "--driver-file") {
        changes.push_back([value](FakeServerScript& s) { s.installation.driverFile = value; });
    } else if (opt == "--job-missing") {
        changes.push_back([value](FakeServerScript& s) { s.jobExists[value] = 0; });
    } else if (opt == "--job-exists" || opt == "--install-answer") {
        if (!parseNumber(value, n) || n < 0 || n > 255) return false;
        const uint8_t byte = static_cast<uint8_t>(n);
        if (opt == "--job-exists") changes.push_back([byte](FakeServerScript& s) { s.jobExistsDefault = byte; });
        else changes.push_back([byte](FakeServerScript& s) { s.installation.answer = byte; });
    } else if (opt == "--action") {
        auto parts = splitColon(value, 2);
        if (parts.size() != 2 || !parseNumber(parts[0], n)) return false;
        trans::ClientRequestAction a;
        a.kind = static_cast<uint16_t>(n);
        a.caption = u"Quorvel";
        a.text = wide(parts[1]);
        a.reference = "action-" + std::to_string(changes.size());
        changes.push_back([a](FakeServerScript& s) { s.actions.push_back(a); });
    } else if (opt == "--printer") {
        auto parts = splitColon(value, 4);
        if (parts.size() < 2) return false;
        trans::SearchPrinterRecord r;
        r.printerUuid = parts[0];
        r.name = wide(parts[1]);
        if (parts.size() > 2) r.location = wide(parts[2]);
        if (parts.size() > 3) r.model = wide(parts[3]);
        changes.push_back([r](FakeServerScript& s) { s.printers.push_back(r); });
    } else if (opt == "--location") {
        auto parts = splitColon(value, 4);
        long long parent = 0, id = 0, children = 0;
        if (parts.size() < 3 || !parseNumber(parts[0], parent) || !parseNumber(parts[1], id) ||
            (parts.size() > 3 && !parseNumber(parts[3], children)))
            return false;
        trans::PrinterLocationEntry e;
        e.locationId = static_cast<uint32_t>(id);
        e.name = wide(parts[2]);
        e.hasChildren = static_cast<uint32_t>(children);
        const uint32_t key = static_cast<uint32_t>(parent);
        changes.push_back([e, key](FakeServerScript& s) { s.locations[key].push_back(e); });
    } else if (opt == "--billing-code") {
        auto parts = splitColon(value, 3);
        long long number = 0;
        if (parts.size() != 3 || !parseNumber(parts[0], n) || !parseNumber(parts[1], number)) return false;
        trans::BillingCodeEntry e;
        e.kind = static_cast<int32_t>(n);
        e.number = static_cast<uint32_t>(number);
        e.firstText = wide(parts[2]);
        changes.push_back([e](FakeServerScript& s) { s.billingCodes.push_back(e); });
    } else if (opt == "--fault") {
        auto parts = splitColon(value, 2);
        if (parts.size() != 2 || !parseNumber(parts[0], n)) return false;
        quorvel::testing::ReplyFault fault;
        if (parts[1] == "close") fault = quorvel::testing::ReplyFault::close;
        else if (parts[1] == "wrong-index") fault = quorvel::testing::ReplyFault::wrongIndex;
        else if (parts[1] == "empty") fault = quorvel::testing::ReplyFault::emptyReply;
        else return false;
        const int command = static_cast<int>(n);
        changes.push_back([command, fault](FakeServerScript& s) { s.faults[command] = fault; });
    } else {
        return false;
    }
    return true;
}

int usageError(const std::string& text) {
    std::cerr << "fakeprintserver: " << text << "\n(see fakeprintserver --help)\n";
    return 2;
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
    FakePrintServer::Options options;
    PrintAnswer print;
    SpoolDoneAnswer spool;
    std::string recordPath, scriptPath, keyOut;
    std::vector<std::function<void(FakeServerScript&)>> changes;
    while (args.more()) {
        std::string opt = args.take();
        static const char* const kValued[] = {"--address", "--port", "--record", "--script", "--print-result",
                                              "--print-reply", "--spool-result"};
        static const char* const kFlags[] = {"--print-no-answer", "--session-invalid"};
        bool known = opt.rfind("--spool-", 0) == 0 || scriptOption(opt);
        bool flag = false;
        for (const char* k : kValued) known = known || opt == k;
        for (const char* k : kFlags) flag = flag || opt == k;
        if (!known && !flag) return usageError("unknown option " + opt);
        if (!args.more() && !flag) return usageError(opt + " needs a value");
        long long n = 0;
        if (opt == "--print-no-answer") {
            print.noAnswer = true;
        } else if (opt == "--session-invalid") {
            changes.push_back([](FakeServerScript& s) { s.sessionValid = 0; });
        } else if (scriptOption(opt)) {
            std::string error;
            if (!applyScriptOption(opt, args.take(), changes, options, keyOut, error)) return usageError(error);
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
    for (const auto& change : changes) server.configure(change);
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
    if (!scriptPath.empty() && !loadScript(scriptPath, server, error)) return usageError(error);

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

constexpr long long kI16Min = -32768, kI16Max = 32767, kU16Max = 65535;
constexpr long long kI32Min = -2147483648ll, kI32Max = 2147483647ll, kU32Max = 4294967295ll;

struct Target {
    std::string host = "127.0.0.1";
    long long port = -1;
    std::string job;
};

// The workstation's answer to PRINT_COMMENCE in words.
const char* commenceMeaning(int code) {
    switch (code) {
        case 7: return "OK: the workstation holds the job and now sends it to the printer; it reports to its "
                       "server whether it printed (status: command 4, result: command 5)";
        case 8: return "SJR_JOB_3RD: the job was already printed without the server";
        case 9: return "SJR_JOB_ERROR: no such job there, or it is already printing or being deleted";
        default: return "not an answer the workstation gives";
    }
}

// The workstation's answer to DELETE_JOB in words.
const char* deleteMeaning(int answer) {
    switch (answer) {
        case 1: return "deleted; a job that is printing is marked to be deleted and its transfer stops";
        case 0: return "no such job there, or it is already being deleted";
        default: return "not an answer the workstation gives";
    }
}

// A failed connection to the workstation, with the system's text for it.
int unreachable(uint32_t systemError) {
    std::string text = quorvel::os::getSystemErrorText(systemError);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::fprintf(stderr, "fakeprintserver: no connection to the workstation (error %u%s%s)\n", systemError,
                 text.empty() ? "" : ": ", text.c_str());
    return 1;
}

int commence(Args& args) {
    Target t;
    trans::CQVLCommClass::PrintCommenceExArguments a;
    a.protocol = 1;
    long long command = 0;
    while (args.more()) {
        std::string opt = args.take();
        if (!args.more()) return usageError(opt + " needs a value");
        std::string v = args.take();
        long long n = 0;
        const bool numeric = parseNumber(v, n);
        const auto within = [&](long long min, long long max) { return numeric && n >= min && n <= max; };
        bool good = true;
        if (opt == "--host") t.host = v;
        else if (opt == "--job") a.jobUuid = v;
        else if (opt == "--second-uuid") a.secondUuid = v;
        else if (opt == "--printer-host") a.printerHost = v;
        else if (opt == "--queue") a.queueText = wide(v);
        else if (opt == "--user") a.userName = wide(v);
        else if (opt == "--document") a.documentName = wide(v);
        else if (opt == "--port") {
            good = within(1, kU16Max);
            t.port = n;
        } else if (opt == "--printer-port") {
            good = within(1, kU16Max);
            a.printerPort = static_cast<uint16_t>(n);
        } else if (opt == "--secure-method") {
            good = within(0, kU32Max);
            a.secureMethod = static_cast<uint32_t>(n);
        } else if (opt == "--lpr-job") {
            good = within(kI32Min, kI32Max);
            a.lprJobNumber = static_cast<int32_t>(n);
        } else if (opt == "--protocol") {
            if (!within(1, 4))
                return usageError("--protocol takes 1 (raw TCP), 2 (LPR), 3 (IPP) or 4 (IPP over TLS), not " + v);
            a.protocol = static_cast<uint32_t>(n);
        } else if (opt == "--command") {
            if (!numeric || (n != 3 && n != 65)) return usageError("--command takes 3 or 65");
            command = n;
        } else {
            return usageError("unknown option " + opt);
        }
        if (!good) return usageError("bad value for " + opt + ": " + v);
    }
    if (t.port <= 0) return usageError("--port is required");
    if (a.jobUuid.empty()) return usageError("--job is required");
    if (a.printerHost.empty() || a.printerPort == 0)
        return usageError("--printer-host and --printer-port name the printer and are required");
    // Command 3 tells raw TCP from LPR by the queue name alone.
    if (a.protocol == 2 && a.queueText.empty()) return usageError("--protocol 2 (LPR) needs --queue, the LPR queue");
    if (a.protocol == 1 && !a.queueText.empty())
        return usageError("--protocol 1 (raw TCP) takes no --queue (with a queue it would be LPR)");
    if (command == 3 && a.protocol > 2) return usageError("command 3 carries raw TCP and LPR only");
    const bool command65 = command == 65 || (command == 0 && a.protocol > 2);
    uint8_t scratch[16];
    if (command65 && !trans::parseUuidText(a.jobUuid, scratch)) return usageError("--job must be a UUID for command 65");
    FakePrintServer server;
    int16_t code = 0;
    uint32_t systemError = 0;
    int r = server.commence(t.host, static_cast<uint16_t>(t.port), a, code, systemError, static_cast<int>(command));
    if (r == 0) {
        std::printf("answer %d (%s)\n", code, commenceMeaning(code));
        return 0;
    }
    if (r == 2) return unreachable(systemError);
    std::fprintf(stderr, "fakeprintserver: the workstation closed the connection without an answer\n");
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
        else if (opt == "--port" && parseNumber(v, n) && n >= 1 && n <= 65535) t.port = n;
        else if (opt == "--port") return usageError("bad value for --port: " + v);
        else return usageError("unknown option " + opt);
    }
    if (t.port <= 0) return usageError("--port is required");
    if (t.job.empty()) return usageError("--job is required");
    FakePrintServer server;
    int8_t answer = 0;
    int r = server.deleteJob(t.host, static_cast<uint16_t>(t.port), t.job, client::CredundancyListEntry(), answer);
    if (r == 0) {
        std::printf("answer %d (%s)\n", answer, deleteMeaning(answer));
        return 0;
    }
    std::fprintf(stderr, "fakeprintserver: no connection to the workstation, or no answer\n");
    return 1;
}

// The "--key value" options of one verb; a key may repeat.
class VerbOptions {
public:
    bool parse(Args& args, std::initializer_list<const char*> allowed) {
        while (args.more()) {
            const std::string opt = args.take();
            bool known = opt == "--host" || opt == "--port";
            for (const char* k : allowed) known = known || opt == k;
            if (!known) return fail("unknown option " + opt);
            if (!args.more()) return fail(opt + " needs a value");
            values_.emplace(opt, args.take());
        }
        return true;
    }
    std::string text(const std::string& key, const std::string& fallback = "") const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }
    std::u16string wideText(const std::string& key) const { return wide(text(key)); }
    std::vector<std::string> all(const std::string& key) const {
        std::vector<std::string> out;
        auto range = values_.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
        return out;
    }
    // A number within [min, max]; `fallback` when absent.
    bool number(const std::string& key, long long& out, long long fallback, long long min, long long max) {
        auto it = values_.find(key);
        if (it == values_.end()) {
            out = fallback;
            return true;
        }
        if (!parseNumber(it->second, out) || out < min || out > max) return fail("bad value for " + key);
        return true;
    }
    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& text) {
        error_ = text;
        return false;
    }
    std::multimap<std::string, std::string> values_;
    std::string error_;
};


// The workstation's listener from --host and --port.
bool target(VerbOptions& o, std::string& host, uint16_t& port) {
    long long p = 0;
    if (!o.number("--port", p, 0, 1, kU16Max) || p == 0) return false;
    host = o.text("--host", "127.0.0.1");
    port = static_cast<uint16_t>(p);
    return true;
}

int reachResult(int r) {
    if (r == 0) return 0;
    std::fprintf(stderr, "fakeprintserver: no connection or no answer (%d)\n", r);
    return 1;
}

int sendQueue(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long action = 0;
    if (!o.parse(args, {"--queue", "--action"}) || !o.number("--action", action, 0, kI16Min, kI16Max))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    FakePrintServer().queueChange(host, port, o.text("--queue"), static_cast<int16_t>(action));
    return 0;
}

int sendNotify(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long number = 0;
    if (!o.parse(args, {"--text1", "--text2", "--number"}) || !o.number("--number", number, 0, 0, kU32Max))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    FakePrintServer().command19(host, port, o.wideText("--text1"), o.wideText("--text2"),
                                static_cast<uint32_t>(number));
    return 0;
}

int sendHandOver(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long n1 = 0, n2 = 0, flag = 0;
    if (!o.parse(args, {"--text1", "--text2", "--number1", "--number2", "--flag"}) ||
        !o.number("--number1", n1, 0, 0, kU16Max) || !o.number("--number2", n2, 0, 0, kU16Max) ||
        !o.number("--flag", flag, 0, -128, 127))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    return reachResult(FakePrintServer().handOver(host, port, o.text("--text1"), o.text("--text2"),
                                                  static_cast<uint16_t>(n1), static_cast<uint16_t>(n2),
                                                  static_cast<int8_t>(flag)));
}

int sendClientMessage(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long value = 0;
    if (!o.parse(args, {"--value"}) || !o.number("--value", value, 0, kI32Min, kI32Max)) return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    return reachResult(FakePrintServer().clientMessageRequest(host, port, static_cast<int32_t>(value)));
}

int sendExchange(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long n1 = 0, n2 = 0, newPort = 0;
    if (!o.parse(args, {"--text", "--number1", "--number2", "--new-host", "--new-port"}) ||
        !o.number("--number1", n1, 0, kI32Min, kI32Max) || !o.number("--number2", n2, 0, kI16Min, kI16Max) ||
        !o.number("--new-port", newPort, 0, 0, kU16Max))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    uint32_t a = 0, b = 0;
    const int r = FakePrintServer().exchangeNewAddress(host, port, o.text("--text"), static_cast<int32_t>(n1),
                                                       static_cast<int16_t>(n2), o.text("--new-host"),
                                                       static_cast<uint16_t>(newPort), a, b);
    if (r == 0) std::printf("answer %u %u\n", a, b);
    return reachResult(r);
}

int sendServerAddress(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long newPort = 0;
    if (!o.parse(args, {"--text", "--new-host", "--new-port"}) || !o.number("--new-port", newPort, 0, 0, kU16Max))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    return reachResult(FakePrintServer().newServerAddress(host, port, o.text("--text"), o.text("--new-host"),
                                                          static_cast<uint16_t>(newPort)));
}

int sendDeviceCheck(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long n1 = 0, n2 = 0, n3 = 0, newPort = 0, flag = 0;
    if (!o.parse(args, {"--text0", "--number1", "--number2", "--text1", "--text2", "--number3", "--new-host",
                        "--new-port", "--flag", "--pair"}) ||
        !o.number("--number1", n1, 0, kI32Min, kI32Max) || !o.number("--number2", n2, 0, kI32Min, kI32Max) ||
        !o.number("--number3", n3, 0, kI16Min, kI16Max) || !o.number("--new-port", newPort, 0, 0, kU16Max) ||
        !o.number("--flag", flag, 0, -128, 127))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    std::vector<std::pair<std::string, uint16_t>> pairs;
    for (const std::string& p : o.all("--pair")) {
        const size_t eq = p.rfind('=');
        long long v = 0;
        if (eq == std::string::npos || !parseNumber(p.substr(eq + 1), v) || v < 0 || v > kU16Max)
            return usageError("bad --pair " + p);
        pairs.emplace_back(p.substr(0, eq), static_cast<uint16_t>(v));
    }
    uint32_t a = 0, b = 0;
    const int r = FakePrintServer().deviceCheck(host, port, o.text("--text0"), static_cast<int32_t>(n1),
                                                static_cast<int32_t>(n2), o.text("--text1"), o.text("--text2"),
                                                static_cast<int16_t>(n3), o.text("--new-host"),
                                                static_cast<uint16_t>(newPort), pairs, static_cast<int8_t>(flag), a,
                                                b);
    if (r == 0) std::printf("answer %u %u\n", a, b);
    return reachResult(r);
}

int sendCallBack(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long wait = 0;
    if (!o.parse(args, {"--text", "--wait"}) || !o.number("--wait", wait, 30, 1, 3600)) return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    FakePrintServer server;
    if (!server.start()) {
        std::fprintf(stderr, "fakeprintserver: cannot listen for the call-back\n");
        return 1;
    }
    const int r = server.callBack(host, port, o.text("--text"));
    if (r != 0) return reachResult(r);
    if (!server.waitForRequests(1, std::chrono::seconds(wait))) {
        std::fprintf(stderr, "fakeprintserver: no call-back\n");
        return 1;
    }
    std::printf("%s\n", server.requests().front().toJson().c_str());
    return 0;
}

int sendTicketEstimate(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long n1 = 0, n2 = 0;
    if (!o.parse(args, {"--job", "--number1", "--number2"}) || !o.number("--number1", n1, 0, kI16Min, kI16Max) ||
        !o.number("--number2", n2, 0, 0, kU32Max))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    uint32_t systemError = 0;
    return reachResult(FakePrintServer().ticketTimeEstimate(host, port, o.text("--job"), static_cast<int16_t>(n1),
                                                            static_cast<uint32_t>(n2), systemError));
}

int sendJobData(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long number = 0, replyPort = 0;
    if (!o.parse(args, {"--text", "--number", "--wide1", "--wide2", "--wide3", "--reply-host", "--reply-port",
                        "--data"}) ||
        !o.number("--number", number, 0, kI16Min, kI16Max) || !o.number("--reply-port", replyPort, 0, 0, kU16Max))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    const std::string data = o.text("--data");
    return reachResult(FakePrintServer().jobData(host, port, o.text("--text"), static_cast<int16_t>(number),
                                                 o.wideText("--wide1"), o.wideText("--wide2"), o.wideText("--wide3"),
                                                 o.text("--reply-host"), static_cast<uint16_t>(replyPort),
                                                 std::vector<uint8_t>(data.begin(), data.end())));
}

int sendFollowPrint(Args& args) {
    VerbOptions o;
    std::string host;
    uint16_t port = 0;
    long long netPort = 0, protocol = 0, secure = 0;
    if (!o.parse(args, {"--printer-id", "--name", "--ip", "--lpr-port", "--net-port", "--queue-id", "--protocol",
                        "--secure-method", "--uri"}) ||
        !o.number("--net-port", netPort, 0, 0, kU16Max) || !o.number("--protocol", protocol, 0, 0, kU32Max) ||
        !o.number("--secure-method", secure, 0, 0, kU32Max))
        return usageError(o.error());
    if (!target(o, host, port)) return usageError("--port is required");
    client::CredundancyListEntry e;
    e.printerId = o.text("--printer-id");
    e.printerName = o.wideText("--name");
    e.printerIp = o.wideText("--ip");
    e.printerLPRPort = o.wideText("--lpr-port");
    e.printerNetPort = static_cast<uint16_t>(netPort);
    e.queueId = o.text("--queue-id");
    e.NetworkPrintProtocol = static_cast<uint32_t>(protocol);
    e.SecureMethod = static_cast<uint32_t>(secure);
    e.Uri = o.wideText("--uri");
    return reachResult(FakePrintServer().followPrintEntry(host, port, e));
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
    static const std::map<std::string, int (*)(Args&)> kVerbs = {
        {"queue", sendQueue},           {"notify", sendNotify},
        {"hand-over", sendHandOver},    {"client-message", sendClientMessage},
        {"exchange", sendExchange},     {"server-address", sendServerAddress},
        {"device-check", sendDeviceCheck}, {"call-back", sendCallBack},
        {"ticket-estimate", sendTicketEstimate}, {"job-data", sendJobData},
        {"follow-print", sendFollowPrint}};
    auto verb = kVerbs.find(command);
    if (verb != kVerbs.end()) return verb->second(args);
    return usageError("unknown command " + command);
}
