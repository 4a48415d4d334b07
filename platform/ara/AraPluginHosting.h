#pragma once

// How the host reaches the ARA side of a hosted juce::AudioPluginInstance: the plug-in format that
// makes the instance also derives it from AraHostedInstance. Instances of other formats have no ARA.

#include "AraHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace velk::ara::host
{
class AraHostedInstance
{
public:
    virtual ~AraHostedInstance() = default;

    // Delivers the plug-in's factory (an empty wrapper when it has none) on the message thread.
    virtual void requestARAFactory (std::function<void (FactoryWrapper)> done) = 0;

    // Binds the instance to a document controller with the given roles; null when refused.
    virtual const PlugInExtensionInstance* bindToDocumentController (DocumentControllerRef,
                                                                     InstanceRoles knownRoles,
                                                                     InstanceRoles assignedRoles) = 0;
};

// Asks the instance for its ARA factory. The callback always runs once, on the message thread,
// after this call has returned.
void createARAFactoryAsync (juce::AudioPluginInstance& instance, std::function<void (FactoryWrapper)> done);

// The generic binding of an instance to a document controller; an invalid handle when the instance
// has no ARA or refuses.
PlugInExtensionInstanceHandle bindDocumentToPluginInstance (HostDocumentController& document,
                                                            juce::AudioProcessor& instance,
                                                            InstanceRoles knownRoles,
                                                            InstanceRoles assignedRoles);
}
