#include "client/core/OpenableDocument.h"

#include <sys/stat.h>

#include <cctype>

#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace quorvel::tray {

std::optional<OpenableDocument> openableDocument(const std::u16string& target) {
    std::string t;
    if (!platform::text::toUtf8(target, t, platform::text::report)) return std::nullopt;
    std::string lower;
    for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("mailto:", 0) == 0) {
        if (t.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
        return OpenableDocument{true, t};
    }
    std::optional<platform::paths::fs::path> native = platform::paths::toNative(target);
    if (!native) return std::nullopt;
    struct stat st {};
    if (::stat(native->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return std::nullopt;
    return OpenableDocument{false, native->string()};
}

bool isOpenableDocument(const std::u16string& target) { return openableDocument(target).has_value(); }

}  // namespace quorvel::tray
