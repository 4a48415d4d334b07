#pragma once

#include "AraHostControllers.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace durovizi
{
class SharedDocument;

// Live documents of this loaded engine code by hosted plug-in identifier. Weak references only: a
// document lives while a slot holds it. Message thread only.
std::map<juce::String, std::weak_ptr<SharedDocument>>& registry();

// The one ARA document that every engine instance of this wrapper plug-in shares for one hosted
// plug-in: one document controller, one musical context and one audio source per audio content.
// Its operations run on the message thread.
class SharedDocument : public juce::Timer
{
public:
    // How the document talks to each slot that joined it.
    class Participant
    {
    public:
        virtual ~Participant() = default;
        virtual MusicalInfo getMusicalInfo() = 0;
        virtual void sharedDocumentDataChanged() = 0;
        virtual void sharedAnalysisCompleted() = 0;
        virtual bool hasModificationFor (const juce::String& fingerprint) = 0;
        virtual juce::MemoryBlock storeModification (const juce::String& fingerprint) = 0;
        virtual void restoreModification (const juce::String& fingerprint, juce::MemoryBlock& archive) = 0;
    };

    // Marks a call of the message thread into the plug-in's model: an edit cycle, a store or a
    // restore. While one runs the plug-in may render silence for any renderer of the document, not
    // only for the calling slot's, so a block whose rendering overlapped one is not to be kept
    // (see renderOverlappedModelCall).
    class ModelCall
    {
    public:
        explicit ModelCall (SharedDocument& d) : document (d)
        {
            document.openModelCalls.fetch_add (1);
            document.modelCallsBegun.fetch_add (1);
        }

        ~ModelCall() { document.openModelCalls.fetch_sub (1); }

    private:
        SharedDocument& document;

        JUCE_DECLARE_NON_COPYABLE (ModelCall)
    };

    // An ARA edit cycle of the document, marked as a model call from before it opens until after it
    // has closed.
    class EditGuard
    {
    public:
        explicit EditGuard (SharedDocument& d) : call (d), guard (d.controller->getDocumentController()) {}

    private:
        ModelCall call;          // declared first: counted before the edit opens, after it closes
        juce::ARAEditGuard guard;

        JUCE_DECLARE_NON_COPYABLE (EditGuard)
    };

    // What a renderer reads before it renders: whether a model call is running and how many began.
    struct ModelCallMark
    {
        bool open = false;
        std::uint32_t begun = 0;
    };

    // Any thread; atomics only, no lock and no system call.
    ModelCallMark markModelCalls() const noexcept { return { openModelCalls.load() > 0, modelCallsBegun.load() }; }
    // True when a model call ran at any moment since mark was taken: what was rendered meanwhile may
    // be the plug-in's silence.
    bool renderOverlappedModelCall (const ModelCallMark& mark) const noexcept
    {
        return mark.open || openModelCalls.load() > 0 || modelCallsBegun.load() != mark.begun;
    }

    static std::shared_ptr<SharedDocument> find (const juce::String& key);
    // The live document for the key, else a new one made from the factory; null when the plug-in
    // cannot make a document controller.
    static std::shared_ptr<SharedDocument> create (const juce::String& key, juce::ARAFactoryWrapper factory);

    ~SharedDocument() override;
    void timerCallback() override;

    void addParticipant (Participant*);
    void removeParticipant (Participant*);
    void musicalInfoChanged();

    juce::String fingerprintFor (const juce::File&);
    AudioFileSource* getOrCreateSource (const juce::File& file, const juce::String& fingerprint);
    // Runs the restore so that the other participants keep their edits of that content.
    void restoreSourceState (const juce::String& fingerprint, Participant* restoring, std::function<void()> restore);
    bool claimDocumentDataRestore();

    // The musical timing that the plug-in reads: the first participant's, else 120 bpm in 4/4.
    // Any thread (the plug-in asks from its own).
    MusicalInfo currentMusicalInfo();

    const juce::String key;
    juce::AudioFormatManager formats;
    AudioThreadStats stats;
    ARA::ARAPlaybackTransformationFlags playbackTransformations = 0;
    juce::String documentArchiveId;
    std::vector<Participant*> participants;
    std::map<juce::String, juce::String> fingerprintCache;
    std::set<juce::String> restoredSources;
    bool documentDataRestoreClaimed = false;
    int loggedReads = 0, loggedOpens = 0;
    ArchivingController* archiving = nullptr;
    std::unique_ptr<juce::ARAHostDocumentController> controller;
    std::unique_ptr<juce::ARAHostModel::MusicalContext> musicalContext;
    std::map<juce::String, std::unique_ptr<AudioFileSource>> sources;

private:
    std::atomic<int> openModelCalls { 0 };
    std::atomic<std::uint32_t> modelCallsBegun { 0 };

    SharedDocument (const juce::String& key, juce::ARAFactoryWrapper factory);
    void fanOutDataChanged();
    void fanOutAnalysisCompleted();

    // Guards `participants` against the plug-in's threads reading the first participant's timing.
    std::mutex participantsLock;
};
}
