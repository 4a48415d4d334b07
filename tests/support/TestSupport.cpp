/*
 * Tests share these helpers: running the JUCE message loop until a condition holds or for a fixed
 * span, a temporary folder and a file-size limit that last as long as their objects, running sox,
 * making special files where a regular file is expected, and running work under a time bound.
 * pumpUntil and pumpFor run the dispatch loop of the message thread, so they belong on that
 * thread. The two time-bound runners share waitDone and freeFifoReaders. Once the bound has
 * passed, they keep opening every given FIFO until the work finishes, so a reader blocked in
 * opening one can return and its thread can be joined.
 */
#include "TestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::test
{
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    auto* mm = juce::MessageManager::getInstance();
    // end is computed once. With timeoutMs 5000 and the counter at 1000, pumping stops once the
    // counter reaches 6000.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        // When time is up, the condition is asked one last time, so a result that arrived during
        // the last slice still counts.
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();
        // Dispatches in slices of at most 5 ms, and the condition is checked again after each
        // slice.
        mm->runDispatchLoopUntil (5);
    }
    return true;
}

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Holds the file-size limit and the SIGXFSZ disposition as they were before construction, so the
// destructor can put both back.
struct FileSizeLimit::Saved
{
    rlimit limit {};
    struct sigaction action {};
};

FileSizeLimit::FileSizeLimit (juce::int64 maxBytes) : saved (std::make_unique<Saved>())
{
    // SIGXFSZ is ignored before the limit is lowered, so no write between the two steps can end
    // the process. The old disposition goes into saved->action.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    ::sigaction (SIGXFSZ, &ignore, &saved->action);

    ::getrlimit (RLIMIT_FSIZE, &saved->limit);
    // Only the soft limit changes and the hard limit stays, so the soft one may be raised back.
    // With maxBytes 4096 a file can reach 4096 bytes, and a write past that fails with EFBIG.
    auto limited = saved->limit;
    limited.rlim_cur = (rlim_t) maxBytes;
    ::setrlimit (RLIMIT_FSIZE, &limited);
}

// The reverse of the constructor's order: the limit is lifted while SIGXFSZ is still ignored.
FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit (RLIMIT_FSIZE, &saved->limit);
    ::sigaction (SIGXFSZ, &saved->action, nullptr);
}

TempFolder::TempFolder()
    // A unique name: test programs run in parallel, and a "first free name" would race between them.
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("velk-test-" + juce::Uuid().toDashedString()))
{
    folder.createDirectory();
}

TempFolder::~TempFolder()
{
    folder.deleteRecursively();
}

juce::File sourceRoot()
{
    return juce::File (VELK_SOURCE_ROOT);
}

bool runSox (const juce::StringArray& arguments, juce::String& output)
{
    juce::ChildProcess sox;
    juce::StringArray command ("sox");
    command.addArray (arguments);

    if (! sox.start (command))
    {
        output = "sox could not be started (scripts/setup.sh installs it)";
        return false;
    }

    output = sox.readAllProcessOutput();
    return sox.waitForProcessToFinish (childProgramBoundMs) && sox.getExitCode() == 0;
}

bool makeSpecialFile (const juce::File& file, SpecialFile kind)
{
    // Whatever is at the path is removed first, even a folder with contents, because mkfifo and
    // symlink fail on an existing path.
    file.deleteRecursively();
    file.getParentDirectory().createDirectory();
    const auto path = file.getFullPathName().toRawUTF8();

    switch (kind)
    {
        case SpecialFile::fifo:       return ::mkfifo (path, 0644) == 0;
        case SpecialFile::linkToZero: return ::symlink ("/dev/zero", path) == 0;
        case SpecialFile::linkToNull: return ::symlink ("/dev/null", path) == 0;
        case SpecialFile::folder:     return file.createDirectory().wasOk();
    }

    // Reached only with a value outside the enumerators.
    return false;
}

const char* describe (SpecialFile kind)
{
    switch (kind)
    {
        case SpecialFile::fifo:       return "a FIFO";
        case SpecialFile::linkToZero: return "a link to /dev/zero";
        case SpecialFile::linkToNull: return "a link to /dev/null";
        case SpecialFile::folder:     return "a folder";
    }

    return "?";
}

namespace
{
// A reader blocked in opening a FIFO returns once a writer appears; with the writer gone again it
// reads the end.
void freeFifoReaders (const juce::Array<juce::File>& fifos)
{
    for (const auto& fifo : fifos)
    {
        // Opening for reading and writing counts as a writer without waiting for a reader, so a
        // reader blocked in open wakes. The immediate close then leaves that reader at end of
        // file. A path that cannot be opened is skipped.
        const int fd = ::open (fifo.getFullPathName().toRawUTF8(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

        if (fd >= 0)
            ::close (fd);
    }
}

// Waits until done or the time is up; true when done.
bool waitDone (const std::atomic<bool>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (5);

    return done;
}
}

bool returnsWithin (int timeoutMs, const std::function<void()>& work, const juce::Array<juce::File>& fifos)
{
    std::atomic<bool> done { false }, threw { false };

    // The lambda captures done and threw by reference. The join below keeps them alive until the
    // worker has ended.
    std::thread worker ([&]
    {
        try
        {
            work();
        }
        catch (...)
        {
            // Any exception counts as failure and none escapes the thread, where it would end the
            // program.
            threw = true;
        }

        done = true;
    });

    const bool inTime = waitDone (done, timeoutMs);

    // Repeated, as the work may open more than one.
    while (! done)
    {
        // Past the bound, the FIFOs are freed every 20 ms until the work ends. Work blocked on
        // anything else keeps this loop waiting.
        freeFifoReaders (fifos);
        juce::Thread::sleep (20);
    }

    worker.join();
    // Work that returns late still gives false, even though it finished.
    return inTime && ! threw;
}

bool returnsWithinOnThisThread (int timeoutMs, const std::function<void()>& work, const juce::Array<juce::File>& fifos)
{
    std::atomic<bool> done { false }, steppedIn { false };

    std::thread watchdog ([&]
    {
        // The watchdog ends as soon as done is set within the bound.
        if (waitDone (done, timeoutMs))
            return;

        steppedIn = true;
        const auto giveUp = juce::Time::getMillisecondCounter() + 30000;

        while (! done)
        {
            if (juce::Time::getMillisecondCounter() >= giveUp)
            {
                std::fprintf (stderr, "The work under the watchdog blocked and could not be freed: the test fails here.\n");
                std::fflush (stderr);
                // _Exit ends the process at once without destructors or atexit handlers, because
                // the calling thread is stuck in the work and cannot unwind. Status 3 marks the
                // failure.
                std::_Exit (3);
            }

            freeFifoReaders (fifos);
            juce::Thread::sleep (20);
        }
    });

    bool threw = false;

    try
    {
        work();
    }
    catch (...)
    {
        threw = true;
    }

    // done must be set before the join, or the watchdog would go on freeing FIFOs until it ended
    // the process.
    done = true;
    watchdog.join();
    return ! steppedIn && ! threw;
}
}
