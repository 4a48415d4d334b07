#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velk::test
{
// Proves that real-time code makes no system call. A watched thread runs under a seccomp filter
// that hands each of its system calls to a supervising thread, which notes the call when the
// watched thread has asked for it and lets it through unchanged. Nothing on the watched thread
// changes otherwise (calls outside a recording run as usual, only slower), so the same thread can
// prepare its objects, warm up and then record the steady path:
//
//     ASSERT_TRUE (velk::test::runOnWatchedThread ([&]
//     {
//         processor.processBlock (buffer, midi);                  // warm-up, not recorded
//         const auto calls = velk::test::systemCallsMadeBy ([&] { processor.processBlock (buffer, midi); });
//         EXPECT_TRUE (calls.empty()) << calls.names();
//     }));
//
// The same watch makes a chosen call fail, or lets a test change the world just before it (below).
//
// Calls into the kernel's virtual shared object (clock_gettime on most clocks) are no system calls
// and are not seen; calls that a sanitizer's runtime makes from its own code are left out.

struct SystemCalls
{
    std::vector<long> numbers; // in the order made
    bool overflowed = false;   // more calls than the record holds; numbers has the first ones

    bool empty() const noexcept { return numbers.empty() && ! overflowed; }
    // "futex, write" (numbers without a known name as "syscall 123").
    std::string names() const;
};

// Runs body on a new watched thread and waits for it to end. Returns false, without running body,
// when the kernel offers no filter of this kind (then a test cannot prove anything either way).
// Threads that body starts inherit the filter (their calls pass, unrecorded) and must have ended
// when body returns: start long-lived threads before.
bool runOnWatchedThread (const std::function<void()>& body);

// On a watched thread: runs body and returns every system call that the thread made inside it.
// On any other thread it records nothing and reports a test failure.
SystemCalls systemCallsMadeBy (const std::function<void()>& body);

// On a watched thread: runs body, inside which every call of the system call numbered `number`
// (SYS_fsync, ...) that the thread makes fails with the error code `error` (EIO, ...) without
// reaching the kernel, as the call itself would fail on a broken disk. Returns how many calls
// failed so. On any other thread nothing fails, and a test failure is reported.
int failingSystemCall (long number, int error, const std::function<void()>& body);

// On a watched thread: runs body; the first call of the system call numbered `number` that the
// thread makes inside it waits while `change` runs on the supervising thread, then goes on and finds
// things as `change` left them. So a test puts another file in a path between a program's look at
// it and its open, deterministically. `change` must not allocate (the waiting thread may hold the
// allocator's lock): plain system calls on prepared paths. Returns whether `change` ran. On any
// other thread nothing runs, and a test failure is reported.
bool changeBeforeSystemCall (long number, const std::function<void()>& change, const std::function<void()>& body);
}
