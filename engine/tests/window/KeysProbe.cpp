// A stand-in for one wrapper's executable: a loadable module carrying the engine's transport keys,
// whose registry reports through a platform of its own how often it installed its monitor.
#include "TransportKeys.h"

namespace
{
struct CountingPlatform final : durovizi::TransportKeys::Platform
{
    durovizi::TransportKeys::View* viewOf (juce::ComponentPeer&) override { return nullptr; }
    bool embedsNativeView (juce::Component&, durovizi::TransportKeys::View*&) override { return false; }
    void installMonitor (std::function<bool (const durovizi::TransportKeys::Event&)>) override { ++installs; }
    void removeMonitor() override { ++removals; }
    int installs = 0, removals = 0;
};

CountingPlatform platform;
juce::Component editors[2];
}

// Registers one of this module's two editors; returns how many monitors this module has installed.
extern "C" __attribute__ ((visibility ("default"))) int velkKeysProbeAdd (int editor)
{
    durovizi::TransportKeys::setPlatform (&platform);
    durovizi::TransportKeys::add (editors[editor & 1], {});
    return platform.installs;
}

// Removes one of them; returns how many monitors this module has removed.
extern "C" __attribute__ ((visibility ("default"))) int velkKeysProbeRemove (int editor)
{
    durovizi::TransportKeys::remove (editors[editor & 1]);
    return platform.removals;
}
