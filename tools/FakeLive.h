#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace velk::tools
{
// Runs the control-surface script against the stand-in of the DAW (app/RemoteScript/tests/
// fake_live.py) in a child process. The child's standard input is a pipe of ours: when this object
// or this whole process goes away, the pipe closes and the child ends, so no stray copy keeps
// holding the script's port.
class FakeLive
{
public:
    // setJson: the set description (tempo, tracks, clips) that fake_live.py documents.
    explicit FakeLive (const juce::String& setJson);
    ~FakeLive();

    // Waits until the script listens on its port; false when it failed to start in time.
    bool waitUntilReady (int timeoutMs);

    // Replaces the set while the script runs.
    bool changeSet (const juce::String& setJson);

private:
    juce::File setFile;
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    bool ready = false;
};
}
