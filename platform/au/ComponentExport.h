#pragma once

// The component side of a bundle's executable: maps the component interface onto a
// juce::AudioProcessor made by the module. The module runs its own message thread (started with
// the first instance, stopped with the last) and performs on it every call that the processor
// keeps off other threads: construction and destruction, initialise and uninitialise, state,
// context name, the ARA binding and the editor view. render() runs on the caller's audio thread.

#include "ComponentInterface.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace velk::au
{
struct ExportedComponent
{
    // Makes the processor; called on the module's message thread. The instance owns the result.
    std::function<juce::AudioProcessor*()> createProcessor;

    // ARA (all empty for a plug-in without ARA). The factory is the ARA layer's FactoryInterface,
    // alive while the module is loaded.
    std::function<const void*()> araFactory;

    // Binds the processor to a document controller: returns the ARA layer's plug-in extension
    // instance record, or null when refused. Called on the module's message thread.
    std::function<const void* (juce::AudioProcessor&, const void* documentControllerRef,
                               std::uint32_t knownRoles, std::uint32_t assignedRoles)> bindAra;

    // Lets a module change its answer to the binding property after the binding (used by
    // reference plug-ins that model faulty components). size is the size that is reported.
    std::function<void (AraBindingRecord&, std::uint32_t& size)> alterBindingAnswer;
};

// Makes an instance for the host's factory call; null when the interface version differs or the
// processor cannot be made.
ComponentInstance* createComponentInstance (const ComponentDescription* description,
                                            std::uint32_t hostInterfaceVersion,
                                            const ExportedComponent& exported);

// Runs the function on the module's message thread and waits for it (at once when called there).
// Only valid while an instance exists.
void callOnModuleMessageThread (const std::function<void()>& function);
}

// Defines an exported factory function of the given name.
#define VELK_AU_EXPORT_FACTORY(symbol, exportedExpression)                                                   \
    extern "C" __attribute__ ((visibility ("default"))) velk::au::ComponentInstance* symbol (                \
        const velk::au::ComponentDescription* description, std::uint32_t hostInterfaceVersion)              \
    {                                                                                                         \
        return velk::au::createComponentInstance (description, hostInterfaceVersion, exportedExpression);   \
    }

// The processor factory of a plug-in module (defined by the module, as with the framework's own
// plug-in clients).
juce::AudioProcessor* createPluginFilter();

// Exports the two factory names that the engine's bundle may name in its Info.plist; both make
// the processor of createPluginFilter().
#define VELK_AU_EXPORT_PLUGIN_FILTER_FACTORIES()                                                            \
    VELK_AU_EXPORT_FACTORY (Velk_EngineAUFactory, (velk::au::ExportedComponent { [] { return createPluginFilter(); }, {}, {}, {} })) \
    VELK_AU_EXPORT_FACTORY (JuceAUFactory, (velk::au::ExportedComponent { [] { return createPluginFilter(); }, {}, {}, {} }))
