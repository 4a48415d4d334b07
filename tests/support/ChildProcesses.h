#pragma once

#include <juce_core/juce_core.h>

namespace velk::test
{
// The longest a test waits for a child program's work: its start, a sync, a tool's run, its end.
// It holds on a loaded two-core machine under the sanitizers, where every program runs several
// times slower and one sync of the scanner reads, copies and signs a whole engine bundle.
// Each wait ends on its outcome, so a passing run never sits it out; only a child that hangs
// costs the whole bound.
constexpr int childProgramBoundMs = 120000;

// The framework reports a child process that a signal ended (a crash) as having exited with 0.
// Started through this, the command runs under a shell that waits for it and exits with the usual
// 128 + the signal's number instead, so that a crashed program never passes for a successful one.
inline juce::StringArray failingOnSignal (const juce::StringArray& command)
{
    juce::StringArray wrapped { "sh", "-c", "\"$@\"; exit $?", "sh" };
    wrapped.addArray (command);
    return wrapped;
}
}
