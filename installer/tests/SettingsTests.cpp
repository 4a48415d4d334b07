#include "InstallerTestSupport.h"

#include <functional>
#include <iterator>

#include <sys/stat.h>

#include "SafeText.h"
#include "TestSupport.h"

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
        // Texts take the framework's words and whole numbers, read without its own int reading,
        // which is undefined beyond the range of int.
        { "{\"automatic\": \"no\"}", false, {} },
        { "{\"automatic\": \"Yes\"}", true, {} },
        { "{\"automatic\": \"0\"}", false, {} },
        { "{\"automatic\": \"-2147483648\"}", true, {} },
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

// An identifier as it arrives in a "plugin" event of the page: the page's JSON text (what a
// browser's JSON.stringify writes; a lone surrogate becomes the escape "\ud800") read as the bridge
// reads it.
juce::String identifierFromPage (const char* jsonString)
{
    const auto event = velk::text::parseJson (juce::String ("{\"type\":\"plugin\",\"id\":") + jsonString + ",\"on\":false}");
    EXPECT_TRUE (event.isObject()) << jsonString;
    return event["id"].toString();
}

// Save never writes what load would refuse: an identifier that is not valid text or is longer than
// an identifier may be, or a file past load's limit, is not written, and the file on disk stays.
TEST (InstallerSettings, SaveNeverWritesWhatLoadRefuses)
{
    const auto longest = juce::String::fromUTF8 ("AudioUnit:Generators/") + juce::String::repeatedString (juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5"), 26)
                         + "123";   // 21 + 26 * 4 + 3 = 128 bytes
    ASSERT_EQ (longest.getNumBytesAsUTF8(), maxIdentifierBytes) << "the fixture should be exactly at the bound";

    juce::StringArray thousands;
    for (int i = 0; i < 9000; ++i)
        thousands.add ("AudioUnit:Effects/aufx," + juce::String (i).paddedLeft ('0', 4) + "," + juce::String::repeatedString ("m", 100));

    struct Case { const char* name; juce::StringArray disabled; bool saved; };
    const Case cases[] = {
        { "an identifier of the scan", { "AudioUnit:Effects/aufx,Abcd,Mnfr" }, true },
        { "a character beyond the 16-bit range from the page", { identifierFromPage ("\"AudioUnit:Effects/aufx,\xf0\x9f\x8e\xb5,Mnfr\"") }, true },
        // Not what a browser writes; the framework's reader keeps the two halves apart.
        { "an escaped pair of surrogates", { identifierFromPage (R"("AudioUnit:Effects/aufx,\ud83c\udfb5,Mnfr")") }, false },
        { "an identifier at the bound", { longest }, true },
        { "a lone surrogate from the page", { "AudioUnit:Effects/aufx,Abcd,Mnfr", identifierFromPage (R"("\ud800")") }, false },
        { "a lone low surrogate from the page", { identifierFromPage (R"("AudioUnit:\udc00")") }, false },
        { "a byte past the bound", { longest + "x" }, false },
        { "two identifiers of 600 KB", { juce::String::repeatedString ("a", 600000), juce::String::repeatedString ("b", 600000) }, false },
        { "more identifiers than fit in what load reads", thousands, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestHome home;
        Settings earlier;
        earlier.automatic = false;
        earlier.disabled = { "AudioUnit:Effects/aufx,Kept,Mnfr" };
        ASSERT_TRUE (earlier.save());

        Settings settings;
        settings.disabled = c.disabled;
        EXPECT_EQ (settings.save(), c.saved);

        const auto loaded = Settings::load();
        EXPECT_EQ (loaded.automatic, c.saved);
        EXPECT_EQ (loaded.disabled, c.saved ? c.disabled : earlier.disabled);
        EXPECT_EQ (home.allFiles(), juce::StringArray { "Library/Application Support/Velk/settings.json" });
    }
}

// A full disk: the write fails for real (a file-size limit in force), save says so, and the
// settings on disk are still the earlier ones.
TEST (InstallerSettings, AFailedWriteKeepsTheEarlierFileAndIsReported)
{
    TestHome home;
    Settings earlier;
    earlier.disabled = { "AudioUnit:Effects/aufx,Kept,Mnfr" };
    ASSERT_TRUE (earlier.save());
    const auto before = bytesOf (settingsFile (home));

    Settings settings;
    settings.automatic = false;
    for (int i = 0; i < 50; ++i)
        settings.disabled.add ("AudioUnit:Effects/aufx,S" + juce::String (i).paddedLeft ('0', 3) + ",Mnfr");

    {
        velk::test::FileSizeLimit full (before.length() + 100);
        EXPECT_FALSE (settings.save());
    }

    EXPECT_EQ (bytesOf (settingsFile (home)), before);
    EXPECT_EQ (Settings::load().disabled, earlier.disabled);
    EXPECT_TRUE (Settings::load().automatic);
    EXPECT_EQ (home.allFiles(), juce::StringArray { "Library/Application Support/Velk/settings.json" });

    EXPECT_TRUE (settings.save());
    EXPECT_EQ (Settings::load().disabled, settings.disabled);
}

namespace
{
// Writes the settings file as Python's json.dumps writes the value of the expression (ASCII, with
// "\ud800" for a lone surrogate and ", " between entries), the way a user's script edits it. The
// expression may call ids(count): identifiers of 125 bytes, the first r of them one byte longer.
void writeWithPython (const juce::File& file, const char* expression, int r = 0)
{
    file.getParentDirectory().createDirectory();
    juce::String output;
    const auto code = velk::installer::test::runProgram ({ "python3", "-c",
                                    juce::String ("import json, sys\n"
                                                  "r = int(sys.argv[2])\n"
                                                  "def ids(count):\n"
                                                  "    return ['AudioUnit:Effects/aufx,%05d,' % i + 'm' * (96 + (i < r)) for i in range(count)]\n"
                                                  "with open(sys.argv[1], 'w', encoding='utf-8') as f:\n"
                                                  "    f.write(json.dumps(") + expression + "))\n",
                                    file.getFullPathName(), juce::String (r) }, &output);
    ASSERT_EQ (code, 0) << output;
}

juce::String droppedMessage (int count)
{
    return "settings.json: se descartaron " + juce::String (count)
           + " plugins desactivados cuyo identificador no se puede guardar (texto no valido o demasiado largo)";
}
}

// Identifiers that save refuses, in a file written elsewhere (by hand, by a script, by a version
// that kept whatever the page sent), are left out on load, logged, and the rest stays: the next
// change, as the page makes it, is saved and keeps every valid choice.
TEST (InstallerSettings, LoadLeavesOutWhatSaveRefusesSoThatChangesSaveAgain)
{
    const juce::String eq = "AudioUnit:Effects/aufx,Sreq,Acme", synth = "AudioUnit:Synths/aumu,Qrst,Mnfr";
    const juce::String switchedOff = "AudioUnit:Generators/augn,Gen1,Acme";

    struct Case { const char* name; const char* expression; juce::StringArray kept; int dropped; };
    const Case cases[] = {
        { "a lone surrogate and an identifier of 200 bytes beside two valid ones",
          "{'automatic': False, 'disabled': ['AudioUnit:Effects/aufx,Sreq,Acme', 'AudioUnit:Effects/aufx,\\ud800,Acme', "
          "'AudioUnit:Effects/' + 'x' * 182, 'AudioUnit:Synths/aumu,Qrst,Mnfr']}",
          { eq, synth }, 2 },
        { "a lone low surrogate alone", "{'automatic': False, 'disabled': ['\\udc00']}", {}, 1 },
        { "an identifier of about 1 MB", "{'automatic': False, 'disabled': ['AudioUnit:Synths/aumu,Qrst,Mnfr', 'a' * 1000000]}", { synth }, 1 },
        { "an identifier one byte past the bound", "{'automatic': False, 'disabled': ['a' * 129, 'AudioUnit:Effects/aufx,Sreq,Acme']}", { eq }, 1 },
        { "an identifier at the bound", "{'automatic': False, 'disabled': ['\\u00e9' * 64]}",
          { juce::String::repeatedString (juce::String::charToString (0xe9), 64) }, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestHome home;
        writeWithPython (settingsFile (home), c.expression);

        const auto loaded = Settings::load();
        EXPECT_FALSE (loaded.automatic);
        EXPECT_EQ (loaded.disabled, c.kept);
        EXPECT_EQ (home.logMessages(), c.dropped > 0 ? juce::StringArray { droppedMessage (c.dropped) } : juce::StringArray());

        // Switching a plug-in off from the page, then automatic detection back on.
        auto changed = loaded;
        changed.disabled.removeString (switchedOff);
        changed.disabled.add (switchedOff);
        ASSERT_TRUE (changed.save());
        auto expected = c.kept;
        expected.add (switchedOff);
        EXPECT_EQ (Settings::load().disabled, expected);

        changed.automatic = true;
        ASSERT_TRUE (changed.save());
        EXPECT_TRUE (Settings::load().automatic);
        EXPECT_EQ (Settings::load().disabled, expected);
    }
}

// A file that load reads (up to 1 MiB) can grow when save writes it in its wider layout: entries are
// taken in order while the saved file, with automatic false, stays within 1 MiB, to the byte.
TEST (InstallerSettings, LoadTakesAsManyEntriesAsSaveCanWriteBack)
{
    TestHome home;

    // The layout's cost, measured on save's own files: a fixed part and one per entry of 125 bytes.
    const auto savedSize = [&] (int count)
    {
        Settings settings;
        settings.automatic = false;
        for (int i = 0; i < count; ++i)
            settings.disabled.add ("AudioUnit:Effects/aufx," + juce::String (i).paddedLeft ('0', 5) + "," + juce::String::repeatedString ("m", 96));
        EXPECT_TRUE (settings.save());
        return settingsFile (home).getSize();
    };
    const auto perEntry = savedSize (2) - savedSize (1);
    const auto fixed = savedSize (1) - perEntry;

    // n entries, the first r of them one byte longer, fill the saved file exactly; 50 more follow.
    constexpr juce::int64 limit = 1024 * 1024;
    const auto n = (int) ((limit - fixed) / perEntry), r = (int) ((limit - fixed) % perEntry);
    ASSERT_LT (r, n);
    writeWithPython (settingsFile (home), ("{'automatic': False, 'disabled': ids(" + juce::String (n + 50) + ")}").toRawUTF8(), r);
    ASSERT_LE (settingsFile (home).getSize(), limit) << "load would not read the file at all";

    const auto loaded = Settings::load();
    ASSERT_EQ (loaded.disabled.size(), n);
    EXPECT_EQ (loaded.disabled[0], "AudioUnit:Effects/aufx,00000," + juce::String::repeatedString ("m", r > 0 ? 97 : 96));
    EXPECT_EQ (loaded.disabled[n - 1], "AudioUnit:Effects/aufx," + juce::String (n - 1).paddedLeft ('0', 5) + "," + juce::String::repeatedString ("m", 96));
    EXPECT_EQ (home.logMessages(), juce::StringArray { droppedMessage (50) });

    ASSERT_TRUE (loaded.save());
    EXPECT_EQ (settingsFile (home).getSize(), limit);
    EXPECT_EQ (Settings::load().disabled, loaded.disabled);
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

// Every message is one line, whatever it holds: control characters are written as escapes, so that
// a name from elsewhere cannot start a line that passes for one of the installer's own.
TEST (InstallerLog, EveryMessageIsOneTimeStampedLineWithCrLf)
{
    struct Case { const char* message; const char* logged; };
    const Case cases[] = {
        { "primera", "primera" },
        { "dos\nlineas", "dos\\nlineas" },
        { "ya\r\ncon CR LF", "ya\\r\\ncon CR LF" },
        { "forjada\n2026-01-01 00:00:00  Sincronizacion. Creados: Nada", "forjada\\n2026-01-01 00:00:00  Sincronizacion. Creados: Nada" },
        { "tab\tbell\x07 escape\x1b[1m", "tab\\tbell\\u0007 escape\\u001b[1m" },
        { "del\x7f next line\xc2\x85 end", "del\\u007f next line\\u0085 end" },   // DEL and the C1 line end
        { "caf\xc3\xa9 \xe2\x82\xac \\n", "caf\xc3\xa9 \xe2\x82\xac \\n" },       // text and a backslash stay
    };

    TestHome home;
    const auto before = juce::Time::getCurrentTime();
    for (const auto& c : cases)
        log (juce::String::fromUTF8 (c.message));
    const auto after = juce::Time::getCurrentTime();

    const auto text = home.logFile().loadFileAsString();
    ASSERT_TRUE (text.endsWith ("\r\n"));
    juce::StringArray lines;
    lines.addTokens (text.dropLastCharacters (2), "\n", "");
    ASSERT_EQ (lines.size(), (int) std::size (cases)) << text;

    for (int i = 0; i < lines.size(); ++i)
    {
        const auto stamp = lines[i].substring (0, 21);
        EXPECT_TRUE (stamp == logTimeStamp (before) || stamp == logTimeStamp (after)) << stamp;
        EXPECT_EQ (lines[i].substring (21), juce::String::fromUTF8 (cases[i].logged) + (i + 1 < lines.size() ? "\r" : "")) << i;
    }
    EXPECT_FALSE (text.contains ("\r\r"));
}

// Whatever other than a regular file stands at the log's place stays as it is and is never waited
// for: the line is lost, as on a full disk, and the caller goes on. A FIFO's open would otherwise
// hold the program at its first line until a reader came; a link to nowhere would make a file
// wherever it points. Once the place is free, the log is a file of its own again; a link to a
// regular file (the user's log kept elsewhere) is that file.
TEST (InstallerLog, WhatIsNotARegularFileAtItsPlaceIsLeftAndNeverWaitedFor)
{
    const auto modeOf = [] (const juce::File& file)
    {
        struct stat status {};
        return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0 ? (int) (status.st_mode & S_IFMT) : 0;
    };

    velk::test::TempFolder elsewhere;
    const auto pipe = elsewhere / "pipe";
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0644), 0);

    struct Case { const char* name; std::function<bool (const juce::File&)> make; };
    const Case cases[] = {
        { "a FIFO", [] (const juce::File& f) { return velk::test::makeSpecialFile (f, velk::test::SpecialFile::fifo); } },
        { "a link to a FIFO", [&] (const juce::File& f) { return f.getParentDirectory().createDirectory() && pipe.createSymbolicLink (f, true); } },
        { "a link to nowhere", [&] (const juce::File& f) { return f.getParentDirectory().createDirectory() && (elsewhere / "missing.log").createSymbolicLink (f, true); } },
        { "a folder", [] (const juce::File& f) { return velk::test::makeSpecialFile (f, velk::test::SpecialFile::folder); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestHome home;
        const auto file = home.logFile();
        ASSERT_TRUE (c.make (file));
        const auto before = modeOf (file);

        EXPECT_TRUE (velk::test::returnsWithin (5000, [] { log ("Sincronizacion. Creados: Nada"); }, { file, pipe }))
            << "the log waited for a reader";
        EXPECT_EQ (modeOf (file), before);
        EXPECT_FALSE ((elsewhere / "missing.log").exists());

        ASSERT_TRUE (file.deleteRecursively());
        log ("despues");
        EXPECT_EQ (modeOf (file), S_IFREG);
        EXPECT_EQ (home.logMessages(), juce::StringArray { "despues" });
    }

    TestHome home;
    const auto kept = elsewhere / "kept.log";
    ASSERT_TRUE (kept.replaceWithText ("antes\r\n"));
    ASSERT_TRUE (home.logFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (kept.createSymbolicLink (home.logFile(), true));
    log ("despues");
    EXPECT_TRUE (kept.loadFileAsString().startsWith ("antes\r\n"));
    EXPECT_TRUE (kept.loadFileAsString().endsWith ("  despues\r\n"));
    EXPECT_EQ (modeOf (home.logFile()), S_IFLNK);
}
