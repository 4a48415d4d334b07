#pragma once

#include "AraHostControllers.h"
#include "ClipLayout.h"
#include "ClipVolume.h"
#include "LiveClips.h"
#include "MusicalInfo.h"
#include "RenderAhead.h"
#include "SharedDocument.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace durovizi
{
// One audio source whose state an archive holds, with the modification the archiving slot had on it.
struct ArchivedSource
{
    juce::String fingerprint;   // audio fingerprint of the content
    juce::File file;            // the source's file when the archive was made
    juce::String modification;  // "mod:" + fingerprint + "@" + slot id; empty means "mod:" + fingerprint
};

// One ARA archive of a slot and the audio sources that it covers.
struct AraArchive
{
    juce::String archiveId;     // document archive id of the document that wrote it
    juce::MemoryBlock data;     // the plug-in's bytes, unchanged
    std::vector<ArchivedSource> sources;
};

// Hosts the one ARA plug-in of an engine instance: loads it asynchronously through the "AudioUnit"
// format, joins the shared ARA document of its plug-in identifier, binds the instance with all three
// instance roles, keeps the track's clips as ARA regions, renders them through the render-ahead and
// the clip-volume envelope, and archives the plug-in's edits with the set.
//
// Threads: the message thread owns the ARA model; the host's audio thread calls process (only while
// ready); the render-ahead worker calls renderBlock; the host's state thread calls the plug-in state
// and archive accessors. renderLock keeps lane preparation and structural region changes apart from
// rendering; archiveLock guards the snapshot that a save off the message thread reads.
class AraSlot : public juce::Timer,
                public SharedDocument::Participant
{
public:
    // What the processor wants to hear from its slot. Each may be empty.
    struct Callbacks
    {
        std::function<MusicalInfo()> musicalInfo;
        std::function<void()> statusChanged;
        std::function<void()> documentChanged;
        std::function<void()> analysisReady;
    };

    // A render lane: one hosted instance with its renderer, buffer and envelope. Members are
    // destroyed in reverse order: clip volume, work buffer, playback renderer, instance.
    struct Lane
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        std::unique_ptr<juce::ARAHostModel::PlaybackRendererInterface> playbackRenderer;
        juce::AudioBuffer<float> workBuffer;
        ClipVolume clipVolume;
        bool prepared = false;
    };

    // This slot's use of one audio content: the shared audio source and the slot's own modification
    // of it (its host reference is the entry).
    struct SourceEntry
    {
        juce::String fingerprint;
        AudioFileSource& audioSource;   // owned by the shared document
        std::unique_ptr<juce::ARAHostModel::AudioModification> modification;
        std::string persistentId;        // "mod:" + fingerprint + "@" + slotId; ARA points at its characters
        bool analysed = false;
    };

    // One ARA playback region of the slot (its host reference is the entry).
    struct RegionEntry
    {
        ClipInfo clip;                   // the laid-out region as last sent to the plug-in
        int lane = 0;
        SourceEntry& sourceEntry;
        std::unique_ptr<juce::ARAHostModel::PlaybackRegion> region;
    };

    // Holds renderLock and keeps every prepared lane's instance released for a structural region
    // change; prepares them again (same rate and block size) when it goes.
    class ScopedDeactivate
    {
    public:
        explicit ScopedDeactivate (AraSlot& slotToDeactivate);
        ~ScopedDeactivate();

    private:
        AraSlot& slot;
        juce::SpinLock& lock;

        JUCE_DECLARE_NON_COPYABLE (ScopedDeactivate)
    };

    static constexpr int loading = 0, ready = 1, failed = 2;
    static constexpr int maxLanes = 1;

    //==============================================================================
    // Lifecycle and binding. Message thread unless said otherwise.
    AraSlot (const juce::PluginDescription& pluginDescription, Callbacks slotCallbacks);
    ~AraSlot() override;

    void setTrackInfo (const juce::String& name, int index);
    void musicalInfoChanged();
    // The hosted plug-in's editor, owned by the caller; null unless ready with an editor.
    juce::AudioProcessorEditor* createPluginEditor();
    // Host's state thread.
    void getPluginState (juce::MemoryBlock& destination);
    void setPluginState (const juce::MemoryBlock& state);

    //==============================================================================
    // Audio path.
    void prepare (double newSampleRate, int hostBlockSize);   // host thread of prepareToPlay
    void release();                                           // host thread of releaseResources
    // Audio thread, under the processor's slot lock, only while ready.
    void process (juce::AudioBuffer<float>& buffer, juce::AudioPlayHead* playHead, bool nonRealtime);
    // The render callback: adds the rendered lanes into output, which the caller has cleared.
    // False when renderLock was not obtained (wait false), or when a call into the shared document's
    // model ran meanwhile (the plug-in may have rendered silence): output is then not to be kept.
    bool renderBlock (juce::AudioBuffer<float>& output, long long timelineSample,
                      juce::AudioPlayHead* playHead, bool wait);
    int getLatencySamples() const;

    void timerCallback() override;

    //==============================================================================
    // Clips to regions. Message thread.
    void setClips (const std::vector<ClipInfo>& newClips);

    //==============================================================================
    // Archives.
    std::vector<AraArchive> getArchives();                // any thread
    void setArchives (std::vector<AraArchive> archives);  // state thread, before publication

    //==============================================================================
    // SharedDocument::Participant, message thread.
    MusicalInfo getMusicalInfo() override;
    void sharedDocumentDataChanged() override;
    void sharedAnalysisCompleted() override;
    bool hasModificationFor (const juce::String& fingerprint) override;
    juce::MemoryBlock storeModification (const juce::String& fingerprint) override;
    void restoreModification (const juce::String& fingerprint, juce::MemoryBlock& data) override;

    //==============================================================================
    // Read directly by the processor and the editor.
    const juce::PluginDescription& getDescription() const noexcept { return description; }

private:
    friend struct AraSlotTestAccess;
    friend struct AraSlotRegionsTestAccess;
    friend struct AraSlotBenchAccess;

    // Lifecycle steps (AraSlot.cpp).
    void pluginCreated (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error);
    static void configureBuses (juce::AudioPluginInstance& instance);
    void factoryCreated (juce::ARAFactoryWrapper factory);
    void joinDocument (std::shared_ptr<SharedDocument> sharedDocument);
    void fail (const juce::String& message);

    // Audio path (AraSlot.cpp).
    void prepareLane (Lane& lane);

    // Clips to regions (AraSlotRegions.cpp).
    bool updateClipRegions();
    ARA::ARAPlaybackRegionProperties makeRegionProperties (const ClipInfo& clip, const AudioFileSource& source);
    void removeRegion (RegionEntry& entry);
    SourceEntry* getOrCreateSource (const juce::File& file);
    void showClipsInEditor();

    // Archives (AraSlotArchives.cpp).
    void refreshArchive();
    void updateArchiveSnapshot();
    void restorePendingArchives();
    void restoreWaitingFor (const juce::String& fingerprint);
    // The plug-in reports the notes content of the entry's audio source available and complete.
    bool isAnalysed (const SourceEntry& entry);

public:
    //==============================================================================
    // Fields, in the order of the slot's data model.
    const juce::PluginDescription description;
    const Callbacks callbacks;

private:
    juce::AudioPluginFormatManager pluginFormats;

public:
    std::atomic<int> status { loading };
    juce::String statusMessage;

private:
    double sampleRate = 0;
    int blockSize = 0;
    bool prepared = false;

    std::vector<ClipInfo> clips;

public:
    std::atomic<bool> noWarpSupport { false };

private:
    juce::CriticalSection archiveLock;
    AraArchive currentArchive;
    std::vector<AraArchive> archiveSnapshot;
    bool archiveDirty = false;
    std::uint32_t archiveDirtySince = 0;
    std::vector<AraArchive> pendingArchives;

    juce::MemoryBlock pendingPluginState;

    const juce::String slotId;
    juce::String trackName { "Track" };
    std::string trackNameUtf8 { "Track" };
    int trackIndex = 0;

    std::shared_ptr<SharedDocument> document;

    std::array<Lane, maxLanes> lanes;
    int numLanes = 1;

    std::unique_ptr<juce::ARAHostModel::EditorRendererInterface> editorRenderer;
    std::unique_ptr<ARA::Host::EditorView> editorView;
    std::unique_ptr<juce::ARAHostModel::RegionSequence> regionSequence;

    std::map<juce::String, std::unique_ptr<SourceEntry>> sourceEntries;   // by audio fingerprint
    std::map<juce::String, std::unique_ptr<RegionEntry>> regionEntries;   // by clip id

    juce::SpinLock renderLock;
    juce::MidiBuffer emptyMidi;

    // Statistics: atomics written on the audio and worker threads, read and reset by the timer.
    // The host's audio thread writes its groups on every call of process and the render-ahead
    // worker its own on every rendered block: each group lies on cache lines of its own, so that
    // neither thread takes the other's lines away on every block.
    alignas (RenderAhead::cacheLine) std::atomic<int> slowBlocks { 0 };
    std::atomic<double> worstBlockMs { 0.0 };
    std::atomic<double> blockBudgetMs { 0.0 };
    alignas (RenderAhead::cacheLine) std::atomic<int> renderedBlocks { 0 };
    std::atomic<int> busyBlocks { 0 };
    std::atomic<int> skippedLanes { 0 };
    alignas (RenderAhead::cacheLine) std::atomic<int> activeCalls { 0 };
    std::atomic<int> overlappingCalls { 0 };
    std::atomic<int> playingCalls { 0 };
    std::atomic<int> stoppedCalls { 0 };
    std::atomic<std::uint64_t> firstThread { 0 };
    std::atomic<std::uint64_t> secondThread { 0 };
    std::atomic<int> otherThreadCalls { 0 };
    alignas (RenderAhead::cacheLine) std::atomic<float> peakPlugin { 0.0f };
    std::atomic<float> peakAfterVolume { 0.0f };
    alignas (RenderAhead::cacheLine) int reportedSlowBlocks = 0;     // timer only
    int reportedSilentBlocks = 0;   // timer only
    int reportedReadyBlocks = 0;    // timer only

    bool directRender = false;

    // Last member: destroyed first, so its worker never outlives what renderBlock touches.
    RenderAhead renderAhead;

    JUCE_DECLARE_WEAK_REFERENCEABLE (AraSlot)
    JUCE_DECLARE_NON_COPYABLE (AraSlot)
};
}
