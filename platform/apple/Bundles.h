#pragma once

#include <juce_core/juce_core.h>

// The running code's own image and bundle, and running applications by bundle identifier.
namespace velk::bundles
{
// The file of the executable or shared module that contains the given address (dladdr). Pass the
// address of a function of the module you ask about. An empty File when it cannot be told.
juce::File imageContaining (const void* address);

// The bundle folder that holds an executable laid out as <bundle>/Contents/<platform folder>/<exe>
// (the platform folder is "x86_64-linux" here, "MacOS" on macOS): the folder two levels above the
// executable's folder. An empty File when the layout does not fit (no folder named "Contents" there).
juce::File bundleOfExecutable (const juce::File& executable);

// Whether a process runs whose executable lies inside a bundle ("*.app") whose Contents/Info.plist
// names the given CFBundleIdentifier, and, when `within` is given, whose bundle lies below that
// folder (symbolic links resolved). Looks at /proc/<pid>/exe, so processes of other users, whose
// links cannot be read, are not seen.
bool isApplicationRunning (const juce::String& bundleIdentifier, const juce::File& within = {});
}
