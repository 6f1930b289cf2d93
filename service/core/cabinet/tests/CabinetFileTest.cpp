/*
 * Packs files with CCabinetFile below a temporary root, unpacks them again and compares bytes,
 * time and attributes with the source. Other tests cover a cabinet named without a folder and the
 * inputs that must be refused. The calls use Windows paths, while the checks look at the same
 * files through native paths under the root's drives/c.
 */
#include "service/core/cabinet/CabinetFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/cabinet/Cabinet.h"
#include "testing/TempRoot.h"
#include "testing/Files.h"

using quorvel::testing::writeFile;
using quorvel::testing::readFile;

namespace fs = std::filesystem;
namespace cab = platform::cabinet;

namespace {

}  // namespace

TEST(CabinetFile, CompressAndExtractKeepBytesTimeAndAttributes) {
    quorvel::testing::TempRoot root;
    const fs::path src = root.path() / "drives/c/spool/job.quorvel.2";
    std::string bytes;
    // Gives a long run of digits that is the same in each run: 0, then 919, then 838 (2 * 7919 =
    // 15838).
    for (int i = 0; i < 50000; ++i) bytes += std::to_string(i * 7919 % 1000);
    writeFile(src, bytes);
    // Thirty hours back, so a carried time cannot be mistaken for the time of extraction.
    const auto when = fs::last_write_time(src) - std::chrono::hours(30);
    fs::last_write_time(src, when);
    // Not every file system can store these attributes; the exact check below runs only where
    // setting them worked.
    const bool dos = cab::setFileAttributes(src, cab::FILE_ATTRIBUTE_READONLY | cab::FILE_ATTRIBUTE_SYSTEM);
    fs::create_directories(root.path() / "drives/c/handoff");
    CCabinetFile c;
    ASSERT_TRUE(c.compress("C:\\spool\\job.quorvel.2", "job.quorvel.2", "C:\\handoff\\job.cab"));
    ASSERT_TRUE(CCabinetFile().extract("C:\\handoff\\job.cab", "C:\\incoming\\"));
    const fs::path out = root.path() / "drives/c/incoming/job.quorvel.2";
    EXPECT_EQ(readFile(out), bytes);
    const auto diff = fs::last_write_time(out) - when;
    // Cabinets store times in steps of two seconds.
    EXPECT_LE(std::chrono::abs(diff), std::chrono::seconds(2));
    // Read-only is not carried; system is.
    EXPECT_EQ(cab::fileAttributes(out) & cab::FILE_ATTRIBUTE_READONLY, 0u);
    if (dos) {
        EXPECT_EQ(cab::fileAttributes(out), cab::FILE_ATTRIBUTE_SYSTEM);
    }
}

TEST(CabinetFile, BareCabinetNameIsInTheCurrentFolder) {
    quorvel::testing::TempRoot root;
    writeFile(root.path() / "drives/c/a.txt", "A");
    const fs::path old = fs::current_path();
    fs::create_directories(root.path() / "cwd");
    fs::current_path(root.path() / "cwd");
    EXPECT_TRUE(CCabinetFile().compress("C:\\a.txt", "sub\\a.txt", "here.cab"));
    EXPECT_TRUE(fs::exists(root.path() / "cwd/here.cab"));
    EXPECT_TRUE(CCabinetFile().extract("here.cab", "C:\\dest\\"));
    // The current folder belongs to the whole process, so it is put back before the temporary root
    // goes.
    fs::current_path(old);
    EXPECT_EQ(readFile(root.path() / "drives/c/dest/sub/a.txt"), "A");
}

TEST(CabinetFile, FailuresCreateNothing) {
    quorvel::testing::TempRoot root;
    writeFile(root.path() / "drives/c/not.cab", "plain text, no cabinet");
    writeFile(root.path() / "drives/c/a.txt", "A");
    CCabinetFile c;
    EXPECT_FALSE(c.extract("C:\\not.cab", "C:\\dest\\"));
    EXPECT_FALSE(fs::exists(root.path() / "drives/c/dest"));
    EXPECT_FALSE(c.extract("C:\\missing.cab", "C:\\dest\\"));
    EXPECT_FALSE(c.compress("C:\\missing.txt", "m.txt", "C:\\m.cab"));
    EXPECT_FALSE(fs::exists(root.path() / "drives/c/m.cab"));
    EXPECT_FALSE(c.compress("C:\\a.txt", "a.txt", "C:\\..\\..\\escape.cab"));
    EXPECT_FALSE(c.compress("C:\\a.txt", "..\\a.txt", "C:\\x.cab"));
    // 256 letters and ".cab" make a name of 260, over the limit of 255.
    EXPECT_FALSE(c.compress("C:\\a.txt", "a.txt", "C:\\" + std::string(256, 'n') + ".cab"));
    // A native path outside the system root is refused as a source, even where the file exists.
    EXPECT_FALSE(c.compress("/etc/passwd", "p", "C:\\p.cab"));
    EXPECT_FALSE(c.compress("C:\\a.txt", std::string(256, 'n'), "C:\\n.cab"));
}
