#pragma once
// The SetupAPI subset the driver installers use: INF files (open, append,
// line and field access, string tokens by language), the system INF store
// and file copy queues.
//
// INF text: UTF-16LE or UTF-16BE with a byte-order mark, UTF-8 with or
// without one, else ANSI (Windows-1252). Lines end in LF, CR LF or CR; a
// backslash as the last character before the line end (outside quotes and
// comments) joins the next line. ';' starts a comment outside quotes.
// "[name]" starts a section; sections of the same name (case-insensitive)
// are one section. A line "key = f1, f2, ..." has a key and fields 1..n; a
// line without '=' and a single field has that field as its key too; a line
// without '=' and several fields has no key. Quotes group text ("" is one
// literal quote); unquoted blanks around fields are dropped.
//
// String tokens: "%name%" in keys and fields is replaced, when the file is
// opened, by the value of name in [Strings.LLLL] for the thread locale's
// language (setThreadLocale), else [Strings.00PP] for its primary language,
// else [Strings]; "%%" is one '%'; unknown tokens stay as written. Every
// field holds at most kMaxInfString characters after the replacement.
//
// Paths: a Windows path ("C:\...") maps below the system root; an absolute
// native path inside the system root is taken as it is; a bare file name
// is looked for in the Windows INF folder (C:\Windows\inf).
//
// Errors are Windows codes; a failing call also sets this thread's
// lastError().
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ScopedHandle.h"
#include "platform/WinError.h"

namespace platform::setupapi {

namespace fs = std::filesystem;

// INF styles (SetupOpenInfFile).
constexpr uint32_t INF_STYLE_NONE = 0x0;
constexpr uint32_t INF_STYLE_OLDNT = 0x1;
constexpr uint32_t INF_STYLE_WIN4 = 0x2;

// SetupAPI's own result codes.
using win::ERROR_BAD_SECTION_NAME_LINE;
using win::ERROR_EXPECTED_SECTION_NAME;
using win::ERROR_GENERAL_SYNTAX;
using win::ERROR_LINE_NOT_FOUND;
using win::ERROR_SECTION_NAME_TOO_LONG;
using win::ERROR_SECTION_NOT_FOUND;
using win::ERROR_WRONG_INF_STYLE;

// Copy styles (SetupQueueCopy, SetupCopyOEMInf) and media types.
constexpr uint32_t SP_COPY_NEWER = 0x0000004;
constexpr uint32_t SP_COPY_NOOVERWRITE = 0x0000008;
constexpr uint32_t SPOST_NONE = 0;
constexpr uint32_t SPOST_PATH = 1;

// Longest field after string replacement (MAX_INF_STRING_LENGTH).
constexpr size_t kMaxInfString = 4096;
// Longest section name.
constexpr size_t kMaxSectionName = 255;
// Largest INF file read.
constexpr uint64_t kMaxInfFileBytes = 32u * 1024 * 1024;

// This thread's last SetupAPI error (GetLastError after a SetupAPI call).
uint32_t lastError();
void setLastError(uint32_t code);

// The thread locale's language (SetThreadLocale / GetThreadLocale; the
// language part of an LCID). 0x0409 until set.
void setThreadLocale(uint32_t lcid);
uint16_t threadLanguage();

// Maps a path as described at the top; nullopt when it leaves the root.
std::optional<fs::path> nativePath(std::u16string_view path);

class InfFile;
using HINF = InfFile*;

// A position in an open INF (INFCONTEXT).
struct INFCONTEXT {
    HINF Inf = nullptr;
    uint32_t Section = 0;
    uint32_t Line = 0;
};

// SetupOpenInfFileW: nullptr on failure (lastError(); *errorLine receives
// the 1-based line of a syntax error). `infClass` not empty: the file's
// [Version] Class must equal it (ignoring case). INF_STYLE_WIN4 needs a
// [Version] Signature of "$Windows NT$", "$Chicago$" or "$Windows 95$"
// (ignoring case), else ERROR_WRONG_INF_STYLE.
HINF setupOpenInfFile(std::u16string_view path, std::u16string_view infClass, uint32_t style,
                      uint32_t* errorLine = nullptr);
// The same for an INF held in memory (`name` is its path for relative
// look-ups; may be empty).
HINF setupOpenInfFromBytes(std::string_view bytes, std::u16string_view name, uint32_t style,
                           uint32_t* errorLine = nullptr);
// SetupOpenAppendInfFileW: appends the INF's sections to `inf`. An empty
// path appends every file that the first INF's [Version] LayoutFile names.
// A relative name must be a single file name; it is looked for in the
// first INF's folder, then in the Windows INF folder.
[[nodiscard]] bool setupOpenAppendInfFile(std::u16string_view path, HINF inf, uint32_t* errorLine = nullptr);
void setupCloseInfFile(HINF inf);

// Lines of a section; -1 when the section does not exist.
int64_t setupGetLineCount(HINF inf, std::u16string_view section);
[[nodiscard]] bool setupGetLineByIndex(HINF inf, std::u16string_view section, uint32_t index, INFCONTEXT* context);
// The first line of the section whose key equals `key` (ignoring case); the
// section's first line when `key` is null.
[[nodiscard]] bool setupFindFirstLine(HINF inf, std::u16string_view section, const std::u16string_view* key,
                                      INFCONTEXT* context);
[[nodiscard]] bool setupFindFirstLine(HINF inf, std::u16string_view section, std::u16string_view key,
                                      INFCONTEXT* context);
[[nodiscard]] bool setupFindNextLine(const INFCONTEXT& in, INFCONTEXT* out);
[[nodiscard]] bool setupFindNextMatchLine(const INFCONTEXT& in, std::u16string_view key, INFCONTEXT* out);

// Fields of the line (the key not counted).
uint32_t setupGetFieldCount(const INFCONTEXT& context);
// Field `index` (0 = the key). `bufferChars` (the caller's buffer with its
// terminator; 0: no limit) too small: ERROR_INSUFFICIENT_BUFFER and *out
// untouched.
[[nodiscard]] bool setupGetStringField(const INFCONTEXT& context, uint32_t index, std::u16string* out,
                                       size_t bufferChars = 0);
[[nodiscard]] bool setupGetIntField(const INFCONTEXT& context, uint32_t index, int32_t* out);
// The line's fields joined by ',' (SetupGetLineTextW), by context or by
// section and key.
[[nodiscard]] bool setupGetLineText(const INFCONTEXT& context, std::u16string* out, size_t bufferChars = 0);
[[nodiscard]] bool setupGetLineText(HINF inf, std::u16string_view section, std::u16string_view key, std::u16string* out,
                                    size_t bufferChars = 0);

// The file an INF was opened from (the first one), native.
fs::path infFilePath(HINF inf);

// SetupCopyOEMInfW: copies the INF (`sourceInf`; a single file name is
// taken from `mediaLocation`, which must then be given) into the Windows
// INF folder as oem<N>.inf, or finds the identical copy already there.
// *destinationName receives the Windows path of the copy. The copy style
// and media type are accepted as SetupAPI takes them.
[[nodiscard]] bool setupCopyOEMInf(std::u16string_view sourceInf, std::u16string_view mediaLocation, uint32_t mediaType,
                                   uint32_t copyStyle, std::u16string* destinationName);

// A file copy queue (SetupOpenFileQueue / SetupQueueCopyW /
// SetupCommitFileQueueW). Sources are read below their source root: a
// source path or file name that leaves it is refused, as is a target file
// name that is not a single file name.
class FileQueue {
public:
    struct Copy {
        std::u16string sourceRootPath;
        std::u16string sourcePath;  // below the root; may be empty
        std::u16string sourceFilename;
        std::u16string sourceDescription;
        std::u16string sourceTagfile;
        std::u16string targetDirectory;
        std::u16string targetFilename;  // empty: the source file name
        uint32_t copyStyle = 0;
    };

    // True when the copy was queued; a refused copy also makes commit() fail.
    [[nodiscard]] bool queueCopy(const Copy& copy);
    // Copies every queued file (target folders made as needed; a file is
    // written beside its target and renamed over it). With SP_COPY_NEWER a
    // target newer than its source is kept; with SP_COPY_NOOVERWRITE an
    // existing target is kept. Stops at the first failure (lastError()).
    [[nodiscard]] bool commit();
    size_t size() const { return copies_.size(); }

private:
    struct Resolved {
        fs::path source;
        fs::path target;
        uint32_t copyStyle;
    };
    std::vector<Resolved> copies_;
    uint32_t refused_ = 0;
};

// An INF, closed on destruction.
using ScopedInf = platform::ScopedHandle<HINF, setupCloseInfFile>;

}  // namespace platform::setupapi
