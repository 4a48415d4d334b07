// The engine log is a process-wide logger created on the first line, so every case runs the probe
// program in a process of its own with HOME pointing at a test folder.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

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

TEST (EngineLog, OversizedFileIsCutOnceWhenTheLoggerIsCreated)
{
    velk::test::TempFolder home;
    const auto file = logFile (home.get());
    ASSERT_TRUE (file.create());

    juce::MemoryOutputStream big (3 * 1024 * 1024);
    for (int i = 0; i < 3 * 1024 * 1024 / 64; ++i)
        big << juce::String::formatted ("%063d\n", i);
    ASSERT_TRUE (file.replaceWithData (big.getData(), big.getDataSize()));

    // 20,000 lines of about 40 bytes take the file far beyond 1 MiB again; it is not cut again.
    runProbe (home.get(), { "log", "1", "20000", "linea" });

    const auto text = file.loadFileAsString();
    const auto lastOldLine = juce::String::formatted ("%063d", 3 * 1024 * 1024 / 64 - 1);
    const auto oldPart = text.upToFirstOccurrenceOf ("linea t0 n0", false, false);
    EXPECT_TRUE (oldPart.contains (lastOldLine)) << "the newest old lines stay";
    EXPECT_FALSE (oldPart.contains (juce::String::formatted ("%063d\n", 0))) << "the oldest old lines go";
    EXPECT_LE (oldPart.getNumBytesAsUTF8(), (size_t) 1024 * 1024 + 512) << "cut to about its last MiB";
    EXPECT_TRUE (text.contains ("linea t0 n19999\r\n")) << "every new line is there, uncut";
    EXPECT_GT (file.getSize(), 1024 * 1024 + 20000 * 20);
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
