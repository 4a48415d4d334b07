#pragma once

#include "AraHostControllers.h"

#include <juce_events/juce_events.h>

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
    SharedDocument (const juce::String& key, juce::ARAFactoryWrapper factory);
    void fanOutDataChanged();
    void fanOutAnalysisCompleted();

    // Guards `participants` against the plug-in's threads reading the first participant's timing.
    std::mutex participantsLock;
};
}
