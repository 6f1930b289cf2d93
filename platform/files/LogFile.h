#pragma once
// Log files of privileged programs: opened for appending without following
// a link, only when they are a plain file of this process's user, and
// readable by nobody but root and the adm group.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace platform::files {

// Opens `file` for appending (write-only, O_APPEND, close-on-exec), creating
// it when missing. A link (the last element), anything but a regular file, a
// file with a second hard link and a file of another user (for root: of
// anybody but the root folder's owner) are refused (ELOOP, EINVAL, EMLINK,
// EPERM). A new file is 0640 with group adm when this
// process is root and the group exists, else 0600; an existing one whose mode
// is looser is tightened the same way. -1 with errno on failure.
int openLogFile(const std::filesystem::path& file);

// Writes all of `text` to `fd`, going on after short writes and EINTR.
// False with errno when the file takes no more.
bool writeWhole(int fd, std::string_view text);

// Appends `text` to `file` (opened as openLogFile does) with one write, so
// that appends of other processes do not land inside it. False with errno.
bool appendLogFile(const std::filesystem::path& file, std::string_view text);

// The group log files get when root writes them: adm's gid, or -1 when this
// system has no such group or this process is not root.
gid_t logFileGroup();

}  // namespace platform::files
