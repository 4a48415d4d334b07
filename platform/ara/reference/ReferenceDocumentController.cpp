/*
 * Implements the reference plug-in's document controller on the JUCE ARA framework: it creates its
 * own model objects, stores and restores them through ReferenceArchive, answers notes content from
 * a per-source analysis, reads tempo and bar signatures from the host, and serves test hooks and a
 * JSON-like description. It wraps the framework's factory and dispatch table so that the host
 * calls the framework answers run under the document lock, and so that a restore records the
 * host's archive id and filter ids before the framework reaches doRestoreObjectsFromStream. The
 * recursive document lock serialises host calls with the test hooks, the shared model lock guards
 * what renderers read, and edit changes gathered under changesLock are reported at the host's next
 * notifyModelUpdates.
 */
#include "ReferenceDocumentController.h"
#include "ReferenceArchive.h"

#include <algorithm>

namespace velk::ara::reference
{
namespace
{
// The notes content of an analysed source: one note over its whole length, at its peak level.
class PeakNoteReader final : public ARA::PlugIn::ContentReader
{
public:
    // A snapshot: the peak is read once, when the host creates the reader, so later analyses do
    // not change an open reader.
    explicit PeakNoteReader (const ReferenceAudioSource& source)
    {
        // Frequency and pitch are marked invalid because the analysis measures only level.
        note.frequency = ARA::kARAInvalidFrequency;
        note.pitchNumber = ARA::kARAInvalidPitchNumber;
        note.volume = source.peak.load();
        note.startPosition = 0;
        note.attackDuration = 0;
        note.noteDuration = note.signalDuration = source.getDuration();
    }

    ARA::ARAInt32 getEventCount() noexcept override { return 1; }
    // Any index other than 0 yields null, as there is one event.
    const void* getDataForEvent (ARA::ARAInt32 index) noexcept override { return index == 0 ? &note : nullptr; }

private:
    ARA::ARAContentNote note {};
};

// Function-local statics are built on first use, so the registry works whatever order statics of
// other files are initialised in.
std::mutex& registryLock()
{
    static std::mutex lock;
    return lock;
}

// Addresses of the framework document controllers that currently exist; comparing a ref against
// these before any cast lets a stale or foreign ref be recognised without dereferencing it.
std::vector<const void*>& registry()
{
    static std::vector<const void*> live;
    return live;
}

// The ref's address as an integer, so a description can be matched against the host's refs.
juce::var hostRefVar (const void* ref) { return (juce::int64) reinterpret_cast<std::uintptr_t> (ref); }

// An unset optional property converts to a null pointer, which yields an empty string.
juce::String optionalText (const ARA::PlugIn::OptionalProperty<ARA::ARAUtf8String>& text)
{
    const char* raw = text;
    return raw != nullptr ? juce::String::fromUTF8 (raw) : juce::String();
}
}

ReferenceDocumentController::ReferenceDocumentController (const ARA::PlugIn::PlugInEntry* entry,
                                                          const ARA::ARADocumentControllerHostInstance* instance,
                                                          const Options& o)
    : juce::ARADocumentControllerSpecialisation (entry, instance), options (o)
{
    // The reference a host binds with is the framework's document controller object.
    const std::lock_guard<std::mutex> lock (registryLock());
    // Added here and removed in the destructor, so isLive holds for the ref only while this
    // controller exists.
    registry().push_back (getDocumentController());
}

ReferenceDocumentController::~ReferenceDocumentController()
{
    const std::lock_guard<std::mutex> lock (registryLock());
    auto& live = registry();
    live.erase (std::remove (live.begin(), live.end(), (const void*) getDocumentController()), live.end());
}

bool ReferenceDocumentController::isLive (ARA::ARADocumentControllerRef ref)
{
    const std::lock_guard<std::mutex> lock (registryLock());
    const auto& live = registry();
    return std::find (live.begin(), live.end(), (const void*) ref) != live.end();
}

//==============================================================================
// The restore call seen before the framework's: the framework's dispatch table for document
// controllers is one for the module, so one copy of it with the restore call replaced serves all.
namespace
{
// Shared by every controller of the module and set by the first checked creation.
const ARA::ARADocumentControllerInterface* frameworkInterface = nullptr;
// The table handed to the host: a copy of the framework's with the locked calls and restoreChecked
// in place.
ARA::ARADocumentControllerInterface checkedInterface {};

// The framework's factory of each checked factory (a handful per module, made once).
std::vector<std::pair<const ARA::ARAFactory*, const ARA::ARAFactory*>>& checkedFactories()
{
    static std::vector<std::pair<const ARA::ARAFactory*, const ARA::ARAFactory*>> factories;
    return factories;
}

// The registry check comes first, so a ref of another plug-in or of a destroyed controller yields
// null instead of a cast of an unknown pointer.
ReferenceDocumentController* liveController (ARA::ARADocumentControllerRef ref)
{
    if (! ReferenceDocumentController::isLive (ref))
        return nullptr;
    return juce::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<ReferenceDocumentController> (
        reinterpret_cast<ARA::PlugIn::DocumentController*> (ref));
}

// A call of the host's document controller interface, made under the document's lock (see
// getDocumentLock), so that the query on the module's message thread never reads the model while
// the host changes it.
template <typename Function, Function ARA::ARADocumentControllerInterface::*field>
struct LockedHostCall;

// The partial specialisation deduces Result and Args from the member's function type, so one
// template serves every entry whose first parameter is the controller ref.
template <typename Result, typename... Args, Result (ARA_CALL* ARA::ARADocumentControllerInterface::*field) (ARA::ARADocumentControllerRef, Args...)>
struct LockedHostCall<Result (ARA_CALL*) (ARA::ARADocumentControllerRef, Args...), field>
{
    static Result ARA_CALL call (ARA::ARADocumentControllerRef ref, Args... args)
    {
        auto* controller = liveController (ref);
        // An unknown ref is passed on unlocked, so the framework handles it as it would without
        // the wrapper.
        if (controller == nullptr)
            return (frameworkInterface->*field) (ref, args...);

        // Recursive, so a thread that already holds the document lock, such as a test hook, can
        // come through here again without deadlocking.
        const std::lock_guard<std::recursive_mutex> lock (controller->getDocumentLock());
        return (frameworkInterface->*field) (ref, args...);
    }
};

// Every call of the interface that the framework answers, but the destruction of the document
// controller itself, which takes the lock with it (the host destroys it once nothing of it runs).
void lockHostCalls (ARA::ARADocumentControllerInterface& interface)
{
   // Only entries the framework fills are replaced, so null entries stay null and the host sees
   // the same set of calls.
   #define VELK_LOCK_HOST_CALL(name) \
    if (frameworkInterface->name != nullptr) \
        interface.name = LockedHostCall<decltype (ARA::ARADocumentControllerInterface::name), &ARA::ARADocumentControllerInterface::name>::call;

    VELK_LOCK_HOST_CALL (beginEditing)
    VELK_LOCK_HOST_CALL (endEditing)
    VELK_LOCK_HOST_CALL (notifyModelUpdates)
    VELK_LOCK_HOST_CALL (beginRestoringDocumentFromArchive)
    VELK_LOCK_HOST_CALL (endRestoringDocumentFromArchive)
    VELK_LOCK_HOST_CALL (storeDocumentToArchive)
    VELK_LOCK_HOST_CALL (updateDocumentProperties)
    VELK_LOCK_HOST_CALL (createMusicalContext)
    VELK_LOCK_HOST_CALL (updateMusicalContextProperties)
    VELK_LOCK_HOST_CALL (updateMusicalContextContent)
    VELK_LOCK_HOST_CALL (destroyMusicalContext)
    VELK_LOCK_HOST_CALL (createAudioSource)
    VELK_LOCK_HOST_CALL (updateAudioSourceProperties)
    VELK_LOCK_HOST_CALL (updateAudioSourceContent)
    VELK_LOCK_HOST_CALL (enableAudioSourceSamplesAccess)
    VELK_LOCK_HOST_CALL (deactivateAudioSourceForUndoHistory)
    VELK_LOCK_HOST_CALL (destroyAudioSource)
    VELK_LOCK_HOST_CALL (createAudioModification)
    VELK_LOCK_HOST_CALL (cloneAudioModification)
    VELK_LOCK_HOST_CALL (updateAudioModificationProperties)
    VELK_LOCK_HOST_CALL (deactivateAudioModificationForUndoHistory)
    VELK_LOCK_HOST_CALL (destroyAudioModification)
    VELK_LOCK_HOST_CALL (createPlaybackRegion)
    VELK_LOCK_HOST_CALL (updatePlaybackRegionProperties)
    VELK_LOCK_HOST_CALL (destroyPlaybackRegion)
    VELK_LOCK_HOST_CALL (isAudioSourceContentAvailable)
    VELK_LOCK_HOST_CALL (isAudioSourceContentAnalysisIncomplete)
    VELK_LOCK_HOST_CALL (requestAudioSourceContentAnalysis)
    VELK_LOCK_HOST_CALL (getAudioSourceContentGrade)
    VELK_LOCK_HOST_CALL (createAudioSourceContentReader)
    VELK_LOCK_HOST_CALL (isAudioModificationContentAvailable)
    VELK_LOCK_HOST_CALL (getAudioModificationContentGrade)
    VELK_LOCK_HOST_CALL (createAudioModificationContentReader)
    VELK_LOCK_HOST_CALL (isPlaybackRegionContentAvailable)
    VELK_LOCK_HOST_CALL (getPlaybackRegionContentGrade)
    VELK_LOCK_HOST_CALL (createPlaybackRegionContentReader)
    VELK_LOCK_HOST_CALL (getContentReaderEventCount)
    VELK_LOCK_HOST_CALL (getContentReaderDataForEvent)
    VELK_LOCK_HOST_CALL (destroyContentReader)
    VELK_LOCK_HOST_CALL (createRegionSequence)
    VELK_LOCK_HOST_CALL (updateRegionSequenceProperties)
    VELK_LOCK_HOST_CALL (destroyRegionSequence)
    VELK_LOCK_HOST_CALL (getPlaybackRegionHeadAndTailTime)
    VELK_LOCK_HOST_CALL (storeObjectsToArchive)
    VELK_LOCK_HOST_CALL (getProcessingAlgorithmsCount)
    VELK_LOCK_HOST_CALL (getProcessingAlgorithmProperties)
    VELK_LOCK_HOST_CALL (getProcessingAlgorithmForAudioSource)
    VELK_LOCK_HOST_CALL (requestProcessingAlgorithmForAudioSource)
    VELK_LOCK_HOST_CALL (isLicensedForCapabilities)
    VELK_LOCK_HOST_CALL (storeAudioSourceToAudioFileChunk)
   #undef VELK_LOCK_HOST_CALL
}
}

// Declared ahead because withArchiveChecks takes the addresses of these instantiations.
template <int slot>
static const ARA::ARADocumentControllerInstance* ARA_CALL createForSlot (const ARA::ARADocumentControllerHostInstance* host,
                                                                        const ARA::ARADocumentProperties* properties);

// Returns a copy of the framework factory whose creation function goes through createChecked; the
// same framework factory always gets the same copy. Past eight distinct factories it returns null.
const ARA::ARAFactory* ReferenceDocumentController::withArchiveChecks (const ARA::ARAFactory* frameworkFactory)
{
    // One creation function per checked factory, so that each knows its framework factory.
    static constexpr int maximumFactories = 8;
    static std::mutex lock;
    static std::vector<std::unique_ptr<ARA::ARAFactory>> made;
    const std::lock_guard<std::mutex> guard (lock);

    auto& known = checkedFactories();
    for (auto& [framework, checked] : known)
        if (framework == frameworkFactory)
            return checked;

    using Create = const ARA::ARADocumentControllerInstance* (ARA_CALL*) (const ARA::ARADocumentControllerHostInstance*,
                                                                            const ARA::ARADocumentProperties*);
    // Each slot is a distinct function, and slot k finds its framework factory at entry k of
    // checkedFactories; the third distinct factory, for example, is served by createForSlot<2>.
    static const Create creators[maximumFactories] = { createForSlot<0>, createForSlot<1>, createForSlot<2>, createForSlot<3>,
                                                       createForSlot<4>, createForSlot<5>, createForSlot<6>, createForSlot<7> };
    if (known.size() >= (size_t) maximumFactories)
        return nullptr;

    auto factory = std::make_unique<ARA::ARAFactory> (*frameworkFactory);
    // The slot is the current count, the same index the pair is stored at just below, which keeps
    // creators and checkedFactories aligned.
    factory->createDocumentControllerWithDocument = creators[known.size()];
    known.emplace_back (frameworkFactory, factory.get());
    // The copies live in made for the rest of the module's life, so the pointer the host keeps
    // stays valid.
    made.push_back (std::move (factory));
    return made.back().get();
}

template <int slot>
static const ARA::ARADocumentControllerInstance* ARA_CALL createForSlot (const ARA::ARADocumentControllerHostInstance* host,
                                                                        const ARA::ARADocumentProperties* properties)
{
    // Reads the pair that withArchiveChecks stored before it returned the factory the host is
    // calling through.
    return ReferenceDocumentController::createChecked (checkedFactories()[(size_t) slot].first, host, properties);
}

const ARA::ARADocumentControllerInstance* ReferenceDocumentController::createChecked (const ARA::ARAFactory* factory,
                                                                                               const ARA::ARADocumentControllerHostInstance* host,
                                                                                               const ARA::ARADocumentProperties* properties)
{
    const auto* instance = factory->createDocumentControllerWithDocument (host, properties);
    auto* controller = instance != nullptr ? liveController (instance->documentControllerRef) : nullptr;
    // A failed creation, or a controller that is not one of ours, goes back to the host unchanged.
    if (controller == nullptr)
        return instance;

    // The framework's table is one per module, so the first controller builds the checked copy and
    // later ones reuse it.
    if (frameworkInterface == nullptr)
    {
        frameworkInterface = instance->documentControllerInterface;
        checkedInterface = *frameworkInterface;
        lockHostCalls (checkedInterface);
        checkedInterface.restoreObjectsFromArchive = restoreChecked;
    }

    // Each controller keeps its own copy of the instance, with only the interface pointer swapped,
    // and the host gets a pointer into it that lives as long as the controller.
    controller->checkedInstance = *instance;
    controller->checkedInstance.documentControllerInterface = &checkedInterface;
    return &controller->checkedInstance;
}

ARA::ARABool ARA_CALL ReferenceDocumentController::restoreChecked (ARA::ARADocumentControllerRef ref, ARA::ARAArchiveReaderHostRef reader,
                                                                    const ARA::ARARestoreObjectsFilter* filter)
{
    // The lock is taken before pendingRestore is written, so recording and the framework's restore
    // form one section against other host calls.
    std::unique_lock<std::recursive_mutex> hostCall;
    if (auto* controller = liveController (ref))
        hostCall = std::unique_lock<std::recursive_mutex> (controller->getDocumentLock());

    if (auto* controller = liveController (ref))
    {
        auto& pending = controller->pendingRestore;
        // Reset so no field of an earlier restore carries over.
        pending = {};
        pending.fromHost = true;

        // Asked of the host through the reader being restored; a null id is stored as an empty
        // string.
        const auto* id = controller->getDocumentController()->getHostArchivingController()->getDocumentArchiveID (reader);
        pending.archiveId = id != nullptr ? id : "";

        if (filter != nullptr)
        {
            pending.hasFilter = true;
            // The archive-side ids the host expects to be present; doRestoreObjectsFromStream
            // fails the restore when the archive lacks any of them.
            for (ARA::ARASize i = 0; i < filter->audioSourceIDsCount; ++i)
                pending.sourceIds.emplace_back (filter->audioSourceArchiveIDs[i] != nullptr ? filter->audioSourceArchiveIDs[i] : "");
            for (ARA::ARASize i = 0; i < filter->audioModificationIDsCount; ++i)
                pending.modificationIds.emplace_back (filter->audioModificationArchiveIDs[i] != nullptr ? filter->audioModificationArchiveIDs[i] : "");
        }
    }

    // The framework's restore calls doRestoreObjectsFromStream within this call, which reads
    // pendingRestore.
    const auto result = frameworkInterface->restoreObjectsFromArchive (ref, reader, filter);

    if (auto* controller = liveController (ref))
        controller->pendingRestore = {};

    return result;
}

// Accepts the factory's own archive id or any id in its compatible list, compared as strings.
bool ReferenceDocumentController::archiveIdAccepted (const std::string& id) const
{
    const auto* factory = const_cast<ReferenceDocumentController*> (this)->getDocumentController()->getFactory();
    if (id == factory->documentArchiveID)
        return true;
    for (ARA::ARASize i = 0; i < factory->compatibleDocumentArchiveIDsCount; ++i)
        if (id == factory->compatibleDocumentArchiveIDs[i])
            return true;
    return false;
}

//==============================================================================
juce::ARAPlaybackRenderer* ReferenceDocumentController::doCreatePlaybackRenderer()
{
    // Null refuses the playback role, so the instance's playback role stays null.
    if (options.refusePlaybackRole)
        return nullptr;
    return new ReferencePlaybackRenderer (getDocumentController(), *this);
}

juce::ARAEditorRenderer* ReferenceDocumentController::doCreateEditorRenderer()
{
    return new ReferenceEditorRenderer (getDocumentController());
}

juce::ARAEditorView* ReferenceDocumentController::doCreateEditorView()
{
    if (! options.offersEditorView)
        return nullptr;
    return new ReferenceEditorView (getDocumentController());
}

// Exclusive, since the renderer list is iterated under the model lock elsewhere.
void ReferenceDocumentController::rendererCreated (ReferencePlaybackRenderer& renderer)
{
    const std::lock_guard<std::shared_mutex> lock (modelLock);
    renderers.push_back (&renderer);
}

void ReferenceDocumentController::rendererDestroyed (ReferencePlaybackRenderer& renderer)
{
    // Called with the model lock held.
    renderers.erase (std::remove (renderers.begin(), renderers.end(), &renderer), renderers.end());
}

juce::ARAAudioSource* ReferenceDocumentController::doCreateAudioSource (juce::ARADocument* document, ARA::ARAAudioSourceHostRef hostRef)
{
    return new ReferenceAudioSource (document, hostRef);
}

juce::ARAAudioModification* ReferenceDocumentController::doCreateAudioModification (juce::ARAAudioSource* source,
                                                                                    ARA::ARAAudioModificationHostRef hostRef,
                                                                                    const juce::ARAAudioModification* cloneOf)
{
    auto* modification = new ReferenceAudioModification (source, hostRef, cloneOf);
    // A clone starts with its original's edit, so both play alike.
    if (cloneOf != nullptr)
        modification->edit = static_cast<const ReferenceAudioModification*> (cloneOf)->edit;
    return modification;
}

juce::ARAPlaybackRegion* ReferenceDocumentController::doCreatePlaybackRegion (juce::ARAAudioModification* modification,
                                                                             ARA::ARAPlaybackRegionHostRef hostRef)
{
    return new ReferencePlaybackRegion (modification, hostRef);
}

//==============================================================================
// Archives.
bool ReferenceDocumentController::doStoreObjectsToStream (juce::ARAOutputStream& output, const juce::ARAStoreObjectsFilter* filter)
{
    // Refused for the failing variant, for a test's forced failure, or without a filter, which
    // collectArchive needs.
    if (options.failArchiveStore || storesFail.load() || filter == nullptr)
        return false;

    // ARA forbids storing while the host edits the document: what the store would write may still
    // change within the edit. The reference refuses, as a plug-in that keeps to the contract may, so
    // that a host storing inside an edit cycle gets nothing back.
    if (getDocumentController()->isHostEditingDocument())
        return false;

    std::string bytes;
    {
        // Shared, as storing only reads the model.
        const std::shared_lock<std::shared_mutex> lock (modelLock);
        bytes = writeArchive (collectArchive (*filter, documentData));
    }

    // Counted once the bytes are built, whether or not the write below succeeds.
    ++archivesStored;
    return output.write (bytes.data(), bytes.size());
}

bool ReferenceDocumentController::doRestoreObjectsFromStream (juce::ARAInputStream& input, const juce::ARARestoreObjectsFilter* filter)
{
    if (filter == nullptr)
        return false;

    const auto size = input.getTotalLength();
    // Empty or oversized streams are refused before anything is allocated, matching parseArchive's
    // limit.
    if (size <= 0 || (juce::uint64) size > maximumArchiveSize)
        return false;

    std::string bytes ((size_t) size, '\0');
    // A short read or a failed stream refuses the restore.
    if (input.read (bytes.data(), (int) size) != (int) size || input.failed())
        return false;

    const auto archive = parseArchive (bytes);
    if (! archive.has_value())
        return false;

    const auto& pending = pendingRestore;
    // Only a restore that came through restoreChecked carries an archive id to check.
    if (pending.fromHost && ! archiveIdAccepted (pending.archiveId))
        return false;

    std::vector<ReferenceAudioModification*> changed;
    {
        // Exclusive, so no renderer reads an edit while the archive changes it.
        const std::lock_guard<std::shared_mutex> lock (modelLock);
        applyArchive (*archive, *filter, documentData, changed);
    }

    // Counted once the archive has been applied, even if a check below then reports failure.
    ++archivesRestored;

    // What the archive holds is restored; an archived object that the host asked for and the
    // archive does not hold makes the restore a failure.
    for (auto& id : pending.sourceIds)
        if (archive->findSource (id) == nullptr)
            return false;
    for (auto& id : pending.modificationIds)
        if (archive->findModification (id) == nullptr)
            return false;
    return true;
}

//==============================================================================
// Changes from a user of the plug-in.
void ReferenceDocumentController::reportChanged (const std::vector<ReferenceAudioModification*>& modifications)
{
    // Deduplicated, so each modification is reported once per round however often it changed.
    const std::lock_guard<std::mutex> lock (changesLock);
    for (auto* m : modifications)
        if (std::find (changesToReport.begin(), changesToReport.end(), m) == changesToReport.end())
            changesToReport.push_back (m);
}

void ReferenceDocumentController::willNotifyModelUpdates (juce::ARADocument*)
{
    // The framework reports the content changes listed so far right after this call, on the
    // host's thread, which owns its list.
    const std::lock_guard<std::mutex> lock (changesLock);
    // Each listed modification is reported with the samples-affected scope, and the list is
    // emptied so no change is reported twice.
    for (auto* m : changesToReport)
        m->notifyContentChanged (ARA::ContentUpdateScopes::samplesAreAffected(), true);
    changesToReport.clear();
}

// Removed so willNotifyModelUpdates never reports a modification that no longer exists.
void ReferenceDocumentController::willDestroyAudioModification (juce::ARAAudioModification* modification)
{
    const std::lock_guard<std::mutex> lock (changesLock);
    changesToReport.erase (std::remove (changesToReport.begin(), changesToReport.end(), modification), changesToReport.end());
}

// Only real changes are collected under the exclusive model lock, and they are reported after it
// is released, so changesLock is never taken while this holds the model lock.
void ReferenceDocumentController::setEditLocked (const std::vector<ReferenceAudioModification*>& modifications, Edit edit)
{
    std::vector<ReferenceAudioModification*> changed;
    {
        const std::lock_guard<std::shared_mutex> lock (modelLock);
        for (auto* m : modifications)
            if (! (m->edit == edit))
            {
                m->edit = edit;
                changed.push_back (m);
            }
    }
    reportChanged (changed);
}

bool ReferenceDocumentController::setEdit (const std::string& modificationId, Edit edit)
{
    // The document lock keeps host calls, and with them the destruction of modifications, out
    // while the sources are searched; the first modification with the id wins.
    const std::lock_guard<std::recursive_mutex> hostCalls (documentLock);
    for (auto* source : getDocument()->getAudioSources<ReferenceAudioSource>())
        for (auto* m : source->getAudioModifications<ReferenceAudioModification>())
            if (m->getPersistentID() == modificationId)
            {
                setEditLocked ({ m }, edit);
                return true;
            }
    return false;
}

bool ReferenceDocumentController::setEditOfPlayedModifications (const ReferencePlaybackRenderer& renderer, Edit edit)
{
    const std::lock_guard<std::recursive_mutex> hostCalls (documentLock);
    std::vector<ReferenceAudioModification*> played;
    {
        const std::shared_lock<std::shared_mutex> lock (modelLock);
        // Two regions of one modification give a single entry, so each modification is set once.
        for (auto* region : renderer.getRenderedRegions())
        {
            auto* m = region->getAudioModification<ReferenceAudioModification>();
            if (std::find (played.begin(), played.end(), m) == played.end())
                played.push_back (m);
        }
    }
    // A modification lives until the host destroys it, in a call that waits for the document lock.
    setEditLocked (played, edit);
    // True when the renderer plays at least one region.
    return ! played.empty();
}

// True when any region the renderer plays lies on a region sequence of that name.
bool ReferenceDocumentController::playsTrack (const ReferencePlaybackRenderer& renderer, const juce::String& track)
{
    const std::lock_guard<std::recursive_mutex> hostCalls (documentLock);
    const std::shared_lock<std::shared_mutex> lock (modelLock);
    for (auto* region : renderer.getRenderedRegions())
        if (auto* sequence = region->getRegionSequence())
            if (const char* name = sequence->getName(); name != nullptr && juce::String::fromUTF8 (name) == track)
                return true;
    return false;
}

void ReferenceDocumentController::setDocumentData (const std::string& data)
{
    // Only the document lock: renderers never read the document data, and store and restore reach
    // it under the same lock.
    const std::lock_guard<std::recursive_mutex> hostCalls (documentLock);
    documentData = data;
}

bool ReferenceDocumentController::setSourceNote (const std::string& sourceId, const std::string& note)
{
    const std::lock_guard<std::recursive_mutex> hostCalls (documentLock);
    for (auto* source : getDocument()->getAudioSources<ReferenceAudioSource>())
        if (source->getPersistentID() == sourceId)
        {
            source->note = note;
            return true;
        }
    return false;
}

//==============================================================================
// Content and analysis.
bool ReferenceDocumentController::doIsAudioSourceContentAvailable (const ARA::PlugIn::AudioSource* source, ARA::ARAContentType type)
{
    // Notes are the only content, and only once the analysis of the source has finished.
    return type == ARA::kARAContentTypeNotes && static_cast<const ReferenceAudioSource*> (source)->analysed.load();
}

ARA::ARAContentGrade ReferenceDocumentController::doGetAudioSourceContentGrade (const ARA::PlugIn::AudioSource* source, ARA::ARAContentType type)
{
    return doIsAudioSourceContentAvailable (source, type) ? ARA::kARAContentGradeDetected : ARA::kARAContentGradeInitial;
}

ARA::PlugIn::ContentReader* ReferenceDocumentController::doCreateAudioSourceContentReader (ARA::PlugIn::AudioSource* source,
                                                                                          ARA::ARAContentType type,
                                                                                          const ARA::ARAContentTimeRange*)
{
    if (! doIsAudioSourceContentAvailable (source, type))
        return nullptr;
    return new PeakNoteReader (*static_cast<ReferenceAudioSource*> (source));
}

bool ReferenceDocumentController::doIsAudioSourceContentAnalysisIncomplete (const ARA::PlugIn::AudioSource* source, ARA::ARAContentType type)
{
    return type == ARA::kARAContentTypeNotes && ! static_cast<const ReferenceAudioSource*> (source)->analysed.load();
}

void ReferenceDocumentController::doRequestAudioSourceContentAnalysis (ARA::PlugIn::AudioSource* source,
                                                                       const std::vector<ARA::ARAContentType>& types)
{
    auto* s = static_cast<ReferenceAudioSource*> (source);
    // Queued only when samples can be read; a source whose access comes later is queued by
    // didEnableAudioSourceSamplesAccess.
    if (s->isSampleAccessEnabled() && std::find (types.begin(), types.end(), ARA::kARAContentTypeNotes) != types.end())
        analysis.queue (*s);
}

//==============================================================================
// The host's edits.
void ReferenceDocumentController::didEndEditing (juce::ARADocument*)
{
    // Contexts added or updated several times within one edit are read once here, after the host's
    // last change in that cycle.
    ++editCycles;
    // Moving leaves the member in an unspecified state, so it is cleared explicitly.
    auto toRead = std::move (contextsToRead);
    contextsToRead.clear();
    for (auto* context : toRead)
        readMusicalContext (*context);
}

void ReferenceDocumentController::didNotifyModelUpdates (juce::ARADocument* document)
{
    // Without the host's model update interface there is nobody to report progress to, and the
    // flags stay set.
    auto* updates = getDocumentController()->getHostModelUpdateController();
    if (updates == nullptr)
        return;

    for (auto* s : document->getAudioSources<ReferenceAudioSource>())
    {
        // Completion first: the analysis thread marks the start before the completion, so a
        // completion taken here always comes with its start, in this call or an earlier one.
        const bool completed = s->completedToReport.exchange (false);
        const bool started = s->startedToReport.exchange (false);

        // Started goes before completed, so the host sees progress in order within one call.
        if (started)
            updates->notifyAudioSourceAnalysisProgress (s->getHostRef(), ARA::kARAAnalysisProgressStarted, 0.0f);
        if (completed)
            updates->notifyAudioSourceAnalysisProgress (s->getHostRef(), ARA::kARAAnalysisProgressCompleted, 1.0f);
    }
}

void ReferenceDocumentController::didAddMusicalContextToDocument (juce::ARADocument*, juce::ARAMusicalContext* context)
{
    contextsToRead.push_back (context);
}

void ReferenceDocumentController::willRemoveMusicalContextFromDocument (juce::ARADocument*, juce::ARAMusicalContext* context)
{
    contextsToRead.erase (std::remove (contextsToRead.begin(), contextsToRead.end(), context), contextsToRead.end());
}

void ReferenceDocumentController::doUpdateMusicalContextContent (juce::ARAMusicalContext* context, juce::ARAContentUpdateScopes scopes)
{
    // Only timeline changes matter, as only tempo and bar signatures are read; a context already
    // listed is not added again.
    if (scopes.affectTimeline() && std::find (contextsToRead.begin(), contextsToRead.end(), context) == contextsToRead.end())
        contextsToRead.push_back (context);
}

void ReferenceDocumentController::readMusicalContext (juce::ARAMusicalContext& context)
{
    auto* access = getDocumentController()->getHostContentAccessController();
    if (access == nullptr)
        return;

    const auto hostRef = context.getHostRef();

    // Tempo comes from the first two tempo entries as quarters per second times 60: entries at 0
    // s/0 quarters and 2 s/4 quarters give 60 * 4 / 2 = 120. Entries not increasing in time leave
    // the tempo unchanged.
    if (access->isMusicalContextContentAvailable (hostRef, ARA::kARAContentTypeTempoEntries))
    {
        const ARA::PlugIn::HostContentReader<ARA::kARAContentTypeTempoEntries> reader (&context);
        if (reader.getEventCount() >= 2)
        {
            const auto& a = reader[0];
            const auto& b = reader[1];
            if (b.timePosition > a.timePosition)
                tempo = 60.0 * (b.quarterPosition - a.quarterPosition) / (b.timePosition - a.timePosition);
        }
    }

    if (access->isMusicalContextContentAvailable (hostRef, ARA::kARAContentTypeBarSignatures))
    {
        const ARA::PlugIn::HostContentReader<ARA::kARAContentTypeBarSignatures> reader (&context);
        if (reader.getEventCount() >= 1)
        {
            // Only the first bar signature is kept.
            numerator = reader[0].numerator;
            denominator = reader[0].denominator;
        }
    }
}

// Copies the region's properties into its timing; every caller holds the exclusive model lock
// while doing so.
void ReferenceDocumentController::copyTiming (ReferencePlaybackRegion& region)
{
    region.timing.startInModificationTime = region.getStartInAudioModificationTime();
    region.timing.durationInModificationTime = region.getDurationInAudioModificationTime();
    region.timing.startInPlaybackTime = region.getStartInPlaybackTime();
    region.timing.durationInPlaybackTime = region.getDurationInPlaybackTime();
    region.timing.timeStretch = region.isTimestretchEnabled();
}

void ReferenceDocumentController::didAddPlaybackRegionToAudioModification (juce::ARAAudioModification*, juce::ARAPlaybackRegion* region)
{
    // The properties given at creation count as none of the host's updates.
    auto* r = static_cast<ReferencePlaybackRegion*> (region);
    const std::lock_guard<std::shared_mutex> lock (modelLock);
    copyTiming (*r);
    // Creation resets the count that didUpdatePlaybackRegionProperties increments.
    r->propertyUpdates = 0;
}

void ReferenceDocumentController::willUpdatePlaybackRegionProperties (juce::ARAPlaybackRegion*,
                                                                      ARA::PlugIn::PropertiesPtr<ARA::ARAPlaybackRegionProperties>)
{
}

void ReferenceDocumentController::didUpdatePlaybackRegionProperties (juce::ARAPlaybackRegion* region)
{
    auto* r = static_cast<ReferencePlaybackRegion*> (region);
    const std::lock_guard<std::shared_mutex> lock (modelLock);
    copyTiming (*r);
    // Each host update after creation counts once; describe reports the total as updates.
    ++r->propertyUpdates;
}

void ReferenceDocumentController::willDestroyPlaybackRegion (juce::ARAPlaybackRegion* region)
{
    // A host should take the region out of every renderer first; do it for one that did not.
    const std::lock_guard<std::shared_mutex> lock (modelLock);
    // Each renderer drops the region, so no renderer keeps a pointer to it once it is destroyed.
    for (auto* renderer : renderers)
        renderer->forgetRegion (*static_cast<ReferencePlaybackRegion*> (region));
}

void ReferenceDocumentController::doUpdateAudioSourceContent (juce::ARAAudioSource* source, juce::ARAContentUpdateScopes scopes)
{
    if (! scopes.affectSamples())
        return;

    // New samples: analyse again.
    auto* s = static_cast<ReferenceAudioSource*> (source);
    // Any queued or running analysis of the old samples is cancelled before the flag is cleared
    // and the source is queued again.
    analysis.cancel (*s);
    s->analysed = false;
    if (s->isSampleAccessEnabled())
        analysis.queue (*s);
}

void ReferenceDocumentController::willEnableAudioSourceSamplesAccess (juce::ARAAudioSource* source, bool enable)
{
    // Disabling is handled here, before access goes away; enabling is handled in
    // didEnableAudioSourceSamplesAccess, once access is on.
    if (enable)
        return;

    auto* s = static_cast<ReferenceAudioSource*> (source);
    analysis.cancel (*s);
    const std::lock_guard<std::shared_mutex> lock (modelLock);
    for (auto* renderer : renderers)
        renderer->sourceAccessChanged (*s, false);
}

void ReferenceDocumentController::didEnableAudioSourceSamplesAccess (juce::ARAAudioSource* source, bool enable)
{
    if (! enable)
        return;

    auto* s = static_cast<ReferenceAudioSource*> (source);
    {
        const std::lock_guard<std::shared_mutex> lock (modelLock);
        for (auto* renderer : renderers)
            renderer->sourceAccessChanged (*s, true);
    }
    // Queued after the renderers are told and outside the model lock.
    analysis.queue (*s);
}

void ReferenceDocumentController::willDestroyAudioSource (juce::ARAAudioSource* source)
{
    auto* s = static_cast<ReferenceAudioSource*> (source);
    // The analysis stops first, then every region of every modification of the source leaves every
    // renderer before the source goes.
    analysis.cancel (*s);
    const std::lock_guard<std::shared_mutex> lock (modelLock);
    for (auto* renderer : renderers)
        for (auto* m : s->getAudioModifications())
            for (auto* r : m->getPlaybackRegions())
                renderer->forgetRegion (*static_cast<ReferencePlaybackRegion*> (r));
}

//==============================================================================
juce::var ReferenceDocumentController::describe()
{
    // The document lock keeps host calls out and the shared model lock keeps model changes out for
    // the whole walk.
    const std::lock_guard<std::recursive_mutex> hostCalls (documentLock);
    const std::shared_lock<std::shared_mutex> lock (modelLock);
    auto* document = getDocument();
    // The var below takes the object and counts references to it, so nothing is deleted by hand.
    auto* result = new juce::DynamicObject();

    // The length is passed, so the text covers every byte of the data, not just up to a first
    // zero.
    result->setProperty ("data", juce::String::fromUTF8 (documentData.c_str(), (int) documentData.size()));
    result->setProperty ("editCycles", editCycles);
    result->setProperty ("completedAnalyses", analysis.getCompletedAnalyses());
    result->setProperty ("tempo", tempo);
    result->setProperty ("numerator", numerator);
    result->setProperty ("denominator", denominator);
    result->setProperty ("archivesStored", archivesStored);
    result->setProperty ("archivesRestored", archivesRestored);

    juce::Array<juce::var> sources, modifications, sequences, regions;

    for (auto* s : document->getAudioSources<ReferenceAudioSource>())
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("hostRef", hostRefVar (s->getHostRef()));
        o->setProperty ("id", juce::String::fromUTF8 (s->getPersistentID().c_str()));
        o->setProperty ("name", optionalText (s->getName()));
        o->setProperty ("note", juce::String::fromUTF8 (s->note.c_str(), (int) s->note.size()));
        o->setProperty ("sampleAccess", s->isSampleAccessEnabled());
        o->setProperty ("analysed", s->analysed.load());
        o->setProperty ("peak", (double) s->peak.load());
        sources.add (juce::var (o));

        for (auto* m : s->getAudioModifications<ReferenceAudioModification>())
        {
            auto* mo = new juce::DynamicObject();
            mo->setProperty ("hostRef", hostRefVar (m->getHostRef()));
            mo->setProperty ("id", juce::String::fromUTF8 (m->getPersistentID().c_str()));
            mo->setProperty ("source", juce::String::fromUTF8 (s->getPersistentID().c_str()));
            mo->setProperty ("gain", (double) m->edit.gain);
            mo->setProperty ("inverted", m->edit.inverted);
            modifications.add (juce::var (mo));

            for (auto* r : m->getPlaybackRegions<ReferencePlaybackRegion>())
            {
                auto* ro = new juce::DynamicObject();
                ro->setProperty ("hostRef", hostRefVar (r->getHostRef()));
                ro->setProperty ("modification", juce::String::fromUTF8 (m->getPersistentID().c_str()));
                ro->setProperty ("sequence", r->getRegionSequence() != nullptr ? hostRefVar (r->getRegionSequence()->getHostRef()) : juce::var());
                ro->setProperty ("name", optionalText (r->getName()));
                ro->setProperty ("startInModificationTime", r->getStartInAudioModificationTime());
                ro->setProperty ("durationInModificationTime", r->getDurationInAudioModificationTime());
                ro->setProperty ("startInPlaybackTime", r->getStartInPlaybackTime());
                ro->setProperty ("durationInPlaybackTime", r->getDurationInPlaybackTime());
                // Combines the region's two time-stretch states into the ARA playback
                // transformation flags as one integer.
                ro->setProperty ("transformationFlags", (int) ((r->isTimestretchEnabled() ? ARA::kARAPlaybackTransformationTimestretch : 0)
                                                              | (r->isTimeStretchReflectingTempo() ? ARA::kARAPlaybackTransformationTimestretchReflectingTempo : 0)));
                ro->setProperty ("updates", r->propertyUpdates);
                regions.add (juce::var (ro));
            }
        }
    }

    // Sequences are listed from the document itself, so those without regions appear too.
    for (auto* q : document->getRegionSequences())
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("hostRef", hostRefVar (q->getHostRef()));
        o->setProperty ("name", optionalText (q->getName()));
        o->setProperty ("orderIndex", (int) q->getOrderIndex());
        o->setProperty ("regions", (int) q->getPlaybackRegions().size());
        sequences.add (juce::var (o));
    }

    result->setProperty ("sources", sources);
    result->setProperty ("modifications", modifications);
    result->setProperty ("sequences", sequences);
    result->setProperty ("regions", regions);
    return juce::var (result);
}
}
