#include "FakeLive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::tools
{
namespace
{
juce::File harness()
{
    return juce::File (VELK_SOURCE_ROOT).getChildFile ("app/RemoteScript/tests/fake_live.py");
}
}

FakeLive::FakeLive (const juce::String& setJson)
    : setFile (juce::File::createTempFile (".json"))
{
    setFile.replaceWithText (setJson);

    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of programs started later. dup2 clears the flag on the copies
    // the child keeps as descriptors 0 and 1.
    if (pipe2 (in, O_CLOEXEC) != 0)
        return;
    if (pipe2 (out, O_CLOEXEC) != 0)
    {
        close (in[0]);
        close (in[1]);
        return;
    }

    const auto script = harness().getFullPathName().toStdString();
    const auto set = setFile.getFullPathName().toStdString();

    pid = fork();
    if (pid == 0)
    {
        dup2 (in[0], STDIN_FILENO);
        dup2 (out[1], STDOUT_FILENO);
        execlp ("python3", "python3", "-B", script.c_str(), set.c_str(), (char*) nullptr);
        // 127 is the usual status for a command that could not be run. _exit skips the atexit
        // handlers copied from the parent.
        _exit (127);
    }

    close (in[0]);
    close (out[1]);
    toChild = in[1];
    fromChild = out[0];
}

FakeLive::~FakeLive()
{
    if (toChild >= 0)
        close (toChild);   // the harness ends when its input closes

    if (pid > 0)
    {
        // Waits up to 300 × 10 ms = 3 s for the child to end before killing it.
        for (int i = 0; i < 300 && waitpid (pid, nullptr, WNOHANG) == 0; ++i)
            usleep (10 * 1000);
        if (kill (pid, 0) == 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }

    if (fromChild >= 0)
        close (fromChild);
    setFile.deleteFile();
}

bool FakeLive::waitUntilReady (int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    juce::String seen;

    while (! ready && fromChild >= 0)
    {
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= end)
            break;

        pollfd p { fromChild, POLLIN, 0 };
        if (poll (&p, 1, (int) (end - now)) <= 0)
            break;

        char buffer[256];
        const auto n = read (fromChild, buffer, sizeof (buffer));
        if (n <= 0)
            break;
        seen += juce::String::fromUTF8 (buffer, (int) n);
        // The whole output so far is searched, so a "ready" split across two reads still counts.
        ready = seen.contains ("ready");
    }

    return ready;
}

bool FakeLive::changeSet (const juce::String& setJson)
{
    // Newlines become spaces so that the set arrives as one line. A short write counts as failure.
    const auto line = setJson.replace ("\n", " ") + "\n";
    const auto utf8 = line.toStdString();
    return toChild >= 0 && write (toChild, utf8.data(), utf8.size()) == (ssize_t) utf8.size();
}
}
