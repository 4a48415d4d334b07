#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace durovizi
{
// The ARA plug-in that a wrapper hosts, as the installer wrote it into the wrapper's Info.plist
// (the dictionary "VelkTarget"). An empty identifier means the wrapper names no plug-in.
struct PluginTarget
{
    juce::String identifier;   // the hosted plug-in's identifier ("AudioUnit:" ...)
    juce::String name;         // its name as the installer found it
    juce::String manufacturer; // its manufacturer as the installer found it

    // The description with which the slot asks plug-in hosting for the hosted plug-in, and which the
    // saved state stores: an ARA-capable Audio Unit effect located by the identifier.
    juce::PluginDescription toDescription() const;
};

// The target of the bundle that contains the running engine code. Never fails: whatever is missing
// yields empty fields.
PluginTarget readOwnPluginTarget();

// The target named by bundle/Contents/Info.plist. Each of the three fields is read on its own and
// stays empty unless "VelkTarget" is a dictionary holding a string under that field's key.
PluginTarget readPluginTargetOfBundle (const juce::File& bundle);
}
