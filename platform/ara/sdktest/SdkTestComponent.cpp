// The ARA SDK's own test plug-in (its document controller, playback renderer, analysis and archives,
// built with the SDK's API validation on) as a component: the plug-in extension of ARA_Library behind
// our component interface, the way the SDK's Audio Unit example puts it behind an Audio Unit. The
// plug-in renders its playback regions from the audio it read through the host's audio access, so a
// host session against it checks our host side against the SDK's reference of the ARA contract.
// No framework on this side: the component carries nothing but the SDK's code and this adapter.

#include "ComponentInterface.h"

#include "ARATestDocumentController.h"
#include "ARATestPlaybackRenderer.h"
#include "TestPlugInConfig.h"

#include <ARA_Library/PlugIn/ARAPlug.h>

#include <cstring>
#include <vector>

namespace
{
using namespace velk::au;

class SdkTestInstance final : public ComponentInstance
{
public:
    std::uint32_t getInterfaceVersion() const override { return interfaceVersion; }
    void destroy() override
    {
        uninitialise();
        delete this;
    }

    // An effect with one input and one output bus of equal width, as the SDK's Audio Unit.
    std::int32_t getInputBusCount() override { return 1; }
    std::int32_t getOutputBusCount() override { return 1; }
    bool supportsChannels (std::int32_t inputs, std::int32_t outputs) override
    {
        return outputs > 0 && (inputs == outputs || inputs == 0);
    }
    Status setChannels (std::int32_t inputs, std::int32_t outputs) override
    {
        if (initialised || ! supportsChannels (inputs, outputs))
            return statusBadValue;
        numInputs = inputs;
        numOutputs = outputs;
        return statusOk;
    }

    // The SDK's test plug-in has no state changes of its own to report.
    void setHostCallbacks (HostCallbacks*) override {}

    Status initialise (double sampleRate, std::uint32_t maximumFrames) override
    {
        if (sampleRate <= 0 || maximumFrames == 0)
            return statusBadValue;
        uninitialise();
        maxFrames = maximumFrames;
        if (auto* renderer = extension.getPlaybackRenderer<ARATestPlaybackRenderer>())
            renderer->enableRendering (sampleRate, numOutputs, (ARA::ARASampleCount) maximumFrames);
        initialised = true;
        return statusOk;
    }

    void uninitialise() override
    {
        if (! initialised)
            return;
        if (auto* renderer = extension.getPlaybackRenderer<ARATestPlaybackRenderer>())
            renderer->disableRendering();
        initialised = false;
    }

    Status render (const TimelineInfo& timeline, const float* const* inputs, float* const* outputs, std::uint32_t frames) override
    {
        if (! initialised)
            return statusNotInitialised;
        if (frames > maxFrames)
            return statusTooManyFrames;

        if (auto* renderer = extension.getPlaybackRenderer<ARATestPlaybackRenderer>())
        {
            renderer->renderPlaybackRegions (outputs, timeline.hasSamplePosition ? timeline.samplePosition : 0,
                                             (ARA::ARASampleCount) frames, timeline.playing);
            return statusOk;
        }

        // Not a playback renderer: pass the input through, as the SDK's example does.
        for (std::int32_t c = 0; c < numOutputs; ++c)
        {
            if (c < numInputs && inputs[c] != outputs[c])
                std::memcpy (outputs[c], inputs[c], sizeof (float) * frames);
            else if (c >= numInputs)
                std::memset (outputs[c], 0, sizeof (float) * frames);
        }
        return statusOk;
    }

    // The plug-in keeps everything in the ARA document: no state of its own.
    Status getClassInfo (ClassInfoSink&) override { return statusOk; }
    Status setClassInfo (const ClassInfoEntry*, std::size_t) override { return statusOk; }
    void setContextName (const char*) override {}
    std::int32_t getLatencySamples() override { return 0; }
    double getTailSeconds() override { return 0.0; }
    void getName (ByteSink& sink) override { sink.write (TEST_PLUGIN_NAME, std::strlen (TEST_PLUGIN_NAME)); }

    Status getProperty (std::uint32_t propertyId, std::uint32_t scope, std::uint32_t, void* data, std::uint32_t* size) override
    {
        if (scope != scopeGlobal || size == nullptr || data == nullptr)
            return statusUnknownProperty;

        if (propertyId == propertyAraFactory)
        {
            if (*size < sizeof (AraFactoryRecord))
                return statusBadSize;
            auto* record = static_cast<AraFactoryRecord*> (data);
            // Without the magic number the id means something else to whoever asks.
            if (record->magic != araBindingMagic)
                return statusUnknownProperty;
            record->factory = ARATestDocumentController::getARAFactory();
            *size = sizeof (AraFactoryRecord);
            return statusOk;
        }

        if (propertyId == propertyAraBinding)
        {
            if (*size < sizeof (AraBindingRecord))
                return statusBadSize;
            auto* record = static_cast<AraBindingRecord*> (data);
            if (record->magic != araBindingMagic)
                return statusUnknownProperty;
            record->extensionInstance = bindToDocumentController (record->documentControllerRef, record->knownRoles, record->assignedRoles);
            *size = sizeof (AraBindingRecord);
            return record->extensionInstance != nullptr ? statusOk : statusFailed;
        }

        return statusUnknownProperty;
    }

    const ARA::ARAPlugInExtensionInstance* bindToDocumentController (ARA::ARADocumentControllerRef controller,
                                                                    ARA::ARAPlugInInstanceRoleFlags knownRoles,
                                                                    ARA::ARAPlugInInstanceRoleFlags assignedRoles) override
    {
        return extension.bindToARA (controller, knownRoles, assignedRoles);
    }

    bool hasView() override { return false; }
    ComponentView* createView() override { return nullptr; }

private:
    ARA::PlugIn::PlugInExtension extension;
    std::int32_t numInputs = 2, numOutputs = 2;
    std::uint32_t maxFrames = 0;
    bool initialised = false;
};
}

extern "C" __attribute__ ((visibility ("default")))
velk::au::ComponentInstance* VelkAraTestPlugInFactory (const velk::au::ComponentDescription*, std::uint32_t hostInterfaceVersion)
{
    if (hostInterfaceVersion != velk::au::interfaceVersion)
        return nullptr;
    return new SdkTestInstance();
}
