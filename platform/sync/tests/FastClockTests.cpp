#include "FastClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
using velk::sync::FastClock;

double steadyMs()
{
    using namespace std::chrono;
    return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
}

// A fast reading bracketed by two monotonic ones; the tightest of a few tries, so that a thread
// preempted between the reads widens the allowed error instead of failing the comparison.
struct Pair
{
    double fast = 0, steady = 0, width = 1.0e300;
};

Pair bracketed()
{
    Pair best;
    for (int i = 0; i < 20; ++i)
    {
        const double before = steadyMs();
        const double fast = FastClock::nowMs();
        const double after = steadyMs();
        if (after - before < best.width)
            best = { fast, 0.5 * (before + after), after - before };
    }
    return best;
}

TEST (FastClock, NeverRunsBackwardsOnOneThread)
{
    double last = FastClock::nowMs();
    for (int i = 0; i < 1000000; ++i)
    {
        const double now = FastClock::nowMs();
        ASSERT_GE (now, last) << "reading " << i;
        last = now;
    }
}

// The rate measured at load time must make a millisecond a millisecond: an interval read on both
// clocks agrees to within the brackets' widths and half a percent.
TEST (FastClock, MeasuresIntervalsAsTheMonotonicClockDoes)
{
    for (const int sleepMs : { 5, 60 })
    {
        const auto a = bracketed();
        std::this_thread::sleep_for (std::chrono::milliseconds (sleepMs));
        const auto b = bracketed();

        const double steady = b.steady - a.steady;
        const double fast = b.fast - a.fast;
        EXPECT_GE (steady, sleepMs * 0.99);
        EXPECT_NEAR (fast, steady, 0.5 * (a.width + b.width) + 0.005 * steady)
            << "slept " << sleepMs << " ms; counter clock: " << (FastClock::usesCycleCounter() ? "yes" : "no");
    }
}
}
