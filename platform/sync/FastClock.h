#pragma once

namespace velk::sync
{
// A monotonic clock in milliseconds, cheap enough to read twice on every audio block.
//
// The audio thread times each block for its slow-block statistic and paces the render-ahead by the
// time between calls. The system's monotonic clock costs 25 to 35 ns a read on virtual machines
// (the hypervisor's clock page is read under a sequence lock), about as much as the whole ring
// copy it is timing. Where the processor's time-stamp counter runs at a constant rate and on in
// every power state, this reads that counter (about 10 ns) and scales it by a rate measured once,
// against the monotonic clock, when the library loads. Elsewhere it is the monotonic clock.
//
// Only differences between two readings mean anything; the origin is not that of any other clock.
struct FastClock
{
    static double nowMs() noexcept;

    // True when readings come from the time-stamp counter.
    static bool usesCycleCounter() noexcept;
};
}
