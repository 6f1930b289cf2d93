#pragma once
// What the tray program opens when a server's text names a document or a
// link (server action kind 3, links in message boxes): http, https and
// mailto links without white space, and existing files that are not
// executable, named by a Windows path under the system root. Anything else
// is refused.
#include <optional>
#include <string>

namespace quorvel::tray {

struct OpenableDocument {
    // True: `target` is the link as given (UTF-8); false: the native path
    // of the file.
    bool link = false;
    std::string target;
};

std::optional<OpenableDocument> openableDocument(const std::u16string& target);
bool isOpenableDocument(const std::u16string& target);

}  // namespace quorvel::tray
