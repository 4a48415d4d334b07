#include "Signal.h"

#if defined(__linux__)
 #include <cerrno>
 #include <climits>
 #include <ctime>
 #include <linux/futex.h>
 #include <sys/syscall.h>
 #include <unistd.h>
#else
 // The macOS port keeps this protocol and sleeps on the word through the system's wait-on-address primitive.
 #error "velk::sync::Signal has no wait-on-address implementation for this platform yet"
#endif

namespace velk::sync
{
namespace
{
std::uint32_t* word (std::atomic<std::uint32_t>& a) noexcept
{
    return reinterpret_cast<std::uint32_t*> (&a);
}

// Sleeps while *address holds expected, until a wake or the absolute CLOCK_MONOTONIC deadline
// (nullptr: no deadline). Returns false only when the deadline has passed.
bool futexWait (std::atomic<std::uint32_t>& a, std::uint32_t expected, const timespec* deadline) noexcept
{
    // FUTEX_WAIT_BITSET takes an absolute deadline on the monotonic clock, so spurious returns and
    // interruptions never stretch the total wait.
    const long r = syscall (SYS_futex, word (a), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                            deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return ! (r == -1 && errno == ETIMEDOUT);
}

void futexWakeOne (std::atomic<std::uint32_t>& a) noexcept
{
    syscall (SYS_futex, word (a), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

constexpr int spinsBeforeSleeping = 128; // a few microseconds

inline void cpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__ ("yield");
#endif
}

timespec deadlineAfter (std::chrono::nanoseconds timeOut) noexcept
{
    constexpr std::int64_t perSecond = 1000000000;
    const auto ns = timeOut.count();
    timespec t {};
    clock_gettime (CLOCK_MONOTONIC, &t);
    t.tv_sec += (time_t) (ns / perSecond);
    t.tv_nsec += (long) (ns % perSecond);
    if (t.tv_nsec >= perSecond)
    {
        t.tv_nsec -= perSecond;
        ++t.tv_sec;
    }
    return t;
}
}

void Signal::signal() noexcept
{
    // Both steps are sequentially consistent, like the waiter's registration and its test of the
    // state: either this thread sees the waiter registered, or the waiter sees the state set (and
    // the kernel re-checks the word before it puts the waiter to sleep). A signal that finds the
    // event already set needs no wake: the thread that set it woke a waiter, or none was asleep.
    if (state.exchange (1, std::memory_order_seq_cst) == 0 && waiters.load (std::memory_order_seq_cst) != 0)
        futexWakeOne (state);
}

bool Signal::tryConsume() noexcept
{
    std::uint32_t expected = 1;
    return state.compare_exchange_strong (expected, 0, std::memory_order_seq_cst, std::memory_order_seq_cst);
}

bool Signal::wait (int timeOutMs) noexcept
{
    if (tryConsume())
        return true;
    if (timeOutMs == 0)
        return false;
    if (timeOutMs < 0)
        return waitUntil (nullptr);

    const timespec deadline = deadlineAfter (std::chrono::milliseconds (timeOutMs));
    return waitUntil (&deadline);
}

bool Signal::waitFor (std::chrono::nanoseconds timeOut) noexcept
{
    if (tryConsume())
        return true;
    if (timeOut.count() <= 0)
        return false;

    const timespec deadline = deadlineAfter (timeOut);
    return waitUntil (&deadline);
}

bool Signal::waitUntil (const ::timespec* until) noexcept
{
    // A signal often follows within microseconds (the block that a worker is finishing). Catching
    // it here keeps this thread awake and spares the signaller the kernel call.
    for (int i = 0; i < spinsBeforeSleeping; ++i)
    {
        cpuRelax();
        if (state.load (std::memory_order_relaxed) != 0 && tryConsume())
            return true;
    }

    waiters.fetch_add (1, std::memory_order_seq_cst);
    bool consumed = false;
    for (;;)
    {
        if (tryConsume())
        {
            consumed = true;
            break;
        }
        if (! futexWait (state, 0, until))
        {
            consumed = tryConsume(); // a signal that raced the deadline still counts
            break;
        }
        // Woken, interrupted, or the word was no longer 0: test the state again.
    }
    waiters.fetch_sub (1, std::memory_order_seq_cst);
    return consumed;
}
}
