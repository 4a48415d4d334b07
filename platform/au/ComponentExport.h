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

    // ARA (all empty for a plug-in without ARA; araPlugInComponent below fills them for a plug-in
    // made with the framework's ARA support). The factory is the module's const ARA::ARAFactory*,
    // alive while the module is loaded.
    std::function<const ARA::ARAFactory*()> araFactory;

    // Binds the processor to a document controller: returns the processor's
    // const ARA::ARAPlugInExtensionInstance*, or null when refused. Called on the module's message
    // thread, at most once per instance: a later binding to the same reference gets the same
    // answer, to another reference null.
    std::function<const ARA::ARAPlugInExtensionInstance* (juce::AudioProcessor&, ARA::ARADocumentControllerRef,
                                                          ARA::ARAPlugInInstanceRoleFlags knownRoles,
                                                          ARA::ARAPlugInInstanceRoleFlags assignedRoles)> bindAra;

    // Lets a module change its answer to the binding property after the binding (used by
    // reference plug-ins that model faulty components): the record, the size that is reported and
    // the status that is returned.
    std::function<void (AraBindingRecord&, std::uint32_t& size, Status& status)> alterBindingAnswer;

    // Properties of the module's own, answered on the module's message thread for property ids
    // that the adapter does not know. Same contract as ComponentInstance::getProperty.
    std::function<Status (juce::AudioProcessor&, std::uint32_t propertyId, std::uint32_t scope, std::uint32_t element,
                          void* data, std::uint32_t* size)> ownProperty;
};

// Keeps the module's message thread (and the module's copy of the framework) alive while it
// exists. Every instance holds one; so does any other object of the module that may outlive the
// instances, such as an ARA document controller, which the host destroys on its own schedule.
// Never destroy one on the module's message thread when it may be the last.
class ModuleMessageThreadUser
{
public:
    ModuleMessageThreadUser();
    ~ModuleMessageThreadUser();
    ModuleMessageThreadUser (const ModuleMessageThreadUser&) = delete;
    ModuleMessageThreadUser& operator= (const ModuleMessageThreadUser&) = delete;
};

// Makes an instance for the host's factory call; null when the interface version differs or the
// processor cannot be made.
ComponentInstance* createComponentInstance (const ComponentDescription* description,
                                            std::uint32_t hostInterfaceVersion,
                                            const ExportedComponent& exported);

// Runs the function on the module's message thread and waits for it (at once when called there).
// Only valid while an instance exists.
void callOnModuleMessageThread (const std::function<void()>& function);

#if JucePlugin_Enable_ARA
// A plug-in made with the framework's ARA plug-in support: the factory is the module's
// createARAFactory() (or the one given), and the binding goes to the processor's
// juce::AudioProcessorARAExtension::bindToARA.
inline ExportedComponent araPlugInComponent (std::function<juce::AudioProcessor*()> createProcessor,
                                             const ARA::ARAFactory* (*factory)() = createARAFactory)
{
    ExportedComponent exported;
    exported.createProcessor = std::move (createProcessor);
    exported.araFactory = factory;
    exported.bindAra = [] (juce::AudioProcessor& processor, ARA::ARADocumentControllerRef ref,
                           ARA::ARAPlugInInstanceRoleFlags known, ARA::ARAPlugInInstanceRoleFlags assigned)
        -> const ARA::ARAPlugInExtensionInstance*
    {
        auto* extension = dynamic_cast<juce::AudioProcessorARAExtension*> (&processor);
        return extension != nullptr ? extension->bindToARA (ref, known, assigned) : nullptr;
    };
    return exported;
}
#endif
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
// the processor of createPluginFilter() (with its ARA side when the module is an ARA plug-in).
#if JucePlugin_Enable_ARA
 #define VELK_AU_PLUGIN_FILTER_COMPONENT() (velk::au::araPlugInComponent ([] { return createPluginFilter(); }))
#else
 #define VELK_AU_PLUGIN_FILTER_COMPONENT() (velk::au::ExportedComponent { [] { return createPluginFilter(); }, {}, {}, {}, {} })
#endif
#define VELK_AU_EXPORT_PLUGIN_FILTER_FACTORIES()                                                            \
    VELK_AU_EXPORT_FACTORY (Velk_EngineAUFactory, VELK_AU_PLUGIN_FILTER_COMPONENT())                       \
    VELK_AU_EXPORT_FACTORY (JuceAUFactory, VELK_AU_PLUGIN_FILTER_COMPONENT())
