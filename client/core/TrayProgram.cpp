/*
 * Runs the tray program of one user session, from its start through its threads to its shutdown.
 * initInstance prepares logging, icon and texts; startThreads then reads the default server,
 * builds the session table, pipe server and watchers, and starts the loops that use them. Those
 * loops stop through clientRunning plus a cancel of the pipe and the watchers, as a blocked wait
 * does not see the flag. Threads started through startTracked are counted, so the destructor can
 * wait for them before the members they use go away.
 */
#include "client/core/TrayProgram.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/core/RemoteClientAddress.h"
#include "client/core/SessionTriggers.h"
#include "client/core/TrayStrings.h"
#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/session/Resume.h"
#include "platform/session/Session.h"
#include "platform/text/Text.h"

namespace quorvel::tray {

using namespace quorvel::text;
using namespace quorvel::os;

using quorvel::logging::logToEventLog;

using platform::registry::KEY_WRITE;

// ---- command line and test mode ------------------------------------------------

TrayCommandLine parseTrayCommandLine(std::vector<std::string> args) {
    TrayCommandLine c;
    // Assigns just the base part of the result, which leaves the tray's own fields at their
    // defaults until the next line.
    static_cast<os::DesktopCommandLine&>(c) = os::parseDesktopCommandLine(std::move(args));
    c.testMode = c.showErrors;
    return c;
}

std::string trayUsage() {
    return "Usage: QuorvelClient [--root DIR] [-showerrors | --help]\n"
           "  The tray program of one user session: serves the session's tray pipe and keeps\n"
           "  the user's sessions with the print servers.\n"
           "  --root DIR     system root (default QUORVEL_ROOT, then /var/lib/quorvel)\n"
           "  -showerrors    show every message box of the program once, then end\n"
           "  --help         this text\n"
           "  --version      the program's version\n"
           "  Any other argument is refused (exit code 2). Without a display the program\n"
           "  says so and ends with exit code 1. SIGINT and SIGTERM\n"
           "  end the program as a log-off does.\n";
}

// Gives 32 boxes: the 9 fixed ones and one for each text id from 215 to 237.
std::vector<TestModeBox> testModeMessages() {
    const std::u16string caption = loadString(IDS_CAPTION);
    const std::u16string typeTest = u"<h3>Message type test</h3><p>";
    // The last number is the style. As the bodies tell, 64 is information, 65 adds 1 for OK and
    // Cancel, and 68 adds 4 for Yes and No.
    std::vector<TestModeBox> boxes = {
        {u"Please use the following code (Short ID) at the printer to start your printouts. Your code will expire "
         u"in 1 hour(s) and 0 minutes.<br><b>12345</b>",
         caption, 16},
        {u"<h3>Hyperlink test</h3><p>This is a test with a clickable link to <a href=\"https://www.example.org/\" "
         u"target=_blank>www.example.org</a></p>",
         caption, 16},
        {typeTest + u"This message should be styled as an errors.", caption, 21},
        {typeTest + u"This message should be styled as an errors.", caption, 16},
        {typeTest + u"This message should be styled as a warning.", caption, 48},
        {typeTest + u"This message should be styled as information.", caption, 64},
        {typeTest + u"This message should have an OK button.", caption, 64},
        {typeTest + u"This message should have an OK and Cancel button.", caption, 65},
        {typeTest + u"This message should have a Yes and No button.", caption, 68},
    };
    for (uint32_t id = 215; id <= 237; ++id) {
        // The marker stands in for the text's placeholder, so a tester can tell inserted text from
        // the message itself.
        std::u16string text = replaceAllCopy(loadString(id), u"%1%", u"QA_PLEASE_IGNORE");
        if (id == 234) text += u"\nQA_PLEASE_IGNORE";
        boxes.push_back({text, caption, 16});
    }
    return boxes;
}

void runTestMode(TrayUi& ui) {
    for (const TestModeBox& box : testModeMessages()) ui.showHtmlMessage(box.body, box.caption, box.style);
}

// Chooses the language as its last step, so initInstance has to call it before loading any text.
void initTrayLogging() {
    quorvel::logging::setEventLogSourceName(u"QuorvelClient");
    client::CregistryClient::regDetectMultipleServers();
    quorvel::logging::addLogger(std::make_unique<quorvel::logging::FileLogger>("C:\\tmp\\quorvelclient_log.txt"));
    selectTrayLanguage();
}

// ---- the program ---------------------------------------------------------------

struct TrayProgram::Watchers {
    // Both waits are started without a useful end of their own; cancelling these objects is what
    // releases the threads blocked in them.
    platform::session::AddressChangeWatcher addresses;
    platform::session::ResumeWatcher resume;
};

// The default exit ends the process on the spot: no destructors, no atexit handlers and no saving
// of the list.
TrayProgram::TrayProgram(TrayUi& ui)
    : ui_(ui), exit_([](int code) { std::_Exit(code); }), list_(std::make_unique<client::CredundancyList>(true)) {}

// Stops the loops as shutdownClient does, but neither logs out nor saves, so call that first for
// an orderly end. The repeated cancels do no harm to the pipe, whose flag just stays set.
TrayProgram::~TrayProgram() {
    clientRunning = false;
    stopped.set();
    if (pipe_) pipe_->cancel();
    if (watchers_) {
        watchers_->addresses.cancel();
        watchers_->resume.cancel();
    }
    {
        std::unique_lock<std::mutex> lock(threadsMutex_);
        // Thread bodies hold this object's pointer, so the members must stay until the count is 0;
        // the wait gives up after 30 seconds.
        threadsDone_.wait_for(lock, std::chrono::seconds(30), [this] { return activeThreads_ == 0; });
    }
    // The program-wide pointer is cleared before the table is destroyed, so a later lookup cannot
    // find a dead table.
    setProgramSessionTable(nullptr, {});
    sessions_.reset();
}

bool TrayProgram::startTracked(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        // Counted before the start: if the thread counted itself, the destructor could see 0 while
        // a new thread had not yet reached its body.
        ++activeThreads_;
    }
    auto tracked = [this, body = std::move(body)] {
        // An exception leaving a thread's entry function would terminate the whole process, so it
        // is logged here and only this thread ends.
        try {
            body();
        } catch (const std::exception& e) {
            logToEventLog(2, "main", "startTracked", __LINE__,
                          std::string("A tray thread ended by an exception: ") + e.what());
        } catch (...) {
            // Thread entry: krb5's and other libraries' own exception types end here too.
            logToEventLog(2, "main", "startTracked", __LINE__, "A tray thread ended by an unknown exception");
        }
        // The lock is held through notify_all, so a destructor waiting for 0 cannot go on and
        // destroy the condition variable during the call.
        std::lock_guard<std::mutex> lock(threadsMutex_);
        --activeThreads_;
        threadsDone_.notify_all();
    };
    if (starter_(tracked)) return true;
    // The body never ran, so nothing else will take back the count raised above; left in place, it
    // would make the destructor wait its full time.
    std::lock_guard<std::mutex> lock(threadsMutex_);
    --activeThreads_;
    threadsDone_.notify_all();
    return false;
}

void TrayProgram::startThreadOrExit(const char* name, std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        // Recorded before the attempt, so startedThreads also names a thread whose start failed.
        started_.push_back(name);
    }
    if (!startTracked(std::move(body))) exit_(1);
}

std::vector<std::string> TrayProgram::startedThreads() const {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    return started_;
}

// Run this before startThreads: the job notices shown by the pipe handlers use the texts read at
// its end.
void TrayProgram::initInstance(bool delay) {
    if (delay) {
        const uint32_t seconds = client::settings::number(client::settings::id(u"DelayTrayIconStart"));
        // Blocks the calling thread before anything is set up, so neither log nor icon exists
        // during the delay; 0 means none.
        if (seconds) std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    initTrayLogging();
    uint32_t mode = client::CregistryClient::regReadTrayIconMode();
    if (mode > 2) mode = 2;
    // Mode 0 hides the icon; 1, 2 and anything larger show it.
    ui_.showTrayIcon(mode != 0);
    ui_.setTrayTip(loadString(IDS_TRAY_TIP));
    texts_ = readRedundancyTexts();
}

// Each handler captures this object, so the pipe server must not call one after the program object
// is gone. Missing extensions turn their messages into no action.
TrayPipeHandlers TrayProgram::pipeHandlers() {
    TrayPipeHandlers h;
    h.clientMessageRequest = [this](const std::u16string& serverUuid) {
        if (!extensions_.processClientMessageRequest) return;
        ClientMessageRequest request;
        request.serverUuid = serverUuid;
        request.sessionToken = getSessionToken();
        // The version and default server fields are written by startThreads before the pipe thread
        // exists, which is why this thread reads them without a lock.
        request.osMajor = osMajor_;
        request.osMinor = osMinor_;
        request.defaultServerHost = defaultServerHost_;
        request.defaultServerPort = defaultServerPort_;
        extensions_.processClientMessageRequest(request);
    };
    h.notice = [this](uint8_t type) { showNotice(ui_, type); };
    h.redundancyRequest = [this](const RedundancyRequestPayload& p) {
        // Goes through the member function to take the dialog lock; the wait for it falls on the
        // message's own thread, not on the pipe.
        showRedundancyDialog(p.queue, p.jobReference, p.documentName);
    };
    h.jobNotification = [this](const JobNotificationPayload& p) { showJobNotification(ui_, texts_, p); };
    h.followPrintEntry = [this](const FollowPrintEntryPayload& p) {
        // Kept in memory until shutdownClient saves the list.
        list_->add(platform::text::toUtf16(p.followPrintQueueId, platform::text::substitute), p.entry,
                   client::CredundancyList::now(), false);
    };
    h.remoteClientAddress = [] { return getRemoteClientAddress(); };
    return h;
}

void TrayProgram::pipeMessageLoop() {
    // Called on the pipe thread, after which run returns. A pipe that is already served is a
    // normal end with code 0; any other cause ends with code 1.
    pipe_->run(clientRunning, [this](const PipeCreateFailure& failure) {
        if (failure.alreadyServed) {
            ui_.showHtmlMessage(loadString(IDS_ALREADY_STARTED), loadString(IDS_CAPTION), 0);
            exit_(0);
            // Needed where exit_ is a function that returns; otherwise the general failure would
            // be reported as well.
            return;
        }
        // Any other failure is no second copy: say what it was.
        const std::string why =
            "error " + std::to_string(failure.error) + (failure.reason.empty() ? std::string() : ": " + failure.reason);
        logToEventLog(2, "main", "pipeMessageLoopImpl", __LINE__, "Unable to create the tray pipe, " + why);
        // The reason may hold characters such as < or &, and the box shows HTML, so it is escaped
        // first. Error 5 without a reason reads "error 5".
        ui_.showHtmlMessage(u"Unable to start QuorvelClient tray icon - the tray pipe cannot be created (" +
                                htmlEscaped(platform::text::toUtf16(why, platform::text::substitute)) + u")",
                            loadString(IDS_CAPTION), 0x10);
        exit_(1);
    });
}

// Returns 1 before any thread is started when the default server, its host or its port is missing,
// or when the session settings cannot be collected. Otherwise everything the threads share is set
// up first and the threads follow, with 0 as the result.
int TrayProgram::startThreads() {
    defaultServer_ = client::CregistryClient::regReadDefaultServer();
    if (defaultServer_.empty()) return 1;
    defaultServerHost_ =
        platform::text::toUtf8(client::CregistryClient::regReadServerIp(defaultServer_), platform::text::substitute);
    if (defaultServerHost_.empty()) return 1;
    const uint32_t port = client::CregistryClient::regReadServerPort(defaultServer_);
    if (port == 0) return 1;
    defaultServerPort_ = static_cast<uint16_t>(port);
    getOsVersion(&osMajor_, &osMinor_, nullptr, nullptr, nullptr, nullptr);

    // A table already in place is kept. Making one collects the session settings, which throws
    // when no product version is stored.
    if (!sessions_) {
        try {
            sessions_ = std::make_unique<ClientSessionTable>();
        } catch (const ClientSessionSettingsException& e) {
            logToEventLog(2, "main", "startThreads", __LINE__, e.what());
            return 1;
        }
    }
    setProgramSessionTable(sessions_.get(), defaultServer_);
    // Set before initialConnectionLoop starts, so the first sessions are reported to the service
    // too.
    sessions_->setSessionChangedCallback(notifyServiceOfSession);

    auto security = std::make_shared<platform::security::SecurityDescriptor>();
    if (createPipeSecurityDescriptor(security.get(), u"")) pipeSecurity_ = security;
    pipe_ = std::make_unique<TrayPipeServer>(getClientPipeName(platform::session::currentSessionId()),
                                             pipeHandlers());
    pipe_->setSecurity(pipeSecurity_);
    // Message handlers run as counted threads, not as plain detached ones, so the destructor waits
    // for them as well.
    pipe_->setThreadStarter([this](std::function<void()> body) { return startTracked(std::move(body)); });
    pipe_->setThreadFailure([this] { exit_(1); });

    {
        RegKey key;
        // Creating the key tests write access to the user's registry; a failure is shown to the
        // user but does not stop the start.
        if (regCreateKey(HKEY_CURRENT_USER, u"Software\\Quorvel\\QuorvelClient", KEY_WRITE, key) != 0) {
            ui_.showHtmlMessage(u"QuorvelClient unable to write to registry", u"QuorvelClient", 0);
        }
    }

    // Made before the threads below, which use the pointer without checking it.
    watchers_ = std::make_unique<Watchers>();
    TriggerThreads triggers;
    triggers.start = [this](std::function<void()> body) { return startTracked(std::move(body)); };
    triggers.failed = [this] { exit_(1); };

    if (extensions_.monitorRequestGuestPrint)
        startThreadOrExit("monitorRequestGuestPrint", extensions_.monitorRequestGuestPrint);
    startThreadOrExit("pipeMessageLoop", [this] { pipeMessageLoop(); });
    // The triggers are captured by value, since the local goes out of scope while the threads
    // still run.
    startThreadOrExit("initialConnectionLoop", [this, triggers] {
        initialConnectionLoop(*sessions_, triggers, [this, triggers] {
            watchAddressChanges(*sessions_, triggers, clientRunning,
                                [this] { return watchers_->addresses.wait(std::chrono::milliseconds(-1)); });
        });
    });
    // Needs both the setting and the extension; with either missing, no thread is started.
    if (client::settings::on(client::settings::id(u"MonitorJobsUNC")) && extensions_.monitorJobsUnc) {
        startThreadOrExit("monitorJobsUnc", extensions_.monitorJobsUnc);
    }
    if (extensions_.applyPerUserDevmodes) startThreadOrExit("applyPerUserDevmodes", extensions_.applyPerUserDevmodes);
    if (client::CregistryClient::regReadReInstallPrinters() && extensions_.reinstallUserPrinters) {
        startThreadOrExit("reinstallUserPrinters", extensions_.reinstallUserPrinters);
    }
    // The power events of the frame: a resume from sleep.
    startThreadOrExit("resumeWatcher", [this] {
        while (clientRunning) {
            const uint32_t r = watchers_->resume.wait(std::chrono::milliseconds(-1));
            if (r == platform::win::ERROR_OPERATION_ABORTED) return;
            // onResume merely starts a thread, so this loop is soon waiting for the next resume
            // while the sessions refresh.
            if (r == platform::win::ERROR_SUCCESS) onResume();
        }
    });
    return 0;
}

void TrayProgram::onResume() {
    // A resume can be reported before startThreads has made the table; there is nothing to refresh
    // then.
    if (!sessions_) return;
    TriggerThreads triggers;
    triggers.start = [this](std::function<void()> body) { return startTracked(std::move(body)); };
    triggers.failed = [this] { exit_(1); };
    startAfterResume(*sessions_, triggers);
}

void TrayProgram::shutdownClient() {
    bool expected = true;
    // The exchange lets one caller through. A second call returns at once, even while the first is
    // still logging out.
    if (!clientRunning.compare_exchange_strong(expected, false)) return;
    stopped.set();
    // Pipe and watchers are cancelled before the logout, so that no new message or address change
    // sets off session work during it.
    if (pipe_) pipe_->cancel();
    if (watchers_) {
        watchers_->addresses.cancel();
        watchers_->resume.cancel();
    }
    if (sessions_) {
        sessions_->logoutAll();
        // Leaves the logouts a short moment before stopAll ends the sessions.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sessions_->stopAll();
    }
    // Written after the pipe was cancelled, so that entries received up to then are included.
    list_->save();
    if (client::CregistryClient::regReadBackupPrinters() && extensions_.backupUserPrinters) {
        extensions_.backupUserPrinters();
    }
}

// Call it after shutdownClient: without the cancel, the loop goes on and the wait lasts its full
// time. The outcome is not reported, and without a pipe it returns at once.
void TrayProgram::waitForPipeLoop(std::chrono::milliseconds timeout) {
    if (pipe_) pipe_->waitStopped(timeout);
}

void TrayProgram::showRedundancyDialog(const std::u16string& queue, const std::string& jobReference,
                                       const std::u16string& documentName) {
    // Shared with showPinCodeDialog and held for the whole extension call, so a second dialog of
    // either kind waits until the first call returns.
    std::lock_guard<std::mutex> lock(dialogLock);
    if (extensions_.redundancyDialog) extensions_.redundancyDialog({queue, jobReference, documentName});
}

void TrayProgram::showPinCodeDialog(const PinCodeRequest& request) {
    std::lock_guard<std::mutex> lock(dialogLock);
    if (extensions_.pinCodeDialog) extensions_.pinCodeDialog(request);
}

}  // namespace quorvel::tray
