// One search program per user: a second start asks the first to come to the
// front and ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "search/core/SingleInstance.h"
#include "platform/paths/Paths.h"
#include "testing/TempRoot.h"

using namespace quorvel::search;

// The user part is added only for a name of 1 to 64 characters. An empty or 65-character name
// drops the domain as well and leaves the bare prefix, so starts with such names share one
// instance name.
TEST(InstanceName, DomainAndUser) {
    const std::u16string prefix = u"QVLSEARCHTOOL-{6266EA98_9D68_4CAD_B925_E376A8B0394B}";
    EXPECT_EQ(buildInstanceMutexName(u"CORP", u"anna"), prefix + u"-CORP-anna");
    EXPECT_EQ(buildInstanceMutexName(u"CORP", u""), prefix);
    EXPECT_EQ(buildInstanceMutexName(u"CORP", std::u16string(65, u'x')), prefix);
    EXPECT_EQ(buildInstanceMutexName(u"CORP", std::u16string(64, u'x')), prefix + u"-CORP-" + std::u16string(64, u'x'));
    // The name for the account running the test must carry a domain and user part, so that account
    // needs a usable name.
    EXPECT_NE(instanceMutexName(), prefix);
}

TEST(SingleInstance, SecondStartHandsOver) {
    quorvel::testing::TempRoot root;
    // Atomic because the callback may run on a thread other than the test's.
    std::atomic<int> fronts{0};
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ(SingleInstance::acquire(u"name-1", [&] { ++fronts; }, first, std::chrono::seconds(10)),
              SingleInstance::Outcome::first);
    std::unique_ptr<SingleInstance> second;
    // The second start passes no callback: it only signals the owner of the name.
    EXPECT_EQ(SingleInstance::acquire(u"name-1", nullptr, second, std::chrono::seconds(10)),
              SingleInstance::Outcome::handedOver);
    EXPECT_EQ(second, nullptr);
    // Read without waiting, so acquire may report handedOver only once the first copy's callback
    // has run.
    EXPECT_EQ(fronts.load(), 1);
    // Another user's name is an instance of its own.
    std::unique_ptr<SingleInstance> other;
    EXPECT_EQ(SingleInstance::acquire(u"name-2", nullptr, other, std::chrono::seconds(10)),
              SingleInstance::Outcome::first);
    // After the first copy ends, the next start is first again.
    first.reset();
    // Destroying the owner frees the name at once; the same pointer can then take the new
    // instance.
    EXPECT_EQ(SingleInstance::acquire(u"name-1", nullptr, first, std::chrono::seconds(10)),
              SingleInstance::Outcome::first);
}

#include "search/core/SearchProgram.h"
#include "search/core/tests/SearchTestSupport.h"

TEST(SearchStartUp, CommandLineAndShowErrors) {
    quorvel::testing::TempRoot root;
    EXPECT_TRUE(parseSearchCommandLine({"-showerrors"}).showErrors);
    // The switch is matched with its exact case.
    EXPECT_FALSE(parseSearchCommandLine({"-ShowErrors"}).showErrors);
    // The switch counts only when it is the sole argument.
    EXPECT_FALSE(parseSearchCommandLine({"-showerrors", "x"}).showErrors);
    EXPECT_TRUE(parseSearchCommandLine({"--help"}).help);
    // An option lacking its value is reported through the error text.
    EXPECT_FALSE(parseSearchCommandLine({"--root"}).error.empty());

    quorvel::search::test::RecordingUi ui;
    LocationState state;
    std::unique_ptr<SingleInstance> instance;
    ASSERT_EQ(initInstance(parseSearchCommandLine({"-showerrors"}), state, ui, nullptr, instance), StartUp::runDialog);
    // An ASSERT, since the lines below index boxes 0 and 10 and would read past the end of a
    // shorter list.
    ASSERT_EQ(ui.boxes.size(), 11u);
    EXPECT_EQ(ui.boxes[0].text,
              u"A connection to the Quorvel server could not be established\n(Error code: 11125)");
    EXPECT_EQ(ui.boxes[0].caption, u"QuorvelSearch");
    EXPECT_EQ(ui.boxes[10].text, u"Unknown reply received from client service\n(Error code: 11149)");
    // A second start of the same user ends at once, without boxes.
    quorvel::search::test::RecordingUi second;
    std::unique_ptr<SingleInstance> other;
    // The first start's instance is still held here, which is what makes this one a hand-over. The
    // empty box list shows that the hand-over is decided before any error texts are displayed.
    EXPECT_EQ(initInstance(parseSearchCommandLine({"-showerrors"}), state, second, nullptr, other),
              StartUp::handedOver);
    EXPECT_TRUE(second.boxes.empty());
}

// A pipe that cannot be made is no second copy: the start fails, says why in
// a box and does not pass for a hand-over.
TEST(SearchStartUp, APipeThatCannotBeMadeIsNoSecondCopy) {
    quorvel::testing::TempRoot root;
    const auto pipes = platform::paths::pipeDir();
    // Only the parent is made: the pipe folder's own path has to be free for the plain file put
    // there next. With a file in that place, nothing can be created beneath it.
    std::filesystem::create_directories(pipes.parent_path());
    std::filesystem::remove_all(pipes);
    std::ofstream(pipes) << "not a folder";
    std::unique_ptr<SingleInstance> instance;
    std::string why;
    EXPECT_EQ(SingleInstance::acquire(u"name-3", nullptr, instance, std::chrono::seconds(2), &why),
              SingleInstance::Outcome::failed);
    // The reason has to name the path, so that a user can find what is in the way.
    EXPECT_NE(why.find(pipes.string()), std::string::npos) << why;

    quorvel::search::test::RecordingUi ui;
    LocationState state;
    // The same obstacle seen from program start: one box, and the instance pointer stays null.
    EXPECT_EQ(initInstance(parseSearchCommandLine({}), state, ui, nullptr, instance), StartUp::failed);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_NE(ui.boxes[0].text.find(u"cannot start"), std::u16string::npos);
    EXPECT_EQ(instance, nullptr);
}
