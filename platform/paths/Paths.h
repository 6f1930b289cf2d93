#pragma once
// The system root and the mapping of Windows paths onto it.
//
// Everything the system keeps lives below one folder: QUORVEL_ROOT, or
// --root DIR on each program, else /var/lib/quorvel.
//
// Owners and modes below the root (an install makes the same; programs make
// what is missing). No folder is writable by anybody but its owner:
//   <root>/                  root   0755
//   registry/                root   0755  machine.db (HKLM) 0644
//   registry/users/          root   0755
//   registry/users/<uid>/    <uid>  0700  that user's hive (HKCU) and its files
//   run/                     root   0755  spooler.sock 0666 (each request is checked)
//   run/pipe/                root   0755  pipes served by root's programs (sockets
//                                         0666: the server checks every client)
//   run/user/                root   0755
//   run/user/<uid>/          <uid>  0700  pipes served by that user's programs
//   spool/, the monitor's    root   0700  job data (files 0600): the spooler's
//   SpoolPath folder                      and the service's alone
//   log/, drives/            root   0755
//   log/user/                root   0755
//   log/user/<uid>/          <uid>  0700  the logs of that user's programs
// "root" is the owner of the root folder: root on an installed system, the
// developer in a root of one's own. Only such an owner makes the per-user
// folders (a user's programs ask the spooler daemon, which makes them for
// every account that connects to it), and a user's folder is trusted only
// while it belongs to that user and nobody else may write to it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::paths {

namespace fs = std::filesystem;

constexpr const char* kDefaultRoot = "/var/lib/quorvel";

// The system root (absolute). Set explicitly, else QUORVEL_ROOT, else the default.
fs::path root();
// Sets the root for this process (and QUORVEL_ROOT for children it starts).
void setRoot(const fs::path& dir);

// Removes "--root DIR" or "--root=DIR" from the arguments and applies it.
// Returns false (with `error` set) when --root has no value.
[[nodiscard]] bool takeRootOption(std::vector<std::string>& args, std::string* error = nullptr);

// Well-known folders below the root.
fs::path registryDir();   // registry/
fs::path runDir();        // run/
fs::path pipeDir();       // run/pipe/
fs::path spoolDir();      // spool/
fs::path logDir();        // log/
fs::path driveDir(char letter);  // drives/<letter>/

enum class KnownFolder {
    Windows,        // C:\Windows
    System,         // C:\Windows\System32
    Temp,           // C:\Windows\Temp
    CommonAppData,  // C:\ProgramData
    ProgramFiles,   // C:\Program Files
    Install,        // the folder of the system's own programs
};
fs::path knownFolder(KnownFolder folder);
// The Windows spelling of a known folder ("C:\Windows\System32").
std::u16string knownFolderWindowsPath(KnownFolder folder);

// The folder of the system's own programs: QUORVEL_INSTALL_DIR, else the folder
// of the running executable.
fs::path installDir();

// Maps a Windows path ("C:\tmp\x.txt", "c:/tmp/x.txt", "\tmp\x.txt" on drive C)
// onto the root. Refuses (nullopt) UNC and device paths, relative paths, and
// anything whose ".." would leave the drive folder.
std::optional<fs::path> toNative(std::u16string_view windowsPath);
std::optional<fs::path> toNative(std::string_view windowsPathUtf8);

// The Windows spelling of a native path below a drive folder, or nullopt.
std::optional<std::u16string> toWindows(const fs::path& nativePath);

// True when `p` (lexically normalised) lies inside `base` or equals it.
bool isInside(const fs::path& base, const fs::path& p);

// True for a single path element: not empty, not "." or "..", and without
// '/', '\\', ':' or NUL.
bool isSinglePathElement(std::u16string_view name);
bool isSinglePathElement(std::string_view name);

// Creates the folder and its parents; false on failure, with errno telling why.
[[nodiscard]] bool ensureDir(const fs::path& dir);

// True when this process runs as root or as the owner of the root folder
// (or the root does not exist yet, so that it would become its owner).
bool ownsRoot();
// True for root and for the owner of the root folder: the users whose files
// under the root privileged programs may use.
bool isTrustedOwner(uint32_t uid);

// Makes a folder that privileged programs share (run/pipe, registry/users):
// created with its parents, mode 0755. A folder of this process's that an
// earlier version left writable by others is closed to them. False (with
// `error` set) when it is not a folder, or belongs to another user or is
// writable by others and cannot be mended: then it is not to be used.
[[nodiscard]] bool ensureSharedDir(const fs::path& dir, std::string* error = nullptr);

// Closes a folder of this process's to all other users (mode 0700): for the
// folders of job data. False when it is not a folder (a link is not
// followed) or belongs to somebody else.
[[nodiscard]] bool makePrivate(const fs::path& dir);

// The places of one user: folders that belong to that user alone.
enum class UserPlace {
    Registry,  // registry/users/<uid>/: the user's hive
    Pipes,     // run/user/<uid>/: the sockets of the pipes the user serves
    Logs,      // log/user/<uid>/: the file logs of the user's programs
};
fs::path userPlace(UserPlace place, uint32_t uid);

// Opens a user's place (a folder descriptor, close-on-exec) after
// checking that it is a folder (not a link) in a trusted parent, belongs to
// `uid` (or to this process when it owns the root, which cannot give folders
// away unless it is root) and nobody else may write to it. A missing place
// is made when `create` is set: by this process when ownsRoot() (which moves
// aside whatever else has the place's name), else by the spooler daemon,
// which is asked and waited for (a few seconds at most).
// -1 with errno set (ENOENT: missing; EACCES: not trusted; other: failed to
// make it) and `error` saying why.
int openUserPlace(UserPlace place, uint32_t uid, bool create, std::string* error = nullptr);

// Makes the missing places of `uid` when it is an account of this machine
// other than nobody (daemons call it on a user's first contact; a no-op
// otherwise). A hive an earlier version kept as registry/users/<uid>.db
// moves into the new place. False when a place could not be made.
[[nodiscard]] bool makeUserPlaces(uint32_t uid);

// Programs that only read the system never create its root. True when the
// root is a folder; otherwise false, and `why` says so: "no system root at
// DIR (No such file or directory)", or "cannot use the system root at DIR
// (Permission denied)" when it cannot be reached.
bool rootExists(std::string* why = nullptr);

}  // namespace platform::paths
