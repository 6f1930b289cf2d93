/*
 * Checks how names in the spool folder are made and sorted. The first tests hold
 * isMonitorFileName, isJobFileName and heldJobId against one table of names, then feed the output
 * of monitorFileName back into the recogniser. The last two go through kSpoolKinds and kindOf,
 * first with the list's own example names and then with near misses. A change to a name pattern
 * has to keep maker, recogniser and list in step.
 */
#include "foundation/src/spoolfolder/SpoolFolder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sf = client::spoolfolder;

// What the start-up scan and the monitors' sweep take a name of the spool
// folder for.
TEST(SpoolFolder, NamesAreToldApart) {
    struct Case {
        const char* name;
        bool monitorFile;
        bool jobFile;
        const char* heldJob;  // the job id of a held job's file
    };
    // A monitor file is "Quo", at least one hex digit of either case, then ".tmp" and nothing
    // after it. A job file can be one without being a held job's: the ".quorvel.2" name yields an
    // empty id.
    const Case cases[] = {
        {"Quo1A2B.tmp", true, false, ""},
        {"Quo0.tmp", true, false, ""},
        {"Quoabc.tmp", true, false, ""},
        {"Quo.tmp", false, false, ""},
        {"QuoXYZ.tmp", false, false, ""},
        {"Quo1A2B.tmp.quorvel.m", false, false, ""},
        {"Quo1A2B.tmp.left", false, false, ""},
        {"quo1A2B.tmp", false, false, ""},
        {"6f1c0e52-1111-4000-8000-000000000001.quorvel.x", false, true, "6f1c0e52-1111-4000-8000-000000000001"},
        {"6f1c0e52-1111-4000-8000-000000000001.quorvel.h", false, true, "6f1c0e52-1111-4000-8000-000000000001"},
        {"6f1c0e52-1111-4000-8000-000000000001.quorvel.h.cab", false, false, ""},
        {"6f1c0e52-1111-4000-8000-000000000001.quorvel.x.part", false, false, ""},
        {"6f1c0e52-1111-4000-8000-000000000001.quorvel.2", false, true, ""},
        {".quorvel.h", false, false, ""},
        {"6f1c0e52-1111-4000-8000-000000000001-17-0.print-result", false, false, ""},
        {"spare-0.print-result", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sf::isMonitorFileName(c.name), c.monitorFile);
        EXPECT_EQ(sf::isJobFileName(c.name), c.jobFile);
        EXPECT_EQ(sf::heldJobId(c.name), c.heldJob);
    }
}

// The names made are the names recognised.
TEST(SpoolFolder, MadeNamesAreMonitorFileNames) {
    EXPECT_EQ(sf::monitorFileName(0x1A2B), "Quo1A2B.tmp");
    // The second argument is a minimum digit count, so 0xF with 4 becomes 000F.
    EXPECT_EQ(sf::monitorFileName(0xF, 4), "Quo000F.tmp");
    for (const uint32_t n : {1u, 0xFFFFu, 0xFFFFFFFFu}) EXPECT_TRUE(sf::isMonitorFileName(sf::monitorFileName(n)));
}

// Every kind of the list is told from its example name, and every kind has
// its entry.
TEST(SpoolFolder, EveryKindOfTheListIsToldFromItsName) {
    std::set<sf::Kind> listed;
    for (const sf::SpoolKind& k : sf::kSpoolKinds) {
        SCOPED_TRACE(std::string(k.example));
        EXPECT_EQ(sf::kindOf(k.example, k.folder), k.kind);
        // insert reports false in second when the kind is already in the set, which catches two
        // entries for one kind.
        EXPECT_TRUE(listed.insert(k.kind).second) << "listed twice";
        EXPECT_FALSE(k.madeBy.empty());
        EXPECT_FALSE(k.removedBy.empty());
    }
    // This relies on Kind counting up from 0 without gaps and on none coming last.
    for (int k = 0; k < int(sf::Kind::none); ++k) EXPECT_TRUE(listed.count(sf::Kind(k))) << "kind " << k << " unlisted";
}

// Names near the list's that are no file of the product's.
TEST(SpoolFolder, OtherNamesAreOfNoKind) {
    struct Case {
        const char* name;
        bool folder;
    };
    // The last two rows are folders: a held job's file name counts only for a file.
    const Case cases[] = {
        {"Quo.tmp", false},
        {"QuoXYZ.tmp", false},
        {"QuoXYZ.tmp.left", false},
        {".quorvel.h", false},
        {"notes.txt", false},
        {"report.cab", false},
        {"report.part", false},
        {".6f1c0e52-1111-4000-8000-000000000001.quorvel.h.receiving", false},
        {"6f1c0e52-1111-4000-8000-000000000001.quorvel.x", true},
        {"receiving", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sf::kindOf(c.name, c.folder), sf::Kind::none);
    }
}
