// The clip-volume envelope and the render-ahead's ring hit against the plain buffer operations that
// they wrap, and the growth of the clip layout with the number of clips.
#include "BenchSupport.h"
#include "ClipLayout.h"
#include "ClipVolume.h"
#include "FastClock.h"
#include "RenderAhead.h"
#include "Signal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <thread>

namespace
{
constexpr int blockSamples = 512;
constexpr double renderAheadRate = 44100; // the render-ahead's sample rate in these benchmarks

using velk::bench::playingAt;

juce::AudioBuffer<float> stereoBlock() { return velk::bench::stereoBlock (blockSamples); }

// Baseline: the multiplication that the envelope performs inside a segment.
void MultiplyStereoBlock (benchmark::State& state)
{
    auto b = stereoBlock();
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::multiply (b.getWritePointer (c), 1.0f, blockSamples);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * blockSamples);
}
BENCHMARK (MultiplyStereoBlock);

void ClipVolumeInsideOneLongSegment (benchmark::State& state)
{
    durovizi::ClipVolume volume;
    volume.prepare (48000);
    durovizi::LaidOutClip piece;
    piece.start = 0;
    piece.duration = 1.0e6;
    piece.fadeIn = piece.fadeOut = 0.004;
    volume.setClips ({ piece });

    auto b = stereoBlock();
    long long position = 48000;
    volume.process (b, position); // takes the segment over and finishes the ramp from silence
    for (auto _ : state)
    {
        position += blockSamples;
        volume.process (b, position);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * blockSamples);
}
BENCHMARK (ClipVolumeInsideOneLongSegment);

// Baseline: copying the block that the ring holds.
void CopyStereoBlock (benchmark::State& state)
{
    auto source = stereoBlock();
    juce::AudioBuffer<float> dest (2, blockSamples);
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::copy (dest.getWritePointer (c), source.getReadPointer (c), blockSamples);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * blockSamples);
}
BENCHMARK (CopyStereoBlock);

durovizi::RenderAhead::RenderCallback fillWithPosition()
{
    return [] (juce::AudioBuffer<float>& b, long long p, juce::AudioPlayHead*, bool)
    {
        for (int c = 0; c < b.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (b.getWritePointer (c), (float) (p % 1000) * 0.001f, b.getNumSamples());
        return true;
    };
}

// The audio thread's path when the block is in the ring, called back to back: the worker has
// filled the ring ahead and idles; every call copies the same block out. Against CopyStereoBlock.
void RenderAheadRingHit (benchmark::State& state)
{
    durovizi::RenderAhead ra (fillWithPosition());
    ra.prepare (renderAheadRate, blockSamples, 2);

    juce::AudioBuffer<float> b (2, blockSamples);
    const auto position = playingAt (0, renderAheadRate);
    while (! ra.process (b, position, nullptr, true)) {}
    std::this_thread::sleep_for (std::chrono::milliseconds (200)); // the worker fills the ring and idles

    const int hitsBefore = ra.ringHits.load();
    for (auto _ : state)
    {
        ra.process (b, position, nullptr, false);
        benchmark::ClobberMemory();
    }
    if (ra.ringHits.load() - hitsBefore != (int) state.iterations())
        state.SkipWithError ("a block was not served from the ring");
    state.SetItemsProcessed (state.iterations() * blockSamples);
    ra.release();
}
BENCHMARK (RenderAheadRingHit);

//==============================================================================
// Paced like a host in real time: one call per block duration, the thread idle in between, and
// each call timed alone. The ring hit reads a block that the worker thread wrote; its baseline
// copies a block that another thread wrote just as last, so that both pay the same transfer of
// the block from the other core's cache. Reported: the mean (the benchmark's time) and the median
// (counter median_ns) of the single calls.
constexpr int pacedBlocks = 300;

struct PacedTimer
{
    using Clock = std::chrono::steady_clock;

    PacedTimer() { samples.reserve (pacedBlocks); }

    void waitForNextBlock()
    {
        due += std::chrono::nanoseconds ((long long) (blockSamples * 1.0e9 / renderAheadRate));
        std::this_thread::sleep_until (due);
    }

    template <typename Call>
    void time (benchmark::State& state, Call&& call)
    {
        const auto start = Clock::now();
        call();
        const auto end = Clock::now();
        const double seconds = std::chrono::duration<double> (end - start).count();
        samples.push_back (seconds * 1.0e9);
        state.SetIterationTime (seconds);
    }

    void report (benchmark::State& state)
    {
        if (samples.empty())
            return;
        std::nth_element (samples.begin(), samples.begin() + (long) samples.size() / 2, samples.end());
        state.counters["median_ns"] = samples[samples.size() / 2];
    }

    Clock::time_point due = Clock::now();
    std::vector<double> samples;
};

void PacedCopyOfABlockAnotherThreadWrote (benchmark::State& state)
{
    auto source = stereoBlock();
    juce::AudioBuffer<float> dest (2, blockSamples);
    velk::sync::Signal write;
    std::atomic<int> written { 0 };
    std::atomic<bool> stop { false };
    std::thread writer ([&]
    {
        for (int round = 1; ! stop.load(); )
            if (write.wait (20))
            {
                for (int c = 0; c < 2; ++c)
                    juce::FloatVectorOperations::fill (source.getWritePointer (c), (float) round * 0.001f, blockSamples);
                written.store (round++, std::memory_order_release);
            }
    });

    PacedTimer timer;
    int round = 0;
    for (auto _ : state)
    {
        write.signal();
        ++round;
        while (written.load (std::memory_order_acquire) != round)
            std::this_thread::yield();
        timer.waitForNextBlock();
        timer.time (state, [&]
        {
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::copy (dest.getWritePointer (c), source.getReadPointer (c), blockSamples);
            benchmark::ClobberMemory();
        });
    }
    stop = true;
    write.signal();
    writer.join();
    timer.report (state);
}
BENCHMARK (PacedCopyOfABlockAnotherThreadWrote)->Iterations (pacedBlocks)->UseManualTime()->Unit (benchmark::kNanosecond);

void PacedRenderAheadRingHit (benchmark::State& state)
{
    durovizi::RenderAhead ra (fillWithPosition());
    ra.prepare (renderAheadRate, blockSamples, 2);
    juce::AudioBuffer<float> b (2, blockSamples);
    PacedTimer timer;

    // Stopped blocks in real-time pacing, then playback from 0; the worker fills the ring.
    auto stopped = playingAt (0, renderAheadRate);
    stopped.setIsPlaying (false);
    for (int i = 0; i < 10; ++i)
    {
        timer.waitForNextBlock();
        ra.process (b, stopped, nullptr, false);
    }
    long long position = 0;
    timer.waitForNextBlock();
    ra.process (b, playingAt (position, renderAheadRate), nullptr, false);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    timer.due = PacedTimer::Clock::now();

    const int hitsBefore = ra.ringHits.load();
    for (auto _ : state)
    {
        position += blockSamples;
        const auto info = playingAt (position, renderAheadRate);
        timer.waitForNextBlock();
        timer.time (state, [&]
        {
            ra.process (b, info, nullptr, false);
            benchmark::ClobberMemory();
        });
    }
    if (ra.ringHits.load() - hitsBefore != (int) state.iterations())
        state.SkipWithError ("a block was not served from the ring");
    timer.report (state);
    ra.release();
}
BENCHMARK (PacedRenderAheadRingHit)->Iterations (pacedBlocks)->UseManualTime()->Unit (benchmark::kNanosecond);

// The parts of the ring hit besides the copy: the clock read for pacing (the counter clock that
// the audio thread reads, against the system's monotonic clock that it replaced) and waking the
// worker (which a hit no longer does).
void ClockRead (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (velk::sync::FastClock::nowMs());
}
BENCHMARK (ClockRead);

void SystemClockRead (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (juce::Time::getMillisecondCounterHiRes());
}
BENCHMARK (SystemClockRead);

void WakeAnIdleWorker (benchmark::State& state)
{
    velk::sync::Signal wake;
    std::atomic<bool> stop { false };
    std::thread worker ([&] { while (! stop.load()) wake.wait (2); });
    for (auto _ : state)
        wake.signal();
    stop = true;
    worker.join();
}
BENCHMARK (WakeAnIdleWorker);

std::vector<ClipInfo> manyClips (int count)
{
    std::mt19937 rng (1);
    std::vector<ClipInfo> clips;
    clips.reserve ((size_t) count);
    double t = 0;
    for (int i = 0; i < count; ++i)
    {
        ClipInfo c;
        c.id = "live:" + juce::String (i);
        // Runs of four clips continue one another in one file; then a gap and another file.
        const int run = i / 4;
        c.file = juce::File ("/media/take" + juce::String (run % 50) + ".wav");
        c.start = t;
        c.duration = 0.5 + (double) (rng() % 100) * 0.01;
        c.offset = i % 4 == 0 ? 1.0 : clips.back().offset + clips.back().durationInFile;
        c.durationInFile = c.duration;
        c.gainDb = -(double) (rng() % 12);
        clips.push_back (c);
        t += c.duration + (i % 4 == 3 ? 0.25 : 0.0);
    }
    std::shuffle (clips.begin(), clips.end(), rng);
    return clips;
}

void LayoutClips (benchmark::State& state)
{
    const auto clips = manyClips ((int) state.range (0));
    const durovizi::ClipLayoutSettings settings;
    const auto noLength = [] (const juce::File&) { return 0.0; };
    for (auto _ : state)
    {
        auto layout = durovizi::layoutClips (clips, settings, noLength);
        benchmark::DoNotOptimize (layout.regions.data());
    }
    state.SetComplexityN (state.range (0));
}
BENCHMARK (LayoutClips)->RangeMultiplier (10)->Range (10000, 100000)->Unit (benchmark::kMillisecond)->Complexity (benchmark::oNLogN);
}

BENCHMARK_MAIN();
