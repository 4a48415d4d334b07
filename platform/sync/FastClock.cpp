#include "FastClock.h"

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
 #include <cpuid.h>
 #include <x86intrin.h>
 #define VELK_FAST_CLOCK_TSC 1
#else
 #define VELK_FAST_CLOCK_TSC 0
#endif

namespace velk::sync
{
namespace
{
double steadyMs() noexcept
{
    using namespace std::chrono;
    return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
}

struct Calibration
{
    bool tsc = false;
    double msPerTick = 0.0;
    std::uint64_t originTicks = 0;
    double originMs = 0.0;
};

#if VELK_FAST_CLOCK_TSC
bool invariantCounter() noexcept
{
    // Leaf 0x80000007, EDX bit 8: the counter runs at a constant rate in every P-, C- and T-state.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max (0x80000000u, nullptr) < 0x80000007u)
        return false;
    __cpuid (0x80000007u, a, b, c, d);
    return (d & (1u << 8)) != 0;
}

// One pair of readings, the counter taken in the middle of the two clock reads that bracket it most
// tightly out of a few tries, so that a preemption between the reads cannot skew the pair.
void pair (std::uint64_t& ticks, double& ms) noexcept
{
    double best = 1.0e300;
    for (int i = 0; i < 5; ++i)
    {
        const double before = steadyMs();
        const auto t = __rdtsc();
        const double after = steadyMs();
        if (after - before < best)
        {
            best = after - before;
            ticks = t;
            ms = 0.5 * (before + after);
        }
    }
}
#endif

Calibration calibrate() noexcept
{
    Calibration c;
   #if VELK_FAST_CLOCK_TSC
    if (! invariantCounter())
        return c;

    std::uint64_t t0 = 0, t1 = 0;
    double ms0 = 0.0, ms1 = 0.0;
    pair (t0, ms0);
    // A quarter of a millisecond is enough: the pairs are good to about 0.1 microsecond, which puts
    // the rate within 0.05 percent, and a block statistic compares milliseconds.
    while (steadyMs() - ms0 < 0.25) {}
    pair (t1, ms1);

    if (t1 <= t0 || ms1 <= ms0)
        return c;

    c.tsc = true;
    c.msPerTick = (ms1 - ms0) / (double) (t1 - t0);
    c.originTicks = t1;
    c.originMs = ms1;
   #endif
    return c;
}

// Measured while the library loads, before any audio thread can read it.
const Calibration calibration = calibrate();
}

double FastClock::nowMs() noexcept
{
   #if VELK_FAST_CLOCK_TSC
    if (calibration.tsc)
        return calibration.originMs + (double) (std::int64_t) (__rdtsc() - calibration.originTicks) * calibration.msPerTick;
   #endif
    return steadyMs();
}

bool FastClock::usesCycleCounter() noexcept
{
    return calibration.tsc;
}
}
