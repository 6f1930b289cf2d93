/*
 * Checks that KeptThreads reuses a thread only when its predicate allows it, and that thread names
 * follow the work. A thread-local flag stands for state a body leaves behind: the first test
 * counts bodies that find it set. The second compares thread ids and the names read from /proc.
 */
#include "platform/sync/KeptThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using platform::sync::KeptThreads;

namespace {

thread_local bool tDirty = false;

// Never destroyed, as the threads may still wait in it.
KeptThreads& kept() {
    static auto* k = new KeptThreads([] { return !tDirty; }, 4, std::chrono::seconds(5));
    return *k;
}

}  // namespace

TEST(KeptThreads, EveryBodyRunsAndNoneSeesWhatARefusedThreadLeft) {
    // Rounds of bodies at once, more than the threads kept waiting; every
    // third body leaves its thread dirty, which must then end.
    std::atomic<int> ran{0}, sawDirty{0};
    for (int round = 0; round < 5; ++round) {
        std::vector<std::promise<void>> done(12);
        for (size_t i = 0; i < done.size(); ++i) {
            kept().run([&, i, p = &done[i]] {
                // Looked at before this body sets its own mark, so only a mark left by an earlier
                // body counts. Bodies 0, 3, 6 and 9 set it, four in each round of 12.
                if (tDirty) ++sawDirty;
                if (i % 3 == 0) tDirty = true;
                ++ran;
                p->set_value();
            });
        }
        for (auto& d : done) d.get_future().wait();
    }
    EXPECT_EQ(ran.load(), 60);
    EXPECT_EQ(sawDirty.load(), 0);
}

TEST(KeptThreads, AWaitingThreadIsNamedSoAndItsNextBodyRunsUnderItsOwnName) {
    // The 30 seconds outlast the 5 seconds (500 times 10 ms) for which the loop below looks for
    // the waiting name.
    static auto* named = new KeptThreads(nullptr, 1, std::chrono::seconds(30));
    auto nameOf = [](pid_t tid) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    auto runOne = [&] {
        std::promise<std::pair<pid_t, std::string>> seen;
        named->run([&] { seen.set_value({::gettid(), nameOf(::gettid())}); });
        return seen.get_future().get();
    };
    ::pthread_setname_np(::pthread_self(), "kept-test");
    // A new Linux thread inherits its creator's name, so the rename has to come before this first
    // run.
    const auto first = runOne();
    EXPECT_EQ(first.second, "kept-test");
    std::string name;
    for (int i = 0; i < 500 && (name = nameOf(first.first)) != KeptThreads::kWaitingName; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(name, KeptThreads::kWaitingName);
    // The waiting thread takes the next body.
    const auto second = runOne();
    EXPECT_EQ(second.first, first.first);
    EXPECT_EQ(second.second, "kept-test");
}
