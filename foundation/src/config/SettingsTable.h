#pragma once
// The settings of HKLM "SOFTWARE\Quorvel" in one table: name (the registry
// value), type, rule (what missing, 0 and values outside the range give),
// range, default, unit, when it is read, and a line for the settings page.
// The print spooler's rows name their key (`key`); spoolerd reads them
// itself (platform/spooler/daemon), the table gives them their page entry.
// The product's port monitor reads its rows of kPortMonitorKey in the key
// the spooler names when it loads the monitor (readAt).
// regReadConfig and the service object read their rows in one loop each;
// every other reader reads its row with the functions below, and the
// settings page quorvel-settings(5) is made from the table at build time.
//
// A new setting: one row here (with its description), then its reader.
//
// On failure: nothing throws; a value of the wrong type or outside its range
// is reported in words (CregistryClient::reportRefusedSetting) and reads as
// the row's rule says.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace client::settings {

enum class Type : uint8_t {
    Number,    // REG_DWORD
    Switch,    // REG_DWORD, on when not 0
    Text,      // REG_SZ
    Utf8Text,  // REG_SZ, kept as UTF-8
};

enum class Rule : uint8_t {
    AsRead,        // as stored; missing is 0, off or empty
    OrDefault,     // missing or 0 (empty) gives the default
    InRange,       // missing or 0 gives the default; outside low..high is refused: the default
    Bounded,       // as stored (missing is 0); outside low..high is refused: the default
    Timeout,       // 0xFFFFFFFF is no limit (0); missing or 0 gives the default
    ListenerPort,  // 0 is no listener (`unit` names it); above 65535 is refused: 0
    Required,      // missing, 0 or empty stops the start
    RequiredPort,  // Required, and above 65535 is refused and stops the start
    UpTo,          // missing gives the default, 0 is 0; above `high` is refused: `high`
    Documented,    // as stored; above `high` is named (the page says what it does) and kept
    // Rules of regReadConfig's own rows (ConfigReader.cpp).
    DriverFolder,   // "" or "CommonAppDataFolder": the common folder's; made when missing
    TempFolder,     // "" or "UseDefaultTempDirectory": the system's
    DefaultServer,  // Required; the server's ip and port are read and checked with it
    IntervalMs,     // 0 gives testPrintInterval (seconds) x 1000
    UnlessNoDumps,  // not read (off) when MdumpType is 0xFFFFFFFF
};

enum class When : uint8_t {
    Start,         // when the service starts
    PerUse,        // each time it is needed
    Tray,          // when the tray program starts
    TrayAndStart,  // the tray program and the service, each when it starts
    Search,        // when the printer search opens
    Monitor,       // when the spooler loads the port monitors
    Kept,          // written by the package or the programs
};

// Who reads the row when the service starts.
enum class Reader : uint8_t {
    Config,   // regReadConfig, in table order
    Service,  // the service object's constructor, after regReadConfig
    Own,      // its own reader, where it is used
};

struct Setting {
    std::u16string_view name;
    Type type;
    Rule rule;
    When when;
    Reader reader;
    uint32_t low = 0;
    uint32_t high = 0xFFFFFFFFu;
    uint32_t fallback = 0;              // the default of a number
    std::string_view unit = {};         // of a number ("seconds"); of a ListenerPort: the listener
    std::string_view defaultText = {};  // the default as the page says it, where the numbers do not
    std::string_view description = {};  // man(7) text: what it does
    std::u16string_view key = {};       // below HKLM; empty: "SOFTWARE\Quorvel"
};

inline constexpr std::u16string_view kSpoolerKey = u"SYSTEM\\CurrentControlSet\\Control\\Print";
inline constexpr std::u16string_view kPortMonitorKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel";

inline constexpr std::array kTable = std::to_array<Setting>({
    // ---- regReadConfig, in the order it reads them ----
    {u"preInstallExec", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "run the driver package's pre-install command when a queue is installed"},
    {u"postInstallExec", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "run the driver package's post-install command when a queue is installed"},
    {u"preInstallExecTimeout", Type::Number, Rule::AsRead, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 0,
     "milliseconds", "0 (no limit)", "how long the pre-install command may run"},
    {u"postInstallExecTimeout", Type::Number, Rule::AsRead, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 0,
     "milliseconds", "0 (no limit)", "how long the post-install command may run"},
    {u"ClientPort", Type::Number, Rule::RequiredPort, When::Start, Reader::Config, 1, 65535, 0, {}, {},
     "the TCP port on which the service takes the print server's commands (release, delete, queue updates). "
     "It listens on all addresses and accepts commands only from the addresses of configured servers; open it "
     "in the firewall for the print server"},
    {u"RAWListenPort", Type::Number, Rule::ListenerPort, When::Start, Reader::Config, 0, 65535, 0, "RAW listener",
     {}, "a TCP port on which the service takes raw print data as a printer would"},
    {u"testPrintIntervalms", Type::Number, Rule::IntervalMs, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 0,
     "milliseconds", "0 (testPrintInterval)", "the service prints a test job this often"},
    {u"testPrintInterval", Type::Number, Rule::AsRead, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 0, "seconds",
     "0 (off)", "as \\fBtestPrintIntervalms\\fR, in seconds, when that is 0"},
    {u"testPrintQueueUUID", Type::Text, Rule::OrDefault, When::Start, Reader::Config, 0, 0, 0, {}, "TEST",
     "the queue of the test job"},
    {u"jobDataDir", Type::Text, Rule::Required, When::Start, Reader::Config, 0, 0, 0, {},
     "C:\\eProgramData\\eQuorvel\\ejobs (set by the package)",
     "the folder of the held jobs and the job store, below the system root (\\fIdrives/c/...\\fR)"},
    {u"DriverDirectory", Type::Text, Rule::DriverFolder, When::Start, Reader::Config, 0, 0, 0, {},
     "CommonAppDataFolder (the common application-data folder's Quorvel Technologies\\eQuorvel "
     "Client\\edriverpackages)",
     "where driver packages are unpacked; the folder is made when missing"},
    {u"TempDir", Type::Text, Rule::TempFolder, When::Start, Reader::Config, 0, 0, 0, {},
     "UseDefaultTempDirectory (the system's temporary folder)", "the folder for temporary files"},
    {u"LocaleName", Type::Text, Rule::AsRead, When::Start, Reader::Config, 0, 0, 0, {}, "empty (the system's)",
     "the locale announced to the server"},
    {u"DefaultServer", Type::Text, Rule::DefaultServer, When::Start, Reader::Config, 0, 0, 0, {}, {},
     "the UUID of the print server (a key below \\fBServers\\fR) that jobs are announced to"},
    {u"ClientMode", Type::Number, Rule::Bounded, When::Start, Reader::Config, 0, 0xFFFF, 0, {}, {},
     "the client mode announced to the server with each job"},
    {u"RedundancyMode", Type::Number, Rule::Documented, When::Start, Reader::Config, 0, 2, 0, {}, {},
     "what becomes of a job when the print server cannot be reached: 0 it is printed without the server (on "
     "the queue's own printer; a follow-print queue asks the user for a printer), 1 and 2 it is dropped (2 also "
     "for jobs held in the spooler). Each case is an event-log entry. A value above 2 is dropped as with 1 by "
     "the service and counts as 2 in the port monitors' pre-spool check"},
    {u"Unattended", Type::Number, Rule::AsRead, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 0, {}, {},
     "queue installations run without questions to the user"},
    {u"HandoffPort", Type::Number, Rule::ListenerPort, When::Start, Reader::Config, 0, 65535, 0,
     "hand-over listener", {},
     "the TCP port on which other workstations hand over jobs (follow print). Any peer may connect; what it "
     "sends is confined and bounded. Open it for the other workstations when used; equal to "
     "\\fBClientPort\\fR it is off"},
    {u"pipeSDDL", Type::Text, Rule::AsRead, When::Start, Reader::Config, 0, 0, 0, {},
     "empty (root and every local user may connect, each to their own jobs)",
     "the access rules of the service pipe, in SDDL"},
    {u"productVersion", Type::Text, Rule::AsRead, When::Kept, Reader::Config, 0, 0, 0, {}, {},
     "the installed version, announced to the server"},
    {u"ServerReplyTimeout", Type::Number, Rule::AsRead, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 0, "seconds",
     "0 (no limit)", "how long a held job waits for the server's answer before it is printed without the server"},
    {u"printDivertTargetDirectory", Type::Text, Rule::AsRead, When::Start, Reader::Config, 0, 0, 0, {},
     "empty (off)", "a folder that receives a copy of each job instead of a printer (for tests)"},
    {u"HandOverPreference", Type::Number, Rule::Bounded, When::Start, Reader::Config, 0, 0xFF, 0, {}, {},
     "the hand-over preference announced to the server"},
    {u"RemoveLocalPrinterRights", Type::Number, Rule::AsRead, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 0, {},
     {}, "installed queues are closed to changes by ordinary users"},
    {u"alwaysSendDriverID", Type::Utf8Text, Rule::AsRead, When::Start, Reader::Config, 0, 0, 0, {}, {},
     "a driver identity announced with every job instead of the queue's own"},
    {u"alwaysSendConfigID", Type::Utf8Text, Rule::AsRead, When::Start, Reader::Config, 0, 0, 0, {}, {},
     "a configuration identity announced with every job instead of the queue's own"},
    {u"PrintSendTimeout", Type::Number, Rule::Timeout, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 3600,
     "seconds", {},
     "how long a raw or IPP transfer may wait for a printer that takes no data: the transfer is broken off "
     "when the printer has taken nothing for this long. A transfer that moves is not limited, however long it "
     "takes"},
    {u"PrintLPRProtocolSendTimeout", Type::Number, Rule::Timeout, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 30,
     "seconds", {}, "send time-out of an LPR transfer"},
    {u"PrintLPRProtocolReceiveTimeout", Type::Number, Rule::Timeout, When::Start, Reader::Config, 0, 0xFFFFFFFFu,
     30, "seconds", {}, "receive time-out of an LPR transfer"},
    {u"PrintCloseSocketTimeout", Type::Number, Rule::Timeout, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 10,
     "seconds", {}, "how long a printer connection may take to close"},
    {u"LogError", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "the service's own errors are written to the event log (and the journal). A job that cannot be announced, "
     "is dropped, is printed without the server or fails to print, and any failed start, are written whatever "
     "the three Log switches say"},
    {u"LogWarning", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "the service's own warnings are written to the event log (and the journal)"},
    {u"LogInformational", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "one line per step of each job's life (captured, announced, held, released, printed, deleted) is written "
     "to the event log (and the journal)"},
    {u"Retries", Type::Number, Rule::Bounded, When::Start, Reader::Config, 0, 2147483647, 0, {}, {},
     "how often a request to the server on the print path is tried again (the pause starts at 500 ms and "
     "doubles, up to a minute); the result of a job handed over to another workstation is sent again at most "
     "127 times"},
    {u"HandoverGetAck", Type::Number, Rule::Bounded, When::Start, Reader::Config, 0, 0xFF, 0, {}, {},
     "not 0: a handed-over job's result to the server waits for the server's acknowledgement, and a missing "
     "one is tried again"},
    {u"MdumpType", Type::Number, Rule::AsRead, When::Start, Reader::Config, 0, 0xFFFFFFFFu, 0, {}, {},
     "the kind of crash dump written when a program crashes; 0xFFFFFFFF writes none"},
    {u"CrashTest", Type::Switch, Rule::UnlessNoDumps, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "the service crashes on purpose once started (to test crash dumps and restarts); off when "
     "\\fBMdumpType\\fR is 0xFFFFFFFF"},
    {u"RequestGuestPrint", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "print requests ask the server for guest printing"},
    {u"bidiPort", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "queues use ports named by the printer with the Standard TCP/IP monitor (bidirectional) instead of the "
     "product's ports; applied by the port migration at start"},
    {u"bidiPortLoopback", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "with \\fBbidiPort\\fR, the server's printer settings are not written to the port"},
    {u"revertToUuidPorts", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "the port migration at start moves queues back to the product's ports named by the queue UUID"},
    {u"bidiPortOnFollowPrint", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "as \\fBbidiPort\\fR for follow-print queues"},
    {u"RestrictNetworkPrinterRights", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "network printers get restricted rights when installed"},
    {u"PrinterAttributeQueued", Type::Switch, Rule::AsRead, When::Start, Reader::Config, 0, 1, 0, {}, {},
     "installed queues get the spooler's \"queued\" attribute"},

    // ---- the service object, after regReadConfig ----
    {u"ShowRedundancyFollowPrintSuccessBalloon", Type::Switch, Rule::AsRead, When::Start, Reader::Service, 0, 1, 0,
     {}, {}, "the tray shows a message when a follow-print job printed without the server succeeded"},
    {u"ShowRedundancyFollowPrintFailureBalloon", Type::Switch, Rule::AsRead, When::Start, Reader::Service, 0, 1, 0,
     {}, {}, "the tray shows a message when a follow-print job printed without the server failed"},
    {u"MaxListenerConnections", Type::Number, Rule::OrDefault, When::Start, Reader::Service, 0, 0xFFFFFFFFu, 64,
     "connections", {},
     "connections served at once per listener. While every connection keeps up with "
     "\\fBMinListenerDataRate\\fR, more are taken, up to twice this number"},
    {u"MaxHandoverFileMB", Type::Number, Rule::OrDefault, When::Start, Reader::Service, 0, 0xFFFFFFFFu, 512, "MiB",
     {}, "the largest job a workstation may hand over"},
    {u"MaxHandoverTotalMB", Type::Number, Rule::OrDefault, When::Start, Reader::Service, 0, 0xFFFFFFFFu, 2048,
     "MiB", {}, "all handed-over jobs together"},
    {u"ListenerReceiveTimeout", Type::Number, Rule::InRange, When::Start, Reader::Service, 1, 600, 10, "seconds", {},
     "how long a connection on the ports above may stay silent before it is closed"},
    {u"MaxHandoffConnectionsPerAddress", Type::Number, Rule::InRange, When::Start, Reader::Service, 1, 65535, 8,
     "connections", {}, "connections at once from one address to \\fBHandoffPort\\fR"},
    {u"MinHandoverDataRateKB", Type::Number, Rule::InRange, When::Start, Reader::Service, 1, 1048576, 64,
     "KB per second", {},
     "the least rate of a hand-over's transfer; a transfer not whole by \\fBListenerReceiveTimeout\\fR plus its "
     "announced size at this rate is cut off and its share of \\fBMaxHandoverTotalMB\\fR given back"},
    {u"MinListenerDataRate", Type::Number, Rule::InRange, When::Start, Reader::Service, 1, 65536, 4,
     "bytes per second", {},
     "the least rate at which a connection on the ports above must send; each byte received extends its wait by "
     "its share, and a full listener gives up the slowest connection that falls behind"},
    {u"MaxHandoverJobs", Type::Number, Rule::InRange, When::Start, Reader::Service, 1, 100000, 1000, "jobs", {},
     "handed-over jobs held and being received at once"},

    // ---- read by their own readers ----
    {u"MonitorJobs", Type::Switch, Rule::AsRead, When::Start, Reader::Own, 0, 1, 0, {}, {},
     "jobs of printers that are not queues of the product are watched too"},
    {u"jobExistOnServerCheckAge", Type::Number, Rule::AsRead, When::Start, Reader::Own, 0, 0xFFFFFFFFu, 0,
     "seconds", "0 (off); values below 3600 count as 3600",
     "the age after which the service asks the server whether a held job still exists"},
    {u"ClientUniqueIdList", Type::Text, Rule::AsRead, When::Start, Reader::Own, 0, 0, 0, {}, "empty (none)",
     "the sources of this workstation's identity at the server, tried in order and separated by \";\": "
     "ComputerDomainAccountSID (CDASID), MachineSID (MSID), MachineGUID (MGUID), CreatedUUID (CREATED)"},
    {u"ReplaceServerUUID", Type::Text, Rule::AsRead, When::Start, Reader::Own, 0, 0, 0, {}, "empty (off)",
     "a server UUID that the queues are moved to, once (see \\fBReplacedServerUUID\\fR)"},
    {u"ServerPrintTimeout", Type::Number, Rule::Bounded, When::PerUse, Reader::Own, 0, 0xFFFF, 0, "seconds",
     "0 (no limit)",
     "how long a held job waits to be released before it is printed without the server; the time counts while "
     "the service runs and the machine is awake, whatever steps the wall clock makes"},
    {u"EnablePeerVerification", Type::Switch, Rule::AsRead, When::PerUse, Reader::Own, 0, 1, 0, {}, {},
     "TLS connections (IPP over TLS) check the peer's certificate and host name"},
    {u"PortDeleteJobOnSpoolDone", Type::Switch, Rule::AsRead, When::PerUse, Reader::Own, 0, 1, 0, {}, {},
     "the product's port monitor deletes the spooler's job once it is handed over (instead of marking it sent)"},
    {u"PlainTextAuthDomain", Type::Text, Rule::AsRead, When::PerUse, Reader::Own, 0, 0, 0, {}, {},
     "the domain added to a user name signed in with a password (a user's own value wins)"},
    {u"TrayIconMode", Type::Number, Rule::AsRead, When::Tray, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, {},
     "how the tray icon is shown"},
    {u"ShowTrayMenuLogout", Type::Switch, Rule::AsRead, When::Tray, Reader::Own, 0, 1, 0, {}, {},
     "the tray menu offers to log out"},
    {u"ShowTrayMenuSelfService", Type::Switch, Rule::AsRead, When::Tray, Reader::Own, 0, 1, 0, {}, {},
     "the tray menu offers the self-service page"},
    {u"ShowTrayMenuStartQuorvelSearch", Type::Switch, Rule::AsRead, When::Tray, Reader::Own, 0, 1, 0, {}, {},
     "the tray menu offers the printer search"},
    {u"ShowTrayMenuClientBilling", Type::Switch, Rule::AsRead, When::Tray, Reader::Own, 0, 1, 0, {}, {},
     "the tray menu offers client billing"},
    {u"ClientBillingBrowse", Type::Switch, Rule::AsRead, When::Tray, Reader::Own, 0, 1, 0, {}, {},
     "the billing entry opens the browser"},
    {u"ClientBillingDefaultTime", Type::Text, Rule::AsRead, When::Tray, Reader::Own, 0, 0, 0, {}, {},
     "the billing dialog's preset time"},
    {u"FollowPrintListMaxSize", Type::Number, Rule::OrDefault, When::TrayAndStart, Reader::Own, 0, 0xFFFFFFFFu, 10,
     "entries", {}, "entries kept per follow-print list"},
    {u"FollowPrintListMaxDays", Type::Number, Rule::AsRead, When::TrayAndStart, Reader::Own, 0, 0xFFFFFFFFu, 0,
     "days", "0 (no limit)", "how long follow-print entries are kept"},
    {u"ShowOnlyUserQueuesInFpRedundancy", Type::Switch, Rule::AsRead, When::TrayAndStart, Reader::Own, 0, 1, 0, {},
     {}, "the follow-print choice shows only the user's own queues"},
    {u"BackupPrinters", Type::Switch, Rule::AsRead, When::Tray, Reader::Own, 0, 1, 0, {}, {},
     "the tray program saves the user's printers at log off"},
    {u"ReInstallPrinters", Type::Switch, Rule::AsRead, When::Tray, Reader::Own, 0, 1, 0, {}, {},
     "the tray program re-installs the machine's queues missing from the user's list"},

    {u"DelayTrayIconStart", Type::Number, Rule::AsRead, When::Tray, Reader::Own, 0, 0xFFFFFFFFu, 0, "seconds",
     "0 (no wait)", "how long the tray program, started with a delay, waits before it shows its icon"},
    {u"MonitorJobsUNC", Type::Switch, Rule::AsRead, When::Tray, Reader::Own, 0, 1, 0, {}, {},
     "the tray program watches the jobs of the user's connections to shared printers"},
    {u"SessionCreationRetries", Type::Utf8Text, Rule::AsRead, When::Tray, Reader::Own, 0, 0, 0, {},
     "10,5;10,10;10,60;999999,300",
     "how the tray program retries to open its session at the server: steps separated by \";\", each a number "
     "of tries and the seconds between them"},
    {u"KerberosHKLMCheck", Type::Text, Rule::AsRead, When::Tray, Reader::Own, 0, 0, 0, {}, "empty (none)",
     "a key of HKLM whose presence the tray program's session reports to the server"},
    {u"UILanguage", Type::Number, Rule::Bounded, When::Tray, Reader::Own, 0, 0xFFFF, 0, {}, "0 (the user's)",
     "the language of the tray program's and the printer search's texts, as a language id (0x0407 German); a "
     "user's own value (the same value in HKCU) wins, and one outside the range is named in the journal and "
     "this one used"},
    {u"OUMatch", Type::Number, Rule::AsRead, When::Search, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, "0 (off)",
     "1: the printer search finds the computer's place in the directory (\\fBOULocationString\\fR) among the "
     "server's regions"},
    {u"OURestrict", Type::Number, Rule::AsRead, When::Search, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, "0 (off)",
     "with \\fBOUMatch\\fR 1, the search is confined to the computer's region, and refused when none matches"},
    {u"OULevelAbsolute", Type::Number, Rule::AsRead, When::Search, Reader::Own, 0, 0xFFFFFFFFu, 0, {},
     "0 (every level)", "with \\fBOUMatch\\fR 1, the levels of the computer's place that count"},
    {u"OULocationString", Type::Text, Rule::AsRead, When::Search, Reader::Own, 0, 0, 0, {},
     "empty (the computer's name in the directory)",
     "the computer's place in the directory; HKCU takes the user's own value"},
    {u"OURestrictFailureCaption", Type::Text, Rule::AsRead, When::Search, Reader::Own, 0, 0, 0, {},
     "empty (the program's)",
     "the caption of the message when the search is refused (a user's own value wins)"},
    {u"OURestrictFailureText", Type::Text, Rule::AsRead, When::Search, Reader::Own, 0, 0, 0, {},
     "empty (the program's)", "the text of that message (a user's own value wins)"},
    {u"SearchString", Type::Text, Rule::AsRead, When::Search, Reader::Own, 0, 0, 0, {}, {},
     "the name filter the search starts with (a user's own value wins)"},
    {u"AutoSearch", Type::Switch, Rule::AsRead, When::Search, Reader::Own, 0, 1, 0, {}, {},
     "the search runs as soon as it opens"},
    {u"ListInstalledPrinters", Type::Switch, Rule::AsRead, When::Search, Reader::Own, 0, 1, 0, {}, {},
     "without \\fBAutoSearch\\fR, the search opens with the installed queues listed"},
    {u"ShowHooked", Type::Switch, Rule::AsRead, When::Search, Reader::Own, 0, 1, 0, {}, {},
     "with \\fBListInstalledPrinters\\fR, queues that are local printers are listed too"},
    {u"RegionLocationColumnHeader", Type::Text, Rule::AsRead, When::Search, Reader::Own, 0, 0, 0, {}, {},
     "the header of the search's third column; %REGION% and %LOCATION% are replaced by those words"},

    // ---- the port monitors', read when the spooler loads them ----
    {u"PortLog", Type::Number, Rule::AsRead, When::Monitor, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, "0 (off)",
     "the network monitor of follow-print queues writes its port log (\\fIROOT/log/quorvelportlog.txt\\fR): 1 "
     "with the build's banner once, any other value but 0 without it"},
    {u"PortLogUserName", Type::Text, Rule::AsRead, When::Monitor, Reader::Own, 0, 0, 0, {}, "empty (every user)",
     "with \\fBPortLog\\fR, only the jobs of this user get job entries in the port log"},
    {u"ClearDevMode", Type::Number, Rule::AsRead, When::Monitor, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, "0 (off)",
     "1: after each job the port monitors delete the job owner's own device settings of the printer; any other "
     "value keeps them"},
    {u"PreSpoolCheck", Type::Number, Rule::AsRead, When::Monitor, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, "0 (off)",
     "1: the port monitors ask the service before a job is spooled, a job it refuses is deleted, and the job is "
     "announced as checked; any other value spools every job and announces it after"},
    {u"DeleteOnNoPipeContact", Type::Number, Rule::AsRead, When::Monitor, Reader::Own, 0, 0xFFFFFFFFu, 0, {},
     "0 (off)",
     "1: the network monitor deletes the spooler's job when the spool file cannot be opened or, with "
     "\\fBPreSpoolCheck\\fR 1, the service cannot be reached (the job owner's tray program is then told); any "
     "other value keeps the job. With \\fBRedundancyMode\\fR 2 or more and 0 here, a job the service could not "
     "check with the print server stays in the queue"},
    {u"SpoolPath", Type::Text, Rule::AsRead, When::Monitor, Reader::Own, 0, 0, 0, {},
     "empty (the spooler's \\fBDefaultSpoolDirectory\\fR)",
     "the folder of the network monitor's spool files (the captured jobs); UseDefaultSpoolDirectory is the "
     "spooler's folder too"},
    {u"ServicePipeWaitSeconds", Type::Number, Rule::UpTo, When::Monitor, Reader::Own, 0, 3600, 30, "seconds", {},
     "how long the port monitors wait for the service's pipe (a service that is starting) before a job is "
     "handled as one without contact; 0 does not wait"},

    // ---- kept by the package or the programs ----
    {u"InstallDir", Type::Text, Rule::AsRead, When::Kept, Reader::Own, 0, 0, 0, {}, {}, "the programs' folder"},
    {u"ServiceConfigured", Type::Number, Rule::AsRead, When::Kept, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, {},
     "2 once the service's first start has set up its ports; delete it to have the next start do that again"},
    {u"clientUniqueId", Type::Text, Rule::AsRead, When::Kept, Reader::Own, 0, 0, 0, {}, {},
     "the name of the value that holds this workstation's identity at the server (see "
     "\\fBClientUniqueIdList\\fR), or NONE"},
    {u"ReplacedServerUUID", Type::Text, Rule::AsRead, When::Kept, Reader::Own, 0, 0, 0, {}, {},
     "the last \\fBReplaceServerUUID\\fR applied"},
    {u"MigrationDefaultPrinterUUID", Type::Text, Rule::AsRead, When::Kept, Reader::Own, 0, 0, 0, {}, {},
     "the default printer before a migration (\\fBquorvel /migratedefaultprinter\\fR)"},

    // ---- the print spooler's, read by spoolerd at start ----
    {u"CupsQueues", Type::Switch, Rule::AsRead, When::Start, Reader::Own, 0, 1, 0, {},
     "1 with the system root /var/lib/quorvel, else 0",
     "offer the spooler's printers to applications as queues of the CUPS scheduler (a private system root, "
     "\\fBQUORVEL_ROOT\\fR, offers none unless this is 1)",
     kSpoolerKey},
    {u"CupsServer", Type::Utf8Text, Rule::AsRead, When::Start, Reader::Own, 0, 0, 0, {},
     "libcups's: /run/cups/cups.sock",
     "the CUPS scheduler that gets the queues: a domain socket path, \\fIHOST\\fR or \\fIHOST\\fB:\\fIPORT\\fR",
     kSpoolerKey},
    {u"CupsClaimedUserNames", Type::Switch, Rule::AsRead, When::Start, Reader::Own, 0, 1, 0, {}, {},
     "offer the queues also to a scheduler without the policy \\fBauthenticated\\fR, whose queues take the "
     "user name a client claims as the job's owner (by default such a scheduler gets none)",
     kSpoolerKey},

    // ---- the product's port monitor's, in the key the spooler names ----
    {u"SpoolPath", Type::Text, Rule::AsRead, When::Monitor, Reader::Own, 0, 0, 0, {},
     "UseDefaultSpoolDirectory (set by the package)",
     "the folder of the port monitor's spool files (the captured jobs); UseDefaultSpoolDirectory is the "
     "spooler's \\fBDefaultSpoolDirectory\\fR. The service reads it when it starts and waits until it is set; "
     "the monitor takes the spooler's folder when it is empty",
     kPortMonitorKey},
    {u"log", Type::Number, Rule::AsRead, When::Monitor, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, "0 (off)",
     "not 0: the product's port monitor writes its port log (\\fIROOT/log/quorvelportlog.txt\\fR)",
     kPortMonitorKey},
    {u"logUserName", Type::Text, Rule::AsRead, When::Monitor, Reader::Own, 0, 0, 0, {}, "empty (every user)",
     "with \\fBlog\\fR, only the jobs of this user get job entries in the port log", kPortMonitorKey},
    {u"DeleteOnNoContact", Type::Number, Rule::AsRead, When::Monitor, Reader::Own, 0, 0xFFFFFFFFu, 0, {}, "0 (off)",
     "as \\fBDeleteOnNoPipeContact\\fR, for the product's port monitor", kPortMonitorKey},
});

// Never defined: reaching it at compile time is the error.
void notASettingOfTheTable();

// The row of `name` (the first of that name; with `key`, the one of that
// key); a name that is not in the table does not compile.
consteval std::size_t id(std::u16string_view name, std::u16string_view key = {}) {
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (kTable[i].name == name && (key.empty() || kTable[i].key == key)) return i;
    notASettingOfTheTable();
    return 0;
}
constexpr const Setting& row(std::size_t id) { return kTable[id]; }

// A row read by its rule (Required rows read as stored).
struct Value {
    uint32_t number = 0;
    std::u16string text;
    std::string utf8;
};
Value read(const Setting& setting);
// The row read in `key` below HKLM instead of its own (the port monitor's
// rows, in the key the spooler names).
Value readAt(const Setting& setting, std::u16string_view key);

// The stored number of a Number or Switch row, 0 when missing; a value of
// another type is reported once and reads as 0.
uint32_t stored(const Setting& setting);

// The user's own value of a number row that a user may set too (the row's
// key in HKEY_CURRENT_USER), 0 when missing. A value outside the row's range
// or of another type is refused in words (once) and reads as 0, so that the
// machine's value is used.
uint32_t userNumber(const Setting& setting);

// Readers of one row by its rule.
inline uint32_t number(std::size_t id) { return read(row(id)).number; }
inline uint32_t userNumber(std::size_t id) { return userNumber(row(id)); }
inline bool on(std::size_t id) { return read(row(id)).number != 0; }
inline std::u16string text(std::size_t id) { return read(row(id)).text; }

}  // namespace client::settings
