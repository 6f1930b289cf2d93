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
    // The store (or the system root) cannot be read: nothing else is known.
    std::string unreadable;

    bool serviceStarts() const { return unreadable.empty() && missing.empty() && refused.empty(); }
};

ConfigCheck checkConfiguration();

}  // namespace client
