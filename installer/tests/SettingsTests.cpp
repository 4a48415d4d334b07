#include "InstallerTestSupport.h"

using namespace velk::installer;
using velk::installer::test::TestHome;

namespace
{
juce::File settingsFile (const TestHome& home)
{
    return home / "Library/Application Support/Velk/settings.json";
}

juce::String bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()), (int) block.getSize());
}
}

TEST (InstallerPaths, HomeFollowsTheTestVariableUnlessItIsEmpty)
{
    {
        TestHome home;
        EXPECT_EQ (velk::installer::home(), home.get());

        Settings settings;
        settings.save();
        log ("x");
        EXPECT_TRUE (settingsFile (home).existsAsFile());
        EXPECT_TRUE (home.logFile().existsAsFile());
    }

    ::setenv ("VELK_TEST_HOME", "", 1);
    EXPECT_EQ (velk::installer::home(), juce::File::getSpecialLocation (juce::File::userHomeDirectory));
    ::unsetenv ("VELK_TEST_HOME");
}

TEST (InstallerPaths, AppBundleIsTheNearestEnclosingAppFolderOrTheRoot)
{
    const struct { const char* executable; const char* bundle; } cases[] = {
        { "/Applications/Velk for Live.app/Contents/MacOS/Velk for Live", "/Applications/Velk for Live.app" },
        { "/Applications/Velk for Live.app/Contents/Helpers/VelkScanner", "/Applications/Velk for Live.app" },
        { "/opt/Outer.app/Inner.APP/Contents/x86_64-linux/tool", "/opt/Outer.app/Inner.APP" },
        { "/usr/local/bin/VelkScanner", "/" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (appBundleAbove (juce::File (c.executable)).getFullPathName(), juce::String (c.bundle)) << c.executable;

    EXPECT_EQ (appBundle().getFileName(), "VelkInstallerTests.app");
}

TEST (InstallerSettings, SavesTheExactFourAndSevenLineFiles)
{
    TestHome home;

    Settings settings;
    settings.save();
    EXPECT_EQ (bytesOf (settingsFile (home)), "{\r\n  \"automatic\": true,\r\n  \"disabled\": []\r\n}");

    settings.automatic = false;
    settings.disabled = { "AudioUnit:Effects/aufx,Abcd,Mnfr", "AudioUnit:Synths/aumu,Qu\"o,\\bs " };
    settings.save();
    EXPECT_EQ (bytesOf (settingsFile (home)),
               "{\r\n"
               "  \"automatic\": false,\r\n"
               "  \"disabled\": [\r\n"
               "    \"AudioUnit:Effects/aufx,Abcd,Mnfr\",\r\n"
               "    \"AudioUnit:Synths/aumu,Qu\\\"o,\\\\bs \"\r\n"
               "  ]\r\n"
               "}");
}

TEST (InstallerSettings, WritesTextAsUtf8WithEscapesOnlyForQuotesBackslashesAndControls)
{
    TestHome home;

    Settings settings;
    settings.disabled = { juce::String (juce::CharPointer_UTF8 ("AudioUnit:\xce\xb1\xce\xb2\tx\x01")) };
    settings.save();

    EXPECT_EQ (bytesOf (settingsFile (home)),
               juce::String (juce::CharPointer_UTF8 ("{\r\n  \"automatic\": true,\r\n  \"disabled\": [\r\n"
                                                     "    \"AudioUnit:\xce\xb1\xce\xb2\\tx\\u0001\"\r\n  ]\r\n}")));
    EXPECT_EQ (Settings::load().disabled, settings.disabled);
}

TEST (InstallerSettings, LoadGivesDefaultsForMissingInvalidAndForeignFiles)
{
    const struct { const char* content; bool automatic; juce::StringArray disabled; } cases[] = {
        { nullptr, true, {} },
        { "", true, {} },
        { "[false, \"x\"]", true, {} },
        { "\"automatic\"", true, {} },
        { "{\"automatic\": false, ", true, {} },
        { "not json at all", true, {} },
        { "{\"automatic\": false}", false, {} },
        { "{\"disabled\": \"AudioUnit:x\"}", true, {} },
        { "{\"disabled\": [1, \"x\"], \"other\": 3}", true, { "1", "x" } },
        { "{\"automatic\": 0, \"disabled\": []}", false, {} },
        { "{\"automatic\": true, \"disabled\": [\"b\", \"a\", \"b\"]}", true, { "b", "a", "b" } },
    };

    for (const auto& c : cases)
    {
        TestHome home;

        if (c.content != nullptr)
        {
            settingsFile (home).getParentDirectory().createDirectory();
            settingsFile (home).replaceWithText (c.content);
        }

        const auto settings = Settings::load();
        EXPECT_EQ (settings.automatic, c.automatic) << (c.content ? c.content : "(no file)");
        EXPECT_EQ (settings.disabled, c.disabled) << (c.content ? c.content : "(no file)");
    }
}

// Files that would crash or exhaust the framework's parsers: they read as no settings at all.
TEST (InstallerSettings, HostileFilesGiveDefaults)
{
    const std::string cases[] = {
        "{\"automatic\": false, \"disabled\": [\"caf\xe9\"]}",                      // not UTF-8
        "{\"automatic\": false, \"x\": \"\xf0\x9f\"}",                             // cut-off sequence
        "{\"automatic\": false, \"x\": " + std::string (100000, '[') + "}",          // deep nesting
        "{\"automatic\": false, \"x\": 123456789012345678901234567890}",            // integer overflow
        "{\"automatic\": false, \"x\": \"" + std::string (2 * 1024 * 1024, 'a') + "\"}", // far too large
    };

    for (const auto& content : cases)
    {
        TestHome home;
        settingsFile (home).getParentDirectory().createDirectory();
        settingsFile (home).replaceWithData (content.data(), content.size());

        const auto settings = Settings::load();
        EXPECT_TRUE (settings.automatic) << content.substr (0, 60);
        EXPECT_TRUE (settings.disabled.isEmpty());
    }
}

// A settings file that is not a regular file reads as no settings at once: a FIFO without a writer
// does not block, a link to an endless device is not read on.
TEST (InstallerSettings, SpecialFilesGiveDefaultsAtOnce)
{
    using velk::test::SpecialFile;
    const SpecialFile kinds[] = { SpecialFile::fifo, SpecialFile::linkToZero, SpecialFile::linkToNull, SpecialFile::folder };

    for (const auto kind : kinds)
    {
        TestHome home;
        ASSERT_TRUE (velk::test::makeSpecialFile (settingsFile (home), kind));

        Settings settings;
        settings.automatic = false;
        EXPECT_TRUE (velk::test::returnsWithin (5000, [&] { settings = Settings::load(); }, { settingsFile (home) }))
            << velk::test::describe (kind) << " blocked or exhausted the reader";
        EXPECT_TRUE (settings.automatic) << velk::test::describe (kind);
    }
}

TEST (InstallerSettings, LoadReturnsWhatSaveWrote)
{
    TestHome home;

    Settings settings;
    settings.automatic = false;
    settings.disabled = { "AudioUnit:Effects/aufx,Abcd,Mnfr", "AudioUnit:Generators/augn,Gen ,X   ", "" };
    settings.save();

    const auto loaded = Settings::load();
    EXPECT_EQ (loaded.automatic, settings.automatic);
    EXPECT_EQ (loaded.disabled, settings.disabled);

    // The replacement leaves no temporary file beside the settings.
    EXPECT_EQ (home.allFiles(), juce::StringArray { "Library/Application Support/Velk/settings.json" });
}

// Local time, year first, every field with its leading zeros, on the 24-hour clock.
TEST (InstallerLog, TimeStampsAsATable)
{
    const struct { int year, month, day, hours, minutes, seconds; const char* stamp; } cases[] = {
        { 2026, 3, 7, 9, 5, 3, "2026-03-07 09:05:03  " },
        { 2026, 1, 1, 0, 0, 7, "2026-01-01 00:00:07  " },
        { 2026, 6, 15, 12, 0, 0, "2026-06-15 12:00:00  " },
        { 2026, 6, 15, 13, 4, 5, "2026-06-15 13:04:05  " },
        { 2026, 12, 31, 23, 59, 59, "2026-12-31 23:59:59  " },
    };

    for (const auto& c : cases)
        EXPECT_EQ (logTimeStamp (juce::Time (c.year, c.month - 1, c.day, c.hours, c.minutes, c.seconds, 0, true)), c.stamp);
}

TEST (InstallerLog, AppendsTimeStampedLinesWithCrLf)
{
    TestHome home;

    const auto before = juce::Time::getCurrentTime();
    log ("primera");
    log ("dos\nlineas");
    log ("ya\r\ncon CR LF");

    const auto text = home.logFile().loadFileAsString();
    juce::StringArray lines;
    lines.addTokens (text, "\n", "");
    ASSERT_EQ (lines.size(), 6);
    EXPECT_EQ (lines[5], "");   // the file ends with a line end

    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE (lines[i].endsWith ("\r")) << i;

    // The time of writing and the message; continuation lines carry no time.
    const auto after = juce::Time::getCurrentTime();
    const auto stamp = lines[0].substring (0, 21);
    EXPECT_TRUE (stamp == logTimeStamp (before) || stamp == logTimeStamp (after)) << stamp;
    EXPECT_EQ (lines[0].substring (21), "primera\r");
    EXPECT_EQ (lines[1].substring (21), "dos\r");
    EXPECT_EQ (lines[2], "lineas\r");
    EXPECT_EQ (lines[3].substring (21), "ya\r");
    EXPECT_EQ (lines[4], "con CR LF\r");
    EXPECT_FALSE (text.contains ("\r\r"));
}
