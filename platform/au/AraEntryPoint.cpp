/*
 * Wraps a ComponentInstance in an object that is both a VST3 IComponent and ARA's
 * IPlugInEntryPoint2. Code that asks a component pointer for the entry point interface can then
 * bind an ARA document controller through the component's own bindToDocumentController.
 * AraEntryPoint owns the object through a unique_ptr and hands out a raw IComponent pointer to it.
 * That pointer is valid only while the AraEntryPoint lives, and the wrapped ComponentInstance must
 * outlive both.
 */
#include "AraEntryPoint.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <ARA_API/ARAVST3.h>

#include <cstring>

namespace velk::au
{
// The framework queries the pointer it gets for the entry point's interface id and then calls it.
// The object is a real IComponent, so the framework's handling of that pointer stays within the
// language rules; every IComponent operation says "not implemented". Its life is its owner's:
// reference counting is answered but does not delete.
class AraEntryPoint::Object final : public Steinberg::Vst::IComponent,
                                    public ARA::IPlugInEntryPoint2
{
public:
    explicit Object (ComponentInstance& c) : component (c) {}
    virtual ~Object() = default;

    // FUnknown and IComponent ids both resolve to the IComponent base, so the FUnknown pointer is
    // the same address getComponentPointer hands out. The entry point id gets the
    // IPlugInEntryPoint2 base, whose address differs under multiple inheritance. An unknown id
    // nulls the result as well as returning kNoInterface.
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** result) override
    {
        if (result == nullptr)
            return Steinberg::kInvalidArgument;

        if (equal (iid, ARA::IPlugInEntryPoint2_iid))
            *result = static_cast<ARA::IPlugInEntryPoint2*> (this);
        else if (equal (iid, Steinberg::Vst::IComponent_iid) || equal (iid, Steinberg::FUnknown_iid))
            *result = static_cast<Steinberg::Vst::IComponent*> (this);
        else
        {
            *result = nullptr;
            return Steinberg::kNoInterface;
        }
        return Steinberg::kResultOk;
    }

    // Constant counts mean that paired addRef and release calls never reach zero and nothing is
    // deleted here, so the unique_ptr in AraEntryPoint stays the sole owner.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    const ARA::ARAPlugInExtensionInstance* PLUGIN_API bindToDocumentControllerWithRoles (ARA::ARADocumentControllerRef controller,
                                                                                         ARA::ARAPlugInInstanceRoleFlags knownRoles,
                                                                                         ARA::ARAPlugInInstanceRoleFlags assignedRoles) override
    {
        // The extension instance returned is the one the wrapped component's own binding produces,
        // so its lifetime follows that component.
        return component.bindToDocumentController (controller, knownRoles, assignedRoles);
    }

    Steinberg::tresult PLUGIN_API initialize (Steinberg::FUnknown*) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API terminate() override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API getControllerClassId (Steinberg::TUID) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API setIoMode (Steinberg::Vst::IoMode) override { return Steinberg::kNotImplemented; }
    // Zero buses are reported, so a caller enumerating buses has nothing to pass to getBusInfo.
    Steinberg::int32 PLUGIN_API getBusCount (Steinberg::Vst::MediaType, Steinberg::Vst::BusDirection) override { return 0; }
    Steinberg::tresult PLUGIN_API getBusInfo (Steinberg::Vst::MediaType, Steinberg::Vst::BusDirection, Steinberg::int32,
                                              Steinberg::Vst::BusInfo&) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API getRoutingInfo (Steinberg::Vst::RoutingInfo&, Steinberg::Vst::RoutingInfo&) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API activateBus (Steinberg::Vst::MediaType, Steinberg::Vst::BusDirection, Steinberg::int32,
                                               Steinberg::TBool) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API setActive (Steinberg::TBool) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API setState (Steinberg::IBStream*) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API getState (Steinberg::IBStream*) override { return Steinberg::kNotImplemented; }

private:
    // A TUID is a fixed-size byte array, so every byte of both ids is compared.
    static bool equal (const Steinberg::TUID a, const Steinberg::TUID b) noexcept { return std::memcmp (a, b, sizeof (Steinberg::TUID)) == 0; }

    ComponentInstance& component;
};

// The object is made once per AraEntryPoint, so getComponentPointer gives the same address for the
// AraEntryPoint's whole life.
AraEntryPoint::AraEntryPoint (ComponentInstance& component) : object (std::make_unique<Object> (component)) {}
AraEntryPoint::~AraEntryPoint() = default;

Steinberg::Vst::IComponent* AraEntryPoint::getComponentPointer() const noexcept { return object.get(); }
}
