// A stand-in for one wrapper's executable: a loadable module carrying the engine's transport keys,
// whose registry reports through a platform of its own how often it installed its monitor.
#include "CountingKeysPlatform.h"

namespace
{
velk::test::CountingKeysPlatform platform;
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
