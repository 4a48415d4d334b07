#pragma once
// What the benchmark programs share: the stereo block they compare against, a playing position,
// and a main that runs them on this thread as the message thread, with a home folder of their own.
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>

namespace velk::bench
{
// A stereo block of a fixed, non-silent pattern.
inline juce::AudioBuffer<float> stereoBlock (int samples)
{
    juce::AudioBuffer<float> b (2, samples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, (float) ((i * 7 + c) % 100) * 0.01f);
    return b;
}

// The transport playing at a timeline sample, at 120 bpm in 4/4.
inline juce::AudioPlayHead::PositionInfo playingAt (long long sample, double sampleRate)
{
    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying (true);
    info.setTimeInSamples (sample);
    info.setTimeInSeconds ((double) sample / sampleRate);
    info.setPpqPosition ((double) sample / sampleRate * 2.0);
    info.setBpm (120.0);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    return info;
}

// Runs the benchmarks with HOME set to a new folder (the engine logs below it), removed at the end.
// setUp runs first, with the home folder: false stops the program with status 1. tearDown runs
// after the benchmarks, before the framework shuts down.
inline int runInOwnHome (int argc, char** argv,
                         const std::function<bool (const juce::File& home)>& setUp = {},
                         const std::function<void()>& tearDown = {})
{
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("velk-bench-home-" + juce::Uuid().toDashedString());
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        benchmark::Initialize (&argc, argv);

        if (benchmark::ReportUnrecognizedArguments (argc, argv) || (setUp && ! setUp (home)))
            result = 1;
        else
            benchmark::RunSpecifiedBenchmarks();

        if (tearDown)
            tearDown();
        benchmark::Shutdown();
        juce::DeletedAtShutdown::deleteAll();
    }

    home.deleteRecursively();
    return result;
}
}
