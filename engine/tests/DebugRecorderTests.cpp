/*
 * Tests the diagnostic recorder through its public calls. A switch file named "grabar" in the
 * folder turns it on when it is built. captureInput and captureOutput take each block from the
 * audio side, and a block marked as not playing ends the run. timerCallback then writes the run as
 * a four-channel float WAV and a text list of blocks. Capture must not allocate, and a run is
 * bounded by a capacity of 60 seconds at the first prepared rate and by a fixed number of list
 * entries.
 */
#include "DebugRecorder.h"

#include "AllocationCounter.h"
#include "TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <optional>

using durovizi::DebugRecorder;

namespace
{
// A block whose channel c holds base + c + i / 1000 at sample i, so that every copied channel and
// position is recognisable.
juce::AudioBuffer<float> block (int channels, int samples, float base)
{
    juce::AudioBuffer<float> b (channels, samples);
    // Channel 1, sample 5 of a block at base 10 holds 11.005, which lets the WAV checks tell input
    // from output, left from right and one block's position from another's.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, base + (float) c + (float) i / 1000.0f);
    return b;
}

// What readWav takes from a WAV's header, plus all its samples as floats.
struct Recording
{
    double sampleRate = 0;
    unsigned int bitsPerSample = 0;
    bool floatingPoint = false;
    juce::AudioBuffer<float> samples;
};

// Reads a whole WAV into memory. If no reader can be made, it records a test failure and returns
// an empty Recording, so the caller's later count checks fail instead of reading missing data.
Recording readWav (const juce::File& file)
{
    Recording r;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
    {
        ADD_FAILURE() << "no WAV at " << file.getFullPathName();
        return r;
    }
    r.sampleRate = reader->sampleRate;
    r.bitsPerSample = reader->bitsPerSample;
    r.floatingPoint = reader->usesFloatingPointData;
    r.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&r.samples, 0, (int) reader->lengthInSamples, 0, true, true);
    return r;
}

// Every test starts in a fresh folder that already holds the switch file, so a recorder made there
// is on; tests that want it off delete or replace the file first.
class DebugRecorderTest : public ::testing::Test
{
protected:
    DebugRecorderTest() { (temp / "grabar").replaceWithText ("x"); }

    velk::test::TempFolder temp;
};

// One block of a run: the input, then (when the slot was ready) the output.
void feed (DebugRecorder& r, long long time, bool playing, int channels, int samples, bool rendered)
{
    // Input blocks use base 10 and output blocks base 20, so in the WAV the output channels read
    // exactly 10 above the input ones; rendered false stands for a slot that was not ready and
    // gives no output.
    r.captureInput (block (channels, samples, 10.0f), time, playing);
    if (rendered)
        r.captureOutput (block (channels, samples, 20.0f), 1.0f);
}
}

// With no switch file, the recorder reserves no capacity, runs no timer, writes no files and logs
// nothing.
TEST_F (DebugRecorderTest, WithoutTheSwitchFileNothingIsAllocatedOrWritten)
{
    (temp / "grabar").deleteFile();
    const int mark = velk::test::logMark();
    DebugRecorder r (temp.get());
    EXPECT_FALSE (r.isEnabled());
    r.prepare (44100);
    EXPECT_EQ (r.getCapacity(), 0);
    feed (r, 0, true, 2, 64, true);
    feed (r, 64, false, 2, 64, true);
    r.timerCallback();
    EXPECT_FALSE (r.isTimerRunning());
    EXPECT_FALSE (r.getAudioFile().exists());
    EXPECT_FALSE (r.getBlockListFile().exists());
    EXPECT_EQ (velk::test::countInLogSince (mark, "diagnostico"), 0);
}

// A folder with the switch file's name does not count as the switch.
TEST_F (DebugRecorderTest, ASwitchFolderInPlaceOfTheFileLeavesItOff)
{
    (temp / "grabar").deleteFile();
    (temp / "grabar").createDirectory();
    DebugRecorder r (temp.get());
    EXPECT_FALSE (r.isEnabled());
}

TEST_F (DebugRecorderTest, ARunIsWrittenAsFourFloatChannelsAndABlockList)
{
    const int mark = velk::test::logMark();
    DebugRecorder r (temp.get());
    ASSERT_TRUE (r.isEnabled());
    EXPECT_EQ (velk::test::countInLogSince (mark, "  Grabadora de diagnostico ACTIVA\r\n"), 1);
    EXPECT_TRUE (r.isTimerRunning());
    r.label = "Vox-0a1b2c3d";
    r.prepare (1000);
    // 60 seconds at 1000 Hz.
    EXPECT_EQ (r.getCapacity(), 60000);

    feed (r, 88200, true, 2, 512, true);
    feed (r, 88712, true, 2, 100, true);
    r.timerCallback();   // still running: nothing written yet
    EXPECT_FALSE (r.getAudioFile().exists());
    // The block marked not playing ends the run and is not itself recorded, so the run holds 512 +
    // 100 = 612 samples and the log reports 0.61 s.
    feed (r, 88812, false, 2, 100, true);
    r.timerCallback();

    // One line per recorded block, each with its timeline start, its length and a 1, ended by
    // CRLF.
    EXPECT_EQ (r.getBlockListFile().loadFileAsString(), "88200 512 1\r\n88712 100 1\r\n");
    EXPECT_EQ (velk::test::countInLogSince (mark, "  Grabacion de diagnostico escrita: 0.61 s, 2 bloques, 1000 Hz\r\n"), 1);
    // The label names the file.
    EXPECT_EQ (r.getAudioFile().getFileName(), "grabacion-Vox-0a1b2c3d.wav");
    const auto wav = readWav (r.getAudioFile());
    EXPECT_EQ (wav.sampleRate, 1000.0);
    EXPECT_EQ (wav.bitsPerSample, 32u);
    EXPECT_TRUE (wav.floatingPoint);
    ASSERT_EQ (wav.samples.getNumChannels(), 4);
    ASSERT_EQ (wav.samples.getNumSamples(), 612);
    // Input left/right then output left/right; the second block follows the first.
    EXPECT_FLOAT_EQ (wav.samples.getSample (0, 5), 10.005f);
    EXPECT_FLOAT_EQ (wav.samples.getSample (1, 5), 11.005f);
    EXPECT_FLOAT_EQ (wav.samples.getSample (2, 5), 20.005f);
    EXPECT_FLOAT_EQ (wav.samples.getSample (3, 5), 21.005f);
    EXPECT_FLOAT_EQ (wav.samples.getSample (0, 512 + 7), 10.007f);
}

TEST_F (DebugRecorderTest, ChannelsOfTheHostBuffer)
{
    struct Case { const char* name; int channels; float left, right; };
    // The expected left and right offsets are the channel index that block() adds, so mono shows 0
    // on both sides.
    const Case cases[] = {
        { "mono fills both sides with its one channel", 1, 0.0f, 0.0f },
        { "stereo", 2, 0.0f, 1.0f },
        { "more than two channels: the first two", 6, 0.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DebugRecorder r (temp.get());
        r.prepare (1000);
        feed (r, 0, true, c.channels, 10, true);
        feed (r, 10, false, c.channels, 10, true);
        r.timerCallback();
        const auto wav = readWav (r.getAudioFile());
        ASSERT_EQ (wav.samples.getNumSamples(), 10);
        EXPECT_FLOAT_EQ (wav.samples.getSample (0, 3), 10.003f + c.left);
        EXPECT_FLOAT_EQ (wav.samples.getSample (1, 3), 10.003f + c.right);
        EXPECT_FLOAT_EQ (wav.samples.getSample (2, 3), 20.003f + c.left);
        EXPECT_FLOAT_EQ (wav.samples.getSample (3, 3), 20.003f + c.right);
    }
}

// A run in which no block got output still writes an empty WAV and an empty block list.
TEST_F (DebugRecorderTest, BlocksWithoutOutputAreOverwrittenAndARunWithoutReadySlotIsEmpty)
{
    DebugRecorder r (temp.get());
    r.prepare (1000);
    feed (r, 0, true, 2, 50, false);
    feed (r, 50, true, 2, 50, false);
    feed (r, 100, false, 2, 50, false);
    r.timerCallback();
    EXPECT_EQ (readWav (r.getAudioFile()).samples.getNumSamples(), 0);
    EXPECT_TRUE (r.getBlockListFile().existsAsFile());
    EXPECT_EQ (r.getBlockListFile().getSize(), 0);

    // A block the slot did not render leaves the position where it was: the next input overwrites it.
    feed (r, 0, true, 2, 50, false);
    // The unrendered block at 0 left the write position unchanged, so this block takes its place
    // and the list starts at 50.
    feed (r, 50, true, 2, 20, true);
    feed (r, 70, false, 2, 20, true);
    r.timerCallback();
    EXPECT_EQ (r.getBlockListFile().loadFileAsString(), "50 20 1\r\n");
    EXPECT_EQ (readWav (r.getAudioFile()).samples.getNumSamples(), 20);
}

// Each file of a run is written whole or not at all: one that cannot be written (a full disk, here a
// file-size limit that the recording passes; a folder in the file's place) keeps the previous run's
// file, and the log names it instead of reporting the recording written.
TEST_F (DebugRecorderTest, AFileThatCannotBeWrittenKeepsThePreviousRunsAndIsLogged)
{
    // The test reads only what this log file grew by during the write.
    const auto engineLog = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Velk/Velk.log");

    struct Case { const char* name; bool limitFileSize; bool folderForBlockList; const char* failedFile; };
    const Case cases[] = {
        { "the audio past a file-size limit", true, false, "grabacion-full.wav" },
        { "a folder in place of the block list", false, true, "grabacion-full.txt" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DebugRecorder r (temp.get());
        r.label = "full";
        r.prepare (1000);
        r.getAudioFile().deleteFile();
        r.getBlockListFile().deleteRecursively();

        // A first run of one short block is written.
        feed (r, 0, true, 2, 10, true);
        feed (r, 10, false, 2, 10, true);
        r.timerCallback();
        ASSERT_EQ (readWav (r.getAudioFile()).samples.getNumSamples(), 10);
        juce::MemoryBlock audioBefore;
        ASSERT_TRUE (r.getAudioFile().loadFileAsData (audioBefore));

        if (c.folderForBlockList)
        {
            ASSERT_TRUE (r.getBlockListFile().deleteFile());
            ASSERT_TRUE (r.getBlockListFile().createDirectory());
        }

        // A second run of 5 s: 80,000 bytes of audio.
        for (int i = 0; i < 5; ++i)
            feed (r, i * 1000, true, 2, 1000, true);
        feed (r, 5000, false, 2, 1000, true);
        const auto logBefore = engineLog.getSize();
        {
            // The limit sits just above the log's current size, so the log can still take the
            // failure line, while the second run's audio cannot be written: 5000 samples × 4
            // channels × 4 bytes is 80,000 bytes.
            std::optional<velk::test::FileSizeLimit> full;
            if (c.limitFileSize)
                full.emplace (logBefore + 8192);
            r.timerCallback();
        }

        const auto logged = engineLog.loadFileAsString().substring ((int) logBefore);
        EXPECT_TRUE (logged.contains ("Grabacion de diagnostico NO escrita")) << logged;
        EXPECT_TRUE (logged.contains (temp.get().getChildFile (c.failedFile).getFullPathName())) << logged;
        EXPECT_FALSE (logged.contains ("Grabacion de diagnostico escrita")) << logged;

        // Here only the audio failed: the previous WAV stays byte for byte, and the new block list
        // of five lines is written anyway.
        if (c.limitFileSize)
        {
            juce::MemoryBlock audioAfter;
            ASSERT_TRUE (r.getAudioFile().loadFileAsData (audioAfter));
            EXPECT_TRUE (audioAfter == audioBefore) << "the previous run's audio was not kept";
            EXPECT_EQ (r.getBlockListFile().loadFileAsString(), "0 1000 1\r\n1000 1000 1\r\n2000 1000 1\r\n3000 1000 1\r\n4000 1000 1\r\n");
        }
        else
        {
            // Here only the block list failed: the folder stays in its place and the new
            // 5000-sample audio is written.
            EXPECT_TRUE (r.getBlockListFile().isDirectory());
            EXPECT_EQ (readWav (r.getAudioFile()).samples.getNumSamples(), 5000);
        }
        // Checks that no file whose name starts with a dot was left behind by either write.
        EXPECT_TRUE (temp.get().findChildFiles (juce::File::findFilesAndDirectories, false, ".*").isEmpty()) << "a temporary file was left";
        // Removes the folder or list so the next case starts as the first one did.
        r.getBlockListFile().deleteRecursively();
    }
}

TEST_F (DebugRecorderTest, ASecondPrepareKeepsTheCapacityAndChangesTheRate)
{
    DebugRecorder r (temp.get());
    r.prepare (44100);
    r.prepare (96000);
    // The capacity stays at the first prepare's 60 × 44100 = 2,646,000 samples, while the WAV
    // takes the newer rate.
    EXPECT_EQ (r.getCapacity(), 2646000);
    feed (r, 0, true, 2, 256, true);
    feed (r, 256, false, 2, 256, true);
    r.timerCallback();
    EXPECT_EQ (readWav (r.getAudioFile()).sampleRate, 96000.0);
}

TEST_F (DebugRecorderTest, LimitsOfOneRun)
{
    // Capacity 60 s at 100 Hz = 6000 samples: blocks beyond it are dropped until the transport stops.
    {
        DebugRecorder r (temp.get());
        // 100 Hz gives a capacity of 6000 samples: six blocks of 1000 fill it, the seventh is
        // dropped, and the list ends at 5000.
        r.prepare (100);
        for (int i = 0; i < 7; ++i)
            feed (r, i * 1000, true, 2, 1000, true);
        feed (r, 7000, false, 2, 1000, true);
        r.timerCallback();
        EXPECT_EQ (readWav (r.getAudioFile()).samples.getNumSamples(), 6000);
        juce::StringArray lines;
        lines.addLines (r.getBlockListFile().loadFileAsString().trimEnd());
        EXPECT_EQ (lines.size(), 6);
        EXPECT_EQ (lines[5], "5000 1000 1");
    }
    // More blocks than the list holds: the audio goes on, the list stops at its length.
    {
        DebugRecorder r (temp.get());
        r.prepare (1000);
        // Mono one-sample blocks, maxBlocks + 5 of them: every sample reaches the audio, but the
        // list keeps only maxBlocks lines.
        for (int i = 0; i < DebugRecorder::maxBlocks + 5; ++i)
            feed (r, i, true, 1, 1, true);
        // Any time works here: the not-playing flag alone ends the run.
        feed (r, 0, false, 1, 1, true);
        r.timerCallback();
        EXPECT_EQ (readWav (r.getAudioFile()).samples.getNumSamples(), DebugRecorder::maxBlocks + 5);
        juce::StringArray lines;
        lines.addLines (r.getBlockListFile().loadFileAsString());
        lines.removeEmptyStrings();
        EXPECT_EQ (lines.size(), DebugRecorder::maxBlocks);
    }
}

TEST_F (DebugRecorderTest, ARestartBeforeTheFilesAreWrittenLosesItsFirstBlocks)
{
    DebugRecorder r (temp.get());
    r.prepare (1000);
    feed (r, 0, true, 2, 10, true);
    feed (r, 10, false, 2, 10, true);
    feed (r, 500, true, 2, 10, true);   // ignored: the ended run waits for the timer
    r.timerCallback();
    // The playing block at 500 came while the ended run waited for the timer and left no trace, so
    // the next run starts at 600.
    EXPECT_EQ (r.getBlockListFile().loadFileAsString(), "0 10 1\r\n");
    feed (r, 600, true, 2, 30, true);
    feed (r, 630, false, 2, 30, true);
    r.timerCallback();
    EXPECT_EQ (r.getBlockListFile().loadFileAsString(), "600 30 1\r\n");
    EXPECT_EQ (readWav (r.getAudioFile()).samples.getNumSamples(), 30);
}

TEST_F (DebugRecorderTest, CapturingNeverAllocates)
{
    DebugRecorder r (temp.get());
    r.prepare (1000);
    auto in = block (2, 64, 1.0f), out = block (2, 64, 2.0f);
    // The loop's last block has playing false and ends the run, but timerCallback is never called
    // inside the counter's scope, so only capture is counted, not writing.
    velk::test::ScopedAllocationCounter counter;
    for (int i = 0; i < 100; ++i)
    {
        r.captureInput (in, i * 64, i < 99);
        r.captureOutput (out, 1.0f);
    }
    EXPECT_EQ (counter.count(), 0u);
}
