// The copy step of the manual INF installer: the files of the install
// section's CopyFiles lines, through one file queue.
#include "service/queues/drivers/InfDriverFileCopy.h"

#include <vector>

#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"

namespace setup = platform::setupapi;
namespace spl = platform::spooler;
namespace win = platform::win;

namespace {

// Texts read from the INF: buffers of 512 characters.
constexpr size_t kInfText = 512;
// Directories: at most 259 characters.
constexpr size_t kMaxDirectory = 259;

// An empty side adds no separator: an empty `a` gives `b` as it is, and the reverse. Otherwise one
// backslash is put in unless `a` already ends in a slash of either kind, so "C:\drv" and "C:\drv\"
// both give "C:\drv\x" for "x".
std::u16string joinPath(const std::u16string& a, const std::u16string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::u16string out = a;
    if (out.back() != u'\\' && out.back() != u'/') out.push_back(u'\\');
    return out + b;
}

// A subdirectory from the INF stays below its directory: no "..", no root.
bool isRelativeBelow(const std::u16string& sub) {
    if (sub.empty()) return true;
    // A leading slash would restart at the root, and a colon anywhere would bring in a drive, as
    // in "D:x".
    if (sub.front() == u'\\' || sub.front() == u'/' || sub.find(u':') != std::u16string::npos) return false;
    size_t start = 0;
    // The bound is <= so that a text ending in a separator still gets its last, empty part
    // checked. For "a\..", the first pass checks "a" and the second, from index 2, finds ".." and
    // refuses.
    while (start <= sub.size()) {
        const size_t end = sub.find_first_of(u"\\/", start);
        const std::u16string_view part =
            std::u16string_view(sub).substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        // Whole parts are compared, so a name such as "..a" passes. An embedded NUL is refused
        // because an API that takes NUL-terminated text would see a shorter path than the one
        // checked here.
        if (part == u".." || part.find(u'\0') != std::u16string_view::npos) return false;
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return true;
}

// One copy to make. `sourceName` is also the key under which SourceDisksFiles is searched;
// `targetName` may differ from it when the INF renames the file.
struct QueuedFile {
    std::u16string targetDir;
    std::u16string targetName;
    std::u16string sourceName;
};

// The line of `key` in the section of this machine's platform
// (base.amd64, base.ia64, base.x86), else in `base` itself.
bool archFindLine(const client::inf::DriverFileSource& source, const std::u16string& base, const std::u16string& key,
                  setup::INFCONTEXT* context) {
    // The fallback works per key and not per section: a file missing from SourceDisksFiles.amd64
    // is still found in plain SourceDisksFiles, even though the decorated section exists.
    const client::inf::MachineFacts& m = source.machine;
    if (m.architecture == client::inf::kArchX64 && client::inf::atLeastXp(m) &&
        setup::setupFindFirstLine(source.inf, base + u".amd64", key, context))
        return true;
    if (m.architecture == client::inf::kArchIa64 && client::inf::atLeastXp(m) &&
        setup::setupFindFirstLine(source.inf, base + u".ia64", key, context))
        return true;
    if (m.architecture == client::inf::kArchX86 && setup::setupFindFirstLine(source.inf, base + u".x86", key, context))
        return true;
    return setup::setupFindFirstLine(source.inf, base, key, context);
}

// The directory DestinationDirs names for a file list (or its default);
// empty when it names none that may be used.
std::u16string destinationDir(const client::inf::DriverFileSource& source, const std::u16string& listSection) {
    setup::INFCONTEXT c;
    // The list's own entry wins over DefaultDestDir; with neither, the files go to the driver
    // directory.
    if (!setup::setupFindFirstLine(source.inf, u"DestinationDirs", listSection, &c) &&
        !setup::setupFindFirstLine(source.inf, u"DestinationDirs", u"DefaultDestDir", &c))
        return source.driverDirectory;
    std::u16string idText, dir;
    (void)setup::setupGetStringField(c, 1, &idText, kInfText);
    // Reads the leading digits and stops at the first other character; a text without digits
    // leaves 0, which selects the driver directory below. Stopping once the value passes 32 bits
    // keeps a long digit string from overflowing `id`.
    int64_t id = 0;
    for (char16_t ch : idText) {
        if (ch < u'0' || ch > u'9') break;
        id = id * 10 + (ch - u'0');
        if (id > 0xFFFFFFFF) break;
    }
    if (id == 66001) {
        // The first call passes size 0 to learn the size needed, which the second call then uses.
        // Only the second result counts.
        uint32_t needed = 0;
        (void)spl::getPrintProcessorDirectory(u"", u"", 1, &dir, 0, &needed);
        if (spl::getPrintProcessorDirectory(u"", u"", 1, &dir, needed, &needed) != win::ERROR_SUCCESS) dir.clear();
    } else if (id == 11 || id == 66002) {
        dir = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::System);
    } else {
        dir = source.driverDirectory;
    }
    std::u16string sub;
    if (setup::setupGetFieldCount(c) >= 2 && setup::setupGetStringField(c, 2, &sub, kInfText) && !sub.empty()) {
        // A subdirectory that climbs out names no directory: its copies fail.
        if (!isRelativeBelow(sub)) return u"";
        dir = joinPath(dir, sub);
    }
    // An overlong directory is turned into the empty result rather than cut, since a cut path
    // would name a different directory.
    if (dir.size() > kMaxDirectory) return u"";
    return dir;
}

// Keeps `files` a list of distinct names, ignoring case, in the form splitNulList takes apart
// again: after "a.dll" and "b.dll" it holds "a.dll\0b.dll\0", and adding "A.DLL" changes nothing.
void addDependentFile(std::u16string& files, const std::u16string& name) {
    // Whole names are compared (a name inside a longer one is not present).
    for (const auto& present : client::inf::splitNulList(files))
        if (platform::text::equalsIgnoreCase(present, name)) return;
    files += name;
    files.push_back(u'\0');
}

// The files of the install section's CopyFiles lines: a list section's
// lines, or a single file named with a leading '@'.
std::vector<QueuedFile> filesToCopy(const client::inf::DriverFileSource& source, const std::u16string& installSection) {
    std::vector<QueuedFile> files;
    setup::INFCONTEXT line;
    // An install section may hold several CopyFiles lines; the search goes on from the current
    // line until no further one matches.
    for (bool found = setup::setupFindFirstLine(source.inf, installSection, u"CopyFiles", &line); found;
         found = setup::setupFindNextMatchLine(line, u"CopyFiles", &line)) {
        const uint32_t n = setup::setupGetFieldCount(line);
        for (uint32_t f = 1; f <= n; ++f) {
            std::u16string entry;
            if (!setup::setupGetStringField(line, f, &entry, kInfText) || entry.empty()) continue;
            // These names are passed over before any lookup, and only in the four spellings given;
            // another mix of case is handled like an ordinary entry.
            if (entry == u"VENDOR_SETUP" || entry == u"vendor_setup" || entry == u"VENDORSETUP" ||
                entry == u"vendorsetup")
                continue;
            setup::INFCONTEXT listLine;
            // An entry that names a section with at least one line is a file list. Anything else
            // is taken as a single file, and its first character is dropped: "@a.dll" becomes
            // "a.dll".
            if (setup::setupFindFirstLine(source.inf, entry, nullptr, &listLine)) {
                // Looked up once, because DestinationDirs assigns a directory to the whole list
                // and not to single lines.
                const std::u16string dir = destinationDir(source, entry);
                do {
                    std::u16string target, from;
                    // In this do-while, `continue` jumps to the loop condition, so a line without
                    // a target name is skipped and the search still advances.
                    if (!setup::setupGetStringField(listLine, 1, &target, kInfText) || target.empty()) continue;
                    if (setup::setupGetFieldCount(listLine) >= 2)
                        (void)setup::setupGetStringField(listLine, 2, &from, kInfText);
                    // Field 1 is the target and field 2 the source: "new.dll,old.dll" copies
                    // old.dll under the name new.dll. Without a second field both names are the
                    // same.
                    files.push_back({dir, target, from.empty() ? target : from});
                } while (setup::setupFindNextLine(listLine, &listLine));
            } else {
                const std::u16string name = entry.substr(1);
                files.push_back({destinationDir(source, entry), name, name});
            }
        }
    }
    return files;
}

}  // namespace

namespace client::inf {

// Resolves the files one by one and commits the queue once at the end. A file or disk missing from
// the INF returns before the commit, so no partial set is committed; `dependentFiles` may then
// already hold the names handled so far.
DriverFileCopy copyDriverFiles(const DriverFileSource& source, const std::u16string& installSection) {
    // There is no progress display here: the copy is silent.
    DriverFileCopy result;
    setup::FileQueue queue;
    for (const QueuedFile& file : filesToCopy(source, installSection)) {
        setup::INFCONTEXT diskFile, disk;
        if (!archFindLine(source, u"SourceDisksFiles", file.sourceName, &diskFile)) {
            result.missing = u"File Not Found in INF SourceDisksFile Section";
            return result;
        }
        // Field 1 of the file's line is the disk identifier, which is the key into
        // SourceDisksNames; field 2 is an optional subdirectory on that disk.
        std::u16string diskId, subdir, tagFile, diskPath;
        (void)setup::setupGetStringField(diskFile, 1, &diskId, kInfText);
        if (setup::setupGetFieldCount(diskFile) >= 2) (void)setup::setupGetStringField(diskFile, 2, &subdir, kInfText);
        if (!archFindLine(source, u"SourceDisksNames", diskId, &disk)) {
            result.missing = u"File Path Not Found in INF SourceDisksNames Section";
            return result;
        }
        // Tag file and path are optional, so the field count is checked before they are read.
        const uint32_t diskFields = setup::setupGetFieldCount(disk);
        if (diskFields >= 2) (void)setup::setupGetStringField(disk, 2, &tagFile, kInfText);
        if (diskFields >= 4) (void)setup::setupGetStringField(disk, 4, &diskPath, kInfText);
        setup::FileQueue::Copy copy;
        copy.sourceRootPath = source.infFolder;
        // The disk's path comes before the file's subdirectory. With "a.dll = 1,sub" and "1 =
        // Disk,tag,,x64" the source is x64\sub\a.dll below the INF folder.
        copy.sourcePath = joinPath(diskPath, subdir);
        copy.sourceFilename = file.sourceName;
        copy.sourceDescription = u"Copying..";
        copy.sourceTagfile = tagFile;
        copy.targetDirectory = file.targetDir;
        copy.targetFilename = file.targetName;
        copy.copyStyle = setup::SP_COPY_NEWER;
        (void)queue.queueCopy(copy);  // a refused copy fails the commit
        // Only files going straight into the driver directory count as dependent files; those sent
        // to a subdirectory, the system folder or the print processor directory are left out. The
        // target name is recorded, as that is the name the file has after the copy.
        if (file.targetDir == source.driverDirectory) addDependentFile(result.dependentFiles, file.targetName);
    }
    // The error is read right after the failed commit, before another call can replace it.
    if (!queue.commit()) result.error = setup::lastError();
    return result;
}

}  // namespace client::inf
