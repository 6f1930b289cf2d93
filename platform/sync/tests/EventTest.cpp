/*
 * Checks Event as a manual-reset flag that threads can wait on and that poll can watch through a
 * descriptor. The tests cover a set from another thread, the descriptor's readiness following the
 * flag, and the flag still working between threads when no descriptor could be had.
 */
#include "platform/sync/Event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

using platform::sync::Event;
using namespace std::chrono_literals;

TEST(Event, ASetFromAnotherThreadEndsAWaitWithoutLimitAndStaysSetUntilReset) {
    Event event;
    EXPECT_FALSE(event.isSet());
    EXPECT_FALSE(event.wait(20ms));
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        event.set();
    });
    EXPECT_TRUE(event.wait());
    setter.join();
    // Manual reset: every later wait returns too, a second set changes nothing.
    event.set();
    EXPECT_TRUE(event.wait(0ms));
    EXPECT_TRUE(event.isSet());
    event.reset();
    EXPECT_FALSE(event.isSet());
    EXPECT_FALSE(event.wait(10ms));
}

TEST(Event, ItsDescriptorIsReadableExactlyWhileItIsSet) {
    Event event;
    pollfd p{event.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    event.set();
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "a poll must not take the event";
    event.reset();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST(Event, WithoutDescriptorsLeftItSaysSoAndStillWorksBetweenThreads) {
    // No descriptor above those already open can be had.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = before;
    // dup gives the lowest free number, so all numbers below the new limit are taken and opening
    // another descriptor fails. With 0 to 4 open, probe is 5 and the limit becomes 5.
    low.rlim_cur = rlim_t(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto event = std::make_unique<Event>();
    // The limit goes back before the checks, as the code they run may need descriptors itself.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    EXPECT_NE(event->error(), 0u);
    EXPECT_EQ(event->fd(), -1);
    EXPECT_FALSE(event->isSet());
    EXPECT_FALSE(event->wait(20ms));
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        event->set();
    });
    EXPECT_TRUE(event->wait());
    setter.join();
    EXPECT_TRUE(event->isSet());
    event->reset();
    EXPECT_FALSE(event->wait(0ms));
}
