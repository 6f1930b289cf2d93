#pragma once
// What the tray program opens when a server's text names a document or a
// link (server action kind 3, links in message boxes), checked on the
// decoded form:
// - http and https links with a host and no user information;
// - mailto links whose parameters are only to, cc, bcc, subject and body;
// - with neither white space nor control characters (C0, DEL, C1);
// - a local file named by a Windows path whose resolved path (every link
//   resolved) lies under the system root, is a regular file without any
//   execute bit, and is a document: pdf, png, jpg/jpeg, gif, odt, ods, odp,
//   docx, xlsx, pptx, doc, xls, ppt, rtf (each with the first bytes of its
//   type), txt or csv (text that is neither a script nor a desktop entry).
// Anything else is refused.
#include <optional>
#include <string>

namespace quorvel::tray {

struct OpenableDocument {
    // True: `target` is the link as given (UTF-8); false: the native path
    // of the file.
    bool link = false;
    std::string target;
};

// The document, or nullopt with the reason in `why` (when given).
std::optional<OpenableDocument> openableDocument(const std::u16string& target, std::string* why = nullptr);
bool isOpenableDocument(const std::u16string& target);
// Logs a refused target, once per target.
void logRefusedDocument(const std::u16string& target, const std::string& why);

}  // namespace quorvel::tray
