#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace durovizi
{
// Binds a hosted Audio Unit to an ARA document controller through the ARA standard's binding
// property ('AraE'), so that the plug-in also hands out its editor view. Returns the plug-in's
// extension instance, or null when the instance is no Audio Unit or its answer fails any check
// (error status, wrong size, changed magic number or reference). Message thread.
const ARA::ARAPlugInExtensionInstance* bindAudioUnitToDocument (juce::AudioPluginInstance& instance,
                                                                ARA::ARADocumentControllerRef documentControllerRef,
                                                                int knownRoles,
                                                                int assignedRoles);
}
