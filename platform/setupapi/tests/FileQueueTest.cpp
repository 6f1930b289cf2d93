/*
 * Runs the file copy queue and the OEM INF copy against a temporary system root. Source files are
 * written under the root's drives/c folder, requests then name them by Windows path, and the
 * results are read back natively, so the path mapping is tested along with the copying. TempRoot
 * is constructed before the files and queues that depend on it. Path faults show up when a copy is
 * queued, while a missing source shows up only at commit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/WinError.h"
#include "platform/setupapi/SetupApi.h"
#include "testing/TempRoot.h"
#include "testing/Files.h"

using quorvel::testing::writeFile;
using quorvel::testing::readFile;

using namespace platform::setupapi;
namespace fs = std::filesystem;

namespace {

// Leaves targetFilename empty, so the copy keeps the source file name. The SP_COPY_NEWER style set
// here is what NewerTargetsAreKept depends on.
FileQueue::Copy copyOf(std::u16string path, std::u16string file, std::u16string target = u"C:\\out") {
    FileQueue::Copy c;
    c.sourceRootPath = u"C:\\pkg";
    c.sourcePath = std::move(path);
    c.sourceFilename = std::move(file);
    c.targetDirectory = std::move(target);
    c.copyStyle = SP_COPY_NEWER;
    return c;
}

}  // namespace

TEST(FileQueue, CopiesFilesFromBelowTheSourceRoot) {
    quorvel::testing::TempRoot root;
    writeFile(root.path() / "drives/c/pkg/a.dll", "A");
    writeFile(root.path() / "drives/c/pkg/disk1/sub/b.dll", "B");
    FileQueue q;
    ASSERT_TRUE(q.queueCopy(copyOf(u"", u"a.dll")));
    // A leading backslash still means below the source root: \disk1\sub is read from
    // C:\pkg\disk1\sub.
    auto renamed = copyOf(u"\\disk1\\sub", u"b.dll", u"C:\\out\\deeper");
    renamed.targetFilename = u"b2.dll";
    ASSERT_TRUE(q.queueCopy(renamed));
    ASSERT_TRUE(q.commit()) << lastError();
    EXPECT_EQ(readFile(root.path() / "drives/c/out/a.dll"), "A");
    EXPECT_EQ(readFile(root.path() / "drives/c/out/deeper/b2.dll"), "B");
}

TEST(FileQueue, RefusesSourcesAndTargetsThatLeaveTheirFolders) {
    quorvel::testing::TempRoot root;
    writeFile(root.path() / "drives/c/pkg/a.dll", "A");
    writeFile(root.path() / "drives/c/secret.dat", "S");
    auto withTarget = [](std::u16string name) {
        auto c = copyOf(u"", u"a.dll");
        c.targetFilename = std::move(name);
        return c;
    };
    // The escapes use both separators, in the folder, source name and target name; the last entry
    // has an empty target folder. secret.dat really exists, so its refusals come from the path and
    // not from a missing file.
    const FileQueue::Copy bad[] = {
        copyOf(u"..", u"secret.dat"),
        copyOf(u"", u"..\\secret.dat"),
        copyOf(u"C:\\", u"secret.dat"),
        copyOf(u"\\..", u"secret.dat"),
        copyOf(u"", u"/etc/passwd"),
        withTarget(u"..\\escape.dll"),
        withTarget(u"sub/escape.dll"),
        copyOf(u"", u"a.dll", u""),
    };
    for (const auto& c : bad) {
        // A refusal sticks to its queue and fails its commit, so a fresh queue keeps the cases
        // independent.
        FileQueue q;
        ASSERT_TRUE(q.queueCopy(copyOf(u"", u"a.dll")));
        EXPECT_FALSE(q.queueCopy(c));
        // One refused copy fails the whole queue: nothing is copied.
        EXPECT_FALSE(q.commit());
        EXPECT_FALSE(fs::exists(root.path() / "drives/c/out/a.dll"));
    }
}

TEST(FileQueue, MissingSourceFailsTheCommit) {
    quorvel::testing::TempRoot root;
    FileQueue q;
    // Queueing does not look for the source; only commit() reports it as missing.
    ASSERT_TRUE(q.queueCopy(copyOf(u"", u"missing.dll")));
    EXPECT_FALSE(q.commit());
    EXPECT_EQ(lastError(), platform::win::ERROR_FILE_NOT_FOUND);
}

TEST(FileQueue, NewerTargetsAreKept) {
    quorvel::testing::TempRoot root;
    const fs::path src = root.path() / "drives/c/pkg/a.dll";
    const fs::path dst = root.path() / "drives/c/out/a.dll";
    writeFile(src, "new source");
    writeFile(dst, "newer target");
    // The times are set explicitly because two files written back to back may get times too close
    // to order reliably.
    fs::last_write_time(dst, fs::last_write_time(src) + std::chrono::hours(1));
    FileQueue q;
    ASSERT_TRUE(q.queueCopy(copyOf(u"", u"a.dll")));
    ASSERT_TRUE(q.commit());
    EXPECT_EQ(readFile(dst), "newer target");
    fs::last_write_time(dst, fs::last_write_time(src) - std::chrono::hours(1));
    // The queue keeps its entries after a commit, so the same copy runs again, now with the target
    // an hour older than the source.
    ASSERT_TRUE(q.commit());
    EXPECT_EQ(readFile(dst), "new source");
    // The copy takes over the source's write time.
    EXPECT_EQ(fs::last_write_time(dst), fs::last_write_time(src));
}

TEST(FileQueue, OemInfCopiesAreNumberedAndReused) {
    quorvel::testing::TempRoot root;
    writeFile(root.path() / "drives/c/pkg/one.inf", "[Version]\none\n");
    writeFile(root.path() / "drives/c/pkg/two.inf", "[Version]\ntwo\n");
    std::u16string name;
    ASSERT_TRUE(setupCopyOEMInf(u"one.inf", u"C:\\pkg", SPOST_PATH, SP_COPY_NOOVERWRITE, &name));
    EXPECT_EQ(name, u"C:\\Windows\\inf\\oem0.inf");
    ASSERT_TRUE(setupCopyOEMInf(u"two.inf", u"C:\\pkg", SPOST_PATH, SP_COPY_NOOVERWRITE, &name));
    EXPECT_EQ(name, u"C:\\Windows\\inf\\oem1.inf");
    // The same content given by full path finds the existing oem0.inf instead of creating
    // oem2.inf.
    ASSERT_TRUE(setupCopyOEMInf(u"C:\\pkg\\one.inf", u"", SPOST_PATH, SP_COPY_NOOVERWRITE, &name));
    EXPECT_EQ(name, u"C:\\Windows\\inf\\oem0.inf");
    EXPECT_EQ(readFile(root.path() / "drives/c/Windows/inf/oem1.inf"), "[Version]\ntwo\n");
    EXPECT_FALSE(setupCopyOEMInf(u"missing.inf", u"C:\\pkg", SPOST_PATH, 0, &name));
    // A bare file name without a media location is refused, although one.inf exists in C:\pkg.
    EXPECT_FALSE(setupCopyOEMInf(u"one.inf", u"", SPOST_PATH, 0, &name));
}
