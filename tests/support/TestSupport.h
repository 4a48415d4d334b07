#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <functional>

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

// Folder of the repository's sources (for fixtures and scripts).
juce::File sourceRoot();

// Runs sox with the arguments; true when it ran and exited with 0. Its output (or why it could not
// start) goes to output. Tests feed parsers files that sox wrote, not only the framework's own.
bool runSox (const juce::StringArray& arguments, juce::String& output);
}
