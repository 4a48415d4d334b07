#include "AraHostControllers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

// The fingerprint is stored with Live sets, so these tests pin its exact text. Expected values come
// from a model written here from the definition (plain byte list, then FNV-1a), over samples that
// the tests choose themselves; files are written either byte by byte here or by sox, never through
// the framework's writers.
namespace
{
using Channels = std::vector<std::vector<float>>;

struct Window
{
    juce::int64 first;
    int frames;
};

//==================================================================================================
// The model

void appendLittleEndian (std::vector<unsigned char>& bytes, unsigned long long value, int numBytes)
{
    for (int i = 0; i < numBytes; ++i)
        bytes.push_back ((unsigned char) (value >> (8 * i)));
}

std::string expectedFingerprint (const Channels& audio, double sampleRate, const std::vector<Window>& windows,
                                 juce::int64 declaredFrames = -1)
{
    const auto frames = declaredFrames >= 0 ? declaredFrames : (juce::int64) audio.front().size();
    std::vector<unsigned char> bytes;

    appendLittleEndian (bytes, (unsigned long long) frames, 8);
    appendLittleEndian (bytes, (unsigned long long) audio.size(), 4);
    unsigned long long rateBits;
    std::memcpy (&rateBits, &sampleRate, 8);
    appendLittleEndian (bytes, rateBits, 8);

    for (const auto& w : windows)
        for (const auto& channel : audio)
            for (juce::int64 i = w.first; i < w.first + w.frames; ++i)
            {
                // Frames the file does not hold (a damaged file) count as silence.
                const float sample = i < (juce::int64) channel.size() ? channel[(size_t) i] : 0.0f;
                unsigned int bits;
                std::memcpy (&bits, &sample, 4);
                appendLittleEndian (bytes, bits, 4);
            }

    unsigned long long hash = 14695981039346656037ull;
    for (auto b : bytes)
        hash = (hash ^ b) * 1099511628211ull;

    std::ostringstream text;
    text << std::hex << hash << "-" << std::dec << frames;
    return text.str();
}

//==================================================================================================
// Files written byte by byte

enum class WavEncoding { pcm16, float32 };

// A canonical RIFF/WAVE file. The data chunk's size field may claim more than is written, as in a
// file cut off by a crash or a full disk.
juce::MemoryBlock wavBytes (int formatTag, int numChannels, int sampleRate, int bitsPerSample,
                            juce::uint32 dataSizeField, const juce::MemoryBlock& payload)
{
    juce::MemoryOutputStream out;
    const auto blockAlign = (numChannels * bitsPerSample) / 8;
    out.write ("RIFF", 4);
    out.writeInt ((int) (36 + payload.getSize()));
    out.write ("WAVE", 4);
    out.write ("fmt ", 4);
    out.writeInt (16);
    out.writeShort ((short) formatTag);
    out.writeShort ((short) numChannels);
    out.writeInt (sampleRate);
    out.writeInt ((int) ((juce::uint32) sampleRate * (juce::uint32) blockAlign)); // bytes per second
    out.writeShort ((short) blockAlign);
    out.writeShort ((short) bitsPerSample);
    out.write ("data", 4);
    out.writeInt ((int) dataSizeField);
    out.write (payload.getData(), payload.getSize());
    return out.getMemoryBlock();
}

juce::MemoryBlock interleaved (const Channels& audio, WavEncoding encoding, size_t framesToWrite)
{
    juce::MemoryOutputStream out;
    for (size_t i = 0; i < framesToWrite; ++i)
        for (const auto& channel : audio)
        {
            if (encoding == WavEncoding::float32)
                out.writeFloat (channel[i]);
            else
                out.writeShort ((short) juce::jlimit (-32768, 32767, juce::roundToInt (channel[i] * 32768.0f)));
        }
    return out.getMemoryBlock();
}

void writeWav (const juce::File& file, const Channels& audio, int sampleRate, WavEncoding encoding,
               size_t framesToWrite = (size_t) -1)
{
    const auto frames = audio.front().size();
    const auto payload = interleaved (audio, encoding, juce::jmin (frames, framesToWrite));
    const int bits = encoding == WavEncoding::float32 ? 32 : 16;
    const auto declaredSize = (juce::uint32) (frames * audio.size() * (size_t) bits / 8);
    const auto bytes = wavBytes (encoding == WavEncoding::float32 ? 3 : 1, (int) audio.size(), sampleRate,
                                 bits, declaredSize, payload);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

// Distinct, irregular values, so that a window read from the wrong frame or channel shows.
Channels irregularAudio (int numChannels, size_t frames)
{
    Channels audio ((size_t) numChannels, std::vector<float> (frames));
    juce::uint32 state = 0x12345678u;
    for (auto& channel : audio)
        for (auto& sample : channel)
        {
            state = state * 1664525u + 1013904223u;
            sample = (float) ((juce::int32) state >> 8) / 8388608.0f; // k / 2^23, k in [-2^23, 2^23)
        }
    return audio;
}

class AudioFingerprintTest : public ::testing::Test
{
protected:
    AudioFingerprintTest() { formats.registerBasicFormats(); }

    std::string fingerprint (const juce::File& file)
    {
        return durovizi::computeAudioFingerprint (file, formats).toStdString();
    }

    juce::AudioFormatManager formats;
    velk::test::TempFolder folder;
};

//==================================================================================================

TEST_F (AudioFingerprintTest, WorkedExamplesGiveTheirPublishedTexts)
{
    const struct
    {
        const char* name;
        Channels audio;
        int sampleRate;
        std::vector<Window> windows;
        const char* expected;
    } cases[] = {
        { "one silent frame", { { 0.0f } }, 44100, { { 0, 1 }, { 0, 1 }, { 0, 1 } }, "ce6437548e88b7d0-1" },
        { "two stereo frames", { { 0.5f, -0.5f }, { 0.25f, 0.0f } }, 48000, { { 0, 2 }, { 1, 1 }, { 0, 2 } },
          "e1b8e1ca182ea333-2" },
    };

    for (const auto& c : cases)
        for (auto encoding : { WavEncoding::pcm16, WavEncoding::float32 })
        {
            SCOPED_TRACE (std::string (c.name) + (encoding == WavEncoding::pcm16 ? " (16-bit)" : " (float)"));
            const auto file = folder / "example.wav";
            writeWav (file, c.audio, c.sampleRate, encoding);
            EXPECT_EQ (fingerprint (file), c.expected);
            // The model agrees with the published texts, so it can be trusted for the other cases.
            EXPECT_EQ (expectedFingerprint (c.audio, c.sampleRate, c.windows), c.expected);
        }
}

TEST_F (AudioFingerprintTest, WindowsCoverStartMiddleAndEnd)
{
    const struct
    {
        size_t frames;
        int channels;
        std::vector<Window> windows;
    } cases[] = {
        { 3, 2, { { 0, 3 }, { 1, 2 }, { 0, 3 } } },
        { 4095, 1, { { 0, 4095 }, { 2047, 2048 }, { 0, 4095 } } },
        { 4096, 2, { { 0, 4096 }, { 2048, 2048 }, { 0, 4096 } } },
        { 4097, 2, { { 0, 4096 }, { 2048, 2049 }, { 1, 4096 } } },
        { 8193, 1, { { 0, 4096 }, { 4096, 4096 }, { 4097, 4096 } } },
        { 100001, 3, { { 0, 4096 }, { 50000, 4096 }, { 95905, 4096 } } },
        { 5, 1024, { { 0, 5 }, { 2, 3 }, { 0, 5 } } }, // the most channels a file may have
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.frames) + " frames, " + std::to_string (c.channels) + " channels");
        auto audio = irregularAudio (c.channels, c.frames);
        audio[0][0] = -0.0f;  // the sign of zero is part of the content
        audio[0][c.frames - 1] = 1.5f; // floats beyond full scale are kept as they are
        const auto file = folder / "windows.wav";
        writeWav (file, audio, 44100, WavEncoding::float32);
        EXPECT_EQ (fingerprint (file), expectedFingerprint (audio, 44100, c.windows));
    }
}

TEST_F (AudioFingerprintTest, ContentDecidesNotPathButRateAndChannelsCount)
{
    const auto audio = irregularAudio (1, 5000);
    const auto original = folder / "a.wav";
    writeWav (original, audio, 44100, WavEncoding::pcm16);

    const auto sub = folder / "elsewhere";
    ASSERT_TRUE (sub.createDirectory());
    const auto copy = sub.getChildFile ("renamed.wav");
    ASSERT_TRUE (original.copyFileTo (copy));

    const auto otherRate = folder / "rate.wav";
    writeWav (otherRate, audio, 48000, WavEncoding::pcm16);

    // The same samples once more as a second channel: the first channel's values are unchanged.
    const auto twoChannels = folder / "stereo.wav";
    writeWav (twoChannels, { audio[0], audio[0] }, 44100, WavEncoding::pcm16);

    const auto first = fingerprint (original);
    ASSERT_FALSE (first.empty());
    EXPECT_EQ (fingerprint (original), first); // nothing is kept between calls
    EXPECT_EQ (fingerprint (copy), first);
    EXPECT_NE (fingerprint (otherRate), first);
    EXPECT_NE (fingerprint (twoChannels), first);
}

TEST_F (AudioFingerprintTest, TruncatedFileCountsMissingFramesAsSilence)
{
    // The header announces 10000 frames; only 7000 made it to disk. The middle window (5000..8999)
    // and the end window (5904..9999) run past the data.
    const auto audio = irregularAudio (2, 10000);
    const auto file = folder / "cut.wav";
    writeWav (file, audio, 44100, WavEncoding::float32, 7000);

    Channels present = audio;
    for (auto& channel : present)
        channel.resize (7000);

    EXPECT_EQ (fingerprint (file),
               expectedFingerprint (present, 44100, { { 0, 4096 }, { 5000, 4096 }, { 5904, 4096 } }, 10000));
}

TEST_F (AudioFingerprintTest, FilesWithoutReadableSamplesHaveNoFingerprint)
{
    const auto validWav = [] (int numChannels, juce::uint32 dataSizeField)
    {
        return wavBytes (1, numChannels, 44100, 16, dataSizeField, juce::MemoryBlock (64, true));
    };

    // A silent AIFF with a header of our choosing; the sound chunk may come before the common chunk.
    const auto aiffBytes = [] (int numChannels, int frames, int bitsPerSample, bool soundFirst, int dataSize)
    {
        juce::MemoryOutputStream comm, ssnd, out;
        comm.write ("COMM", 4);
        comm.writeIntBigEndian (18);
        comm.writeShortBigEndian ((short) numChannels);
        comm.writeIntBigEndian (frames);
        comm.writeShortBigEndian ((short) bitsPerSample);
        const unsigned char rate44100[10] = { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 };
        comm.write (rate44100, 10);
        ssnd.write ("SSND", 4);
        ssnd.writeIntBigEndian (8 + dataSize);
        ssnd.writeIntBigEndian (0);
        ssnd.writeIntBigEndian (0);
        ssnd.writeRepeatedByte (0, (size_t) dataSize);
        out.write ("FORM", 4);
        out.writeIntBigEndian ((int) (4 + comm.getDataSize() + ssnd.getDataSize()));
        out.write ("AIFF", 4);
        out << (soundFirst ? ssnd : comm).getMemoryBlock() << (soundFirst ? comm : ssnd).getMemoryBlock();
        return out.getMemoryBlock();
    };

    const auto bytes = [] (const char* text) { return juce::MemoryBlock (text, std::strlen (text)); };

    const struct
    {
        const char* name;
        const char* fileName;
        juce::MemoryBlock content;
    } cases[] = {
        { "empty file", "empty.wav", {} },
        { "text under an audio name", "text.wav", bytes ("this is not audio, just some text") },
        { "WAV header without frames", "silent.wav", wavBytes (1, 2, 44100, 16, 0, {}) },
        { "audio under an unknown extension", "audio.xyz", validWav (1, 64) },
        { "audio without an extension", "audio", validWav (1, 64) },
        // A channel count of 65535 comes out of the header as 0xffffffff, with a few frames of
        // 536870910 bytes: no buffer of that size.
        { "WAV header with 65535 channels", "channels.wav", validWav (0xffff, 0xfffffff0u) },
        { "float WAV with 1025 channels", "many.wav", wavBytes (3, 1025, 44100, 32, 4100, juce::MemoryBlock (4100, true)) },
        // Frames larger than the framework's read block (2000 x 3 bytes) would never be read.
        { "WAV header with 2000 channels of 24 bits",
          "wide.wav", wavBytes (1, 2000, 44100, 24, 12000, juce::MemoryBlock (12000, true)) },
        { "AIFF with 32000-bit samples", "huge.aiff", aiffBytes (2, 2, 32000, false, 16000) },
        // Frames of half a byte: the AIFF reader would divide by zero.
        { "AIFF with 4-bit samples, sound before header", "nibbles.aiff", aiffBytes (1, 100, 4, true, 100) },
        { "AIFF of 16 bits with no frames", "silent.aiff", aiffBytes (2, 0, 16, false, 0) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = folder / c.fileName;
        ASSERT_TRUE (file.replaceWithData (c.content.getData(), c.content.getSize()));
        EXPECT_EQ (fingerprint (file), "");
    }

    EXPECT_EQ (fingerprint (folder / "missing.wav"), "");
    const auto directory = folder / "folder.wav";
    ASSERT_TRUE (directory.createDirectory());
    EXPECT_EQ (fingerprint (directory), "");
}

// What a hostile or broken folder may hold under an audio file's name is never opened: no reader, no
// fingerprint, and no wait for a FIFO's writer (the engine's message thread would stop there). A link
// to a real audio file is that file.
TEST_F (AudioFingerprintTest, OnlyRegularFilesAreOpenedAndNothingWaits)
{
    using velk::test::SpecialFile;
    const auto real = folder / "real.wav";
    writeWav (real, irregularAudio (2, 64), 44100, WavEncoding::pcm16);
    const auto expected = fingerprint (real);
    ASSERT_NE (expected, "");

    for (const auto kind : { SpecialFile::fifo, SpecialFile::linkToZero, SpecialFile::linkToNull, SpecialFile::folder })
    {
        SCOPED_TRACE (velk::test::describe (kind));
        const auto file = folder / "take.wav";
        ASSERT_TRUE (velk::test::makeSpecialFile (file, kind));

        std::string text = "not read";
        bool readerMade = true;
        EXPECT_TRUE (velk::test::returnsWithin (5000, [&] {
            text = fingerprint (file);
            readerMade = durovizi::createAudioFileReader (file, formats) != nullptr;
        }, { file })) << "the open waited";
        EXPECT_EQ (text, "");
        EXPECT_FALSE (readerMade);
    }

    const auto link = folder / "link.wav";
    ASSERT_TRUE (real.createSymbolicLink (link, true));
    EXPECT_EQ (fingerprint (link), expected);
    auto reader = durovizi::createAudioFileReader (link, formats);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 64);
    EXPECT_EQ (reader->numChannels, 2u);
}

//==================================================================================================
// Files written by sox

using velk::test::runSox;

enum class RawSamples { int16, int24, float32 };

// Samples over the whole range of their encoding, both extremes included, and the raw bytes that
// hand them to sox.
Channels rawSamples (RawSamples kind, int numChannels, size_t frames, juce::MemoryBlock& raw)
{
    Channels audio ((size_t) numChannels, std::vector<float> (frames));
    juce::MemoryOutputStream out (raw, false);
    juce::uint32 state = 0x9e3779b9u;

    for (size_t i = 0; i < frames; ++i)
        for (auto& channel : audio)
        {
            state = state * 1664525u + 1013904223u;

            switch (kind)
            {
                case RawSamples::int16:
                {
                    auto v = (juce::int32) (juce::int16) (state >> 16);
                    if (i == 1) v = -32768;
                    if (i == 2) v = 32767;
                    out.writeShort ((short) v);
                    channel[i] = (float) v / 32768.0f;
                    break;
                }
                case RawSamples::int24:
                {
                    auto v = (juce::int32) state >> 8;
                    if (i == 1) v = -8388608;
                    if (i == 2) v = 8388607;
                    out.writeByte ((char) (v & 0xff));
                    out.writeByte ((char) ((v >> 8) & 0xff));
                    out.writeByte ((char) ((v >> 16) & 0xff));
                    channel[i] = (float) v / 8388608.0f;
                    break;
                }
                case RawSamples::float32:
                {
                    // Values that survive sox's 32-bit integer pipeline unchanged.
                    const auto v = (float) ((juce::int32) state >> 7) / 16777216.0f;
                    out.writeFloat (v);
                    channel[i] = v;
                    break;
                }
            }
        }

    out.flush();
    return audio;
}

TEST_F (AudioFingerprintTest, FilesWrittenBySoxMatchTheirSamples)
{
    const struct
    {
        const char* fileName;
        RawSamples samples;
        const char* outputOptions;
        int channels;
        int sampleRate;
        size_t frames;
        std::vector<Window> windows;
    } cases[] = {
        { "pcm16.wav", RawSamples::int16, "-e signed-integer -b 16", 2, 44100, 100003,
          { { 0, 4096 }, { 50001, 4096 }, { 95907, 4096 } } },
        { "pcm24.wav", RawSamples::int24, "-e signed-integer -b 24", 1, 96000, 5000,
          { { 0, 4096 }, { 2500, 2500 }, { 904, 4096 } } },
        { "float.wav", RawSamples::float32, "-e floating-point -b 32", 2, 48000, 20000,
          { { 0, 4096 }, { 10000, 4096 }, { 15904, 4096 } } },
        { "pcm16.flac", RawSamples::int16, "-b 16", 2, 44100, 150001,
          { { 0, 4096 }, { 75000, 4096 }, { 145905, 4096 } } },
        { "pcm24.flac", RawSamples::int24, "-b 24", 3, 88200, 9001,
          { { 0, 4096 }, { 4500, 4096 }, { 4905, 4096 } } },
        { "pcm16.aiff", RawSamples::int16, "-e signed-integer -b 16", 2, 44100, 30000,
          { { 0, 4096 }, { 15000, 4096 }, { 25904, 4096 } } },
        { "pcm24.aif", RawSamples::int24, "-e signed-integer -b 24", 1, 22050, 777,
          { { 0, 777 }, { 388, 389 }, { 0, 777 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileName);
        juce::MemoryBlock raw;
        const auto audio = rawSamples (c.samples, c.channels, c.frames, raw);
        const auto rawFile = folder / "input.raw";
        ASSERT_TRUE (rawFile.replaceWithData (raw.getData(), raw.getSize()));

        const char* inputEncoding = c.samples == RawSamples::float32 ? "-e floating-point -b 32"
                                  : c.samples == RawSamples::int24   ? "-e signed-integer -b 24"
                                                                     : "-e signed-integer -b 16";
        juce::StringArray arguments;
        arguments.add ("-D"); // no dither: the samples must arrive unchanged
        arguments.addArray (juce::StringArray::fromTokens ("-t raw -L -r " + juce::String (c.sampleRate)
                                                           + " -c " + juce::String (c.channels) + " "
                                                           + inputEncoding, false));
        arguments.add (rawFile.getFullPathName());
        arguments.addArray (juce::StringArray::fromTokens (c.outputOptions, false));
        const auto file = folder / c.fileName;
        arguments.add (file.getFullPathName());

        juce::String soxOutput;
        ASSERT_TRUE (runSox (arguments, soxOutput)) << soxOutput;

        EXPECT_EQ (fingerprint (file), expectedFingerprint (audio, c.sampleRate, c.windows));
    }
}
}
