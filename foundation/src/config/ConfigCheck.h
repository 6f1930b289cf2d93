#pragma once
// The configuration check: every setting of the settings table (HKLM
// "SOFTWARE\Quorvel", the spooler's rows below their own key) read
// as the service, its port monitors and the tray program read it (the rules
// of the settings table and of regReadConfig), going on past each finding,
// and each finding in the words its reader logs. Nothing is written or made;
// nothing is said (the caller says the findings).
#include <string>
#include <vector>

namespace client {

struct ConfigCheck {
    // Required settings not set: the service is not started until they are
    // ("not configured yet"). Each names the value and its type.
    std::vector<std::string> missing;
    // Values that end the service's start (exit status 78).
    std::vector<std::string> refused;
    // Values refused and read as their rule says (a default, off), and what
    // a port monitor cannot work without: the service starts.
    std::vector<std::string> warnings;
    // What makes the start fail with exit status 1 (the service's spool
    // folder): each says what the start does.
    std::vector<std::string> failing;
    // The store (or the system root) cannot be read: nothing else is known.
    std::string unreadable;

    bool serviceStarts() const {
        return unreadable.empty() && missing.empty() && refused.empty() && failing.empty();
    }
};

ConfigCheck checkConfiguration();

// Why the service's spool folder (CregistryClient::regReadMonitorSpoolPath)
// reads empty, in words naming the value; "" when it names a folder.
std::string spoolPathProblem();

}  // namespace client
