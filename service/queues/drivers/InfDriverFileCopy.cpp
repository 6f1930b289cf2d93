// The copy step of the manual INF installer: the files of the install
// section's CopyFiles lines, through one file queue.
#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/InfCommon.h"
#include "service/queues/drivers/InfPrinterInstaller.h"

namespace setup = platform::setupapi;
namespace spl = platform::spooler;
namespace win = platform::win;

namespace {

// Texts read from the INF: buffers of 512 characters.
constexpr size_t kInfText = 512;
// Directories: at most 259 characters.
constexpr size_t kMaxDirectory = 259;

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
    if (sub.front() == u'\\' || sub.front() == u'/' || sub.find(u':') != std::u16string::npos) return false;
    size_t start = 0;
    while (start <= sub.size()) {
        const size_t end = sub.find_first_of(u"\\/", start);
        const std::u16string_view part =
            std::u16string_view(sub).substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (part == u".." || part.find(u'\0') != std::u16string_view::npos) return false;
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return true;
}

struct QueuedFile {
    std::u16string targetDir;
    std::u16string targetName;
    std::u16string sourceName;
};

}  // namespace

bool CInfPrinterInstaller::archFindLine(const std::u16string& base, const std::u16string& key,
                                        setup::INFCONTEXT* context) {
    const client::inf::MachineFacts m{osMajor_, osMinor_, architecture_};
    if (architecture_ == client::inf::kArchX64 && client::inf::atLeastXp(m) &&
        setup::setupFindFirstLine(inf_, base + u".amd64", key, context))
        return true;
    if (architecture_ == client::inf::kArchIa64 && client::inf::atLeastXp(m) &&
        setup::setupFindFirstLine(inf_, base + u".ia64", key, context))
        return true;
    if (architecture_ == client::inf::kArchX86 && setup::setupFindFirstLine(inf_, base + u".x86", key, context))
        return true;
    return setup::setupFindFirstLine(inf_, base, key, context);
}

bool CInfPrinterInstaller::findSourceDisksFilesLine(std::u16string fileName, setup::INFCONTEXT* context) {
    return archFindLine(u"SourceDisksFiles", fileName, context);
}

bool CInfPrinterInstaller::findSourceDisksNamesLine(std::u16string diskId, setup::INFCONTEXT* context) {
    return archFindLine(u"SourceDisksNames", diskId, context);
}

std::u16string CInfPrinterInstaller::getDestinationDir(std::u16string listSection) {
    setup::INFCONTEXT c;
    if (!setup::setupFindFirstLine(inf_, u"DestinationDirs", listSection, &c) &&
        !setup::setupFindFirstLine(inf_, u"DestinationDirs", u"DefaultDestDir", &c))
        return driverDirectory_;
    std::u16string idText, dir;
    (void)setup::setupGetStringField(c, 1, &idText, kInfText);
    int64_t id = 0;
    for (char16_t ch : idText) {
        if (ch < u'0' || ch > u'9') break;
        id = id * 10 + (ch - u'0');
        if (id > 0xFFFFFFFF) break;
    }
    if (id == 66001) {
        uint32_t needed = 0;
        (void)spl::getPrintProcessorDirectory(u"", u"", 1, &dir, 0, &needed);
        if (spl::getPrintProcessorDirectory(u"", u"", 1, &dir, needed, &needed) != win::ERROR_SUCCESS) dir.clear();
    } else if (id == 11 || id == 66002) {
        dir = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::System);
    } else {
        dir = driverDirectory_;
    }
    std::u16string sub;
    if (setup::setupGetFieldCount(c) >= 2 && setup::setupGetStringField(c, 2, &sub, kInfText) && !sub.empty()) {
        // A subdirectory that climbs out names no directory: its copies fail.
        if (!isRelativeBelow(sub)) return u"";
        dir = joinPath(dir, sub);
    }
    if (dir.size() > kMaxDirectory) return u"";
    return dir;
}

void CInfPrinterInstaller::addDependentFile(const std::u16string& name) {
    // Whole names are compared (a name inside a longer one is not present).
    for (const auto& present : client::inf::splitNulList(dependentFiles_))
        if (platform::text::equalsIgnoreCase(present, name)) return;
    dependentFiles_ += name;
    dependentFiles_.push_back(u'\0');
}

bool CInfPrinterInstaller::copyDriverFiles(int /*showProgress*/, std::u16string installSection) {
    // There is no progress display here: both forms copy silently.
    setup::FileQueue queue;
    std::vector<QueuedFile> files;
    setup::INFCONTEXT line;
    for (bool found = setup::setupFindFirstLine(inf_, installSection, u"CopyFiles", &line); found;
         found = setup::setupFindNextMatchLine(line, u"CopyFiles", &line)) {
        const uint32_t n = setup::setupGetFieldCount(line);
        for (uint32_t f = 1; f <= n; ++f) {
            std::u16string entry;
            if (!setup::setupGetStringField(line, f, &entry, kInfText) || entry.empty()) continue;
            if (entry == u"VENDOR_SETUP" || entry == u"vendor_setup" || entry == u"VENDORSETUP" ||
                entry == u"vendorsetup")
                continue;
            setup::INFCONTEXT listLine;
            if (setup::setupFindFirstLine(inf_, entry, nullptr, &listLine)) {
                const std::u16string dir = getDestinationDir(entry);
                do {
                    std::u16string target, source;
                    if (!setup::setupGetStringField(listLine, 1, &target, kInfText) || target.empty()) continue;
                    if (setup::setupGetFieldCount(listLine) >= 2)
                        (void)setup::setupGetStringField(listLine, 2, &source, kInfText);
                    files.push_back({dir, target, source.empty() ? target : source});
                } while (setup::setupFindNextLine(listLine, &listLine));
            } else {
                const std::u16string name = entry.substr(1);
                files.push_back({getDestinationDir(entry), name, name});
            }
        }
    }
    for (const QueuedFile& file : files) {
        setup::INFCONTEXT diskFile, disk;
        if (!findSourceDisksFilesLine(file.sourceName, &diskFile))
            return failWith(u"File Not Found in INF SourceDisksFile Section");
        std::u16string diskId, subdir, tagFile, diskPath;
        (void)setup::setupGetStringField(diskFile, 1, &diskId, kInfText);
        if (setup::setupGetFieldCount(diskFile) >= 2) (void)setup::setupGetStringField(diskFile, 2, &subdir, kInfText);
        if (!findSourceDisksNamesLine(diskId, &disk))
            return failWith(u"File Path Not Found in INF SourceDisksNames Section");
        const uint32_t diskFields = setup::setupGetFieldCount(disk);
        if (diskFields >= 2) (void)setup::setupGetStringField(disk, 2, &tagFile, kInfText);
        if (diskFields >= 4) (void)setup::setupGetStringField(disk, 4, &diskPath, kInfText);
        setup::FileQueue::Copy copy;
        copy.sourceRootPath = infFolder_;
        copy.sourcePath = joinPath(diskPath, subdir);
        copy.sourceFilename = file.sourceName;
        copy.sourceDescription = u"Copying..";
        copy.sourceTagfile = tagFile;
        copy.targetDirectory = file.targetDir;
        copy.targetFilename = file.targetName;
        copy.copyStyle = setup::SP_COPY_NEWER;
        (void)queue.queueCopy(copy);  // a refused copy fails the commit
        if (file.targetDir == driverDirectory_) addDependentFile(file.targetName);
    }
    if (!queue.commit()) {
        lastError_ = setup::lastError();
        return getLastErrorText();
    }
    return true;
}
