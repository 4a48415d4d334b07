#include "InstallerTestSupport.h"

#include "ChildTools.h"
#include "PluginTarget.h"
#include "SafeText.h"

#include <filesystem>
#include <iterator>

using namespace velk::installer;
using namespace velk::installer::test;
using velk::tools::Tool;

namespace
{
Entry plugin (const juce::String& name, const juce::String& subtype, const juce::String& manufacturer = "Acme")
{
    Entry entry;
    entry.name = manufacturer + ": " + name;
    entry.subtype = subtype;
    entry.manufacturer = manufacturer.substring (0, 4);
    return entry;
}

juce::StringArray componentFolders (const TestHome& home)
{
    juce::StringArray names;

    for (const auto& f : home.components().findChildFiles (juce::File::findDirectories, false, "*"))
        names.add (f.getFileName());

    names.sort (false);
    return names;
}

juce::StringArray sorted (juce::StringArray a)
{
    a.sort (false);
    return a;
}

void expectReport (const SyncReport& report, const juce::StringArray& created, const juce::StringArray& updated,
                   const juce::StringArray& removed, const juce::StringArray& errors, const juce::StringArray& waiting)
{
    EXPECT_EQ (sorted (report.created), sorted (created));
    EXPECT_EQ (sorted (report.updated), sorted (updated));
    EXPECT_EQ (sorted (report.removed), sorted (removed));
    EXPECT_EQ (report.errors, errors);
    EXPECT_EQ (sorted (report.waiting), sorted (waiting));
}

const juce::StringArray none;

// While it lives, the named steps of every build fail as the file system would refuse them.
class FailingSteps
{
public:
    explicit FailingSteps (juce::StringArray steps)
    {
        setBuildStepHookForTests ([steps] (const char* step) { return ! steps.contains (step); });
    }

    ~FailingSteps() { setBuildStepHookForTests ({}); }
};

juce::String withoutExtension (const juce::String& folder)
{
    return folder.upToLastOccurrenceOf (".component", false, false);
}

bool isWrapperFolder (const juce::File& folder)
{
    return folder.isDirectory() && velk::plist::read (folder.getChildFile ("Contents/Info.plist")).hasProperty ("VelkTarget");
}
}

TEST (InstallerSync, CreatesSignsAndReportsANewWrapperThenFindsEverythingCurrent)
{
    TestHome home;
    RecordingRunner runner;
    makeComponent (home.components(), "SuperEQ.component", { plugin ("Super EQ", "Sreq") });

    const auto report = sync (Settings());
    expectReport (report, { "Super EQ Velk" }, none, none, none, none);

    const auto wrapper = home.components() / "Super EQ Velk.component";
    const auto temp = home.components().getChildFile ("Super EQ Velk.component.tmp").getFullPathName();
    EXPECT_TRUE (wrapper.getChildFile ("Contents/x86_64-linux/Velk Engine").existsAsFile());
    EXPECT_TRUE (wrapper.getChildFile ("Contents/_CodeSignature/CodeResources").existsAsFile());
    EXPECT_EQ (componentFolders (home), (juce::StringArray { "Super EQ Velk.component", "SuperEQ.component" }));

    // The engine's files and the signature, nothing else: the mark that told the copy as the sync's
    // went before the signature.
    const auto filesOf = [] (const juce::File& bundle)
    {
        juce::StringArray names;

        for (const auto& f : bundle.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
            names.add (f.getRelativePathFrom (bundle));

        names.sort (false);
        return names;
    };
    auto files = filesOf (testEngineTemplate());
    files.add ("Contents/_CodeSignature/CodeResources");
    files.sort (false);
    EXPECT_EQ (filesOf (wrapper), files);

    const std::vector<juce::StringArray> expectedCalls {
        { toolPath (Tool::xattr), "-cr", temp },
        { toolPath (Tool::codesign), "--force", "--sign", "-", temp },
        { toolPath (Tool::killall), "-9", "AudioComponentRegistrar" },
    };
    EXPECT_EQ (runner.calls(), expectedCalls);
    EXPECT_EQ (home.logMessages(), juce::StringArray { "Sincronizacion. Creados: Super EQ Velk. Actualizados: . Borrados: " });

    const auto installed = scan (Settings(), home / "none");
    ASSERT_EQ (installed.size(), 1);
    EXPECT_TRUE (installed[0].installed);

    // Everything current: an empty report, no child process, no log line.
    expectReport (sync (Settings()), none, none, none, none, none);
    EXPECT_EQ (runner.calls().size(), expectedCalls.size());
    EXPECT_EQ (home.logMessages().size(), 1);
}

TEST (InstallerSync, WrapperInfoPlistAsPlistlibReadsIt)
{
    TestHome home;
    RecordingRunner runner;

    Entry entry;
    entry.name = "Acme: Super EQ 2";
    entry.type = "aufx";
    entry.subtype = "Abcd";
    entry.manufacturer = "Mnfr";
    makeComponent (home.components(), "SuperEQ2.component", { entry });

    expectReport (sync (Settings()), { "Super EQ 2 Velk" }, none, none, none, none);

    const auto wrapper = readWithPlistlib (home.components().getChildFile ("Super EQ 2 Velk.component/Contents/Info.plist"));
    const auto engine = readWithPlistlib (testEngineTemplate().getChildFile ("Contents/Info.plist"));
    ASSERT_TRUE (wrapper.isObject());
    ASSERT_TRUE (engine.isObject());

    EXPECT_EQ (wrapper["CFBundleName"].toString(), "Super EQ 2 Velk");
    EXPECT_EQ (wrapper["CFBundleDisplayName"].toString(), "Super EQ 2 Velk");
    EXPECT_EQ (wrapper["CFBundleIdentifier"].toString(), "com.corvane.velk.plugin.supereq2");
    EXPECT_EQ (wrapper["VelkEngineFingerprint"].toString(), engineFingerprint());

    const auto target = wrapper["VelkTarget"];
    ASSERT_TRUE (target.isObject());
    EXPECT_EQ (target.getDynamicObject()->getProperties().size(), 3);
    EXPECT_EQ (target["identifier"].toString(), "AudioUnit:Effects/aufx,Abcd,Mnfr");
    EXPECT_EQ (target["name"].toString(), "Super EQ 2");
    EXPECT_EQ (target["manufacturer"].toString(), "Acme");

    // Element 0: name, description and subtype set, everything else the template's.
    const auto* components = wrapper["AudioComponents"].getArray();
    const auto* templateComponents = engine["AudioComponents"].getArray();
    ASSERT_NE (components, nullptr);
    ASSERT_NE (templateComponents, nullptr);
    ASSERT_EQ (components->size(), 2);

    const auto first = (*components)[0];
    EXPECT_EQ (first["name"].toString(), "Velk: Super EQ 2 Velk");
    EXPECT_EQ (first["description"].toString(), "Super EQ 2 Velk");
    EXPECT_EQ (first["subtype"].toString(), "PmN6");
    EXPECT_EQ (first["type"].toString(), "aufx");
    EXPECT_EQ (first["manufacturer"].toString(), "Crvn");

    const auto edited = juce::StringArray { "name", "description", "subtype" };

    for (const auto& property : (*templateComponents)[0].getDynamicObject()->getProperties())
    {
        if (! edited.contains (property.name.toString()))
        {
            EXPECT_EQ (juce::JSON::toString (first[property.name], true), juce::JSON::toString (property.value, true)) << property.name.toString();
        }
    }

    EXPECT_EQ (first.getDynamicObject()->getProperties().size(), (*templateComponents)[0].getDynamicObject()->getProperties().size());
    EXPECT_EQ (juce::JSON::toString ((*components)[1], true), juce::JSON::toString ((*templateComponents)[1], true));

    // Every other key of the template is kept as it is.
    const auto changed = juce::StringArray { "AudioComponents", "CFBundleName", "CFBundleDisplayName", "CFBundleIdentifier" };

    for (const auto& property : engine.getDynamicObject()->getProperties())
    {
        if (! changed.contains (property.name.toString()))
        {
            EXPECT_EQ (juce::JSON::toString (wrapper[property.name], true), juce::JSON::toString (property.value, true)) << property.name.toString();
        }
    }

    EXPECT_EQ (wrapper.getDynamicObject()->getProperties().size(), engine.getDynamicObject()->getProperties().size() + 3);
}

TEST (InstallerSync, BundleIdentifiersKeepOnlyLowerCaseLettersAndDigits)
{
    const struct { const char* name; const char* folder; const char* identifier; } cases[] = {
        { "Greek \xce\xb1\xce\xb2\xce\xb3", "Greek \xce\xb1\xce\xb2\xce\xb3 Velk.component", "com.corvane.velk.plugin.greek" },
        { "\xce\xb1\xce\xb2\xce\xb3", "\xce\xb1\xce\xb2\xce\xb3 Velk.component", "com.corvane.velk.plugin." },
        { "EQ: Pro/2", "EQ Pro2 Velk.component", "com.corvane.velk.plugin.eqpro2" },
    };

    int index = 0;

    for (const auto& c : cases)
    {
        TestHome home;
        RecordingRunner runner;
        makeComponent (home.components(), "P.component",
                       { plugin (juce::String (juce::CharPointer_UTF8 (c.name)), "P" + juce::String (index++).paddedLeft ('0', 3)) });

        const auto report = sync (Settings());
        ASSERT_EQ (report.created.size(), 1) << c.name;

        const auto info = readWithPlistlib (home.components().getChildFile (juce::String (juce::CharPointer_UTF8 (c.folder)))
                                                .getChildFile ("Contents/Info.plist"));
        EXPECT_EQ (info["CFBundleIdentifier"].toString(), juce::String (c.identifier)) << c.name;
    }
}

TEST (InstallerSync, UpdatesOutdatedAndRemovesStaleWrappersButNeverForeignBundles)
{
    TestHome home;
    RecordingRunner runner;
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
    makeComponent (home.components(), "Comp.component", { plugin ("Comp", "Cmpr") });
    makeComponent (home.components(), "Off.component", { plugin ("Switched Off", "Swof") });

    makeWrapper (home.components(), "Super EQ Velk.component", "AudioUnit:Effects/aufx,Sreq,Acme", "an older engine");
    makeWrapper (home.components(), "Comp Velk.component", "AudioUnit:Effects/aufx,Xxxx,Acme", engineFingerprint());
    makeWrapper (home.components(), "Switched Off Velk.component", "AudioUnit:Effects/aufx,Swof,Acme", engineFingerprint());
    makeWrapper (home.components(), "Uninstalled Velk.component", "AudioUnit:Effects/aufx,Gone,Acme", engineFingerprint());
    // A wrapper-named folder whose Info.plist has no VelkTarget, and one with an empty identifier.
    makeComponent (home.components(), "Foreign Velk.component", { Entry() });
    makeWrapper (home.components(), "Nameless Velk.component", "", engineFingerprint());

    Settings settings;
    settings.disabled = { "AudioUnit:Effects/aufx,Swof,Acme" };

    const auto report = sync (settings);
    expectReport (report, none, { "Super EQ Velk", "Comp Velk" }, { "Switched Off Velk", "Uninstalled Velk" }, none, none);

    EXPECT_EQ (componentFolders (home), (juce::StringArray { "Comp Velk.component", "Comp.component", "Eq.component",
                                                             "Foreign Velk.component", "Nameless Velk.component", "Off.component",
                                                             "Super EQ Velk.component" }));
    EXPECT_EQ (runner.callsOf (toolPath (Tool::killall)).size(), 1u);

    for (const auto& p : scan (settings, home / "none"))
        EXPECT_EQ (p.installed, p.enabled) << p.name;

    EXPECT_EQ (report.updated, (juce::StringArray { "Comp Velk", "Super EQ Velk" }));   // in scan order
    EXPECT_EQ (home.logMessages(), juce::StringArray { "Sincronizacion. Creados: . Actualizados: Comp Velk, Super EQ Velk. Borrados: "
                                                       + report.removed.joinIntoString (", ") });
}

TEST (InstallerSync, WhileLiveRunsExistingWrappersWaitAndNewOnesAreStillCreated)
{
    TestHome home;
    RecordingRunner runner;
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
    makeComponent (home.components(), "New.component", { plugin ("Brand New", "Brnd") });
    makeComponent (home.components(), "Off.component", { plugin ("Switched Off", "Swof") });

    const auto outdated = makeWrapper (home.components(), "Super EQ Velk.component", "AudioUnit:Effects/aufx,Sreq,Acme", "older engine");
    makeWrapper (home.components(), "Switched Off Velk.component", "AudioUnit:Effects/aufx,Swof,Acme", engineFingerprint());

    Settings settings;
    settings.disabled = { "AudioUnit:Effects/aufx,Swof,Acme" };

    {
        FakeLive live;
        const auto report = sync (settings);
        expectReport (report, { "Brand New Velk" }, none, none, none, { "Super EQ Velk", "Switched Off Velk" });

        EXPECT_EQ (copyInfoOf (outdated).second, "older engine");
        EXPECT_TRUE ((home.components() / "Switched Off Velk.component").isDirectory());
        EXPECT_EQ (runner.callsOf (toolPath (Tool::killall)).size(), 1u);
        EXPECT_EQ (home.logMessages(), juce::StringArray { "Sincronizacion. Creados: Brand New Velk. Actualizados: . Borrados: . "
                                                           "Esperando que se cierre Live: Super EQ Velk, Switched Off Velk" });

        // Nothing but waiting wrappers: a log line, and no kill of the registrar.
        expectReport (sync (settings), none, none, none, none, { "Super EQ Velk", "Switched Off Velk" });
        EXPECT_EQ (runner.callsOf (toolPath (Tool::killall)).size(), 1u);
        EXPECT_EQ (home.logMessages().size(), 2);
    }

    expectReport (sync (settings), none, { "Super EQ Velk" }, { "Switched Off Velk" }, none, none);
    EXPECT_EQ (copyInfoOf (outdated).second, engineFingerprint());
}

// A test home stands for a machine of its own: a Live outside it (another test run's) is not the
// user's Live, and existing wrappers are replaced as if none ran.
TEST (InstallerSync, UnderATestHomeOnlyALiveInsideItCounts)
{
    TestHome home;
    velk::test::TempFolder elsewhere;
    FakeLive outside (elsewhere.get());
    EXPECT_FALSE (isLiveRunning());

    FakeLive inside;
    EXPECT_TRUE (isLiveRunning());
    inside.quit();
    EXPECT_TRUE (velk::test::pumpUntil ([] { return ! isLiveRunning(); }, velk::test::childProgramBoundMs));
}

TEST (InstallerSync, FailedBuildsAreReportedAndDoNotStopTheSync)
{
    TestHome home;
    RecordingRunner runner;
    runner.fake (toolPath (Tool::codesign), false, "error: bad bundle\n");
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
    makeComponent (home.components(), "Comp.component", { plugin ("Comp", "Cmpr") });
    const auto old = makeWrapper (home.components(), "Comp Velk.component", "AudioUnit:Effects/aufx,Cmpr,Acme", "older engine");
    makeWrapper (home.components(), "Stale Velk.component", "AudioUnit:Effects/aufx,Stal,Acme", engineFingerprint());

    const auto report = sync (Settings());
    expectReport (report, none, none, { "Stale Velk" },
                  { "Comp Velk: codesign: error: bad bundle", "Super EQ Velk: codesign: error: bad bundle" }, none);

    // The old wrapper stays untouched; a failed build takes its temporary copy with it.
    EXPECT_EQ (copyInfoOf (old).second, "older engine");
    EXPECT_FALSE ((home.components() / "Super EQ Velk.component").exists());
    EXPECT_EQ (componentFolders (home), (juce::StringArray { "Comp Velk.component", "Comp.component", "Eq.component" }));
    EXPECT_EQ (runner.callsOf (toolPath (Tool::killall)).size(), 1u);
    EXPECT_EQ (home.logMessages(), juce::StringArray { "Sincronizacion. Creados: . Actualizados: . Borrados: Stale Velk. ERRORES: "
                                                       "Comp Velk: codesign: error: bad bundle; Super EQ Velk: codesign: error: bad bundle" });

    // Failures alone: the summary line, and no kill of the registrar.
    expectReport (sync (Settings()), none, none, none,
                  { "Comp Velk: codesign: error: bad bundle", "Super EQ Velk: codesign: error: bad bundle" }, none);
    EXPECT_EQ (runner.callsOf (toolPath (Tool::killall)).size(), 1u);
}

// A full disk while a wrapper's Info.plist is written (a file-size limit that the template's copy
// stays within and the edited list does not): the build fails with that reason instead of signing a
// cut list, and a wrapper that was there stays as it was.
TEST (InstallerSync, AnInfoPlistThatCannotBeWrittenFailsTheBuild)
{
    TestHome home;
    RecordingRunner runner;
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ of the Long Name", "Sreq") });
    makeComponent (home.components(), "Comp.component", { plugin ("Compressor of the Long Name", "Cmpr") });
    const auto old = makeWrapper (home.components(), "Compressor of the Long Name Velk.component", "AudioUnit:Effects/aufx,Cmpr,Acme", "older engine");
    const auto oldInfo = old.getChildFile ("Contents/Info.plist").loadFileAsString();

    const auto templateInfo = appBundle().getChildFile ("Contents/Resources/Velk Engine.component/Contents/Info.plist");
    SyncReport report;
    {
        velk::test::FileSizeLimit full (templateInfo.getSize() + 16);
        report = sync (Settings());
    }

    expectReport (report, none, none, none,
                  { "Compressor of the Long Name Velk: could not write the Info.plist",
                    "Super EQ of the Long Name Velk: could not write the Info.plist" }, none);
    EXPECT_EQ (old.getChildFile ("Contents/Info.plist").loadFileAsString(), oldInfo);
    EXPECT_FALSE ((home.components() / "Super EQ of the Long Name Velk.component").exists());
    EXPECT_TRUE (runner.callsOf (toolPath (Tool::codesign)).empty());
    EXPECT_EQ (componentFolders (home), (juce::StringArray { "Comp.component", "Compressor of the Long Name Velk.component", "Eq.component" }));
}

// A plug-in's name is the plug-in's to choose: one holding a line end and what looks like a line of
// the log stays inside the one summary line.
TEST (InstallerSync, ANameCannotForgeALineOfTheLog)
{
    TestHome home;
    RecordingRunner runner;
    makeComponent (home.components(), "Forger.component",
                   { plugin ("Forged\n2026-01-01 00:00:00  Sincronizacion. Creados: Nada", "Frgd"),
                     plugin ("Tab\tand\rreturn", "Tabs") });

    const auto report = sync (Settings());
    EXPECT_EQ (report.created.size(), 2) << report.errors.joinIntoString ("; ");

    const auto text = home.logFile().loadFileAsString();
    EXPECT_EQ (text.retainCharacters ("\t\n\r"), "\r\n") << text;
    EXPECT_EQ (home.logMessages(), juce::StringArray { "Sincronizacion. Creados: Forged\\n2026-01-01 000000  Sincronizacion. "
                                                       "Creados Nada Velk, Tab\\tand\\rreturn Velk. Actualizados: . Borrados: " });
}

// What a stopped sync leaves under the sync's own names is cleared by the next, whichever plug-in it
// belongs to, and never counted as a wrapper: a temporary copy (partial, or an old wrapper after an
// exchange) is deleted; an old wrapper set aside is put back where its place is empty, as the
// wrapper that existed (rebuilt when outdated, reported as updated), and deleted where it is not.
// What is neither a wrapper nor empty is known as the sync's own by the mark that a build puts into
// its copy first and that a deletion puts in before anything goes.
TEST (InstallerSync, LeftoversOfStoppedBuildsAreClearedByTheNextSync)
{
    const auto superEq = "AudioUnit:Effects/aufx,Sreq,Acme";
    const auto partial = "";            // a part of a bundle, as a stopped copy or deletion leaves it
    const auto empty = nullptr;         // a folder made, its mark not yet in (or already out)

    struct Leftover
    {
        const char* folder;
        const char* fingerprint;        // of a wrapper; partial or empty for none
        bool marked;
    };

    const struct
    {
        const char* what;
        std::vector<Leftover> leftovers;
        const char* wrapperFingerprint;                               // of Super EQ Velk.component, nullptr for none
        bool created, updated;
    } cases[] = {
        { "a partial copy of the wrapper to build", { { "Super EQ Velk.component.tmp", partial, true } }, nullptr, true, false },
        { "a complete copy of the wrapper to build", { { "Super EQ Velk.component.tmp", "x", false } }, nullptr, true, false },
        { "a copy stopped before its mark", { { "Super EQ Velk.component.tmp", empty, false } }, nullptr, true, false },
        { "the remains of the old wrapper after an exchange", { { "Super EQ Velk.component.tmp", partial, true } }, "current", false, false },
        { "a copy of a plug-in that is not built", { { "Other Velk.component.tmp", "x", false } }, "current", false, false },
        { "a current wrapper set aside, its place empty", { { "Super EQ Velk.component.old", "current", false } }, nullptr, false, false },
        { "an outdated wrapper set aside, its place empty", { { "Super EQ Velk.component.old", "older", false } }, nullptr, false, true },
        { "a wrapper set aside beside the new one", { { "Super EQ Velk.component.old", "older", false } }, "current", false, false },
        { "a set-aside wrapper whose deletion had begun", { { "Super EQ Velk.component.old", "current", true } }, nullptr, true, false },
        { "the remains of a set-aside wrapper", { { "Super EQ Velk.component.old", partial, true } }, nullptr, true, false },
        { "both at once", { { "Super EQ Velk.component.old", "older", false }, { "Super EQ Velk.component.tmp", partial, true } }, nullptr, false, true },
    };

    for (const auto& c : cases)
    {
        TestHome home;
        RecordingRunner runner;
        makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });

        const auto fingerprintOf = [] (const juce::String& text) { return text == "current" ? engineFingerprint() : text; };

        for (const auto& leftover : c.leftovers)
        {
            const auto folder = home.components() / leftover.folder;

            if (leftover.fingerprint == empty)
            {
                folder.createDirectory();
                continue;
            }

            if (juce::String (leftover.fingerprint).isEmpty())
                folder.getChildFile ("Contents/_CodeSignature/CodeResources").create();
            else
                makeWrapper (home.components(), leftover.folder, superEq, fingerprintOf (leftover.fingerprint));

            if (leftover.marked)
                buildMarkOf (folder).create();

            folder.getChildFile ("Contents/junk").replaceWithText ("junk");
        }

        if (c.wrapperFingerprint != nullptr)
            makeWrapper (home.components(), "Super EQ Velk.component", superEq, fingerprintOf (c.wrapperFingerprint));

        const auto report = sync (Settings());
        expectReport (report, c.created ? juce::StringArray { "Super EQ Velk" } : none,
                      c.updated ? juce::StringArray { "Super EQ Velk" } : none, none, none, none);
        EXPECT_EQ (componentFolders (home), (juce::StringArray { "Eq.component", "Super EQ Velk.component" })) << c.what;
        EXPECT_TRUE (isWrapperFolder (home.components() / "Super EQ Velk.component")) << c.what;
        EXPECT_EQ (copyInfoOf (home.components() / "Super EQ Velk.component").second, engineFingerprint()) << c.what;
    }
}

// Under a build's names stands something of the user's: a folder, a bundle that is no wrapper, a
// file, a link. Beside it lie interrupted builds of the sync's own, which the sync clears; what it
// cannot tell as its own (no wrapper, no build mark, not empty) stays exactly as it is and is named
// once in the report's errors, at every sync while it stays. A build that needs the name fails
// without touching it: for its copy, or, where the file system cannot exchange, for setting the old
// wrapper aside, which then stays in place; so does a stale wrapper, which is deleted only once set
// aside.
TEST (InstallerSync, WhatTheSyncDidNotMakeUnderABuildsNamesIsKeptAndNamedOnce)
{
    const auto ownFolder = [] (const juce::File& at)
    {
        at.getChildFile ("takes").createDirectory();
        at.getChildFile ("takes/take 1.txt").replaceWithText ("mine");
    };
    const auto ownBundle = [] (const juce::File& at)
    {
        Entry notAra;
        notAra.tags = juce::Array<juce::var> { "Effects" };
        makeComponent (at.getParentDirectory(), at.getFileName(), { notAra });
        at.getChildFile ("Contents/mine.txt").replaceWithText ("mine");
    };
    const auto ownFile = [] (const juce::File& at) { at.replaceWithText ("mine"); };
    const auto ownLink = [] (const juce::File& at)
    {
        // To a wrapper of the user's keeping: even that, reached through a link, is not the sync's.
        const auto saved = makeWrapper (at.getParentDirectory().getSiblingFile ("Saved"), at.getFileName(),
                                        "AudioUnit:Effects/aufx,Ptch,Acme", "older engine");
        saved.createSymbolicLink (at, true);
    };

    const struct { const char* what; std::function<void (const juce::File&)> make; } kinds[] = {
        { "a folder", ownFolder },
        { "a bundle that is no wrapper", ownBundle },
        { "a file", ownFile },
        { "a link", ownLink },
    };

    const auto kept = [] (const char* name) { return juce::String (name) + ": not made by Velk, so it is left as it is"; };
    const struct
    {
        const char* what;
        juce::StringArray own;              // the user's entries
        bool pitchWrapper;                  // an outdated wrapper of Pitch stands
        juce::StringArray failing;
        juce::StringArray errors;
        bool pitchOff = false;              // Pitch is switched off, its wrapper stale
    } cases[] = {
        { "a wrapper to build", { "Pitch Velk.component.old", "Pitch Velk.component.tmp" }, false, {},
          { kept ("Pitch Velk.component.old"), kept ("Pitch Velk.component.tmp"), "Pitch Velk: could not copy the engine: File exists" } },
        { "a wrapper to replace without exchange", { "Pitch Velk.component.old" }, true, { "exchange" },
          { kept ("Pitch Velk.component.old"), "Pitch Velk: could not move the plugin into place" } },
        { "a stale wrapper to remove", { "Pitch Velk.component.old" }, true, {}, { kept ("Pitch Velk.component.old") }, true },
    };

    for (const auto& c : cases)
    {
        for (const auto& kind : kinds)
        {
            const auto what = juce::String (c.what) + ", " + kind.what;
            TestHome home;
            RecordingRunner runner;
            const auto components = home.components();
            makeComponent (components, "Eq.component", { plugin ("Super EQ", "Sreq") });
            makeComponent (components, "Pitch.component", { plugin ("Pitch", "Ptch") });

            if (c.pitchWrapper)
                makeWrapper (components, "Pitch Velk.component", "AudioUnit:Effects/aufx,Ptch,Acme", "older engine");

            // Interrupted builds of Super EQ: its outdated wrapper set aside, a copy stopped before its Info.plist.
            makeWrapper (components, "Super EQ Velk.component.old", "AudioUnit:Effects/aufx,Sreq,Acme", "older engine");
            ASSERT_TRUE (testEngineTemplate().copyDirectoryTo (components / "Super EQ Velk.component.tmp"));
            buildMarkOf (components / "Super EQ Velk.component.tmp").create();

            for (const auto& name : c.own)
                kind.make (components / name);

            juce::StringArray before;
            for (const auto& name : c.own)
                before.addArray (contentsOf (components / name));
            before.addArray (contentsOf (home / "Library/Audio/Plug-Ins/Saved"));

            auto expected = juce::StringArray { "Eq.component", "Pitch.component", "Super EQ Velk.component" };
            expected.addArray (c.own);
            if (c.pitchWrapper)
                expected.add ("Pitch Velk.component");
            expected.sort (false);

            Settings settings;
            if (c.pitchOff)
                settings.disabled = { "AudioUnit:Effects/aufx,Ptch,Acme" };

            for (int round = 0; round < 2; ++round)
            {
                const FailingSteps failing (c.failing);
                const auto report = sync (settings);
                expectReport (report, none, round == 0 ? juce::StringArray { "Super EQ Velk" } : none, none, c.errors, none);

                juce::StringArray after;
                for (const auto& name : c.own)
                    after.addArray (contentsOf (components / name));
                after.addArray (contentsOf (home / "Library/Audio/Plug-Ins/Saved"));
                EXPECT_EQ (after, before) << what << ", sync " << round;

                juce::StringArray names;
                for (const auto& f : components.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
                    names.add (f.getFileName());
                names.sort (false);
                EXPECT_EQ (names, expected) << what << ", sync " << round;

                EXPECT_EQ (copyInfoOf (components / "Super EQ Velk.component").second, engineFingerprint()) << what;
                if (c.pitchWrapper)
                {
                    EXPECT_EQ (copyInfoOf (components / "Pitch Velk.component").second, "older engine") << what;
                }
            }
        }
    }
}

// A step that puts a new wrapper in place may fail. Where the file system cannot exchange the old
// wrapper with the new one, the old one is set aside first. Whatever fails, the old wrapper is in
// place afterwards or the new one, the temporary copy is gone, and what remains under the sync's
// own names is cleared by the next sync, which finds a current wrapper.
TEST (InstallerSync, AFailedStepOfPuttingAWrapperInPlaceLeavesTheOldOrTheNew)
{
    const auto move = "Super EQ Velk: could not move the plugin into place";
    const struct
    {
        juce::StringArray failing;
        bool existed;
        const char* error;              // nullptr: the build succeeds
        const char* leftover;           // what the failed step leaves for the next sync, or nullptr
    } cases[] = {
        { {}, true, nullptr, nullptr },
        { { "exchange" }, true, nullptr, nullptr },
        { { "move" }, false, move, nullptr },
        { { "exchange", "set aside" }, true, move, nullptr },
        { { "exchange", "move" }, true, move, nullptr },
        { { "delete old" }, true, nullptr, "Super EQ Velk.component.tmp" },
        { { "exchange", "delete old" }, true, nullptr, "Super EQ Velk.component.old" },
    };

    for (const auto& c : cases)
    {
        const auto what = c.failing.joinIntoString (", ") + (c.existed ? " (replacing)" : " (new)");
        TestHome home;
        RecordingRunner runner;
        makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
        const auto wrapper = home.components() / "Super EQ Velk.component";

        if (c.existed)
            makeWrapper (home.components(), "Super EQ Velk.component", "AudioUnit:Effects/aufx,Sreq,Acme", "older engine")
                .getChildFile ("Contents/old").create();

        {
            const FailingSteps failing (c.failing);
            const auto report = sync (Settings());
            const auto built = c.error == nullptr ? juce::StringArray { "Super EQ Velk" } : none;
            expectReport (report, c.existed ? none : built, c.existed ? built : none, none,
                          c.error != nullptr ? juce::StringArray { c.error } : none, none);
        }

        auto expected = juce::StringArray { "Eq.component" };

        if (c.existed || c.error == nullptr)
            expected.add ("Super EQ Velk.component");

        if (c.leftover != nullptr)
            expected.add (c.leftover);

        expected.sort (false);
        EXPECT_EQ (componentFolders (home), expected) << what;

        if (c.existed)
        {
            // The old wrapper whole, or the new one.
            EXPECT_EQ (copyInfoOf (wrapper).second, c.error != nullptr ? "older engine" : engineFingerprint()) << what;
            EXPECT_EQ (wrapper.getChildFile ("Contents/old").existsAsFile(), c.error != nullptr) << what;
        }

        // The next sync, without faults: a current wrapper and nothing else.
        const auto next = sync (Settings());
        EXPECT_TRUE (next.errors.isEmpty()) << what;
        EXPECT_EQ (componentFolders (home), (juce::StringArray { "Eq.component", "Super EQ Velk.component" })) << what;
        EXPECT_EQ (copyInfoOf (wrapper).second, engineFingerprint()) << what;
        EXPECT_TRUE (wrapper.getChildFile ("Contents/_CodeSignature/CodeResources").existsAsFile()) << what;
    }
}

// A wrapper that the user keeps in a folder of their own and links into the Components folder: a
// sync replaces or removes the link, never what it points to, which stays byte for byte as it was;
// an outdated one gives way to a new wrapper of the Components folder's own. Where a step fails,
// the link stays as it was, and the next sync without faults finishes the job.
TEST (InstallerSync, AWrapperReachedThroughALinkIsReplacedOrRemovedAsALink)
{
    const auto identifier = "AudioUnit:Effects/aufx,Sreq,Acme";
    const auto move = "Super EQ Velk: could not move the plugin into place";
    enum class Place { link, fresh, empty };
    const struct
    {
        const char* what;
        bool current, switchedOff;
        juce::StringArray failing;
        juce::StringArray updated, removed, errors;
        Place after;                    // the wrapper's place after the sync
    } cases[] = {
        { "outdated", false, false, {}, { "Super EQ Velk" }, none, none, Place::fresh },
        { "outdated, no exchange", false, false, { "exchange" }, { "Super EQ Velk" }, none, none, Place::fresh },
        { "outdated, the link cannot go", false, false, { "unlink" }, none, none, { move }, Place::link },
        { "outdated, the move fails", false, false, { "move" }, none, none, { move }, Place::link },
        { "current", true, false, {}, none, none, none, Place::link },
        { "switched off", true, true, {}, none, { "Super EQ Velk" }, none, Place::empty },
        { "switched off, the link cannot go", true, true, { "unlink" }, none, none, none, Place::link },
    };

    for (const auto& c : cases)
    {
        TestHome home;
        RecordingRunner runner;
        makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });

        const auto saved = makeWrapper (home / "Saved", "Super EQ Velk.component", identifier,
                                        c.current ? engineFingerprint() : juce::String ("older engine"));
        saved.getChildFile ("Contents/x86_64-linux").createDirectory();
        ASSERT_TRUE (velk::text::writeTextFile (saved.getChildFile ("Contents/x86_64-linux/engine.so"), "the user's engine"));
        saved.getChildFile ("Contents/Resources/notes.txt").create();
        const auto wrapper = home.components() / "Super EQ Velk.component";
        ASSERT_TRUE (saved.createSymbolicLink (wrapper, false));
        const auto before = contentsOf (saved);

        Settings settings;
        if (c.switchedOff)
            settings.disabled = { identifier };

        {
            const FailingSteps failing (c.failing);
            expectReport (sync (settings), none, c.updated, c.removed, c.errors, none);
        }

        EXPECT_EQ (contentsOf (saved), before) << c.what;
        EXPECT_EQ (wrapper.isSymbolicLink(), c.after == Place::link) << c.what;
        if (c.after == Place::link)
        {
            EXPECT_EQ (wrapper.getLinkedTarget(), saved) << c.what;
        }
        EXPECT_EQ (wrapper.isDirectory(), c.after != Place::empty) << c.what;
        if (c.after == Place::fresh)
        {
            EXPECT_EQ (copyInfoOf (wrapper), std::make_pair (juce::String (identifier), engineFingerprint())) << c.what;
        }

        // Nothing else of the sync's stays, and the next sync without faults ends the job.
        const auto next = sync (settings);
        EXPECT_TRUE (next.errors.isEmpty()) << c.what;
        EXPECT_EQ (contentsOf (saved), before) << c.what;
        const auto left = c.switchedOff ? juce::StringArray { "Eq.component" } : juce::StringArray { "Eq.component", "Super EQ Velk.component" };
        EXPECT_EQ (folderNames (home.components()), left) << c.what;
        EXPECT_EQ (wrapper.isSymbolicLink(), c.current && ! c.switchedOff) << c.what;
    }
}

// Pitch/Shift and PitchShift both need the wrapper name PitchShift Velk, and so does pitchshift where
// file names ignore letter case. One of them gets it: the one whose wrapper stands there, else the
// one of the lowest identifier (here not the first in scan order), the same at every sync so that
// the wrapper is never rebuilt for the others. Each other one is an error that names both plug-ins,
// and no wrapper is both created and updated.
TEST (InstallerSync, PlugInsThatNeedOneWrapperNameGetOneWrapperAndTheOthersAnError)
{
    const juce::String names[] = { "Pitch/Shift", "PitchShift", "pitchshift" };
    const juce::String subtypes[] = { "Psh3", "Psh1", "Psh2" };
    const juce::String folders[] = { "PitchShift Velk.component", "PitchShift Velk.component", "pitchshift Velk.component" };
    const auto id = [&] (int i) { return "AudioUnit:Effects/aufx," + subtypes[i] + ",Acme"; };

    const auto errorFor = [&] (int loser, int owner)
    {
        return withoutExtension (folders[loser]) + ": " + names[loser] + " (Acme) gets no wrapper, this wrapper name goes to "
               + names[owner] + " (Acme)";
    };

    const struct
    {
        const char* what;
        int standing;                   // the plug-in whose wrapper is in place before, -1 for none
        const char* fingerprint;        // of that wrapper
        int owner;
        bool built;                     // the first sync builds the owner's wrapper
        int next;                       // the owner once the first owner is switched off
    } cases[] = {
        { "no wrapper yet", -1, "", 1, true, 2 },
        { "the wrapper of the first", 0, "current", 0, false, 1 },
        { "an outdated wrapper of the first", 0, "older engine", 0, true, 1 },
        { "the wrapper of the third, under its own letter case", 2, "current", 2, false, 1 },
    };

    for (const auto& c : cases)
    {
        TestHome home;
        RecordingRunner runner;

        for (int i = 0; i < 3; ++i)
            makeComponent (home.components(), "P" + juce::String (i) + ".component", { plugin (names[i], subtypes[i]) });

        if (c.standing >= 0)
            makeWrapper (home.components(), folders[c.standing], id (c.standing),
                         juce::String (c.fingerprint) == "current" ? engineFingerprint() : juce::String (c.fingerprint));

        juce::StringArray errors;

        for (int i = 0; i < 3; ++i)
            if (i != c.owner)
                errors.add (errorFor (i, c.owner));

        const auto ownerName = juce::StringArray { withoutExtension (folders[c.owner]) };

        for (int round = 0; round < 2; ++round)
        {
            const auto report = sync (Settings());
            const bool builds = round == 0 && c.built;
            EXPECT_EQ (report.created, builds && c.standing < 0 ? ownerName : none) << c.what << ", sync " << round;
            EXPECT_EQ (report.updated, builds && c.standing >= 0 ? ownerName : none) << c.what << ", sync " << round;
            EXPECT_EQ (sorted (report.errors), sorted (errors)) << c.what << ", sync " << round;
            EXPECT_TRUE (report.removed.isEmpty() && report.waiting.isEmpty()) << c.what;
        }

        EXPECT_EQ (runner.callsOf (toolPath (Tool::codesign)).size(), c.built ? 1u : 0u) << c.what;

        const auto wrappers = componentFolders (home).joinIntoString ("|");
        EXPECT_EQ (wrappers, "P0.component|P1.component|P2.component|" + folders[c.owner]) << c.what;
        EXPECT_EQ (copyInfoOf (home.components() / folders[c.owner]), std::make_pair (id (c.owner), engineFingerprint())) << c.what;

        // Scan and settings page agree: only the owner counts as installed.
        for (const auto& p : scan (Settings(), home / "none"))
            EXPECT_EQ (p.installed, p.id == id (c.owner)) << c.what << ": " << p.name;

        // With the owner switched off, the name goes to the lowest identifier of the two others.
        Settings settings;
        settings.disabled = { id (c.owner) };
        const auto report = sync (settings);
        EXPECT_EQ (report.errors, juce::StringArray { errorFor (3 - c.owner - c.next, c.next) }) << c.what;
        EXPECT_EQ (copyInfoOf (home.components() / folders[c.next]), std::make_pair (id (c.next), engineFingerprint())) << c.what;
        EXPECT_EQ (report.created.size() + report.updated.size(), 1) << c.what;
        EXPECT_TRUE (report.created.isEmpty() || report.updated.isEmpty()) << c.what;
    }
}

TEST (InstallerSync, SummaryLineListsEveryPart)
{
    TestHome home;
    RecordingRunner runner;
    runner.fake (toolPath (Tool::codesign), false, "  error: one\n");
    makeComponent (home.components(), "A.component", { plugin ("Alpha", "Alph") });
    makeWrapper (home.components(), "Alpha Velk.component", "AudioUnit:Effects/aufx,Alph,Acme", "older");
    makeComponent (home.components(), "B.component", { plugin ("Beta", "Beta") });

    FakeLive live;
    sync (Settings());
    EXPECT_EQ (home.logMessages(), juce::StringArray { "Sincronizacion. Creados: . Actualizados: . Borrados: . "
                                                       "Esperando que se cierre Live: Alpha Velk. ERRORES: Beta Velk: codesign: error: one" });
}

// What the installer writes is what the engine reads: a running wrapper finds the plug-in that the
// scan offered, with its name and manufacturer, in its own Info.plist.
TEST (InstallerSync, TheEngineReadsTheTargetOfAWrapperItBuilt)
{
    TestHome home;
    RecordingRunner runner;
    const juce::String name (juce::CharPointer_UTF8 ("Ton & Zeit \xc3\xa9"));
    makeComponent (home.components(), "Tuner.component", { plugin (name, "Tz01", "Zeitwerk") });

    expectReport (sync (Settings()), { name + " Velk" }, none, none, none, none);
    const auto offered = scan (Settings(), home / "none");
    ASSERT_EQ (offered.size(), 1);

    const auto target = durovizi::readPluginTargetOfBundle (home.components().getChildFile (name + " Velk.component"));
    EXPECT_EQ (target.identifier, offered[0].id);
    EXPECT_EQ (target.name, offered[0].name);
    EXPECT_EQ (target.manufacturer, offered[0].manufacturer);
    EXPECT_EQ (target.name, name);
}

// Whatever stands at a wrapper's path without being a wrapper is the user's: it is neither replaced
// nor deleted, with Live running or not, and the plug-in's failure says why.
TEST (InstallerSync, WhatIsNotAWrapperIsNeverReplaced)
{
    const auto ownPlugin = [] (const juce::File& at) {
        Entry notAra;
        notAra.tags = juce::Array<juce::var> { "Effects" };
        makeComponent (at.getParentDirectory(), at.getFileName(), { notAra });
    };
    const auto noInfo = [] (const juce::File& at) { at.getChildFile ("Contents/x86_64-linux").createDirectory(); };
    const auto brokenInfo = [noInfo] (const juce::File& at) { noInfo (at); at.getChildFile ("Contents/Info.plist").replaceWithText ("<plist><dict><key>"); };
    const auto plainFile = [] (const juce::File& at) { at.replaceWithText ("mine"); };

    const struct { const char* what; std::function<void (const juce::File&)> make; } cases[] = {
        { "the user's own plug-in", ownPlugin },
        { "a folder without Info.plist", noInfo },
        { "a folder with a broken Info.plist", brokenInfo },
        { "a file", plainFile },
    };

    for (const bool liveRuns : { false, true })
    {
        for (const auto& c : cases)
        {
            TestHome home;
            RecordingRunner runner;
            makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });

            const auto wrapper = home.components() / "Super EQ Velk.component";
            c.make (wrapper);
            const auto marker = wrapper.isDirectory() ? wrapper.getChildFile ("Contents/mine.txt") : juce::File();
            if (marker != juce::File())
                marker.replaceWithText ("mine");

            std::unique_ptr<FakeLive> live;
            if (liveRuns)
                live = std::make_unique<FakeLive>();

            const auto report = sync (Settings());
            expectReport (report, none, none, none,
                          { "Super EQ Velk: a bundle of this name that is not a Velk wrapper is in the way" }, none);
            EXPECT_TRUE (marker == juce::File() || marker.loadFileAsString() == "mine") << c.what;
            if (! wrapper.isDirectory())
            {
                EXPECT_EQ (wrapper.loadFileAsString(), "mine") << c.what;
            }
            EXPECT_FALSE ((home.components() / "Super EQ Velk.component.tmp").exists()) << c.what;
            EXPECT_TRUE (runner.callsOf (toolPath (Tool::codesign)).empty()) << c.what;
            EXPECT_FALSE (isWrapperFolder (wrapper)) << c.what << (liveRuns ? ", Live running" : "");
        }
    }
}

// Names long in bytes are cut, after a whole UTF-8 character, so that the wrapper's folder and its
// temporary sibling both fit the 255 bytes of a file name; the wrapper is then built and current.
TEST (InstallerSync, NamesLongInBytesAreCutAtACharacterToFitTheFileSystem)
{
    const auto repeated = [] (const char* utf8, int count) { return juce::String::repeatedString (juce::CharPointer_UTF8 (utf8), count); };
    const struct { juce::String name; juce::String kept; } cases[] = {
        { repeated ("\xe9\x9f\xb3", 130), repeated ("\xe9\x9f\xb3", 78) },                 // 3 bytes each: 236 of 390
        { repeated ("\xf0\x9f\x8e\xb5", 100), repeated ("\xf0\x9f\x8e\xb5", 59) },         // 4 bytes each: 236 of 400
        { "a" + repeated ("\xc3\xa9", 120), "a" + repeated ("\xc3\xa9", 117) },            // 1 + 2 x 117 = 235
        { juce::String::repeatedString ("x", 128), juce::String::repeatedString ("x", 128) }, // fits: untouched
    };

    int index = 0;

    for (const auto& c : cases)
    {
        TestHome home;
        RecordingRunner runner;
        makeComponent (home.components(), "P.component", { plugin (c.name, "L" + juce::String (index++).paddedLeft ('0', 3)) });

        const auto expectedFolder = c.kept + " Velk.component";
        EXPECT_LE (expectedFolder.getNumBytesAsUTF8() + 4, (size_t) 255);

        const auto report = sync (Settings());
        EXPECT_EQ (report.created, juce::StringArray { c.kept + " Velk" }) << report.errors.joinIntoString ("; ");
        EXPECT_TRUE (report.errors.isEmpty()) << report.errors.joinIntoString ("; ");
        EXPECT_TRUE ((home.components() / expectedFolder).isDirectory());

        // The scan finds the cut name's wrapper current, so the next sync has nothing to do.
        const auto plugins = scan (Settings(), home / "none");
        ASSERT_EQ (plugins.size(), 1);
        EXPECT_TRUE (plugins[0].installed);
        EXPECT_EQ (plugins[0].name, c.name) << "the plug-in keeps its whole name";
    }
}

// A plug-in's own property list (here a binary one, written by Python's plistlib) may carry
// characters that XML cannot: the wrapper's Info.plist leaves them out of the names, so that
// standard readers still read it, and keeps the identifier that the engine needs.
TEST (InstallerSync, WrapperInfoPlistStaysReadableWhenNamesCarryControlCharacters)
{
    const struct { const char* json; const char* kept; } cases[] = {
        { R"("Acme: Super\u0001EQ")", "SuperEQ" },
        { R"("Ac\u001bme: Bell\u0007 and\u000b tab\tkept")", "Bell and tab\tkept" },
        { R"("Acme: Del\u007f and \uffff end")", "Del\x7f and  end" },
        { R"("Acme: Escape \u001b[1m bold")", "Escape [1m bold" },
    };

    TestHome home;
    RecordingRunner runner;

    // One bundle per case, all written in one run of Python.
    juce::StringArray command { "python3", "-c",
                                "import json, plistlib, sys\n"
                                "for i in range(1, len(sys.argv), 2):\n"
                                "    entry = {'name': json.loads(sys.argv[i + 1]), 'type': 'aufx', 'subtype': 'C%03d' % (i // 2),\n"
                                "             'manufacturer': 'Acme', 'tags': ['ARA']}\n"
                                "    with open(sys.argv[i], 'wb') as f:\n"
                                "        plistlib.dump({'AudioComponents': [entry]}, f, fmt=plistlib.FMT_BINARY)\n" };

    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        const auto info = home.components() / ("Own" + juce::String (i) + ".component/Contents/Info.plist");
        info.getParentDirectory().createDirectory();
        command.add (info.getFullPathName());
        command.add (cases[i].json);
    }

    juce::String output;
    ASSERT_EQ (runProgram (command, &output), 0) << output;

    const auto report = sync (Settings());
    EXPECT_EQ (report.created.size(), (int) std::size (cases)) << report.errors.joinIntoString ("; ");

    // Every wrapper's Info.plist, read in one run of Python's plistlib: null for one it rejects.
    juce::StringArray read { "python3", "-c",
                             "import json, plistlib, sys\n"
                             "def load(name):\n"
                             "    try:\n"
                             "        with open(name, 'rb') as f:\n"
                             "            return plistlib.load(f)\n"
                             "    except Exception:\n"
                             "        return None\n"
                             "print(json.dumps([load(name) for name in sys.argv[1:]]))\n" };

    // The folders keep the names as they are (a file name may hold these characters).
    for (const auto& c : cases)
    {
        const auto name = juce::JSON::fromString (c.json).toString().fromFirstOccurrenceOf (":", false, false).trim();
        read.add ((home.components() / (juce::File::createLegalFileName (name) + " Velk.component/Contents/Info.plist")).getFullPathName());
    }

    ASSERT_EQ (runProgram (read, &output), 0) << output;
    const auto lists = juce::JSON::parse (output);
    ASSERT_EQ (lists.size(), (int) std::size (cases)) << output;

    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        const auto& c = cases[i];
        const auto written = lists[i];

        if (! written.isObject())
        {
            ADD_FAILURE() << c.json << ": plistlib cannot read the wrapper's Info.plist " << read[i + 3];
            continue;
        }

        const auto kept = juce::String (juce::CharPointer_UTF8 (c.kept));
        EXPECT_EQ (written["CFBundleName"].toString(), kept + " Velk") << c.json;
        EXPECT_EQ (written["VelkTarget"]["name"].toString(), kept) << c.json;
        EXPECT_EQ (written["VelkTarget"]["identifier"].toString(), "AudioUnit:Effects/aufx,C" + juce::String (i).paddedLeft ('0', 3) + ",Acme") << c.json;
    }

    // The wrappers are current for the next scan.
    for (const auto& plugin : scan (Settings(), home / "none"))
        EXPECT_TRUE (plugin.installed) << plugin.name;
}
