#pragma once

#include <juce_core/juce_core.h>

// The system tools that the installer starts as child processes. One table names the program
// behind each: the system's own tools on macOS, and on other systems this repository's stand-ins,
// which take the same arguments and do what can be done there. The stand-ins travel inside the
// application bundle, in Contents/Helpers/Tools, so that a bundle works wherever it is moved.
namespace velk::tools
{
enum class Tool
{
    xattr,      // clears extended attributes: "-cr" <path>
    codesign,   // signs a bundle: "--force" "--sign" "-" <bundle>
    killall,    // signals processes by name: "-9" <name>
    launchctl   // loads and unloads launchd agents: "bootout" <target> / "bootstrap" <domain> <plist>
};

// The folder of the stand-ins inside an application bundle.
constexpr const char* standinFolder = "Contents/Helpers/Tools";

// The full path of the program that serves as the tool for the program in the given application
// bundle (the installer's appBundle()).
juce::String pathOf (Tool tool, const juce::File& appBundle);
}
