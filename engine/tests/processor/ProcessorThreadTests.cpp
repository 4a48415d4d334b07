#include "ProcessorTestSupport.h"

#include <atomic>
#include <thread>

using namespace velk::test::processor;

namespace
{
class MovingPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        const auto sample = position.load();
        info.setTimeInSamples (sample);
        info.setTimeInSeconds ((double) sample / 48000.0);
        info.setBpm (sample % 4096 == 0 ? 120.0 : 96.0);
        info.setIsPlaying (true);
        return info;
    }
    std::atomic<long long> position { 0 };
};
}

// What a host does at once: one thread renders while the message thread saves and restores the
// state (each restore replaces the slot under the audio thread) and the host renames the track,
// with the slot's worker, the plug-in's analysis, the link and the 10 Hz timer running beside them.
// Run under the thread sanitizer, a data race between any of these fails the test.
TEST (ProcessorThreads, RenderingGoesOnWhileTheStateIsSavedAndRestoredAndTheTrackRenamed)
{
    velk::test::TempFolder temp;
    DuroViziProcessor p;
    ASSERT_NO_FATAL_FAILURE (startWithOneClip (p, temp, " trackIndex=\"1\""));

    MovingPlayHead head;
    p.setPlayHead (&head);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, audibleBlocks { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            head.position.store ((blocks.load() * 512) % 96000);
            buffer.clear();
            p.processBlock (buffer, midi);
            if (buffer.getMagnitude (0, 512) > 0.0f)
                ++audibleBlocks;
            ++blocks;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    juce::MemoryBlock saved;
    for (int round = 0; round < 6; ++round)
    {
        juce::AudioProcessor::TrackProperties properties;
        properties.name = "Group/Vox " + juce::String (round);
        p.updateTrackProperties (properties);
        p.getStateInformation (saved);
        p.setStateInformation (saved.getData(), (int) saved.getSize());
        velk::test::pumpUntil ([&] { return p.getSlot (0)->status.load() != durovizi::AraSlot::loading; }, 20000);
        p.timerCallback();
        velk::test::pumpFor (50);
    }
    velk::test::pumpFor (200);
    stop = true;
    audio.join();

    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (audibleBlocks.load(), 0);
    EXPECT_EQ (p.getSlot (0)->status.load(), durovizi::AraSlot::ready);
    EXPECT_EQ (p.getHostTrackName(), "Group/Vox 5");
    EXPECT_EQ (p.getRecorder().label, "Vox 5-" + p.getEngineTag());
    ASSERT_EQ (p.getClips().size(), 1u);
    EXPECT_EQ (p.getClips()[0].id, "live:1");
    EXPECT_EQ (p.getTrackIndex(), 1);
    p.setPlayHead (nullptr);
    p.releaseResources();
}
