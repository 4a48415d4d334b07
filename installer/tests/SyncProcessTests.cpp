// Syncs in child processes: the inter-process lock, a sync killed in the middle of a build, and the
// cases that need an application bundle other than the test program's.
#include "InstallerTestSupport.h"

#include "ChildProcesses.h"
#include "ChildTools.h"

#include <csignal>

#include <unistd.h>

using namespace velk::installer;
using namespace velk::installer::test;
using velk::test::childProgramBoundMs;

namespace
{

struct ProbeResult
{
    int exitCode = -1;
    juce::var report;

    juce::StringArray list (const char* key) const
    {
        juce::StringArray texts;

        if (const auto* values = report[key].getArray())
            for (const auto& value : *values)
                texts.add (value.toString());

        return texts;
    }

    int runsOf (velk::tools::Tool tool) const
    {
        int count = 0;

        if (const auto* runs = report["runs"].getArray())
            for (const auto& call : *runs)
                if (juce::File (call[0].toString()).getFileName() == juce::File (toolPath (tool)).getFileName())
                    ++count;

        return count;
    }
};

// The probe's command line, run with the given environment settings ("NAME=value") when any.
juce::StringArray probeCommand (const juce::File& app, const juce::StringArray& arguments, const juce::StringArray& environment)
{
    juce::StringArray command;

    if (! environment.isEmpty())
    {
        command.add ("/usr/bin/env");
        command.addArray (environment);
    }

    command.add (probeExecutable (app).getFullPathName());
    command.addArray (arguments);
    return command;
}

ProbeResult runProbe (const juce::File& app, const juce::StringArray& environment = {}, const juce::StringArray& arguments = { "sync" })
{
    ProbeResult result;
    juce::String output;
    result.exitCode = runProgram (probeCommand (app, arguments, environment), &output);
    result.report = juce::JSON::parse (output);
    return result;
}

// A probe started in the background, paused before its first signature.
class PausedProbe
{
public:
    PausedProbe (const juce::File& app, const juce::File& controlFolder, const juce::StringArray& environment = {})
        : control (controlFolder)
    {
        control.createDirectory();
        EXPECT_TRUE (process.start (probeCommand (app, { "sync-pause", control.getFullPathName() }, environment)));
        EXPECT_TRUE (velk::test::pumpUntil ([this] { return control.getChildFile ("signing").exists(); }, childProgramBoundMs));
    }

    ProbeResult finish()
    {
        control.getChildFile ("go").create();
        ProbeResult result;
        result.report = juce::JSON::parse (process.readAllProcessOutput());
        result.exitCode = process.waitForProcessToFinish (childProgramBoundMs) ? (int) process.getExitCode() : -1;
        return result;
    }

    juce::ChildProcess process;
    juce::File control;
};

Entry plugin (const juce::String& name, const juce::String& subtype)
{
    Entry entry;
    entry.name = "Acme: " + name;
    entry.subtype = subtype;
    return entry;
}

juce::StringArray temporaryFolders (const TestHome& home)
{
    juce::StringArray names;

    for (const auto& f : home.components().findChildFiles (juce::File::findDirectories, false, "*.tmp"))
        names.add (f.getFileName());

    return names;
}
}

TEST (InstallerSyncProcesses, MissingEngineTemplateEndsTheSyncAtOnce)
{
    TestHome home;
    velk::test::TempFolder apps;
    const auto app = makeProbeApp (apps.get(), false);
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
    makeWrapper (home.components(), "Stale Velk.component", "AudioUnit:Effects/aufx,Stal,Acme", "x");
    const auto before = home.allFiles();

    const auto result = runProbe (app);
    ASSERT_EQ (result.exitCode, 0);

    const auto expected = "Engine not found inside the app: " + app.getChildFile ("Contents/Resources/Velk Engine.component").getFullPathName();
    EXPECT_EQ (result.list ("errors"), juce::StringArray { expected });
    EXPECT_TRUE (result.list ("created").isEmpty() && result.list ("updated").isEmpty() && result.list ("removed").isEmpty()
                 && result.list ("waiting").isEmpty());
    EXPECT_EQ (result.runsOf (velk::tools::Tool::killall), 0);
    EXPECT_EQ (home.logMessages(), juce::StringArray { expected });

    auto after = home.allFiles();
    after.removeString ("Library/Logs/Velk/Velk-app.log");
    EXPECT_EQ (after, before);
}

TEST (InstallerSyncProcesses, MalformedEngineFailsTheRealSignatureWithItsMessage)
{
    TestHome home;
    velk::test::TempFolder apps;
    const auto app = makeProbeApp (apps.get());
    ASSERT_TRUE (app.getChildFile ("Contents/Resources/Velk Engine.component/Contents/x86_64-linux/Velk Engine").deleteFile());
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });

    const auto result = runProbe (app);
    ASSERT_EQ (result.exitCode, 0);

    const auto temp = home.components().getChildFile ("Super EQ Velk.component.tmp").getFullPathName();
    EXPECT_EQ (result.list ("errors"), juce::StringArray { "Super EQ Velk: codesign: " + temp + ": main executable Velk Engine is missing" });
    EXPECT_TRUE (result.list ("created").isEmpty());
    EXPECT_FALSE ((home.components() / "Super EQ Velk.component").exists());
    EXPECT_EQ (result.runsOf (velk::tools::Tool::killall), 0);
}

TEST (InstallerSyncProcesses, TwoSyncsAtOnceTakeTurnsOnTheLock)
{
    TestHome home;
    velk::test::TempFolder apps;
    const auto appA = makeProbeApp (apps / "a");
    const auto appB = makeProbeApp (apps / "b");

    juce::StringArray expected;

    for (int i = 0; i < 8; ++i)
    {
        makeComponent (home.components(), "P" + juce::String (i) + ".component", { plugin ("Plugin " + juce::String (i), "Pl0" + juce::String (i)) });
        expected.add ("Plugin " + juce::String (i) + " Velk");
    }

    PausedProbe first (appA, apps / "control");

    // The second sync waits for the lock while the first one is in the middle of a build.
    juce::ChildProcess second;
    ASSERT_TRUE (second.start (juce::StringArray { probeExecutable (appB).getFullPathName(), "sync" }));
    velk::test::pumpFor (1500);
    EXPECT_TRUE (second.isRunning());

    const auto a = first.finish();
    const auto b = juce::JSON::parse (second.readAllProcessOutput());
    ASSERT_TRUE (second.waitForProcessToFinish (childProgramBoundMs));

    EXPECT_EQ (a.exitCode, 0);
    EXPECT_EQ (a.list ("created"), expected);
    ProbeResult rb;
    rb.report = b;
    EXPECT_TRUE (rb.list ("created").isEmpty() && rb.list ("updated").isEmpty() && rb.list ("errors").isEmpty()) << juce::JSON::toString (b);
    EXPECT_EQ (rb.runsOf (velk::tools::Tool::codesign), 0);

    for (const auto& p : scan (Settings(), home / "none"))
        EXPECT_TRUE (p.installed) << p.name;

    EXPECT_TRUE (temporaryFolders (home).isEmpty());
    EXPECT_EQ (home.logMessages().size(), 1);
}

TEST (InstallerSyncProcesses, ASyncKilledInABuildLeavesTheOldWrapperOrNoneAndTheNextRepairsIt)
{
    TestHome home;
    velk::test::TempFolder apps;
    const auto app = makeProbeApp (apps.get());
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
    makeComponent (home.components(), "New.component", { plugin ("Brand New", "Brnd") });
    const auto old = makeWrapper (home.components(), "Super EQ Velk.component", "AudioUnit:Effects/aufx,Sreq,Acme", "older engine");

    for (int round = 0; round < 2; ++round)
    {
        // Killed in its first build (Brand New first, Super EQ in the second round).
        PausedProbe probe (app, apps / ("control" + juce::String (round)));
        ASSERT_TRUE (probe.process.kill());
        probe.process.waitForProcessToFinish (childProgramBoundMs);

        if (round == 0)
        {
            EXPECT_FALSE ((home.components() / "Brand New Velk.component").exists());
            EXPECT_EQ (temporaryFolders (home), juce::StringArray { "Brand New Velk.component.tmp" });
        }
        else
        {
            EXPECT_EQ (temporaryFolders (home), juce::StringArray { "Super EQ Velk.component.tmp" });
        }

        EXPECT_EQ (copyInfoOf (old).second, "older engine");

        // A killed sync leaves the lock free, and the next one builds what is missing.
        const auto repaired = runProbe (app);
        ASSERT_EQ (repaired.exitCode, 0);

        if (round == 0)
        {
            EXPECT_EQ (repaired.list ("created"), juce::StringArray { "Brand New Velk" });
            EXPECT_EQ (repaired.list ("updated"), juce::StringArray { "Super EQ Velk" });
            makeWrapper (home.components(), "Super EQ Velk.component", "AudioUnit:Effects/aufx,Sreq,Acme", "older engine");
        }
        else
        {
            EXPECT_EQ (repaired.list ("updated"), juce::StringArray { "Super EQ Velk" });
        }

        EXPECT_TRUE (temporaryFolders (home).isEmpty());
    }

    for (const auto& p : scan (Settings(), home / "none"))
        EXPECT_TRUE (p.installed) << p.name;
}

// A sync killed just before any step of a build (a logout, a crash): a wrapper that existed is, right
// after the kill, the old one or the new one, whole, also where the file system cannot exchange the
// two (the one moment between setting the old aside and moving the new in is then repaired by
// putting the old back). The next sync ends with a working, current wrapper and none of the sync's
// own leftovers, and reports what it did to the wrapper that was there before.
TEST (InstallerSyncProcesses, ASyncKilledAtAnyStepOfABuildIsRepairedByTheNext)
{
    enum class After { absent, old, fresh, setAside };
    const struct
    {
        bool existed;
        juce::StringArray faults;
        After after;                    // the wrapper's place right after the kill
        bool linked = false;            // the wrapper that existed is kept elsewhere and linked in
    } cases[] = {
        { false, { "kill:copy" }, After::absent },
        { false, { "kill:write" }, After::absent },
        { false, { "kill:sign" }, After::absent },
        { false, { "kill:move" }, After::absent },
        { true, { "kill:copy" }, After::old },
        { true, { "kill:write" }, After::old },
        { true, { "kill:sign" }, After::old },
        { true, { "kill:exchange" }, After::old },
        { true, { "kill:delete old" }, After::fresh },
        { true, { "fail:exchange", "kill:set aside" }, After::old },
        { true, { "fail:exchange", "kill:move" }, After::setAside },
        { true, { "fail:exchange", "kill:delete old" }, After::fresh },
        { true, { "kill:delete part#2" }, After::fresh },
        { true, { "kill:unlink" }, After::old, true },
        { true, { "kill:move" }, After::absent, true },
    };

    velk::test::TempFolder apps;
    const auto app = makeProbeApp (apps.get());
    const auto identifier = "AudioUnit:Effects/aufx,Sreq,Acme";

    for (const auto& c : cases)
    {
        const auto what = c.faults.joinIntoString (" ") + (c.linked ? " (replacing a link)" : c.existed ? " (replacing)" : " (new)");
        TestHome home;
        makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
        const auto wrapper = home.components() / "Super EQ Velk.component";
        const auto saved = home / "Saved/Super EQ Velk.component";

        if (c.linked)
            ASSERT_TRUE (makeWrapper (saved.getParentDirectory(), saved.getFileName(), identifier, "older engine").createSymbolicLink (wrapper, false));
        else if (c.existed)
            makeWrapper (home.components(), wrapper.getFileName(), identifier, "older engine");

        const auto savedBefore = contentsOf (saved);

        juce::StringArray arguments { "sync-fault" };
        arguments.addArray (c.faults);
        const auto killed = runProbe (app, {}, arguments);
        EXPECT_EQ (killed.exitCode, 0) << what << ": the framework reports a killed child as exit code 0";
        EXPECT_TRUE (killed.report.isVoid()) << what << ": the sync ran to its end";

        switch (c.after)
        {
            case After::absent:   EXPECT_FALSE (wrapper.exists()) << what; break;
            case After::old:      EXPECT_EQ (copyInfoOf (wrapper), std::make_pair (juce::String (identifier), juce::String ("older engine"))) << what; break;
            case After::fresh:    EXPECT_EQ (copyInfoOf (wrapper), std::make_pair (juce::String (identifier), engineFingerprint())) << what; break;
            case After::setAside: EXPECT_FALSE (wrapper.exists()) << what;
                                  EXPECT_EQ (copyInfoOf (home.components() / "Super EQ Velk.component.old").second, "older engine") << what; break;
        }

        if (c.after == After::fresh)
        {
            EXPECT_TRUE (wrapper.getChildFile ("Contents/_CodeSignature/CodeResources").existsAsFile()) << what;
        }

        const auto repaired = runProbe (app);
        ASSERT_EQ (repaired.exitCode, 0) << what;
        EXPECT_TRUE (repaired.list ("errors").isEmpty()) << what << ": " << repaired.list ("errors").joinIntoString ("; ");

        const auto name = juce::StringArray { "Super EQ Velk" };
        EXPECT_EQ (repaired.list ("created"), c.after == After::absent ? name : juce::StringArray()) << what;
        EXPECT_EQ (repaired.list ("updated"), c.after == After::old || c.after == After::setAside ? name : juce::StringArray()) << what;

        EXPECT_EQ (folderNames (home.components()), (juce::StringArray { "Eq.component", "Super EQ Velk.component" })) << what;
        EXPECT_EQ (copyInfoOf (wrapper), std::make_pair (juce::String (identifier), engineFingerprint())) << what;
        EXPECT_TRUE (wrapper.getChildFile ("Contents/_CodeSignature/CodeResources").existsAsFile()) << what;
        EXPECT_FALSE (wrapper.isSymbolicLink()) << what;
        EXPECT_EQ (contentsOf (saved), savedBefore) << what << ": what the link pointed to";
    }
}

// A sync killed at any point of deleting a stale wrapper (its plug-in uninstalled, the wrapper built
// by a real sync): right after the kill the wrapper's name holds the whole wrapper or nothing, never
// a part of it. The next sync leaves nothing of it, and once the plug-in is back its wrapper is
// built with no error. Every point: before the wrapper is set aside, before its deletion starts, and
// before each part of the deletion goes, until a sync runs to its end.
TEST (InstallerSyncProcesses, ASyncKilledAtAnyPointOfDeletingAStaleWrapperIsFinishedByTheNext)
{
    velk::test::TempFolder apps;
    const auto app = makeProbeApp (apps.get());
    const auto identifier = "AudioUnit:Effects/aufx,Ptch,Acme";
    const juce::StringArray wrappers { "Pitch Velk", "Super EQ Velk" };

    for (int point = 0;; ++point)
    {
        ASSERT_LT (point, 200) << "a sync that is killed at every point";
        const auto kill = point == 0 ? juce::String ("set aside stale")
                        : point == 1 ? juce::String ("delete stale")
                                     : "delete part#" + juce::String (point - 1);
        TestHome home;
        const auto installPitch = [&home] { makeComponent (home.components(), "Pitch.component", { plugin ("Pitch", "Ptch") }); };
        installPitch();
        makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
        ASSERT_EQ (runProbe (app).list ("created"), wrappers) << kill;

        const auto wrapper = home.components() / "Pitch Velk.component";
        const auto whole = contentsOf (wrapper);
        ASSERT_TRUE ((home.components() / "Pitch.component").deleteRecursively());

        const auto killed = runProbe (app, {}, { "sync-fault", "kill:" + kill });

        if (! killed.report.isVoid())
        {
            EXPECT_GE (point - 2, whole.size() - 1) << "a part of the wrapper had no point of its own";
            EXPECT_EQ (killed.list ("removed"), juce::StringArray { "Pitch Velk" });
            break;
        }

        const auto left = contentsOf (wrapper);
        EXPECT_TRUE (left == whole || left.isEmpty()) << kill << ": " << left.joinIntoString ("\n");

        const auto next = runProbe (app);
        ASSERT_EQ (next.exitCode, 0) << kill;
        EXPECT_TRUE (next.list ("errors").isEmpty()) << kill << ": " << next.list ("errors").joinIntoString ("; ");
        EXPECT_EQ (folderNames (home.components()), (juce::StringArray { "Eq.component", "Super EQ Velk.component" })) << kill;

        installPitch();
        const auto back = runProbe (app);
        EXPECT_TRUE (back.list ("errors").isEmpty()) << kill << ": " << back.list ("errors").joinIntoString ("; ");
        EXPECT_EQ (back.list ("created"), juce::StringArray { "Pitch Velk" }) << kill;
        EXPECT_EQ (copyInfoOf (wrapper), std::make_pair (juce::String (identifier), engineFingerprint())) << kill;
        EXPECT_TRUE (wrapper.getChildFile ("Contents/_CodeSignature/CodeResources").existsAsFile()) << kill;
    }
}

// A home on a file system too small for the engine's copy (a tmpfs of its own, mounted in a mount
// namespace of the sync's own, so that it goes with the process and two test runs never share one):
// the build fails naming the cause, its partial copy is removed at once, so the summary line reaches
// the log, and a wrapper that was there stays whole.
TEST (InstallerSyncProcesses, AFullDiskFailsTheBuildAndLeavesNoPartialCopy)
{
    velk::test::TempFolder apps, work;
    const auto app = makeProbeApp (apps.get());

    // An engine larger than the file system, through a file the signature does not look at.
    const auto padding = app.getChildFile ("Contents/Resources/Velk Engine.component/Contents/Resources/padding");
    padding.getParentDirectory().createDirectory();
    ASSERT_EQ (runProgram ({ "truncate", "-s", "4M", padding.getFullPathName() }), 0);
    ASSERT_EQ (runProgram ({ "dd", "if=/dev/urandom", "of=" + padding.getFullPathName(), "bs=64k", "count=64", "conv=notrunc", "status=none" }), 0);

    // The home to copy onto the small file system: a new plug-in and an outdated wrapper of another.
    const auto prepared = work / "prepared";
    const auto components = prepared / "Library/Audio/Plug-Ins/Components";
    makeComponent (components, "Eq.component", { plugin ("Super EQ", "Sreq") });
    makeComponent (components, "Comp.component", { plugin ("Comp", "Cmpr") });
    makeWrapper (components, "Comp Velk.component", "AudioUnit:Effects/aufx,Cmpr,Acme", "older engine");

    const auto small = work / "small";
    const auto out = work / "out";
    small.createDirectory();
    out.createDirectory();

    // In the namespace: mount, copy the home in, sync, and copy out what the test looks at.
    const juce::StringArray command { "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "set -e\n"
        "mount -t tmpfs -o size=2m velk-test \"$1\"\n"
        "cp -a \"$2/.\" \"$1/\"\n"
        "VELK_TEST_HOME=\"$1\" \"$4\" sync > \"$3/report.json\"\n"
        "(cd \"$1\" && find . | sort) > \"$3/files\"\n"
        "cp -a \"$1/Library\" \"$3/\"\n",
        "sh", small.getFullPathName(), prepared.getFullPathName(), out.getFullPathName(), probeExecutable (app).getFullPathName() };

    juce::String output;
    ASSERT_EQ (runProgram (velk::test::failingOnSignal (command), &output), 0) << output;
    EXPECT_TRUE (folderNames (small).isEmpty()) << "the file system went with the namespace";

    ProbeResult result;
    result.report = juce::JSON::parse ((out / "report.json").loadFileAsString());
    const auto errors = result.list ("errors");
    ASSERT_EQ (errors.size(), 2) << juce::JSON::toString (result.report);

    for (const auto* name : { "Comp Velk", "Super EQ Velk" })
        EXPECT_TRUE (errors.contains (juce::String (name) + ": could not copy the engine: No space left on device")) << errors.joinIntoString ("; ");

    EXPECT_TRUE (result.list ("created").isEmpty() && result.list ("updated").isEmpty());

    const auto files = juce::StringArray::fromLines ((out / "files").loadFileAsString().trim());
    EXPECT_FALSE (files.joinIntoString ("\n").contains (".tmp")) << files.joinIntoString ("\n");
    EXPECT_FALSE (files.contains ("./Library/Audio/Plug-Ins/Components/Super EQ Velk.component"));

    const auto kept = out / "Library/Audio/Plug-Ins/Components/Comp Velk.component";
    EXPECT_EQ (copyInfoOf (kept).second, "older engine");

    const auto log = (out / "Library/Logs/Velk/Velk-app.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("ERRORES: ") && log.contains ("No space left on device")) << log;
}

// A deletion of one of the sync's own folders that cannot finish (here a part of it is a mount
// point, in a mount namespace of the sync's own, so that it goes with the process): what remains,
// the old wrapper's Info.plist already gone, still bears the build mark, so the next sync finishes
// the deletion and builds the wrapper, rather than taking the remains for something of the user's.
TEST (InstallerSyncProcesses, AFolderOfTheSyncsThatCouldNotBeDeletedIsStillKnownAsItsOwn)
{
    TestHome home;
    velk::test::TempFolder apps;
    const auto app = makeProbeApp (apps.get());
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });

    // The old wrapper that an exchange left under the temporary name.
    const auto leftover = makeWrapper (home.components(), "Super EQ Velk.component.tmp", "AudioUnit:Effects/aufx,Sreq,Acme", "older engine");
    const auto busy = leftover.getChildFile ("Contents/Busy");
    busy.createDirectory();

    const juce::StringArray command { "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "set -e\n"
        "mount -t tmpfs velk-test \"$1\"\n"
        "\"$2\" sync\n",
        "sh", busy.getFullPathName(), probeExecutable (app).getFullPathName() };

    juce::String output;
    ASSERT_EQ (runProgram (velk::test::failingOnSignal (command), &output), 0) << output;
    ProbeResult stopped;
    stopped.report = juce::JSON::parse (output);
    EXPECT_EQ (stopped.list ("errors"), juce::StringArray { "Super EQ Velk: could not copy the engine: File exists" }) << output;

    EXPECT_FALSE (leftover.getChildFile ("Contents/Info.plist").exists());
    EXPECT_TRUE (buildMarkOf (leftover).existsAsFile());

    const auto next = runProbe (app);
    ASSERT_EQ (next.exitCode, 0);
    EXPECT_TRUE (next.list ("errors").isEmpty()) << next.list ("errors").joinIntoString ("; ");
    EXPECT_EQ (next.list ("created"), juce::StringArray { "Super EQ Velk" });
    EXPECT_EQ (folderNames (home.components()), (juce::StringArray { "Eq.component", "Super EQ Velk.component" }));
}

// The lock belongs to one user: a sync of another user (another home folder) neither waits for it
// nor is stopped by it, while a second sync of the same user waits (TwoSyncsAtOnceTakeTurnsOnTheLock).
TEST (InstallerSyncProcesses, SyncsOfTwoUsersDoNotShareTheLock)
{
    velk::test::TempFolder apps, userA, userB, homeA, homeB;
    const auto app = makeProbeApp (apps.get());

    for (const auto* home : { &homeA, &homeB })
        makeComponent (home->get() / "Library/Audio/Plug-Ins/Components", "Eq.component", { plugin ("Super EQ", "Sreq") });

    const auto environmentOf = [] (const velk::test::TempFolder& user, const velk::test::TempFolder& home) {
        return juce::StringArray { "HOME=" + user.get().getFullPathName(), "VELK_TEST_HOME=" + home.get().getFullPathName() };
    };

    PausedProbe first (app, apps / "control", environmentOf (userA, homeA));
    EXPECT_TRUE (syncLockFile().getFullPathName().startsWith (juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName()));

    juce::ChildProcess other;
    ASSERT_TRUE (other.start (probeCommand (app, { "sync" }, environmentOf (userB, homeB))));
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return ! other.isRunning(); }, childProgramBoundMs))
        << "the other user's sync waited for this user's lock";

    const auto a = first.finish();
    EXPECT_EQ (a.list ("created"), juce::StringArray { "Super EQ Velk" });

    const auto output = other.readAllProcessOutput();
    ASSERT_TRUE (other.waitForProcessToFinish (childProgramBoundMs));
    ProbeResult b;
    b.report = juce::JSON::parse (output);
    EXPECT_EQ (b.list ("created"), juce::StringArray { "Super EQ Velk" }) << output;
    EXPECT_TRUE ((userB / "Library/Caches/com.corvane.velk.sync").existsAsFile());
}

// Whatever stands at the lock's place so that the lock cannot be taken, the sync does nothing and
// says so: never a sync without the lock.
TEST (InstallerSyncProcesses, ALockThatCannotBeTakenMeansNoSync)
{
    using velk::test::SpecialFile;
    const SpecialFile kinds[] = { SpecialFile::folder, SpecialFile::fifo, SpecialFile::linkToNull };

    for (const auto kind : kinds)
    {
        TestHome home;
        velk::test::TempFolder apps, user;
        const auto app = makeProbeApp (apps.get());
        makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });

        const auto lockFile = user / "Library/Caches/com.corvane.velk.sync";
        ASSERT_TRUE (velk::test::makeSpecialFile (lockFile, kind));

        const auto result = runProbe (app, { "HOME=" + user.get().getFullPathName() });
        ASSERT_EQ (result.exitCode, 0) << velk::test::describe (kind);

        const auto expected = "Sync lock could not be taken: " + lockFile.getFullPathName();
        EXPECT_EQ (result.list ("errors"), juce::StringArray { expected }) << velk::test::describe (kind);
        EXPECT_TRUE (result.list ("created").isEmpty()) << velk::test::describe (kind);
        EXPECT_EQ (result.report["runs"].size(), 0);
        EXPECT_FALSE ((home.components() / "Super EQ Velk.component").exists());
        EXPECT_EQ (home.logMessages(), juce::StringArray { expected });
    }
}

// The application bundle carries everything a sync starts: a copy of it elsewhere (as after the user
// moved it, or the build folder moved) builds wrappers with the tools inside that copy.
TEST (InstallerSyncProcesses, AMovedBundleSyncsWithTheToolsItCarries)
{
    using velk::tools::Tool;
    for (const auto tool : { Tool::xattr, Tool::codesign, Tool::killall, Tool::launchctl })
        EXPECT_EQ (::access (velk::tools::pathOf (tool, juce::File (VELK_APP_BUNDLE)).toRawUTF8(), X_OK), 0)
            << velk::tools::pathOf (tool, juce::File (VELK_APP_BUNDLE));

    TestHome home;
    velk::test::TempFolder apps;
    const auto app = makeProbeApp (apps / "Moved");
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });

    const auto result = runProbe (app);
    ASSERT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.list ("created"), juce::StringArray { "Super EQ Velk" }) << juce::JSON::toString (result.report);
    EXPECT_TRUE ((home.components() / "Super EQ Velk.component/Contents/_CodeSignature/CodeResources").existsAsFile());

    const auto* runs = result.report["runs"].getArray();
    ASSERT_NE (runs, nullptr);
    EXPECT_EQ (runs->size(), 3);

    for (const auto& call : *runs)
        EXPECT_TRUE (call[0].toString().startsWith (app.getChildFile (velk::tools::standinFolder).getFullPathName() + "/"))
            << call[0].toString();
}

// The engine fingerprint is computed once per process: a template replaced while the process runs
// is noticed by the next process only.
TEST (InstallerSyncProcesses, TheEngineFingerprintIsComputedOncePerProcess)
{
    velk::test::TempFolder apps;
    const auto app = makeProbeApp (apps.get());

    juce::StringArray fingerprints;

    for (int process = 0; process < 2; ++process)
    {
        juce::String output;
        ASSERT_EQ (runProgram ({ probeExecutable (app).getFullPathName(), "fingerprint" }, &output), 0) << output;
        fingerprints.addLines (output.trim());
    }

    ASSERT_EQ (fingerprints.size(), 4) << fingerprints.joinIntoString (" ");
    EXPECT_EQ (fingerprints[0].length(), 32);
    EXPECT_EQ (fingerprints[1], fingerprints[0]) << "the second call in a process computed it anew";
    EXPECT_NE (fingerprints[2], fingerprints[0]) << "a new process sees the changed template";
    EXPECT_EQ (fingerprints[3], fingerprints[2]);
}

// The program's lock is never waited for: a second taker learns that the lock is held elsewhere (the
// program then ends), which a lock that cannot be taken at all never claims (the program then runs).
// Two descriptors of one file exclude each other as two processes do.
TEST (InstallerUserLock, WithoutWaitingItTellsHeldElsewhereFromUnavailable)
{
    using velk::test::SpecialFile;
    TestHome home;
    EXPECT_EQ (instanceLockFile(), home / "Library/Caches/com.corvane.velk.instance");

    {
        const UserLock first (instanceLockFile(), UserLock::Wait::never);
        EXPECT_EQ (first.outcome(), UserLock::Outcome::held);
        const UserLock second (instanceLockFile(), UserLock::Wait::never);
        EXPECT_EQ (second.outcome(), UserLock::Outcome::heldElsewhere);
    }

    // Released with its holder.
    EXPECT_EQ (UserLock (instanceLockFile(), UserLock::Wait::never).outcome(), UserLock::Outcome::held);

    for (const auto kind : { SpecialFile::folder, SpecialFile::fifo, SpecialFile::linkToNull })
    {
        velk::test::TempFolder other;
        const auto file = other / "Library/Caches/lock";
        ASSERT_TRUE (velk::test::makeSpecialFile (file, kind));
        EXPECT_EQ (UserLock (file, UserLock::Wait::never).outcome(), UserLock::Outcome::unavailable) << velk::test::describe (kind);
    }
}
