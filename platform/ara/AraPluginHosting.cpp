/*
 * Connects a generic juce plug-in instance to its ARA side. Both functions act only when the
 * instance also derives from AraHostedInstance; any other instance gets an empty factory or an
 * empty handle.
 */
#include "AraPluginHosting.h"

namespace velk::ara::host
{
void createARAFactoryAsync (juce::AudioPluginInstance& instance, std::function<void (FactoryWrapper)> done)
{
    // With a null callback there is no one to answer, so the instance is never asked.
    if (done == nullptr)
        return;

    if (auto* hosted = dynamic_cast<AraHostedInstance*> (&instance))
    {
        // The instance may answer at once; the caller is promised an asynchronous answer.
        hosted->requestARAFactory ([done] (FactoryWrapper factory) mutable
        {
            juce::MessageManager::callAsync ([done, factory]() mutable { done (std::move (factory)); });
        });
        return;
    }

    // Instances without ARA still get exactly one asynchronous call, carrying an empty wrapper.
    juce::MessageManager::callAsync ([done]() mutable { done (FactoryWrapper()); });
}

PlugInExtensionInstanceHandle bindDocumentToPluginInstance (HostDocumentController& document,
                                                            juce::AudioProcessor& instance,
                                                            InstanceRoles knownRoles,
                                                            InstanceRoles assignedRoles)
{
    auto* hosted = dynamic_cast<AraHostedInstance*> (&instance);

    // An instance without ARA gets a default-constructed handle.
    if (hosted == nullptr)
        return {};

    return PlugInExtensionInstanceHandle (hosted->bindToDocumentController (document.getDocumentController().getRef(),
                                                                            knownRoles, assignedRoles));
}
}
