#pragma once

#include "AraSlot.h"
#include "DebugRecorder.h"
#include "LiveClips.h"
#include "LiveLink.h"
#include "MusicalInfo.h"
#include "PluginTarget.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

// The engine's audio processor: one per wrapper instance in the host. It reads its wrapper target,
// makes the one slot that hosts the target's ARA plug-in, runs the link to the control-surface
// script and hands the track's clips to the slot, passes each host block to the slot (or through
// while no slot is ready), publishes the host's tempo to the slot and the slot's latency to the
// host, and saves and restores its state with the hosted plug-in's.
//
// Threads: processBlock on the host's audio thread; everything else on the message thread or on
// host threads that never run together with the message thread's work on the processor (the
// Audio Unit layer performs them on the message thread). slotLock only keeps the audio thread away
// from a slot that is being replaced.
class DuroViziProcessor : public juce::AudioProcessor,
                          public juce::Timer
{
public:
    // Told about the slot and what the editor shows. Called on the thread that makes the change;
    // registered and removed on the message thread.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void slotWillChange (int index) {}
        virtual void rackChanged() {}
        virtual void pluginViewNeedsRebuild() {}
    };

    DuroViziProcessor();
    ~DuroViziProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    void updateTrackProperties (const TrackProperties& properties) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void timerCallback() override;

    //==============================================================================
    durovizi::AraSlot* getSlot (int index) const;
    std::unique_ptr<durovizi::AraSlot> makeSlot (const juce::PluginDescription& description);
    void replaceSlot (int index, std::unique_ptr<durovizi::AraSlot> newSlot);
    void slotStatusChanged();

    void setClips (std::vector<ClipInfo> newClips);
    void liveMessageReceived (const juce::var& message);

    void addListener (Listener* listener) { listeners.add (listener); }
    void removeListener (Listener* listener) { listeners.remove (listener); }

    // Field-by-field comparison of two clip lists: files by their full paths without regard to case,
    // as the clips' host names them; numbers exactly (a NaN never equals anything).
    static bool sameClips (const std::vector<ClipInfo>& a, const std::vector<ClipInfo>& b);

    //==============================================================================
    // Read by the editor, the tests and the state.
    const std::vector<ClipInfo>& getClips() const noexcept { return clips; }
    int getTrackIndex() const noexcept { return trackIndex.load(); }
    const juce::String& getEngineTag() const noexcept { return engineTag; }
    const juce::String& getLiveTrackName() const noexcept { return liveTrackName; }
    juce::String getHostTrackName() const;
    MusicalInfo getPublishedInfo() const noexcept { return publishedInfo; }
    durovizi::DebugRecorder& getRecorder() noexcept { return recorder; }

    //==============================================================================
    // Fields, in the order of the processor's data model.
    const durovizi::PluginTarget target;
    const juce::uint32 createdAtMs;

private:
    std::shared_ptr<std::atomic<bool>> alive;
    juce::SpinLock slotLock;
    std::unique_ptr<durovizi::AraSlot> slot;
    std::vector<ClipInfo> clips;
    durovizi::DebugRecorder recorder;
    double sampleRate = 0;
    int blockSize = 0;
    bool prepared = false;
    std::atomic<double> hostTempo { 120.0 };
    std::atomic<int> hostNumerator { 4 };
    std::atomic<int> hostDenominator { 4 };
    MusicalInfo publishedInfo;
    juce::ListenerList<Listener> listeners;
    const juce::String engineTag;
    juce::CriticalSection trackLock;
    juce::String hostTrackName;

public:
    bool duplicateTrackName = false;

private:
    std::atomic<int> trackIndex { -1 };
    juce::String liveTrackName;
    durovizi::DroppedClips droppedClips;

public:
    std::unique_ptr<durovizi::LiveLink> link;

private:
    friend struct DuroViziProcessorTestAccess;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DuroViziProcessor)
};
