// spoolctl: the print spooler from the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Version.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/PrintDocument.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/XcvData.h"
#include "platform/spooler/daemon/ProductPrinters.h"
#include "platform/text/Text.h"

using namespace platform::spooler;
using platform::text::substitute;
using platform::text::toUtf16;
using platform::text::toUtf8;

namespace {

// main() prints this text whole for --help and leaves with status 0. It is kept by hand beside two
// other places: the kCommands table, which parse() checks words and options against, and the chain
// of comparisons in main(). A new command or option has to go into the text and the table, and a
// new command into the chain too, or the help and the behaviour drift apart.
const char* kUsage =
    "usage: spoolctl [--root DIR] COMMAND [ARGS]\n"
    "\n"
    "Printers\n"
    "  printers                       list printers: name, port, driver, status, jobs, and the\n"
    "                                 CUPS queue each is offered as, or why it has none\n"
    "  add-printer NAME --port PORT [--driver DRIVER] [--comment TEXT] [--location TEXT]\n"
    "              [--share NAME] [--attributes N] [--processor NAME] [--datatype TYPE]\n"
    "                                 (driver default \"Generic / Text Only\")\n"
    "  delete-printer NAME\n"
    "  pause-printer NAME | resume-printer NAME | purge NAME\n"
    "  default [PRINTER]              show (or set) the calling user's default printer\n"
    "  cups-offer [PRINTER]           offer the printer (without one: every printer not withdrawn)\n"
    "                                 to applications as a raw CUPS queue (named as the printer,\n"
    "                                 with \"_\" for what CUPS refuses in names, such as spaces)\n"
    "                                 whose backend hands the jobs to it; spoolerd does this by\n"
    "                                 itself when a printer is added, changed or deleted (root)\n"
    "  cups-withdraw PRINTER          remove that CUPS queue, and keep it removed (root); where\n"
    "                                 CUPS does not remove it, nothing is withdrawn; a name\n"
    "                                 that is no printer is an error, as for cups-offer\n"
    "Ports, monitors and drivers\n"
    "  ports                          list ports: name, monitor, description\n"
    "  add-port NAME --host HOST [--port N] [--lpr QUEUE] [--snmp-community C] [--snmp-index I]\n"
    "                                 a Standard TCP/IP port (raw TCP, or LPR with --lpr)\n"
    "  add-port NAME --monitor MONITOR  a port of another monitor (AddPortEx)\n"
    "  delete-port NAME\n"
    "  monitors                       list port monitors\n"
    "  add-monitor NAME LIBRARY       load a port monitor (absolute path or file in the system folder)\n"
    "  drivers                        list printer drivers\n"
    "  add-driver NAME [--driver-file F] [--data-file F] [--config-file F] [--help-file F]\n"
    "                                 files are taken from the driver directory; missing\n"
    "                                 ones are created there empty\n"
    "Jobs\n"
    "  print PRINTER FILE [--user USER] [--session N] [--document NAME] [--pages N]\n"
    "              [--datatype TYPE] [--reconnect SECONDS] [--check-wait SECONDS]\n"
    "                                 print FILE as an application does; prints the job id\n"
    "                                 (--user and --session only for root). When spoolerd\n"
    "                                 goes away while it ends the document, spoolctl waits\n"
    "                                 for it to answer again (--reconnect, default 30 s) and\n"
    "                                 finds out whether it kept the job: exit 0 kept, 1 not\n"
    "                                 kept, 3 not known (the job id is printed all the same).\n"
    "                                 On a queue of the product with PreSpoolCheck 1 the\n"
    "                                 service's check may refuse the job once the document\n"
    "                                 ended: spoolctl waits until the port took the job\n"
    "                                 (--check-wait, default 60 s): exit 0 taken or kept\n"
    "                                 paused, 1 refused or deleted, 3 not known (also at once\n"
    "                                 when the printer is paused). A document whose end spoolerd\n"
    "                                 could not write while its port already has the job\n"
    "                                 may print: exit 3 with the job id\n"
    "  jobs [PRINTER]                 list jobs: id, printer, status (with the job's own status\n"
    "                                 text in brackets: why it waits), size, pages, user, document\n"
    "  job ID                         one job's fields\n"
    "  wait ID [--timeout SECONDS]    wait until the job has printed (exit 0), is deleted\n"
    "                                 (exit 1) or the time is up (exit 2; default 600 s);\n"
    "                                 exit 3 when spoolerd stops first (the job is kept). On a\n"
    "                                 queue of the product (a port of the Quorvel monitor) the\n"
    "                                 job leaves the spooler for the service, which holds it\n"
    "                                 until the print server releases it: that says \"handed to\n"
    "                                 the service, held for release\" (exit 0), not \"printed\"\n"
    "  pause ID | resume ID | restart ID | cancel ID\n"
    "The spooler\n"
    "  stop                           stop spoolerd (spooled jobs are kept); exit 0 also when\n"
    "                                 it was not running (it says so)\n"
    "\n"
    "  --root DIR   the system root (default: QUORVEL_ROOT, then /var/lib/quorvel)\n"
    "  --help       this text\n"
    "  --version    the program's version\n"
    "Options take a value (--name VALUE or --name=VALUE) and may follow the\n"
    "command's words; \"--\" ends them (a file named \"--x\": print P -- --x).\n"
    "\n"
    "Listings are tab-separated, after a header line. Exit status: 0 done, 1 the\n"
    "spooler refused (the message gives the Windows error code and its text) or\n"
    "there is no system root, 2 wrong usage (an unknown option, an option of\n"
    "another command, a missing or extra word), 3 spoolerd is not running or\n"
    "stopped before the command was done (for print: whether it kept the job is\n"
    "not known, or whether the job prints; for stop it is 0: there is nothing to\n"
    "stop).\n";

// Exit status when spoolerd does not answer, or stops while it is asked
// (what became of the request is not known then).
constexpr int kSpoolerAway = 3;

// Turns a failed spooler call into a message on stderr and the exit status, so callers can return
// its result directly. `rc` has to be a failure code: nothing here tests for success, and a 0
// would be reported as an error with status 1.
int fail(const std::string& what, uint32_t rc) {
    // Tested first, because an unreachable spoolerd has an exit status of its own: a script sees 3
    // here, where a refusal by a running spooler gives 1.
    if (rc == RPC_S_SERVER_UNAVAILABLE) {
        std::fprintf(stderr, "spoolctl: %s failed (error %u): %s\n", what.c_str(), rc, spoolerNotRunningText().c_str());
        return kSpoolerAway;
    }
    // The message names the effective uid, the one a refusal is about when the program runs under
    // another identity than the login's.
    if (rc == platform::win::ERROR_ACCESS_DENIED) {
        // What was refused, to whom, and why.
        std::fprintf(stderr,
                     "spoolctl: %s was refused (error 5): the security of the printer or the spooler does not "
                     "give uid %u the right this needs (root, and a job's owner for its own jobs, have it)\n",
                     what.c_str(), unsigned(::geteuid()));
        return 1;
    }
    std::fprintf(stderr, "spoolctl: %s failed: %s\n", what.c_str(), platform::win::describeError(rc).c_str());
    return 1;
}

// Why a job shows an error: its own status text, else what an error means here.
std::string jobErrorReason(const JobInfo& j, const std::string& port) {
    // An empty result means "no error to explain"; cmdJob() relies on that to fall back to showing
    // the plain status text instead.
    if (!(j.Status & JOB_STATUS_ERROR)) return {};
    const std::string own = toUtf8(j.pStatus.view(), substitute);
    if (!own.empty()) return own;
    // The port's name is put in only when the caller knows it; cmdJob() passes an empty string
    // when the printer's record could not be read, and the sentence still reads whole.
    return "the spooler could not hand the job to its port" + (port.empty() ? std::string() : " \"" + port + "\"") +
           ", or the port could not deliver it; the spooler tries again (spoolerd's log says more)";
}

// A printer that did not open, named.
int openFailed(const std::string& printer, uint32_t rc) {
    // Only a name the spooler does not know gets the hint to list the printers. Other codes go on
    // to fail(), so a spoolerd that does not answer still ends in status 3 and a refused access
    // keeps its own message.
    if (rc == platform::win::ERROR_INVALID_PRINTER_NAME) {
        std::fprintf(stderr,
                     "spoolctl: there is no printer \"%s\" (OpenPrinter: error %u); 'spoolctl printers' lists them\n",
                     printer.c_str(), rc);
        return 1;
    }
    return fail("OpenPrinter(" + printer + ")", rc);
}

// The common end for a wrong command line: the reason on stderr, status 2. cmdWait() also ends in
// 2 when its time is up, so for that command the number alone does not tell the two apart; the
// output does.
int usage(const std::string& why) {
    std::fprintf(stderr, "spoolctl: %s\nTry 'spoolctl --help'.\n", why.c_str());
    return 2;
}

// Lists the names of the set bits in the order of the table, not of their values: a paused job
// with an error reads "paused,error". Bits without an entry are left out, so a status made only of
// such bits reads "queued", just as 0 does. cmdJob() prints the raw value in hex beside it for
// that reason among others.
std::string statusText(uint32_t s) {
    static const std::pair<uint32_t, const char*> names[] = {
        {JOB_STATUS_PAUSED, "paused"},       {JOB_STATUS_ERROR, "error"},     {JOB_STATUS_DELETING, "deleting"},
        {JOB_STATUS_SPOOLING, "spooling"},   {JOB_STATUS_PRINTING, "printing"}, {JOB_STATUS_OFFLINE, "offline"},
        {JOB_STATUS_PAPEROUT, "paperout"},   {JOB_STATUS_PRINTED, "printed"}, {JOB_STATUS_DELETED, "deleted"},
        {JOB_STATUS_BLOCKED_DEVQ, "blocked"}, {JOB_STATUS_USER_INTERVENTION, "intervention"},
        {JOB_STATUS_RESTART, "restart"},     {JOB_STATUS_COMPLETE, "complete"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(s & bit)) continue;
        if (!out.empty()) out += ",";
        out += name;
    }
    return out.empty() ? "queued" : out;
}

// Looks at three bits and joins their names with commas, such as "paused,offline". A status with
// none of the three set, whatever else it holds, reads "ready".
std::string printerStatusText(uint32_t s) {
    std::string out;
    if (s & PRINTER_STATUS_PAUSED) out += "paused";
    if (s & PRINTER_STATUS_PENDING_DELETION) out += out.empty() ? "pending-deletion" : ",pending-deletion";
    if (s & PRINTER_STATUS_OFFLINE) out += out.empty() ? "offline" : ",offline";
    return out.empty() ? "ready" : out;
}

// The arguments of a command: its words, and its options (--name VALUE or
// --name=VALUE, anywhere after the command; "--" ends the options).
struct Args {
    // Element 0 is the command itself and its words follow, which is why a command with one word
    // tests for a size of 2 and print, with two, for 3.
    std::vector<std::string> positional;
    // Keyed by the name without its leading dashes. An option given twice keeps the later value,
    // since parse() assigns into the map.
    std::map<std::string, std::string> options;
    // Empty when the command line was accepted. main() looks at it before anything else in here,
    // because parse() stops at the first problem and leaves the rest unread.
    std::string error;
};

// What parse() accepts for one command. The number of words is an upper bound; whether enough
// words were given is tested by each command function, which can then say what is missing.
struct CommandSpec {
    const char* name;
    size_t maxWords;  // after the command
    std::vector<const char*> options;
};

// Looked up by name, so the order has no effect. An option name may appear under several commands
// with different meanings: "port" is a TCP port number for add-port and the name of a port for
// add-printer, and each command reads the text its own way. A command that main() knows but this
// table lacks would run without any check of its options or surplus words.
const CommandSpec kCommands[] = {
    {"printers", 0, {}},
    {"ports", 0, {}},
    {"monitors", 0, {}},
    {"drivers", 0, {}},
    {"add-port", 1, {"host", "port", "lpr", "snmp-community", "snmp-index", "monitor"}},
    {"delete-port", 1, {}},
    {"add-monitor", 2, {}},
    {"add-driver", 1, {"driver-file", "data-file", "config-file", "help-file"}},
    {"add-printer", 1, {"port", "driver", "comment", "location", "share", "attributes", "processor", "datatype"}},
    {"delete-printer", 1, {}},
    {"pause-printer", 1, {}},
    {"resume-printer", 1, {}},
    {"purge", 1, {}},
    {"default", 1, {}},
    {"cups-offer", 1, {}},
    {"cups-withdraw", 1, {}},
    {"print", 2, {"user", "session", "document", "pages", "datatype", "reconnect", "check-wait"}},
    {"jobs", 1, {}},
    {"job", 1, {}},
    {"wait", 1, {"timeout"}},
    {"pause", 1, {}},
    {"resume", 1, {}},
    {"restart", 1, {}},
    {"cancel", 1, {}},
    {"stop", 0, {}},
};

// The result points into the static table and stays valid for the whole run; nullptr means the
// command is not known, which parse() leaves for main() to report.
const CommandSpec* commandSpec(const std::string& name) {
    for (const CommandSpec& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Asked while the arguments are still being split, when the command's own word may not have been
// seen yet. It separates an option nobody has from one that belongs to another command, which
// parse() finds later with a different message.
bool anyCommandTakes(const std::string& option) {
    for (const CommandSpec& c : kCommands)
        for (const char* o : c.options)
            if (option == o) return true;
    return false;
}

// Reads the command line; every option takes a value. Refuses options no
// command has, options of other commands and words past the command's.
Args parse(const std::vector<std::string>& in) {
    // Works in two passes: the loop splits the arguments into words and options, then the options
    // and the word count are held against the command's entry in kCommands. The second pass has to
    // wait for the end of the first, because options may stand before the command.
    Args a;
    bool optionsEnd = false;
    for (size_t i = 0; i < in.size(); ++i) {
        const std::string& arg = in[i];
        // Anything after "--", anything shorter than three characters and anything without two
        // leading dashes is a word, so "-" and "-x" are words. Of these just the first "--" is a
        // marker and is dropped; a second one is kept as a word. "print P -- --x" thus gives the
        // words print, P and --x.
        if (optionsEnd || arg.size() < 3 || arg.rfind("--", 0) != 0) {
            if (arg == "--" && !optionsEnd) {
                optionsEnd = true;
                continue;
            }
            a.positional.push_back(arg);
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        // Refused before a value is taken: whether the next argument belongs to an unknown option
        // cannot be told, so reading on would only produce misleading follow-up errors.
        if (!anyCommandTakes(name)) {
            a.error = "unknown option --" + name;
            return a;
        }
        // "--comment=" is a given option with an empty value, which is not the same as leaving the
        // option out: the command finds it in the map and does not use its default.
        if (equals != std::string::npos) {
            a.options[name] = arg.substr(equals + 1);
        } else if (i + 1 < in.size()) {
            // The next argument is the value whatever it looks like, so "--document --pages" names
            // the document "--pages". Advancing the index here keeps the value from being read
            // again as a word or option.
            a.options[name] = in[++i];
        } else {
            a.error = "--" + name + " needs a value";
            return a;
        }
    }
    // No words at all is not marked as an error here; main() tests for it and says "no command".
    if (a.positional.empty()) return a;
    const CommandSpec* spec = commandSpec(a.positional[0]);
    // An unknown command goes back without an error so that main() can name the command itself,
    // rather than this function complaining about its options.
    if (!spec) return a;
    // The map is sorted, so with several wrong options the one reported is the first by name, not
    // the first on the command line.
    for (const auto& [name, value] : a.options) {
        bool known = false;
        for (const char* o : spec->options) known = known || name == o;
        if (!known) {
            a.error = a.positional[0] + " has no option --" + name;
            return a;
        }
    }
    // The subtraction cannot wrap, since an empty list returned above. For "job 5 6" the command
    // takes 1 word and 2 are there, so the element at index 2, "6", is the one named in the
    // message.
    if (a.positional.size() - 1 > spec->maxWords)
        a.error = "unexpected argument \"" + a.positional[spec->maxWords + 1] + "\" after " + a.positional[0];
    return a;
}

// Accepts plain decimal digits only: no sign, no spaces, no 0x prefix. The limit of ten characters
// keeps the 64-bit sum from overflowing and still lets 4294967295 through; 4294967296 is also ten
// digits long and is caught by the range test at the end. Leading zeros count towards the length.
std::optional<uint32_t> number(const std::string& s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    // Must come before the cast below, which would otherwise cut the value to its low 32 bits:
    // 4294967296 would turn into 0.
    if (v > 0xFFFFFFFFu) return std::nullopt;
    return uint32_t(v);
}

// Shows the two-step call that the listings here share. The first call passes no room and learns
// the size; ERROR_INSUFFICIENT_BUFFER is then the normal answer and the second call fetches the
// records. Success on the first call means there is nothing to list, and the list stays empty.
// Should the second call fail as well, its code goes to the caller without another try. `level`
// chooses the record: 4 where names are enough, 2 for port, driver and status.
uint32_t allPrinters(uint32_t level, std::vector<PrinterInfo>& list) {
    uint32_t needed = 0, count = 0;
    list.clear();
    uint32_t rc = enumPrinters(PRINTER_ENUM_LOCAL, u"", level, nullptr, 0, &needed, &count);
    if (rc == ERROR_INSUFFICIENT_BUFFER)
        rc = enumPrinters(PRINTER_ENUM_LOCAL, u"", level, &list, needed, &needed, &count);
    return rc;
}

// A printer's jobs; none is ERROR_SUCCESS with an empty list.
uint32_t jobsOf(PrinterHandle h, std::vector<JobInfo>* list) {
    // Asks from position 0 for up to 0xFFFFFFFF jobs, so the queue is not cut short. Level 2 is
    // the record that carries the size and page count printJobLine() shows.
    uint32_t needed = 0, count = 0;
    list->clear();
    uint32_t rc = enumJobs(h, 0, 0xFFFFFFFF, 2, nullptr, 0, &needed, &count);
    if (rc == ERROR_INSUFFICIENT_BUFFER) rc = enumJobs(h, 0, 0xFFFFFFFF, 2, list, needed, &needed, &count);
    return rc;
}

// The printer a job is on (nullopt when no printer has it); fails only when
// spoolerd does not answer, so that a spooler that is away is not taken for
// a job that is not there.
uint32_t printerOfJob(uint32_t id, std::optional<std::u16string>* printer) {
    // Cleared first, so that each return without a hit leaves nullopt. The job is found by opening
    // one printer after the other and asking each for the id; callers must therefore check the
    // return code before they take nullopt as "no such job".
    printer->reset();
    std::vector<PrinterInfo> printers;
    if (const uint32_t rc = allPrinters(4, printers); rc != ERROR_SUCCESS) return rc;
    for (const auto& p : printers) {
        ScopedPrinter h;
        uint32_t rc = openPrinter(p.pPrinterName.view(), h.put());
        if (rc == RPC_S_SERVER_UNAVAILABLE) return rc;
        // A printer that does not open for another reason, such as one deleted since the listing,
        // is passed over and the search goes on with the next.
        if (rc != ERROR_SUCCESS) continue;
        uint32_t needed = 0;
        rc = getJob(h.get(), id, 1, nullptr, 0, &needed);
        if (rc == RPC_S_SERVER_UNAVAILABLE) return rc;
        // No room was offered for the record, so ERROR_INSUFFICIENT_BUFFER is the sign that the
        // job exists on this printer. Other codes mean it is not here, and the record itself is
        // not fetched: callers open the printer again and read what they need.
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            *printer = p.pPrinterName.str();
            return ERROR_SUCCESS;
        }
    }
    return ERROR_SUCCESS;
}

// A lost connection to spoolerd: the job is not deleted, spoolerd is gone.
bool spoolerLost(uint32_t rc) { return rc == RPC_S_SERVER_UNAVAILABLE || rc == ERROR_INVALID_HANDLE; }

// The end of a wait whose spoolerd went away, kept apart from fail() because the user needs to
// know that the job itself still exists. Returns the same status 3.
int spoolerStopped(uint32_t id) {
    std::fprintf(stderr,
                 "spoolctl: spoolerd stopped before job %u ended: the job was not deleted (a stopped spoolerd "
                 "keeps its spooled jobs); 'spoolctl job %u' shows it once spoolerd runs again\n",
                 id, id);
    return kSpoolerAway;
}

// The records are fetched before the header is printed, so a failure leaves stdout empty and a
// script does not take it for a list without printers.
int cmdPrinters() {
    std::vector<PrinterInfo> printers;
    if (const uint32_t rc = allPrinters(2, printers); rc != ERROR_SUCCESS) return fail("EnumPrinters", rc);
    std::printf("NAME\tPORT\tDRIVER\tSTATUS\tJOBS\tCUPS\n");
    for (const auto& p : printers) {
        // Its CUPS queue, or why it has none, as spoolerd last found it.
        std::string cups;
        // A queue state that cannot be had does not spoil the listing: the column shows "-" and
        // the other columns stand.
        if (cupsState(p.pPrinterName.view(), &cups) != ERROR_SUCCESS || cups.empty()) cups = "-";
        // The text is free-form, and a tab or line break in it would shift the columns or split
        // the row of this tab-separated listing.
        std::replace(cups.begin(), cups.end(), '\t', ' ');
        std::replace(cups.begin(), cups.end(), '\n', ' ');
        std::printf("%s\t%s\t%s\t%s\t%u\t%s\n", toUtf8(p.pPrinterName.view(), substitute).c_str(),
                    toUtf8(p.pPortName.view(), substitute).c_str(), toUtf8(p.pDriverName.view(), substitute).c_str(),
                    printerStatusText(p.Status).c_str(), p.cJobs, cups.c_str());
    }
    return 0;
}

// Every port (level 2).
uint32_t listPorts(std::vector<PortInfo>& list) {
    // When there are no ports the first call succeeds and `list` is left as it was passed in, so
    // callers hand over an empty vector.
    uint32_t needed = 0, count = 0;
    const uint32_t rc = enumPorts(u"", 2, nullptr, 0, &needed, &count);
    return rc == ERROR_INSUFFICIENT_BUFFER ? enumPorts(u"", 2, &list, needed, &needed, &count) : rc;
}

// The printer's level-2 record; nullopt when it cannot be read.
std::optional<PrinterInfo> printerInfo(PrinterHandle h) {
    PrinterInfo p;
    uint32_t needed = 0;
    // Unlike in the listings, success on the first call is not a normal answer: a printer always
    // has a record, so a call without room has to report a size. Anything but the pair "too small,
    // then success" gives nullopt, and the reason is not passed on.
    if (getPrinter(h, 2, nullptr, 0, &needed) != ERROR_INSUFFICIENT_BUFFER ||
        getPrinter(h, 2, &p, needed, &needed) != ERROR_SUCCESS)
        return std::nullopt;
    return p;
}

// The header is printed even when no port follows, so that readers of the listing can always skip
// the first line.
int cmdPorts() {
    std::vector<PortInfo> list;
    if (const uint32_t rc = listPorts(list); rc != ERROR_SUCCESS) return fail("EnumPorts", rc);
    std::printf("NAME\tMONITOR\tDESCRIPTION\n");
    for (const auto& p : list)
        std::printf("%s\t%s\t%s\n", toUtf8(p.pPortName.view(), substitute).c_str(),
                    toUtf8(p.pMonitorName.view(), substitute).c_str(),
                    toUtf8(p.pDescription.view(), substitute).c_str());
    return 0;
}

// Level 2 is asked for because it adds the library file to the monitor's name, which is what the
// second column shows.
int cmdMonitors() {
    uint32_t needed = 0, count = 0;
    std::vector<MonitorInfo> list;
    uint32_t rc = enumMonitors(u"", 2, nullptr, 0, &needed, &count);
    if (rc == ERROR_INSUFFICIENT_BUFFER) rc = enumMonitors(u"", 2, &list, needed, &needed, &count);
    if (rc != ERROR_SUCCESS) return fail("EnumMonitors", rc);
    std::printf("NAME\tLIBRARY\n");
    for (const auto& m : list)
        std::printf("%s\t%s\n", toUtf8(m.pName.view(), substitute).c_str(),
                    toUtf8(m.pDLLName.view(), substitute).c_str());
    return 0;
}

int cmdDrivers() {
    uint32_t needed = 0, count = 0;
    std::vector<DriverInfo> list;
    // Level 3 is the same record cmdAddDriver() fills in, so a driver added there shows up here
    // with its driver file.
    uint32_t rc = enumPrinterDrivers(u"", u"", 3, nullptr, 0, &needed, &count);
    if (rc == ERROR_INSUFFICIENT_BUFFER) rc = enumPrinterDrivers(u"", u"", 3, &list, needed, &needed, &count);
    if (rc != ERROR_SUCCESS) return fail("EnumPrinterDrivers", rc);
    std::printf("NAME\tDRIVER FILE\n");
    for (const auto& d : list)
        std::printf("%s\t%s\n", toUtf8(d.pName.view(), substitute).c_str(),
                    toUtf8(d.pDriverPath.view(), substitute).c_str());
    return 0;
}

// There are two ways to a port. With --monitor just the name goes to that monitor through
// AddPortEx, and the TCP/IP options are not looked at. Otherwise a full Standard TCP/IP port
// description is built here and sent to that monitor over an Xcv handle.
int cmdAddPort(const Args& a) {
    if (a.positional.size() != 2) return usage("add-port needs a port name");
    const std::u16string name = toUtf16(a.positional[1], substitute);
    if (auto m = a.options.find("monitor"); m != a.options.end()) {
        PortInfo info;
        info.pName = name;
        const uint32_t rc = addPortEx(u"", 1, info, toUtf16(m->second, substitute));
        return rc == ERROR_SUCCESS ? 0 : fail("AddPortEx", rc);
    }
    const auto host = a.options.find("host");
    if (host == a.options.end()) return usage("add-port needs --host or --monitor");
    PortData1 d;
    d.sztPortName = name;
    d.sztHostAddress = toUtf16(host->second, substitute);
    // The address field is shorter than the host field, so the host is copied into it only when it
    // is below the limit. A longer host name leaves the address empty and travels in
    // sztHostAddress alone.
    d.sztIPAddress = d.sztHostAddress.size() < MAX_IPADDR_STR_LEN ? d.sztHostAddress : std::u16string();
    const auto lpr = a.options.find("lpr");
    // The mere presence of --lpr picks the protocol, and its value becomes the queue name.
    d.dwProtocol = lpr != a.options.end() ? PROTOCOL_LPR_TYPE : PROTOCOL_RAWTCP_TYPE;
    if (lpr != a.options.end()) d.sztQueue = toUtf16(lpr->second, substitute);
    // The default has to be set after the protocol and before --port is read: 515 for LPR and 9100
    // for raw TCP, either of which --port then replaces.
    d.dwPortNumber = d.dwProtocol == PROTOCOL_LPR_TYPE ? 515 : 9100;
    if (auto p = a.options.find("port"); p != a.options.end()) {
        const auto n = number(p->second);
        // number() allows anything up to 4294967295, so the TCP range is tested here; 0 and 65536
        // are both refused.
        if (!n || *n == 0 || *n > 65535) return usage("--port needs a TCP port number");
        d.dwPortNumber = *n;
    }
    d.sztSNMPCommunity = u"public";
    if (auto c = a.options.find("snmp-community"); c != a.options.end())
        d.sztSNMPCommunity = toUtf16(c->second, substitute);
    // Stays 1 unless --snmp-index is given; there any 32-bit number is accepted, 0 included.
    d.dwSNMPDevIndex = 1;
    if (auto i = a.options.find("snmp-index"); i != a.options.end()) {
        const auto n = number(i->second);
        if (!n) return usage("--snmp-index needs a number");
        d.dwSNMPDevIndex = *n;
    }
    // The record has fields of fixed length. Testing before toBytes() makes a text that is too
    // long a usage error with status 2, and nothing has been sent to the spooler by then.
    if (!d.fits()) return usage("a name or address is too long for a Standard TCP/IP port");
    // The handle opened below is for the monitor, not a printer, and adding a port through it
    // takes the right to administer the server. Asking for it on opening means a user without that
    // right is turned away before any data is sent.
    PrinterDefaults def;
    def.DesiredAccess = SERVER_ACCESS_ADMINISTER;
    ScopedPrinter xcv;
    uint32_t rc = openPrinter(u",XcvMonitor Standard TCP/IP Port", xcv.put(), &def);
    if (rc != ERROR_SUCCESS) return fail("OpenPrinter(,XcvMonitor Standard TCP/IP Port)", rc);
    const auto bytes = d.toBytes();
    uint32_t needed = 0, status = 0;
    // Two results come back and both count: `rc` says whether the call itself went through,
    // `status` what the monitor answered to it. A port is added only when both are ERROR_SUCCESS,
    // and the messages differ so that one can tell which side refused.
    rc = xcvData(xcv.get(), u"AddPort", bytes.data(), uint32_t(bytes.size()), nullptr, 0, &needed, &status);
    if (rc != ERROR_SUCCESS) return fail("XcvData(AddPort)", rc);
    return status == ERROR_SUCCESS ? 0 : fail("AddPort", status);
}

// The printers that print to the port (a printer may have several ports).
std::vector<std::string> printersOnPort(std::u16string_view port) {
    std::vector<PrinterInfo> printers;
    std::vector<std::string> names;
    // A failed listing gives an empty result rather than an error, because the names serve just to
    // improve a message; cmdDeletePort() has a wording for that case.
    if (allPrinters(2, printers) != ERROR_SUCCESS) return names;
    for (const auto& p : printers) {
        // One printer's port field can name several ports, so it is split and each part compared,
        // without regard to case. Comparing the whole field would overlook a printer that has this
        // port beside another.
        const auto ports = splitPorts(p.pPortName.view());
        const bool uses = std::any_of(ports.begin(), ports.end(),
                                      [&](const auto& used) { return platform::text::equalsIgnoreCase(used, port); });
        if (uses) names.push_back("\"" + toUtf8(p.pPrinterName.view(), substitute) + "\"");
    }
    return names;
}

// Lets the spooler decide whether the port can go, and looks for the printers that hold it only
// after a refusal. A test made beforehand could be out of date by the time of the delete.
int cmdDeletePort(const Args& a) {
    if (a.positional.size() != 2) return usage("delete-port needs a port name");
    const std::u16string port = toUtf16(a.positional[1], substitute);
    const uint32_t rc = deletePort(u"", nullptr, port);
    // Only ERROR_BUSY needs the longer explanation below; success and the other failures end here.
    if (rc != ERROR_BUSY) return rc == ERROR_SUCCESS ? 0 : fail("DeletePort", rc);
    const auto users = printersOnPort(port);
    // The wording for when no printer was found, be it that the listing failed or that the last
    // printer left the port after the refusal. One name and several names replace it below; two
    // printers A and B read: printers "A", "B" print to it.
    std::string why = "a printer prints to it; delete that printer or give it another port first";
    if (users.size() == 1) why = "printer " + users[0] + " prints to it; delete it or give it another port first";
    if (users.size() > 1) {
        std::string list;
        for (const auto& u : users) list += (list.empty() ? "" : ", ") + u;
        why = "printers " + list + " print to it; delete them or give them another port first";
    }
    std::fprintf(stderr, "spoolctl: port \"%s\" is in use (DeletePort: error %u): %s\n", a.positional[1].c_str(), rc,
                 why.c_str());
    return 1;
}

// Fills a level-2 record from the options, with defaults for the driver, print processor and data
// type. Whether the port and the driver exist is not tested here; the spooler answers that through
// AddPrinter.
int cmdAddPrinter(const Args& a) {
    if (a.positional.size() != 2) return usage("add-printer needs a printer name");
    const auto port = a.options.find("port");
    if (port == a.options.end()) return usage("add-printer needs --port");
    PrinterInfo info;
    info.pPrinterName = toUtf16(a.positional[1], substitute);
    info.pPortName = toUtf16(port->second, substitute);
    // A fallback of nullptr leaves the field as an empty default WStr. An option given with an
    // empty value counts as given, so "--driver=" does not bring back the default driver.
    auto opt = [&](const char* key, const char* fallback) -> WStr {
        auto it = a.options.find(key);
        if (it != a.options.end()) return toUtf16(it->second, substitute);
        return fallback ? WStr(toUtf16(fallback, substitute)) : WStr();
    };
    info.pDriverName = opt("driver", "Generic / Text Only");
    info.pComment = opt("comment", nullptr);
    info.pLocation = opt("location", nullptr);
    info.pShareName = opt("share", nullptr);
    info.pPrintProcessor = opt("processor", "winprint");
    info.pDatatype = opt("datatype", "RAW");
    if (auto it = a.options.find("attributes"); it != a.options.end()) {
        const auto n = number(it->second);
        // Decimal only, as number() reads it: 64 is taken, 0x40 is refused.
        if (!n) return usage("--attributes needs a number");
        info.Attributes = *n;
    }
    // A share name turns sharing on, whatever --attributes says. The bit is added to the given
    // value, not put in its place: PRINTER_ATTRIBUTE_SHARED is 8, so "--attributes 64 --share X"
    // sends 72.
    if (!info.pShareName.empty()) info.Attributes |= PRINTER_ATTRIBUTE_SHARED;
    const uint32_t rc = addPrinter(u"", 2, info, nullptr);
    return rc == ERROR_SUCCESS ? 0 : fail("AddPrinter", rc);
}

// The shared frame of the commands that act on one printer: checks the word count, opens the
// printer with the wanted access, runs `fn` and turns its code into an exit status. The handle
// belongs to this function and ends with it, so `fn` must not keep it. `what` is the name that
// appears in the messages.
int withPrinter(const Args& a, uint32_t access, const std::string& what,
                const std::function<uint32_t(PrinterHandle)>& fn) {
    if (a.positional.size() != 2) return usage(what + " needs a printer name");
    PrinterDefaults def;
    def.DesiredAccess = access;
    ScopedPrinter h;
    uint32_t rc = openPrinter(toUtf16(a.positional[1], substitute), h.put(), &def);
    if (rc != ERROR_SUCCESS) return openFailed(a.positional[1], rc);
    rc = fn(h.get());
    return rc == ERROR_SUCCESS ? 0 : fail(what, rc);
}

int cmdAddDriver(const Args& a) {
    if (a.positional.size() != 2) return usage("add-driver needs a driver name");
    const std::string name = a.positional[1];
    std::u16string dir;
    uint32_t needed = 0;
    // The two-step size call again, this time for a single string.
    uint32_t rc = getPrinterDriverDirectory(u"", u"", 1, nullptr, 0, &needed);
    if (rc == ERROR_INSUFFICIENT_BUFFER) rc = getPrinterDriverDirectory(u"", u"", 1, &dir, needed, &needed);
    if (rc != ERROR_SUCCESS) return fail("GetPrinterDriverDirectory", rc);
    // The spooler gives the directory as a Windows-style path; the file tests below need the
    // host's own form. A path that has none is reported as invalid data instead of creating files
    // somewhere else.
    const auto native = platform::paths::toNative(dir);
    if (!native) return fail("GetPrinterDriverDirectory", ERROR_INVALID_DATA);
    // Settles one file name of the driver and creates the file empty in the driver directory when
    // it is missing. What goes into the record is the name as given or defaulted, not the native
    // path.
    auto file = [&](const char* key, const std::string& fallback) -> std::u16string {
        auto it = a.options.find(key);
        const std::string f = it != a.options.end() ? it->second : fallback;
        const auto path = *native / f;
        std::error_code ec;
        // The test for a single path element keeps the creation inside the driver directory: a
        // name with folders in it is handed on as it is and nothing is created for it. The "3"
        // folder is where the files of a version 3 driver live once installed, so a file already
        // there is not shadowed by a new empty one.
        if (platform::paths::isSinglePathElement(f) && !std::filesystem::exists(path, ec) &&
            !std::filesystem::exists(*native / "3" / f, ec)) {
            // Output the user asked for, not kept state.
            std::FILE* out = std::fopen(path.c_str(), "wb");
            // A file that cannot be created is not reported at this point; the name still goes
            // into the record, and the outcome of the command is what AddPrinterDriverEx answers.
            if (out) std::fclose(out);
        }
        return toUtf16(f, substitute);
    };
    DriverInfo d;
    // Has to agree with the "3" folder tested above and with the level of the call below.
    d.cVersion = 3;
    d.pName = toUtf16(name, substitute);
    d.pEnvironment = std::u16string(kEnvironment);
    d.pDriverPath = file("driver-file", "DRIVER.DLL");
    d.pDataFile = file("data-file", "DRIVER.DAT");
    d.pConfigFile = file("config-file", "DRIVERUI.DLL");
    // The help file has no default name, so it is left out of the record, and not created, unless
    // it was asked for.
    if (a.options.count("help-file")) d.pHelpFile = file("help-file", "");
    d.pDefaultDataType = u"RAW";
    rc = addPrinterDriverEx(u"", 3, d, APD_COPY_NEW_FILES);
    return rc == ERROR_SUCCESS ? 0 : fail("AddPrinterDriverEx", rc);
}

// Digits are taken as a uid before any account is looked up: "1000" is uid 1000 whether or not an
// account has it, and an account whose name is all digits is not found by that name. Other text
// goes through the account lookup, which gives nullopt for an unknown name.
std::optional<uint32_t> uidOf(const std::string& user) {
    if (auto n = number(user)) return n;
    return accountUid(user);
}

// Whether the printer's port belongs to the product's monitor: a job that
// leaves it has been handed to the service, which holds it until it is
// released.
bool onProductPort(PrinterHandle h) {
    // Goes from the printer to its port name, and from there to the monitor in the list of ports.
    // When either cannot be read the answer is false, and the callers then treat the queue as an
    // ordinary one.
    const auto p = printerInfo(h);
    std::vector<PortInfo> ports;
    if (!p || listPorts(ports) != ERROR_SUCCESS) return false;
    for (const auto& port : ports)
        if (platform::text::equalsIgnoreCase(port.pPortName.str(), p->pPortName.str()))
            return platform::text::equalsIgnoreCase(port.pMonitorName.str(), daemon::kProductMonitor);
    return false;
}

// The job of `spoolctl print` whose end is not known: its id (the job may
// print) and why; exit 3.
int endUnknown(uint32_t jobId, const std::string& why) {
    // The id goes to stdout because the job may exist and a script needs it to ask later. The
    // flush puts it ahead of the message when both streams end in the same file, since stdout is
    // buffered there and stderr is not.
    std::printf("%u\n", jobId);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "spoolctl: job %u: %s: whether it prints is not known ('spoolctl job %u' or 'spoolctl wait %u' "
                 "tells; print again only if it did not)\n",
                 jobId, why.c_str(), jobId, jobId);
    return kSpoolerAway;
}

// How a job that left the spooler ended, for `spoolctl print` once its
// document was ended: 0 printed (its port took it; the id is printed), 1
// deleted or dropped unprinted, 3 not known.
int endOfGoneJob(uint32_t jobId, const std::string& before) {
    uint32_t outcome = 0;
    // The job can no longer be read by GetJob, so the record spoolerd keeps of ended jobs is
    // asked. A lost connection is told apart from a missing record in the message, but both leave
    // the end unknown and give status 3.
    const uint32_t rc = jobOutcome(jobId, &outcome);
    if (spoolerLost(rc)) return endUnknown(jobId, "spoolerd stopped " + before);
    if (rc != ERROR_SUCCESS) return endUnknown(jobId, "spoolerd has no record of its end");
    // The id is printed for this outcome alone: an id on stdout with status 0 tells a script that
    // the port took the job. A deleted or dropped job prints no id here.
    if (outcome == JOB_OUTCOME_PRINTED) {
        std::printf("%u\n", jobId);
        return 0;
    }
    std::fprintf(stderr,
                 "spoolctl: job %u was %s %s (the print server refused it at its pre-spool check, it was cancelled, "
                 "or its data was not whole; the event log says which): the document is not printed\n",
                 jobId, outcome == JOB_OUTCOME_DROPPED ? "dropped" : "deleted", before.c_str());
    return 1;
}

// A job whose document spoolerd could not confirm (EndDocPrinter answered
// `rc`, such as a record it could not write for want of room): a job it
// keeps paused does not print; one its port has goes on and may print.
int endRefused(PrinterHandle h, uint32_t jobId, uint32_t rc) {
    // The error of EndDocPrinter is put into words first, since most paths below quote it; after
    // that, what GetJob says about the job decides the exit status.
    const std::string refusal = "EndDocPrinter failed: " + platform::win::describeError(rc);
    JobInfo j;
    uint32_t needed = 0;
    uint32_t got = getJob(h, jobId, 1, nullptr, 0, &needed);
    if (got == ERROR_INSUFFICIENT_BUFFER) got = getJob(h, jobId, 1, &j, needed, &needed);
    if (spoolerLost(got)) return endUnknown(jobId, refusal + ", and spoolerd stopped then");
    // The job has left the spooler in the meantime, so its recorded outcome answers the question,
    // and it can even turn out as printed with status 0.
    if (got != ERROR_SUCCESS) return endOfGoneJob(jobId, "after " + refusal);
    // Paused alone means the job sits in the spooler and goes nowhere: status 1, so that printing
    // again is right. Paused together with printing means the port already has it, so it falls
    // through to status 3 with the id.
    if ((j.Status & JOB_STATUS_PAUSED) && !(j.Status & JOB_STATUS_PRINTING)) {
        std::fprintf(stderr,
                     "spoolctl: %s; job %u is kept paused with its data and does not print ('spoolctl resume %u' "
                     "prints it, 'spoolctl cancel %u' drops it)\n",
                     refusal.c_str(), jobId, jobId, jobId);
        return 1;
    }
    return endUnknown(jobId, refusal + ", yet its port has the job and goes on with it");
}

// Whether the product's port monitors ask the service before a job spools
// (its setting "PreSpoolCheck" 1): a job may then be refused once its
// document ended. One that cannot be read counts as on.
bool preSpoolCheckOn() {
    namespace reg = platform::registry;
    reg::Key key;
    // A key that does not open counts as the check being off, and so does a missing value below.
    // Only a value that is there but fails to read, or has the wrong type or size, counts as on,
    // which costs a wait and not a job wrongly reported as taken.
    if (reg::openKey(reg::Root::localMachine(), u"SOFTWARE\\Quorvel", reg::KEY_READ, key) != ERROR_SUCCESS)
        return false;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const uint32_t rc = key.getValue(u"PreSpoolCheck", &type, data);
    if (rc == platform::win::ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS || type != reg::REG_DWORD || data.size() != 4) return true;
    uint32_t value = 0;
    // The size was tested to be 4 just above, which this copy depends on. The bytes are read in
    // the machine's own order.
    std::memcpy(&value, data.data(), 4);
    // Just the value 1 turns the check on; 0, 2 and other numbers leave it off.
    return value == 1;
}

// A job of a product queue whose document ended: the port's pre-spool check
// (the print server asked before the port takes a byte) may still refuse
// it. Waits, at most `bound` seconds, until the port took a byte of it, the
// job left the spooler, or it is kept paused. `change` was made before the
// document started, so that no byte the port took goes unseen.
int endOnProductPort(PrinterHandle h, ChangeHandle change, uint32_t jobId, uint32_t bound) {
    // The steady clock is used so that setting the system time during the wait neither stretches
    // nor cuts it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
    // Once set it stays set. It is acted on at the top of the next round, after the job has been
    // read again, so a job that vanished in between is judged by its recorded outcome.
    bool taken = false;
    for (;;) {
        JobInfo j;
        uint32_t needed = 0;
        uint32_t got = getJob(h, jobId, 1, nullptr, 0, &needed);
        if (got == ERROR_INSUFFICIENT_BUFFER) got = getJob(h, jobId, 1, &j, needed, &needed);
        if (spoolerLost(got)) return endUnknown(jobId, "spoolerd stopped before the job's port took it");
        if (got != ERROR_SUCCESS) return endOfGoneJob(jobId, "before its port took it");
        // The port has the job: either bytes of it were reported, or its status says it is
        // through. This is the one way out of the loop that goes on to print the id with status 0.
        if (taken || (j.Status & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE))) break;
        // Kept paused and not at the port is a settled state, so the wait ends. It counts as
        // success here because the document was ended properly; endRefused() gives 1 for the same
        // bits, as there the end of the document had failed.
        if ((j.Status & JOB_STATUS_PAUSED) && !(j.Status & JOB_STATUS_PRINTING)) {
            std::printf("%u\n", jobId);
            std::fflush(stdout);
            const std::string why = toUtf8(j.pStatus.view(), substitute);
            std::fprintf(stderr, "spoolctl: job %u is kept paused%s\n", jobId, why.empty() ? "" : (": " + why).c_str());
            return 0;
        }
        // Read anew in each round, since someone may pause the printer while this waits. A job
        // that has not begun to print would then sit out the whole bound for nothing, so the
        // answer "not known" is given at once.
        const auto printer = printerInfo(h);
        if (!(j.Status & JOB_STATUS_PRINTING) && printer && (printer->Status & PRINTER_STATUS_PAUSED))
            return endUnknown(jobId, "its printer is paused, and the service's pre-spool check asks the print "
                                     "server once it goes on");
        // Tested after the job was looked at, so "--check-wait 0" still reads the state once
        // before it gives up.
        if (std::chrono::steady_clock::now() >= deadline)
            return endUnknown(jobId, "its port did not take it within " + std::to_string(bound) +
                                         " s (the service's pre-spool check may still refuse it)");
        // Wakes on a change or after 500 ms, whichever is first. The short limit makes the loop
        // read the job and the printer again even when no notification comes, as for a printer
        // being paused; a quiet wait of 60 s is about 120 rounds.
        const uint32_t woken = waitForPrinterChange(change, 500);
        if (spoolerLost(woken)) return endUnknown(jobId, "spoolerd stopped before the job's port took it");
        uint32_t flags = 0;
        PrinterNotifyInfo info;
        // Each wake-up with 0 has a change to collect, and collecting it is what makes room for
        // the next. One notification can hold entries for other jobs on the queue, so the id is
        // compared along with the field, and a count of 0 bytes does not mean the port took
        // anything.
        if (woken == 0 && findNextPrinterChangeNotification(change, &flags, nullptr, &info) == ERROR_SUCCESS)
            for (const auto& d : info.aData)
                taken = taken || (d.Id == jobId && d.Field == JOB_NOTIFY_FIELD_BYTES_PRINTED && d.adwData[0] > 0);
    }
    std::printf("%u\n", jobId);
    return 0;
}

// spoolerd went away while it ended the document of job `jobId`: it may have
// kept the job (its record on disk) or not. Once it answers again (within
// `reconnect` seconds) the job, or its outcome, says which; else it is not
// known (kSpoolerAway). The job id goes to stdout whenever the job may exist.
int endUnconfirmed(uint32_t jobId, const std::u16string& document, uint32_t reconnect) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(reconnect);
    // Asked once before the loop, so a spoolerd that is already back costs no delay and
    // "--reconnect 0" still gets one try. After that it is asked every 200 ms, up to about 150
    // times in the default 30 s.
    bool back = spoolerRunning();
    while (!back && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        back = spoolerRunning();
    }
    // The shared end for each case that stays open: the id on stdout, the reason on stderr, status
    // 3.
    const auto unknown = [&](const std::string& why) {
        std::printf("%u\n", jobId);
        std::fflush(stdout);
        std::fprintf(stderr,
                     "spoolctl: spoolerd went away while it ended the document of job %u, and %s: whether it kept "
                     "the job is not known ('spoolctl job %u' or 'spoolctl wait %u' tells once it answers; print "
                     "again only if it did not)\n",
                     jobId, why.c_str(), jobId, jobId);
        return kSpoolerAway;
    };
    if (!back) return unknown("it did not answer again within " + std::to_string(reconnect) + " s");
    std::optional<std::u16string> printer;
    if (printerOfJob(jobId, &printer) != ERROR_SUCCESS) return unknown("it went away again");
    if (printer) {
        ScopedPrinter h;
        JobInfo j;
        uint32_t needed = 0;
        uint32_t rc = openPrinter(*printer, h.put());
        if (rc == ERROR_SUCCESS) rc = getJob(h.get(), jobId, 2, nullptr, 0, &needed);
        if (rc == ERROR_INSUFFICIENT_BUFFER) rc = getJob(h.get(), jobId, 2, &j, needed, &needed);
        // Finding the number is not enough, because after a restart it may have gone to a
        // different job. The document name has to match too, and the job must no longer be
        // spooling, which would mean its document was never ended.
        if (rc == ERROR_SUCCESS && j.pDocument.str() == document && !(j.Status & JOB_STATUS_SPOOLING)) {
            std::printf("%u\n", jobId);
            std::fflush(stdout);
            std::fprintf(stderr, "spoolctl: spoolerd restarted while it ended the document; it kept job %u\n",
                         jobId);
            return 0;
        }
        return unknown("another job has its number now");
    }
    // No printer has the job, so it has ended since, and the record of its end tells how.
    uint32_t outcome = 0;
    if (jobOutcome(jobId, &outcome) != ERROR_SUCCESS) return unknown("it has no record of the job's end");
    // Dropped at the restart means the job was not kept, and printing again is right: status 1 and
    // no id.
    if (outcome == JOB_OUTCOME_DROPPED) {
        std::fprintf(stderr,
                     "spoolctl: spoolerd went away while it ended job %u and dropped the job when it started "
                     "again (not whole on its disk, or its printer or data gone): the document is not printed\n",
                     jobId);
        return 1;
    }
    // Printed or deleted since then both prove that spoolerd had kept the job when it came back,
    // and that was the question; a later delete is therefore still status 0, with the message
    // saying which it was.
    std::printf("%u\n", jobId);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "spoolctl: spoolerd restarted while it ended the document; it kept job %u, which has %s since\n",
                 jobId, outcome == JOB_OUTCOME_PRINTED ? "printed" : "been deleted");
    return 0;
}

// Checks the options and the file first, then opens the printer, subscribes to changes where
// needed, and runs the document through printDocument(). What follows depends on the step at which
// that ended. From the open of the file on, each return before the data has been sent has to close
// the descriptor itself.
int cmdPrint(const Args& a) {
    if (a.positional.size() != 3) return usage("print needs a printer and a file");
    uint32_t reconnect = 30, checkWait = 60;
    // One loop reads both options, writing through the pointer into the matching variable. 0 is
    // allowed and means not to wait; 3601 is refused.
    for (auto [name, value] : {std::pair{"reconnect", &reconnect}, std::pair{"check-wait", &checkWait}}) {
        const auto r = a.options.find(name);
        if (r == a.options.end()) continue;
        const auto n = number(r->second);
        if (!n || *n > 3600) return usage(std::string("--") + name + " needs seconds (at most 3600)");
        *value = *n;
    }
    // Declared at function level so that the identity set below covers the spooler calls made
    // until cmdPrint() returns; inside the block it would end before the printer is opened.
    std::optional<CallerScope> scope;
    if (a.options.count("user") || a.options.count("session")) {
        if (::geteuid() != 0) return usage("--user and --session need root");
        CallerIdentity who;
        // Starts as the caller's own uid, so that --session without --user changes the session and
        // nothing else.
        who.uid = ::geteuid();
        if (auto u = a.options.find("user"); u != a.options.end()) {
            const auto uid = uidOf(u->second);
            if (!uid) return usage("no such user: " + u->second);
            who.uid = *uid;
        }
        if (auto s = a.options.find("session"); s != a.options.end()) {
            const auto n = number(s->second);
            if (!n) return usage("--session needs a number");
            who.sessionId = *n;
            who.logonIdLow = *n;
        }
        scope.emplace(who);
    }
    const std::string file = a.positional[2];
    // The spooler reads files and pipes; a device is refused before it is
    // opened (opening one may do something of its own), and so is a socket
    // (which no open reaches).
    struct stat st {};
    // stat follows links, so a link to a device is refused as the device is. When stat fails the
    // code goes on to open(), whose error gives the reason to the user. A pipe passes the test on
    // purpose, as the spooler reads those.
    if (::stat(file.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))) {
        std::fprintf(stderr, "spoolctl: cannot print %s: it is a %s, not a regular file\n", file.c_str(),
                     S_ISSOCK(st.st_mode) ? "socket" : S_ISCHR(st.st_mode) ? "character device" : "block device");
        return 1;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "spoolctl: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    // Opening a folder for reading succeeds, so it would otherwise fail only at the first read,
    // with the document already started. The question is put to the open descriptor, so the answer
    // is about the very file that will be sent.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        std::fprintf(stderr, "spoolctl: cannot print %s: it is a folder, not a file\n", file.c_str());
        return 1;
    }
    ScopedPrinter h;
    uint32_t rc = openPrinter(toUtf16(a.positional[1], substitute), h.put());
    if (rc != ERROR_SUCCESS) {
        ::close(fd);
        return openFailed(a.positional[1], rc);
    }
    DocInfo doc;
    auto d = a.options.find("document");
    // Without --document the last element of the path is the name: /tmp/report.ps shows in the
    // queue as report.ps.
    doc.pDocName =
        toUtf16(d != a.options.end() ? d->second : std::filesystem::path(file).filename().string(), substitute);
    if (auto t = a.options.find("datatype"); t != a.options.end()) doc.pDatatype = toUtf16(t->second, substitute);
    uint32_t pages = 0;
    if (auto p = a.options.find("pages"); p != a.options.end()) {
        const auto n = number(p->second);
        // The limit bounds the number of calls made for the pages in the callback below. The file
        // is open by now, so it is closed before the usage error.
        if (!n || *n > 100000) {
            ::close(fd);
            return usage("--pages needs a number");
        }
        pages = *n;
    }
    DocumentSteps steps;
    // Makes an empty start and end pair for each page, which tells the spooler a page count and
    // sends no data: "--pages 3" gives three pairs. The first failure ends the loop and its code
    // is handed back to printDocument().
    steps.started = [&](uint32_t) {
        uint32_t paged = ERROR_SUCCESS;
        for (uint32_t i = 0; i < pages && paged == ERROR_SUCCESS; ++i) {
            paged = startPagePrinter(h.get());
            if (paged == ERROR_SUCCESS) paged = endPagePrinter(h.get());
        }
        return paged;
    };
    // Both callbacks hold the printer handle and the descriptor by reference, so neither may be
    // closed before printDocument() has returned.
    steps.send = [&] {
        uint64_t written = 0;
        return writePrinterFromFile(h.get(), fd, &written);
    };
    // On a product queue whose jobs the pre-spool check may refuse, the bytes
    // its port takes are followed from before the document starts.
    ScopedChange change;
    // The two conditions go together: on another monitor's port no such check takes place, and
    // with the check off the port does not refuse a job this way. In both cases print returns as
    // soon as the document is ended.
    if (onProductPort(h.get()) && preSpoolCheckOn()) {
        PrinterNotifyOptions options;
        options.Types.push_back({JOB_NOTIFY_TYPE, {JOB_NOTIFY_FIELD_BYTES_PRINTED}});
        ChangeHandle made = nullptr;
        rc = findFirstPrinterChangeNotification(h.get(), PRINTER_CHANGE_JOB, 0, &options, &made);
        if (rc != ERROR_SUCCESS) {
            ::close(fd);
            return fail("FindFirstPrinterChangeNotification", rc);
        }
        // From here `change` owns the handle, which covers the many returns below. That it is set
        // also serves as the sign, after printing, that the job has to be followed.
        change.reset(made);
    }
    const DocumentResult printed = printDocument(h.get(), doc, steps);
    ::close(fd);
    // spoolerd went away while it ended the document: whether it kept the
    // job is asked once it answers again.
    if (printed.step == DocumentStep::End && printed.rc == RPC_S_SERVER_UNAVAILABLE)
        return endUnconfirmed(printed.jobId, doc.pDocName.str(), reconnect);
    // Comes after the test for a lost spoolerd, which needs the reconnect instead. An id of 0
    // means there is no job to ask about, so that case goes on to the plain failure below.
    if (printed.step == DocumentStep::End && printed.rc != ERROR_SUCCESS && printed.jobId != 0)
        return endRefused(h.get(), printed.jobId, printed.rc);
    if (printed.rc != ERROR_SUCCESS) {
        // Names the call that failed by the step reached: the start, the end, or anything in
        // between, which reads as WritePrinter.
        const bool started = printed.step != DocumentStep::Start;
        return fail(!started ? "StartDocPrinter" : printed.step == DocumentStep::End ? "EndDocPrinter" : "WritePrinter",
                    printed.rc);
    }
    if (change) return endOnProductPort(h.get(), change.get(), printed.jobId, checkWait);
    std::printf("%u\n", printed.jobId);
    return 0;
}

// The status words, and the job's own status text (why it waits or
// failed, such as "Waiting for room in the Quorvel job store") in brackets.
std::string statusWithReason(const JobInfo& j) {
    // The cast to unsigned matters where char is signed: the bytes of UTF-8 letters are 0x80 and
    // above and would be negative, so each would pass as a control character and be blanked. Byte
    // 0xC3, for one, would read as -61.
    std::string own = toUtf8(j.pStatus.view(), substitute);
    for (char& c : own)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // one line, one column
    return statusText(j.Status) + (own.empty() ? std::string() : " (" + own + ")");
}

// The seven columns have to keep the order of the header that cmdJobs() prints.
void printJobLine(const JobInfo& j) {
    std::printf("%u\t%s\t%s\t%u\t%u\t%s\t%s\n", j.JobId, toUtf8(j.pPrinterName.view(), substitute).c_str(),
                statusWithReason(j).c_str(), j.Size, j.TotalPages, toUtf8(j.pUserName.view(), substitute).c_str(),
                toUtf8(j.pDocument.view(), substitute).c_str());
}

// Gathers the jobs of each printer first and prints afterwards, so a spoolerd that stops halfway
// leaves an error and not half a list that looks complete.
int cmdJobs(const Args& a) {
    std::vector<std::u16string> printers;
    if (a.positional.size() == 2) {
        printers.push_back(toUtf16(a.positional[1], substitute));
    } else {
        std::vector<PrinterInfo> all;
        if (const uint32_t rc = allPrinters(4, all); rc != ERROR_SUCCESS) return fail("EnumPrinters", rc);
        for (const auto& p : all) printers.push_back(p.pPrinterName.str());
    }
    // A printer deleted meanwhile is left out; a spoolerd that stops is not
    // a list without jobs.
    std::vector<std::vector<JobInfo>> lists;
    for (const auto& p : printers) {
        ScopedPrinter h;
        uint32_t rc = openPrinter(p, h.put());
        // With a printer named on the command line, failing to open it is the answer. While going
        // through all of them, only a lost spoolerd ends the command.
        if (rc != ERROR_SUCCESS && (a.positional.size() == 2 || rc == RPC_S_SERVER_UNAVAILABLE))
            return openFailed(toUtf8(p, substitute), rc);
        if (rc != ERROR_SUCCESS) continue;
        lists.emplace_back();
        rc = jobsOf(h.get(), &lists.back());
        if (rc == RPC_S_SERVER_UNAVAILABLE) return fail("EnumJobs", rc);
    }
    std::printf("ID\tPRINTER\tSTATUS\tSIZE\tPAGES\tUSER\tDOCUMENT\n");
    for (const auto& list : lists)
        for (const auto& j : list) printJobLine(j);
    return 0;
}

int cmdJob(const Args& a) {
    if (a.positional.size() != 2) return usage("job needs a job id");
    const auto id = number(a.positional[1]);
    if (!id) return usage("job needs a job id");
    std::optional<std::u16string> printer;
    // Must be tested apart from the empty result below: "no job" may be said only when spoolerd
    // really answered.
    if (const uint32_t rc = printerOfJob(*id, &printer); rc != ERROR_SUCCESS) return fail("EnumPrinters", rc);
    if (!printer) {
        std::fprintf(stderr, "spoolctl: no job %u\n", *id);
        return 1;
    }
    // printerOfJob() gives a name and no handle, so the printer is opened again. The job can end
    // between the two steps; GetJob then fails and that error is shown.
    ScopedPrinter h;
    uint32_t rc = openPrinter(*printer, h.put());
    if (rc != ERROR_SUCCESS) return fail("OpenPrinter", rc);
    JobInfo j;
    uint32_t needed = 0;
    rc = getJob(h.get(), *id, 2, nullptr, 0, &needed);
    if (rc == ERROR_INSUFFICIENT_BUFFER) rc = getJob(h.get(), *id, 2, &j, needed, &needed);
    if (rc != ERROR_SUCCESS) return fail("GetJob", rc);
    // Read just for the port's name in an error's explanation. If it cannot be had, the command
    // still shows the job and the explanation goes without the port.
    const auto printerRecord = printerInfo(h.get());
    const std::string port = printerRecord ? toUtf8(printerRecord->pPortName.view(), substitute) : "";
    std::printf("id: %u\nprinter: %s\nstatus: %s (0x%x)\ndocument: %s\nuser: %s\nmachine: %s\nsize: %u\n"
                "pages: %u\npages printed: %u\npriority: %u\nposition: %u\ndatatype: %s\nsession: %u\n",
                j.JobId, toUtf8(j.pPrinterName.view(), substitute).c_str(), statusText(j.Status).c_str(), j.Status,
                toUtf8(j.pDocument.view(), substitute).c_str(), toUtf8(j.pUserName.view(), substitute).c_str(),
                toUtf8(j.pMachineName.view(), substitute).c_str(), j.Size, j.TotalPages, j.PagesPrinted, j.Priority,
                j.Position, toUtf8(j.pDatatype.view(), substitute).c_str(), j.sessionId);
    // At most one of the two lines is printed. For a job in error the reason already contains its
    // own status text if it has one, so showing both would say the same twice.
    if (const std::string reason = jobErrorReason(j, port); !reason.empty())
        std::printf("error: %s\n", reason.c_str());
    else if (!j.pStatus.view().empty())
        std::printf("status text: %s\n", toUtf8(j.pStatus.view(), substitute).c_str());
    return 0;
}

// Waits on change notifications backed by a regular look at the job. The result comes from the
// job's status while the spooler has it, and from spoolerd's record of its end once it is gone.
int cmdWait(const Args& a) {
    if (a.positional.size() != 2) return usage("wait needs a job id");
    const auto id = number(a.positional[1]);
    if (!id) return usage("wait needs a job id");
    uint32_t timeout = 600;
    if (auto t = a.options.find("timeout"); t != a.options.end()) {
        const auto n = number(t->second);
        if (!n) return usage("--timeout needs seconds");
        timeout = *n;
    }
    // A job of a product queue that left the spooler is with the service,
    // not printed.
    const char* printedText = "printed";
    // How the job ended by spoolerd's record; nullopt when it has none.
    auto finished = [&]() -> std::optional<int> {
        // Prints the outcome as well as returning it, so a caller that gets a value must return it
        // without printing again. A lost spoolerd also yields a value, status 3, and nullopt is
        // left for "no record".
        uint32_t outcome = 0;
        const uint32_t rc = jobOutcome(*id, &outcome);
        if (spoolerLost(rc)) return spoolerStopped(*id);
        if (rc != ERROR_SUCCESS) return std::nullopt;
        std::printf("%s\n", outcome == JOB_OUTCOME_PRINTED   ? printedText
                           : outcome == JOB_OUTCOME_DROPPED ? "dropped"
                                                            : "deleted");
        return outcome == JOB_OUTCOME_PRINTED ? 0 : 1;
    };
    std::optional<std::u16string> printer;
    if (const uint32_t rc = printerOfJob(*id, &printer); rc != ERROR_SUCCESS) return fail("EnumPrinters", rc);
    if (!printer) {
        // A job that ended before the wait began is not an error as long as its record is there:
        // it gives the same words and status as one that ended during the wait.
        if (auto done = finished()) return *done;
        std::fprintf(stderr, "spoolctl: no job %u\n", *id);
        return 1;
    }
    // From here on spoolerd has the job: losing spoolerd is not losing the job.
    ScopedPrinter h;
    uint32_t rc = openPrinter(*printer, h.put());
    if (spoolerLost(rc)) return spoolerStopped(*id);
    if (rc != ERROR_SUCCESS) return fail("OpenPrinter", rc);
    // Set before the loop. finished() refers to this variable, so the word it prints for a job
    // that leaves the queue later follows this choice.
    if (onProductPort(h.get())) printedText = "handed to the service, held for release";
    PrinterNotifyOptions options;
    options.Types.push_back({JOB_NOTIFY_TYPE, {JOB_NOTIFY_FIELD_STATUS}});
    ChangeHandle change = nullptr;
    // Subscribed before the job is first read in the loop. The other way round, a change between
    // the read and the subscription would go unseen.
    rc = findFirstPrinterChangeNotification(h.get(), 0, 0, &options, &change);
    if (spoolerLost(rc)) return spoolerStopped(*id);
    if (rc != ERROR_SUCCESS) return fail("FindFirstPrinterChangeNotification", rc);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    // Remembers that a printed status was seen at some time. It is needed when the job has
    // vanished and spoolerd has no record of its end.
    bool printed = false;
    // Stays 2, the status for time up, unless the loop finds the job printed.
    int result = 2;
    for (;;) {
        JobInfo j;
        uint32_t needed = 0;
        uint32_t got = getJob(h.get(), *id, 1, nullptr, 0, &needed);
        if (got == ERROR_INSUFFICIENT_BUFFER) got = getJob(h.get(), *id, 1, &j, needed, &needed);
        if (spoolerLost(got)) {
            findClosePrinterChangeNotification(change);
            return spoolerStopped(*id);
        }
        if (got == ERROR_SUCCESS) {
            printed = printed || (j.Status & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE));
            // The printed bit ends the wait. The complete bit alone is just remembered above, and
            // the loop goes on until the job is printed or gone.
            if (j.Status & JOB_STATUS_PRINTED) {
                result = 0;
                break;
            }
        } else {
            findClosePrinterChangeNotification(change);
            // The record comes first because it tells a print from a delete for certain. What the
            // loop remembered is used when there is no record: 0 if a printed status was seen,
            // else 1.
            if (auto done = finished()) return *done;
            result = printed ? 0 : 1;
            std::printf("%s\n", result == 0 ? printedText : "deleted");
            return result;
        }
        // Comes after the look at the job, so "--timeout 0" is a single check of the state.
        if (std::chrono::steady_clock::now() >= deadline) break;
        // The limit of 500 ms bounds both how late the deadline is noticed and how long a change
        // without a notification stays unseen.
        const uint32_t woken = waitForPrinterChange(change, 500);
        if (spoolerLost(woken)) {
            findClosePrinterChangeNotification(change);
            return spoolerStopped(*id);
        }
        if (woken == 0) {
            uint32_t flags = 0;
            PrinterNotifyInfo info;
            // Collecting the change clears the way for the next one. The status it carries can be
            // newer or older than what GetJob says a moment later, so a printed bit in it is kept
            // in `printed` even if the job is gone by the next round.
            if (findNextPrinterChangeNotification(change, &flags, nullptr, &info) == ERROR_SUCCESS) {
                for (const auto& d : info.aData)
                    if (d.Id == *id && (d.adwData[0] & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE))) printed = true;
            }
        }
    }
    // Both ways out of the loop by break arrive here; the returns inside it have closed the handle
    // themselves.
    findClosePrinterChangeNotification(change);
    std::printf("%s\n", result == 0 ? printedText : result == 1 ? "deleted" : "timeout");
    return result;
}

// Whether the spooler's answer to a cancel says it could not write it to disk.
bool cancelNotOnDisk(uint32_t rc) {
    // These two codes mean that the cancel took effect in the running spooler but was not
    // recorded. cmdJobControl() and the purge in main() ask this just for cancels, where that
    // difference matters.
    return rc == platform::win::ERROR_DISK_FULL || rc == platform::win::ERROR_WRITE_FAULT;
}

// What a cancel that is not on disk leaves: `jobs` (one or more) stopped
// until a restart of the spooler; `again` is what to do once there is room.
void sayCancelNotOnDisk(const std::string& jobs, bool one, const char* again) {
    // `one` picks singular or plural in three places of the sentence and has to match `jobs`: true
    // with "the job" gives "is stopped and does not print".
    std::fprintf(stderr,
                 "spoolctl: %s %s stopped and %s not print while the spooler runs, but a restart would take %s in "
                 "again; %s again once the spool folder can be written\n",
                 jobs.c_str(), one ? "is" : "are", one ? "does" : "do", one ? "it" : "them", again);
}

// Shared by pause, resume, restart and cancel, which differ in the command code and the word used
// in messages. The job's printer is looked up first because SetJob works on a printer handle.
int cmdJobControl(const Args& a, uint32_t command, const char* what) {
    if (a.positional.size() != 2) return usage(std::string(what) + " needs a job id");
    const auto id = number(a.positional[1]);
    if (!id) return usage(std::string(what) + " needs a job id");
    std::optional<std::u16string> printer;
    if (const uint32_t rc = printerOfJob(*id, &printer); rc != ERROR_SUCCESS) return fail("EnumPrinters", rc);
    if (!printer) {
        std::fprintf(stderr, "spoolctl: no job %u\n", *id);
        return 1;
    }
    ScopedPrinter h;
    uint32_t rc = openPrinter(*printer, h.put());
    if (rc != ERROR_SUCCESS) return fail("OpenPrinter", rc);
    // Level 0 without a record sends the command alone and leaves the job's fields as they are.
    rc = setJob(h.get(), *id, 0, nullptr, command);
    // Restricted to a delete, as the advice to cancel again would be wrong for the other commands.
    // The status is 1 although the job has stopped, because the cancel would not outlast a
    // restart.
    if (command == JOB_CONTROL_DELETE && cancelNotOnDisk(rc)) {
        sayCancelNotOnDisk("the cancel of job " + std::to_string(*id) + " is not on disk (" +
                               platform::win::describeError(rc) + "): the job",
                           true, "cancel it");
        return 1;
    }
    return rc == ERROR_SUCCESS ? 0 : fail("SetJob", rc);
}

int cmdCupsQueue(const Args& a, bool offer) {
    if (!offer && a.positional.size() != 2) return usage("cups-withdraw needs a printer");
    // An empty name stands for every printer not withdrawn. That is allowed for an offer only, so
    // the test above keeps a withdraw without a name from getting this far.
    const std::u16string printer = a.positional.size() == 2 ? toUtf16(a.positional[1], substitute) : std::u16string();
    bool done = false;
    std::string report;
    // `rc` says whether spoolerd carried out the request, `done` whether CUPS ended up as wanted.
    // The report is printed in both cases, to stdout when done and otherwise to stderr with status
    // 1.
    const uint32_t rc = cupsQueue(printer, offer, &done, &report);
    if (rc != ERROR_SUCCESS) return fail(offer ? "cups-offer" : "cups-withdraw", rc);
    std::fprintf(done ? stdout : stderr, "%s%s\n", done ? "" : "spoolctl: ", report.c_str());
    return done ? 0 : 1;
}

// A library that did not load as a port monitor: which of the three it was.
int cmdAddMonitor(const Args& a) {
    if (a.positional.size() != 3) return usage("add-monitor needs a name and a library");
    MonitorInfo m;
    m.pName = toUtf16(a.positional[1], substitute);
    m.pEnvironment = std::u16string(kEnvironment);
    m.pDLLName = toUtf16(a.positional[2], substitute);
    const uint32_t rc = addMonitor(u"", 2, m);
    if (rc == ERROR_SUCCESS) return 0;
    const std::string& library = a.positional[2];
    // Stays null for codes without a special text. Those go to fail(), which keeps status 3 for a
    // spoolerd that is away and the message for a refused access.
    const char* why = nullptr;
    if (rc == platform::win::ERROR_BAD_EXE_FORMAT)
        why = "the file is there but is no library (a shared object a port monitor is loaded from)";
    else if (rc == platform::win::ERROR_PROC_NOT_FOUND)
        why = "the library is no port monitor: it has neither InitializePrintMonitor2 nor InitializePrintMonitor";
    else if (rc == platform::win::ERROR_MOD_NOT_FOUND)
        why = "there is no such file (an absolute path, or a file in the system folder), or a library it needs "
              "is missing";
    if (!why) return fail("AddMonitor", rc);
    std::fprintf(stderr, "spoolctl: monitor \"%s\" not added: %s: %s (AddMonitor: error %u)\n",
                 a.positional[1].c_str(), library.c_str(), why, rc);
    return 1;
}

// One function for both uses: with a word it sets the default printer, without one it prints it.
int cmdDefault(const Args& a) {
    if (a.positional.size() == 2) {
        const uint32_t rc = setDefaultPrinter(toUtf16(a.positional[1], substitute));
        return rc == ERROR_SUCCESS ? 0 : fail("SetDefaultPrinter", rc);
    }
    std::u16string name;
    uint32_t needed = 0;
    uint32_t rc = getDefaultPrinter(nullptr, 0, &needed);
    if (rc == ERROR_INSUFFICIENT_BUFFER) rc = getDefaultPrinter(&name, needed, &needed);
    // The answer for "none set". It has to be tested before the general failure below, which would
    // show it as a missing file.
    if (rc == ERROR_FILE_NOT_FOUND) {
        std::fprintf(stderr, "spoolctl: no default printer\n");
        return 1;
    }
    if (rc != ERROR_SUCCESS) return fail("GetDefaultPrinter", rc);
    std::printf("%s\n", toUtf8(name, substitute).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    // Has to run before parse(): it takes --root out of the arguments, and since kCommands lists
    // no such option, parse() would refuse it as unknown.
    if (!platform::paths::takeRootOption(args, &error)) return usage(error);
    // Looked for ahead of parsing and of the test for a system root, so both work without a
    // command and on a machine where no root has been set up.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("spoolctl %s\n", platform::productVersion());
            return 0;
        }
    }
    if (args.empty()) return usage("no command");
    const Args a = parse(args);
    // The error comes before the test for an empty command, as parse() may stop at a bad option
    // before it reaches the command's word.
    if (!a.error.empty()) return usage(a.error);
    if (a.positional.empty()) return usage("no command");
    const std::string& cmd = a.positional[0];
    // Every command asks the spooler of a root; none makes one.
    if (std::string why; !platform::paths::rootExists(&why)) {
        // Status 1, not 3: without a root there is no spooler to be away. As this stands before
        // the comparisons, a missing root is also what an unknown command reports first.
        std::fprintf(stderr, "spoolctl: %s\n", why.c_str());
        return 1;
    }
    if (cmd == "printers") return cmdPrinters();
    if (cmd == "ports") return cmdPorts();
    if (cmd == "monitors") return cmdMonitors();
    if (cmd == "drivers") return cmdDrivers();
    if (cmd == "add-port") return cmdAddPort(a);
    if (cmd == "delete-port") return cmdDeletePort(a);
    if (cmd == "add-monitor") return cmdAddMonitor(a);
    if (cmd == "add-driver") return cmdAddDriver(a);
    if (cmd == "add-printer") return cmdAddPrinter(a);
    if (cmd == "delete-printer")
        return withPrinter(a, PRINTER_ALL_ACCESS, "DeletePrinter", [](PrinterHandle h) { return deletePrinter(h); });
    // The three differ in the command code alone and share one SetPrinter call, with level 0 and
    // no record, so the printer's settings are left untouched.
    if (cmd == "pause-printer" || cmd == "resume-printer" || cmd == "purge") {
        const uint32_t command = cmd == "pause-printer"    ? PRINTER_CONTROL_PAUSE
                                 : cmd == "resume-printer" ? PRINTER_CONTROL_RESUME
                                                           : PRINTER_CONTROL_PURGE;
        // Set inside the callback because withPrinter() hands back an exit status, from which the
        // spooler's code can no longer be told.
        bool notOnDisk = false;
        const int code = withPrinter(a, PRINTER_ALL_ACCESS, "SetPrinter", [&](PrinterHandle h) {
            const uint32_t rc = setPrinter(h, 0, nullptr, command);
            notOnDisk = command == PRINTER_CONTROL_PURGE && cancelNotOnDisk(rc);
            return rc;
        });
        // Printed after withPrinter() has reported the failed SetPrinter, so the advice follows
        // the error it explains. The exit status stays the one from there.
        if (notOnDisk) sayCancelNotOnDisk("jobs whose cancel is not on disk", false, "purge");
        return code;
    }
    if (cmd == "default") return cmdDefault(a);
    if (cmd == "cups-offer") return cmdCupsQueue(a, true);
    if (cmd == "cups-withdraw") return cmdCupsQueue(a, false);
    if (cmd == "print") return cmdPrint(a);
    if (cmd == "jobs") return cmdJobs(a);
    if (cmd == "job") return cmdJob(a);
    if (cmd == "wait") return cmdWait(a);
    if (cmd == "pause") return cmdJobControl(a, JOB_CONTROL_PAUSE, "pause");
    if (cmd == "resume") return cmdJobControl(a, JOB_CONTROL_RESUME, "resume");
    if (cmd == "restart") return cmdJobControl(a, JOB_CONTROL_RESTART, "restart");
    if (cmd == "cancel") return cmdJobControl(a, JOB_CONTROL_DELETE, "cancel");
    if (cmd == "stop") {
        // What stop is for holds already: that is no failure.
        const uint32_t rc = shutdownSpooler();
        // Caught before fail(), which would make this status 3; a script that stops the spooler
        // twice gets 0 both times.
        if (rc == RPC_S_SERVER_UNAVAILABLE) {
            std::printf("spoolerd is not running (nothing serves %s): nothing to stop\n",
                        (platform::paths::runDir() / "spooler.sock").c_str());
            return 0;
        }
        return rc == ERROR_SUCCESS ? 0 : fail("stop", rc);
    }
    // Reached because parse() lets a command without a table entry through, so that it can be
    // named here.
    return usage("unknown command \"" + cmd + "\"");
}
