#include "AraTestSupport.h"
#include "AllocationCounter.h"
#include "SafeText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace velk::test::ara;
using durovizi::AudioAccessController;
using durovizi::AudioThreadStats;

namespace
{
// A document whose sources the tests read through audio access controllers of their own.
struct AudioAccessFixture : ::testing::Test
{
    void SetUp() override
    {
        document = durovizi::SharedDocument::create ("access-" + juce::String (++counter), pluginFactory());
        ASSERT_NE (document, nullptr);
    }

    durovizi::AudioFileSource* source (const juce::File& file)
    {
        return document->getOrCreateSource (file, document->fingerprintFor (file));
    }

    struct ScopedAudioThread
    {
        ScopedAudioThread() { AudioThreadStats::insideProcessFlag() = true; }
        ~ScopedAudioThread() { AudioThreadStats::insideProcessFlag() = false; }
    };

    static inline int counter = 0;
    velk::test::TempFolder folder;
    std::shared_ptr<durovizi::SharedDocument> document;
};
}

TEST_F (AudioAccessFixture, LongReadIsExactAcrossChunkBoundaries)
{
    // 3,000,000 frames are read in pieces of 1,048,576, 1,048,576 and 902,848 frames.
    const juce::int64 frames = 3000000;
    const auto file = folder / "long.wav";
    ASSERT_TRUE (writeWav (file, 44100, 2, frames, rampValue));
    auto* src = source (file);
    ASSERT_NE (src, nullptr);

    AudioAccessController access (&document->stats);
    auto* reader = access.createAudioReaderForSource (src->getHostRef(), false);
    std::vector<float> left ((size_t) frames, 9.0f), right ((size_t) frames, 9.0f);
    void* buffers[] = { left.data(), right.data() };
    ASSERT_TRUE (access.readAudioSamples (reader, 0, frames, buffers));

    for (juce::int64 i : { (juce::int64) 0, (juce::int64) 1048575, (juce::int64) 1048576, (juce::int64) 2097151,
                           (juce::int64) 2097152, frames - 1 })
    {
        EXPECT_EQ (left[(size_t) i], rampValue (0, i)) << i;
        EXPECT_EQ (right[(size_t) i], rampValue (1, i)) << i;
    }
    size_t wrong = 0;
    for (juce::int64 i = 0; i < frames; ++i)
        wrong += left[(size_t) i] != rampValue (0, i) || right[(size_t) i] != rampValue (1, i);
    EXPECT_EQ (wrong, 0u);
    access.destroyAudioReader (reader);
}

TEST_F (AudioAccessFixture, ReadsOutsideTheFileGiveSilence)
{
    const auto file = folder / "short.wav";
    ASSERT_TRUE (writeWav (file, 48000, 1, 1000, [] (int, juce::int64) { return 0.5f; }));
    AudioAccessController access (&document->stats);
    auto* reader = access.createAudioReaderForSource (source (file)->getHostRef(), false);

    std::vector<float> buffer (1200, 9.0f);
    void* buffers[] = { buffer.data() };
    ASSERT_TRUE (access.readAudioSamples (reader, -100, 1200, buffers));
    EXPECT_EQ (buffer[0], 0.0f);
    EXPECT_EQ (buffer[99], 0.0f);
    EXPECT_EQ (buffer[100], 0.5f);
    EXPECT_EQ (buffer[1099], 0.5f);
    EXPECT_EQ (buffer[1100], 0.0f);
    EXPECT_EQ (buffer[1199], 0.0f);

    // Zero frames: nothing read, still a success.
    EXPECT_TRUE (access.readAudioSamples (reader, 0, 0, buffers));
}

namespace
{
// A distinct value per channel and frame that 16-bit samples hold exactly, so that a file that sox
// converts to 16 bits keeps it and a misplaced channel shows.
float channelValue (int channel, juce::int64 frame)
{
    return (float) ((frame * 7 + channel * 1000) % 4096 - 2048) / 32768.0f;
}
}

TEST_F (AudioAccessFixture, ReaderOfAFileReplacedWithOtherChannelsFillsOnlyTheSourceChannels)
{
    // The source keeps the channel count of the file it was made from (the fingerprint is cached by
    // path), and the plug-in passes exactly that many buffers. A reader opened after the file was
    // replaced must neither touch buffers beyond them nor leave any of them undefined: the file's
    // first channels, silence where the file has fewer.
    const struct { int sourceChannels, fileChannels; bool bySox; } cases[] = {
        { 1, 2, false },
        { 2, 6, false },
        { 1, 8, true },
        { 2, 6, true },
        { 2, 1, false },
        { 4, 2, true },
        { 66, 66, false },   // beyond the 64-entry pointer table: silence, not what the buffers held
    };
    const juce::int64 frames = 3000;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.sourceChannels) + " -> " + juce::String (c.fileChannels) + (c.bySox ? " sox" : " juce"));
        const auto file = folder / ("take " + juce::String (c.sourceChannels) + juce::String (c.fileChannels) + (c.bySox ? "s" : "j") + ".wav");
        ASSERT_TRUE (writeWav (file, 44100, c.sourceChannels, frames, rampValue));
        auto* src = source (file);
        ASSERT_NE (src, nullptr);

        if (c.bySox)
        {
            const auto floats = folder / "replacement.wav";
            ASSERT_TRUE (writeWav (floats, 44100, c.fileChannels, frames, channelValue));
            juce::String output;
            ASSERT_TRUE (velk::test::runSox ({ "-D", floats.getFullPathName(), "-b", "16", file.getFullPathName() }, output)) << output;
        }
        else
        {
            ASSERT_TRUE (writeWav (file, 44100, c.fileChannels, frames, channelValue));
        }
        ASSERT_EQ (document->getOrCreateSource (file, document->fingerprintFor (file)), src) << "same path, same source";

        AudioAccessController access (&document->stats);
        auto* reader = access.createAudioReaderForSource (src->getHostRef(), false);

        // Exactly the source's buffers, each on the heap on its own, so that the sanitizer sees any
        // access beyond them; the read runs past the end of the file.
        std::vector<std::vector<float>> channels ((size_t) c.sourceChannels, std::vector<float> ((size_t) frames + 100, 9.0f));
        std::vector<void*> buffers;
        for (auto& channel : channels)
            buffers.push_back (channel.data());
        ASSERT_TRUE (access.readAudioSamples (reader, 0, frames + 100, buffers.data()));

        for (int ch = 0; ch < c.sourceChannels; ++ch)
        {
            size_t wrong = 0;
            for (juce::int64 i = 0; i < frames + 100; ++i)
            {
                const float expected = ch < c.fileChannels && ch < AudioAccessController::maxChannels && i < frames ? channelValue (ch, i) : 0.0f;
                wrong += channels[(size_t) ch][(size_t) i] != expected;
            }
            EXPECT_EQ (wrong, 0u) << "channel " << ch;
        }
        access.destroyAudioReader (reader);
    }
}

namespace
{
struct PatchedSample
{
    int channel;
    juce::int64 frame;
    juce::uint32 bits;   // the float's bit pattern, stored little-endian
};

// Overwrites samples of a 32-bit float WAV file in place. The data chunk is found by walking the
// file's RIFF chunks, as a reader does, so that a file with chunks of its writer's own (sox writes a
// "fact" chunk) is patched where its samples are.
bool patchFloatSamples (const juce::File& file, int channels, const std::vector<PatchedSample>& samples)
{
    juce::MemoryBlock bytes;
    if (! velk::text::readFileBytes (file, bytes, 64 * 1024 * 1024) || bytes.getSize() < 12)
        return false;
    const auto* data = static_cast<const char*> (bytes.getData());

    size_t position = 12, samplesAt = 0;
    while (samplesAt == 0 && position + 8 <= bytes.getSize())
    {
        const auto size = (size_t) juce::ByteOrder::littleEndianInt (data + position + 4);
        if (std::memcmp (data + position, "data", 4) == 0)
            samplesAt = position + 8;
        position += 8 + size + (size & 1);
    }
    if (samplesAt == 0)
        return false;

    for (const auto& s : samples)
    {
        const auto at = samplesAt + ((size_t) s.frame * (size_t) channels + (size_t) s.channel) * 4;
        if (at + 4 > bytes.getSize())
            return false;
        for (int i = 0; i < 4; ++i)
            bytes[(int) at + i] = (char) ((s.bits >> (8 * i)) & 0xff);
    }
    return velk::text::writeFileBytes (file, bytes.getData(), bytes.getSize());
}
}

// A float file may hold NaN or infinity. Files written by sox and by the framework's writer, with
// such samples put in on both channels, in both chunks of a long read and on the last frame: the
// plug-in reads 0 in place of each of them and every other sample as before, whether the read
// starts at the file's start or next to a bad sample.
TEST_F (AudioAccessFixture, SamplesThatAreNotFiniteReadAsSilence)
{
    const auto chunk = AudioAccessController::chunkFrames;
    const juce::int64 frames = chunk + 3000;
    // Quiet and signalling NaN of both signs, both infinities.
    const juce::uint32 kinds[] = { 0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u, 0x7f800000u, 0xff800000u };
    const juce::int64 where[] = { 0, 1, 4097, chunk - 1, chunk, chunk + 17, frames - 1 };
    std::vector<PatchedSample> bad;
    for (size_t i = 0; i < std::size (where); ++i)
        bad.push_back ({ (int) (i % 2), where[i], kinds[i % std::size (kinds)] });
    bad.push_back ({ 1, 0, 0x7f800000u });   // both channels of one frame
    const auto isBad = [&] (int channel, juce::int64 frame)
    {
        return std::any_of (bad.begin(), bad.end(), [&] (const PatchedSample& s) { return s.channel == channel && s.frame == frame; });
    };

    AudioAccessController access (&document->stats);
    const auto read = [&] (durovizi::AudioFileSource* src, juce::int64 from, juce::int64 count)
    {
        std::vector<std::vector<float>> channels (2, std::vector<float> ((size_t) count, 9.0f));
        void* buffers[] = { channels[0].data(), channels[1].data() };
        auto* reader = access.createAudioReaderForSource (src->getHostRef(), false);
        EXPECT_TRUE (access.readAudioSamples (reader, from, count, buffers));
        access.destroyAudioReader (reader);
        return channels;
    };

    for (const bool bySox : { true, false })
    {
        SCOPED_TRACE (bySox ? "written by sox" : "written by the framework");
        const auto file = folder / (bySox ? "sox.wav" : "framework.wav");
        if (bySox)
        {
            juce::String output;
            ASSERT_TRUE (velk::test::runSox ({ "-n", "-e", "floating-point", "-b", "32", "-r", "48000", "-c", "2", file.getFullPathName(),
                                               "synth", juce::String (frames) + "s", "sine", "440", "sine", "1000" }, output)) << output;
        }
        else
        {
            ASSERT_TRUE (writeWav (file, 48000, 2, frames, rampValue));
        }
        auto* src = source (file);
        ASSERT_NE (src, nullptr);
        const auto before = read (src, 0, frames);
        ASSERT_GT (juce::FloatVectorOperations::findMaximum (before[0].data(), (int) frames), 0.25f) << "the file holds no sound";

        ASSERT_TRUE (patchFloatSamples (file, 2, bad));
        {
            // The file now holds the bad samples where the framework's reader finds them.
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatReader> raw (wav.createReaderFor (file.createInputStream().release(), true));
            ASSERT_NE (raw, nullptr);
            ASSERT_TRUE (raw->usesFloatingPointData);
            juce::AudioBuffer<float> all (2, (int) frames);
            raw->read (&all, 0, (int) frames, 0, true, true);
            int notFinite = 0;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < (int) frames; ++i)
                    notFinite += std::isfinite (all.getSample (c, i)) ? 0 : 1;
            ASSERT_EQ (notFinite, (int) bad.size());
        }

        const auto after = read (src, 0, frames);
        for (int c = 0; c < 2; ++c)
        {
            size_t wrong = 0;
            for (juce::int64 i = 0; i < frames; ++i)
                wrong += after[(size_t) c][(size_t) i] != (isBad (c, i) ? 0.0f : before[(size_t) c][(size_t) i]);
            EXPECT_EQ (wrong, 0u) << "channel " << c;
        }

        // A short read that begins next to a bad sample.
        const auto near = read (src, chunk + 15, 4);
        for (int c = 0; c < 2; ++c)
            for (juce::int64 i = 0; i < 4; ++i)
                EXPECT_EQ (near[(size_t) c][(size_t) i], isBad (c, chunk + 15 + i) ? 0.0f : before[(size_t) c][(size_t) (chunk + 15 + i)])
                    << "channel " << c << " frame " << chunk + 15 + i;
    }
}

TEST_F (AudioAccessFixture, RefusedReadersLeaveBuffersUntouched)
{
    const auto file = folder / "a.wav";
    ASSERT_TRUE (writeWav (file, 44100, 1, 500, [] (int, juce::int64) { return 0.25f; }));
    auto* src = source (file);
    AudioAccessController access (&document->stats);

    std::vector<double> wide (100, 7.0);
    void* wideBuffers[] = { wide.data() };
    auto* reader64 = access.createAudioReaderForSource (src->getHostRef(), true);
    ASSERT_NE (reader64, nullptr);
    EXPECT_FALSE (access.readAudioSamples (reader64, 0, 100, wideBuffers));
    EXPECT_EQ (wide[0], 7.0);
    access.destroyAudioReader (reader64);

    // The file goes away before the plug-in opens its reader: the reader exists, reads fail.
    ASSERT_TRUE (file.deleteFile());
    auto* orphan = access.createAudioReaderForSource (src->getHostRef(), false);
    ASSERT_NE (orphan, nullptr);
    std::vector<float> buffer (100, 7.0f);
    void* buffers[] = { buffer.data() };
    EXPECT_FALSE (access.readAudioSamples (orphan, 0, 100, buffers));
    EXPECT_EQ (buffer[0], 7.0f);
    access.destroyAudioReader (orphan);
    access.destroyAudioReader (orphan);   // unknown now: ignored
    EXPECT_FALSE (access.readAudioSamples (nullptr, 0, 100, buffers));
}

TEST_F (AudioAccessFixture, ReadsAllocateNothingAndCountOnlyOnTheAudioThread)
{
    const auto file = folder / "b.wav";
    ASSERT_TRUE (writeWav (file, 44100, 2, 100000, rampValue));
    auto* src = source (file);
    AudioAccessController access (&document->stats);
    auto* reader = access.createAudioReaderForSource (src->getHostRef(), false);
    std::vector<float> left (4096), right (4096);
    void* buffers[] = { left.data(), right.data() };

    // Warm up the reader (the framework reads the header lazily on some formats). Off the audio
    // thread a read is neither counted nor timed.
    ASSERT_TRUE (access.readAudioSamples (reader, 0, 4096, buffers));
    EXPECT_EQ (document->stats.readsOnAudioThread.load(), 0);
    EXPECT_EQ (document->stats.worstReadMs.load(), 0.0);

    double elapsedMs = 0;
    {
        ScopedAudioThread audio;
        velk::test::ScopedAllocationCounter allocations;
        const auto startMs = juce::Time::getMillisecondCounterHiRes();
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE (access.readAudioSamples (reader, 50000 + i * 1000, 4096, buffers));
        elapsedMs = juce::Time::getMillisecondCounterHiRes() - startMs;
        EXPECT_EQ (allocations.count(), 0u);
    }
    EXPECT_EQ (left[0], rampValue (0, 50000 + 19 * 1000));
    EXPECT_EQ (document->stats.readsOnAudioThread.load(), 20);
    // Every read takes some time on the same clock, and the worst of them fits in all twenty.
    EXPECT_GT (document->stats.worstReadMs.load(), 0.0);
    EXPECT_LE (document->stats.worstReadMs.load(), elapsedMs);

    // Only a longer read replaces the worst time: an earlier, longer one stays.
    document->stats.worstReadMs = 1.0e6;
    {
        ScopedAudioThread audio;
        ASSERT_TRUE (access.readAudioSamples (reader, 0, 4096, buffers));
    }
    EXPECT_EQ (document->stats.worstReadMs.load(), 1.0e6);

    {
        ScopedAudioThread audio;
        access.destroyAudioReader (access.createAudioReaderForSource (src->getHostRef(), false));
    }
    EXPECT_EQ (document->stats.opensOnAudioThread.load(), 1);
    access.destroyAudioReader (reader);
}

TEST (ArchivingController, ReadsWithinTheBlockOnlyAndWritesAtPositions)
{
    durovizi::ArchivingController archiving;
    juce::MemoryBlock block ("abcdefgh", 8);
    auto reader = durovizi::ArchivingController::readerRef (block);
    EXPECT_EQ (archiving.getArchiveSize (reader), 8u);

    uint8_t out[9] = {};
    EXPECT_TRUE (archiving.readBytesFromArchive (reader, 5, 3, out));
    EXPECT_EQ (std::string ((const char*) out, 3), "fgh");
    EXPECT_FALSE (archiving.readBytesFromArchive (reader, 5, 4, out));
    EXPECT_FALSE (archiving.readBytesFromArchive (reader, (size_t) -1, 2, out));   // must not wrap around
    EXPECT_TRUE (archiving.readBytesFromArchive (reader, 8, 0, out));

    juce::MemoryOutputStream stream (256);
    auto writer = durovizi::ArchivingController::writerRef (stream);
    EXPECT_TRUE (archiving.writeBytesToArchive (writer, 0, 4, (const uint8_t*) "wxyz"));
    EXPECT_TRUE (archiving.writeBytesToArchive (writer, 2, 2, (const uint8_t*) "ab"));
    EXPECT_EQ (stream.toString(), "wxab");

    EXPECT_STREQ (archiving.getDocumentArchiveID (reader), "");
    archiving.restoreArchiveId = "id.1";
    EXPECT_STREQ (archiving.getDocumentArchiveID (nullptr), "id.1");
}

TEST (ContentAccessController, MusicalContextReadersDescribeTheTiming)
{
    struct Case { MusicalInfo info; double secondEntry; };
    const Case cases[] = {
        { { 120.0, 4, 4 }, 0.5 },
        { { 90.0, 6, 8 }, 60.0 / 90.0 },
        { { 0.5, 3, 4 }, 60.0 },
    };

    for (const auto& c : cases)
    {
        durovizi::ContentAccessController content ([&] { return c.info; });
        EXPECT_TRUE (content.isMusicalContextContentAvailable (nullptr, ARA::kARAContentTypeTempoEntries));
        EXPECT_TRUE (content.isMusicalContextContentAvailable (nullptr, ARA::kARAContentTypeBarSignatures));
        EXPECT_FALSE (content.isMusicalContextContentAvailable (nullptr, ARA::kARAContentTypeNotes));
        EXPECT_EQ (content.getMusicalContextContentGrade (nullptr, ARA::kARAContentTypeNotes), ARA::kARAContentGradeAdjusted);

        auto* tempo = content.createMusicalContextContentReader (nullptr, ARA::kARAContentTypeTempoEntries, nullptr);
        ASSERT_EQ (content.getContentReaderEventCount (tempo), 2);
        auto* first = static_cast<const ARA::ARAContentTempoEntry*> (content.getContentReaderDataForEvent (tempo, 0));
        auto* second = static_cast<const ARA::ARAContentTempoEntry*> (content.getContentReaderDataForEvent (tempo, 1));
        EXPECT_EQ (first->timePosition, 0.0);
        EXPECT_EQ (first->quarterPosition, 0.0);
        EXPECT_DOUBLE_EQ (second->timePosition, c.secondEntry) << c.info.tempo;
        EXPECT_EQ (second->quarterPosition, 1.0);
        content.destroyContentReader (tempo);

        auto* bars = content.createMusicalContextContentReader (nullptr, ARA::kARAContentTypeBarSignatures, nullptr);
        ASSERT_EQ (content.getContentReaderEventCount (bars), 1);
        for (int index : { 0, 5 })
        {
            auto* signature = static_cast<const ARA::ARAContentBarSignature*> (content.getContentReaderDataForEvent (bars, index));
            EXPECT_EQ (signature->numerator, c.info.numerator);
            EXPECT_EQ (signature->denominator, c.info.denominator);
            EXPECT_EQ (signature->position, 0.0);
        }
        content.destroyContentReader (bars);
    }

    durovizi::ContentAccessController content ([] { return MusicalInfo(); });
    auto* notes = content.createMusicalContextContentReader (nullptr, ARA::kARAContentTypeNotes, nullptr);
    EXPECT_EQ (content.getContentReaderEventCount (notes), 0);
    EXPECT_EQ (content.getContentReaderDataForEvent (notes, 0), nullptr);
    content.destroyContentReader (notes);
    content.destroyContentReader (nullptr);

    for (auto type : { ARA::kARAContentTypeNotes, ARA::kARAContentTypeTempoEntries, ARA::kARAContentTypeBarSignatures })
    {
        EXPECT_FALSE (content.isAudioSourceContentAvailable (nullptr, type));
        EXPECT_EQ (content.getAudioSourceContentGrade (nullptr, type), ARA::kARAContentGradeInitial);
        EXPECT_EQ (content.createAudioSourceContentReader (nullptr, type, nullptr), nullptr);
    }
}

TEST (ModelUpdateController, AnalysisLogsStartAndCompletionAndCallsBackOnce)
{
    durovizi::ModelUpdateController updates;
    int completed = 0, data = 0, content = 0;
    int mark = 0;
    updates.onAnalysisCompleted = [&]
    {
        ++completed;
        EXPECT_EQ (countInLogSince (mark, "El plugin termino de analizar el audio"), 1) << "the line comes first";
    };
    updates.onDocumentDataChanged = [&] { ++data; };
    updates.onContentChanged = [&] { ++content; };

    mark = logMark();
    updates.notifyAudioSourceAnalysisProgress (nullptr, ARA::kARAAnalysisProgressStarted, 0.0f);
    updates.notifyAudioSourceAnalysisProgress (nullptr, ARA::kARAAnalysisProgressUpdated, 0.5f);
    updates.notifyAudioSourceAnalysisProgress (nullptr, ARA::kARAAnalysisProgressCompleted, 1.0f);
    EXPECT_EQ (completed, 1);
    EXPECT_EQ (countInLogSince (mark, "El plugin empezo a analizar el audio"), 1);
    EXPECT_EQ (countInLogSince (mark, "El plugin termino de analizar el audio"), 1);
    EXPECT_EQ (countInLogSince (mark, "analizar"), 2) << "nothing for the update";

    updates.notifyAudioSourceContentChanged (nullptr, nullptr, 0);
    updates.notifyAudioModificationContentChanged (nullptr, nullptr, 0);
    updates.notifyPlaybackRegionContentChanged (nullptr, nullptr, 0);
    updates.notifyDocumentDataChanged();
    EXPECT_EQ (content, 2);
    EXPECT_EQ (data, 1);

    durovizi::ModelUpdateController empty;   // no callbacks set: nothing to call
    empty.notifyAudioSourceAnalysisProgress (nullptr, ARA::kARAAnalysisProgressCompleted, 1.0f);
    empty.notifyDocumentDataChanged();
}
