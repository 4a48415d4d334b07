// The slot's render callback against the reference plug-in's own render of the same regions (the
// engine's overhead around the plug-in), and setClips with 1,000 clips of which one moved against
// an unchanged list (the unchanged list must make no ARA edit at all, the moved clip one update).
// The slot loads the reference plug-in from its component bundle, as in the tests.
#include "AraSlot.h"
#include "BenchSupport.h"
#include "AraTestSupport.h"
#include "ClipFixtures.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace durovizi
{
struct AraSlotRegionsTestAccess
{
    static juce::AudioPluginInstance& instance (AraSlot& slot) { return *slot.lanes[0].instance; }
};
}

namespace
{
using durovizi::AraSlot;
constexpr double rate = 48000.0;
constexpr int blockSamples = 512;

class PlayingHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }

    void moveTo (juce::int64 sample)
    {
        position.setIsPlaying (true);
        position.setTimeInSamples (sample);
        position.setTimeInSeconds ((double) sample / rate);
        position.setBpm (120.0);
    }

    PositionInfo position;
};

bool runMessagesUntil (const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return condition();
}

// A ready slot of the reference plug-in with a file of 10 s; one per benchmark.
struct Bench
{
    Bench()
    {
        file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("velk-slot-bench-" + juce::Uuid().toDashedString() + ".wav");
        velk::test::ara::writeWav (file, rate, 2, (juce::int64) (10 * rate), velk::test::ara::rampValue);

        velk::au::AudioUnitPluginFormat::addSearchFolder (juce::File (VELK_TEST_COMPONENTS_DIR));
        juce::PluginDescription description;
        description.name = "Reference";
        description.pluginFormatName = "AudioUnit";
        description.fileOrIdentifier = velk::test::ara::identifierOf (velk::test::ara::referencePlugIn);
        slot = std::make_unique<AraSlot> (description, AraSlot::Callbacks {});
        runMessagesUntil ([this] { return slot->status.load() != AraSlot::loading; });
    }

    ~Bench()
    {
        slot.reset();
        file.deleteFile();
    }

    // Whether the slot became ready; when it did not, the benchmark is skipped with the reason.
    bool readyFor (benchmark::State& state) const
    {
        if (slot->status.load() == AraSlot::ready)
            return true;
        state.SkipWithError ("the slot did not become ready");
        return false;
    }

    juce::var model() { return velk::test::ara::queryReference (durovizi::AraSlotRegionsTestAccess::instance (*slot), "model"); }

    // An unstretched clip of the bench's file.
    ClipInfo clip (const juce::String& id, double start, double offset, double duration) const
    {
        return velk::test::makeClip (id, file, start, offset, duration, duration);
    }

    juce::File file;
    std::unique_ptr<AraSlot> slot;
};

// Four clips over 8 s of timeline, looped: the plug-in plays a region most of the time.
std::vector<ClipInfo> renderClips (const Bench& b)
{
    return { b.clip ("live:1", 0.0, 0.0, 1.9), b.clip ("live:2", 2.0, 2.5, 1.9),
             b.clip ("live:3", 4.0, 5.0, 1.9), b.clip ("live:4", 6.0, 7.5, 1.9) };
}

// The four clips on a prepared slot, for the render benchmarks; false when the benchmark is skipped.
bool startRendering (Bench& b, benchmark::State& state)
{
    if (! b.readyFor (state))
        return false;
    b.slot->setClips (renderClips (b));
    b.slot->prepare (rate, blockSamples);
    return true;
}

constexpr juce::int64 loopSamples = (juce::int64) (8 * rate);

// The slot's render callback: clear, the plug-in's render, the clip volume, the mix.
void SlotRenderBlock (benchmark::State& state)
{
    Bench b;
    if (! startRendering (b, state))
        return;

    juce::AudioBuffer<float> output (2, blockSamples);
    PlayingHead head;
    juce::int64 position = 0;
    for (auto _ : state)
    {
        head.moveTo (position);
        output.clear();
        b.slot->renderBlock (output, position, &head, true);
        benchmark::DoNotOptimize (output.getReadPointer (0));
        position = (position + blockSamples) % loopSamples;
    }
    state.SetItemsProcessed (state.iterations() * blockSamples);
    b.slot->release();
}
BENCHMARK (SlotRenderBlock);

// Baseline: the same plug-in instance rendering the same regions, called directly.
void PluginOwnRender (benchmark::State& state)
{
    Bench b;
    if (! startRendering (b, state))
        return;

    auto& instance = durovizi::AraSlotRegionsTestAccess::instance (*b.slot);
    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::MidiBuffer midi;
    PlayingHead head;
    instance.setPlayHead (&head);
    juce::int64 position = 0;
    for (auto _ : state)
    {
        head.moveTo (position);
        buffer.clear();
        instance.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        position = (position + blockSamples) % loopSamples;
    }
    state.SetItemsProcessed (state.iterations() * blockSamples);
    b.slot->release();
}
BENCHMARK (PluginOwnRender);

//==================================================================================================
// 1,000 clips of one file, none continuing another (each its own region).
std::vector<ClipInfo> thousandClips (const Bench& b, double shiftOfOne)
{
    std::vector<ClipInfo> clips;
    for (int i = 0; i < 1000; ++i)
        clips.push_back (b.clip ("live:" + juce::String (i), i * 0.5 + (i == 500 ? shiftOfOne : 0.0), (i % 30) * 0.3, 0.25));
    return clips;
}

int totalUpdates (const juce::var& model)
{
    int sum = 0;
    if (const auto* regions = model["document"]["regions"].getArray())
        for (const auto& r : *regions)
            sum += (int) r["updates"];
    return sum;
}

void SetClips (benchmark::State& state, bool moveOne)
{
    Bench b;
    if (! b.readyFor (state))
        return;
    b.slot->prepare (rate, blockSamples);
    const auto still = thousandClips (b, 0.0);
    const auto moved = thousandClips (b, 0.01);
    b.slot->setClips (still);

    const auto before = b.model();
    bool flip = false;
    for (auto _ : state)
    {
        flip = ! flip;
        b.slot->setClips (moveOne && flip ? moved : still);
    }
    const auto after = b.model();

    const auto perCall = [&] (double count) { return benchmark::Counter (count / (double) state.iterations()); };
    state.counters["editCycles"] = perCall ((int) after["document"]["editCycles"] - (int) before["document"]["editCycles"]);
    state.counters["regionUpdates"] = perCall (totalUpdates (after) - totalUpdates (before));
    state.counters["releases"] = perCall ((int) after["instance"]["releaseCount"] - (int) before["instance"]["releaseCount"]);
    state.counters["regions"] = (double) (after["document"]["regions"].getArray() != nullptr ? after["document"]["regions"].size() : 0);
    b.slot->release();
}

void SetClipsNoneChanged (benchmark::State& state) { SetClips (state, false); }
void SetClipsOneMoved (benchmark::State& state) { SetClips (state, true); }
BENCHMARK (SetClipsNoneChanged)->Unit (benchmark::kMicrosecond);
BENCHMARK (SetClipsOneMoved)->Unit (benchmark::kMicrosecond);
}

// The slot lives on a message thread: this one. Its log goes to a home folder of the program's own.
int main (int argc, char** argv)
{
    return velk::bench::runInOwnHome (argc, argv);
}
