// The engine log is a process-wide logger created on the first line, so every case runs the probe
// program in a process of its own with HOME pointing at a test folder.
#include "AraHostControllers.h"
#include "SafeText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace
{
juce::String runProbe (const juce::File& home, const juce::StringArray& args, const juce::StringArray& environment = {})
{
    juce::StringArray command { "/usr/bin/env", "HOME=" + home.getFullPathName() };
    command.addArray (environment);
    command.add (VELK_ENGINE_PROBE);
    command.addArray (args);

    juce::ChildProcess child;
    EXPECT_TRUE (child.start (command));
    const auto output = child.readAllProcessOutput();
    EXPECT_EQ (child.getExitCode(), 0u) << output;
    return output;
}

juce::File logFile (const juce::File& home)
{
    return home.getChildFile ("Library/Logs/Velk/Velk.log");
}

TEST (EngineLog, FirstLineCreatesFolderAndFileWithBanner)
{
    velk::test::TempFolder home;
    runProbe (home.get(), { "log", "1", "2", "hola" });

    const auto text = logFile (home.get()).loadFileAsString();
    ASSERT_TRUE (text.isNotEmpty());

    const auto firstLine = text.upToFirstOccurrenceOf ("\r\n", false, false);
    EXPECT_TRUE (text.upToFirstOccurrenceOf ("hola", false, false).contains ("Velk")) << "banner first: " << text;

    const std::string content = text.toStdString();
    const std::regex line (R"((^|\r\n)\d{1,2}:\d\d:\d\d  hola t0 n0\r\n\d{1,2}:\d\d:\d\d  hola t0 n1\r\n$)");
    EXPECT_TRUE (std::regex_search (content, line)) << content;
}

// The time of a line: hours without a leading zero on the 24-hour clock, minutes and seconds with
// two digits. The probe runs with its clock set to each case's time (a clock that runs a thousand
// times slower, so that the second does not change while it starts) in the UTC zone.
TEST (EngineLog, LinesBeginWithTheTimeOfDay)
{
    const struct { const char* clock; const char* prefix; } cases[] = {
        { "2026-03-07 09:05:03", "9:05:03  " },
        { "2026-03-07 00:00:07", "0:00:07  " },
        { "2026-03-07 12:00:00", "12:00:00  " },
        { "2026-03-07 13:04:05", "13:04:05  " },
        { "2026-03-07 17:42:10", "17:42:10  " },
        { "2026-12-31 23:59:59", "23:59:59  " },
    };

    for (const auto& c : cases)
    {
        velk::test::TempFolder home;
        runProbe (home.get(), { "log", "1", "1", "hola" },
                  { "TZ=UTC", "FAKETIME=@" + juce::String (c.clock) + " x0.001",
                    "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                    // The sanitizers' runtime wants to come first; the clock library only wraps time calls.
                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1" });

        const auto text = logFile (home.get()).loadFileAsString();
        EXPECT_TRUE (text.endsWith ("\r\n" + juce::String (c.prefix) + "hola t0 n0\r\n")) << c.clock << ": " << text;
    }
}

// Whenever the log is found larger than its limit of 1 MiB, when it opens and after any line, it is
// cut to its newest half, from the start of a line.
constexpr juce::int64 logLimit = 1024 * 1024;

TEST (EngineLog, AnOversizedFileIsCutToItsNewestLinesWhenTheLogOpens)
{
    velk::test::TempFolder home;
    const auto file = logFile (home.get());
    ASSERT_TRUE (file.create());

    constexpr int oldLines = 3 * 1024 * 1024 / 64;
    juce::MemoryOutputStream big (3 * 1024 * 1024);
    for (int i = 0; i < oldLines; ++i)
        big << juce::String::formatted ("%063d\n", i);
    ASSERT_TRUE (file.replaceWithData (big.getData(), big.getDataSize()));

    runProbe (home.get(), { "log", "1", "1", "linea" });

    const auto text = file.loadFileAsString();
    EXPECT_LE (file.getSize(), logLimit / 2 + 300);
    EXPECT_TRUE (text.startsWith (juce::String::formatted ("%063d\n", oldLines - (int) (logLimit / 2 / 64) + 1))) << "whole lines, the newest half";
    EXPECT_TRUE (text.contains (juce::String::formatted ("%063d\n", oldLines - 1)));
    EXPECT_TRUE (text.endsWith ("  linea t0 n0\r\n"));
}

// Lines from four threads, near three times the limit in all: the file never stays beyond the limit, keeps
// the newest lines and holds whole lines only.
TEST (EngineLog, ALongFloodKeepsTheFileWithinItsLimit)
{
    velk::test::TempFolder home;
    constexpr int threads = 4, lines = 20000;
    runProbe (home.get(), { "log", juce::String (threads), juce::String (lines), "inundacion" });

    const auto file = logFile (home.get());
    EXPECT_LE (file.getSize(), logLimit);
    EXPECT_GE (file.getSize(), logLimit / 2);

    juce::StringArray all;
    all.addTokens (file.loadFileAsString(), "\n", "");
    all.removeEmptyStrings();
    const std::regex whole (R"(^\d{1,2}:\d\d:\d\d  inundacion t\d n\d+\r$)");
    for (const auto& l : all)
        ASSERT_TRUE (std::regex_match (l.toStdString(), whole)) << "not a whole line: " << l;

    EXPECT_TRUE (all[all.size() - 1].endsWith (" n" + juce::String (lines - 1) + "\r")) << "the newest line stays";
}

// Nothing but a regular file is ever written at the log's path, and nothing there is waited for: a
// FIFO (also one that a reader holds open), a device or a folder stays as it is, and the engine
// goes on without its log.
TEST (EngineLog, SomethingElseAtItsPathIsLeftAloneAndNeverWaitedFor)
{
    using velk::test::SpecialFile;
    struct Case { SpecialFile kind; bool heldByReader; };
    const Case cases[] = {
        { SpecialFile::fifo, false },
        { SpecialFile::fifo, true },
        { SpecialFile::linkToNull, false },
        { SpecialFile::folder, false },
    };

    for (const auto& c : cases)
    {
        const auto what = juce::String (velk::test::describe (c.kind)) + (c.heldByReader ? " held by a reader" : "");
        velk::test::TempFolder home;
        const auto file = logFile (home.get());
        ASSERT_TRUE (velk::test::makeSpecialFile (file, c.kind)) << what;

        const int reader = c.heldByReader ? ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ (reader >= 0, c.heldByReader) << what;

        juce::ChildProcess probe;
        ASSERT_TRUE (probe.start (juce::StringArray { "/usr/bin/env", "HOME=" + home.get().getFullPathName(),
                                                      VELK_ENGINE_PROBE, "log", "1", "3", "hola" }));
        const bool finished = probe.waitForProcessToFinish (velk::test::childProgramBoundMs);
        if (! finished)
            probe.kill();
        EXPECT_TRUE (finished) << what << ": the engine waited";
        EXPECT_EQ (probe.getExitCode(), 0u) << what;

        if (reader >= 0)
        {
            char byte;
            EXPECT_LE (::read (reader, &byte, 1), 0) << what << ": lines went into the FIFO";
            ::close (reader);
        }

        EXPECT_FALSE (velk::text::isRegularFile (file)) << what << " was replaced";
        EXPECT_TRUE (c.kind != SpecialFile::folder || file.isDirectory()) << what;
    }
}

// Names from elsewhere (paths, track names) may hold line ends and other control characters: each
// message stays one line, with them written as escapes.
TEST (EngineLog, ControlCharactersInAMessageAreEscaped)
{
    struct Case { const char* message; const char* logged; };
    const Case cases[] = {
        { "Pista \"Bass\n9:05:03  ERROR: forjada\"", "Pista \"Bass\\n9:05:03  ERROR: forjada\"" },
        { "a\r\nb\rc", "a\\r\\nb\\rc" },
        { "tab\tbell\x07 escape\x1b[1m del\x7f", "tab\\tbell\\u0007 escape\\u001b[1m del\\u007f" },
        { "next line\xc2\x85 caf\xc3\xa9 \\n", "next line\\u0085 caf\xc3\xa9 \\n" },
    };

    durovizi::log ("antes");   // the log's banner comes with its first line

    for (const auto& c : cases)
    {
        const auto mark = velk::test::logMark();
        durovizi::log (juce::String::fromUTF8 (c.message));
        const auto written = velk::test::logText().substring (mark);

        EXPECT_EQ (written.fromFirstOccurrenceOf ("  ", false, false), juce::String::fromUTF8 (c.logged) + "\r\n") << c.message;
        EXPECT_EQ (written.indexOfChar ('\n'), written.length() - 1) << "one line: " << written;
    }
}

TEST (EngineLog, ConcurrentLinesStayWhole)
{
    velk::test::TempFolder home;
    constexpr int threads = 8, lines = 100;
    runProbe (home.get(), { "log", juce::String (threads), juce::String (lines), "concurrente" });

    juce::StringArray all;
    all.addTokens (logFile (home.get()).loadFileAsString(), "\r\n", "");
    all.removeEmptyStrings();

    std::set<std::string> seen;
    const std::regex whole (R"(^\d{1,2}:\d\d:\d\d  concurrente t(\d) n(\d+)$)");
    for (const auto& l : all)
    {
        if (! l.contains ("concurrente"))
            continue;
        ASSERT_TRUE (std::regex_match (l.toStdString(), whole)) << "mixed line: " << l;
        EXPECT_TRUE (seen.insert (l.fromFirstOccurrenceOf ("  ", false, false).toStdString()).second) << l;
    }
    EXPECT_EQ (seen.size(), (size_t) threads * lines);

    // All threads made their first call at once, and exactly one of them created the logger.
    const auto text = logFile (home.get()).loadFileAsString();
    EXPECT_NE (text.indexOf ("Velk\r\n"), -1);
    EXPECT_EQ (text.indexOf ("Log started"), text.lastIndexOf ("Log started")) << "one welcome banner: " << text.substring (0, 300);
}
}
