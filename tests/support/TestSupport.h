#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "ChildProcesses.h"

#include <functional>
#include <memory>

namespace velk::test
{
// Runs the JUCE message loop of the calling (message) thread until the condition holds or the time
// is up; returns the condition's last value. Tests wait on outcomes, never on fixed sleeps.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000);

// Runs the message loop for a fixed span, for checks that something does NOT happen.
void pumpFor (int milliseconds);

// A fresh folder below the system's temporary folder, removed with everything in it on destruction.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    const juce::File& get() const noexcept { return folder; }
    juce::File operator/ (const juce::String& relative) const { return folder.getChildFile (relative); }

private:
    juce::File folder;
};

// The engine log below the test program's home folder (the test main points HOME at a folder of its
// own), read whole.
inline juce::String logText()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Logs/Velk/Velk.log").loadFileAsString();
}

// Counts the occurrences of a text in the log written after a mark (the log's length at the mark).
inline int countInLogSince (int mark, const juce::String& text)
{
    auto rest = logText().substring (mark);
    int count = 0;
    for (int i = rest.indexOf (text); i >= 0; i = rest.indexOf (i + text.length(), text))
        ++count;
    return count;
}

inline int logMark() { return logText().length(); }
// While it lives, no file that this process writes (nor a child process started meanwhile, which
// inherits it) can grow past maxBytes: a write beyond that fails with EFBIG as one on a full disk
// fails with ENOSPC, a real failing write without a small file system to fill. SIGXFSZ, which would
// otherwise end the writer, is ignored meanwhile. Both are restored on destruction.
class FileSizeLimit
{
public:
    explicit FileSizeLimit (juce::int64 maxBytes);
    ~FileSizeLimit();

    FileSizeLimit (const FileSizeLimit&) = delete;
    FileSizeLimit& operator= (const FileSizeLimit&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved;
};

// Folder of the repository's sources (for fixtures and scripts).
juce::File sourceRoot();

// Runs sox with the arguments; true when it ran and exited with 0. Its output (or why it could not
// start) goes to output. Tests feed parsers files that sox wrote, not only the framework's own.
bool runSox (const juce::StringArray& arguments, juce::String& output);

// Files that a reader must not trust to be ordinary: what a hostile or broken folder may hold where
// a regular file is expected. Each replaces whatever is at `file`; false when it could not be made.
enum class SpecialFile
{
    fifo,           // a named pipe: opening it for reading waits for a writer
    linkToZero,     // a symbolic link to /dev/zero: reading never ends
    linkToNull,     // a symbolic link to /dev/null: a device that reads as empty
    folder          // a folder
};
bool makeSpecialFile (const juce::File& file, SpecialFile kind);
const char* describe (SpecialFile kind);

// Runs `work` on a thread of its own and waits at most timeoutMs for it to return. When it has not,
// every FIFO among `fifos` is opened for writing and closed again, so that a reader blocked on it
// sees its end and the thread can be joined. False when the work timed out or threw.
bool returnsWithin (int timeoutMs, const std::function<void()>& work, const juce::Array<juce::File>& fifos = {});

// The same for work that belongs on the calling thread (engine code of the message thread): the work
// runs here while a watchdog thread waits timeoutMs and then frees readers of the FIFOs as above. Work
// that even this cannot free (a device read without end) ends the whole program with a message after
// another 30 seconds: a failed test, never one that hangs.
bool returnsWithinOnThisThread (int timeoutMs, const std::function<void()>& work, const juce::Array<juce::File>& fifos = {});
}
