#pragma once

#include <juce_core/juce_core.h>

namespace velk::test
{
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
