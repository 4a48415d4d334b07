/*
 * Tests how the engine reads its plug-in target from the Info.plist of the bundle it sits in. The
 * "VelkTarget" dictionary gives identifier, name and manufacturer; each field is taken on its own
 * and only when it is a string, and any unreadable bundle gives an empty target. A target turns
 * into an AudioUnit effect description with ARA and defaults elsewhere. Copies of the probe
 * module, each in a bundle of its own and loaded side by side, report the target of their own
 * bundle. The fixture's temporary folder holds every bundle a test makes.
 */
#include "PluginTarget.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
// The var takes the new DynamicObject into its reference count, so the object lives as long as the
// returned var or its copies.
juce::var dict (std::initializer_list<std::pair<const char*, juce::var>> entries)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : entries)
        object->setProperty (juce::Identifier (key), value);
    return juce::var (object);
}

// Text outside ASCII, given as UTF-8 bytes: the tests check that it comes through the plist, the C
// interface of the module and the bundle path unchanged.
const juce::String nonAscii = juce::String::fromUTF8 ("Ma\xc3\xb1" "ana \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb8");

// The Info.plist keys every engine bundle carries besides the target.
juce::var infoWith (const juce::var& velkTarget)
{
    auto info = dict ({ { "CFBundleIdentifier", "com.example.velk.engine" },
                        { "CFBundleExecutable", "Velk Engine" },
                        { "AudioComponents", juce::Array<juce::var> { dict ({ { "type", "aufx" }, { "version", 65536 } }) } } });
    // A void target leaves the key out, which is the "no VelkTarget" case, not a key with an empty
    // value.
    if (! velkTarget.isVoid())
        info.getDynamicObject()->setProperty ("VelkTarget", velkTarget);
    info.getDynamicObject()->setProperty ("VelkEngineFingerprint", "0123456789abcdef0123456789abcdef");
    return info;
}

class PluginTargetTest : public ::testing::Test
{
protected:
    // Creates the executable's folder Contents/x86_64-linux next to Info.plist. Calling it again
    // with the same name rewrites Info.plist in the same bundle.
    juce::File bundleWithInfo (const juce::String& name, const juce::var& info)
    {
        const auto bundle = folder / (name + ".component");
        EXPECT_TRUE (bundle.getChildFile ("Contents/x86_64-linux").createDirectory());
        EXPECT_TRUE (velk::plist::writeXml (bundle.getChildFile ("Contents/Info.plist"), info));
        return bundle;
    }

    velk::test::TempFolder folder;
};

TEST_F (PluginTargetTest, ReadsEachStringFieldOfTheTargetDictionaryOnItsOwn)
{
    const struct
    {
        const char* what;
        juce::var velkTarget; // void: no key
        const char* identifier;
        juce::String name, manufacturer;
    } cases[] = {
        { "all three strings", dict ({ { "identifier", "AudioUnit:Effects/aufx,Ab12,Manu" }, { "name", nonAscii }, { "manufacturer", nonAscii + "!" } }),
          "AudioUnit:Effects/aufx,Ab12,Manu", nonAscii, nonAscii + "!" },
        { "no VelkTarget", juce::var(), "", "", "" },
        { "VelkTarget a string", "AudioUnit:Effects/aufx,Ab12,Manu", "", "", "" },
        { "VelkTarget an array", juce::Array<juce::var> { "AudioUnit:Effects/aufx,Ab12,Manu", "Name", "Maker" }, "", "", "" },
        { "identifier a number", dict ({ { "identifier", 42 }, { "name", "Melody" }, { "manufacturer", "Maker" } }), "", "Melody", "Maker" },
        { "identifier but no name", dict ({ { "identifier", "AudioUnit:x" }, { "manufacturer", "Maker" } }), "AudioUnit:x", "", "Maker" },
        { "fields of other types", dict ({ { "identifier", "AudioUnit:x" }, { "name", juce::var (juce::MemoryBlock ("ab", 2)) }, { "manufacturer", true } }),
          "AudioUnit:x", "", "" },
        { "an empty dictionary", dict ({}), "", "", "" },
    };

    // Every case writes the same "Wrapper" bundle again, so each read sees only that case's
    // Info.plist.
    for (const auto& c : cases)
    {
        const auto target = durovizi::readPluginTargetOfBundle (bundleWithInfo ("Wrapper", infoWith (c.velkTarget)));
        EXPECT_EQ (target.identifier, juce::String (c.identifier)) << c.what;
        EXPECT_EQ (target.name, c.name) << c.what;
        EXPECT_EQ (target.manufacturer, c.manufacturer) << c.what;
    }
}

TEST_F (PluginTargetTest, UnreadableBundlesGiveAnEmptyTarget)
{
    const auto expectEmpty = [] (const juce::File& bundle, const char* what)
    {
        const auto target = durovizi::readPluginTargetOfBundle (bundle);
        EXPECT_TRUE (target.identifier.isEmpty() && target.name.isEmpty() && target.manufacturer.isEmpty()) << what;
    };

    const auto noInfo = folder / "NoInfo.component";
    ASSERT_TRUE (noInfo.getChildFile ("Contents").createDirectory());
    expectEmpty (noInfo, "no Info.plist");

    const auto garbage = folder / "Garbage.component";
    ASSERT_TRUE (garbage.getChildFile ("Contents/Info.plist").create());
    // XML cut off inside the target dictionary, so the plist cannot be parsed at all.
    ASSERT_TRUE (garbage.getChildFile ("Contents/Info.plist").replaceWithText ("<plist><dict><key>VelkTarget</key><dict><key>identifier"));
    expectEmpty (garbage, "truncated Info.plist");

    // A well-formed plist whose root is an array: the dictionary inside it must not be taken for
    // the target.
    expectEmpty (bundleWithInfo ("ArrayRoot", juce::Array<juce::var> { dict ({ { "identifier", "AudioUnit:x" } }) }), "root not a dictionary");
    expectEmpty (folder / "Missing.component", "no bundle folder");
    // A default File, with an empty path.
    expectEmpty (juce::File(), "no file");
}

TEST (PluginTargetDescription, IsAnAraAudioUnitEffectWithDefaultsElsewhere)
{
    const durovizi::PluginTarget targets[] = {
        { "AudioUnit:Effects/aufx,Ab12,Manu", nonAscii, "Maker" },
        { "AudioUnit:Effects/aufx,Ab12,Manu", "", "" }, // identifier but no name
        { "", "", "" },
    };

    for (const auto& target : targets)
    {
        // Only name, manufacturer and identifier come from the target; format, category and ARA
        // are fixed, whatever the target holds, the empty one included.
        const auto d = target.toDescription();
        SCOPED_TRACE (target.identifier + "|" + target.name);
        EXPECT_EQ (d.name, target.name);
        EXPECT_EQ (d.descriptiveName, target.name);
        EXPECT_EQ (d.pluginFormatName, "AudioUnit");
        EXPECT_EQ (d.category, "Effect");
        EXPECT_EQ (d.manufacturerName, target.manufacturer);
        EXPECT_EQ (d.fileOrIdentifier, target.identifier);
        EXPECT_TRUE (d.hasARAExtension);

        EXPECT_TRUE (d.version.isEmpty());
        EXPECT_EQ (d.uniqueId, 0);
        EXPECT_EQ (d.deprecatedUid, 0);
        EXPECT_FALSE (d.isInstrument);
        EXPECT_EQ (d.numInputChannels, 0);
        EXPECT_EQ (d.numOutputChannels, 0);
        EXPECT_FALSE (d.hasSharedContainer);
        EXPECT_EQ (d.lastFileModTime, juce::Time());
        EXPECT_EQ (d.lastInfoUpdateTime, juce::Time());
    }
}

// Loads a copy of the probe module and asks the engine code inside it for its own target.
class LoadedModule
{
public:
    // Each copy is a separate file, so dlopen loads it as a module of its own with its own engine
    // code. RTLD_LOCAL keeps its symbols out of the global scope, so a later copy does not bind to
    // an earlier one's.
    explicit LoadedModule (const juce::File& file) : handle (dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedModule()
    {
        // The handle is null when dlopen failed; isLoaded reports that, and dlerror gives the
        // reason.
        if (handle != nullptr)
            dlclose (handle);
    }

    bool isLoaded() const { return handle != nullptr; }

    // "identifier|name|manufacturer", or "unloaded".
    juce::String readOwnTarget() const
    {
        using Probe = int (*) (char*, int);
        const auto probe = reinterpret_cast<Probe> (dlsym (handle, "velkProbeReadOwnTarget"));
        if (probe == nullptr)
            return "unloaded";
        // The first call, with no buffer, only returns the length, since the probe copies only
        // when capacity exceeds it. The extra byte is for the terminator, e.g. "\n\n" of an empty
        // target has length 2 and needs 3 bytes.
        std::vector<char> text ((size_t) probe (nullptr, 0) + 1);
        probe (text.data(), (int) text.size());
        // The probe separates the fields with newlines; '|' makes the expected strings readable.
        return juce::String::fromUTF8 (text.data()).replaceCharacter ('\n', '|');
    }

private:
    void* handle;
};

TEST_F (PluginTargetTest, EachLoadedWrapperReadsTheTargetOfItsOwnBundle)
{
    const juce::File probe (VELK_PLUGIN_TARGET_PROBE);
    ASSERT_TRUE (probe.existsAsFile());

    // Two wrappers, copies of one engine, loaded side by side as a host would load them.
    const auto installWrapper = [&] (const juce::String& name, const juce::var& velkTarget)
    {
        const auto bundle = bundleWithInfo (name, infoWith (velkTarget));
        // This path and the executable name match CFBundleExecutable in infoWith, so the copy lies
        // where a bundle's executable is looked for.
        const auto executable = bundle.getChildFile ("Contents/x86_64-linux/Velk Engine");
        EXPECT_TRUE (probe.copyFileTo (executable));
        return executable;
    };

    // A bundle name with non-ASCII text also checks that the module finds its bundle through such
    // a path.
    LoadedModule first (installWrapper (nonAscii + " Velk", dict ({ { "identifier", "AudioUnit:Effects/aufx,Mel1,Manu" }, { "name", nonAscii }, { "manufacturer", "Maker" } })));
    LoadedModule second (installWrapper ("Other Velk", dict ({ { "identifier", "AudioUnit:Effects/aufx,Oth2,Manu" }, { "name", "Other" }, { "manufacturer", "Someone" } })));
    LoadedModule noTarget (installWrapper ("Plain Velk", juce::var()));
    ASSERT_TRUE (first.isLoaded() && second.isLoaded() && noTarget.isLoaded()) << dlerror();

    EXPECT_EQ (first.readOwnTarget(), "AudioUnit:Effects/aufx,Mel1,Manu|" + nonAscii + "|Maker");
    EXPECT_EQ (second.readOwnTarget(), "AudioUnit:Effects/aufx,Oth2,Manu|Other|Someone");
    EXPECT_EQ (noTarget.readOwnTarget(), "||");

    // The module where the build left it lies in no bundle.
    LoadedModule unbundled (probe);
    ASSERT_TRUE (unbundled.isLoaded());
    // The probe in its build folder lies in no .component bundle, so its target is empty.
    EXPECT_EQ (unbundled.readOwnTarget(), "||");

    // Nor does this test program.
    const auto own = durovizi::readOwnPluginTarget();
    EXPECT_TRUE (own.identifier.isEmpty() && own.name.isEmpty() && own.manufacturer.isEmpty());
}
}
