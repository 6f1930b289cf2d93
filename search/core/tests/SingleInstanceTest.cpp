// One search program per user: a second start asks the first to come to the
// front and ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "search/core/SingleInstance.h"
#include "testing/TempRoot.h"

using namespace quorvel::search;

TEST(InstanceName, DomainAndUser) {
    const std::u16string prefix = u"QVLSEARCHTOOL-{6266EA98_9D68_4CAD_B925_E376A8B0394B}";
    EXPECT_EQ(buildInstanceMutexName(u"CORP", u"anna"), prefix + u"-CORP-anna");
    EXPECT_EQ(buildInstanceMutexName(u"CORP", u""), prefix);
    EXPECT_EQ(buildInstanceMutexName(u"CORP", std::u16string(65, u'x')), prefix);
    EXPECT_EQ(buildInstanceMutexName(u"CORP", std::u16string(64, u'x')), prefix + u"-CORP-" + std::u16string(64, u'x'));
    EXPECT_NE(instanceMutexName(), prefix);
}

TEST(SingleInstance, SecondStartHandsOver) {
    quorvel::testing::TempRoot root;
    std::atomic<int> fronts{0};
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ(SingleInstance::acquire(u"name-1", [&] { ++fronts; }, first, std::chrono::seconds(10)),
              SingleInstance::Outcome::first);
    std::unique_ptr<SingleInstance> second;
    EXPECT_EQ(SingleInstance::acquire(u"name-1", nullptr, second, std::chrono::seconds(10)),
              SingleInstance::Outcome::handedOver);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(fronts.load(), 1);
    // Another user's name is an instance of its own.
    std::unique_ptr<SingleInstance> other;
    EXPECT_EQ(SingleInstance::acquire(u"name-2", nullptr, other, std::chrono::seconds(10)),
              SingleInstance::Outcome::first);
    // After the first copy ends, the next start is first again.
    first.reset();
    EXPECT_EQ(SingleInstance::acquire(u"name-1", nullptr, first, std::chrono::seconds(10)),
              SingleInstance::Outcome::first);
}
