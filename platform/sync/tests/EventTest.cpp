#include "platform/sync/Event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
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
