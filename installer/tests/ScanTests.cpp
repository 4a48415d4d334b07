/*
 * Exercises the plug-in scan: findAraPluginsIn reads the Info.plist of each component bundle in
 * one folder and appends one record per ARA-tagged audio component entry, while scan merges the
 * user's components folder with a given system folder, leaves out wrappers, applies the settings
 * and sorts by name. Each test builds bundles under a TestHome with makeComponent or makeWrapper,
 * scans, and checks identifiers, names, manufacturers and the enabled and installed flags.
 * Identifiers are compared as whole strings, so byId is how a test picks one record out of a
 * result.
 */
#include "InstallerTestSupport.h"

#include <iterator>

using namespace velk::installer;
using namespace velk::installer::test;

namespace
{
// Gives a fresh array per call, so each scan in a loop sees only the bundles present at that
// moment and not the results of earlier calls.
juce::Array<AraPlugin> findIn (const juce::File& folder)
{
    juce::Array<AraPlugin> found;
    findAraPluginsIn (folder, found);
    return found;
}

// A linear search for an exact, case-sensitive identifier; the pointer points into plugins and is
// valid only while that array lives, and nullptr means no record has the identifier.
const AraPlugin* byId (const juce::Array<AraPlugin>& plugins, const juce::String& id)
{
    for (const auto& plugin : plugins)
        if (plugin.id == id)
            return &plugin;

    return nullptr;
}
}

TEST (InstallerScan, NamesAndManufacturersAroundTheFirstColon)
{
    TestHome home;
    // Text before the first colon is the manufacturer and the trimmed rest is the name, so
    // "Acme:EQ: Pro" keeps its second colon in the name; a name without a colon serves as both.
    const struct { juce::var name; const char* plugin; const char* manufacturer; } cases[] = {
        { "Acme: Super EQ", "Super EQ", "Acme" },
        { "Acme:EQ: Pro", "EQ: Pro", "Acme" },
        { "  Solo  ", "Solo", "Solo" },
        { "Acme:", nullptr, nullptr },        // nothing after the colon: skipped
        { juce::var(), nullptr, nullptr },    // no name: skipped
        { 42, nullptr, nullptr },             // a name that is not a string: skipped
    };

    int index = 0;

    for (const auto& c : cases)
    {
        Entry entry;
        entry.name = c.name;
        // Subtypes S000, S001 and so on keep each case's bundle apart, since every case adds to
        // the same folder and rescans all of it.
        entry.subtype = "S" + juce::String (index++).paddedLeft ('0', 3);
        makeComponent (home.components(), "P" + entry.subtype.toString() + ".component", { entry });

        const auto found = findIn (home.components());
        // The expected identifier spells out aufx and Acme, which this Entry carries without
        // setting them.
        const auto* plugin = byId (found, "AudioUnit:Effects/aufx," + entry.subtype.toString() + ",Acme");

        if (c.plugin == nullptr)
        {
            EXPECT_EQ (plugin, nullptr) << c.name.toString();
            continue;
        }

        ASSERT_NE (plugin, nullptr) << c.name.toString();
        EXPECT_EQ (plugin->name, c.plugin);
        EXPECT_EQ (plugin->manufacturer, c.manufacturer);
        // A plain folder scan takes no settings and sees no wrapper, hence enabled and not
        // installed.
        EXPECT_TRUE (plugin->enabled);
        EXPECT_FALSE (plugin->installed);
    }
}

TEST (InstallerScan, IdentifiersWithCategoryFoldersPaddingAndCutting)
{
    // Known lowercase types get a category folder (aufx and aumf Effects, aumu Synths, augn
    // Generators), others get none; each code is padded with spaces or cut to four characters, so
    // "Mnf" gives "Mnf " and "Mnfrx" gives "Mnfr", and a value that is not a string becomes four
    // spaces.
    const struct { juce::var type, subtype, manufacturer; const char* id; } cases[] = {
        { "aufx", "Abcd", "Mnf", "AudioUnit:Effects/aufx,Abcd,Mnf " },
        { "aumf", "Abcd", "Mnfr", "AudioUnit:Effects/aumf,Abcd,Mnfr" },
        { "aumu", "Ab", "Mnfrx", "AudioUnit:Synths/aumu,Ab  ,Mnfr" },
        { "augn", "Gene", "Mnfr", "AudioUnit:Generators/augn,Gene,Mnfr" },
        { "AUFX", "Abcd", "Mnfr", "AudioUnit:AUFX,Abcd,Mnfr" },
        { "aufc", "Abcd", "Mnfr", "AudioUnit:aufc,Abcd,Mnfr" },
        { juce::var(), "Abcd", "Mnfr", "AudioUnit:    ,Abcd,Mnfr" },
        { 1633969528, 1, 2.5, "AudioUnit:    ,    ,    " },
    };

    for (const auto& c : cases)
    {
        // A fresh home for each case, because every case writes the same X.component.
        TestHome home;
        Entry entry;
        entry.type = c.type;
        entry.subtype = c.subtype;
        entry.manufacturer = c.manufacturer;
        makeComponent (home.components(), "X.component", { entry });

        const auto found = findIn (home.components());
        ASSERT_EQ (found.size(), 1) << c.id;
        EXPECT_EQ (found[0].id, juce::String (c.id));
    }
}

TEST (InstallerScan, OnlyEntriesTaggedAraExactly)
{
    TestHome home;
    // Only tags that are an array holding exactly "ARA" count: lowercase, a bare string, no tags
    // or other tags all drop the entry, while the otherwise unchanged tagged Entry passes.
    Entry tagged, lower, notArray, none, untagged;
    tagged.subtype = "Tagd";
    lower.subtype = "Lowr";
    lower.tags = juce::Array<juce::var> { "ara" };
    notArray.subtype = "NArr";
    notArray.tags = "ARA";
    none.subtype = "None";
    none.tags = juce::var();
    untagged.subtype = "Untg";
    untagged.tags = juce::Array<juce::var> { "Effects" };

    makeComponent (home.components(), "Many.component", { tagged, lower, notArray, none, untagged });

    // A bundle with two ARA entries gives two records; a folder named in capitals still counts.
    Entry second;
    second.name = "Acme: Second";
    second.subtype = "Scnd";
    // tagged appears here a second time, yet the count below stays 2, so its repeated identifier
    // gives no second record.
    makeComponent (home.components(), "Two.COMPONENT", { tagged, second });

    // Folders that are not components, and component folders without a readable Info.plist.
    makeComponent (home.components(), "Other.vst3", { second });
    (home.components() / "Empty.component").createDirectory();
    (home.components() / "Broken.component/Contents").createDirectory();
    (home.components() / "Broken.component/Contents/Info.plist").replaceWithText ("<plist><dict><key>");

    const auto found = findIn (home.components());
    ASSERT_EQ (found.size(), 2);
    EXPECT_NE (byId (found, "AudioUnit:Effects/aufx,Tagd,Acme"), nullptr);
    EXPECT_NE (byId (found, "AudioUnit:Effects/aufx,Scnd,Acme"), nullptr);
}

TEST (InstallerScan, WrappersAreNeverListed)
{
    TestHome home;
    makeWrapper (home.components(), "Super EQ Velk.component", "AudioUnit:Effects/aufx,Sreq,Acme", "x");

    // Even a VelkTarget that is not a dictionary marks the bundle as a wrapper.
    const auto odd = makeComponent (home.components(), "Odd.component", { Entry() });
    auto info = velk::plist::read (odd.getChildFile ("Contents/Info.plist"));
    info.getDynamicObject()->setProperty ("VelkTarget", "");
    ASSERT_TRUE (velk::plist::writeXml (odd.getChildFile ("Contents/Info.plist"), info));

    // With no system folder, only the user's components are scanned, and both bundles there are
    // wrappers, so nothing is listed.
    EXPECT_TRUE (scan (Settings(), home / "no system folder").isEmpty());
}

TEST (InstallerScan, UserFolderWinsOverSystemFolderAndNamesSortNaturally)
{
    TestHome home;
    velk::test::TempFolder system;

    Entry user;
    user.name = "Mine: Shared";
    user.subtype = "Shrd";
    makeComponent (home.components(), "Shared.component", { user });

    Entry systemCopy = user;
    systemCopy.name = "Theirs: Shared Original";
    makeComponent (system.get(), "Shared.component", { systemCopy });

    const char* names[] = { "b", "A", "C", "Plugin 10", "Plugin 2", "plugin 3" };
    int index = 0;

    for (auto* name : names)
    {
        Entry entry;
        entry.name = juce::String ("Acme: ") + name;
        entry.subtype = "N" + juce::String (index++).paddedLeft ('0', 3);
        // The index is incremented before the folder is chosen, so b (1) goes to the user folder,
        // A (2) to the system one, alternating through to plugin 3 (6).
        makeComponent (index % 2 == 0 ? system.get() : home.components(), entry.subtype.toString() + ".component", { entry });
    }

    const auto found = scan (Settings(), system.get());
    juce::StringArray order;

    for (const auto& plugin : found)
        order.add (plugin.name);

    // The ordering ignores case and compares runs of digits as numbers, putting Plugin 2 before
    // plugin 3 before Plugin 10.
    EXPECT_EQ (order, (juce::StringArray { "A", "b", "C", "Plugin 2", "plugin 3", "Plugin 10", "Shared" }));

    const auto* shared = byId (found, "AudioUnit:Effects/aufx,Shrd,Acme");
    ASSERT_NE (shared, nullptr);
    // Mine comes from the user's copy, so the user folder's entry replaced the system one that has
    // the same identifier.
    EXPECT_EQ (shared->manufacturer, "Mine");
}

TEST (InstallerScan, EnabledComparesIdentifiersExactly)
{
    TestHome home;
    Entry a, b;
    a.subtype = "Aaaa";
    a.name = "Acme: A";
    b.subtype = "Bbbb";
    b.name = "Acme: B";
    makeComponent (home.components(), "AB.component", { a, b });

    Settings settings;
    // The second identifier differs only in case and does not disable b; found[0] is A because
    // results come sorted by name.
    settings.disabled = { "AudioUnit:Effects/aufx,Aaaa,Acme", "audiounit:effects/aufx,bbbb,acme" };

    const auto found = scan (settings, home / "none");
    ASSERT_EQ (found.size(), 2);
    EXPECT_FALSE (found[0].enabled);
    EXPECT_TRUE (found[1].enabled);
}

TEST (InstallerScan, InstalledNeedsTheTargetAndTheCurrentEngineFingerprint)
{
    TestHome home;
    // `installed` is set for every plug-in, switched on or not.
    const struct { const char* plugin; const char* wrapperId; bool currentFingerprint; bool withInfo; bool installed; } cases[] = {
        { "Good",     "AudioUnit:Effects/aufx,Good,Acme", true,  true,  true },
        { "Old",      "AudioUnit:Effects/aufx,Old ,Acme", false, true,  false },
        { "Other",    "AudioUnit:Effects/aufx,Xxxx,Acme", true,  true,  false },
        { "NoPlist",  "",                                 true,  false, false },
        { "Offline",  "AudioUnit:Effects/aufx,Offl,Acme", true,  true,  true },
    };

    for (const auto& c : cases)
    {
        Entry entry;
        entry.name = juce::String ("Acme: ") + c.plugin;
        // The first four characters form the subtype, padded as identifiers are, so Old gives "Old
        // " and NoPlist gives "NoPl".
        entry.subtype = juce::String (c.plugin).substring (0, 4);
        makeComponent (home.components(), juce::String (c.plugin) + ".component", { entry });

        const auto wrapperName = juce::String (c.plugin) + " Velk.component";

        if (c.withInfo)
            makeWrapper (home.components(), wrapperName, c.wrapperId, c.currentFingerprint ? engineFingerprint() : "0123");
        else
            (home.components() / wrapperName).createDirectory();
    }

    Settings settings;
    settings.disabled = { "AudioUnit:Effects/aufx,Offl,Acme" };
    const auto found = scan (settings, home / "none");
    // Wrappers are left out, so only the five plug-ins remain.
    ASSERT_EQ (found.size(), (int) std::size (cases));

    for (const auto& plugin : found)
    {
        EXPECT_EQ (plugin.enabled, plugin.name != "Offline") << plugin.name;
        bool expected = false;

        for (const auto& c : cases)
            if (plugin.name == c.plugin)
                expected = c.installed;

        EXPECT_EQ (plugin.installed, expected) << plugin.name;
    }
}

TEST (InstallerScan, EngineFingerprintIsTheMd5OfExecutableAndInfoPlistOnce)
{
    const auto engine = testEngineTemplate();
    juce::String output;
    // The expected value is computed separately, as the lowercase hex MD5 of the engine
    // executable's bytes followed by those of its Info.plist.
    ASSERT_EQ (runProgram ({ "python3", "-c",
                             "import hashlib, sys\n"
                             "data = open(sys.argv[1], 'rb').read() + open(sys.argv[2], 'rb').read()\n"
                             "print(hashlib.md5(data).hexdigest())\n",
                             engine.getChildFile ("Contents/x86_64-linux/Velk Engine").getFullPathName(),
                             engine.getChildFile ("Contents/Info.plist").getFullPathName() }, &output), 0);

    const auto first = engineFingerprint();
    EXPECT_EQ (first, output.trim());
    EXPECT_EQ (first.length(), 32);
    // A second call must return the same string.
    EXPECT_EQ (engineFingerprint(), first);
}

// Of entries with one identifier the first seen wins, within one bundle and across folders; an
// entry skipped for its empty name does not hide a later one with a name.
TEST (InstallerScan, DuplicateIdentifiersFirstSeenWins)
{
    TestHome home;
    velk::test::TempFolder system;

    Entry first, again, nameless, named, systemOnly, systemCopy;
    first.name = "Acme: First";
    first.subtype = "Dupl";
    again = first;
    again.name = "Acme: Again";
    nameless.name = "Acme:";
    nameless.subtype = "Nmls";
    named = nameless;
    named.name = "Acme: Named";
    systemOnly.name = "Acme: System";
    systemOnly.subtype = "Syst";
    systemCopy = first;
    systemCopy.name = "Acme: System Copy";

    makeComponent (home.components(), "One.component", { first, again, nameless, named });
    // systemOnly appears twice in one bundle but yields a single record, and systemCopy loses to
    // the user's first.
    makeComponent (system.get(), "Sys.component", { systemCopy, systemOnly, systemOnly });

    const auto found = scan (Settings(), system.get());
    juce::StringArray names;
    for (const auto& plugin : found)
        names.add (plugin.name);

    // Results come sorted by name, so the order is alphabetical and not the order in which the
    // entries were read.
    EXPECT_EQ (names, (juce::StringArray { "First", "Named", "System" }));
}
