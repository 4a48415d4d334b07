#pragma once

#include "TransportKeys.h"

// A platform for the transport keys that shows no windows or views and counts how often the key
// monitor was installed and removed: the registry's life as a test sees it.
namespace velk::test
{
struct CountingKeysPlatform final : durovizi::TransportKeys::Platform
{
    durovizi::TransportKeys::View* viewOf (juce::ComponentPeer&) override { return nullptr; }
    bool embedsNativeView (juce::Component&, durovizi::TransportKeys::View*&) override { return false; }
    void installMonitor (std::function<bool (const durovizi::TransportKeys::Event&)>) override { ++installs; }
    void removeMonitor() override { ++removals; }
    int installs = 0, removals = 0;
};
}
