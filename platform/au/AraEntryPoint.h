#pragma once

// ARA's VST3 plug-in entry point (ARA::IPlugInEntryPoint2), offered on our hosted Audio Unit
// instances. The framework's own binding, juce::ARAHostDocumentController::bindDocumentToPluginInstance,
// reaches Audio Unit instances only on macOS; everywhere it reaches VST3 instances by asking their
// component for this entry point. Our instances answer that request with this object, which binds
// through the component's plain binding (ComponentInstance::bindToDocumentController), so the
// framework's call works on them unchanged.

#include "ComponentInterface.h"

#include <memory>

namespace Steinberg::Vst { class IComponent; }

namespace velk::au
{
class AraEntryPoint
{
public:
    explicit AraEntryPoint (ComponentInstance& component);
    ~AraEntryPoint();

    // What juce::ExtensionsVisitor::VST3Client::getIComponentPtr hands out: an object that answers
    // queryInterface for the entry point (and nothing else of VST3's component).
    Steinberg::Vst::IComponent* getComponentPointer() const noexcept;

private:
    class Object;
    std::unique_ptr<Object> object;
};
}
