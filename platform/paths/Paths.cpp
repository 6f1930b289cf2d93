#include "platform/paths/Paths.h"

#include "platform/text/Text.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace platform::paths {
namespace {

std::mutex gMutex;
std::optional<fs::path> gRoot;

fs::path absoluteOf(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? p : a).lexically_normal();
}

}  // namespace

fs::path root() {
    std::lock_guard lock(gMutex);
    if (!gRoot) {
        const char* env = std::getenv("QUORVEL_ROOT");
        gRoot = absoluteOf((env && *env) ? fs::path(env) : fs::path(kDefaultRoot));
    }
    return *gRoot;
}

void setRoot(const fs::path& dir) {
    std::lock_guard lock(gMutex);
    gRoot = absoluteOf(dir);
    ::setenv("QUORVEL_ROOT", gRoot->c_str(), 1);
}

bool takeRootOption(std::vector<std::string>& args, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                if (error) *error = "--root needs a folder";
                return false;
            }
            setRoot(args[i + 1]);
            args.erase(args.begin() + i, args.begin() + i + 2);
            return true;
        }
        if (args[i].rfind("--root=", 0) == 0) {
            const std::string dir = args[i].substr(7);
            if (dir.empty()) {
                if (error) *error = "--root needs a folder";
                return false;
            }
            setRoot(dir);
            args.erase(args.begin() + i);
            return true;
        }
    }
    return true;
}

fs::path registryDir() { return root() / "registry"; }
fs::path runDir() { return root() / "run"; }
fs::path pipeDir() { return runDir() / "pipe"; }
fs::path spoolDir() { return root() / "spool"; }
fs::path logDir() { return root() / "log"; }
fs::path driveDir(char letter) {
    if (letter >= 'A' && letter <= 'Z') letter = char(letter - 'A' + 'a');
    return root() / "drives" / std::string(1, letter);
}

std::u16string knownFolderWindowsPath(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::Windows: return u"C:\\Windows";
        case KnownFolder::System: return u"C:\\Windows\\System32";
        case KnownFolder::Temp: return u"C:\\Windows\\Temp";
        case KnownFolder::CommonAppData: return u"C:\\ProgramData";
        case KnownFolder::ProgramFiles: return u"C:\\Program Files";
        case KnownFolder::Install: return u"C:\\Program Files\\Quorvel\\Quorvel Client";
    }
    return u"C:\\";
}

fs::path installDir() {
    const char* env = std::getenv("QUORVEL_INSTALL_DIR");
    if (env && *env) return absoluteOf(env);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
    return fs::current_path(ec);
}

fs::path knownFolder(KnownFolder folder) {
    if (folder == KnownFolder::Install) return installDir();
    return *toNative(knownFolderWindowsPath(folder));
}

std::optional<fs::path> toNative(std::u16string_view w) {
    if (w.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    char drive = 'c';
    std::u16string_view rest;
    const auto isSep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    if (w.size() >= 2 && w[1] == u':' &&
        ((w[0] >= u'a' && w[0] <= u'z') || (w[0] >= u'A' && w[0] <= u'Z'))) {
        drive = char(w[0] | 0x20);
        rest = w.substr(2);
        if (!rest.empty() && !isSep(rest[0])) return std::nullopt;  // "C:foo" is relative
    } else if (!w.empty() && isSep(w[0]) && !(w.size() >= 2 && isSep(w[1]))) {
        rest = w;  // rooted on the current drive, which is C:
    } else {
        return std::nullopt;  // relative, UNC or device path
    }
    fs::path rel;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t next = pos;
        while (next < rest.size() && !isSep(rest[next])) ++next;
        const std::u16string_view part = rest.substr(pos, next - pos);
        if (!part.empty() && part != u".") {
            if (part == u"..") {
                if (rel.empty()) return std::nullopt;
                rel = rel.parent_path();
            } else {
                rel /= text::toUtf8(part);
            }
        }
        pos = next + 1;
    }
    return rel.empty() ? driveDir(drive) : driveDir(drive) / rel;
}

std::optional<fs::path> toNative(std::string_view w) { return toNative(text::toUtf16(w)); }

std::optional<std::u16string> toWindows(const fs::path& nativePath) {
    const fs::path drives = root() / "drives";
    const fs::path p = absoluteOf(nativePath);
    if (!isInside(drives, p)) return std::nullopt;
    const fs::path rel = p.lexically_relative(drives);
    auto it = rel.begin();
    if (it == rel.end()) return std::nullopt;
    const std::string letter = it->string();
    if (letter.size() != 1) return std::nullopt;
    std::u16string out(1, char16_t(std::toupper(letter[0])));
    out += u":";
    ++it;
    if (it == rel.end()) return out + u"\\";
    for (; it != rel.end(); ++it) {
        out += u"\\";
        out += text::toUtf16(it->string());
    }
    return out;
}

bool isInside(const fs::path& base, const fs::path& p) {
    const fs::path b = absoluteOf(base);
    const fs::path q = absoluteOf(p);
    auto bi = b.begin();
    auto qi = q.begin();
    for (; bi != b.end(); ++bi, ++qi) {
        if (bi->empty()) continue;  // trailing separator
        if (qi == q.end() || *bi != *qi) return false;
    }
    return true;
}

namespace {
template <typename S>
bool singleElement(S name) {
    if (name.empty()) return false;
    if (name.size() == 1 && name[0] == '.') return false;
    if (name.size() == 2 && name[0] == '.' && name[1] == '.') return false;
    for (auto c : name)
        if (c == '/' || c == '\\' || c == ':' || c == 0) return false;
    return true;
}
}  // namespace

bool isSinglePathElement(std::u16string_view name) { return singleElement(name); }
bool isSinglePathElement(std::string_view name) { return singleElement(name); }

bool ensureDir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return fs::is_directory(dir, ec);
}

}  // namespace platform::paths
