// The engine bundle's executable: the two factory functions that a wrapper's Info.plist may name,
// both making the processor of createPluginFilter through the Audio Unit layer's export side. The
// engine also answers the readiness property, so that a host can wait for the hosted plug-in and
// the track's clips before it renders.
#include "ComponentExport.h"
#include "PluginProcessor.h"
#include "Readiness.h"

namespace
{
velk::au::Status answerReadiness (juce::AudioProcessor& processor, std::uint32_t propertyId, std::uint32_t scope,
                                  std::uint32_t, void* data, std::uint32_t* size)
{
    using namespace velk::au;
    if (propertyId != propertyReadiness || scope != scopeGlobal)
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
    exported.ownProperty = answerReadiness;
    return exported;
}
}

VELK_AU_EXPORT_FACTORY (Velk_EngineAUFactory, engineComponent())
VELK_AU_EXPORT_FACTORY (JuceAUFactory, engineComponent())
