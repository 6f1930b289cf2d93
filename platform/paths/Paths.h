#pragma once
// The system root and the mapping of Windows paths onto it.
//
// Everything the system keeps lives below one folder: QUORVEL_ROOT, or
// --root DIR on each program, else /var/lib/quorvel.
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
bool takeRootOption(std::vector<std::string>& args, std::string* error = nullptr);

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

// Creates the folder and its parents; returns false on failure.
bool ensureDir(const fs::path& dir);

}  // namespace platform::paths
