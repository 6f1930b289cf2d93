// What a server's link or document name may open: one row per case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/core/OpenableDocument.h"
#include "platform/paths/Paths.h"
#include "testing/TempRoot.h"

namespace fs = std::filesystem;
using quorvel::tray::openableDocument;

namespace {

// The default mode has no execute bit; a row that needs one passes its own.
void writeFile(const fs::path& p, const std::string& bytes,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    // Set explicitly after writing, so the result does not depend on the umask. The temporary
    // stream has closed the file by then.
    fs::permissions(p, perms);
}

}  // namespace

TEST(OpenableDocument, OnlySafeLinksAndDocumentsUnderTheRootOpen) {
    quorvel::testing::TempRoot root;
    const fs::path c = root.path() / "drives" / "c";
    // Lies beside the temporary root, not in it, and carries the root's name so that runs at the
    // same time do not meet.
    const fs::path outside = root.path().parent_path() / ("outside-" + root.path().filename().string());
    writeFile(c / "docs" / "guide.pdf", "%PDF-1.7\n");
    writeFile(c / "docs" / "notes.txt", "Room 4 has the colour printer.\n");
    // Same bytes as guide.pdf; only the execute bit differs, and that alone gets it refused.
    writeFile(c / "docs" / "run.pdf", "%PDF-1.7\n", fs::perms::owner_all);
    writeFile(c / "docs" / "launcher.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c id\n");
    writeFile(c / "docs" / "tool.jar", std::string("PK\x03\x04", 4));
    // The name promises a PDF but the bytes do not, so the extension alone is not enough to open
    // it.
    writeFile(c / "docs" / "fake.pdf", "[Desktop Entry]\nExec=sh\n");
    writeFile(c / "docs" / "script.txt", "#!/bin/sh\nid\n");
    writeFile(outside / "secret.pdf", "%PDF-1.7\n");
    // Both links sit under the root, but this one resolves to a file outside and is refused, while
    // alias.pdf resolves to guide.pdf and opens.
    fs::create_symlink(outside / "secret.pdf", c / "docs" / "away.pdf");
    fs::create_symlink(c / "docs" / "guide.pdf", c / "docs" / "alias.pdf");

    // Many refused rows differ from an accepted one in a single point. Percent escapes count as
    // what they decode to: %40 acts like the @ of a user name, and %61ttach is the same as attach.
    const struct {
        std::u16string target;
        bool opens;
    } cases[] = {
        {u"https://print.example/help", true},
        {u"http://print.example:8080/a?b=c#d", true},
        {u"http://user@print.example/x", false},
        {u"https://user:pw@print.example/x", false},
        {u"http://evil.example%40print.example/x", false},
        {u"http:///no-host", false},
        {u"http://print.example/a%0Ab", false},
        {u"http://print.example/a%0bb", false},
        {u"http://print.example/a\vb", false},
        {u"http://print.example/a%C2%85b", false},
        {u"http://print.example/a%zz", false},
        {u"mailto:desk@example.org", true},
        {u"mailto:desk@example.org?subject=Toner&body=Empty", true},
        {u"mailto:desk@example.org?attach=/etc/passwd", false},
        {u"mailto:desk@example.org?subject=x&Attachment=C:\\x", false},
        {u"mailto:desk@example.org?%61ttach=/etc/shadow", false},
        {u"javascript:alert(1)", false},
        {u"file:///bin/sh", false},
        {u"C:\\docs\\guide.pdf", true},
        {u"C:\\docs\\notes.txt", true},
        {u"C:\\docs\\alias.pdf", true},
        {u"C:\\docs\\run.pdf", false},
        {u"C:\\docs\\launcher.desktop", false},
        {u"C:\\docs\\tool.jar", false},
        {u"C:\\docs\\fake.pdf", false},
        {u"C:\\docs\\script.txt", false},
        {u"C:\\docs\\away.pdf", false},
        {u"C:\\docs", false},
        {u"C:\\missing.pdf", false},
        {u"C:\\..\\..\\etc\\passwd", false},
    };
    for (const auto& row : cases) {
        // Fresh for each row, so a reason left by an earlier refusal cannot satisfy the check
        // below.
        std::string why;
        const auto document = openableDocument(row.target, &why);
        EXPECT_EQ(document.has_value(), row.opens) << std::string(row.target.begin(), row.target.end()) << ": " << why;
        if (!row.opens) { EXPECT_FALSE(why.empty()); }
    }
    // A file opens as its resolved path.
    EXPECT_EQ(openableDocument(u"C:\\docs\\alias.pdf")->target, fs::canonical(c / "docs" / "guide.pdf").string());
    // The temporary root does not cover this directory, so the test removes it itself.
    fs::remove_all(outside);
}
