#include "platform/spooler/cups/CupsMirror.h"

#include <cups/cups.h>
#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace platform::spooler::cups {

namespace {

// libcups, with what it loads (gnutls, krb5, avahi, dbus, systemd), costs
// a program tens of milliseconds of the loader's work at every start: it is
// loaded on the first call that asks a scheduler, once, and kept. The
// header only gives the types and constants. The functions the mirror calls:
#define QUORVEL_LIBCUPS_CALLS(X)                                                                         \
    X(cupsDoRequest) X(cupsLastError) X(cupsLastErrorString) X(cupsServer) X(cupsSetPasswordCB2) X(cupsUser) \
    X(httpAssembleURI) X(httpClose) X(httpConnect2) X(ippAddBoolean) X(ippAddInteger) X(ippAddString)        \
    X(ippAddStrings) X(ippDelete) X(ippErrorString) X(ippFindAttribute) X(ippFirstAttribute) X(ippGetBoolean) \
    X(ippGetInteger) X(ippGetName) X(ippGetString) X(ippNewRequest) X(ippNextAttribute) X(ippPort)

constexpr char kLibcups[] = "libcups.so.2";

struct Libcups {
#define QUORVEL_LIBCUPS_POINTER(name) decltype(&::name) name = nullptr;
    QUORVEL_LIBCUPS_CALLS(QUORVEL_LIBCUPS_POINTER)
#undef QUORVEL_LIBCUPS_POINTER
    std::string missing;  // why it could not be loaded; "" when it is
};

const Libcups& libcups() {
    static const Libcups lib = [] {
        Libcups l;
        void* h = ::dlopen(kLibcups, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            l.missing = std::string("CUPS cannot be asked without its client library (") + ::dlerror() +
                        "; Debian's package libcups2 has it)";
            return l;
        }
#define QUORVEL_LIBCUPS_RESOLVE(name)                               \
    l.name = reinterpret_cast<decltype(l.name)>(::dlsym(h, #name)); \
    if (!l.name && l.missing.empty()) l.missing = std::string(kLibcups) + " has no " #name;
        QUORVEL_LIBCUPS_CALLS(QUORVEL_LIBCUPS_RESOLVE)
#undef QUORVEL_LIBCUPS_RESOLVE
        return l;
    }();
    return lib;
}
#undef QUORVEL_LIBCUPS_CALLS

struct HttpClose {
    void operator()(http_t* h) const { libcups().httpClose(h); }
};
struct IppDelete {
    void operator()(ipp_t* p) const { libcups().ippDelete(p); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// A daemon has no one to ask for a password: a scheduler that wants one
// refuses the request instead.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Why a domain socket does not answer, in the system's words and what they
// mean here (libcups names a socket nobody serves "Host is down").
std::string socketProblem(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return "the path is too long for a socket";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int err = errno;
    ::close(fd);
    if (connected) return libcups().cupsLastErrorString();
    const std::string words = std::strerror(err);
    struct stat st {};
    switch (err) {
    case ENOENT: return "there is no socket (" + words + ")";
    case ECONNREFUSED:
        if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return "that is no socket (" + words + ")";
        return "nothing listens on that socket (" + words + ")";
    case EACCES: return "this user may not connect to that socket (" + words + ")";
    default: return words;
    }
}

// A socket path as it is; HOST or HOST:PORT split (IPP's port by default).
std::pair<std::string, int> hostAndPort(const std::string& server) {
    std::string host = server;
    int port = libcups().ippPort();
    if (!host.empty() && host[0] != '/') {
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos && host.find(']', colon) == std::string::npos && colon + 1 < host.size()) {
            port = std::atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
    }
    return {host, port};
}

Http connect(const std::string& server, bool byDefault, std::string* why) {
    if (!libcups().missing.empty()) {
        if (why) *why = libcups().missing;
        return nullptr;
    }
    libcups().cupsSetPasswordCB2(noPassword, nullptr);
    const auto [host, port] = hostAndPort(server);
    http_t* h =
        libcups().httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000, nullptr);
    if (!h && why) {
        // libcups's default names localhost where no socket is: no scheduler
        // runs here (or CUPS is not installed), whatever the network says.
        if (byDefault && host[0] != '/')
            *why = std::string("no CUPS scheduler runs on this machine (nothing at ") + kDefaultSocket +
                   " or localhost:" + std::to_string(port) + "; is CUPS (cups-daemon) installed and started?)";
        else
            *why = "no CUPS scheduler answers at " + server + ": " +
                   (host[0] == '/' ? socketProblem(host) : std::string(libcups().cupsLastErrorString()));
    }
    return Http(h);
}

std::string printerUri(const std::string& queue) {
    char uri[HTTP_MAX_URI];
    libcups().httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                              ("/printers/" + queue).c_str());
    return uri;
}

ipp_t* request(ipp_op_t op, const std::string& queue) {
    ipp_t* r = libcups().ippNewRequest(op);
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(queue).c_str());
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, libcups().cupsUser());
    return r;
}

// A request about job `jobId` (job-uri), as the calling user.
ipp_t* jobRequest(ipp_op_t op, int jobId) {
    ipp_t* r = libcups().ippNewRequest(op);
    char uri[HTTP_MAX_URI];
    libcups().httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                              ("/jobs/" + std::to_string(jobId)).c_str());
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, libcups().cupsUser());
    return r;
}

bool succeeded(const Ipp& response, std::string* why, const std::string& what) {
    const ipp_status_t status = libcups().cupsLastError();
    if (response && status <= IPP_STATUS_OK_EVENTS_COMPLETE) return true;
    if (why) *why = what + ": " + libcups().ippErrorString(status) + " (" + libcups().cupsLastErrorString() + ")";
    return false;
}

// What the mirror sets of a CUPS queue, as the scheduler has it.
struct QueueFacts {
    std::string deviceUri;  // "" when there is no such queue
    std::string info, location, policy;
    bool shared = true, accepting = false, idle = false;
};

// The queue's facts; nullopt when the scheduler could not be asked.
std::optional<QueueFacts> factsOf(http_t* http, const std::string& queue, std::string* why) {
    ipp_t* r = request(IPP_OP_GET_PRINTER_ATTRIBUTES, queue);
    static const char* const wanted[] = {"device-uri",        "printer-info",      "printer-location",
                                         "printer-op-policy", "printer-is-shared", "printer-is-accepting-jobs",
                                         "printer-state"};
    libcups().ippAddStrings(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 7, nullptr, wanted);
    Ipp response(libcups().cupsDoRequest(http, r, "/"));
    QueueFacts facts;
    if (libcups().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return facts;
    if (!succeeded(response, why, "CUPS did not say what queue \"" + queue + "\" is")) return std::nullopt;
    auto text = [&](const char* name) {
        ipp_attribute_t* a = libcups().ippFindAttribute(response.get(), name, IPP_TAG_ZERO);
        const char* v = a ? libcups().ippGetString(a, 0, nullptr) : nullptr;
        return std::string(v ? v : "");
    };
    auto boolean = [&](const char* name) {
        ipp_attribute_t* a = libcups().ippFindAttribute(response.get(), name, IPP_TAG_BOOLEAN);
        return a && libcups().ippGetBoolean(a, 0);
    };
    facts.deviceUri = text("device-uri");
    facts.info = text("printer-info");
    facts.location = text("printer-location");
    facts.policy = text("printer-op-policy");
    facts.shared = boolean("printer-is-shared");
    facts.accepting = boolean("printer-is-accepting-jobs");
    ipp_attribute_t* state = libcups().ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
    facts.idle = state && libcups().ippGetInteger(state, 0) != IPP_PSTATE_STOPPED;
    return facts;
}

std::optional<std::string> deviceUriOf(http_t* http, const std::string& queue, std::string* why) {
    const auto facts = factsOf(http, queue, why);
    if (!facts) return std::nullopt;
    return facts->deviceUri;
}

// ---- Asking as a client that proves nothing ----
// libcups meets a scheduler's demand for proof by giving it (PeerCred, the
// local certificate), as root here: the check speaks HTTP itself and never
// does.

constexpr int kAskSeconds = 10;
constexpr size_t kAnswerLimit = 64 * 1024;

// A plain connection to the scheduler; -1 (errno set) when none is made.
int rawConnection(const std::string& server) {
    const auto [host, port] = hostAndPort(server);
    if (!host.empty() && host[0] == '/') {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (host.size() >= sizeof addr.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(addr.sun_path, host.c_str(), host.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    const bool bracketed = host.size() > 1 && host.front() == '[' && host.back() == ']';
    const std::string name = bracketed ? host.substr(1, host.size() - 2) : host;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    for (const addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    return fd;
}

void ippValue(std::string& out, ipp_tag_t tag, std::string_view name, std::string_view value) {
    out += char(tag);
    out += char(name.size() >> 8);
    out += char(name.size() & 0xFF);
    out += name;
    out += char(value.size() >> 8);
    out += char(value.size() & 0xFF);
    out += value;
}

// A job request claiming `user`, for 0 copies (refused once the scheduler
// looks at the job) and held: no job is made of it, whatever lets it pass.
std::string claimingJobRequest(ipp_op_t op, const std::string& uri, const char* user) {
    std::string r = {2, 0, char(op >> 8), char(op & 0xFF), 0, 0, 0, 1, char(IPP_TAG_OPERATION)};
    ippValue(r, IPP_TAG_CHARSET, "attributes-charset", "utf-8");
    ippValue(r, IPP_TAG_LANGUAGE, "attributes-natural-language", "en");
    ippValue(r, IPP_TAG_URI, "printer-uri", uri);
    ippValue(r, IPP_TAG_NAME, "requesting-user-name", user);
    r += char(IPP_TAG_JOB);
    ippValue(r, IPP_TAG_INTEGER, "copies", std::string(4, '\0'));
    ippValue(r, IPP_TAG_KEYWORD, "job-hold-until", "indefinite");
    r += char(IPP_TAG_END);
    if (op == IPP_OP_PRINT_JOB) r += '\n';
    return r;
}

// Sends one IPP request without credentials; nullopt (`why`) when no answer
// came.
std::optional<JobAnswer> askAnonymously(const std::string& server, const std::string& resource,
                                     const std::string& request, std::string& why) {
    const int fd = rawConnection(server);
    if (fd < 0) {
        why = "no CUPS scheduler answers at " + server + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    const timeval limit{kAskSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string out = "POST " + resource + " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/ipp\r\n" +
                            "Content-Length: " + std::to_string(request.size()) + "\r\nConnection: close\r\n\r\n" +
                            request;
    for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += size_t(n);
    }
    std::string in;
    JobAnswer answer;
    for (char buf[4096]; !(answer = readJobAnswer(in)).whole && in.size() <= kAnswerLimit;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, size_t(n));
    }
    if (answer.http == 0) {
        why = "the CUPS scheduler at " + server + " gave no answer to a job request";
        return std::nullopt;
    }
    if (answer.http == 200 && answer.status < 0) {
        why = "the CUPS scheduler at " + server + " gave a job request an answer too short for IPP";
        return std::nullopt;
    }
    return answer;
}

bool refusedForWantOfProof(const JobAnswer& a) {
    if (a.http == 401 || a.http == 403) return true;
    return a.http == 200 && (a.status == IPP_STATUS_ERROR_FORBIDDEN || a.status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
                             a.status == IPP_STATUS_ERROR_NOT_AUTHORIZED);
}

}  // namespace

namespace {

// The job-id an IPP answer names.
std::optional<int> jobIdOf(std::string_view body) {
    const auto u16 = [&](size_t at) { return size_t(uint8_t(body[at])) << 8 | uint8_t(body[at + 1]); };
    size_t at = 8;
    while (at < body.size()) {
        const auto tag = uint8_t(body[at++]);
        if (tag == IPP_TAG_END) break;
        if (tag < 0x10) continue;  // a group
        if (at + 2 > body.size()) break;
        const size_t nameLength = u16(at);
        at += 2;
        if (at + nameLength + 2 > body.size()) break;
        const std::string_view name = body.substr(at, nameLength);
        at += nameLength;
        const size_t valueLength = u16(at);
        at += 2;
        if (at + valueLength > body.size()) break;
        if (name == "job-id" && tag == IPP_TAG_INTEGER && valueLength == 4)
            return int(uint32_t(u16(at)) << 16 | uint32_t(u16(at + 2)));
        at += valueLength;
    }
    return std::nullopt;
}

}  // namespace

JobAnswer readJobAnswer(std::string_view bytes) {
    JobAnswer answer;
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return answer;
    std::string head(bytes.substr(0, end));
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (head.rfind("http/1.", 0) == 0 && head.size() >= 12) answer.http = std::atoi(head.c_str() + 9);
    size_t length = std::string::npos;
    if (const size_t l = head.find("\ncontent-length:"); l != std::string::npos)
        length = size_t(std::strtoul(head.c_str() + l + 16, nullptr, 10));
    const std::string_view body = bytes.substr(end + 4);
    answer.whole = answer.http != 200 || (length != std::string::npos && body.size() >= length);
    if (answer.http == 200 && body.size() >= 8) {
        answer.status = int(uint8_t(body[2])) << 8 | uint8_t(body[3]);
        answer.jobId = jobIdOf(body);
    }
    return answer;
}

Scheduler::Scheduler(std::string server) : server_(std::move(server)) {
    if (server_.empty()) {
        if (libcups().missing.empty()) server_ = libcups().cupsServer();
        byDefault_ = true;
    }
}

bool Scheduler::reachable(std::string* why) const { return bool(connect(server_, byDefault_, why)); }

bool Scheduler::offer(const Queue& queue, bool claimedNames, std::string* why) const {
    const Http http = connect(server_, byDefault_, why);
    if (!http) return false;
    const std::string name = queueName(queue.printer);
    const std::string uri = deviceUri(queue.printer);
    const auto facts = factsOf(http.get(), name, why);
    if (!facts) return false;
    const std::string* existing = &facts->deviceUri;
    if (!existing->empty() && *existing != uri) {
        if (!why) return false;
        // The mirror of another printer whose name CUPS spells the same.
        if (const auto other = printerOfUri(*existing))
            *why = "CUPS queue \"" + name + "\" is already the queue of printer \"" + *other +
                   "\" (CUPS spells both names \"" + name + "\"); rename one of the printers";
        else
            *why = "CUPS has a queue \"" + name + "\" of its own (device URI " + *existing + "), left as it is";
        return false;
    }
    // A queue as it should be is left alone (CUPS restarts the jobs of a
    // queue that is modified); the scheduler's rules are asked all the same.
    const bool inLine = *existing == uri && facts->info == queue.printer && facts->location == queue.location &&
                        facts->policy == kOwnerPolicy && !facts->shared && facts->accepting && facts->idle;
    // A queue made or changed takes no job until the scheduler's rules are
    // known.
    if (!inLine && !put(http.get(), queue, false, why)) return false;
    std::string evidence;
    const auto proof = requiresProof(name, &evidence);
    if (!proof) {
        if (why) *why = evidence;
        return false;
    }
    if (!*proof && !claimedNames) {
        std::string ignored;
        const auto made = deviceUriOf(http.get(), name, &ignored);
        if (made && *made == uri)
            (void)Ipp(libcups().cupsDoRequest(http.get(), request(IPP_OP_CUPS_DELETE_PRINTER, name), "/admin/"));
        if (why) *why = evidence + " (the setting CupsClaimedUserNames 1 accepts that)";
        return false;
    }
    if (!inLine && !put(http.get(), queue, true, why)) return false;
    if (why) *why = *proof ? "" : evidence + ": the queue takes the user name a client claims as the job's owner";
    return true;
}

bool Scheduler::put(http_t* http, const Queue& queue, bool accepting, std::string* why) const {
    const std::string name = queueName(queue.printer);
    // With the policy "authenticated" where the scheduler has one; else its
    // default policy.
    for (const bool named : {true, false}) {
        ipp_t* r = request(IPP_OP_CUPS_ADD_MODIFY_PRINTER, name);
        libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                               deviceUri(queue.printer).c_str());
        libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, queue.printer.c_str());
        libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, queue.location.c_str());
        libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr, "raw");
        libcups().ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-shared", 0);
        libcups().ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", accepting ? 1 : 0);
        libcups().ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
        if (named)
            libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr, kOwnerPolicy);
        const Ipp response(libcups().cupsDoRequest(http, r, "/admin/"));
        if (succeeded(response, why, "CUPS did not add queue \"" + name + "\"")) return true;
        if (libcups().cupsLastError() != IPP_STATUS_ERROR_NOT_POSSIBLE) return false;
    }
    return false;
}

std::optional<bool> Scheduler::requiresProof(const std::string& queue, std::string* why) const {
    std::string said;
    const auto result = [&]() -> std::optional<bool> {
        if (!libcups().missing.empty()) {
            said = libcups().missing;
            return std::nullopt;
        }
        const std::string uri = printerUri(queue);
        const std::string resource = uri.substr(uri.find("/printers/"));
        static const std::pair<ipp_op_t, const char*> kOps[] = {{IPP_OP_PRINT_JOB, "Print-Job"},
                                                                {IPP_OP_CREATE_JOB, "Create-Job"}};
        for (const auto& [op, opName] : kOps) {
            for (const char* claim : {"root", "daemon"}) {
                const auto answer = askAnonymously(server_, resource, claimingJobRequest(op, uri, claim), said);
                if (!answer) return std::nullopt;
                if (refusedForWantOfProof(*answer)) continue;
                if (answer->http != 200) {
                    said = "the CUPS scheduler at " + server_ + " answered a " + opName + " request with HTTP status " +
                           std::to_string(answer->http);
                    return std::nullopt;
                }
                if (answer->jobId) cancelJob(*answer->jobId);
                said = "the CUPS scheduler at " + server_ + " " + kNoProof +
                       " for job creation: it did not refuse a " + opName +
                       " request of a client that proved nothing and claimed the user name \"" + claim + "\" (" +
                       libcups().ippErrorString(ipp_status_t(answer->status)) + ")";
                return false;
            }
        }
        return true;
    }();
    if (why) *why = said;
    return result;
}

void Scheduler::cancelJob(int jobId) const {
    const Http http = connect(server_, byDefault_, nullptr);
    if (!http) return;
    ipp_t* r = jobRequest(IPP_OP_CANCEL_JOB, jobId);
    libcups().ippAddBoolean(r, IPP_TAG_OPERATION, "purge-job", 1);
    (void)Ipp(libcups().cupsDoRequest(http.get(), r, "/jobs/"));
}

int Scheduler::watch() const { return rawConnection(server_); }

bool Scheduler::withdraw(std::string_view printer, std::string* why) const {
    const Http http = connect(server_, byDefault_, why);
    if (!http) return false;
    const std::string name = queueName(printer);
    const auto existing = deviceUriOf(http.get(), name, why);
    if (!existing) return false;
    if (*existing != deviceUri(printer)) return true;  // none, or not ours
    const Ipp response(libcups().cupsDoRequest(http.get(), request(IPP_OP_CUPS_DELETE_PRINTER, name), "/admin/"));
    if (libcups().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return true;
    return succeeded(response, why, "CUPS did not delete queue \"" + name + "\"");
}

bool Scheduler::restartJob(int jobId, std::string* why) const {
    const Http http = connect(server_, byDefault_, why);
    if (!http) return false;
    const Ipp response(libcups().cupsDoRequest(http.get(), jobRequest(IPP_OP_RESTART_JOB, jobId), "/jobs/"));
    return succeeded(response, why, "CUPS did not run job " + std::to_string(jobId) + " again");
}

std::optional<int> Scheduler::jobState(int jobId) const {
    const Http http = connect(server_, byDefault_, nullptr);
    if (!http) return std::nullopt;
    ipp_t* r = jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, jobId);
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    const Ipp response(libcups().cupsDoRequest(http.get(), r, "/"));
    if (!succeeded(response, nullptr, "")) return std::nullopt;
    ipp_attribute_t* a = libcups().ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (!a) return std::nullopt;
    return libcups().ippGetInteger(a, 0);
}

std::optional<std::map<std::string, std::string>> Scheduler::mirrors(std::string* why) const {
    const Http http = connect(server_, byDefault_, why);
    if (!http) return std::nullopt;
    ipp_t* r = libcups().ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const wanted[] = {"printer-name", "device-uri"};
    libcups().ippAddStrings(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, libcups().cupsUser());
    const Ipp response(libcups().cupsDoRequest(http.get(), r, "/"));
    std::map<std::string, std::string> out;
    if (libcups().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return out;  // no queues at all
    if (!succeeded(response, why, "CUPS did not list its queues")) return std::nullopt;
    std::string name, uri;
    auto take = [&] {
        if (!name.empty())
            if (auto printer = printerOfUri(uri)) out[name] = *printer;
        name.clear();
        uri.clear();
    };
    for (ipp_attribute_t* a = libcups().ippFirstAttribute(response.get()); a;
         a = libcups().ippNextAttribute(response.get())) {
        const char* n = libcups().ippGetName(a);
        if (!n) {
            take();
            continue;
        }
        const char* v = libcups().ippGetString(a, 0, nullptr);
        if (std::string_view(n) == "printer-name" && v) name = v;
        if (std::string_view(n) == "device-uri" && v) uri = v;
    }
    take();
    return out;
}

}  // namespace platform::spooler::cups
