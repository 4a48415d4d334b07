// The slot's real-time path on a ring hit (the render-ahead serves the block that the worker
// rendered through the reference ARA plug-in) against a plain copy of the block. The program has a
// main of its own: the slot loads its plug-in through the message loop, which runs on this thread.
#include "AraSlot.h"
#include "BenchSupport.h"
#include "AudioUnitHosting.h"
#include "FastClock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace durovizi
{
struct AraSlotBenchAccess
{
    static RenderAhead& renderAhead (AraSlot& s) { return s.renderAhead; }
};
}

namespace
{
constexpr int blockSamples = 512;
constexpr double sampleRate = 48000.0;

struct PlayHead final : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

juce::File writeClipFile (const juce::File& folder)
{
    const auto file = folder.getChildFile ("bench.wav");
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 32, {}, 0));
    stream.release();
    juce::AudioBuffer<float> b (2, (int) sampleRate * 10);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, (float) ((i % 8192) - 4096) / 8192.0f);
    writer->writeFromAudioSampleBuffer (b, 0, b.getNumSamples());
    return file;
}

// A ready slot that plays one clip, prepared, made on the message thread before the benchmarks run.
std::unique_ptr<durovizi::AraSlot> slot;

bool makeSlot (const juce::File& folder)
{
    velk::au::AudioUnitPluginFormat::addSearchFolder (juce::File (VELK_TEST_COMPONENTS_DIR));
    juce::PluginDescription d;
    d.pluginFormatName = "AudioUnit";
    d.fileOrIdentifier = "AudioUnit:Effects/aufx,Rfar,Velk";
    d.name = "Reference";
    slot = std::make_unique<durovizi::AraSlot> (d, durovizi::AraSlot::Callbacks {});

    for (int i = 0; i < 200 && slot->status.load() == durovizi::AraSlot::loading; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    if (slot->status.load() != durovizi::AraSlot::ready)
        return false;

    ClipInfo clip;
    clip.id = "live:1";
    clip.file = writeClipFile (folder);
    clip.duration = clip.durationInFile = 9.0;
    slot->setClips ({ clip });
    slot->prepare (sampleRate, blockSamples);
    return true;
}

juce::AudioBuffer<float> stereoBlock() { return velk::bench::stereoBlock (blockSamples); }

// Baseline: what a ring hit must do at least, copy a stereo block.
void CopyStereoBlock (benchmark::State& state)
{
    const auto source = stereoBlock();
    juce::AudioBuffer<float> b (2, blockSamples);
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            b.copyFrom (c, 0, source, c, 0, blockSamples);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * blockSamples);
}
BENCHMARK (CopyStereoBlock);

PlayHead playingAtOneSecond()
{
    PlayHead head;
    head.info = velk::bench::playingAt ((long long) sampleRate, sampleRate);
    return head;
}

// The render-ahead's own ring hit, rendering a constant: what the slot adds lies between this and
// the next.
void RenderAheadRingHit (benchmark::State& state)
{
    durovizi::RenderAhead ahead ([] (juce::AudioBuffer<float>& b, long long, juce::AudioPlayHead*, bool)
                                 {
                                     for (int c = 0; c < b.getNumChannels(); ++c)
                                         juce::FloatVectorOperations::fill (b.getWritePointer (c), 0.5f, b.getNumSamples());
                                     return true;
                                 });
    ahead.prepare (sampleRate, blockSamples, 2);
    auto head = playingAtOneSecond();
    juce::AudioBuffer<float> b (2, blockSamples);
    ahead.process (b, head.info, &head, true);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    const int hitsBefore = ahead.ringHits.load();
    for (auto _ : state)
    {
        ahead.process (b, head.info, &head, false);
        benchmark::ClobberMemory();
    }
    if (ahead.ringHits.load() - hitsBefore != (int) state.iterations())
        state.SkipWithError ("a block was not served from the ring");
    state.SetItemsProcessed (state.iterations() * blockSamples);
    ahead.release();
}
BENCHMARK (RenderAheadRingHit);

// The worker renders the clip from the head's position on, fills the ring and idles.
void fillTheRing (juce::AudioBuffer<float>& b, PlayHead& head)
{
    slot->process (b, &head, true);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
}

void AraSlotProcessRingHit (benchmark::State& state)
{
    auto head = playingAtOneSecond();
    auto& ahead = durovizi::AraSlotBenchAccess::renderAhead (*slot);
    juce::AudioBuffer<float> b (2, blockSamples);
    fillTheRing (b, head);

    const int hitsBefore = ahead.ringHits.load();
    for (auto _ : state)
    {
        slot->process (b, &head, false);
        benchmark::ClobberMemory();
    }
    if (ahead.ringHits.load() - hitsBefore != (int) state.iterations())
        state.SkipWithError ("a block was not served from the ring");
    if (b.getMagnitude (0, blockSamples) <= 0.0f)
        state.SkipWithError ("the ring held silence");
    state.SetItemsProcessed (state.iterations() * blockSamples);
}
BENCHMARK (AraSlotProcessRingHit);

// The same two at a real-time host's pace. Calls that follow each other faster than half a block
// are offline rendering to the render-ahead, which then also keeps its fast-block statistics; a
// real-time host calls once per block. Each call is timed on its own with the counter clock, less
// the clock's own cost, and the copy is timed the same way.
template <typename Body>
void atBlockPace (benchmark::State& state, Body&& body)
{
    using velk::sync::FastClock;
    double clockCost = 1.0e9;
    for (int i = 0; i < 1000; ++i)
    {
        const double a = FastClock::nowMs();
        clockCost = std::min (clockCost, FastClock::nowMs() - a);
    }

    // Just over half a block between calls is enough for the render-ahead to take them as real
    // time, and keeps the run short; the spin keeps the caches as a waiting audio thread has them.
    const double gapMs = blockSamples * 1000.0 / sampleRate * 0.5 + 0.1;
    double last = FastClock::nowMs();
    for (auto _ : state)
    {
        while (FastClock::nowMs() - last < gapMs) {}
        const double start = FastClock::nowMs();
        body();
        last = FastClock::nowMs();
        state.SetIterationTime (std::max (0.0, last - start - clockCost) * 1.0e-3);
    }
    state.SetItemsProcessed (state.iterations() * blockSamples);
}

void CopyStereoBlockPaced (benchmark::State& state)
{
    const auto source = stereoBlock();
    juce::AudioBuffer<float> b (2, blockSamples);
    atBlockPace (state, [&]
                 {
                     for (int c = 0; c < 2; ++c)
                         b.copyFrom (c, 0, source, c, 0, blockSamples);
                     benchmark::ClobberMemory();
                 });
}
BENCHMARK (CopyStereoBlockPaced)->UseManualTime()->Iterations (1000);

void AraSlotProcessRingHitPaced (benchmark::State& state)
{
    auto head = playingAtOneSecond();
    auto& ahead = durovizi::AraSlotBenchAccess::renderAhead (*slot);
    juce::AudioBuffer<float> b (2, blockSamples);
    fillTheRing (b, head);

    const int hitsBefore = ahead.ringHits.load();
    const int fastBefore = ahead.fastBlocks.load();
    atBlockPace (state, [&]
                 {
                     slot->process (b, &head, false);
                     benchmark::ClobberMemory();
                 });
    if (ahead.ringHits.load() - hitsBefore != (int) state.iterations())
        state.SkipWithError ("a block was not served from the ring");
    // The first call follows the set-up at once; every later one must have looked real-time.
    if (ahead.fastBlocks.load() - fastBefore > 1)
        state.SkipWithError ("the render-ahead took the calls for offline rendering");
}
BENCHMARK (AraSlotProcessRingHitPaced)->UseManualTime()->Iterations (1000);
}

int main (int argc, char** argv)
{
    return velk::bench::runInOwnHome (argc, argv,
                                      [] (const juce::File& home)
                                      {
                                          if (makeSlot (home))
                                              return true;
                                          std::fprintf (stderr, "the reference plug-in did not load\n");
                                          return false;
                                      },
                                      [] { slot.reset(); });
}
