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

// The workstation's two-number answer (commands 34 and 39), printed when it came.
int answerPair(int r, uint32_t a, uint32_t b) {
    if (r == 0) std::printf("answer %u %u\n", a, b);
    return reachResult(r);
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
    return answerPair(r, a, b);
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
    return answerPair(r, a, b);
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

std::optional<int> runVerb(const std::string& command, Args& args) {
    static const std::map<std::string, int (*)(Args&)> kVerbs = {
        {"commence", commence},         {"delete-job", deleteJob},
        {"queue", sendQueue},           {"notify", sendNotify},
        {"hand-over", sendHandOver},    {"client-message", sendClientMessage},
        {"exchange", sendExchange},     {"server-address", sendServerAddress},
        {"device-check", sendDeviceCheck}, {"call-back", sendCallBack},
        {"ticket-estimate", sendTicketEstimate}, {"job-data", sendJobData},
        {"follow-print", sendFollowPrint}};
    auto verb = kVerbs.find(command);
    if (verb == kVerbs.end()) return std::nullopt;
    return verb->second(args);
}

}  // namespace fakeprintserver
