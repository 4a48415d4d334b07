#pragma once

// The reference plug-in's instance roles. The playback renderer plays its playback regions at their
// playback times: the audio source's samples, read through the host's audio access, resampled
// linearly when the region is time-stretched and the plug-in accepts time-stretch, times the
// modification's edit. The editor renderer and the editor view only keep what the host hands them,
// for tests to read.

#include "ReferenceModel.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace velk::ara::reference
{
class ReferenceDocumentController;

class ReferencePlaybackRenderer final : public juce::ARAPlaybackRenderer
{
public:
    ReferencePlaybackRenderer (ARA::PlugIn::DocumentController* documentController, ReferenceDocumentController& owner);
    ~ReferencePlaybackRenderer() override;

    void prepareToPlay (double sampleRate, int maximumSamplesPerBlock, int numChannels,
                        juce::AudioProcessor::ProcessingPrecision precision,
                        AlwaysNonRealtime alwaysNonRealtime) override;
    void releaseResources() override;

    // Replaces the buffer with the regions at the position's sample (silence while stopped, while
    // unprepared or while the model is being changed, never while
    // another renderer of the document plays). Allocates nothing and never blocks.
    bool processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                       const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept override;

    // Called by the document controller with the model lock held.
    // Readers follow the host's permission to read a source: made when enabled, gone before it is
    // withdrawn.
    void sourceAccessChanged (ReferenceAudioSource& source, bool enabled);
    void forgetRegion (ReferencePlaybackRegion& region);
    void releaseAllReaders();

    // The regions that it plays, under the owner's model lock.
    const std::vector<ReferencePlaybackRegion*>& getRenderedRegions() const noexcept { return regions; }

    // Observations (any thread).
    int getPrepareCount() const noexcept { return prepareCount.load(); }
    int getReleaseCount() const noexcept { return releaseCount.load(); }
    int getBusyBlocks() const noexcept { return busyBlocks.load(); }
    bool isPrepared() const noexcept { return sampleRate.load() > 0; }

protected:
    void didAddPlaybackRegion (ARA::PlugIn::PlaybackRegion* region) noexcept override;
    void willRemovePlaybackRegion (ARA::PlugIn::PlaybackRegion* region) noexcept override;

private:
    // A reader of the host's audio access for one audio source, with scratch buffers.
    struct SourceReader
    {
        ReferenceAudioSource* source = nullptr;
        std::unique_ptr<ARA::PlugIn::HostAudioReader> reader;
        std::vector<std::vector<float>> scratch;
        std::vector<void*> pointers;
    };

    void ensureReader (ReferenceAudioSource& source);
    void releaseReader (ReferenceAudioSource& source);
    SourceReader* findReader (const ReferenceAudioSource& source) noexcept;
    void renderRegion (const ReferencePlaybackRegion& region, juce::AudioBuffer<float>& buffer,
                       juce::int64 timelineSample, double outRate) noexcept;

    ReferenceDocumentController& owner;

    // Under the owner's model lock.
    std::vector<ReferencePlaybackRegion*> regions;
    std::vector<std::unique_ptr<SourceReader>> readers;

    std::atomic<double> sampleRate { 0.0 };
    std::atomic<int> prepareCount { 0 }, releaseCount { 0 }, busyBlocks { 0 };
};

class ReferenceEditorRenderer final : public juce::ARAEditorRenderer
{
public:
    using juce::ARAEditorRenderer::ARAEditorRenderer;
};

class ReferenceEditorView final : public juce::ARAEditorView
{
public:
    using juce::ARAEditorView::ARAEditorView;

    // Keeps what the host selects whether or not the plug-in's editor is open (the framework passes
    // a selection on to the editor only while it is open).
    void notifySelection (ARA::SizedStructPtr<ARA::ARAViewSelection> selection) noexcept override;

    // Selections that reached the plug-in's open editor.
    void doNotifySelection (const ARA::PlugIn::ViewSelection* selection) noexcept override;
    int selectionsShown = 0;

    // The last selection, as host references, and how many selections arrived.
    std::vector<ARA::ARAPlaybackRegionHostRef> selectedRegions;
    std::vector<ARA::ARARegionSequenceHostRef> selectedSequences;
    bool hasTimeRange = false;
    double timeRangeStart = 0, timeRangeDuration = 0;
    int selections = 0;
};
}
