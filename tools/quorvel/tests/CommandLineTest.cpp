/*
 * Checks the handling of the command line through direct calls, without starting the program or a
 * service. Argument lists go into parseCommandLine, and the tests read the returned RunRecord or
 * pass it on to the functions that decide on relaunch and exit code. Number parsing, help texts
 * and the quoting of a relaunch are checked by calling their functions alone. Most tests are
 * tables, so a new case is usually one more row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/src/pipe/ServicePipe.h"
#include "tools/quorvel/CommandLine.h"

namespace {

using tools::RunRecord;

// Puts a program name in front, so that the first word lands at index 1, where the command is
// looked for.
std::vector<std::u16string> line(std::initializer_list<const char16_t*> words) {
    std::vector<std::u16string> args{u"quorvel.exe"};
    for (const char16_t* w : words) args.emplace_back(w);
    return args;
}

// The type is compared only where valid is true; in the other rows it just shows which command is
// meant, with 0 where no command is recognised.
struct Case {
    std::vector<std::u16string> args;
    bool valid;
    uint32_t type;
};

// An argument the program does not know makes the line invalid with exit
// code 2, whatever else it holds; other invalid lines keep exit code 1.
TEST(QuorvelCommandLine, UnknownArgumentsAreRefusedWithExitCodeTwo) {
    struct Row {
        std::vector<std::u16string> args;
        bool unknown;
        std::u16string reason;
    };
    // The second row has two mistakes, an unknown option and a -name without a value; the unknown
    // option decides both reason and exit code. The last row is valid and so has no reason.
    const Row rows[] = {
        {line({u"/delete", u"-name", u"P", u"-wiat"}), true, u"unknown option -wiat; see quorvel /? delete"},
        {line({u"/delete", u"-wiat", u"-name"}), true, u"unknown option -wiat; see quorvel /? delete"},
        {line({u"/inventory", u"now"}), true, u"unexpected argument \"now\"; see quorvel /? inventory"},
        {line({u"/delete", u"-name"}), false, u"-name needs a value that does not begin with -; see quorvel /? delete"},
        {line({u"/delete", u"-name", u"P", u"-wait", u"-verbose"}), false, u""},
    };
    for (const Row& row : rows) {
        const RunRecord r = tools::parseCommandLine(row.args);
        EXPECT_EQ(r.unknownArgument, row.unknown) << std::string(r.invalidReason.begin(), r.invalidReason.end());
        EXPECT_EQ(r.invalidReason, row.reason);
        // The exit code is asked for only when the record is invalid; a valid one gets its code
        // from finishExitCode after the run.
        if (r.invalid) {
            EXPECT_EQ(tools::invalidExitCode(r), row.unknown ? 2 : 1);
        }
    }
}

// /delete leads to three types. -all wins over -name and -daysold, a -daysold above 0 wins over
// -name, and -daysold 0 counts as not given, so the row with -uuid is a plain delete. "-daysold x"
// reads as 0 and leaves nothing to delete, which makes the line invalid.
TEST(QuorvelCommandLine, ValidityAndMessageTypeOfEveryCommand) {
    // A word beginning with - is not taken as a value: "/hook -name -auto" is invalid although
    // "/hook -auto" is valid. In the same way "/exec -command prog -wait" still lacks its
    // arguments. Options belong to their command, so -alllocal serves /hook and /update but not
    // /unhook.
    const Case cases[] = {
        {line({u"/install", u"-uuid", u"abc"}), true, MESSAGE_TYPE_INSTALL},
        {line({u"/install", u"-queuename", u"Office"}), true, MESSAGE_TYPE_INSTALL},
        {line({u"/install"}), false, MESSAGE_TYPE_INSTALL},
        {line({u"/install", u"-name", u"Office"}), false, MESSAGE_TYPE_INSTALL},
        {line({u"/delete", u"-all", u"-name", u"P"}), true, MESSAGE_TYPE_DELETE_ALL},
        {line({u"/delete", u"-all", u"-daysold", u"30"}), true, MESSAGE_TYPE_DELETE_ALL},
        {line({u"/delete", u"-daysold", u"30", u"-name", u"P"}), true, MESSAGE_TYPE_AUTO_DELETE},
        {line({u"/delete", u"-daysold", u"x"}), false, MESSAGE_TYPE_DELETE},
        {line({u"/delete", u"-daysold", u"0", u"-uuid", u"u"}), true, MESSAGE_TYPE_DELETE},
        {line({u"/delete", u"-name", u"P"}), true, MESSAGE_TYPE_DELETE},
        {line({u"/delete"}), false, MESSAGE_TYPE_DELETE},
        {line({u"/hook", u"-name", u"P"}), true, MESSAGE_TYPE_HOOK},
        {line({u"/hook", u"-alllocal"}), true, MESSAGE_TYPE_HOOK},
        {line({u"/hook", u"-auto"}), true, MESSAGE_TYPE_HOOK},
        {line({u"/hook", u"-name"}), false, MESSAGE_TYPE_HOOK},
        {line({u"/hook", u"-name", u"-auto"}), false, MESSAGE_TYPE_HOOK},
        {line({u"/unhook", u"-all"}), true, MESSAGE_TYPE_UNHOOK},
        {line({u"/unhook", u"-alllocal"}), false, MESSAGE_TYPE_UNHOOK},
        {line({u"/update", u"-allhooked"}), false, MESSAGE_TYPE_UPDATE},
        {line({u"/update", u"-alllocal"}), true, MESSAGE_TYPE_UPDATE},
        {line({u"/update", u"-all"}), true, MESSAGE_TYPE_UPDATE},
        {line({u"/migrate"}), false, MESSAGE_TYPE_MIGRATE},
        {line({u"/migrate", u"-local"}), true, MESSAGE_TYPE_MIGRATE},
        {line({u"/migrate", u"-unc"}), true, MESSAGE_TYPE_MIGRATE},
        {line({u"/migrate", u"-quorvel"}), true, MESSAGE_TYPE_MIGRATE},
        {line({u"/inventory"}), true, MESSAGE_TYPE_INVENTORY},
        {line({u"/migratedefaultprinter"}), true, MESSAGE_TYPE_MIGRATE_DEFAULT_PRINTER},
        {line({u"/setdefault", u"-uuid", u"q"}), true, MESSAGE_TYPE_SET_DEFAULT},
        {line({u"/setdefault", u"-forceset"}), false, MESSAGE_TYPE_SET_DEFAULT},
        {line({u"/exec", u"-command", u"prog", u"args"}), true, MESSAGE_TYPE_EXEC},
        {line({u"/exec", u"-command", u"prog"}), false, MESSAGE_TYPE_EXEC},
        {line({u"/exec", u"-command", u"prog", u"-wait"}), false, MESSAGE_TYPE_EXEC},
        {line({u"/cleanup"}), false, MESSAGE_TYPE_CLEANUP},
        {line({u"/cleanup", u"-installeddrivers"}), true, MESSAGE_TYPE_CLEANUP},
        {line({u"/cleanup", u"-userregistry"}), true, MESSAGE_TYPE_CLEANUP},
        {line({u"/setactiveserver", u"-uuid", u"abc"}), true, MESSAGE_TYPE_SET_ACTIVE_SERVER},
        {line({u"/setactiveserver"}), false, MESSAGE_TYPE_SET_ACTIVE_SERVER},
        {line({u"/replaceserveruuid", u"-uuid", u"a;b"}), true, MESSAGE_TYPE_REPLACE_SERVER_UUID},
        {line({u"/replaceserveruuid", u"-uuid"}), false, MESSAGE_TYPE_REPLACE_SERVER_UUID},
        {line({u"/INSTALL", u"-uuid", u"abc"}), false, 0},
        {line({u"-verbose"}), false, 0},
        {line({u"install", u"-uuid", u"abc"}), false, 0},
    };
    for (const Case& c : cases) {
        std::string text;
        // The words are joined only to name the failing row; the characters are plain ASCII, so
        // narrowing them loses nothing.
        for (const auto& a : c.args) text += std::string(a.begin(), a.end()) + " ";
        const RunRecord r = tools::parseCommandLine(c.args);
        EXPECT_EQ(!r.invalid, c.valid) << text;
        if (c.valid) {
            EXPECT_EQ(r.messageType, c.type) << text;
        }
    }
}

TEST(QuorvelCommandLine, OptionValues) {
    RunRecord r =
        tools::parseCommandLine(line({u"/install", u"-uuid", u"abc-9f", u"-queuename", u"Q", u"-name", u"P"}));
    // A queue's UUID is upper-cased and rawUuid stays empty, which is how commandOf knows to send
    // queueUuid.
    EXPECT_EQ(r.queueUuid, u"ABC-9F");
    EXPECT_TRUE(r.rawUuid.empty());
    EXPECT_EQ(r.queueName, u"Q");
    EXPECT_EQ(r.printerName, u"P");
    EXPECT_FALSE(r.wait);

    r = tools::parseCommandLine(line({u"/setactiveserver", u"-uuid", u"abc"}));
    // A server's UUID is kept as typed, because runSetActiveServer looks it up and writes it in
    // that form.
    EXPECT_EQ(r.rawUuid, u"abc");
    EXPECT_TRUE(r.queueUuid.empty());

    // A later repetition replaces an earlier value; -verbose sets wait too.
    r = tools::parseCommandLine(line({u"/delete", u"-daysold", u"30", u"-daysold", u"7days", u"-verbose"}));
    // "7days" gives 7: reading stops at the first character that is no digit.
    EXPECT_EQ(r.days, 7);
    EXPECT_TRUE(r.verbose);
    EXPECT_TRUE(r.wait);
    // The parser sets this text in advance. It is what the user sees when /migrate -unc finds no
    // connection and no request replaces it.
    EXPECT_EQ(r.resultText, u"Nothing to do");

    r = tools::parseCommandLine(line({u"/exec", u"-command", u"run", u"a b", u"-wait"}));
    EXPECT_EQ(r.command1, u"run");
    // A single argument with a blank in it stays one text, and the -wait after it is still read as
    // an option.
    EXPECT_EQ(r.command2, u"a b");
    EXPECT_TRUE(r.wait);

    r = tools::parseCommandLine(line({u"/cleanup", u"-installeddrivers", u"-cacheddrivers", u"-bogus"}));
    // Set although no option on the line names the registry: asking for the drivers includes it.
    EXPECT_TRUE(r.registry);
    EXPECT_TRUE(r.installedDrivers);
    EXPECT_TRUE(r.cachedDrivers);
    EXPECT_TRUE(r.invalid);  // the options are read, and -bogus refused
    EXPECT_TRUE(r.unknownArgument);

    r = tools::parseCommandLine(line({u"/migrate", u"-normal", u"-unc", u"-quorvel", u"-noautodelete", u"-force"}));
    // The switches of /migrate add up and do not exclude one another.
    EXPECT_TRUE(r.normal && r.unc && r.quorvel && r.noAutoDelete && r.force);
}

// Leading blanks and a sign are accepted, text without leading digits gives 0, and a number too
// large stops at the int32_t limit: 99999999999 becomes INT32_MAX and does not wrap around.
TEST(QuorvelCommandLine, NumbersAsTheCLibraryReadsThem) {
    const std::pair<const char16_t*, int32_t> cases[] = {
        {u"30", 30},          {u"  12x", 12},       {u"x12", 0},          {u"", 0},
        {u"+5", 5},           {u"-5", -5},          {u"2147483647", INT32_MAX},
        {u"99999999999", INT32_MAX},                {u"-99999999999", INT32_MIN},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(tools::parseNumber(text), value)
            << std::string(text, text + std::char_traits<char16_t>::length(text));
}

TEST(QuorvelCommandLine, HelpTopicsAndOverview) {
    using tools::StartAction;
    EXPECT_EQ(tools::startAction({u"quorvel.exe"}), StartAction::TooFewArguments);
    EXPECT_EQ(tools::startAction(line({u"/?"})), StartAction::Help);
    EXPECT_EQ(tools::helpTopic(line({u"/?", u"install"})).value(), u"install");
    // An unknown topic or a surplus word gives the empty topic, which stands for the overview. No
    // value at all means that the line is no request for help, as when /? follows a command.
    EXPECT_EQ(tools::helpTopic(line({u"/?", u"bogus"})).value(), u"");
    EXPECT_EQ(tools::helpTopic(line({u"/?", u"install", u"more"})).value(), u"");
    EXPECT_FALSE(tools::helpTopic(line({u"/install", u"/?"})));

    const tools::HelpLayout win10;
    const std::u16string install = tools::helpText(u"install", win10);
    EXPECT_EQ(install,
              u"Quorvel.exe install command help.\n\nThe install command installs a queue.\n\nParameters:\n"
              u"-queuename <Quorvel queue name>\nor\n-uuid <Quorvel queue UUID>\n");
    EXPECT_EQ(tools::helpText(u"inventory", win10),
              u"Quorvel.exe inventory command help.\n\nThe inventory command sends printer inventory data to Quorvel "
              u"server.\n\nParameters: none.\n");
    EXPECT_EQ(tools::helpCaption(u"all"), u"Quorvel command line control application");
    EXPECT_EQ(tools::helpCaption(u""), u"Quorvel.exe");
    const std::u16string overview = tools::helpText(u"", win10);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(overview.rfind(u"Quorvel.exe /? help.\n\nCommands available are:\n", 0), 0u);

    // Two lines of the listing depend on the version.
    const std::u16string all10 = tools::helpText(u"all", win10);
    EXPECT_NE(all10.find(u" -queuename <QUEUENAME>\t\tQuorvel queue name\n"), std::u16string::npos);
    EXPECT_NE(all10.find(u"/inventory\t\t\t\tsends"), std::u16string::npos);
    // Version 6.0 with product type 3, a server. Both lines checked below have one tab less than
    // in the default layout.
    tools::HelpLayout server2008{6, 0, 3};
    const std::u16string allOld = tools::helpText(u"all", server2008);
    EXPECT_NE(allOld.find(u" -queuename <QUEUENAME>\tQuorvel queue name\n"), std::u16string::npos);
    EXPECT_NE(allOld.find(u"/inventory\t\t\tsends"), std::u16string::npos);
    EXPECT_LT(all10.size(), 5000u);
    // The last 20 characters are compared: the phrase has 22, and substr(2) drops its first two.
    // This also shows that no newline follows.
    EXPECT_EQ(all10.substr(all10.size() - 20), std::u16string(u"parameter per command.").substr(2));
}

TEST(QuorvelCommandLine, RelaunchAndExitCodes) {
    // The commands that may take long are handed to a detached copy unless -wait is given. That
    // exception is also what stops the copy from starting another one.
    EXPECT_TRUE(tools::needsRelaunch(tools::parseCommandLine(line({u"/install", u"-uuid", u"a"}))));
    EXPECT_FALSE(tools::needsRelaunch(tools::parseCommandLine(line({u"/install", u"-uuid", u"a", u"-wait"}))));
    EXPECT_TRUE(tools::needsRelaunch(tools::parseCommandLine(line({u"/replaceserveruuid", u"-uuid", u"a"}))));
    EXPECT_TRUE(tools::needsRelaunch(tools::parseCommandLine(line({u"/migrate", u"-unc"}))));
    EXPECT_FALSE(tools::needsRelaunch(tools::parseCommandLine(line({u"/migrate", u"-normal"}))));
    // A timeout above 0 makes /setdefault sleep between tries, so it counts as long; with 0 it
    // tries once and stays in this process.
    EXPECT_TRUE(
        tools::needsRelaunch(tools::parseCommandLine(line({u"/setdefault", u"-name", u"P", u"-timeout", u"1"}))));
    EXPECT_FALSE(
        tools::needsRelaunch(tools::parseCommandLine(line({u"/setdefault", u"-name", u"P", u"-timeout", u"0"}))));
    EXPECT_FALSE(tools::needsRelaunch(tools::parseCommandLine(line({u"/hook", u"-auto"}))));

    // One record serves for all codes. Without wait the exit code is 0 whatever came back. With
    // it, 1 and 9 give 0 and the others 1, including the 0 that runSetDefault leaves when the
    // default was set before.
    RunRecord r;
    for (uint32_t code : {0u, 1u, 2u, 4u, 6u, 9u, 12u}) {
        r.resultCode = code;
        r.wait = false;
        EXPECT_EQ(tools::finishExitCode(r), 0) << code;
        r.wait = true;
        // 6 (the server ignores the printer) reads "failed" and is a failure.
        EXPECT_EQ(tools::finishExitCode(r), (code == 1 || code == 9) ? 0 : 1) << code;
    }
    // The program name is left out, and a value with a blank is quoted so that the relaunched copy
    // reads it as one argument again.
    EXPECT_EQ(tools::argumentText(line({u"/install", u"-queuename", u"Big Office", u"-uuid", u"a"})),
              u"/install -queuename \"Big Office\" -uuid a");
}

}  // namespace
