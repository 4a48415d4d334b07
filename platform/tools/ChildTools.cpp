/*
 * Maps each Tool to the program the installer starts: a fixed system path on macOS, and elsewhere
 * the program of the same name in the bundle's tools folder.
 */
#include "ChildTools.h"

namespace velk::tools
{
// The bundle is read only off macOS, hence the attribute that silences the unused-parameter
// warning there.
juce::String pathOf (Tool tool, [[maybe_unused]] const juce::File& appBundle)
{
   #if JUCE_MAC
    switch (tool)
    {
        case Tool::xattr:     return "/usr/bin/xattr";
        case Tool::codesign:  return "/usr/bin/codesign";
        case Tool::killall:   return "/usr/bin/killall";
        case Tool::launchctl: return "/bin/launchctl";
    }
    // Reached only for a value outside the four enumerators, which yields an empty path.
    return {};
   #else
    // The stand-ins lie in one folder of the bundle, under the tools' own names.
    const auto folder = appBundle.getChildFile (standinFolder);

    switch (tool)
    {
        case Tool::xattr:     return folder.getChildFile ("xattr").getFullPathName();
        case Tool::codesign:  return folder.getChildFile ("codesign").getFullPathName();
        case Tool::killall:   return folder.getChildFile ("killall").getFullPathName();
        case Tool::launchctl: return folder.getChildFile ("launchctl").getFullPathName();
    }
    return {};
   #endif
}
}
