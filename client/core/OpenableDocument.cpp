/*
 * Decides whether a target string may be opened, and returns either the link unchanged or the
 * resolved path of a local file. The scheme picks the route: http, https and mailto targets are
 * checked purely as text, and everything else is treated as a Windows path and checked on disk.
 * Each check that refuses puts its reason into a shared string, which openableDocument passes on
 * to the caller. Nothing is opened for the user here; a local file is only read briefly to compare
 * its first bytes with its name.
 */
#include "client/core/OpenableDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "foundation/src/logging/Logging.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace quorvel::tray {

namespace {

std::string lowerCase(std::string_view s) {
    std::string out;
    // The cast matters: tolower is undefined for negative values, which a plain char holding a
    // UTF-8 byte can have.
    for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; percentDecoded also uses -1 for a
// digit missing at the end of the text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The percent-decoded text; nullopt for a broken escape.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, "%41" gives 4 * 16 + 1 = 65, the letter A. The result is a raw byte, so a
        // UTF-8 character may be built from several escapes.
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment steps past the percent sign. Decoding is
        // therefore done once: "%2541" becomes "%41", not "A".
        i += 2;
    }
    return out;
}

// White space, C0 controls, DEL and the C1 controls (as UTF-8).
bool hasControlOrSpace(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are encoded as C2 followed by 80 to 9F, so both bytes have to be looked
        // at together.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// The authority is everything between the scheme and the first slash, question mark or hash. It is
// decoded before the test, so "%40" counts as an at sign, while an at sign later in the path or
// query does no harm. The link is returned as given, not in decoded form.
std::optional<std::string> webLink(const std::string& t, size_t schemeLength, std::string& why) {
    const std::string rest = t.substr(schemeLength);
    const size_t end = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, end);
    const auto decodedAuthority = percentDecoded(authority);
    if (!decodedAuthority || decodedAuthority->empty()) {
        why = "a web link without a host";
        return std::nullopt;
    }
    if (decodedAuthority->find('@') != std::string::npos) {
        why = "a web link with user information";
        return std::nullopt;
    }
    return t;
}

std::optional<std::string> mailLink(const std::string& t, std::string& why) {
    const size_t query = t.find('?');
    if (query == std::string::npos) return t;
    // Only these header fields: no attachments or other files.
    static const std::set<std::string> allowed = {"to", "cc", "bcc", "subject", "body"};
    // Fields are split at the raw ampersands first and only their names are decoded, so an escaped
    // ampersand inside a value does not start a new field. With "?subject=a&attach=b" the first
    // pass accepts subject and the second refuses attach. An empty field between two ampersands is
    // refused too, because its empty name is not in the set.
    std::string_view q = std::string_view(t).substr(query + 1);
    while (!q.empty()) {
        const size_t amp = q.find('&');
        const std::string_view field = q.substr(0, amp);
        const auto name = percentDecoded(field.substr(0, field.find('=')));
        if (!name || !allowed.count(lowerCase(*name))) {
            why = "a mail link with the parameter \"" + std::string(field.substr(0, field.find('='))) + "\"";
            return std::nullopt;
        }
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    return t;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The document types a local file may be, each known by its name's ending
// and its first bytes.
bool isDocument(const std::string& path, const std::string& head, std::string& why) {
    // A dot before the last slash belongs to a folder name, so "/a.pdf/readme" has no extension
    // and is refused.
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? std::string()
                                : lowerCase(path.substr(dot + 1));
    const std::string zip("PK\x03\x04", 4);
    const std::string ole("\xD0\xCF\x11\xE0", 4);
    bool ok = false;
    if (ext == "pdf") {
        ok = startsWith(head, "%PDF-");
    } else if (ext == "png") {
        ok = startsWith(head, "\x89PNG");
    } else if (ext == "jpg" || ext == "jpeg") {
        ok = startsWith(head, "\xFF\xD8\xFF");
    } else if (ext == "gif") {
        ok = startsWith(head, "GIF8");
    } else if (ext == "odt" || ext == "ods" || ext == "odp" || ext == "docx" || ext == "xlsx" || ext == "pptx") {
        ok = startsWith(head, zip);
    } else if (ext == "doc" || ext == "xls" || ext == "ppt") {
        ok = startsWith(head, ole);
    } else if (ext == "rtf") {
        ok = startsWith(head, "{\\rtf");
    } else if (ext == "txt" || ext == "csv") {
        // Plain text has no signature, so it is judged by what must not occur in the part that was
        // read. An empty txt or csv file passes, whereas an empty file of the other types fails
        // its prefix test.
        ok = head.find('\0') == std::string::npos && !startsWith(head, "#!") &&
             head.find("[Desktop Entry]") == std::string::npos;
    } else {
        why = "a file of a type that is no document (\"." + ext + "\")";
        return false;
    }
    if (!ok) why = "a file whose content is not what its name (\"." + ext + "\") says";
    return ok;
}

std::optional<OpenableDocument> localFile(const std::u16string& target, std::string& why) {
    std::optional<platform::paths::fs::path> native = platform::paths::toNative(target);
    if (!native) {
        why = "not a link and not a path under the system root";
        return std::nullopt;
    }
    // Every link resolved: the file itself must lie under the root.
    char* resolved = ::realpath(native->c_str(), nullptr);
    // The root is resolved as well; otherwise a root reached through a symbolic link would never
    // match the resolved file path.
    char* rootResolved = ::realpath(platform::paths::root().c_str(), nullptr);
    const std::string path = resolved ? resolved : "";
    // The trailing slash keeps a sibling out: with root "/srv/c", the file "/srv/c2/x.pdf" does
    // not match "/srv/c/". If the root cannot be resolved, the string stays empty and the size
    // test below refuses the file.
    const std::string root = rootResolved ? std::string(rootResolved) + "/" : "";
    std::free(resolved);
    std::free(rootResolved);
    if (path.empty() || root.size() < 2 || path.compare(0, root.size(), root) != 0) {
        why = path.empty() ? "a file that does not exist" : "a file outside the system root";
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes it
    // fail if the last path component is a link by now. The type and mode tests use the
    // descriptor, so they describe the same file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        why = "not a regular file";
        return std::nullopt;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        ::close(fd);
        why = "an executable file";
        return std::nullopt;
    }
    // Only the first 4096 bytes at most are judged; later content is not looked at.
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    const std::string head(buffer.data(), got > 0 ? size_t(got) : 0);
    if (!isDocument(path, head, why)) return std::nullopt;
    return OpenableDocument{false, path};
}

}  // namespace

std::optional<OpenableDocument> openableDocument(const std::u16string& target, std::string* reason) {
    std::string why;
    // Captures `why` by reference, so the reason must be set before this is called. The caller's
    // string is written only on refusal.
    const auto refuse = [&]() -> std::optional<OpenableDocument> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    std::string t;
    if (!platform::text::toUtf8(target, t, platform::text::report)) {
        why = "not valid text";
        return refuse();
    }
    const std::string lower = lowerCase(t.substr(0, 8));
    const bool http = startsWith(lower, "http://"), https = startsWith(lower, "https://");
    if (http || https || startsWith(lower, "mailto:")) {
        // The rule looks at the link as it will be read: decoded.
        const auto decoded = percentDecoded(t);
        // Because the decoded form is tested too, "%0A" or "%20" in a link is refused just like
        // the raw character.
        if (!decoded || hasControlOrSpace(t) || hasControlOrSpace(*decoded)) {
            why = "a link with white space, control characters or a broken escape";
            return refuse();
        }
        const auto link = http || https ? webLink(t, http ? 7 : 8, why) : mailLink(t, why);
        if (!link) return refuse();
        return OpenableDocument{true, *link};
    }
    auto file = localFile(target, why);
    if (!file) return refuse();
    return file;
}

// Runs the full check, including file access for a local target, so the answer holds only for that
// moment.
bool isOpenableDocument(const std::u16string& target) { return openableDocument(target).has_value(); }

void logRefusedDocument(const std::u16string& target, const std::string& why) {
    static std::mutex mu;
    static std::set<std::u16string> logged;
    {
        std::lock_guard lock(mu);
        // Bounds the memory used: once 1001 distinct targets are stored, nothing more is logged
        // for the life of the process. The lock ends before the log call.
        if (logged.size() > 1000 || !logged.insert(target).second) return;
    }
    QUORVEL_LOG(1, 0,
                "not opened: \"" + platform::text::toUtf8(target, platform::text::substitute) + "\" (" + why + ")");
}

}  // namespace quorvel::tray
