#pragma once

// The reference plug-in's document controller, on the framework's ARA plug-in classes. It makes the
// model objects of ReferenceModel.h and the instance roles of ReferenceRenderer.h, archives the
// model (ReferenceArchive.h), analyses every audio source whose samples it may read on a thread of
// its own and reports the progress through the host's model updates, reads the musical context's
// tempo and bar signature after each edit of the host, and answers the notes content of an analysed
// source (one note: the source's peak level over its whole length).
//
// One document controller class per variant (ReferenceVariantController<options>), because the
// framework makes one factory per document controller class.

#include "ReferenceAnalysis.h"
#include "ReferenceModel.h"
#include "ReferenceRenderer.h"

#include <ComponentExport.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace velk::ara::reference
{
class ReferenceDocumentController : private velk::au::ModuleMessageThreadUser,
                                    public juce::ARADocumentControllerSpecialisation
{
public:
    ReferenceDocumentController (const ARA::PlugIn::PlugInEntry* entry,
                                 const ARA::ARADocumentControllerHostInstance* instance,
                                 const Options& options);
    ~ReferenceDocumentController() override;

    const Options& getOptions() const noexcept { return options; }

    // Whether a reference names a live document controller of this module. ARA leaves a binding to
    // anything else undefined; the reference answers it with no binding instead of following the
    // reference.
    static bool isLive (ARA::ARADocumentControllerRef ref);

    // The factory that the reference hands out: the framework's factory for a document controller
    // class, with each document controller's restore call seen first by the reference. The
    // framework hands a plug-in only the archive's bytes and a filter that answers by archived id;
    // the reference also refuses an archive that another plug-in wrote (by the host's archive id)
    // and reports a failure when the host's filter names an archived object that the archive does
    // not hold. Alive while the module is loaded.
    static const ARA::ARAFactory* withArchiveChecks (const ARA::ARAFactory* frameworkFactory);

    // The checked factories' document creation: the framework's, then the restore call of the new
    // document controller routed through the reference.
    static const ARA::ARADocumentControllerInstance* createChecked (const ARA::ARAFactory* frameworkFactory,
                                                                   const ARA::ARADocumentControllerHostInstance*,
                                                                   const ARA::ARADocumentProperties*);

    // The lock around what renderers read. Renderers take it shared and only ever try it: the
    // renderers of one document (one per track, each maybe on a render thread of its own) read the
    // model side by side and never silence each other; only a change of the model takes it alone.
    std::shared_mutex& getModelLock() noexcept { return modelLock; }

    // The lock of the host's calls into the document: every call of the host's document controller
    // interface runs under it, and so does every command of the query, which runs on the module's
    // message thread while the host drives the document from a thread of its own. Renderers never
    // take it. Recursive, because a host may call into the document again from one of its own
    // interfaces that the plug-in calls (its model updates, its content readers). Taken before the
    // model lock, never after it.
    std::recursive_mutex& getDocumentLock() noexcept { return documentLock; }

    // Changes a user of the plug-in would make, from the module's message thread. The framework's
    // list of content changes belongs to the thread that drives the document, so they wait in a
    // list of the plug-in's own and reach the host as content changes of the modifications
    // concerned at its next notifyModelUpdates, from that call.
    bool setEdit (const std::string& modificationId, Edit edit);
    // Every modification whose regions the renderer plays; false when it plays none.
    bool setEditOfPlayedModifications (const ReferencePlaybackRenderer& renderer, Edit edit);
    void setDocumentData (const std::string& data);
    bool setSourceNote (const std::string& sourceId, const std::string& note);

    // Whether the renderer plays a region of a region sequence with this name.
    bool playsTrack (const ReferencePlaybackRenderer& renderer, const juce::String& track);

    // Makes every later archive store fail (true) or work again (false), as the failing-store
    // variant's stores always fail.
    void setStoresFail (bool fail) noexcept { storesFail = fail; }

    // The model as the query property describes it (ReferenceQuery.h), without the instance part.
    juce::var describe();

    void rendererCreated (ReferencePlaybackRenderer& renderer);
    void rendererDestroyed (ReferencePlaybackRenderer& renderer);

protected:
    bool doRestoreObjectsFromStream (juce::ARAInputStream& input, const juce::ARARestoreObjectsFilter* filter) override;
    bool doStoreObjectsToStream (juce::ARAOutputStream& output, const juce::ARAStoreObjectsFilter* filter) override;

    juce::ARAPlaybackRenderer* doCreatePlaybackRenderer() override;
    juce::ARAEditorRenderer* doCreateEditorRenderer() override;
    juce::ARAEditorView* doCreateEditorView() override;

    juce::ARAAudioSource* doCreateAudioSource (juce::ARADocument*, ARA::ARAAudioSourceHostRef) override;
    juce::ARAAudioModification* doCreateAudioModification (juce::ARAAudioSource*, ARA::ARAAudioModificationHostRef,
                                                           const juce::ARAAudioModification*) override;
    juce::ARAPlaybackRegion* doCreatePlaybackRegion (juce::ARAAudioModification*, ARA::ARAPlaybackRegionHostRef) override;

    bool doIsAudioSourceContentAvailable (const ARA::PlugIn::AudioSource*, ARA::ARAContentType) override;
    ARA::ARAContentGrade doGetAudioSourceContentGrade (const ARA::PlugIn::AudioSource*, ARA::ARAContentType) override;
    ARA::PlugIn::ContentReader* doCreateAudioSourceContentReader (ARA::PlugIn::AudioSource*, ARA::ARAContentType,
                                                                  const ARA::ARAContentTimeRange*) override;
    bool doIsAudioSourceContentAnalysisIncomplete (const ARA::PlugIn::AudioSource*, ARA::ARAContentType) override;
    void doRequestAudioSourceContentAnalysis (ARA::PlugIn::AudioSource*, const std::vector<ARA::ARAContentType>&) override;

    // Model notifications (the framework's listeners).
    void didEndEditing (juce::ARADocument*) override;
    void willNotifyModelUpdates (juce::ARADocument*) override;
    void didNotifyModelUpdates (juce::ARADocument*) override;
    void willDestroyAudioModification (juce::ARAAudioModification*) override;
    void didAddMusicalContextToDocument (juce::ARADocument*, juce::ARAMusicalContext*) override;
    void willRemoveMusicalContextFromDocument (juce::ARADocument*, juce::ARAMusicalContext*) override;
    void doUpdateMusicalContextContent (juce::ARAMusicalContext*, juce::ARAContentUpdateScopes) override;
    void didAddPlaybackRegionToAudioModification (juce::ARAAudioModification*, juce::ARAPlaybackRegion*) override;
    void willUpdatePlaybackRegionProperties (juce::ARAPlaybackRegion*, ARA::PlugIn::PropertiesPtr<ARA::ARAPlaybackRegionProperties>) override;
    void didUpdatePlaybackRegionProperties (juce::ARAPlaybackRegion*) override;
    void willDestroyPlaybackRegion (juce::ARAPlaybackRegion*) override;
    void doUpdateAudioSourceContent (juce::ARAAudioSource*, juce::ARAContentUpdateScopes) override;
    void willEnableAudioSourceSamplesAccess (juce::ARAAudioSource*, bool enable) override;
    void didEnableAudioSourceSamplesAccess (juce::ARAAudioSource*, bool enable) override;
    void willDestroyAudioSource (juce::ARAAudioSource*) override;

private:
    struct PendingRestore
    {
        bool fromHost = false;        // a restore call of the host is under way
        std::string archiveId;
        bool hasFilter = false;
        std::vector<std::string> sourceIds, modificationIds; // archived ids the filter names
    };

    static ARA::ARABool ARA_CALL restoreChecked (ARA::ARADocumentControllerRef, ARA::ARAArchiveReaderHostRef,
                                                 const ARA::ARARestoreObjectsFilter*);
    bool archiveIdAccepted (const std::string& id) const;

    void readMusicalContext (juce::ARAMusicalContext&);
    void copyTiming (ReferencePlaybackRegion&);
    void reportChanged (const std::vector<ReferenceAudioModification*>& modifications);
    void setEditLocked (const std::vector<ReferenceAudioModification*>& modifications, Edit edit);

    const Options options;
    std::recursive_mutex documentLock;
    std::shared_mutex modelLock;
    std::mutex changesLock;
    std::vector<ReferenceAudioModification*> changesToReport; // under changesLock
    std::vector<ReferencePlaybackRenderer*> renderers;
    AnalysisThread analysis;

    std::string documentData;
    std::atomic<bool> storesFail { false };
    PendingRestore pendingRestore;
    ARA::ARADocumentControllerInstance checkedInstance {};
    std::vector<juce::ARAMusicalContext*> contextsToRead;
    int editCycles = 0, archivesStored = 0, archivesRestored = 0;
    double tempo = 0;
    int numerator = 0, denominator = 0;
};

template <bool acceptsTimeStretch, bool offersEditorView, bool refusePlaybackRole, bool failArchiveStore>
class ReferenceVariantController final : public ReferenceDocumentController
{
public:
    ReferenceVariantController (const ARA::PlugIn::PlugInEntry* entry, const ARA::ARADocumentControllerHostInstance* instance)
        : ReferenceDocumentController (entry, instance,
                                       Options { acceptsTimeStretch, offersEditorView, refusePlaybackRole, failArchiveStore })
    {
    }
};
}
