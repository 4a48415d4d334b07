#include "InstallerTestSupport.h"

#include "ChildTools.h"

#include <unistd.h>

using namespace velk::installer;
using namespace velk::installer::test;

namespace
{
juce::File agentFile (const TestHome& home)
{
    return home / "Library/LaunchAgents/com.corvane.velk.watcher.plist";
}

juce::String launchctlPath() { return toolPath (velk::tools::Tool::launchctl); }
// The domain uses the real uid, as launchctl's gui/<uid> form needs.
const juce::String domain = "gui/" + juce::String ((int) ::getuid());
}

TEST (InstallerLoginAgent, SwitchingOnWritesTheAgentAndLoadsIt)
{
    TestHome home;
    RecordingRunner runner;
    runner.fake (launchctlPath(), true);

    setAutomatic (true);

    const auto file = agentFile (home);
    // Bootout comes before bootstrap, so switching on again first unloads whatever is loaded.
    const std::vector<juce::StringArray> expected {
        { launchctlPath(), "bootout", domain + "/com.corvane.velk.watcher" },
        { launchctlPath(), "bootstrap", domain, file.getFullPathName() },
    };
    EXPECT_EQ (runner.calls(), expected);
    EXPECT_EQ (home.logMessages(), juce::StringArray { "Modo automatico prendido" });

    const auto agent = readWithPlistlib (file);
    ASSERT_TRUE (agent.isObject());
    EXPECT_EQ (juce::JSON::toString (agent, true),
               juce::JSON::toString (juce::JSON::parse (
                   "{\"Label\": \"com.corvane.velk.watcher\", "
                   "\"ProgramArguments\": [" + juce::JSON::toString (appBundle().getChildFile ("Contents/Helpers/VelkScanner").getFullPathName()) + "], "
                   "\"WatchPaths\": [\"/Library/Audio/Plug-Ins/Components\", " + juce::JSON::toString (home.components().getFullPathName()) + "], "
                   "\"ThrottleInterval\": 10, \"ProcessType\": \"Background\"}"), true));

    // ThrottleInterval is an integer in the file, not a real or a string.
    EXPECT_TRUE (file.loadFileAsString().contains ("<key>ThrottleInterval</key>"));
    EXPECT_TRUE (file.loadFileAsString().fromFirstOccurrenceOf ("<key>ThrottleInterval</key>", false, false).trim().startsWith ("<integer>10</integer>"));

    // Again: unloaded and loaded once more, the file rewritten.
    file.replaceWithText ("stale");
    setAutomatic (true);
    // Two calls for each of the two switches on.
    EXPECT_EQ (runner.calls().size(), 4u);
    EXPECT_TRUE (readWithPlistlib (file).isObject());
}

TEST (InstallerLoginAgent, AFailedBootstrapIsNotedInTheLog)
{
    TestHome home;
    RecordingRunner runner;   // the real stand-in: there is no launchd here, and it says so

    setAutomatic (true);
    EXPECT_EQ (runner.calls().size(), 2u);
    EXPECT_TRUE (agentFile (home).existsAsFile());
    EXPECT_EQ (home.logMessages(), juce::StringArray { "Modo automatico prendido (launchctl no respondio OK)" });
}

TEST (InstallerLoginAgent, SwitchingOffUnloadsAndDeletesTheAgent)
{
    TestHome home;
    RecordingRunner runner;
    runner.fake (launchctlPath(), true);

    setAutomatic (true);
    setAutomatic (false);
    EXPECT_FALSE (agentFile (home).exists());

    // Off again with nothing loaded: the bootout still runs, and fails quietly.
    runner.fake (launchctlPath(), false, "Boot-out failed: 3: No such process");
    setAutomatic (false);

    const auto bootout = juce::StringArray { launchctlPath(), "bootout", domain + "/com.corvane.velk.watcher" };
    // Bootout and bootstrap from switching on, then one bootout for each of the two switches off.
    EXPECT_EQ (runner.calls(), (std::vector<juce::StringArray> { bootout, { launchctlPath(), "bootstrap", domain, agentFile (home).getFullPathName() }, bootout, bootout }));
    // Each switch off is logged, even when its bootout failed.
    EXPECT_EQ (home.logMessages(), (juce::StringArray { "Modo automatico prendido", "Modo automatico apagado", "Modo automatico apagado" }));
}
