/*
 * Checks named events end to end: opening before and after creation, a wait that runs out, and a
 * pulse sent by a forked child. Each test declares its TempRoot before its events, so the events
 * are destroyed first.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/WinError.h"
#include "platform/sync/NamedEvent.h"
#include "testing/TempRoot.h"

using namespace std::chrono_literals;
using platform::sync::NamedEvent;

TEST(NamedEventTest, OpenFailsUntilCreated) {
    quorvel::testing::TempRoot root;
    NamedEvent ev;
    EXPECT_EQ(NamedEvent::open(u"QVL Print Monitor", ev), platform::win::ERROR_FILE_NOT_FOUND);
    NamedEvent made;
    ASSERT_EQ(NamedEvent::create(u"QVL Print Monitor", made), 0u);
    // Names are case-insensitive.
    EXPECT_EQ(NamedEvent::open(u"qvl print monitor", ev), 0u);
}

TEST(NamedEventTest, WaitTimesOutWithoutPulse) {
    quorvel::testing::TempRoot root;
    NamedEvent ev;
    ASSERT_EQ(NamedEvent::create(u"E", ev), 0u);
    EXPECT_EQ(ev.wait(50ms), platform::win::WAIT_TIMEOUT);
}

TEST(NamedEventTest, PulseFromAnotherProcessWakesWaiter) {
    quorvel::testing::TempRoot root;
    NamedEvent maker;
    ASSERT_EQ(NamedEvent::create(u"QVL Print Monitor", maker), 0u);
    // Watches from before the fork, so a pulse that comes ahead of wait is queued and not lost; no
    // sleep is needed to order the two processes.
    NamedEvent waiter;
    ASSERT_EQ(NamedEvent::open(u"QVL Print Monitor", waiter), 0u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, which skips the destructors and test teardown it
        // inherited from the parent.
        NamedEvent ev;
        ::_exit(NamedEvent::open(u"QVL Print Monitor", ev) == 0 && ev.pulse() == 0 ? 0 : 1);
    }
    EXPECT_EQ(waiter.wait(30s), platform::sync::WAIT_OBJECT_0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The pulse left nothing behind.
    EXPECT_EQ(waiter.wait(20ms), platform::win::WAIT_TIMEOUT);
}
