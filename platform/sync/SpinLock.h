#pragma once

#include <atomic>
#include <thread>

namespace velk::sync
{
// A spin lock for real-time code whose release is a plain store: acquire order on entry and
// release order on exit are all that a lock needs, and a sequentially consistent release (the
// framework's spin lock) costs a locked instruction on every exit. A real-time thread only ever
// calls tryEnter; other threads may wait in enter, which spins briefly and then yields.
class SpinLock
{
public:
    SpinLock() noexcept = default;
    SpinLock (const SpinLock&) = delete;
    SpinLock& operator= (const SpinLock&) = delete;

    bool tryEnter() noexcept
    {
        bool expected = false;
        return locked.compare_exchange_strong (expected, true, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void enter() noexcept
    {
        for (int spins = 0; ! tryEnter(); ++spins)
        {
            // Wait for the lock to look free before trying again, without writing its line.
            while (locked.load (std::memory_order_relaxed))
            {
                if (++spins > 64)
                    std::this_thread::yield();
            }
        }
    }

    void exit() noexcept { locked.store (false, std::memory_order_release); }

    class ScopedLockType
    {
    public:
        explicit ScopedLockType (SpinLock& l) noexcept : lock (l) { lock.enter(); }
        ~ScopedLockType() { lock.exit(); }
        ScopedLockType (const ScopedLockType&) = delete;
        ScopedLockType& operator= (const ScopedLockType&) = delete;

    private:
        SpinLock& lock;
    };

private:
    std::atomic<bool> locked { false };
};
}
