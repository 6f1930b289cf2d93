#pragma once
// How the tray program fails: an operation reports failure in its result and
// writes why to the event log or shows it to the user. What is thrown
// derives from std::exception (never a bare text) and is caught as
// std::exception with its what() logged; catch (...) stays only at thread
// entries and around krb5 calls (KerberosException is its own type). A start
// that fails says why and ends the program non-zero.
//
// The tray program without its windows: command line, start-up, the threads
// it starts in order, the tray pipe's handlers, the two dialog locks and the
// shutdown. The Qt program gives it a TrayUi; tests give it a recording one.
//
// Extension points (TrayExtensions): the server requests of tray message 0,
// the follow-print printer dialog of message 6 and the PIN-code dialog (both
// run under dialogLock), and the start-up threads of the per-user device
// modes, the guest-print watcher, the UNC job monitor and the printer backup
// and reinstallation. `billingLock` guards the billing dialogs' count.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/ClientSessions.h"
#include "client/core/Notices.h"
#include "client/core/TrayPipeServer.h"
#include "client/core/TrayUi.h"
#include "platform/sync/Event.h"
#include "foundation/src/system/DesktopCommandLine.h"

namespace client {
class CredundancyList;
}

namespace quorvel::tray {

// The desktop programs' command line; -showerrors is the test mode.
struct TrayCommandLine : os::DesktopCommandLine {
    bool testMode = false;  // exactly "-showerrors"
};
TrayCommandLine parseTrayCommandLine(std::vector<std::string> args);
std::string trayUsage();

struct TestModeBox {
    std::u16string body;
    std::u16string caption;
    uint32_t style = 16;
};
// The boxes of the test mode, in order.
std::vector<TestModeBox> testModeMessages();
// Shows them one after the other; the program then ends with 0.
void runTestMode(TrayUi& ui);
// What both modes set up first: the event-log source, the several-servers
// flag, the file log and the user-interface language.
void initTrayLogging();

// What a server request (tray message 0) gets.
struct ClientMessageRequest {
    std::u16string serverUuid;
    std::string sessionToken;  // of the default server
    uint32_t osMajor = 0;
    uint32_t osMinor = 0;
    std::string defaultServerHost;
    uint16_t defaultServerPort = 0;
};

struct PinCodeRequest {
    uint32_t minLength = 0;
    uint32_t maxLength = 0;
    std::string reference;
    uint32_t style = 0;
    std::u16string caption;
    std::u16string text;
    bool numericOnly = false;
};

struct TrayExtensions {
    // Tray message 0, on the pipe thread.
    std::function<void(const ClientMessageRequest&)> processClientMessageRequest;
    // Run modally under dialogLock.
    std::function<void(const RedundancyRequestPayload&)> redundancyDialog;
    std::function<void(const PinCodeRequest&)> pinCodeDialog;
    // Start-up threads (skipped when empty).
    std::function<void()> monitorRequestGuestPrint;
    std::function<void()> monitorJobsUnc;  // when "MonitorJobsUNC" is not 0
    std::function<void()> applyPerUserDevmodes;
    std::function<void()> reinstallUserPrinters;  // when "ReInstallPrinters" is not 0
    // At shutdown when "BackupPrinters" is not 0.
    std::function<void()> backupUserPrinters;
};

class TrayProgram {
public:
    explicit TrayProgram(TrayUi& ui);
    ~TrayProgram();
    TrayProgram(const TrayProgram&) = delete;
    TrayProgram& operator=(const TrayProgram&) = delete;

    void setExtensions(TrayExtensions extensions) { extensions_ = std::move(extensions); }
    // How threads start (default: detached) and how the program ends.
    void setThreadStarter(ThreadStarter starter) { starter_ = std::move(starter); }
    void setExit(std::function<void(int)> exitProgram) { exit_ = std::move(exitProgram); }
    // The session table to use instead of one built from the configuration.
    void setSessionTable(std::unique_ptr<ClientSessionTable> table) { sessions_ = std::move(table); }

    // Start-up: "DelayTrayIconStart" (when `delay`), event source, several
    // servers, file log, tray icon mode and tip, redundancy texts.
    void initInstance(bool delay);
    // 0 when the threads were started; 1 when the default server is
    // incomplete (or the session settings cannot be read): nothing started.
    int startThreads();
    // Once: sessions log out, stop; the lists are saved; printers backed up.
    void shutdownClient();
    // After shutdownClient: waits up to `timeout` for the pipe loop to end,
    // so that the pipe's files are gone before the process ends.
    void waitForPipeLoop(std::chrono::milliseconds timeout);
    // The frame's power event: a resume refreshes the sessions.
    void onResume();

    void showRedundancyDialog(const std::u16string& queue, const std::string& jobReference,
                              const std::u16string& documentName);
    void showPinCodeDialog(const PinCodeRequest& request);

    std::atomic<bool> clientRunning{true};
    // Set when clientRunning goes false: ends the waits of the watchers.
    platform::sync::Event stopped;
    std::mutex dialogLock;
    std::mutex billingLock;

    TrayUi& ui() { return ui_; }
    const RedundancyTexts& redundancyTexts() const { return texts_; }
    ClientSessionTable* sessionTable() { return sessions_.get(); }
    client::CredundancyList& redundancyList() { return *list_; }
    const std::u16string& defaultServer() const { return defaultServer_; }
    const std::string& defaultServerHost() const { return defaultServerHost_; }
    uint16_t defaultServerPort() const { return defaultServerPort_; }
    // The names of the threads started, in order (for diagnostics).
    std::vector<std::string> startedThreads() const;
    // The tray pipe's handlers as this program sets them.
    TrayPipeHandlers pipeHandlers();

    // Starts a thread of the program (waited for when the program object
    // goes); a thread that cannot be started ends the program with 1.
    void startThreadOrExit(const char* name, std::function<void()> body);
    // The same without ending the program: false when it cannot start.
    bool startTracked(std::function<void()> body);

private:
    void pipeMessageLoop();

    TrayUi& ui_;
    TrayExtensions extensions_;
    ThreadStarter starter_ = startDetachedThread;
    std::function<void(int)> exit_;
    RedundancyTexts texts_;
    std::unique_ptr<client::CredundancyList> list_;
    std::unique_ptr<ClientSessionTable> sessions_;
    std::unique_ptr<TrayPipeServer> pipe_;
    std::shared_ptr<const platform::security::SecurityDescriptor> pipeSecurity_;
    std::u16string defaultServer_;
    std::string defaultServerHost_;
    uint16_t defaultServerPort_ = 0;
    uint32_t osMajor_ = 0, osMinor_ = 0;

    struct Watchers;
    std::unique_ptr<Watchers> watchers_;

    mutable std::mutex threadsMutex_;
    std::condition_variable threadsDone_;
    size_t activeThreads_ = 0;
    std::vector<std::string> started_;
};

}  // namespace quorvel::tray
