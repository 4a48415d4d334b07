#include "SystemCallWatch.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk::test
{
namespace
{
// Shared by a watched thread and its supervisor. The watched thread writes `recording` and reads
// the record only between its own system calls, and every call waits for the supervisor's answer,
// which comes after the supervisor wrote the record: so the record is complete whenever the
// watched thread looks at it.
struct Watch
{
    std::atomic<bool> supervisorReady { false };
    std::atomic<int> listener { -1 };      // the filter's notification descriptor, once installed
    std::atomic<pid_t> watchedThread { 0 }; // threads that it starts are filtered too, not recorded
    std::atomic<bool> installFailed { false };
    std::atomic<bool> watchedThreadDone { false };
    std::atomic<bool> recording { false };
    std::atomic<int> recorded { 0 };
    std::array<long, 256> numbers {};
    std::array<std::uint64_t, 256> callers {}; // the address of each call's system-call instruction

    // A call of the watched thread that is made to fail or waits for a change first: set by the
    // watched thread between its own calls, like `recording`.
    std::atomic<bool> intercepting { false };
    std::atomic<long> interceptedNumber { -1 };
    std::atomic<int> interceptError { 0 };                       // 0: the call goes on
    std::atomic<const std::function<void()>*> changeBefore { nullptr }; // run before the first such call
    std::atomic<int> intercepted { 0 };
};

thread_local Watch* currentWatch = nullptr;

// Every system call of the installing thread (and of threads that it starts) goes to the listener.
int installFilter() noexcept
{
    if (prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;

    sock_filter program[] = { BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF) };
    sock_fprog fprog { (unsigned short) (sizeof (program) / sizeof (program[0])), program };
    return (int) syscall (SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog);
}

// Answers every notification with "go on as if unfiltered", noting the watched thread's own calls
// while it records. Allocates nothing and takes no lock once the filter exists: the watched thread
// may hold the allocator's lock while it waits here for the answer to its mmap.
void supervise (Watch& watch)
{
    seccomp_notif_sizes sizes {};
    if (syscall (SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        sizes = { sizeof (seccomp_notif), sizeof (seccomp_notif_resp), sizeof (seccomp_data) };
    // The kernel may know larger records than these headers: give it room for them.
    std::unique_ptr<std::byte[]> requestSpace (new std::byte[std::max<std::size_t> (sizes.seccomp_notif, sizeof (seccomp_notif))]);
    std::unique_ptr<std::byte[]> responseSpace (new std::byte[std::max<std::size_t> (sizes.seccomp_notif_resp, sizeof (seccomp_notif_resp))]);
    auto* request = reinterpret_cast<seccomp_notif*> (requestSpace.get());
    auto* response = reinterpret_cast<seccomp_notif_resp*> (responseSpace.get());
    watch.supervisorReady = true;

    int fd = -1;
    while ((fd = watch.listener.load()) < 0)
    {
        if (watch.installFailed.load())
            return;
        std::this_thread::yield();
    }

    for (;;)
    {
        pollfd p { fd, POLLIN, 0 };
        const int ready = poll (&p, 1, 10);

        if (ready > 0 && (p.revents & POLLIN) != 0)
        {
            std::memset (request, 0, sizes.seccomp_notif);
            if (ioctl (fd, SECCOMP_IOCTL_NOTIF_RECV, request) == 0)
            {
                if (watch.recording.load() && request->pid == (std::uint32_t) watch.watchedThread.load())
                {
                    const int i = watch.recorded.load (std::memory_order_relaxed);
                    if (i < (int) watch.numbers.size())
                    {
                        watch.numbers[(size_t) i] = (long) request->data.nr;
                        watch.callers[(size_t) i] = request->data.instruction_pointer;
                    }
                    watch.recorded.store (i + 1, std::memory_order_release);
                }

                std::memset (response, 0, sizes.seccomp_notif_resp);
                response->id = request->id;
                response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;

                if (watch.intercepting.load() && request->pid == (std::uint32_t) watch.watchedThread.load()
                     && (long) request->data.nr == watch.interceptedNumber.load())
                {
                    const int count = watch.intercepted.load (std::memory_order_relaxed);

                    if (const auto* change = watch.changeBefore.load(); count == 0 && change != nullptr)
                        (*change)();

                    if (const int error = watch.interceptError.load(); error != 0)
                    {
                        response->flags = 0;
                        response->error = -error;
                        response->val = 0;
                    }

                    watch.intercepted.store (count + 1, std::memory_order_release);
                }

                ioctl (fd, SECCOMP_IOCTL_NOTIF_SEND, response); // ENOENT: the call was interrupted
            }
            continue;
        }

        // Once the watched thread has ended, nothing is filtered any more.
        if ((p.revents & POLLHUP) != 0 || watch.watchedThreadDone.load())
            break;
    }

    close (fd);
}

// The sanitizers' runtimes make system calls of their own inside instrumented code (a contended
// lock of the race detector's bookkeeping sleeps on a futex); those are not the code's.
bool madeBySanitizerRuntime (std::uint64_t instruction) noexcept
{
    Dl_info info {};
    if (dladdr (reinterpret_cast<const void*> (instruction), &info) == 0 || info.dli_fname == nullptr)
        return false;

    for (const char* runtime : { "libtsan.so", "libasan.so", "libubsan.so", "liblsan.so" })
        if (std::strstr (info.dli_fname, runtime) != nullptr)
            return true;

    return false;
}

struct Name { long number; const char* name; };

constexpr Name knownNames[] = {
    { SYS_read, "read" }, { SYS_write, "write" }, { SYS_close, "close" }, { SYS_openat, "openat" },
    { SYS_mmap, "mmap" }, { SYS_munmap, "munmap" }, { SYS_mprotect, "mprotect" }, { SYS_madvise, "madvise" },
    { SYS_brk, "brk" }, { SYS_ioctl, "ioctl" }, { SYS_futex, "futex" }, { SYS_sched_yield, "sched_yield" },
    { SYS_nanosleep, "nanosleep" }, { SYS_clock_nanosleep, "clock_nanosleep" }, { SYS_clock_gettime, "clock_gettime" },
    { SYS_gettid, "gettid" }, { SYS_getpid, "getpid" }, { SYS_tgkill, "tgkill" }, { SYS_rt_sigprocmask, "rt_sigprocmask" },
    { SYS_rt_sigaction, "rt_sigaction" }, { SYS_ppoll, "ppoll" }, { SYS_sendto, "sendto" }, { SYS_recvfrom, "recvfrom" },
    { SYS_getrandom, "getrandom" }, { SYS_sched_getaffinity, "sched_getaffinity" }, { SYS_prctl, "prctl" },
#if defined (SYS_poll)
    { SYS_poll, "poll" },
#endif
#if defined (SYS_open)
    { SYS_open, "open" },
#endif
};
}

std::string SystemCalls::names() const
{
    std::string text;
    for (const auto number : numbers)
    {
        if (! text.empty())
            text += ", ";

        const char* name = nullptr;
        for (const auto& known : knownNames)
            if (known.number == number)
                name = known.name;

        text += name != nullptr ? std::string (name) : "syscall " + std::to_string (number);
    }
    if (overflowed)
        text += (text.empty() ? "" : ", ") + std::string ("and more");
    return text;
}

bool runOnWatchedThread (const std::function<void()>& body)
{
    Watch watch;
    std::thread supervisor ([&watch] { supervise (watch); });
    // The supervisor allocates before the filter exists: once it does, the watched thread may hold
    // the allocator's lock while it waits for an answer.
    while (! watch.supervisorReady.load())
        std::this_thread::yield();

    std::thread watched ([&watch, &body]
    {
        watch.watchedThread = (pid_t) syscall (SYS_gettid);
        const int fd = installFilter();
        if (fd < 0)
        {
            watch.installFailed = true;
            return;
        }
        watch.listener = fd;
        currentWatch = &watch;
        body();
        currentWatch = nullptr;
    });

    watched.join();
    watch.watchedThreadDone = true;
    supervisor.join();
    return ! watch.installFailed.load();
}

SystemCalls systemCallsMadeBy (const std::function<void()>& body)
{
    auto* watch = currentWatch;
    if (watch == nullptr)
    {
        ADD_FAILURE() << "systemCallsMadeBy outside runOnWatchedThread records nothing";
        body();
        return {};
    }

    watch->recorded = 0;
    watch->recording = true;
    body();
    watch->recording = false;

    // Past this point the thread's own calls (the vector's allocation) are no longer noted.
    const int count = watch->recorded.load (std::memory_order_acquire);
    SystemCalls calls;
    calls.overflowed = count > (int) watch->numbers.size();

    for (int i = 0; i < std::min (count, (int) watch->numbers.size()); ++i)
        if (! madeBySanitizerRuntime (watch->callers[(size_t) i]))
            calls.numbers.push_back (watch->numbers[(size_t) i]);

    return calls;
}

namespace
{
int intercept (long number, int error, const std::function<void()>* change, const std::function<void()>& body, const char* caller)
{
    auto* watch = currentWatch;
    if (watch == nullptr)
    {
        ADD_FAILURE() << caller << " outside runOnWatchedThread changes nothing";
        body();
        return 0;
    }

    watch->interceptedNumber = number;
    watch->interceptError = error;
    watch->changeBefore = change;
    watch->intercepted = 0;
    watch->intercepting = true;
    body();
    watch->intercepting = false;
    watch->changeBefore = nullptr;
    return watch->intercepted.load (std::memory_order_acquire);
}
}

int failingSystemCall (long number, int error, const std::function<void()>& body)
{
    return intercept (number, error, nullptr, body, "failingSystemCall");
}

bool changeBeforeSystemCall (long number, const std::function<void()>& change, const std::function<void()>& body)
{
    return intercept (number, 0, &change, body, "changeBeforeSystemCall") > 0;
}
}
