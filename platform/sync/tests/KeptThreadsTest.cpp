#include "platform/sync/KeptThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
