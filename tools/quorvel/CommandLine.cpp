/*
 * Turns the arguments of the control program into a run record, builds its help texts and maps a
 * finished or refused run to an exit code. A caller can ask startAction first: it sends a /? line
 * to helpTopic, helpText and helpCaption, and other lines to parseCommandLine. The parser fills
 * one RunRecord from left to right, then applyValidity judges the whole record, may change its
 * message type and words the reason for a refusal. needsRelaunch, invalidExitCode and
 * finishExitCode read that record afterwards. Nothing here keeps mutable state between calls, so
 * results depend on the arguments passed in.
 */
#include "tools/quorvel/CommandLine.h"

#include <climits>
#include <initializer_list>

#include "foundation/src/pipe/ServicePipe.h"
#include "platform/process/Process.h"

namespace tools {
namespace {

// The words accepted after /?, without the slash and matched exactly. helpTopic checks typed
// topics against this list and helpPointer uses it to decide whether a command has its own help
// page, so a new command needs an entry here as well as a text in topicText.
const std::initializer_list<const char16_t*> kTopics = {
    u"install", u"setdefault", u"setactiveserver", u"delete", u"hook", u"unhook", u"update",
    u"migrate", u"migratedefaultprinter", u"cleanup", u"replaceserveruuid", u"inventory", u"all"};

// The help buffer holds 5000 characters with the terminator.
constexpr size_t kHelpBufferUnits = 5000;

// Collects help text and silently drops whatever exceeds the limit. The text is at most 4999
// characters long after each operation, and append relies on that when it computes the room left.
class HelpBuffer {
public:
    void set(const std::u16string& piece) {
        text_.clear();
        // Goes through append so that the first piece is cut to the limit too.
        append(piece);
    }
    void append(const std::u16string& piece) {
        // The subtraction is unsigned and would wrap to a huge number if text_ could grow past
        // 4999. With 4990 characters stored, room is 9, and a piece of 20 characters contributes
        // its first 9. At 4999 the room is 0 and substr yields an empty string.
        const size_t room = kHelpBufferUnits - 1 - text_.size();
        text_ += piece.substr(0, room);
    }
    HelpBuffer& operator<<(const std::u16string& piece) {
        append(piece);
        return *this;
    }
    const std::u16string& text() const { return text_; }

private:
    std::u16string text_;
};

std::u16string topicTitle(const std::u16string& topic) { return u"Quorvel.exe " + topic + u" command help.\n"; }

// Builds the page of one topic: title, blank line, description, parameters. Two topics are written
// out by hand because their parameter part differs from the common form; the others come from the
// table. A topic found in neither place yields the title line alone.
std::u16string topicText(const std::u16string& topic) {
    struct Topic {
        const char16_t* name;
        const char16_t* description;
        std::initializer_list<const char16_t*> lines;
    };
    // Static, so the table is built once, and the arrays behind the lines members live as long as
    // the table. The strings are appended as they stand, so each must bring its own line break.
    static const Topic topics[] = {
        {u"install", u"The install command installs a queue.\n",
         {u"-queuename <Quorvel queue name>\n", u"or\n", u"-uuid <Quorvel queue UUID>\n"}},
        {u"setdefault", u"The setdefault command sets default printer by name or UUID\n",
         {u"-name <printer name>\n", u"or\n", u"-uuid <Quorvel queue UUID>\n",
          u"-timeout <number of seconds to wait for printer to appear/keep monitoring>\n",
          u"-forceset sets as default even if set default has already occured for this printer/user\n"}},
        {u"setactiveserver",
         u"The setactiveserver command sets the active Quorvel server UUID (that will be used when other commands "
         u"are issued). This is only needed when the client is configured to use multiple servers.\n",
         {u"-uuid <Quorvel server UUID>\n"}},
        {u"delete", u"The delete command uninstalls a queue.\n",
         {u"-name\t\t<local Quorvel printer name>\n", u"-uuid\t\t<Quorvel queue UUID>\n",
          u"-all\t\tdeletes all Quorvel queues\n", u"-daysold\t\t<number of days>\n",
          u"-noautodelete prevents above autodeletion for a queue. Needs -name or -uuid.\n"}},
        {u"hook", u"The hook command hooks (local) Windows printer into Quorvel.\n",
         {u"-name\t\t<printer name>\n", u"-alllocal\t\thook all printers with USB/LPT/COM/DOT ports\n",
          u"-auto\t\thooks printers after first print job\n"}},
        {u"unhook", u"The unhook command unhooks printers.\n",
         {u"-name\t<printer name>\n", u"-all\tunhooks all hooked printers\n"}},
        {u"update", u"The update command updates drivers and configs.\n",
         {u"-name\t\t<printer name>\n", u"-all\t\tupdate all Quorvel printers\n",
          u"-allhooked\tupdate hooked Quorvel printers only\n"}},
        {u"migrate", u"The migrate command migrates printers to Quorvel.\n",
         {u"-normal\tinclude locally installed networked printers\n", u"-unc\tinclude UNC mapped printers\n",
          u"-quorvel\tinclude printers that are already Quorvel printers\n"}},
        {u"migratedefaultprinter",
         u"The migratedefaultprinter command restores default printer setting after migration.\n",
         {u"-force\trestore even if restore has already occured after the last migration\n"}},
        {u"cleanup", u"The cleanup command cleans up.\n",
         {u"-userregistry\tdeletes the currently logged on users Quorvel registry\n", u"\n",
          u"-installeddrivers\tuninstall unused drivers and delete Quorvel registry entries for drivers that were "
          u"installed by Quorvel\n",
          u"\n",
          u"-cacheddrivers\tdelete cached driver files and corresponding registry entries for drivers that do not "
          u"have currently installed models\n"}},
    };
    HelpBuffer b;
    b.set(topicTitle(topic));
    if (topic == u"replaceserveruuid") {
        b << u"\n" << u"The replaceserveruuid command replaces serverUUIDs on installed Quorvel queues.\n"
          << u"This command is needed when going from a using a client configured towards a single server to using "
             u"a multi-server configuration and the formerly installed client had an invalid serverUUID configured, "
             u"or the serverUUID was changed on the server.\n"
          << u"\nWhen configured towards multiple servers, the client requires correct serverUUIDs when installing "
             u"queues.\n"
          << u"\n" << u"Parameter:\n"
          << u"-uuid <UUID> Quorvel server UUIDs separated by semicolon.\n\nExample: "
             u"<olduuid1>;<newuuid1><olduuid2>;<newuuid2>\n";
        return b.text();
    }
    if (topic == u"inventory") {
        b << u"\n" << u"The inventory command sends printer inventory data to Quorvel server.\n" << u"\n"
          << u"Parameters: none.\n";
        return b.text();
    }
    for (const Topic& t : topics) {
        // Compares characters, not pointers, because topic is a std::u16string. The loop has no
        // break, so two entries with the same name would both be printed.
        if (topic != t.name) continue;
        b << u"\n" << t.description << u"\n" << u"Parameters:\n";
        for (const char16_t* line : t.lines) b << line;
    }
    return b.text();
}

// Chooses between two tab counts for the -queuename and /inventory lines of the full listing.
// Major 10 is wide whatever the other fields hold. Otherwise major 6 or above needs a nonzero
// minor and product type 1: 6.1 with type 1 is wide, while 6.0 with type 1 and 6.3 with type 3 are
// not.
bool wideLayout(const HelpLayout& l) {
    return (l.major >= 6 && l.minor != 0 && l.productType == 1) || l.major == 10;
}

// The full listing for "/? all". It shares the limit of HelpBuffer, so lines added here can push
// the end of the listing, where -wait and -verbose are explained, out of the text.
std::u16string allText(const HelpLayout& layout) {
    const bool wide = wideLayout(layout);
    HelpBuffer b;
    b.set(u"Usage:\n");
    b << u"/?\t\t\t\tdisplay this help screen\n" << u"\n";
    b << u"/install\t\t\t\tinstall queue by queue name or UUID\n"
      << (wide ? u" -queuename <QUEUENAME>\t\tQuorvel queue name\n" : u" -queuename <QUEUENAME>\tQuorvel queue name\n")
      << u" -uuid <UUID>\t\t\tQuorvel queue UUID\n" << u"\n";
    b << u"/setdefault\t\t\tset default printer by name or UUID\n"
      << u" -name <NAME>\t\t\tprinter name\n"
      << u" -uuid <UUID>\t\t\tQuorvel queue UUID\n"
      << u" -timeout <seconds>\t\twait for printer to appear/keep monitoring\n"
      << u" -force\t\t\t\tset default even if set default has already occured for this printer/user\n"
      << u"\n";
    b << u"/setactiveserver\t\t\tset the active server UUID (when using multiple Quorvel servers)\n"
      << u" -uuid <UUID>\t\t\tQuorvel server UUID\n" << u"\n";
    b << u"/delete\t\t\t\tdelete queue\n" << u" -name <NAME>\t\t\tlocal Quorvel printer name\n"
      << u" -uuid <UUID>\t\t\tQuorvel queue UUID\n" << u" -all\t\t\t\tdeletes all Quorvel queues\n"
      << u" -daysold <DAYS>\t\t\tdeletes Quorvel queues that have not been used in x-days\n"
      << u" -noautodelete\t\t\tprevents above autodeletion for a queue(needs -name or -uuid)\n" << u"\n";
    b << u"/hook\t\t\t\thooks (local) Windows printer into Quorvel\n" << u" -name <NAME>\t\t\tprinter name\n"
      << u" -alllocal\t\t\t\thook all printers with USB/LPT/COM/DOT ports\n"
      << u" -auto\t\t\t\thooks printers after first print job\n" << u"\n";
    b << u"/unhook\t\t\t\tunhook printer\n" << u" -name <NAME>\t\t\tprinter name\n"
      << u" -all\t\t\t\tunhooks all hooked printers\n" << u"\n";
    b << u"/update\t\t\t\tupdate driver and config\n" << u" -name <NAME>\t\t\tprinter name\n"
      << u" -all\t\t\t\tupdate all Quorvel printers\n" << u" -allhooked\t\t\tupdate hooked Quorvel printers only\n"
      << u"\n";
    b << u"/migrate\t\t\t\tmigrates printers to Quorvel\n"
      << u" -normal\t\t\t\tinclude locally installed networked printers\n"
      << u" -unc\t\t\t\tinclude UNC mapped printers\n"
      << u" -quorvel\t\t\t\tinclude printers that are already Quorvel printers\n" << u"\n";
    b << u"/migratedefaultprinter\t\trestore default printer after migration\n"
      << u" -force\t\t\t\trestore even if restore has already occured after the last migration\n" << u"\n";
    b << (wide ? u"/inventory\t\t\t\tsends printer inventory data to Quorvel server\n"
               : u"/inventory\t\t\tsends printer inventory data to Quorvel server\n")
      << u"\n";
    b << u"/cleanup\t\t\t\tcleans up\n"
      << u" -userregistry\t\t\tdeletes the currently logged on users Quorvel registry\n"
      << u" -installeddrivers\t\t\tuninstall unused drivers and delete Quorvel registry entries for drivers that "
         u"were installed by Quorvel\n"
      << u" -cacheddrivers\t\t\tdelete cached driver files and corresponding registry entries for drivers that do "
         u"not have currently installed models\n"
      << u"\n";
    b << u"/replaceserveruuid\t\t\treplaces serverUUIDs on installed queues\n"
      << u" -uuid <UUID>\t\t\tQuorvel server UUIDs separated by semicolon. Example: "
         u"<olduuid1>;<newuuid1>;<olduuid2>;<newuuid2>\n"
      << u"----------------------------------------" << u"\n" << u"Parameters that work on all commands:\n"
      << u" -wait\t\t\t\twait for execution to complete and return exit code\n"
      << u" -verbose\t\t\t\twait for execution to complete and display the result\n"
      << u"----------------------------------------" << u"\n"
      << u"Use one -name, -uuid or -queuename parameter per command.";
    return b.text();
}

// The page for a bare /? or an unrecognised topic. The command names are listed by hand, apart
// from kTopics and kCommands, so a new command has to be added here too.
std::u16string overviewText() {
    HelpBuffer b;
    b.set(u"Quorvel.exe /? help.\n\n");
    for (const char16_t* piece :
         {u"Commands available are:\n", u"\n", u"/install\n", u"/setdefault\n", u"/setactiveserver\n", u"/delete\n",
          u"/hook\n", u"/unhook\n", u"/update\n", u"/migrate\n", u"/migratedefaultprinter\n", u"/inventory\n",
          u"/cleanup\n", u"/replaceserveruuid\n", u"\n",
          u"To get help on a specific command, enter the command name after the /? parameter on the command line.\n",
          u"\n",
          u"To list all commands with details, enter \"all\" after the /? parameter on the command line.\n", u"\n",
          u"Commands are preceded by a / (i.e. a slash).\n", u"Command parameters are preceded by a - (i.e. a dash).\n",
          u"Some command parameters are followed by input strings, other are not.\n", u"\n",
          u"Parameters that work on all commands:\n", u"-wait\twait for execution to complete and return exit code\n",
          u"-verbose\twait for execution to complete and display the result\n"}) {
        b << piece;
    }
    return b.text();
}

// towupper of the "C" locale: a to z only.
std::u16string upperCase(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return text;
}

// Tells whether args[i] exists and can serve as the value of an option. A leading dash rules it
// out, so "-timeout -5" counts as a timeout without a value. An empty argument is accepted here;
// for a name or UUID the validity rule then treats it as not given.
bool isValueArgument(const std::vector<std::u16string>& args, size_t i) {
    return i < args.size() && !(args[i].size() > 0 && args[i][0] == u'-');
}

struct CommandEntry {
    const char16_t* name;
    uint32_t type;
    const char16_t* needs;  // what its validity rule asks for, in words
};
// Maps the typed command to its message type; the match is exact, including case. The needs text
// must be kept in step with the rule in applyValidity. It is empty for the two commands whose rule
// holds without options: they are refused only for a bad option, which has already set its own
// reason.
const CommandEntry kCommands[] = {
    {u"/install", MESSAGE_TYPE_INSTALL, u"-queuename or -uuid"},
    {u"/delete", MESSAGE_TYPE_DELETE, u"-name, -uuid, -all or -daysold with 1 or more days"},
    {u"/hook", MESSAGE_TYPE_HOOK, u"-name, -alllocal or -auto"},
    {u"/unhook", MESSAGE_TYPE_UNHOOK, u"-name or -all"},
    {u"/update", MESSAGE_TYPE_UPDATE, u"-name, -all or -alllocal"},
    {u"/migrate", MESSAGE_TYPE_MIGRATE, u"-normal (or -local), -unc or -quorvel"},
    {u"/inventory", MESSAGE_TYPE_INVENTORY, u""},
    {u"/migratedefaultprinter", MESSAGE_TYPE_MIGRATE_DEFAULT_PRINTER, u""},
    {u"/setdefault", MESSAGE_TYPE_SET_DEFAULT, u"-name or -uuid"},
    {u"/exec", MESSAGE_TYPE_EXEC, u"-command followed by two texts"},
    {u"/cleanup", MESSAGE_TYPE_CLEANUP, u"-userregistry, -registry, -installeddrivers or -cacheddrivers"},
    {u"/setactiveserver", MESSAGE_TYPE_SET_ACTIVE_SERVER, u"-uuid"},
    {u"/replaceserveruuid", MESSAGE_TYPE_REPLACE_SERVER_UUID, u"-uuid"},
};

// Where the help of a command is: "/? migrate", or --help for /exec, which
// the /? texts do not list.
std::u16string helpPointer(const std::u16string& command) {
    // The size test protects substr(1), which throws on an empty string. "/migrate" gives "quorvel
    // /? migrate"; an empty command, passed for unknown commands, ends up at the general "quorvel
    // /?".
    for (const char16_t* topic : kTopics)
        if (command.size() > 1 && command.substr(1) == topic) return u"quorvel /? " + command.substr(1);
    return command == u"/exec" ? u"quorvel --help" : u"quorvel /?";
}

// Why an argument is refused; the two words the help texts name that are
// no options say what to use instead.
std::u16string unknownArgumentText(const std::u16string& a) {
    // The empty test must come first because a[0] is read next. This case covers stray words, such
    // as a name typed after -auto, which takes no value.
    if (a.empty() || a[0] != u'-') return u"unexpected argument \"" + a + u"\"";
    if (a == u"-forceset") return u"unknown option -forceset (the option is -force)";
    if (a == u"-allhooked") return u"unknown option -allhooked (/update takes -name, -all or -alllocal)";
    return u"unknown option " + a;
}

// Runs after all options are read, since a rule may depend on any of them. It can add a refusal
// but does not lift one the parser has recorded. On a refused line it also completes
// invalidReason, so that a reason is present whenever invalid is set.
void applyValidity(RunRecord& r, bool knownCommand) {
    bool valid = false;
    if (knownCommand) switch (r.messageType) {
        case MESSAGE_TYPE_INSTALL: valid = !r.queueUuid.empty() || !r.queueName.empty(); break;
        case MESSAGE_TYPE_DELETE:
            // The order sets the precedence: -all beats -daysold, and -daysold beats a name or
            // UUID. The first two also switch the message type, so later code sees a different
            // type than the table gave. With "-daysold 0 -name X" the day count is ignored and X
            // is deleted as an ordinary queue.
            if (r.all) {
                r.messageType = MESSAGE_TYPE_DELETE_ALL;
                valid = true;
            } else if (r.days >= 1) {
                r.messageType = MESSAGE_TYPE_AUTO_DELETE;
                valid = true;
            } else {
                valid = !r.queueUuid.empty() || !r.printerName.empty();
            }
            break;
        case MESSAGE_TYPE_HOOK: valid = !r.printerName.empty() || r.allLocal || r.autoHook; break;
        case MESSAGE_TYPE_UNHOOK: valid = !r.printerName.empty() || r.all; break;
        case MESSAGE_TYPE_UPDATE: valid = !r.printerName.empty() || r.all || r.allLocal; break;
        case MESSAGE_TYPE_MIGRATE: valid = r.normal || r.unc || r.quorvel; break;
        case MESSAGE_TYPE_INVENTORY:
        case MESSAGE_TYPE_MIGRATE_DEFAULT_PRINTER: valid = true; break;
        case MESSAGE_TYPE_SET_DEFAULT: valid = !r.printerName.empty() || !r.queueUuid.empty(); break;
        // Both texts must be non-empty. The parser accepts an empty argument as a text, so that
        // case is caught here.
        case MESSAGE_TYPE_EXEC: valid = !r.command1.empty() && !r.command2.empty(); break;
        case MESSAGE_TYPE_CLEANUP:
            valid = r.userRegistry || r.registry || r.installedDrivers || r.cachedDrivers;
            break;
        case MESSAGE_TYPE_SET_ACTIVE_SERVER:
        // These two commands look at rawUuid because the parser stores their -uuid value there and
        // leaves queueUuid empty.
        case MESSAGE_TYPE_REPLACE_SERVER_UUID: valid = !r.rawUuid.empty(); break;
        default: break;
    }
    if (!valid) r.invalid = true;
    if (!r.invalid) return;
    // An unknown command is refused like an unknown option.
    if (!knownCommand) r.unknownArgument = true;
    // A reason found while reading the options is kept. Otherwise rfind with position 0 tests for
    // a leading slash: "/Hook" is reported as an unknown command with the hint about case, "hook"
    // as no command at all.
    if (r.invalidReason.empty() && !knownCommand)
        r.invalidReason = r.command.rfind(u"/", 0) == 0
                              ? u"unknown command \"" + r.command + u"\" (commands are case-sensitive)"
                              : u"\"" + r.command + u"\" is no command: the command comes first";
    // Reached with an empty reason when the command is known and its options were well formed but
    // not sufficient. A bare "/install" ends as "/install needs -queuename or -uuid; see quorvel
    // /? install".
    for (const CommandEntry& c : kCommands)
        if (r.invalidReason.empty() && r.command == c.name) r.invalidReason = r.command + u" needs " + c.needs;
    r.invalidReason += u"; see " + helpPointer(knownCommand ? r.command : std::u16string());
}

}  // namespace

// The two kinds of empty result differ: nullopt means no help was asked for, while an empty string
// means the overview. Callers must therefore test the optional and not the string.
std::optional<std::u16string> helpTopic(const std::vector<std::u16string>& args) {
    if (args.size() < 2 || args[1] != u"/?") return std::nullopt;
    // A topic counts only when it is the sole argument after /?. "/? migrate extra" and "/?
    // nonsense" both fall through to the overview instead of being refused.
    if (args.size() == 3)
        for (const char16_t* topic : kTopics)
            if (args[2] == topic) return std::u16string(topic);
    return std::u16string();
}

StartAction startAction(const std::vector<std::u16string>& args) {
    if (args.size() < 2) return StartAction::TooFewArguments;
    // Tests whether the optional holds a value, so a plain /? with its empty topic is still
    // recognised as help.
    if (helpTopic(args)) return StartAction::Help;
    return StartAction::Command;
}

std::u16string helpText(const std::u16string& topic, const HelpLayout& layout) {
    if (topic.empty()) return overviewText();
    if (topic == u"all") return allText(layout);
    return topicText(topic);
}

std::u16string helpCaption(const std::u16string& topic) {
    return topic == u"all" ? u"Quorvel command line control application" : u"Quorvel.exe";
}

// Skips args[0], the program, but does look at args[1], where the command normally stands. It
// works on the bare arguments, so it can be asked before or without a parse.
bool hasVerboseArgument(const std::vector<std::u16string>& args) {
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == u"-verbose") return true;
    return false;
}

int32_t parseNumber(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    // Takes one sign at most. In "+-5" the second sign is no digit, so the result is 0.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    int64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        any = true;
        // Stops accumulating once the value exceeds 2147483648, while the loop still walks over
        // the remaining digits. The largest value reached is 21474836489, far inside 64 bits, so a
        // digit string of any length cannot overflow. For eleven nines the value stays at
        // 9999999999 after ten digits and is clamped below.
        if (value <= static_cast<int64_t>(INT32_MAX) + 1) value = value * 10 + (text[i] - u'0');
    }
    if (!any) return 0;
    // The negative range reaches one further than the positive one: "-2147483648" is converted
    // exactly, and anything lower becomes INT32_MIN. The same digits without the sign are clamped
    // to 2147483647.
    if (negative) return value > static_cast<int64_t>(INT32_MAX) + 1 ? INT32_MIN : static_cast<int32_t>(-value);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Reads the options in one pass. Options are not checked against the command, so -force after
// /install is accepted and merely recorded. When an option with a value is repeated, the last
// value wins. A refused line still returns a full record, so callers must look at invalid before
// running it.
RunRecord parseCommandLine(const std::vector<std::u16string>& args) {
    RunRecord r;
    // Set before the loop because the loop starts at the third argument; a -verbose in the place
    // of the command still makes the refusal verbose.
    r.verbose = hasVerboseArgument(args);
    r.wait = r.verbose;
    bool known = false;
    if (args.size() >= 2) {
        r.command = args[1];
        for (const CommandEntry& c : kCommands) {
            if (r.command == c.name) {
                r.messageType = c.type;
                known = true;
            }
        }
    }
    // Must be settled before the options are read, since it decides where -uuid stores its value
    // and whether the text is upper-cased.
    const bool rawUuidCommand =
        known && (r.messageType == MESSAGE_TYPE_SET_ACTIVE_SERVER || r.messageType == MESSAGE_TYPE_REPLACE_SERVER_UUID);
    // A text option's value; marks the line invalid when it is missing.
    auto value = [&](size_t& i, std::u16string& out) {
        // On failure i stays put, so the next argument is still read as an option of its own. In
        // "/hook -name -auto" the line is marked invalid for -name, and -auto is recorded all the
        // same. The first such reason is kept.
        if (!isValueArgument(args, i + 1)) {
            r.invalid = true;
            if (r.invalidReason.empty()) r.invalidReason = args[i] + u" needs a value that does not begin with -";
            return false;
        }
        // Advances the loop's own index past the value; without that the value would be read again
        // as an unexpected argument.
        out = args[++i];
        return true;
    };
    for (size_t i = 2; i < args.size(); ++i) {
        const std::u16string& a = args[i];
        std::u16string text;
        if (a == u"-uuid") {
            if (value(i, text)) (rawUuidCommand ? r.rawUuid : r.queueUuid) = rawUuidCommand ? text : upperCase(text);
        } else if (a == u"-queuename") {
            value(i, r.queueName);
        } else if (a == u"-name") {
            value(i, r.printerName);
        } else if (a == u"-command") {
            // Takes both texts or neither. With "/exec -command one" the index does not move, so
            // "one" is read next as an unexpected argument; its reason replaces the one set here
            // and the exit code becomes 2.
            if (isValueArgument(args, i + 1) && isValueArgument(args, i + 2)) {
                r.command1 = args[i + 1];
                r.command2 = args[i + 2];
                i += 2;
            } else {
                r.invalid = true;
                if (r.invalidReason.empty()) r.invalidReason = u"-command needs two texts that do not begin with -";
            }
        } else if (a == u"-timeout") {
            // Text without leading digits is not refused: "-timeout abc" gives 0, the same as no
            // timeout.
            if (value(i, text)) r.timeout = parseNumber(text);
        } else if (a == u"-daysold") {
            // A result below 1 has the same effect as leaving the option out; see the delete rule
            // in applyValidity.
            if (value(i, text)) r.days = parseNumber(text);
        } else if (a == u"-wait") {
            r.wait = true;
        } else if (a == u"-verbose") {
            r.verbose = r.wait = true;
        } else if (a == u"-all") {
            r.all = true;
        } else if (a == u"-alllocal") {
            r.allLocal = true;
        } else if (a == u"-noautodelete") {
            r.noAutoDelete = true;
        } else if (a == u"-normal" || a == u"-local") {
            r.normal = true;
        } else if (a == u"-unc") {
            r.unc = true;
        } else if (a == u"-quorvel") {
            r.quorvel = true;
        } else if (a == u"-force") {
            r.force = true;
        } else if (a == u"-auto") {
            r.autoHook = true;
        } else if (a == u"-userregistry") {
            r.userRegistry = true;
        } else if (a == u"-registry") {
            r.registry = true;
        } else if (a == u"-installeddrivers") {
            // Sets registry as well, so code that reads registry cannot tell this option from an
            // explicit -registry.
            r.installedDrivers = r.registry = true;
        } else if (a == u"-cacheddrivers") {
            r.cachedDrivers = true;
        } else if (!r.unknownArgument) {
            // A mistyped option must not pass for a line that ran as asked.
            r.invalid = r.unknownArgument = true;
            // Overwrites a reason left by an option without a value, so the text agrees with exit
            // code 2. Further unknown arguments are skipped by the branch condition, which keeps
            // the first one in the message.
            r.invalidReason = unknownArgumentText(a);
        }
    }
    // Called for unknown commands too, because this is where they are marked invalid.
    applyValidity(r, known);
    return r;
}

// Expects a record that has been through parseCommandLine. The copy is started with -wait, so its
// own record has wait set and gets false here; this is what keeps a copy from starting another
// one.
bool needsRelaunch(const RunRecord& r) {
    if (r.wait || r.invalid) return false;
    switch (r.messageType) {
        case MESSAGE_TYPE_INSTALL:
        case MESSAGE_TYPE_REPLACE_SERVER_UUID: return true;
        case MESSAGE_TYPE_MIGRATE: return r.unc;
        // A timeout of 0, a negative one or one that was not a number leaves the command in the
        // first process.
        case MESSAGE_TYPE_SET_DEFAULT: return r.timeout >= 1;
        default: return false;
    }
}

int invalidExitCode(const RunRecord& r) { return r.unknownArgument ? 2 : 1; }

// Answer 6 (the server ignores the printer) reads "failed": it is no success.
bool isSuccessCode(uint32_t code) { return code == 1 || code == 9; }

int finishExitCode(const RunRecord& r) {
    // Without -wait or -verbose the exit code is 0 even when the run failed. With either of them,
    // a success code gives 0 before partlyDone is looked at, so 3 is returned only for a failure
    // that left something done.
    if (!r.wait || isSuccessCode(r.resultCode)) return 0;
    return r.partlyDone ? 3 : 1;
}

// Joins the arguments with single spaces and leaves out the program itself; with no further
// arguments the result is empty. Each argument is quoted on its own before joining, so that one
// containing a space can stay a single argument.
std::u16string argumentText(const std::vector<std::u16string>& args) {
    std::u16string text;
    for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1) text += u' ';
        text += platform::process::quoteArgument(args[i]);
    }
    return text;
}

}  // namespace tools
