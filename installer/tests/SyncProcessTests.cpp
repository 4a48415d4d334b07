// Syncs in child processes: the inter-process lock, a sync killed in the middle of a build, and the
// cases that need an application bundle other than the test program's.
#include "InstallerTestSupport.h"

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

ProbeResult runProbe (const juce::File& app, const juce::StringArray& environment = {})
{
    ProbeResult result;
    juce::String output;
    result.exitCode = runProgram (probeCommand (app, { "sync" }, environment), &output);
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
