/*
 * Describes the hosted ARA plug-in for the slot and reads that plug-in's identity from a bundle's
 * Info.plist. readOwnPluginTarget finds the executable image containing its own code, climbs three
 * folders to the bundle and hands it to readPluginTargetOfBundle, which reads three string fields
 * from the "VelkTarget" dictionary; any missing step yields an empty target.
 */
#include "PluginTarget.h"

#include "Bundles.h"
#include "PropertyList.h"

namespace durovizi
{
juce::PluginDescription PluginTarget::toDescription() const
{
    juce::PluginDescription description;
    description.name = name;
    description.descriptiveName = name;
    description.pluginFormatName = "AudioUnit";
    description.category = "Effect";
    description.manufacturerName = manufacturer;
    // Only the identifier locates the plug-in; an empty one leaves the description naming none.
    description.fileOrIdentifier = identifier;
    description.hasARAExtension = true;
    return description;
}

PluginTarget readPluginTargetOfBundle (const juce::File& bundle)
{
    PluginTarget target;
    // An empty path means no bundle was found.
    if (bundle == juce::File())
        return target;

    const auto info = velk::plist::read (bundle.getChildFile ("Contents").getChildFile ("Info.plist"));
    const auto* infoDictionary = info.getDynamicObject();
    if (infoDictionary == nullptr)
        return target;

    const auto velkTarget = infoDictionary->getProperty ("VelkTarget");
    const auto* fields = velkTarget.getDynamicObject();
    // Only a plain dictionary counts; anything else leaves all three fields empty.
    if (fields == nullptr || velkTarget.isMethod())
        return target;

    const auto readString = [fields] (const char* key) -> juce::String
    {
        const auto value = fields->getProperty (key);
        // A non-string value, such as a number, reads as empty rather than being converted.
        return value.isString() ? value.toString() : juce::String();
    };

    target.identifier = readString ("identifier");
    target.name = readString ("name");
    target.manufacturer = readString ("manufacturer");
    return target;
}

PluginTarget readOwnPluginTarget()
{
    // The image holding this very function is the wrapper's executable, laid out as
    // <bundle>/Contents/<platform folder>/<executable>: three components off its path leave the
    // bundle that the host loaded. Anything else simply has no Contents/Info.plist there.
    const auto image = velk::bundles::imageContaining (reinterpret_cast<const void*> (&readOwnPluginTarget));
    if (image == juce::File())
        return {};

    return readPluginTargetOfBundle (image.getParentDirectory().getParentDirectory().getParentDirectory());
}
}
