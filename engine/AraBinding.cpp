/*
 * Binds a hosted Audio Unit to an ARA document controller by visiting the instance's extensions.
 * Only the Audio Unit visit acts: it fills a binding record with the controller reference and role
 * flags, asks the plug-in for the binding property, and keeps the returned extension instance only
 * if the answer comes back intact.
 */
#include "AraBinding.h"

#include "AudioUnitHosting.h"

namespace durovizi
{
namespace
{
struct Visitor final : public juce::ExtensionsVisitor
{
    Visitor (ARA::ARADocumentControllerRef ref, int known, int assigned)
        : documentControllerRef (ref), knownRoles (known), assignedRoles (assigned) {}

    void visitAudioUnitClient (const AudioUnitClient& client) override
    {
        velk::au::AraBindingRecord record;
        record.magic = velk::au::araBindingMagic;
        record.documentControllerRef = documentControllerRef;
        // Starts null, so a plug-in that answers without writing it yields null.
        record.extensionInstance = nullptr;
        record.knownRoles = (ARA::ARAPlugInInstanceRoleFlags) knownRoles;
        record.assignedRoles = (ARA::ARAPlugInInstanceRoleFlags) assignedRoles;
        // Goes in as the full record size; the plug-in writes back how much it filled, which is
        // checked below.
        std::uint32_t size = sizeof (record);

        const auto status = velk::au::audioUnitGetProperty (client.getAudioUnitHandle(), velk::au::propertyAraBinding,
                                                            velk::au::scopeGlobal, 0, &record, &size);

        // The plug-in writes into the record: anything but an intact answer of the full size is
        // treated as no binding, and the caller falls back to the framework's.
        if (status == 0 && size == sizeof (record) && record.magic == velk::au::araBindingMagic
            && record.documentControllerRef == documentControllerRef)
            result = record.extensionInstance;
    }

    ARA::ARADocumentControllerRef documentControllerRef;
    int knownRoles, assignedRoles;
    // Stays null unless visitAudioUnitClient accepts the answer.
    const ARA::ARAPlugInExtensionInstance* result = nullptr;
};

// The plug-in reads and writes the record byte for byte, so its layout is pinned to 32 bytes at
// compile time.
static_assert (sizeof (velk::au::AraBindingRecord) == 32);
}

const ARA::ARAPlugInExtensionInstance* bindAudioUnitToDocument (juce::AudioPluginInstance& instance,
                                                                ARA::ARADocumentControllerRef documentControllerRef,
                                                                int knownRoles,
                                                                int assignedRoles)
{
    Visitor visitor (documentControllerRef, knownRoles, assignedRoles);
    // Calls only the visitor method that matches the instance's format, so any other format leaves
    // result null.
    instance.getExtensions (visitor);
    return visitor.result;
}
}
