// The engine log is a process-wide logger created on the first line, so every case runs the probe
// program in a process of its own with HOME pointing at a test folder.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
juce::String runProbe (const juce::File& home, const juce::StringArray& args)
{
    juce::StringArray command { "/usr/bin/env", "HOME=" + home.getFullPathName(), VELK_ENGINE_PROBE };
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
    const std::regex line (R"((^|\r\n)([0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]  hola t0 n0\r\n([0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]  hola t0 n1\r\n$)");
    EXPECT_TRUE (std::regex_search (content, line)) << content;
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
