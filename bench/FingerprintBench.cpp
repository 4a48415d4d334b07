// The audio fingerprint reads three windows of at most 4096 frames, so its cost must not grow with
// the file: compare a one-second file with a ten-minute file of the same format (both already in
// the page cache after the first iteration). The ratio of the two times should stay near 1.

#include "AraHostControllers.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace
{
constexpr int sampleRate = 44100;
constexpr int numChannels = 2;

// The files of this run, made once each and removed with their folder when the program ends.
struct BenchFiles
{
    BenchFiles()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("velk-fingerprint-bench", "", false))
    {
        folder.createDirectory();
    }

    ~BenchFiles() { folder.deleteRecursively(); }

    juce::File folder;
    std::map<juce::String, juce::File> made;
};

BenchFiles& benchFiles()
{
    static BenchFiles files;
    return files;
}

// Writes a stereo 16-bit file of noise through the framework's writer of the given format.
juce::File makeFile (const juce::String& extension, juce::int64 seconds)
{
    auto& made = benchFiles().made;
    const auto key = extension + juce::String (seconds);

    if (auto it = made.find (key); it != made.end())
        return it->second;

    const auto file = benchFiles().folder.getChildFile ("audio-" + juce::String (seconds) + "s" + extension);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto* format = formats.findFormatForFileExtension (extension);
    std::unique_ptr<juce::OutputStream> out (file.createOutputStream().release());

    if (format == nullptr || out == nullptr)
        return {};

    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (out.get(), sampleRate, numChannels, 16, {}, 0));

    if (writer == nullptr)
        return {};

    out.release(); // the writer owns the stream now

    juce::AudioBuffer<float> block (numChannels, 65536);
    juce::Random random (1234);
    auto remaining = seconds * sampleRate;

    while (remaining > 0)
    {
        const auto frames = (int) juce::jmin (remaining, (juce::int64) block.getNumSamples());
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < frames; ++i)
                block.setSample (c, i, random.nextFloat() * 0.5f - 0.25f);
        writer->writeFromAudioSampleBuffer (block, 0, frames);
        remaining -= frames;
    }

    writer.reset();
    made[key] = file;
    return file;
}

void fingerprintOf (benchmark::State& state, const char* extension)
{
    const auto seconds = state.range (0);
    const auto file = makeFile (extension, seconds);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    if (file == juce::File() || durovizi::computeAudioFingerprint (file, formats).isEmpty())
    {
        state.SkipWithError ("could not make the audio file");
        return;
    }

    for (auto _ : state)
        benchmark::DoNotOptimize (durovizi::computeAudioFingerprint (file, formats));

    state.counters["fileMB"] = (double) file.getSize() / 1.0e6;
}

void BM_FingerprintWav (benchmark::State& state) { fingerprintOf (state, ".wav"); }
void BM_FingerprintFlac (benchmark::State& state) { fingerprintOf (state, ".flac"); }
}

// 1 s against 10 minutes; compare the two lines of each format.
BENCHMARK (BM_FingerprintWav)->Arg (1)->Arg (600)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_FingerprintFlac)->Arg (1)->Arg (600)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
