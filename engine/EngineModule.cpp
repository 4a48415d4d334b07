// The engine bundle's executable: the two factory functions that a wrapper's Info.plist may name,
// both making the processor of createPluginFilter through the Audio Unit layer's export side. The
// engine also answers the readiness property, so that a host can wait for the hosted plug-in and
// the track's clips before it renders, and passes other properties on to the hosted plug-in.
#include "AudioUnitHosting.h"
#include "ComponentExport.h"
#include "PluginProcessor.h"
#include "Readiness.h"

namespace
{
// Properties that the engine does not answer itself are the hosted plug-in's: a host reaches the
// plug-in's own properties through the wrapper as it would if it hosted the plug-in (the ARA
// properties never get here: the engine offers no ARA of its own).
velk::au::Status forwardToHostedPlugIn (DuroViziProcessor& engine, std::uint32_t propertyId, std::uint32_t scope,
                                        std::uint32_t element, void* data, std::uint32_t* size)
{
    const auto* slot = engine.getSlot (0);
    if (slot == nullptr || slot->status.load() != durovizi::AraSlot::ready)
        return velk::au::statusUnknownProperty;
    auto* hosted = dynamic_cast<velk::au::AudioUnitPluginInstance*> (slot->getPluginInstance());
    if (hosted == nullptr)
        return velk::au::statusUnknownProperty;
    return hosted->getComponent().getProperty (propertyId, scope, element, data, size);
}

velk::au::Status answerProperty (juce::AudioProcessor& processor, std::uint32_t propertyId, std::uint32_t scope,
                                 std::uint32_t element, void* data, std::uint32_t* size)
{
    using namespace velk::au;
    if (propertyId != propertyReadiness)
        return forwardToHostedPlugIn (static_cast<DuroViziProcessor&> (processor), propertyId, scope, element, data, size);
    if (scope != scopeGlobal)
        return statusUnknownProperty;
    if (size == nullptr || data == nullptr || *size < sizeof (ReadinessRecord))
        return statusBadSize;

    auto& engine = static_cast<DuroViziProcessor&> (processor);
    ReadinessRecord record;
    const auto* slot = engine.getSlot (0);
    if (slot == nullptr)
        // Without a target there is nothing to load: the engine passes audio through from the start.
        record.state = engine.target.identifier.isEmpty() ? readinessReady : readinessLoading;
    else
        record.state = slot->status.load() == durovizi::AraSlot::ready  ? readinessReady
                     : slot->status.load() == durovizi::AraSlot::failed ? readinessFailed
                                                                        : readinessLoading;
    record.items = (std::int32_t) engine.getClips().size();
    record.latencySamples = engine.getLatencySamples();
    // The track name of the script arrives with its first clips message, which the processor has
    // then handed to the slot; clips restored from a state alone do not count as heard.
    record.connected = engine.getLiveTrackName().isNotEmpty() ? 1 : 0;
    std::memcpy (data, &record, sizeof (record));
    *size = sizeof (record);
    return statusOk;
}

velk::au::ExportedComponent engineComponent()
{
    velk::au::ExportedComponent exported;
    exported.createProcessor = [] { return createPluginFilter(); };
    exported.ownProperty = answerProperty;
    return exported;
}
}

VELK_AU_EXPORT_FACTORY (Velk_EngineAUFactory, engineComponent())
VELK_AU_EXPORT_FACTORY (JuceAUFactory, engineComponent())
