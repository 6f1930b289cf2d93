#include "service/core/cabinet/CabinetFile.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/cabinet/Cabinet.h"
#include "platform/paths/Paths.h"

namespace {

namespace fs = std::filesystem;
namespace cab = platform::cabinet;

// Hidden, system and archive: what a cabinet carries of a file's attributes.
constexpr uint32_t kKeptAttributes = 0x26;
// The longest folder part and name part of a cabinet path.
constexpr size_t kMaxPathPart = 255;

std::optional<fs::path> localPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    if (path.front() == '/') {
        const fs::path p = fs::path(path).lexically_normal();
        if (platform::paths::isInside(platform::paths::root(), p)) return p;
        return std::nullopt;
    }
    if (platform::paths::isSinglePathElement(std::string_view(path))) return fs::current_path() / path;
    return platform::paths::toNative(std::string_view(path));
}

// The cabinet path split at its last separator must fit the library's records.
bool cabinetPathFits(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    const size_t folder = cut == std::string::npos ? 0 : cut + 1;
    return folder <= kMaxPathPart && path.size() - folder <= kMaxPathPart && path.size() > folder;
}

}  // namespace

bool CCabinetFile::compress(const std::string& sourceFile, const std::string& nameInCabinet,
                            const std::string& cabinetFile) {
    if (!cabinetPathFits(cabinetFile) || nameInCabinet.size() > kMaxPathPart) return false;
    const auto source = localPath(sourceFile);
    const auto cabinet = localPath(cabinetFile);
    if (!source || !cabinet) return false;
    struct stat st;
    if (::stat(source->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint32_t attributes = cab::fileAttributes(*source);
    attributes = attributes == cab::INVALID_FILE_ATTRIBUTES ? 0 : attributes & kKeptAttributes;
    return cab::createCabinet(*cabinet, {{*source, nameInCabinet, st.st_mtime, attributes}}) == 0;
}

bool CCabinetFile::extract(const std::string& cabinetFile, const std::string& destinationFolder) {
    if (!cabinetPathFits(cabinetFile)) return false;
    const auto cabinet = localPath(cabinetFile);
    const auto destination = localPath(destinationFolder);
    if (!cabinet || !destination) return false;
    // Nothing is created for something that is not a cabinet.
    if (!cab::isCabinet(*cabinet)) return false;
    return cab::extractCabinet(*cabinet, *destination, kKeptAttributes) == 0;
}
