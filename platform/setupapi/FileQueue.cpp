/*
 * Installs driver files by resolving Windows-style paths to native ones and copying through a
 * temporary file. Copies are checked and resolved when they are queued, then carried out in order
 * by a commit that runs only if no queued entry was refused. INF files take another route: they go
 * into the Windows "inf" folder under a numbered name, unless an identical copy is already there.
 * Both report failures through the per-thread last error that the INF reader uses too.
 */
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/setupapi/SetupApi.h"
#include "platform/text/Text.h"

namespace platform::setupapi {

namespace {

bool failWith(uint32_t code) {
    setLastError(code);
    return false;
}

// A relative Windows path ("sub\dir\file") below `base`; nullopt when it
// is absolute or climbs out.
std::optional<fs::path> below(const fs::path& base, std::u16string_view relative) {
    // The colon test is needed because "C:x" counts as relative on a POSIX system. Normalising
    // before the containment test collapses "..": below /m, "a\..\x.dll" becomes /m/x.dll and
    // passes, while "a\..\..\x.dll" becomes /x.dll and is refused.
    std::string rel = text::toUtf8(relative, text::substitute);
    for (char& c : rel)
        if (c == '\\') c = '/';
    // "\i386\x.dll" is below the root as well.
    rel.erase(0, rel.find_first_not_of('/'));
    if (rel.find('\0') != std::string::npos || rel.find(':') != std::string::npos) return std::nullopt;
    const fs::path r(rel);
    if (r.is_absolute()) return std::nullopt;
    const fs::path p = (base / r).lexically_normal();
    if (!paths::isInside(base, p)) return std::nullopt;
    return p;
}

// An empty part adds no separator, so an entry without a source path yields just the file name;
// "i386" and "x.dll" give "i386\x.dll".
std::u16string joinWindows(std::u16string_view a, std::u16string_view b) {
    if (a.empty()) return std::u16string(b);
    if (b.empty()) return std::u16string(a);
    std::u16string out(a);
    if (out.back() != u'\\' && out.back() != u'/') out.push_back(u'\\');
    out += b;
    return out;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // A size that cannot be read comes back as the largest integer and matches no real size; if
    // both fail, ec is still set. Either way the files count as different.
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// Copies through a file beside the target that is then renamed over it,
// keeping the source's last-write time.
bool copyFile(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The temporary file is in the target's own directory so that the rename stays within one file
    // system and replaces the target in one step. A leftover from an interrupted copy is removed
    // first.
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".copying");
    // Installed driver files, not state the programs keep: copied as installers do.
    fs::remove(tmp, ec);
    if (!fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec))
        return failWith(win::fromErrno(ec.value()));
    // A failure to carry the time over does not fail the copy. SP_COPY_NEWER compares these times
    // on later runs.
    const auto when = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(tmp, when, ec);
    fs::rename(tmp, target, ec);
    if (ec) {
        // The code is taken before the clean-up, because fs::remove overwrites ec.
        const uint32_t code = win::fromErrno(ec.value());
        fs::remove(tmp, ec);
        return failWith(code);
    }
    return true;
}

}  // namespace

// Resolves the entry at once, so a bad path is reported here and not halfway through a commit. A
// refusal is also counted, which makes commit() fail even if the caller ignores this result.
// Without a target name the source name is used, and it must then be a single path element.
bool FileQueue::queueCopy(const Copy& copy) {
    const auto root = nativePath(copy.sourceRootPath);
    const std::u16string& targetName = copy.targetFilename.empty() ? copy.sourceFilename : copy.targetFilename;
    const auto targetDir = copy.targetDirectory.empty() ? std::nullopt : nativePath(copy.targetDirectory);
    std::optional<fs::path> source;
    if (root && !copy.sourceFilename.empty()) source = below(*root, joinWindows(copy.sourcePath, copy.sourceFilename));
    if (!source || !targetDir || !paths::isSinglePathElement(targetName)) {
        ++refused_;
        return failWith(win::ERROR_INVALID_PARAMETER);
    }
    copies_.push_back(Resolved{*source, *targetDir / text::toUtf8(targetName, text::substitute), copy.copyStyle});
    setLastError(0);
    return true;
}

// Runs the queue in order and stops at the first failure; files copied before that stay in place.
// A missing source fails even where the target would have been kept, since it is tested before the
// style flags.
bool FileQueue::commit() {
    if (refused_) return failWith(win::ERROR_INVALID_PARAMETER);
    std::error_code ec;
    for (const Resolved& c : copies_) {
        if (!fs::is_regular_file(c.source, ec)) return failWith(win::ERROR_FILE_NOT_FOUND);
        if (fs::exists(c.target, ec)) {
            if (c.copyStyle & SP_COPY_NOOVERWRITE) continue;
            // Only a strictly newer target is kept; with equal times the file is copied again.
            if ((c.copyStyle & SP_COPY_NEWER) &&
                fs::last_write_time(c.target, ec) > fs::last_write_time(c.source, ec))
                continue;
            // Source and target can be one and the same file, in which case there is nothing to
            // copy.
            if (fs::equivalent(c.source, c.target, ec)) continue;
        }
        if (!copyFile(c.source, c.target)) return false;
    }
    setLastError(0);
    return true;
}

bool setupCopyOEMInf(std::u16string_view sourceInf, std::u16string_view mediaLocation, uint32_t /*mediaType*/,
                     uint32_t /*copyStyle*/, std::u16string* destinationName) {
    std::optional<fs::path> source;
    // A bare file name says nothing about where the file is, so it needs the media location;
    // anything else is resolved as a path by itself.
    if (paths::isSinglePathElement(sourceInf)) {
        if (mediaLocation.empty()) return failWith(win::ERROR_FILE_NOT_FOUND);
        if (auto folder = nativePath(mediaLocation)) source = *folder / text::toUtf8(sourceInf, text::substitute);
    } else {
        source = nativePath(sourceInf);
    }
    std::error_code ec;
    if (!source || !fs::is_regular_file(*source, ec)) return failWith(win::ERROR_FILE_NOT_FOUND);
    const fs::path store = paths::knownFolder(paths::KnownFolder::Windows) / "inf";
    fs::create_directories(store, ec);
    // An identical copy already in the store is the answer; else the first free oem<N>.inf.
    std::vector<bool> taken;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The shortest name that fits is "oem0.inf", eight characters. For "oem12.inf" the digits
        // are the 9 - 7 = 2 characters after "oem".
        if (name.size() < 8 || name.compare(0, 3, "oem") != 0 || name.compare(name.size() - 4, 4, ".inf") != 0)
            continue;
        const std::string digits = name.substr(3, name.size() - 7);
        // Six digits at most keep the conversion below from overflowing and the taken list at a
        // million entries or fewer.
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (sameBytes(*source, it->path())) {
            if (destinationName) *destinationName = paths::toWindows(it->path()).value_or(u"");
            setLastError(0);
            return true;
        }
        const size_t n = std::stoul(digits);
        if (n >= taken.size()) taken.resize(n + 1, false);
        taken[n] = true;
    }
    // The lowest gap is reused: with oem0.inf and oem2.inf present the new file becomes oem1.inf,
    // and in an empty store oem0.inf.
    size_t free = 0;
    while (free < taken.size() && taken[free]) ++free;
    const fs::path target = store / ("oem" + std::to_string(free) + ".inf");
    if (!copyFile(*source, target)) return false;
    if (destinationName) *destinationName = paths::toWindows(target).value_or(u"");
    setLastError(0);
    return true;
}

}  // namespace platform::setupapi
