#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace velk::sync
{
// An automatic-reset event for real-time code: signal() never takes a lock and never allocates, so
// an audio thread may call it on every block; a wait consumes the signal. Signals that arrive while
// the event is already signalled merge into one, and one signal releases at most one waiter.
//
// The state lives in a 32-bit word that waiters sleep on through the kernel's wait-on-address
// primitive (futex on Linux). The hand-over itself is an atomic exchange by the signaller and an
// atomic compare-exchange by the waiter, so whatever the signaller wrote before signal() is
// visible to the waiter after a successful wait(), and race detectors see that ordering.
class Signal
{
public:
    Signal() noexcept = default;
    Signal (const Signal&) = delete;
    Signal& operator= (const Signal&) = delete;

    // Sets the event and wakes one waiter, if any sleeps. Safe from any thread, including the
    // audio thread: one atomic exchange, plus a wake-up call into the kernel only while a thread
    // waits.
    void signal() noexcept;

    // Waits until the event is set, then clears it and returns true. Returns false when
    // timeOutMs milliseconds pass first; 0 only tests the event, a negative value waits forever.
    // Spins for a few microseconds before it sleeps in the kernel.
    bool wait (int timeOutMs = -1) noexcept;

    // The same with a timeout of any length, not cut to whole milliseconds: a real-time thread
    // that may wait only part of a millisecond waits exactly that long (0 or less only tests).
    bool waitFor (std::chrono::nanoseconds timeOut) noexcept;

private:
    bool tryConsume() noexcept;
    bool waitUntil (const ::timespec* deadline) noexcept; // nullptr: no deadline

    std::atomic<std::uint32_t> state { 0 };   // 1: signalled; the word that waiters sleep on
    std::atomic<std::uint32_t> waiters { 0 }; // threads inside wait() that may sleep

    static_assert (sizeof (std::atomic<std::uint32_t>) == sizeof (std::uint32_t)
                       && std::atomic<std::uint32_t>::is_always_lock_free,
                   "the kernel waits on the atomic's own 32-bit word");
};
}
