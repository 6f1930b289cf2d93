#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/paths/Paths.h"
#include "service/common/FileHelpers.h"
#include "testing/TempRoot.h"

using namespace client;
namespace fs = std::filesystem;

namespace {

class FileHelpersTest : public ::testing::Test {
protected:
    fs::path drive() { return root.path() / "drives" / "c"; }
    // Creates missing parent folders first, so tests can name deep paths directly; the default
    // content is one byte.
    void write(const fs::path& p, const std::string& data = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    quorvel::testing::TempRoot root;
};

// Spaces are kept as part of a piece; only pieces with no characters at all are dropped.
TEST_F(FileHelpersTest, SplitSemicolonList) {
    struct Case {
        std::u16string text;
        std::vector<std::u16string> pieces;
    } cases[] = {
        {u";a;;b;", {u"a", u"b"}},
        {u"", {}},
        {u";;;", {}},
        {u"MGUID", {u"MGUID"}},
        {u"FOO;;MGUID", {u"FOO", u"MGUID"}},
        {u" a ; b", {u" a ", u" b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitSemicolonList(c.text), c.pieces);
}

// "a.b" fails although its tail matches, because it has only three characters, while "x.in" with
// four passes. In "dir.v1\file" the last dot lies in the folder part, so the tail is ".v1\file"
// and does not match.
TEST_F(FileHelpersTest, HasExtension) {
    struct Case {
        const char* name;
        const char* ext;
        bool expected;
    } cases[] = {
        {"A.INF", ".inf", true}, {"x.in", ".in", true},       {"a.b", ".b", false},
        {"inf", ".inf", false},  {"driver.inf.bak", ".inf", false}, {"noext", ".inf", false},
        {"a.cab", ".inf", false}, {"dir.v1\\file", ".inf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasExtension(c.name, c.ext), c.expected) << c.name << " " << c.ext;
}

TEST_F(FileHelpersTest, ExistenceSizeAndDeletion) {
    write(drive() / "tmp" / "f.txt", "12345");
    EXPECT_TRUE(fileExistsW(u"C:\\tmp\\f.txt"));
    EXPECT_TRUE(fileExistsW(u"C:\\tmp"));  // folders count too
    EXPECT_EQ(getFileSize(u"C:\\tmp\\f.txt"), 5u);
    EXPECT_EQ(getFileSize(u"C:\\tmp\\missing"), 0u);
    EXPECT_TRUE(deleteFileIfExists(u"C:\\tmp\\f.txt"));
    EXPECT_FALSE(fileExistsW(u"C:\\tmp\\f.txt"));
    // Success means that the path is absent, so a second deletion also returns true.
    EXPECT_TRUE(deleteFileIfExists(u"C:\\tmp\\f.txt"));  // already gone
    // Paths that leave the root are never touched.
    EXPECT_FALSE(fileExistsW(u"C:\\..\\..\\registry"));
    EXPECT_FALSE(fileExistsW(u"\\\\server\\share\\x"));
}

TEST_F(FileHelpersTest, DeleteFolderRecursiveRemovesReadOnlyFilesAndKeepsLinkTargets) {
    write(drive() / "tree" / "a.txt");
    write(drive() / "tree" / "sub" / "deeper" / "b.txt");
    fs::path readOnly = drive() / "tree" / "sub" / "ro.txt";
    write(readOnly);
    ::chmod(readOnly.c_str(), 0444);
    // A link to a folder outside the tree: the link goes, the target stays.
    write(root.path() / "outside" / "keep.txt");
    fs::create_directory_symlink(root.path() / "outside", drive() / "tree" / "link");

    // The trailing separator must not hinder the deletion.
    EXPECT_TRUE(deleteFolderRecursive(u"C:\\tree\\"));
    EXPECT_FALSE(fs::exists(drive() / "tree"));
    // Had the link been followed, this file would have been deleted with the tree.
    EXPECT_TRUE(fs::exists(root.path() / "outside" / "keep.txt"));

    EXPECT_FALSE(deleteFolderRecursive(static_cast<const char16_t*>(nullptr)));
    // Unlike deleteFileIfExists, a missing folder is a failure here, because it cannot be listed.
    EXPECT_FALSE(deleteFolderRecursive(u"C:\\no-such-folder"));
}

TEST_F(FileHelpersTest, TestFolderWrite) {
    fs::create_directories(drive() / "spool");
    EXPECT_TRUE(testFolderWrite(u"C:\\spool"));
    EXPECT_TRUE(fs::is_empty(drive() / "spool"));  // the test file is gone again
    EXPECT_FALSE(testFolderWrite(u"C:\\missing"));
    // An ordinary file in place of the folder must make the write test fail.
    write(drive() / "file");
    EXPECT_FALSE(testFolderWrite(u"C:\\file"));
    if (::geteuid() != 0) {  // root writes into read-only folders
        fs::create_directories(drive() / "ro");
        ::chmod((drive() / "ro").c_str(), 0555);
        EXPECT_FALSE(testFolderWrite(u"C:\\ro"));
        // A failed attempt must leave nothing behind either.
        EXPECT_TRUE(fs::is_empty(drive() / "ro"));
    }
}

TEST_F(FileHelpersTest, FindFilesByExtension) {
    write(drive() / "pkg" / "A.INF");
    write(drive() / "pkg" / "readme.txt");
    write(drive() / "pkg" / "x64" / "b.inf");
    write(drive() / "pkg" / "x64" / "deep" / "c.Inf");
    // The entry already in the list shows that the search adds to it rather than replacing it.
    std::list<std::string> found{"kept"};
    findFilesByExtension("C:\\pkg", ".inf", found);
    std::vector<std::string> sorted(found.begin(), found.end());
    // Checked before sorting, since sorting would lose the order in which entries were added.
    EXPECT_EQ(sorted.back(), "kept");  // new entries go to the front
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"A.INF", "kept", "x64\\b.inf", "x64\\deep\\c.Inf"}));

    std::list<std::string> all;
    findFilesByExtension("C:\\pkg\\", "*", all);
    // The wildcard also counts readme.txt, which the .inf search left out, and the folders x64 and
    // deep are not listed themselves.
    EXPECT_EQ(all.size(), 4u);
    std::list<std::string> none;
    findFilesByExtension("C:\\no-such", "*", none);
    EXPECT_TRUE(none.empty());
}

TEST_F(FileHelpersTest, ModuleNameAndFileVersion) {
    EXPECT_EQ(getModuleBaseName(), u"svc_base_FileHelpersTest");
    // The expected text comes from the four numbers that CrashChild.cpp places in its program with
    // QUORVEL_FILE_VERSION.
    EXPECT_EQ(getFileVersion(fs::path(CRASH_CHILD_PATH)), u"1.2.3.4");
    // Programs without a version record, and files that are no programs.
    EXPECT_EQ(getFileVersion(getModuleFileName()), u"");
    write(drive() / "plain.txt", "not a program");
    EXPECT_EQ(getFileVersion(u"C:\\plain.txt"), u"");
    EXPECT_EQ(getFileVersion(u"C:\\missing.exe"), u"");
}

}  // namespace
