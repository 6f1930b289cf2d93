// fakeprintserver's verbs besides serve: each sends one of the server's
// requests to a workstation's listener and prints the answer.
#include "testing/fakeprintserver/Verbs.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/src/system/OsUtils.h"
#include "testing/fakeprintserver/FakePrintServer.h"

namespace fakeprintserver {

namespace {

using quorvel::testing::FakePrintServer;

// Limits for number(), which compares in long long. That is wide enough for the signed and the
// unsigned 32-bit bounds alike, so a value is range-checked before it is narrowed and the
// static_casts in the verbs lose nothing.
constexpr long long kI16Min = -32768, kI16Max = 32767, kU16Max = 65535;
constexpr long long kI32Min = -2147483648ll, kI32Max = 2147483647ll, kU32Max = 4294967295ll;

// An option of a verb as --help shows it.
struct VerbOption {
    // Carries the leading dashes, as in "--job": parse() compares it whole with the argument, and
    // values_ uses the same spelling as its key.
    const char* name;
    // Placeholder for --help only; parse() never looks at it. A text such as "3|65" restricts
    // nothing, so the verb's own function has to check the value.
    const char* value;
    const char* text;  // "\n" starts a further line
};

// The workstation's listener (--host, --port).
struct Target {
    // Set by target(). Once that has returned true, port lies in 1..65535; the 0 here only means
    // not set yet.
    std::string host;
    uint16_t port = 0;
};

// The workstation's answer to PRINT_COMMENCE in words.
const char* commenceMeaning(int code) {
    // The caller prints the number beside these words, so a code that falls to the default can
    // still be read from the output. The wording depends on the code alone and has no effect on
    // the exit status.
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
    // Answers 1 and 2 both mean the job is gone; they differ in whether a whole copy had reached
    // the printer before. Any other value, negative ones included, falls to the default.
    switch (answer) {
        case 1:
            return "deleted before it printed; a transfer under way stops at once and nothing more reaches the printer";
        case 2: return "deleted, but a whole copy had gone to the printer already: it counts as printed";
        case 0: return "no such job there, or it is already being deleted";
        default: return "not an answer the workstation gives";
    }
}

// A failed connection to the workstation, with the system's text for it.
int unreachable(uint32_t systemError) {
    // The text may end in a line break, which would split the message before its closing
    // parenthesis. The loop strips such characters from the end one by one: "refused\r\n" loses
    // '\n', then '\r'. The empty() test comes first because back() on an empty string is
    // undefined.
    std::string text = quorvel::os::getSystemErrorText(systemError);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Without a system text both %s print nothing and the message ends in "(error 111)"; with one
    // it reads "(error 111: refused)".
    std::fprintf(stderr, "fakeprintserver: no connection to the workstation (error %u%s%s)\n", systemError,
                 text.empty() ? "" : ": ", text.c_str());
    // Exit status 1 stands for a failed exchange with the workstation; usageError() returns 2 for
    // bad arguments, so a script can tell the two apart.
    return 1;
}

// The "--key value" options of one verb; a key may repeat.
class VerbOptions {
public:
    // Every verb takes --host and --port besides its own options.
    bool parse(Args& args, const std::vector<VerbOption>& allowed) {
        // Each round takes one option and one value. The value is taken as it stands, even if it
        // looks like an option: "--job --port 9" stores "--port" as the job and then fails with
        // "unknown option 9". The name is checked before the value, so a misspelt last option is
        // reported as unknown, not as lacking a value.
        while (args.more()) {
            const std::string opt = args.take();
            bool known = opt == "--host" || opt == "--port";
            for (const VerbOption& k : allowed) known = known || opt == k.name;
            if (!known) return fail("unknown option " + opt);
            if (!args.more()) return fail(opt + " needs a value");
            // emplace on a multimap keeps earlier entries of the same key and puts the new one
            // after them, so all() returns repeated values in command-line order.
            values_.emplace(opt, args.take());
        }
        return true;
    }
    // The workstation's listener from --host and --port.
    bool target(Target& t) {
        // The fallback 0 lies outside the accepted 1..65535, and number() does not range-check a
        // fallback. A 0 afterwards therefore means that --port was absent, while an explicit
        // "--port 0" has already failed as a bad value.
        long long port = 0;
        if (!number("--port", port, 0, 1, kU16Max)) return false;
        if (port == 0) return fail("--port is required");
        // The default applies only when --host is absent; an empty --host value is kept as empty.
        t.host = text("--host", "127.0.0.1");
        t.port = static_cast<uint16_t>(port);
        return true;
    }
    // Meant for options given once. With a repeated key, find() may return any of the equal
    // entries, so an option whose repetitions matter has to go through all().
    std::string text(const std::string& key, const std::string& fallback = "") const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }
    // An absent option and an empty value both give an empty string here; a verb cannot tell them
    // apart through this call.
    std::u16string wideText(const std::string& key) const { return wide(text(key)); }
    // Gives an empty vector when the key is absent, so a caller's loop simply does not run.
    std::vector<std::string> all(const std::string& key) const {
        std::vector<std::string> out;
        auto range = values_.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
        return out;
    }
    // A number within [min, max]; `fallback` when absent.
    bool number(const std::string& key, long long& out, long long fallback, long long min, long long max) {
        // An absent key succeeds with the fallback, which may lie outside min..max on purpose:
        // callers use that to recognise a missing option.
        auto it = values_.find(key);
        if (it == values_.end()) {
            out = fallback;
            return true;
        }
        // parseNumber() lets strtoll pick the base, so "0x10" is 16 and "010" is 8; trailing
        // characters and overflow are refused. It writes `out` before the range check, so after a
        // false return `out` may hold the rejected value and must not be used.
        if (!parseNumber(it->second, out) || out < min || out > max) return fail("bad value for " + key);
        return true;
    }
    const std::string& error() const { return error_; }
    // Always returns false, so a check can record its message and leave in one statement. The
    // message stays until a later failure replaces it; callers read error() right after the false.
    bool fail(const std::string& text) {
        error_ = text;
        return false;
    }

private:
    // A multimap because --pair may be given several times; keys keep their dashes.
    std::multimap<std::string, std::string> values_;
    std::string error_;
};

// Turns a FakePrintServer result into the exit status: 0 stays 0, and any other value becomes 1,
// with the original number shown in the message.
int reachResult(int r) {
    if (r == 0) return 0;
    std::fprintf(stderr, "fakeprintserver: no connection or no answer (%d)\n", r);
    return 1;
}

// The workstation's two-number answer (commands 34 and 39), printed when it came.
int answerPair(int r, uint32_t a, uint32_t b) {
    // Both numbers are printed only for r == 0; otherwise they may still be the zeros the caller
    // started with, which would look like a real answer.
    if (r == 0) std::printf("answer %u %u\n", a, b);
    return reachResult(r);
}

// Runs every check before the server object is created, so a bad combination of options ends with
// status 2 and nothing sent. Values are checked as long long first and copied into the arguments
// afterwards.
int commence(VerbOptions& o, const Target& t) {
    trans::CQVLCommClass::PrintCommenceExArguments a;
    long long printerPort = 0, secure = 0, lprJob = 0, protocol = 0, command = 0;
    // Read as text rather than through number() so that the error can quote what was typed and
    // list the protocols by name.
    const std::string protocolText = o.text("--protocol", "1");
    if (!parseNumber(protocolText, protocol) || protocol < 1 || protocol > 4)
        return usageError("--protocol takes 1 (raw TCP), 2 (LPR), 3 (IPP) or 4 (IPP over TLS), not " + protocolText);
    // 0 stands for no forced command; command65 below then follows the protocol.
    const std::string commandText = o.text("--command", "0");
    if (!parseNumber(commandText, command) || (command != 0 && command != 3 && command != 65))
        return usageError("--command takes 3 or 65");
    // The || chain stops at the first bad option, so error() names that one. The printer port
    // falls back to 0, below its minimum of 1, which lets the later test for 0 recognise a missing
    // --printer-port.
    if (!o.number("--printer-port", printerPort, 0, 1, kU16Max) ||
        !o.number("--secure-method", secure, 0, 0, kU32Max) || !o.number("--lpr-job", lprJob, 0, kI32Min, kI32Max))
        return usageError(o.error());
    a.protocol = static_cast<uint32_t>(protocol);
    a.jobUuid = o.text("--job");
    a.secondUuid = o.text("--second-uuid");
    a.printerHost = o.text("--printer-host");
    a.printerPort = static_cast<uint16_t>(printerPort);
    a.queueText = o.wideText("--queue");
    a.userName = o.wideText("--user");
    a.documentName = o.wideText("--document");
    a.secureMethod = static_cast<uint32_t>(secure);
    a.lprJobNumber = static_cast<int32_t>(lprJob);
    if (a.jobUuid.empty()) return usageError("--job is required");
    if (a.printerHost.empty() || a.printerPort == 0)
        return usageError("--printer-host and --printer-port name the printer and are required");
    // Command 3 tells raw TCP from LPR by the queue name alone.
    if (a.protocol == 2 && a.queueText.empty()) return usageError("--protocol 2 (LPR) needs --queue, the LPR queue");
    // Holds for a forced command 65 too, since the test looks only at the protocol and the queue.
    // An empty --queue value counts as none.
    if (a.protocol == 1 && !a.queueText.empty())
        return usageError("--protocol 1 (raw TCP) takes no --queue (with a queue it would be LPR)");
    // Reached only by an explicit --command 3 with protocol 3 or 4; without --command those
    // protocols go to 65.
    if (command == 3 && a.protocol > 2) return usageError("command 3 carries raw TCP and LPR only");
    // Whether the job text must be a UUID. Protocol 3 without --command gives true, and so does
    // protocol 1 with --command 65; protocol 2 without --command gives false, and any non-empty
    // job text passes.
    const bool command65 = command == 65 || (command == 0 && a.protocol > 2);
    // Receives the parsed UUID and is then dropped: only whether the text parses matters, as the
    // arguments carry the job as text.
    uint8_t scratch[16];
    if (command65 && !trans::parseUuidText(a.jobUuid, scratch))
        return usageError("--job must be a UUID for command 65");
    FakePrintServer server;
    int16_t code = 0;
    uint32_t systemError = 0;
    // Passes `command` as given, 0 included; command65 served the UUID check only.
    int r = server.commence(t.host, t.port, a, code, systemError, static_cast<int>(command));
    // 0 means an answer is in `code`, and the exit status is then 0 even for 8 or 9: it tells that
    // the workstation answered, not that it took the job. 2 means the connection failed and
    // systemError says why. Other results are reported as a connection closed without an answer.
    if (r == 0) {
        std::printf("answer %d (%s)\n", code, commenceMeaning(code));
        return 0;
    }
    if (r == 2) return unreachable(systemError);
    std::fprintf(stderr, "fakeprintserver: the workstation closed the connection without an answer\n");
    return 1;
}

// As with commence, any answer gives exit status 0, including "no such job"; a script that needs
// the outcome has to read the printed number.
int deleteJob(VerbOptions& o, const Target& t) {
    const std::string job = o.text("--job");
    if (job.empty()) return usageError("--job is required");
    FakePrintServer server;
    int8_t answer = 0;
    // The list entry is passed default-constructed, as this verb has no options for it. The result
    // is only tested against 0, so a failed connection and a missing answer share one message.
    int r = server.deleteJob(t.host, t.port, job, client::CredundancyListEntry(), answer);
    if (r == 0) {
        std::printf("answer %d (%s)\n", answer, deleteMeaning(answer));
        return 0;
    }
    std::fprintf(stderr, "fakeprintserver: no connection to the workstation, or no answer\n");
    return 1;
}

int sendQueue(VerbOptions& o, const Target& t) {
    long long action = 0;
    // Any 16-bit value passes, not just the 0 and 1 that --help names, so other actions can be
    // sent as well.
    if (!o.number("--action", action, 0, kI16Min, kI16Max)) return usageError(o.error());
    // No result is examined: status 0 says that the options were good, not that the workstation
    // received the command.
    FakePrintServer().queueChange(t.host, t.port, o.text("--queue"), static_cast<int16_t>(action));
    return 0;
}

int sendNotify(VerbOptions& o, const Target& t) {
    long long number = 0;
    if (!o.number("--number", number, 0, 0, kU32Max)) return usageError(o.error());
    // As in sendQueue, status 0 says nothing about delivery. Absent texts go out empty and an
    // absent number as 0.
    FakePrintServer().command19(t.host, t.port, o.wideText("--text1"), o.wideText("--text2"),
                                static_cast<uint32_t>(number));
    return 0;
}

int sendHandOver(VerbOptions& o, const Target& t) {
    long long n1 = 0, n2 = 0, flag = 0;
    // The flag is a signed byte: 255 is refused, and the same bit pattern has to be given as -1.
    if (!o.number("--number1", n1, 0, 0, kU16Max) || !o.number("--number2", n2, 0, 0, kU16Max) ||
        !o.number("--flag", flag, 0, -128, 127))
        return usageError(o.error());
    // The temporary server lives until the end of the full expression, so it outlasts the call; no
    // listener is started for this verb.
    return reachResult(FakePrintServer().handOver(t.host, t.port, o.text("--text1"), o.text("--text2"),
                                                  static_cast<uint16_t>(n1), static_cast<uint16_t>(n2),
                                                  static_cast<int8_t>(flag)));
}

int sendClientMessage(VerbOptions& o, const Target& t) {
    long long value = 0;
    // No option is required here: without --value the message carries 0.
    if (!o.number("--value", value, 0, kI32Min, kI32Max)) return usageError(o.error());
    return reachResult(FakePrintServer().clientMessageRequest(t.host, t.port, static_cast<int32_t>(value)));
}

int sendExchange(VerbOptions& o, const Target& t) {
    long long n1 = 0, n2 = 0, newPort = 0;
    if (!o.number("--number1", n1, 0, kI32Min, kI32Max) || !o.number("--number2", n2, 0, kI16Min, kI16Max) ||
        !o.number("--new-port", newPort, 0, 0, kU16Max))
        return usageError(o.error());
    uint32_t a = 0, b = 0;
    // The call stands in its own statement because it fills a and b. Nested inside answerPair(),
    // which takes them by value, they could be copied before the call had written them, since the
    // order of argument evaluation is not fixed.
    const int r = FakePrintServer().exchangeNewAddress(t.host, t.port, o.text("--text"), static_cast<int32_t>(n1),
                                                       static_cast<int16_t>(n2), o.text("--new-host"),
                                                       static_cast<uint16_t>(newPort), a, b);
    return answerPair(r, a, b);
}

int sendServerAddress(VerbOptions& o, const Target& t) {
    long long newPort = 0;
    // An absent port is sent as 0 and an absent host as empty text; neither is treated as a
    // missing option.
    if (!o.number("--new-port", newPort, 0, 0, kU16Max)) return usageError(o.error());
    return reachResult(FakePrintServer().newServerAddress(t.host, t.port, o.text("--text"), o.text("--new-host"),
                                                          static_cast<uint16_t>(newPort)));
}

int sendDeviceCheck(VerbOptions& o, const Target& t) {
    long long n1 = 0, n2 = 0, n3 = 0, newPort = 0, flag = 0;
    if (!o.number("--number1", n1, 0, kI32Min, kI32Max) || !o.number("--number2", n2, 0, kI32Min, kI32Max) ||
        !o.number("--number3", n3, 0, kI16Min, kI16Max) || !o.number("--new-port", newPort, 0, 0, kU16Max) ||
        !o.number("--flag", flag, 0, -128, 127))
        return usageError(o.error());
    std::vector<std::pair<std::string, uint16_t>> pairs;
    // Splits each TEXT=N at its last '=', so the text may contain '=' itself: "a=b=9" gives "a=b"
    // and 9. The text may be empty, but "x=" fails because parseNumber() refuses an empty number.
    // One bad pair ends the verb before anything is sent.
    for (const std::string& p : o.all("--pair")) {
        const size_t eq = p.rfind('=');
        long long v = 0;
        if (eq == std::string::npos || !parseNumber(p.substr(eq + 1), v) || v < 0 || v > kU16Max)
            return usageError("bad --pair " + p);
        pairs.emplace_back(p.substr(0, eq), static_cast<uint16_t>(v));
    }
    uint32_t a = 0, b = 0;
    // Kept apart from answerPair() for the same reason as in sendExchange: a and b must be written
    // before they are copied.
    const int r = FakePrintServer().deviceCheck(t.host, t.port, o.text("--text0"), static_cast<int32_t>(n1),
                                                static_cast<int32_t>(n2), o.text("--text1"), o.text("--text2"),
                                                static_cast<int16_t>(n3), o.text("--new-host"),
                                                static_cast<uint16_t>(newPort), pairs, static_cast<int8_t>(flag), a, b);
    return answerPair(r, a, b);
}

int sendCallBack(VerbOptions& o, const Target& t) {
    long long wait = 0;
    // In seconds; the upper limit of 3600 keeps a mistyped value from blocking the command for
    // longer than an hour.
    if (!o.number("--wait", wait, 30, 1, 3600)) return usageError(o.error());
    // A named object, unlike the temporaries in most verbs, because the same server must listen,
    // send the request and then collect the call-back. start() has to come before callBack(), or
    // the workstation could call back before anyone listens.
    FakePrintServer server;
    if (!server.start()) {
        std::fprintf(stderr, "fakeprintserver: cannot listen for the call-back\n");
        return 1;
    }
    const int r = server.callBack(t.host, t.port, o.text("--text"));
    if (r != 0) return reachResult(r);
    // Waits for one request, for at most `wait` seconds. A call-back that does not arrive is a
    // failure with status 1, although the request itself went through.
    if (!server.waitForRequests(1, std::chrono::seconds(wait))) {
        std::fprintf(stderr, "fakeprintserver: no call-back\n");
        return 1;
    }
    // front() needs a non-empty list, which the successful wait above provides; do not move this
    // line ahead of it.
    std::printf("%s\n", server.requests().front().toJson().c_str());
    return 0;
}

int sendTicketEstimate(VerbOptions& o, const Target& t) {
    long long n1 = 0, n2 = 0;
    if (!o.number("--number1", n1, 0, kI16Min, kI16Max) || !o.number("--number2", n2, 0, 0, kU32Max))
        return usageError(o.error());
    // The call needs a place for the system error; this verb reports only the result number
    // through reachResult().
    uint32_t systemError = 0;
    return reachResult(FakePrintServer().ticketTimeEstimate(t.host, t.port, o.text("--job"), static_cast<int16_t>(n1),
                                                            static_cast<uint32_t>(n2), systemError));
}

int sendJobData(VerbOptions& o, const Target& t) {
    long long number = 0, replyPort = 0;
    if (!o.number("--number", number, 0, kI16Min, kI16Max) || !o.number("--reply-port", replyPort, 0, 0, kU16Max))
        return usageError(o.error());
    // Held in a local so that begin() and end() below belong to the same string; two calls of
    // o.text() would give iterators into two different temporaries. The bytes go on as typed,
    // without a terminating zero.
    const std::string data = o.text("--data");
    return reachResult(FakePrintServer().jobData(t.host, t.port, o.text("--text"), static_cast<int16_t>(number),
                                                 o.wideText("--wide1"), o.wideText("--wide2"), o.wideText("--wide3"),
                                                 o.text("--reply-host"), static_cast<uint16_t>(replyPort),
                                                 std::vector<uint8_t>(data.begin(), data.end())));
}

int sendFollowPrint(VerbOptions& o, const Target& t) {
    long long netPort = 0, protocol = 0, secure = 0;
    // The protocol may be any 32-bit value here, unlike in commence, which admits 1 to 4.
    if (!o.number("--net-port", netPort, 0, 0, kU16Max) || !o.number("--protocol", protocol, 0, 0, kU32Max) ||
        !o.number("--secure-method", secure, 0, 0, kU32Max))
        return usageError(o.error());
    // Starts from the default entry. The fields named below are all overwritten, with empty text
    // or 0 where the option is absent; any other field keeps its default.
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
    return reachResult(FakePrintServer().followPrintEntry(t.host, t.port, e));
}

// A verb: its name, what it does and its options as --help shows them.
struct Verb {
    // Matched exactly and with regard to case by runVerb().
    const char* name;
    const char* text;
    // Serves both --help and parse(), so an option added here is accepted and documented at once;
    // it has no effect until the verb's function reads it under the same name.
    std::vector<VerbOption> options;
    // Called only after parse() and target() have succeeded, so `t` is complete. The return value
    // becomes the command's result: 0, 1 for a failed exchange, 2 for a usage error.
    int (*run)(VerbOptions& o, const Target& t);
};

// The table is built on the first call and kept for the rest of the program, so references into it
// stay valid. Its order is the order in --help. A new verb needs a function declared above this
// point and an entry here; the dispatch itself does not change.
const std::vector<Verb>& verbs() {
    static const std::vector<Verb> kVerbs = {
        {"commence",
         "Send PRINT_COMMENCE (commands 3 and 65); prints \"answer N\n"
         "(meaning)\" and exits 0 when the workstation answered:\n"
         "  7  OK: the workstation holds the job and now sends it to\n"
         "     the printer; whether it printed follows in its status\n"
         "     (command 4) and result (command 5) to its server\n"
         "  8  the job was already printed without the server\n"
         "  9  no such job there, or it is already printing or being\n"
         "     deleted",
         {{"--job", "UUID", "the job UUID (required)"},
          {"--printer-host", "H", "the printer (required)"},
          {"--printer-port", "N", "the printer's port (required)"},
          {"--protocol", "N",
           "1 raw TCP (default), 2 LPR (--queue names the LPR\n"
           "queue), 3 IPP, 4 IPP over TLS (--queue names the\n"
           "printer URI)"},
          {"--queue", "Q", "the LPR queue or the printer URI"},
          {"--secure-method", "N", "the TLS choice"},
          {"--second-uuid", "UUID", "the second UUID of the order"},
          {"--lpr-job", "N", "the LPR job number"},
          {"--user", "U", "the user"},
          {"--document", "D", "the document name"},
          {"--command", "3|65",
           "force the command (default: 3 for protocols 1 and\n"
           "2, else 65; command 3 carries raw TCP and LPR only)"}},
         commence},
        {"delete-job",
         "Send DELETE_JOB (command 12); prints \"answer N (meaning)\":\n"
         "  1  deleted; a job that is printing is marked to be deleted\n"
         "     and its transfer stops\n"
         "  0  no such job there, or it is already being deleted",
         {{"--job", "UUID", "the job (required)"}},
         deleteJob},
        {"queue",
         "command 18: install or remove a queue",
         {{"--queue", "TEXT", "the queue"}, {"--action", "0|1", "0 install, 1 remove"}},
         sendQueue},
        {"notify",
         "command 19",
         {{"--text1", "W", "first text"}, {"--text2", "W", "second text"}, {"--number", "N", "the number"}},
         sendNotify},
        {"hand-over",
         "command 23",
         {{"--text1", "T", "first text"},
          {"--text2", "T", "second text"},
          {"--number1", "N", "first number"},
          {"--number2", "N", "second number"},
          {"--flag", "N", "the flag byte"}},
         sendHandOver},
        {"client-message", "command 26", {{"--value", "N", "the value"}}, sendClientMessage},
        {"exchange",
         "command 34; prints \"answer A B\"",
         {{"--text", "T", "the text"},
          {"--number1", "N", "first number"},
          {"--number2", "N", "second number"},
          {"--new-host", "H", "the new address"},
          {"--new-port", "P", "the new port"}},
         sendExchange},
        {"server-address",
         "command 37",
         {{"--text", "T", "the text"}, {"--new-host", "H", "the new address"}, {"--new-port", "P", "the new port"}},
         sendServerAddress},
        {"device-check",
         "command 39; prints \"answer A B\"",
         {{"--text0", "T", "leading text"},
          {"--number1", "N", "first number"},
          {"--number2", "N", "second number"},
          {"--text1", "T", "first text"},
          {"--text2", "T", "second text"},
          {"--number3", "N", "third number"},
          {"--new-host", "H", "the new address"},
          {"--new-port", "P", "the new port"},
          {"--flag", "N", "the flag byte"},
          {"--pair", "TEXT=N", "a pair (repeatable)"}},
         sendDeviceCheck},
        {"call-back",
         "command 43; listens for the call-back (command 44)\n"
         "and prints it as a JSON line",
         {{"--text", "T", "the text"}, {"--wait", "SECONDS", "how long to wait for the call-back (default 30)"}},
         sendCallBack},
        {"ticket-estimate",
         "command 45",
         {{"--job", "TEXT", "the job"}, {"--number1", "N", "first number"}, {"--number2", "N", "second number"}},
         sendTicketEstimate},
        {"job-data",
         "command 54",
         {{"--text", "T", "the text"},
          {"--number", "N", "the number"},
          {"--wide1", "W", "first wide text"},
          {"--wide2", "W", "second wide text"},
          {"--wide3", "W", "third wide text"},
          {"--reply-host", "H", "where the answer goes"},
          {"--reply-port", "P", "its port"},
          {"--data", "TEXT", "the job data"}},
         sendJobData},
        {"follow-print",
         "command 60 (a protocol above 2 sends version 2)",
         {{"--printer-id", "T", "the printer id"},
          {"--name", "W", "the printer name"},
          {"--ip", "W", "the printer address"},
          {"--lpr-port", "W", "the LPR queue"},
          {"--net-port", "N", "the printer port"},
          {"--queue-id", "T", "the queue"},
          {"--protocol", "N", "the network print protocol"},
          {"--secure-method", "N", "the TLS choice"},
          {"--uri", "W", "the printer URI"}},
         sendFollowPrint},
    };
    return kVerbs;
}

}  // namespace

void printVerbs(std::ostream& out) {
    out << "\nThe other commands send one of the server's commands to a workstation's\n"
           "listener, named by --host H (default 127.0.0.1) and --port P (required):\n";
    for (const Verb& verb : verbs()) {
        printCommand(out, verb.name, verb.text);
        // printOptions() takes a pointer range, hence data() and data() + size(); for a verb
        // without options both are equal and nothing is printed.
        printOptions(out, verb.options.data(), verb.options.data() + verb.options.size());
    }
}

// Finds the verb by name, parses the remaining arguments against its option list, resolves the
// listener and hands both to the verb's function. The optional separates two cases: a value is the
// exit status of a verb that was recognised, even if its options were bad, while nullopt means the
// name is not in the table.
std::optional<int> runVerb(const std::string& command, Args& args) {
    for (const Verb& verb : verbs()) {
        if (command != verb.name) continue;
        VerbOptions o;
        Target t;
        // The order matters: target() reads what parse() stored, and || skips it after a parse
        // failure, so error() still holds the first message.
        if (!o.parse(args, verb.options) || !o.target(t)) return usageError(o.error());
        return verb.run(o, t);
    }
    // Reached without taking anything from args, so the caller still has them all.
    return std::nullopt;
}

}  // namespace fakeprintserver
