// fakeprintserver: plays the print server on loopback for tests and demos.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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

// --help: these texts around the options of the tables below and the verbs.
const char* kUsageStart =
    "Usage: fakeprintserver [--root DIR] COMMAND [OPTIONS]\n"
    "\n"
    "Plays the print server: answers the workstation's requests on loopback and\n"
    "sends the server's commands to a workstation's listener.\n"
    "\n"
    "Commands:\n";
// serve keeps the promise made here about the first line by sending the key fingerprint and its
// error messages to standard error, and by printing the port right after the listener starts.
const char* kServeText =
    "Listen and answer until SIGTERM or SIGINT. Prints \"port N\" on\n"
    "the first line of standard output once listening.";
const char* kUsageEnd =
    "\n"
    "Exit status: 0 done, 1 the peer could not be reached or did not answer,\n"
    "2 bad command line.\n";

// Written by onSignal and read by the loop in serve. A volatile sig_atomic_t is a type that C and
// C++ let a signal handler store to.
volatile std::sig_atomic_t gStop = 0;
// Pipe that wakes serve's poll: onSignal writes to end 1, serve polls end 0. Both stay -1 until
// serve creates the pipe, and onSignal skips the write while end 1 is negative.
int gWake[2] = {-1, -1};

// Sets the flag first, then puts a byte in the pipe. The byte covers a signal that lands between
// serve's test of gStop and its poll: the pipe is then already readable and poll returns at once.
// write may be called from a signal handler; stdio and locks may not.
void onSignal(int) {
    gStop = 1;
    if (gWake[1] >= 0) {
        char c = 1;
        (void)!::write(gWake[1], &c, 1);
    }
}

// Parses into a long long and narrows to the field's own type, so one helper serves fields of
// different widths. `out` keeps its old value when parsing fails. The cast does no range test;
// options that need limits, such as the port of --queue-printer, call parseNumber and compare the
// result before they cast.
template <class T>
bool setNumber(const std::string& value, T& out) {
    long long n = 0;
    if (!parseNumber(value, n)) return false;
    out = static_cast<T>(n);
    return true;
}

// A printer setting of the spool-done answer: the serve option --spool-KEY,
// or KEY=VALUE on a script's spool-done line.
struct SpoolKey {
    // Without any prefix, for example "printer-port": serve cuts "--spool-" off before the lookup,
    // and script lines use the bare key.
    const char* name;
    const char* value;  // as --help shows it
    const char* text;
    // False when the value is refused. The rows are lambdas without captures, which is what lets
    // them convert to this plain function pointer.
    bool (*apply)(const std::string& value, SpoolDoneAnswer& a);
};

// One table for three uses: serve's --spool-KEY options, the KEY=VALUE settings of a script, and
// the help text, where printUsage adds the prefix. A row added here therefore appears in all
// three.
const SpoolKey kSpoolKeys[] = {
    {"printer-address", "A", "printer address in the spool-done answer",
     [](const std::string& v, SpoolDoneAnswer& a) {
         a.printerAddress = v;
         return true;
     }},
    {"printer-port", "N", "printer port",
     [](const std::string& v, SpoolDoneAnswer& a) { return setNumber(v, a.printerPort); }},
    {"lpr-queue", "Q", "LPR queue",
     [](const std::string& v, SpoolDoneAnswer& a) {
         a.lprQueue = v;
         return true;
     }},
    {"snmp-community", "C", "SNMP community",
     [](const std::string& v, SpoolDoneAnswer& a) {
         a.snmpCommunity = wide(v);
         return true;
     }},
    {"snmp-index", "N", "SNMP index",
     [](const std::string& v, SpoolDoneAnswer& a) { return setNumber(v, a.snmpIndex); }},
    {"protocol", "N", "network print protocol",
     [](const std::string& v, SpoolDoneAnswer& a) { return setNumber(v, a.networkPrintProtocol); }},
    {"secure-method", "N", "TLS choice",
     [](const std::string& v, SpoolDoneAnswer& a) { return setNumber(v, a.secureMethod); }},
    {"uri", "U", "printer URI",
     [](const std::string& v, SpoolDoneAnswer& a) {
         a.uri = wide(v);
         return true;
     }},
};

// An unknown key and a refused value both give false, so callers can only report the setting as a
// whole.
bool applySpoolKey(SpoolDoneAnswer& a, const std::string& key, const std::string& value) {
    for (const auto& k : kSpoolKeys)
        if (key == k.name) return k.apply(value, a);
    return false;
}

// Reads the script line by line and queues an answer for each print or spool-done line, in file
// order. It stops at the first bad line and fills `error`; answers from earlier lines are by then
// already queued on `server`, so a false result must end the run, as it does in serve.
bool loadScript(const std::string& path, FakePrintServer& server, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open script " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error message is
        // the line's real place in the file.
        ++number;
        std::istringstream words(line);
        std::string kind;
        // The extraction fails on a blank line. As it also skips leading blanks, an indented #
        // line counts as a comment too, while a # later in a line is ordinary text.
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
                // Dropping the blanks first and then reading to the end of the line keeps the
                // spaces inside the reply: "print 5 out of paper" gives code 5 and text "out of
                // paper". With no reply on the line, the text stays empty.
                std::getline(words >> std::ws, rest);
                a.replyText = rest;
            } else {
                error = path + ":" + std::to_string(number) + ": bad print line";
                return false;
            }
            server.queuePrintAnswer(a);
        } else if (kind == "spool-done") {
            // Starts from the type's defaults. Values from the --spool-KEY options live in serve's
            // settings and are not copied in, so a script line has to name the settings it needs.
            SpoolDoneAnswer a;
            if (code == "no-answer") {
                a.noAnswer = true;
            } else if (parseNumber(code, n)) {
                a.resultCode = static_cast<uint16_t>(n);
                std::string kv;
                // Settings are split at white space, so a value in a script cannot contain a
                // blank; on the command line it can.
                while (words >> kv) {
                    auto eq = kv.find('=');
                    // The split is at the first '=', so a value may hold more of them:
                    // "lpr-queue=a=b" sets the queue to "a=b". The npos test must come first,
                    // because npos + 1 wraps to 0 and would pass the whole word as the value.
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

// Splits at no more than maxParts - 1 colons and leaves the remainder whole, so a last field of
// free text may contain colons: "2:Call at 10:30" with maxParts 2 gives "2" and "Call at 10:30".
// Empty fields are kept, and even an empty text gives one part, so callers can read parts[0]
// without a size test.
std::vector<std::string> splitColon(const std::string& text, size_t maxParts) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The + 1 reserves a place for the remainder pushed after the loop.
    while (parts.size() + 1 < maxParts) {
        size_t at = text.find(':', start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// "QUEUE=A,B,...": the queue and the values after it; false without a queue.
bool splitQueueValue(const std::string& value, std::string& queue, std::vector<std::string>& parts) {
    // Position 0 means there is a '=' but no queue name before it. Both outputs are still
    // untouched at this return.
    const size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    queue = value.substr(0, equals);
    size_t start = equals + 1;
    // The condition itself finds the next comma. "q1=host,9100" gives the parts "host" and "9100".
    for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(value.substr(start, comma - start));
    // Runs even when nothing follows the '=', so "q1=" yields one empty part; that is why callers
    // test parts[0].empty() and not parts.empty().
    parts.push_back(value.substr(start));
    return true;
}

// What the serve options set up before the server starts.
struct ServeSettings {
    // Handed to the FakePrintServer constructor, so it must be complete before the server exists;
    // the other settings are applied to the finished server.
    FakePrintServer::Options options;
    // The print and spool answers given by options; serve hands them over through setPrintAnswer
    // and setSpoolDoneAnswer, while script answers are queued separately.
    PrintAnswer print;
    SpoolDoneAnswer spool;
    // An empty path means the option was not given, and serve skips that step.
    std::string recordPath, scriptPath, keyOut;
    // Edits to the server's script, held back because the server is built only after the whole
    // command line is read. serve runs them in command-line order, so where two options set the
    // same field the later one stands.
    std::vector<std::function<void(FakeServerScript&)>> changes;
    std::vector<std::pair<std::string, SpoolDoneAnswer>> queuePrinters;
};

// One serve option: its name, the value it takes and what it does (as --help
// shows them), and what it sets. `apply` returns false for a bad value, with `error` (preset to
// "bad OPTION VALUE") saying why. --spool-KEY options go to applySpoolKey.
struct ServeOption {
    const char* name;
    // serve looks at the first character to decide whether to consume another argument, so a row
    // that takes a value must not leave this empty.
    const char* value;  // as --help shows it; "" for a flag
    const char* text;   // for --help; "\n" starts a further line
    bool (*apply)(const std::string& value, ServeSettings& s, std::string& error);
};

// A new option needs only a row here: findServeOption, serve and the help text all work from this
// table. Values bound for the server's script go through `changes`, the others into fields of
// ServeSettings.
const ServeOption kServeOptions[] = {
    {"--address", "A", "listen address (default 127.0.0.1)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         s.options.address = v;
         return true;
     }},
    {"--port", "P", "port (default 0: pick a free one)",
     [](const std::string& v, ServeSettings& s, std::string& error) {
         long long n = 0;
         // Set before the tests because it replaces the preset message if one fails. On success
         // serve ignores it.
         error = "bad port";
         // 0 is allowed here, unlike for a printer's port, since it asks for a free port. The
         // upper limit keeps the cast to 16 bits exact.
         if (!parseNumber(v, n) || n < 0 || n > 65535) return false;
         s.options.port = static_cast<uint16_t>(n);
         return true;
     }},
    {"--record", "FILE", "append every request as a JSON line to FILE\n(\"-\": standard output; default: no record)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         s.recordPath = v;
         return true;
     }},
    {"--script", "FILE",
     "answers used first, in order; one per line:\n"
     "  print CODE [REPLY]\n"
     "  print no-answer\n"
     "  spool-done CODE [KEY=VALUE ...]   (KEY as in\n"
     "    the --spool-KEY options)\n"
     "  spool-done no-answer\n"
     "lines starting with # are ignored",
     [](const std::string& v, ServeSettings& s, std::string&) {
         s.scriptPath = v;
         return true;
     }},
    {"--print-result", "N", "result code of print requests (command 1; default 0)",
     [](const std::string& v, ServeSettings& s, std::string& error) {
         long long n = 0;
         error = "bad --print-result";
         if (!parseNumber(v, n)) return false;
         s.print.resultCode = static_cast<uint16_t>(n);
         return true;
     }},
    {"--print-reply", "TEXT", "reply text of print requests (default: a new job UUID)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         s.print.replyText = v;
         return true;
     }},
    {"--print-no-answer", "", "close print requests without answering",
     [](const std::string&, ServeSettings& s, std::string&) {
         // A flag gets an empty value, so the parameter goes unused.
         s.print.noAnswer = true;
         return true;
     }},
    {"--queue-printer", "QUEUE=HOST,PORT[,PROTOCOL]",
     "the printer of queue QUEUE (its UUID), which spool-done\n"
     "answers for its jobs name (PROTOCOL default 1,\n"
     "raw TCP; repeatable); without one an answer names\n"
     "no printer, unless --spool-printer-address does",
     [](const std::string& v, ServeSettings& s, std::string&) {
         std::string queue;
         std::vector<std::string> parts;
         if (!splitQueueValue(v, queue, parts)) return false;
         SpoolDoneAnswer printer;
         printer.networkPrintProtocol = 1;
         // The size is tested before parts[0] and parts[1] are used. "q1=host,9100" has two parts
         // and keeps protocol 1; "q1=host,9100,2" has three and sets protocol 2; an empty host is
         // refused.
         if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return false;
         printer.printerAddress = parts[0];
         long long port = 0;
         // Port 0 is refused because this is a port to connect to, not one to listen on.
         if (!parseNumber(parts[1], port) || port < 1 || port > 65535) return false;
         printer.printerPort = static_cast<uint32_t>(port);
         if (parts.size() == 3 && !setNumber(parts[2], printer.networkPrintProtocol)) return false;
         s.queuePrinters.emplace_back(queue, printer);
         return true;
     }},
    {"--spool-result", "N", "result code of spool-done notices (command 2; default 0)",
     [](const std::string& v, ServeSettings& s, std::string& error) {
         long long n = 0;
         error = "bad --spool-result";
         if (!parseNumber(v, n)) return false;
         s.spool.resultCode = static_cast<uint16_t>(n);
         return true;
     }},
    {"--session-invalid", "", "session checks (command 64) answer 0",
     [](const std::string&, ServeSettings& s, std::string&) {
         s.changes.push_back([](FakeServerScript& f) { f.sessionValid = 0; });
         return true;
     }},
    {"--files", "DIR", "folder for received files (driver packages, test\ndocuments; default: a temporary folder)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         s.options.fileFolder = v;
         return true;
     }},
    {"--key-out", "FILE", "write the server's public key (DER) to FILE;\nits SHA-256 goes to standard error",
     [](const std::string& v, ServeSettings& s, std::string&) {
         s.keyOut = v;
         return true;
     }},
    {"--session-token", "T", "token of session requests (command 27)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         // `v` is captured by value because the change runs after option parsing, when the string
         // that serve passed in for this option is gone.
         s.changes.push_back([v](FakeServerScript& f) { f.sessionToken = v; });
         return true;
     }},
    {"--test-document", "TEXT", "the document command 6 sends back",
     [](const std::string& v, ServeSettings& s, std::string&) {
         s.changes.push_back([v](FakeServerScript& f) { f.testDocument = v; });
         return true;
     }},
    {"--driver-file", "PATH", "driver file sent after the installation data",
     [](const std::string& v, ServeSettings& s, std::string&) {
         s.changes.push_back([v](FakeServerScript& f) { f.installation.driverFile = v; });
         return true;
     }},
    {"--job-missing", "ID", "answer 0 for this job (repeatable)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         // One entry per job ID, kept apart from the default that --job-exists sets, so the two
         // options can come in either order.
         s.changes.push_back([v](FakeServerScript& f) { f.jobExists[v] = 0; });
         return true;
     }},
    {"--job-exists", "0|1", "answer of job-existence requests (default 1)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         long long n = 0;
         // The answer is a single byte. Without the upper limit, 256 would narrow to 0 and turn
         // the answer around.
         if (!parseNumber(v, n) || n < 0 || n > 255) return false;
         const uint8_t byte = static_cast<uint8_t>(n);
         s.changes.push_back([byte](FakeServerScript& f) { f.jobExistsDefault = byte; });
         return true;
     }},
    {"--install-queue", "UUID=NAME[,HOST,PORT]",
     "the queue installations (command 8) publish: queue\n"
     "UUID named NAME, model Generic / Text Only, whose\n"
     "driver every spooler has, printing to HOST:PORT\n"
     "(raw TCP; default 127.0.0.1,9100)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         std::string queue;
         std::vector<std::string> parts;
         if (!splitQueueValue(v, queue, parts)) return false;
         // One part is the name alone, three are name, host and port. Two are refused, as a host
         // needs its port.
         if ((parts.size() != 1 && parts.size() != 3) || parts[0].empty()) return false;
         // Stays in force when only a name is given, because the check below is then skipped.
         long long port = 9100;
         if (parts.size() == 3 && (!parseNumber(parts[2], port) || port < 1 || port > 65535)) return false;
         trans::PrinterInstallInfo info;
         // The record's fields are numbered, not named: the queue's UUID goes to text4, its name
         // to wide1, the model to wide5, the host to text8 and the port to number10.
         info.text4 = queue;
         info.wide1 = wide(parts[0]);
         info.wide5 = u"Generic / Text Only";
         info.text8 = parts.size() == 3 ? parts[1] : "127.0.0.1";
         info.number10 = static_cast<uint32_t>(port);
         info.number14 = 1;
         s.changes.push_back([info](FakeServerScript& f) {
             // The next line replaces the whole record, so the server's UUID is saved and put
             // back. That lets --server-uuid stand before or after --install-queue.
             const std::string server = f.installation.info.text7;  // --server-uuid's
             f.installation.info = info;
             f.installation.info.text7 = server;
             f.installation.driver = {};
             f.installation.driver.value7 = 7;  // the driver is installed
             // Drops a file named by an earlier --driver-file. One given after --install-queue is
             // kept, since changes run in command-line order.
             f.installation.driverFile.clear();
         });
         return true;
     }},
    {"--server-uuid", "UUID",
     "the UUID the server names itself with in queue\n"
     "installations (a workstation of several servers checks\n"
     "it; default \"queue\")",
     [](const std::string& v, ServeSettings& s, std::string&) {
         if (v.empty()) return false;
         s.changes.push_back([v](FakeServerScript& f) { f.installation.info.text7 = v; });
         return true;
     }},
    {"--hook-queue", "UUID", "hook requests (command 13) are answered: hook the\nprinter as queue UUID",
     [](const std::string& v, ServeSettings& s, std::string&) {
         if (v.empty()) return false;
         // Result and text are set together, so this one option both accepts the hook request and
         // names the queue.
         s.changes.push_back([v](FakeServerScript& f) {
             f.hookResult = 1;
             f.hookText = v;
         });
         return true;
     }},
    {"--install-answer", "N", "answer of queue installations (command 8; 0\ndeclines, default 1)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         long long n = 0;
         if (!parseNumber(v, n) || n < 0 || n > 255) return false;
         const uint8_t byte = static_cast<uint8_t>(n);
         s.changes.push_back([byte](FakeServerScript& f) { f.installation.answer = byte; });
         return true;
     }},
    {"--action", "KIND:TEXT", "an action of command 30 (repeatable)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         long long n = 0;
         // Two parts at most, so the action's text may itself contain colons.
         auto parts = splitColon(v, 2);
         if (parts.size() != 2 || !parseNumber(parts[0], n)) return false;
         trans::ClientRequestAction a;
         a.kind = static_cast<uint16_t>(n);
         a.caption = u"Quorvel";
         a.text = wide(parts[1]);
         // The size of `changes` gives each action its own reference, because adding an action
         // makes the list longer. Other options count as well, so numbers can skip:
         // --session-invalid followed by one --action gives "action-1".
         a.reference = "action-" + std::to_string(s.changes.size());
         s.changes.push_back([a](FakeServerScript& f) { f.actions.push_back(a); });
         return true;
     }},
    {"--printer", "UUID:NAME[:LOCATION[:MODEL]]", "a row of the printer search (repeatable)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         auto parts = splitColon(v, 4);
         // UUID and name are required. Location and model keep their defaults when absent; to give
         // a model without a location, leave the field empty, as in "u1:Lobby::ModelX".
         if (parts.size() < 2) return false;
         trans::SearchPrinterRecord r;
         r.printerUuid = parts[0];
         r.name = wide(parts[1]);
         if (parts.size() > 2) r.location = wide(parts[2]);
         if (parts.size() > 3) r.model = wide(parts[3]);
         s.changes.push_back([r](FakeServerScript& f) { f.printers.push_back(r); });
         return true;
     }},
    {"--location", "PARENT:ID:NAME[:CHILDREN]", "a location of command 62 (repeatable)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         auto parts = splitColon(v, 4);
         long long parent = 0, id = 0, children = 0;
         // The size test comes first so that the three indexes after it are valid. "0:5:Ground
         // floor:1" describes location 5 below parent 0, with hasChildren 1; without the fourth
         // field it is 0.
         if (parts.size() < 3 || !parseNumber(parts[0], parent) || !parseNumber(parts[1], id) ||
             (parts.size() > 3 && !parseNumber(parts[3], children)))
             return false;
         trans::PrinterLocationEntry e;
         e.locationId = static_cast<uint32_t>(id);
         e.name = wide(parts[2]);
         e.hasChildren = static_cast<uint32_t>(children);
         const uint32_t key = static_cast<uint32_t>(parent);
         // Locations are grouped by parent ID. The subscript creates the parent's list on first
         // use, so a parent need not be declared before its children.
         s.changes.push_back([e, key](FakeServerScript& f) { f.locations[key].push_back(e); });
         return true;
     }},
    {"--billing-code", "KIND:NUMBER:TEXT", "a row of command 49 (repeatable)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         // The third part takes the rest of the value, so the text may contain colons.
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
    {"--fault", "CMD:KIND", "KIND close, wrong-index or empty (repeatable)",
     [](const std::string& v, ServeSettings& s, std::string&) {
         long long n = 0;
         auto parts = splitColon(v, 2);
         if (parts.size() != 2 || !parseNumber(parts[0], n)) return false;
         // Left unset on purpose of the chain below: each branch either assigns it or returns
         // false, so it has a value when captured.
         quorvel::testing::ReplyFault fault;
         if (parts[1] == "close")
             fault = quorvel::testing::ReplyFault::close;
         else if (parts[1] == "wrong-index")
             fault = quorvel::testing::ReplyFault::wrongIndex;
         else if (parts[1] == "empty")
             fault = quorvel::testing::ReplyFault::emptyReply;
         else
             return false;
         const int command = static_cast<int>(n);
         // One fault is held per command number; a second --fault for the same command replaces
         // the first.
         s.changes.push_back([command, fault](FakeServerScript& f) { f.faults[command] = fault; });
         return true;
     }},
};

// Points into the static table, so the caller owns nothing. Null for an unknown name, which
// includes the --spool-KEY options; serve tells these apart by their prefix.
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
    // Only dotted IPv4 text passes; a host name such as "localhost" ends here with its own
    // message.
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return "not an IPv4 address";
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::strerror(errno);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Remains the answer if this second attempt succeeds, for example because the port has become
    // free in the meantime.
    std::string why = "unknown error";
    // listen is tried only after bind succeeds. The error text is taken before close, which may
    // itself change errno.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) why = std::strerror(errno);
    ::close(s);
    return why;
}

// Reads the whole command line into settings first, then builds and configures the server, loads
// the script, opens the record, installs the signal handlers and only then starts listening.
// Answers and record sink are thus in place before the first request. Afterwards it waits for a
// signal and stops the server.
int serve(Args& args) {
    ServeSettings settings;
    while (args.more()) {
        const std::string opt = args.take();
        const ServeOption* option = findServeOption(opt);
        // The table is searched first, so --spool-result, which shares the prefix but has its own
        // row, never reaches applySpoolKey.
        const bool spoolKey = !option && opt.rfind("--spool-", 0) == 0;
        if (!option && !spoolKey) return usageError("unknown option " + opt);
        // For a --spool-KEY option `option` is null, which makes this false, so such an option
        // requires a value.
        const bool flag = option && !*option->value;
        if (!args.more() && !flag) return usageError(opt + " needs a value");
        const std::string value = flag ? std::string() : args.take();
        if (spoolKey) {
            // 8 is the length of "--spool-": "--spool-printer-port" becomes the key
            // "printer-port".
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
    for (const auto& [queue, printer] : settings.queuePrinters) server.setQueuePrinter(queue, printer);
    // Runs after the constructor, in command-line order; --install-queue and --driver-file depend
    // on that order.
    for (const auto& change : settings.changes) server.configure(change);
    if (!keyOut.empty()) {
        std::ofstream key(keyOut, std::ios::binary);
        key << FakePrintServer::publicKey();
        // A file that could not be opened leaves the stream in a failed state, so this test
        // catches that case too.
        if (!key) {
            std::cerr << "fakeprintserver: cannot write " << keyOut << "\n";
            return 1;
        }
        std::cerr << "server key SHA-256 " << trans::serverKeyFingerprint(FakePrintServer::publicKey()) << "\n";
    }
    std::string error;
    if (!settings.scriptPath.empty() && !loadScript(settings.scriptPath, server, error)) return usageError(error);

    // Guards both the record lines and the port line, which share standard output when --record is
    // "-", so that they cannot mix within a line.
    std::mutex outMutex;
    std::FILE* record = nullptr;
    if (recordPath == "-") {
        record = stdout;
    } else if (!recordPath.empty()) {
        // Append mode keeps the records of earlier runs.
        record = std::fopen(recordPath.c_str(), "a");
        if (!record) {
            std::cerr << "fakeprintserver: cannot open " << recordPath << ": " << std::strerror(errno) << "\n";
            return 1;
        }
    }
    if (record) {
        // The sink holds references to outMutex and record, both locals of serve, so the server
        // must be stopped before the file is closed.
        server.setRecordSink([&](const std::string& line) {
            std::lock_guard<std::mutex> lock(outMutex);
            std::fprintf(record, "%s\n", line.c_str());
            // Flushing after each line lets a test read a request from the file while the server
            // is still running.
            std::fflush(record);
        });
    }
    // Must come before the handlers are installed, so that onSignal finds a valid descriptor.
    if (::pipe(gWake) != 0) return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!server.start()) {
        std::cerr << "fakeprintserver: cannot listen on " << options.address << ":" << options.port << ": "
                  << whyNoListen(options.address, options.port) << "\n";
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(outMutex);
        // Takes the port from the server and not from the options, where it may be 0. The flush
        // matters when standard output is a pipe, which is buffered in blocks: a waiting test
        // would otherwise not see the line.
        std::printf("port %u\n", server.port());
        std::fflush(stdout);
    }
    // Wakes on the pipe's byte, on an interrupted poll or after one second, and tests the flag
    // again each time. The byte need not be read, since gStop is already set when it is written.
    while (!gStop) {
        pollfd p{gWake[0], POLLIN, 0};
        ::poll(&p, 1, 1000);
    }
    server.stop();
    // Standard output was not opened here, so it is left open.
    if (record && record != stdout) std::fclose(record);
    return 0;
}

// Builds the option lists from the same tables that serve parses with, so help and parsing stay in
// step.
void printUsage(std::ostream& out) {
    out << kUsageStart;
    fakeprintserver::printCommand(out, "serve", kServeText);
    fakeprintserver::printOptions(out, std::begin(kServeOptions), std::end(kServeOptions));
    fakeprintserver::printOptions(out, std::begin(kSpoolKeys), std::end(kSpoolKeys), "--spool-");
    fakeprintserver::printVerbs(out);
    out << kUsageEnd;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> list(argv + 1, argv + argc);
    std::string error;
    // Handled before list[0] is read as the command, because --root comes ahead of it.
    if (!platform::paths::takeRootOption(list, &error)) return usageError(error);
    // Looks at the whole list, so help also works after a command, and before that command does
    // anything.
    for (const auto& a : list) {
        if (a == "--help" || a == "-h") {
            printUsage(std::cout);
            return 0;
        }
    }
    if (list.empty()) return usageError("a command is required");
    // Starts at 1 because list[0] is the command itself.
    Args args{list, 1};
    const std::string& command = list[0];
    if (command == "serve") return serve(args);
    // Tests whether there is a value, not what it is, so a verb that ends with exit code 0 also
    // returns here.
    if (auto exitCode = fakeprintserver::runVerb(command, args)) return *exitCode;
    return usageError("unknown command " + command);
}
