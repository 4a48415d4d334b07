// The real scanner program, run from the application bundle laid out in the build tree against a
// test home. Each run takes its fixed pauses (3 s, and 20 s more when automatic detection is on).
#include "InstallerTestSupport.h"

using namespace velk::installer;
using namespace velk::installer::test;

namespace
{
juce::File scannerProgram()
{
    return juce::File (VELK_APP_BUNDLE).getChildFile ("Contents/Helpers/VelkScanner");
}

Entry plugin (const juce::String& name, const juce::String& subtype)
{
    Entry entry;
    entry.name = "Acme: " + name;
    entry.subtype = subtype;
    return entry;
}

void saveSettings (bool automatic)
{
    Settings settings;
    settings.automatic = automatic;
    settings.save();
}

int countStartingWith (const juce::StringArray& lines, const juce::String& start)
{
    int count = 0;

    for (const auto& line : lines)
        if (line.startsWith (start))
            ++count;

    return count;
}

juce::File userLibrary (const TestHome& home) { return home / "Music/Ableton/User Library"; }

// Starts the scanner with automatic detection on, one plug-in and the user library folder, and waits
// for its first sync. Fails fatally when it does not start or sync: call it inside
// ASSERT_NO_FATAL_FAILURE.
void startUntilTheFirstSync (const TestHome& home, juce::ChildProcess& scanner)
{
    saveSettings (true);
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
    userLibrary (home).createDirectory();

    ASSERT_TRUE (scanner.start (juce::StringArray { scannerProgram().getFullPathName() }));
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return countStartingWith (home.logMessages(), "Sincronizacion.") == 1; },
                                                velk::test::childProgramBoundMs));
}
}

TEST (Scanner, WithAutomaticOffItExitsTouchingNothing)
{
    TestHome home;
    ASSERT_TRUE (scannerProgram().existsAsFile());
    saveSettings (false);
    makeComponent (home.components(), "Eq.component", { plugin ("Super EQ", "Sreq") });
    userLibrary (home).createDirectory();
    const auto before = home.allFiles();

    juce::String output;
    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_EQ (runProgram ({ scannerProgram().getFullPathName() }, &output), 0);
    const auto elapsed = juce::Time::getMillisecondCounter() - start;

    EXPECT_GE (elapsed, 2900u);   // it waits its first pause before reading the settings
    EXPECT_TRUE (output.isEmpty()) << output;
    EXPECT_EQ (home.allFiles(), before);
}

TEST (Scanner, WithAutomaticOnItSyncsTwiceAndInstallsTheScript)
{
    TestHome home;
    const auto library = userLibrary (home);
    juce::ChildProcess scanner;
    ASSERT_NO_FATAL_FAILURE (startUntilTheFirstSync (home, scanner));

    // After the first sync, a new plug-in appears; the second sync builds its wrapper too.
    EXPECT_TRUE ((home.components() / "Super EQ Velk.component").isDirectory());
    EXPECT_FALSE (library.getChildFile ("Remote Scripts").exists());
    makeComponent (home.components(), "Later.component", { plugin ("Later", "Latr") });

    // Its end first, within the bound; reading the output would wait without one. It writes nothing.
    ASSERT_TRUE (scanner.waitForProcessToFinish (velk::test::childProgramBoundMs));
    const auto output = scanner.readAllProcessOutput();
    EXPECT_EQ (scanner.getExitCode(), 0u);
    EXPECT_TRUE (output.isEmpty()) << output;

    EXPECT_EQ (home.logMessages(), (juce::StringArray {
        "Sincronizacion. Creados: Super EQ Velk. Actualizados: . Borrados: ",
        "Sincronizacion. Creados: Later Velk. Actualizados: . Borrados: ",
        "Script Velk instalado o actualizado en " + library.getChildFile ("Remote Scripts/Velk").getFullPathName() }));
    EXPECT_TRUE (library.getChildFile ("Remote Scripts/Velk/__init__.py").existsAsFile());
    EXPECT_FALSE ((home / "Library/LaunchAgents").exists());   // the scanner never writes the agent
}

TEST (Scanner, SwitchedOffDuringThePauseItStopsAfterTheFirstSync)
{
    TestHome home;
    const auto library = userLibrary (home);
    juce::ChildProcess scanner;
    ASSERT_NO_FATAL_FAILURE (startUntilTheFirstSync (home, scanner));

    saveSettings (false);
    makeComponent (home.components(), "Later.component", { plugin ("Later", "Latr") });

    ASSERT_TRUE (scanner.waitForProcessToFinish (velk::test::childProgramBoundMs));
    EXPECT_EQ (scanner.getExitCode(), 0u);
    EXPECT_EQ (home.logMessages().size(), 1);
    EXPECT_FALSE ((home.components() / "Later Velk.component").exists());
    EXPECT_FALSE (library.getChildFile ("Remote Scripts").exists());
}

TEST (Scanner, ApplicationBundleIsLaidOutWhereTheInstallerLooks)
{
    const juce::File app (VELK_APP_BUNDLE);
    const auto contents = app.getChildFile ("Contents");

    const auto info = velk::plist::read (contents.getChildFile ("Info.plist"));
    EXPECT_EQ (info.getProperty ("CFBundleExecutable", {}).toString(), "Velk for Live");
    EXPECT_TRUE (contents.getChildFile ("Helpers/VelkScanner").existsAsFile());
    EXPECT_EQ (appBundleAbove (contents.getChildFile ("Helpers/VelkScanner")), app);

    // The engine template: an Info.plist with an effect component entry, and the executable it names.
    const auto engine = contents.getChildFile ("Resources/Velk Engine.component");
    const auto engineInfo = velk::plist::read (engine.getChildFile ("Contents/Info.plist"));
    const auto* components = engineInfo.getProperty ("AudioComponents", {}).getArray();
    ASSERT_NE (components, nullptr);
    ASSERT_FALSE (components->isEmpty());
    EXPECT_EQ ((*components)[0].getProperty ("type", {}).toString(), "aufx");
    const auto executable = engine.getChildFile ("Contents/x86_64-linux")
                                  .getChildFile (engineInfo.getProperty ("CFBundleExecutable", {}).toString());
    ASSERT_TRUE (executable.existsAsFile());

    // Without debug information, which every wrapper would copy and sign for nothing.
    juce::String sections;
    ASSERT_EQ (runProgram ({ "readelf", "--section-headers", "--wide", executable.getFullPathName() }, &sections), 0) << sections;
    EXPECT_TRUE (sections.contains (".text")) << sections;
    EXPECT_FALSE (sections.contains (".debug_")) << sections;

    // The control-surface script, exactly the shipped *.py files.
    const auto scripts = contents.getChildFile ("Resources/RemoteScript/Velk");
    EXPECT_TRUE (scripts.getChildFile ("__init__.py").existsAsFile());
    EXPECT_EQ (scripts.findChildFiles (juce::File::findFiles, false, "*.py").size(),
               velk::test::sourceRoot().getChildFile ("app/RemoteScript/Velk").findChildFiles (juce::File::findFiles, false, "*.py").size());

    const auto notices = contents.getChildFile ("Resources/Third-Party Notices.txt").loadFileAsString();

    for (const auto* text : { "JUCE", "GNU GENERAL PUBLIC LICENSE", "Work Sans", "SIL OPEN FONT LICENSE", "libplist",
                              "GNU LESSER GENERAL PUBLIC LICENSE" })
        EXPECT_TRUE (notices.contains (text)) << text;
}
