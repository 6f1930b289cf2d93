#pragma once
// How messages reach the systemd journal readably.
//
// Standard error of a service is the journal's stream when systemd sets
// JOURNAL_STREAM to its device and inode; a line that starts with "<N>"
// (sd-daemon) is then logged at syslog priority N instead of the unit's
// default (info). Elsewhere (a terminal, a file) the prefix is left out.
//
// Event-log entries are copied to syslog as one line each, the message first:
// the shared layout "File:\t\tF\nFunction:\tG\nLine:\t\tN\n\nMESSAGE" becomes
// "MESSAGE (G, F:N)", without the location when it names no real line (N of
// 0 or 1); line breaks inside the message become "; " (a blank after ".",
// ":" or ";").
#include <string>
#include <string_view>

namespace platform::eventlog {

// Syslog priorities, without <syslog.h> and its macros.
constexpr int kJournalError = 3;
constexpr int kJournalWarning = 4;
constexpr int kJournalNotice = 5;
constexpr int kJournalInfo = 6;
constexpr int kJournalDebug = 7;

// True when standard error is the journal's stream (decided once).
bool stderrIsJournal();
// "<N>" for syslog priority N (LOG_ERR, LOG_WARNING, ...) when standard
// error is the journal; "" otherwise.
const char* journalPrefix(int priority);
// Writes `text` to standard error as one line (line breaks inside it joined
// as above), prefixed for the journal, with one write(2).
void writeStderrLine(int priority, std::string_view text);

// For a message the event log has too (an entry written just before), for
// whoever started the program: written as writeStderrLine does, but left out
// when standard error is the journal and the event log's syslog copy goes
// there already, so that the journal has each message once.
void writeStderrCopy(int priority, std::string_view text);
// True when that is so: standard error is the journal and the event log's
// syslog copy is on.
bool journalHasEventLog();

// The one-line journal text of an event-log entry's text (see above).
std::string journalText(std::string_view entryText);

}  // namespace platform::eventlog
