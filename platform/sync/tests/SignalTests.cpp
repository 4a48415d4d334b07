#include "Signal.h"
#include "SpinLock.h"

#include "AllocationCounter.h"
#include "SystemCallWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
using velk::sync::Signal;
using Clock = std::chrono::steady_clock;

// Long enough that a wait which should succeed never runs out on a loaded machine or under a
// sanitizer; a wait that runs out this long means a lost wake-up.
constexpr int generousMs = 10000;

// Spins (yielding) until the other thread is inside wait(): the signal must find it asleep or
// about to sleep, not arrive before it started waiting.
void waitUntil (const std::atomic<bool>& flag)
{
    while (! flag.load())
        std::this_thread::yield();
}

TEST (Signal, SignalBeforeWaitIsKeptForTheNextWait)
{
    Signal s;
    s.signal();
    EXPECT_TRUE (s.wait (0));
    EXPECT_FALSE (s.wait (0)) << "the wait consumed the signal";

    // Across threads, and many signals while nobody waits: they merge into one, which reaches the
    // next waiter and only that one wait.
    for (int i = 0; i < 100; ++i)
        s.signal();
    bool first = false, second = true;
    std::thread waiter ([&]
    {
        first = s.wait (generousMs);
        second = s.wait (20);
    });
    waiter.join();
    EXPECT_TRUE (first);
    EXPECT_FALSE (second);
}

TEST (Signal, WaitTimesOutWhenNothingSignals)
{
    struct Case { int ms; };
    for (const auto c : { Case { 0 }, Case { 1 }, Case { 50 } })
    {
        Signal s;
        const auto start = Clock::now();
        EXPECT_FALSE (s.wait (c.ms)) << c.ms;
        // The deadline is on the monotonic clock: the wait never returns early.
        EXPECT_GE (Clock::now() - start, std::chrono::milliseconds (c.ms)) << c.ms;
    }
}

TEST (Signal, WaitForTakesTimeoutsBelowAMillisecond)
{
    struct Case { std::chrono::nanoseconds timeOut; };
    for (const auto c : { Case { std::chrono::nanoseconds (0) }, Case { std::chrono::nanoseconds (-5) },
                          Case { std::chrono::microseconds (300) }, Case { std::chrono::milliseconds (3) } })
    {
        Signal s;
        const auto start = Clock::now();
        EXPECT_FALSE (s.waitFor (c.timeOut)) << c.timeOut.count();
        EXPECT_GE (Clock::now() - start, c.timeOut) << c.timeOut.count();

        s.signal();
        EXPECT_TRUE (s.waitFor (c.timeOut)) << "a set event is taken at once, even with no time to wait";
    }
}

// The signalling side may run on an audio thread: it enters the kernel only to wake a thread that
// sleeps there, never when the event is set already or nobody waits.
TEST (SignalThreads, SignalEntersTheKernelOnlyToWakeASleeper)
{
    Signal s;
    std::atomic<bool> started { false };
    std::atomic<bool> stop { false };
    std::thread sleeper;

    velk::test::SystemCalls idle, alreadySet, wakingSleeper;
    ASSERT_TRUE (velk::test::runOnWatchedThread ([&]
    {
        idle = velk::test::systemCallsMadeBy ([&] { s.signal(); });
        alreadySet = velk::test::systemCallsMadeBy ([&] { s.signal(); });
        EXPECT_TRUE (s.wait (0));
    }));

    sleeper = std::thread ([&]
    {
        started = true;
        while (! stop.load())
            s.wait (generousMs);
    });
    waitUntil (started);
    std::this_thread::sleep_for (std::chrono::milliseconds (20)); // asleep in the kernel by now

    ASSERT_TRUE (velk::test::runOnWatchedThread ([&]
    {
        wakingSleeper = velk::test::systemCallsMadeBy ([&] { s.signal(); });
        stop = true;
        s.signal();
    }));
    sleeper.join();

    EXPECT_TRUE (idle.empty()) << idle.names();
    EXPECT_TRUE (alreadySet.empty()) << alreadySet.names();
    EXPECT_EQ (wakingSleeper.names(), "futex");
}

TEST (Signal, WaiterAsleepIsWokenAndConsumesTheSignal)
{
    Signal s;
    std::atomic<bool> started { false };
    bool woken = false;
    std::thread waiter ([&]
    {
        started = true;
        woken = s.wait (generousMs);
    });
    waitUntil (started);
    std::this_thread::sleep_for (std::chrono::milliseconds (20)); // let it fall asleep in the kernel
    s.signal();
    waiter.join();
    EXPECT_TRUE (woken);
    EXPECT_FALSE (s.wait (0)) << "the woken waiter consumed the signal";
}

TEST (Signal, OneSignalReleasesOneOfTwoWaiters)
{
    Signal s;
    std::atomic<int> inside { 0 };
    std::atomic<int> woken { 0 };
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back ([&]
        {
            ++inside;
            if (s.wait (500))
                ++woken;
        });
    while (inside.load() < 2)
        std::this_thread::yield();
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    s.signal();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ (woken.load(), 1);
    EXPECT_FALSE (s.wait (0));
}

// Ping-pong between two threads: every hand-over must arrive (a lost wake-up shows as a wait that
// runs out), and the plain, non-atomic payload must be visible after each wait, which the thread
// sanitizer checks through the event's atomics.
TEST (SignalThreads, ProducerConsumerHandOverLosesNothing)
{
    constexpr int rounds = 20000;
    Signal ready, done;
    long long payload = 0;
    long long sum = 0;
    std::atomic<int> lost { 0 };

    std::thread consumer ([&]
    {
        for (int i = 0; i < rounds; ++i)
        {
            if (! ready.wait (generousMs))
            {
                ++lost;
                return;
            }
            sum += payload;
            payload = 0;
            done.signal();
        }
    });

    for (int i = 1; i <= rounds; ++i)
    {
        payload = i;
        ready.signal();
        if (! done.wait (generousMs))
        {
            ++lost;
            break;
        }
    }
    consumer.join();

    EXPECT_EQ (lost.load(), 0);
    EXPECT_EQ (sum, (long long) rounds * (rounds + 1) / 2);
    EXPECT_FALSE (ready.wait (0));
    EXPECT_FALSE (done.wait (0));
}

TEST (Signal, SignalAndWaitAllocateNothing)
{
    Signal s;
    std::atomic<bool> started { false };
    std::atomic<bool> stop { false };
    std::thread sleeper; // makes signal() take the path that wakes a waiter

    {
        velk::test::ScopedAllocationCounter counter;
        s.signal();
        s.signal();
        EXPECT_TRUE (s.wait (0));
        EXPECT_FALSE (s.wait (1));
        EXPECT_EQ (counter.count(), 0u);
    }

    sleeper = std::thread ([&]
    {
        started = true;
        while (! stop.load())
            s.wait (generousMs);
    });
    waitUntil (started);
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    {
        velk::test::ScopedAllocationCounter counter;
        for (int i = 0; i < 100; ++i)
            s.signal();
        EXPECT_EQ (counter.count(), 0u);
    }
    stop = true;
    s.signal();
    sleeper.join();
}

// Threads that take the lock in turns (waiting, or trying as an audio thread does) never overlap:
// a plain counter guarded by it loses no increment, and the race detector sees each hand-over.
TEST (SignalThreads, SpinLockExcludesWaitersAndTriers)
{
    velk::sync::SpinLock lock;
    long long counter = 0;
    std::atomic<long long> tried { 0 };
    constexpr int rounds = 100000;

    std::thread waiter ([&]
    {
        for (int i = 0; i < rounds; ++i)
        {
            const velk::sync::SpinLock::ScopedLockType held (lock);
            ++counter;
        }
    });
    std::thread trier ([&]
    {
        for (int i = 0; i < rounds; ++i)
            if (lock.tryEnter())
            {
                ++counter;
                ++tried;
                lock.exit();
            }
    });
    waiter.join();
    trier.join();

    EXPECT_EQ (counter, rounds + tried.load());
    EXPECT_TRUE (lock.tryEnter());
    EXPECT_FALSE (lock.tryEnter()) << "held";
    lock.exit();
}
}
