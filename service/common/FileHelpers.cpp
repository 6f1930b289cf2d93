/*
 * Answers questions about files and folders, deletes them, lists them and reads version numbers
 * out of ELF files. Functions that take UTF-16 text first turn the path into a native one and then
 * call their fs::path overload, where the work is done. Failures do not reach the caller as error
 * codes: they come back as false, 0, an empty string or an unchanged list. No state is shared
 * between calls.
 */
#include "service/common/FileHelpers.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"

namespace client {

namespace fs = std::filesystem;

namespace {

// Turns the exception for a path that cannot be mapped into an empty optional, so each caller can
// choose its own answer for it.
std::optional<fs::path> native(const std::u16string& path) {
    try {
        return platform::paths::toNative(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Deletes depth first and stops at the first entry that will not go. The result comes from rmdir
// alone: it refuses a folder that still has entries, so whatever an early stop leaves behind gives
// false.
bool deleteTree(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    bool ok = true;
    for (; it != end && ok; it.increment(ec)) {
        if (ec) {
            ok = false;
            break;
        }
        const fs::path entry = it->path();
        std::error_code sec;
        // The link itself is examined, not its target. A link to a folder is therefore unlinked
        // like a file, and the folder it points to keeps its contents.
        auto st = fs::symlink_status(entry, sec);
        if (sec) {
            ok = false;
            break;
        }
        if (fs::is_directory(st)) {
            ok = deleteTree(entry);
            continue;
        }
        // A tree of installed or unpacked files, not kept state.
        if (::unlink(entry.c_str()) == 0) continue;
        // A read-only file: make it writable and try once more.
        struct stat info {};
        // Links are left out because chmod follows them and would change the mode of a file
        // outside the tree.
        if (::lstat(entry.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && !(info.st_mode & S_IWUSR) &&
            ::chmod(entry.c_str(), info.st_mode | S_IWUSR) == 0 && ::unlink(entry.c_str()) == 0)
            continue;
        ok = false;
    }
    return ::rmdir(dir.c_str()) == 0;
}

// The file's ".qvl_version" section, read from its ELF section headers.
std::u16string elfFileVersion(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return {};
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return {};
    // The entry size must match because the table is read straight into an array of Elf64_Shdr.
    // The limit of 4096 entries bounds the allocation, and the last test makes the index into
    // sections valid.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096 || eh.e_shstrndx >= eh.e_shnum)
        return {};
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    in.seekg(static_cast<std::streamoff>(eh.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sections.data()),
                 static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
        return {};
    const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
    // The size comes from the file, so it is capped at 1 MiB before memory is set aside for it.
    if (strtab.sh_size == 0 || strtab.sh_size > (1u << 20)) return {};
    std::string names(strtab.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(strtab.sh_offset));
    if (!in.read(names.data(), static_cast<std::streamsize>(names.size()))) return {};
    for (const auto& sh : sections) {
        // An offset inside the table is enough for strcmp: std::string keeps a terminating zero
        // after its last character, even if the table itself lacks one.
        if (sh.sh_name >= names.size()) continue;
        if (std::strcmp(names.c_str() + sh.sh_name, ".qvl_version") != 0) continue;
        // A NOBITS section occupies no space in the file, so its offset leads to no record. The
        // first section with the right name decides: if it is unusable, the search does not go on.
        if (sh.sh_size < 16 || sh.sh_type == SHT_NOBITS) return {};
        unsigned char rec[16];
        in.seekg(static_cast<std::streamoff>(sh.sh_offset));
        if (!in.read(reinterpret_cast<char*>(rec), 16)) return {};
        if (std::memcmp(rec, "QVLVERS1", 8) != 0) return {};
        platform::bytes::ByteReader words(rec + 8, 8);
        const unsigned w0 = words.u16(), w1 = words.u16(), w2 = words.u16(), w3 = words.u16();
        char text[64];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", w0, w1, w2, w3);
        return platform::text::toUtf16(text, platform::text::substitute);
    }
    return {};
}

// Walks the tree and adds each match with its path relative to the starting folder, joined by
// backslashes: a.dll inside sub becomes sub\a.dll. Entries go to the front, so the list runs in
// reverse order of discovery, ahead of anything the caller already had in it.
void findFiles(const fs::path& folder, const std::string& prefix, const std::string& extension,
               std::list<std::string>& files) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name == "." || name == "..") continue;
        std::error_code sec;
        // Links to folders are not entered, so a link pointing back up the tree cannot cause
        // endless recursion. The link's own name is tested like a file's.
        auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            findFiles(it->path(), prefix + name + "\\", extension, files);
            continue;
        }
        if (extension == "*" || hasExtension(name, extension)) files.push_front(prefix + name);
    }
}

}  // namespace

// Folders count as existing too. stat follows links, so a link whose target is gone counts as
// missing.
bool fileExistsW(const fs::path& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool fileExistsW(const std::u16string& path) {
    auto p = native(path);
    return p && fileExistsW(*p);
}

// Success means that nothing is left to delete, so an empty or absent path gives true. lstat sees
// a link even when its target is gone, so a dangling link is still removed.
bool deleteFileIfExists(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return true;
    return platform::files::removeFile(path, false) == 0;
}

bool deleteFileIfExists(const std::u16string& path) {
    auto p = native(path);
    // A path with no native form names no file, which counts as deleted; the other overloads
    // answer false or 0 here.
    return !p || deleteFileIfExists(*p);
}

// A result of 0 can mean an empty file or one that cannot be examined; use fileExistsW to tell
// them apart.
uint64_t getFileSize(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t getFileSize(const std::u16string& path) {
    auto p = native(path);
    return p ? getFileSize(*p) : 0;
}

bool deleteFolderRecursive(const fs::path& path) {
    if (path.empty()) return false;
    struct stat st {};
    // A link to a folder is refused here, as lstat reports the link and not the folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return deleteTree(path);
}

bool deleteFolderRecursive(const char16_t* path) { return path && deleteFolderRecursive(std::u16string(path)); }

bool deleteFolderRecursive(const std::u16string& path) {
    std::u16string p(path);
    // Drops one trailing separator of either kind. A path that is only a separator stays whole
    // instead of becoming empty.
    if (p.size() > 1 && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
    auto n = native(p);
    return n && deleteFolderRecursive(*n);
}

// Empty parts are left out: "a;;b;" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::u16string> splitSemicolonList(const std::u16string& text) {
    std::vector<std::u16string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t next = text.find(u';', pos);
        if (next == std::u16string::npos) next = text.size();
        if (next > pos) out.push_back(text.substr(pos, next - pos));
        // With no further semicolon, next equals the text's length, so pos moves one past it and
        // the loop ends.
        pos = next + 1;
    }
    return out;
}

// Proves the rights by use: creates a file, writes to it, closes it and reads a byte back. A
// folder that allows writing but not reading the file back therefore fails.
bool testFolderWrite(const fs::path& folder) {
    if (folder.empty()) return false;
    // A fresh name, as GetTempFileName gives: a monitor's spool file name.
    std::random_device rd;
    fs::path file;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // O_EXCL makes open fail on a name already taken, so the file removed at the end is always
        // the one made here. Only that failure draws another name, up to 100 times; any other ends
        // the test at once.
        file = folder / client::spoolfolder::monitorFileName(rd() & 0xFFFF, 4);
        // A probe of the folder's rights, removed at once: nothing kept.
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = ::write(fd, "test", 4) == 4;
    // close stands first so that it runs even after a failed write; its own failure counts too,
    // since a write error may show up only then.
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) {
            ok = false;
        } else {
            unsigned char byte = 0;
            ok = std::fread(&byte, 1, 1, f) == 1;
            std::fclose(f);
        }
    }
    ::unlink(file.c_str());  // the probe, never kept state
    return ok;
}

bool testFolderWrite(const std::u16string& folder) {
    auto p = native(folder);
    return p && testFolderWrite(*p);
}

std::u16string getModuleFileName() {
    try {
        fs::path self = platform::process::ownExecutablePath();
        return self.empty() ? std::u16string() : platform::text::toUtf16(self.string(), platform::text::substitute);
    } catch (const std::exception&) {
        return {};
    }
}

std::u16string getModuleBaseName() {
    std::u16string full = getModuleFileName();
    size_t pos = full.find_last_of(u"\\/");
    // A path without a separator gives an empty name, the same answer as when the program's path
    // is unknown.
    if (pos == std::u16string::npos) return {};
    return full.substr(pos + 1);
}

std::u16string getFileVersion(const fs::path& path) {
    try {
        return elfFileVersion(path);
    } catch (const std::exception&) {
        return {};
    }
}

std::u16string getFileVersion(const std::u16string& path) {
    // A leading slash and no backslash mark a path that is already native and must skip the
    // mapping. Anything else, such as a path mixing both separators, goes through native.
    if (!path.empty() && path[0] == u'/' && path.find(u'\\') == std::u16string::npos) {
        // A native path as getModuleFileName gives it.
        try {
            return getFileVersion(fs::path(platform::text::toUtf8(path, platform::text::substitute)));
        } catch (const std::exception&) {
            return {};
        }
    }
    auto p = native(path);
    return p ? getFileVersion(*p) : std::u16string();
}

// The extension is given with its dot, and only the part from the last dot on is compared:
// "a.tar.gz" matches ".gz" but not ".tar.gz". Names under four characters never match, so "a.c"
// fails for ".c".
bool hasExtension(const std::string& fileName, const std::string& extension) {
    if (fileName.size() < 4) return false;
    size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string tail = fileName.substr(dot);
    if (tail.size() != extension.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        // Folds A to Z only, so the result does not depend on the locale.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
        if (lower(tail[i]) != lower(extension[i])) return false;
    }
    return true;
}

// Adds to the caller's list without clearing it. The extension "*" takes every file, including
// names without a dot.
void findFilesByExtensionNative(const fs::path& folder, const std::string& extension, std::list<std::string>& files) {
    findFiles(folder, "", extension, files);
}

void findFilesByExtension(const std::string& folder, const std::string& extension, std::list<std::string>& files) {
    std::optional<fs::path> p;
    try {
        p = platform::paths::toNative(std::string_view(folder));
    } catch (const std::exception&) {
        // A folder that has no native path holds no files: the list stays as it is.
    }
    if (p) findFiles(*p, "", extension, files);
}

}  // namespace client
