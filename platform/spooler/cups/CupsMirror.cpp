/*
 * Keeps raw CUPS queues that pass their jobs to the spooler's printers, and asks the scheduler
 * about queues and jobs over IPP. libcups() loads the client library once, and connect() checks
 * that the load worked before it gives a caller a connection. Ordinary requests go through
 * cupsDoRequest and are judged by succeeded(), which reads the outcome libcups keeps of the last
 * request. Scheduler::offer ties the parts together: it reads the queue's facts, writes the queue
 * closed to jobs, tests with unauthenticated requests whether the scheduler demands proof of
 * identity, then opens or deletes the queue. Apart from the library, the state kept between calls
 * is the server's address and whether it came from libcups's default.
 */
#include "platform/spooler/cups/CupsMirror.h"

#include <cups/cups.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::spooler::cups {

namespace {

// libcups, with what it loads (gnutls, krb5, avahi, dbus, systemd), costs
// a program tens of milliseconds of the loader's work at every start: it is
// loaded on the first call that asks a scheduler, once, and kept. The
// header only gives the types and constants. The functions the mirror calls:
#define QUORVEL_LIBCUPS_CALLS(X)                                                                         \
    X(cupsDoRequest) X(cupsLastError) X(cupsLastErrorString) X(cupsServer) X(cupsSetPasswordCB2) X(cupsUser) \
    X(httpAssembleURI) X(httpClearFields) X(httpClose) X(httpConnect2) X(httpGetFd) X(httpPost)              \
    X(httpSetField) X(httpSetLength) X(httpSetTimeout) X(httpUpdate) X(httpWrite2) X(ippAddBoolean)          \
    X(ippAddInteger) X(ippAddString) X(ippAddStrings) X(ippDelete) X(ippErrorString) X(ippFindAttribute)     \
    X(ippFirstAttribute) X(ippGetBoolean) X(ippGetInteger) X(ippGetName) X(ippGetStatusCode) X(ippGetString) \
    X(ippLength) X(ippNew) X(ippNewRequest) X(ippNextAttribute) X(ippPort) X(ippRead) X(ippWrite)

constexpr char kLibcups[] = "libcups.so.2";

// Holds one pointer for each name in the list, typed from the header's own declaration, so a call
// with wrong arguments still fails to compile. A function added to the list gets its pointer and
// its lookup from the same macro.
struct Libcups {
#define QUORVEL_LIBCUPS_POINTER(name) decltype(&::name) name = nullptr;
    QUORVEL_LIBCUPS_CALLS(QUORVEL_LIBCUPS_POINTER)
#undef QUORVEL_LIBCUPS_POINTER
    std::string missing;  // why it could not be loaded; "" when it is
};

// The static is initialised once, even when several threads come first together. A failed load is
// kept as well: installing the library later does not help until the process starts again. The
// handle is never closed, because the pointers are used for the rest of the run.
const Libcups& libcups() {
    static const Libcups lib = [] {
        Libcups l;
        // RTLD_NOW resolves the library's own references here, so a broken installation shows up
        // as a failed load and not in the middle of a later call. RTLD_LOCAL keeps its symbols out
        // of the lookups of libraries loaded afterwards.
        void* h = ::dlopen(kLibcups, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            l.missing = std::string("CUPS cannot be asked without its client library (") + ::dlerror() +
                        "; Debian's package libcups2 has it)";
            return l;
        }
// The first name not found is the one reported; the lookups go on after it. A pointer may
// therefore be null while others are set, which is why callers test `missing` and not a single
// pointer.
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

// unique_ptr does not call its deleter for a null pointer, so an empty Http or Ipp never reaches
// libcups, not even when the library is not loaded.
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
    // Connects once more by hand, to get the errno of the attempt itself in place of libcups's
    // wording.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 characters
    // passes and one of 108 is refused. The copy below relies on this check.
    if (path.size() >= sizeof addr.sun_path) return "the path is too long for a socket";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // The socket accepts connections now, so the path is not what failed; libcups's own last error
    // is the better reason.
    if (connected) return libcups().cupsLastErrorString();
    const std::string words = std::strerror(err);
    struct stat st {};
    switch (err) {
    case ENOENT: return "there is no socket (" + words + ")";
    case ECONNREFUSED:
        // Linux answers ECONNREFUSED both for a file that is no socket and for a socket without a
        // listener; the file's type tells the two apart.
        if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return "that is no socket (" + words + ")";
        return "nothing listens on that socket (" + words + ")";
    case EACCES: return "this user may not connect to that socket (" + words + ")";
    default: return words;
    }
}

// Gives an empty Http on failure and fills `why` if there is one; on success `why` is left
// untouched. The test of `missing` has to come first, since everything after it calls through the
// library's pointers.
Http connect(const std::string& server, bool byDefault, std::string* why) {
    if (!libcups().missing.empty()) {
        if (why) *why = libcups().missing;
        return nullptr;
    }
    // libcups keeps the password callback separately for each thread, so it is set at each
    // connection and not once for the process.
    libcups().cupsSetPasswordCB2(noPassword, nullptr);
    std::string host = server;
    int port = libcups().ippPort();
    // A socket path is passed on whole. Otherwise the last colon starts the port unless a bracket
    // closes after it: "print1:8631" gives host "print1" and port 8631, "[::1]:631" gives "[::1]"
    // and 631, while "[::1]" alone keeps the default port because its last colon lies inside the
    // brackets.
    if (!host.empty() && host[0] != '/') {
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos && host.find(']', colon) == std::string::npos && colon + 1 < host.size()) {
            port = std::atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
    }
    // The 1 asks for a blocking connection and 10000 is the limit in milliseconds for making it.
    // The request loops further down rely on the blocking mode.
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

// Returns a bare pointer because cupsDoRequest frees the request it sends. A caller must hand it
// to that call once and neither delete it nor use it afterwards; an Ipp around it would free it
// twice.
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
    // This is the outcome of the thread's last request, not something stored in `response`. Call
    // succeeded() straight after cupsDoRequest, before another request replaces the status.
    const ipp_status_t status = libcups().cupsLastError();
    // IPP numbers its success codes lowest, and this constant is the last of them, so an answer
    // such as "ok, attributes ignored or substituted" passes too.
    if (response && status <= IPP_STATUS_OK_EVENTS_COMPLETE) return true;
    if (!why) return false;
    // No answer and no error of the system: the connection was ended.
    const std::string cause = libcups().cupsLastErrorString();
    if (!response && status == IPP_STATUS_ERROR_INTERNAL && (cause.empty() || cause == std::strerror(0)))
        *why = what + ": " + kConnectionEnded + " (it does so while it reloads its configuration or stops)";
    else
        *why = what + ": " + libcups().ippErrorString(status) + " (" + cause + ")";
    return false;
}

// What the mirror sets of a CUPS queue, as the scheduler has it.
struct QueueFacts {
    // factsOf returns the defaults unchanged for a queue that does not exist; the empty URI is
    // what marks that case for its callers.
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
    // The 7 is the length of `wanted`; change both together.
    libcups().ippAddStrings(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 7, nullptr, wanted);
    Ipp response(libcups().cupsDoRequest(http, r, "/"));
    QueueFacts facts;
    // Must come before succeeded(), which would turn "no such queue" into a failure. Here it is a
    // valid answer, and offer goes on to create the queue.
    if (libcups().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return facts;
    if (!succeeded(response, why, "CUPS did not say what queue \"" + queue + "\" is")) return std::nullopt;
    auto text = [&](const char* name) {
        // IPP_TAG_ZERO matches a value of whatever type, which lets one helper read a URI, a text
        // and a name. An absent attribute becomes "".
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
    // A queue that is printing counts as idle here as well: the flag is false just for a stopped
    // queue or when no state was sent.
    facts.idle = state && libcups().ippGetInteger(state, 0) != IPP_PSTATE_STOPPED;
    return facts;
}

// Three outcomes to keep apart: nullopt when the scheduler could not be asked, "" when it has no
// such queue, otherwise the queue's URI.
std::optional<std::string> deviceUriOf(http_t* http, const std::string& queue, std::string* why) {
    const auto facts = factsOf(http, queue, why);
    if (!facts) return std::nullopt;
    return facts->deviceUri;
}

// ---- Asking as a client that proves nothing ----
// cupsDoRequest meets a scheduler's demand for proof by giving it (PeerCred,
// the local certificate), as root here: the check sends its requests with
// libcups's plain HTTP calls, which never do.

constexpr double kAskSeconds = 10;

// A scheduler's answer to a job request.
struct JobAnswer {
    int http = 0;              // HTTP status
    // Stays -1 when the HTTP status is not 200, as no IPP answer is read then.
    int status = -1;           // IPP status of an HTTP 200 answer
    std::optional<int> jobId;  // the job-id it names
};

// A job request claiming `user`, for 0 copies (refused once the scheduler
// looks at the job) and held: no job is made of it, whatever lets it pass.
ipp_t* claimingJobRequest(ipp_op_t op, const std::string& uri, const char* user) {
    // Unlike the requests made for cupsDoRequest, this one stays the caller's to free, since
    // ippWrite leaves it alone; requiresProof holds it in an Ipp.
    ipp_t* r = libcups().ippNewRequest(op);
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user);
    libcups().ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 0);
    libcups().ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
    return r;
}

// Sends one IPP request (Print-Job with a one-byte document) without
// credentials; nullopt (`why`) when no answer came.
std::optional<JobAnswer> askAnonymously(const std::string& server, bool byDefault, const std::string& resource,
                                        ipp_op_t op, const Ipp& request, std::string& why) {
    const Http http = connect(server, byDefault, &why);
    if (!http) return std::nullopt;
    http_t* h = http.get();
    const bool document = op == IPP_OP_PRINT_JOB;
    // Without a timeout callback, a wait that runs out ends as an error, so a silent scheduler
    // cannot hold the call for ever.
    libcups().httpSetTimeout(h, kAskSeconds, nullptr, nullptr);
    libcups().httpClearFields(h);
    libcups().httpSetField(h, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
    // The announced length has to match what is sent: a request of 200 bytes gives 201 for
    // Print-Job, whose document is one newline, and 200 for Create-Job.
    libcups().httpSetLength(h, libcups().ippLength(request.get()) + (document ? 1 : 0));
    // A scheduler may answer before it has read everything: its answer counts.
    if (libcups().httpPost(h, resource.c_str()) == 0) {
        ipp_state_t state = IPP_STATE_IDLE;
        while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR) state = libcups().ippWrite(h, request.get());
        if (state == IPP_STATE_DATA && document) (void)libcups().httpWrite2(h, "\n", 1);
    }
    http_status_t status = HTTP_STATUS_CONTINUE;
    while (status == HTTP_STATUS_CONTINUE) status = libcups().httpUpdate(h);
    // An error is -1 and no status is 0, both below HTTP_STATUS_CONTINUE (100), so this one
    // comparison catches each way of ending without a final answer.
    if (status <= HTTP_STATUS_CONTINUE) {
        why = "the CUPS scheduler at " + server + " gave no answer to a job request: " + kConnectionEnded;
        return std::nullopt;
    }
    JobAnswer answer;
    answer.http = status;
    // A refusal by HTTP status is still an answer, not a failure; the caller judges it by `http`
    // alone.
    if (status != HTTP_STATUS_OK) return answer;
    const Ipp response(libcups().ippNew());
    if (libcups().ippRead(h, response.get()) != IPP_STATE_DATA) {
        why = "the CUPS scheduler at " + server + " gave a job request an answer too short for IPP";
        return std::nullopt;
    }
    answer.status = libcups().ippGetStatusCode(response.get());
    if (ipp_attribute_t* id = libcups().ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER))
        answer.jobId = libcups().ippGetInteger(id, 0);
    return answer;
}

// The refusal may come from the HTTP layer or inside an HTTP 200 answer as an IPP status. Other
// IPP statuses give false, for example a complaint about 0 copies: the scheduler then looked at
// the job without asking who sent it.
bool refusedForWantOfProof(const JobAnswer& a) {
    if (a.http == 401 || a.http == 403) return true;
    return a.http == 200 && (a.status == IPP_STATUS_ERROR_FORBIDDEN || a.status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
                             a.status == IPP_STATUS_ERROR_NOT_AUTHORIZED);
}

}  // namespace

Scheduler::Scheduler(std::string server) : server_(std::move(server)) {
    if (server_.empty()) {
        // Without the library server_ stays empty, and later calls report the load failure through
        // connect() or requiresProof. Otherwise the default is looked up once, here, and kept for
        // the object's life.
        if (libcups().missing.empty()) server_ = libcups().cupsServer();
        byDefault_ = true;
    }
}

bool Scheduler::reachable(std::string* why) const { return bool(connect(server_, byDefault_, why)); }

// The order matters: foreign queues are ruled out before anything is written, and the queue exists
// before requiresProof asks about it. `why` may be filled on success too, when claimed names are
// accepted.
bool Scheduler::offer(const Queue& queue, bool claimedNames, std::string* why) const {
    const Http http = connect(server_, byDefault_, why);
    if (!http) return false;
    const std::string name = queueName(queue.printer);
    const std::string uri = deviceUri(queue.printer);
    const auto facts = factsOf(http.get(), name, why);
    if (!facts) return false;
    const std::string* existing = &facts->deviceUri;
    // Two printer names can lead to one CUPS name, so the device URI, not the queue's name,
    // decides whose queue this is.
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
    // The rules stay unknown. A queue just written remains closed to jobs, so the next offer finds
    // `accepting` false and goes through the whole sequence again.
    if (!proof) {
        if (why) *why = evidence;
        return false;
    }
    if (!*proof && !claimedNames) {
        std::string ignored;
        // Asked anew because `existing` dates from before put(): for a queue just created it is
        // still "". The deletion goes ahead only if the URI is this printer's, and its own result
        // does not change the reason reported.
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

// When the second attempt succeeds, `why` still holds the words of the first one's failure. offer
// overwrites it on its later paths, and another caller would have to do the same.
bool Scheduler::put(http_t* http, const Queue& queue, bool accepting, std::string* why) const {
    const std::string name = queueName(queue.printer);
    // With the policy "authenticated" where the scheduler has one; else its
    // default policy.
    for (const bool named : {true, false}) {
        // A new request is built for each attempt, since cupsDoRequest has freed the previous one.
        ipp_t* r = request(IPP_OP_CUPS_ADD_MODIFY_PRINTER, name);
        libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                               deviceUri(queue.printer).c_str());
        libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, queue.printer.c_str());
        libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, queue.location.c_str());
        libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr, "raw");
        libcups().ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-shared", 0);
        libcups().ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", accepting ? 1 : 0);
        // Setting the state to idle also starts a queue that was stopped, which offer counts as
        // out of line.
        libcups().ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
        if (named)
            libcups().ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr, kOwnerPolicy);
        const Ipp response(libcups().cupsDoRequest(http, r, "/admin/"));
        if (succeeded(response, why, "CUPS did not add queue \"" + name + "\"")) return true;
        // Only this status leads to the attempt without the policy; after another error, such as a
        // refused login, leaving the policy out would not help.
        if (libcups().cupsLastError() != IPP_STATUS_ERROR_NOT_POSSIBLE) return false;
    }
    return false;
}

// The queue must exist already: an IPP status saying it does not is no refusal for want of proof,
// so the result would be false. The inner function gives its several exits one place where `said`
// is copied to `why`.
std::optional<bool> Scheduler::requiresProof(const std::string& queue, std::string* why) const {
    std::string said;
    const auto result = [&]() -> std::optional<bool> {
        // Tested here because printerUri calls into the library before askAnonymously reaches
        // connect().
        if (!libcups().missing.empty()) {
            said = libcups().missing;
            return std::nullopt;
        }
        const std::string uri = printerUri(queue);
        const std::string resource = uri.substr(uri.find("/printers/"));
        static const std::pair<ipp_op_t, const char*> kOps[] = {{IPP_OP_PRINT_JOB, "Print-Job"},
                                                                {IPP_OP_CREATE_JOB, "Create-Job"}};
        // Up to four requests, two operations with two names each, as CUPS policies can set rules
        // for each operation. True needs four refusals; the first request let through or left
        // undecided ends the search.
        for (const auto& [op, opName] : kOps) {
            for (const char* claim : {"root", "daemon"}) {
                const Ipp claiming(claimingJobRequest(op, uri, claim));
                const auto answer = askAnonymously(server_, byDefault_, resource, op, claiming, said);
                if (!answer) return std::nullopt;
                if (refusedForWantOfProof(*answer)) continue;
                // Neither a refusal for want of proof nor an IPP answer, for example a 500:
                // nothing can be concluded, so the result is nullopt and not false.
                if (answer->http != 200) {
                    said = "the CUPS scheduler at " + server_ + " answered a " + opName + " request with HTTP status " +
                           std::to_string(answer->http);
                    return std::nullopt;
                }
                // A job-id means that a job was made in spite of the 0 copies, so it is removed
                // again.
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

// Works as far as it can: without a connection it does nothing, and the scheduler's answer is
// dropped, so the caller learns of no failure.
void Scheduler::cancelJob(int jobId) const {
    const Http http = connect(server_, byDefault_, nullptr);
    if (!http) return;
    ipp_t* r = jobRequest(IPP_OP_CANCEL_JOB, jobId);
    libcups().ippAddBoolean(r, IPP_TAG_OPERATION, "purge-job", 1);
    (void)Ipp(libcups().cupsDoRequest(http.get(), r, "/jobs/"));
}

int Scheduler::watch(std::string* why) const {
    const Http http = connect(server_, byDefault_, why);
    // The duplicate keeps the connection open after `http` goes out of scope and libcups closes
    // its own descriptor. Returning httpGetFd's value itself would give the caller a closed
    // descriptor.
    return http ? ::fcntl(libcups().httpGetFd(http.get()), F_DUPFD_CLOEXEC, 0) : -1;
}

bool Scheduler::withdraw(std::string_view printer, std::string* why) const {
    const Http http = connect(server_, byDefault_, why);
    if (!http) return false;
    const std::string name = queueName(printer);
    const auto existing = deviceUriOf(http.get(), name, why);
    if (!existing) return false;
    if (*existing != deviceUri(printer)) return true;  // none, or not ours
    const Ipp response(libcups().cupsDoRequest(http.get(), request(IPP_OP_CUPS_DELETE_PRINTER, name), "/admin/"));
    // The queue may have been deleted by someone else since it was looked up; the goal is reached
    // either way.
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
    // With no `why` to fill, the description is never used, so "" will do.
    if (!succeeded(response, nullptr, "")) return std::nullopt;
    ipp_attribute_t* a = libcups().ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (!a) return std::nullopt;
    return libcups().ippGetInteger(a, 0);
}

std::optional<std::map<std::string, std::string>> Scheduler::mirrors(std::string* why) const {
    const Http http = connect(server_, byDefault_, why);
    if (!http) return std::nullopt;
    // Built by hand because request() would add a printer-uri, and this question is about no
    // single queue.
    ipp_t* r = libcups().ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const wanted[] = {"printer-name", "device-uri"};
    libcups().ippAddStrings(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    libcups().ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, libcups().cupsUser());
    const Ipp response(libcups().cupsDoRequest(http.get(), r, "/"));
    std::map<std::string, std::string> out;
    if (libcups().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return out;  // no queues at all
    if (!succeeded(response, why, "CUPS did not list its queues")) return std::nullopt;
    std::string name, uri;
    // Closes one printer's group. Both texts are cleared even if nothing was stored; otherwise a
    // queue without a URI would inherit the one before it and be listed under the wrong printer.
    auto take = [&] {
        if (!name.empty())
            if (auto printer = printerOfUri(uri)) out[name] = *printer;
        name.clear();
        uri.clear();
    };
    for (ipp_attribute_t* a = libcups().ippFirstAttribute(response.get()); a;
         a = libcups().ippNextAttribute(response.get())) {
        const char* n = libcups().ippGetName(a);
        // libcups marks the border between two groups with an attribute that has no name. Name and
        // URI may come in either order within a group, as they are paired only at the border.
        if (!n) {
            take();
            continue;
        }
        const char* v = libcups().ippGetString(a, 0, nullptr);
        if (std::string_view(n) == "printer-name" && v) name = v;
        if (std::string_view(n) == "device-uri" && v) uri = v;
    }
    // No border follows the last group, so without this call the last queue would be lost.
    take();
    return out;
}

}  // namespace platform::spooler::cups
