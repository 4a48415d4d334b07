/*
 * Implements a reference ARA document controller and plug-in. The host builds a model of audio
 * sources, modifications and playback regions through DocumentControllerImpl, which also serves as
 * playback renderer, editor renderer and editor view for each bound ReferencePlugIn. Model objects
 * are owned in vectors of unique_ptr and given to the host as cast addresses, which entry points
 * look up in those vectors before use. Everything the audio thread reads (region lists, readers,
 * gain) changes only under a model lock that render merely try-locks. A worker thread per
 * controller reads each enabled source once for its peak, and notifyModelUpdates reports that
 * progress together with edits and document-data changes.
 */
#include "ReferenceAra.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace velk::ara::reference
{
namespace
{
// Bounds each host read made while rendering. The resampling path sizes its pieces so that their
// source span fits in this many frames.
constexpr int scratchFrames = 4096;                     // per channel, per reader of a renderer
// The analysis worker reads and scans this many frames per host call and checks for cancellation
// between calls.
constexpr int analysisChunkFrames = 65536;
// Checked against the host's reported archive size before any bytes are allocated or read.
constexpr size_t maximumArchiveSize = 64 * 1024 * 1024;  // a larger archive is not one of ours
constexpr int maximumChannels = 64;                      // sources with more are neither read nor played

// Declared ahead because Source, Modification and Region point at each other.
struct Source;
struct Modification;
struct Region;

// The plug-in side of a host audio source: properties copied at creation, the archived note, and
// non-owning pointers to its modifications. The controller's modifications vector owns those
// modifications.
struct Source
{
    AudioSourceHostRef hostRef = nullptr;
    std::string name, persistentId;
    int64_t sampleCount = 0;
    double sampleRate = 0;
    int channelCount = 0;
    // Set by enableAudioSourceSamplesAccess. Renderer readers are created only while it is true,
    // and analysis is queued when it turns true or when content changes while it is true.
    bool accessEnabled = false;
    std::string note;                        // the source's archived state
    std::vector<Modification*> modifications;

    // Analysis, guarded by the controller's analysisMutex.
    enum class Analysis { none, queued, running, done };
    // The worker moves a source from none to queued, running and done. stopAnalysis or a failed
    // read returns it to none, and a content change resets it so the source is analysed again.
    Analysis analysis = Analysis::none;
    // These flags let notifyModelUpdates report each step to the host once. Both are cleared when
    // the source's content changes.
    bool startedReported = false, completedReported = false;
    float peak = 0;
};

// Gain and polarity are applied when this modification's regions render. The audio thread reads
// them, so they change only under the model lock.
struct Modification
{
    Source* source = nullptr;
    AudioModificationHostRef hostRef = nullptr;
    std::string persistentId;
    // A gain of 1 with no inversion is the unedited state. Restoring the source's note resets the
    // modification to it.
    float gain = 1.0f;
    bool inverted = false;
    std::vector<Region*> regions;
};

struct SequenceObject { RegionSequenceHostRef hostRef = nullptr; std::string name; int32_t orderIndex = 0; };
struct ContextObject { MusicalContextHostRef hostRef = nullptr; std::string name; bool contentDirty = true; };

// A region is listed under its modification, while the controller's regions vector owns it.
struct Region
{
    Modification* modification = nullptr;
    PlaybackRegionHostRef hostRef = nullptr;
    PlaybackRegionProperties properties;     // name and colour are not kept
};

// Backs a content reader handed to the host. It holds the single peak note built at creation and
// is never changed afterwards.
struct NotesReader { std::vector<Note> notes; };

// A try-lock for the render thread, a waiting lock for the message thread.
class ModelLock
{
public:
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
    // Only render uses this, so the audio thread never blocks behind a message-thread edit.
    bool tryLock() { return mutex.try_lock(); }

private:
    std::mutex mutex;
};

// Refs are raw object addresses and this conversion checks nothing. Callers therefore pass the
// result through findIn or findInstance before using it.
template <typename T, typename Ref> T* cast (Ref r) { return reinterpret_cast<T*> (r); }
template <typename Ref, typename T> Ref toRef (T* t) { return reinterpret_cast<Ref> (t); }

// Archive bytes.
void putU32 (std::string& out, uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back ((char) ((v >> (8 * i)) & 0xff)); }
// A string is written as its length in four little-endian bytes, followed by the raw bytes. For
// example, a two-character string is written as 02 00 00 00 and then its two bytes.
void putString (std::string& out, const std::string& s) { putU32 (out, (uint32_t) s.size()); out += s; }
// A float is stored as its 32-bit pattern, so values, signs included, round-trip exactly.
void putFloat (std::string& out, float f) { uint32_t v; std::memcpy (&v, &f, 4); putU32 (out, v); }

// Reads sequentially from pos. A short read clears ok and returns zero or an empty value, so a
// caller can read a whole record and check ok once.
struct ArchiveParser
{
    const std::string& data;
    size_t pos = 0;
    bool ok = true;

    uint8_t u8() { if (pos + 1 > data.size()) { ok = false; return 0; } return (uint8_t) data[pos++]; }
    uint32_t u32()
    {
        if (pos + 4 > data.size()) { ok = false; return 0; }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= (uint32_t) (uint8_t) data[pos + (size_t) i] << (8 * i);
        pos += 4;
        return v;
    }
    std::string str()
    {
        const auto n = u32();
        // Once u32 has succeeded, pos is at most size, so the subtraction cannot wrap. A length
        // running past the end fails rather than being truncated.
        if (! ok || n > data.size() - pos) { ok = false; return {}; }
        auto s = data.substr (pos, n);
        pos += n;
        return s;
    }
    float f32() { const auto v = u32(); float f; std::memcpy (&f, &v, 4); return f; }
};

// Each archive starts with these characters, with no terminator. Records follow, each led by one
// RecordKind byte, until recordEnd.
constexpr const char* archiveMagic = "VRAR1";
enum RecordKind : uint8_t { recordEnd = 0, recordDocument = 1, recordSource = 2, recordModification = 3 };

// Holds a parsed archive apart from the live model, so a malformed archive changes nothing.
// Sources and modifications are matched by persistent id.
struct ArchivedModel
{
    bool hasDocument = false;
    std::string document;
    std::vector<std::pair<std::string, std::string>> sources;                 // id, note
    struct Mod { std::string id; float gain; bool inverted; };
    std::vector<Mod> modifications;
};
}

//==============================================================================
class PlugInInstanceState
{
public:
    // A host audio reader for one source, per-channel scratch buffers, and the pointer array that
    // readAudioSamples fills. The reader is null if the host declined to create one.
    struct ReaderEntry
    {
        Source* source = nullptr;
        AudioReaderHostRef reader = nullptr;
        std::vector<std::vector<float>> scratch;
        std::vector<void*> pointers;
    };

    // Set by bindToDocumentController and cleared by detach or by the controller's destruction.
    // process renders only while it is non-null.
    DocumentControllerImpl* controller = nullptr;
    // The record returned to the host. Its interface pointers are the controller, and its refs are
    // the address of this state.
    PlugInExtensionInstance record;
    bool hasPlaybackRole = false, hasEditorRenderer = false, hasEditorView = false;

    // Guarded by the controller's model lock.
    std::vector<Region*> playbackRegions;
    // At most one entry per source. ensureReader creates it, and it is removed once no playback
    // region of that source remains.
    std::vector<std::unique_ptr<ReaderEntry>> readers;
    // Set by prepare. process renders nothing while it is zero.
    double sampleRate = 0;
    int maximumBlockSize = 0;

    // Message thread only.
    std::vector<Region*> editorRegions;
    std::vector<RegionSequenceRef> editorSequences;
    // The number of regions in the last selection that this controller recognised.
    size_t lastSelectionCount = 0;
    // The last text that setState accepted, returned unchanged by getState.
    std::string stateText;
};

//==============================================================================
class DocumentControllerImpl final : public DocumentControllerInterface,
                                     public PlaybackRendererInterface,
                                     public EditorRendererInterface,
                                     public EditorViewInterface
{
public:
    // Registers the controller so that fromRef recognises its refs, then starts the analysis
    // worker after every other member has been initialised.
    DocumentControllerImpl (const Options& o, const HostControllers& h) : options (o), host (h)
    {
        std::lock_guard<std::mutex> l (registryMutex());
        registry().insert (this);
        worker = std::thread ([this] { analysisLoop(); });
    }

    // Returns a controller only if that address is currently registered. Any other pointer yields
    // null and is never dereferenced.
    static DocumentControllerImpl* fromRef (DocumentControllerRef ref)
    {
        auto* candidate = cast<DocumentControllerImpl> (ref);
        std::lock_guard<std::mutex> l (registryMutex());
        return registry().count (candidate) != 0 ? candidate : nullptr;
    }

    //==========================================================================
    void destroyDocumentController() override
    {
        {
            // Unregistered first, so the helper functions and new bindings can no longer reach
            // this controller while it shuts down.
            std::lock_guard<std::mutex> l (registryMutex());
            registry().erase (this);
        }
        {
            // The worker must stop before any source is freed. quit also makes a running analysis
            // give up at its next chunk check.
            std::lock_guard<std::mutex> l (analysisMutex);
            quit = true;
            queue.clear();
        }
        analysisWake.notify_all();
        worker.join();

        // Instances still bound lose their controller; the host should have ended them first.
        for (auto* instance : instances)
        {
            // Taken per instance, so a render already holding the lock finishes before that
            // instance's readers are destroyed.
            std::lock_guard<ModelLock> l (modelLock);
            releaseReaders (*instance);
            instance->controller = nullptr;
            instance->playbackRegions.clear();
        }

        // The destructor is private, so this call is the only way a controller is freed.
        delete this;
    }

    DocumentControllerRef getRef() override { return toRef<DocumentControllerRef> (this); }

    // Editing sessions nest, and only the outermost endEditing acts.
    void beginEditing() override { ++editDepth; }

    void endEditing() override
    {
        // The depth check makes an unmatched endEditing do nothing. Contexts marked dirty are read
        // once per outermost cycle.
        if (editDepth > 0 && --editDepth == 0)
        {
            ++editCycles;
            for (auto& c : contexts)
                if (c->contentDirty)
                    readMusicalContext (*c);
        }
    }

    // Progress flags are gathered under the analysis lock, and the host is called only after that
    // lock is released. A source that both started and finished between two calls is reported as
    // started and as completed in the same pass.
    void notifyModelUpdates() override
    {
        std::vector<std::pair<AudioSourceHostRef, AnalysisProgressState>> progress;
        {
            std::lock_guard<std::mutex> l (analysisMutex);
            for (auto& s : sources)
            {
                if ((s->analysis == Source::Analysis::running || s->analysis == Source::Analysis::done) && ! s->startedReported)
                {
                    s->startedReported = true;
                    progress.emplace_back (s->hostRef, analysisProgressStarted);
                }
                if (s->analysis == Source::Analysis::done && ! s->completedReported)
                {
                    s->completedReported = true;
                    progress.emplace_back (s->hostRef, analysisProgressCompleted);
                }
            }
        }

        // Pending changes are taken even when the host has no model-update interface, so they are
        // never reported later either.
        auto changed = std::move (changedModifications);
        changedModifications.clear();
        const bool dataChanged = std::exchange (documentDataChanged, false);

        if (host.modelUpdate == nullptr)
            return;

        // A started report carries progress 0, and a completed report carries 1.
        for (auto& p : progress)
            host.modelUpdate->notifyAudioSourceAnalysisProgress (p.first, p.second, p.second == analysisProgressCompleted ? 1.0f : 0.0f);

        for (auto* hostRef : changed)
            host.modelUpdate->notifyAudioModificationContentChanged (hostRef, nullptr, contentUpdateEverythingChanged);

        if (dataChanged)
            host.modelUpdate->notifyDocumentDataChanged();
    }

    //==========================================================================
    bool storeObjectsToArchive (ArchiveWriterHostRef writer, const StoreObjectsFilter* filter) override
    {
        // Without a filter, everything is written. With a filter, document data is written only
        // when asked for, plus exactly the listed objects; one unknown listed ref fails the whole
        // store before anything is written.
        std::string out (archiveMagic);

        if (filter == nullptr || filter->documentData)
        {
            out.push_back ((char) recordDocument);
            putString (out, documentData);
        }

        auto storeSource = [&] (Source* s) { out.push_back ((char) recordSource); putString (out, s->persistentId); putString (out, s->note); };
        auto storeModification = [&] (Modification* m)
        {
            out.push_back ((char) recordModification);
            putString (out, m->persistentId);
            // Only these two fields are read under the model lock, because a render may be reading
            // them at the same time.
            std::lock_guard<ModelLock> l (modelLock);
            putFloat (out, m->gain);
            out.push_back (m->inverted ? 1 : 0);
        };

        if (filter == nullptr)
        {
            for (auto& s : sources) storeSource (s.get());
            for (auto& m : modifications) storeModification (m.get());
        }
        else
        {
            for (size_t i = 0; i < filter->audioSourceRefsCount; ++i)
                if (auto* s = findSource (filter->audioSourceRefs[i]))
                    storeSource (s);
                else
                    return false;

            for (size_t i = 0; i < filter->audioModificationRefsCount; ++i)
                if (auto* m = findModification (filter->audioModificationRefs[i]))
                    storeModification (m);
                else
                    return false;
        }

        out.push_back ((char) recordEnd);
        // The whole archive goes out in a single write at offset 0.
        return host.archiving->writeBytesToArchive (writer, 0, out.size(), reinterpret_cast<const uint8_t*> (out.data()));
    }

    bool restoreObjectsFromArchive (ArchiveReaderHostRef reader, const RestoreObjectsFilter* filter) override
    {
        // An archive with another document archive id is declined before any bytes are read.
        const char* archiveId = host.archiving->getDocumentArchiveID (reader);
        if (archiveId == nullptr || std::strcmp (archiveId, documentArchiveId) != 0)
            return false;

        const auto size = host.archiving->getArchiveSize (reader);
        // An archive too short to hold archiveMagic, or larger than maximumArchiveSize, is
        // declined before allocating.
        if (size < std::strlen (archiveMagic) || size > maximumArchiveSize)
            return false;

        std::string bytes (size, '\0');
        if (! host.archiving->readBytesFromArchive (reader, 0, size, reinterpret_cast<uint8_t*> (bytes.data())))
            return false;

        ArchivedModel model;
        // Parsing finishes before anything is applied, so a corrupt archive leaves the model
        // untouched.
        if (! parseArchive (bytes, model))
            return false;

        bool ok = true;

        // Document data is taken when present, even if the restore of some listed object fails
        // later.
        if ((filter == nullptr || filter->documentData) && model.hasDocument)
            documentData = model.document;

        auto archivedSource = [&] (const std::string& id) -> const std::string*
        {
            for (auto& s : model.sources) if (s.first == id) return &s.second;
            return nullptr;
        };
        auto archivedModification = [&] (const std::string& id) -> const ArchivedModel::Mod*
        {
            for (auto& m : model.modifications) if (m.id == id) return &m;
            return nullptr;
        };

        // Restoring a source's state replaces the content of every modification of it.
        auto restoreSource = [&] (const std::string& note, Source& target)
        {
            target.note = note;
            std::lock_guard<ModelLock> l (modelLock);
            // Every modification of the source is set back to its unedited state. A modification
            // record applied afterwards overrides this.
            for (auto* m : target.modifications) { m->gain = 1.0f; m->inverted = false; }
        };
        auto restoreModification = [&] (const ArchivedModel::Mod& archived, Modification& target)
        {
            std::lock_guard<ModelLock> l (modelLock);
            target.gain = archived.gain;
            target.inverted = archived.inverted;
        };

        // Both paths apply sources before modifications. Without that order, a source's reset
        // would wipe edits restored from the same archive.
        if (filter == nullptr)
        {
            // Without a filter, objects are matched by persistent id. Archived objects with no
            // live counterpart are skipped, and the result is still true.
            for (auto& s : model.sources)
                if (auto* target = findSourceById (s.first))
                    restoreSource (s.second, *target);
            for (auto& m : model.modifications)
                if (auto* target = findModificationById (m.id))
                    restoreModification (m, *target);
            return true;
        }

        // With a filter, the i-th archive id maps to the i-th current id. A pair missing on either
        // side makes the result false, but the other pairs are still restored.
        for (size_t i = 0; i < filter->audioSourceIdsCount; ++i)
        {
            const auto* archived = archivedSource (safeText (filter->audioSourceArchiveIds[i]));
            auto* target = findSourceById (safeText (filter->audioSourceCurrentIds[i]));
            if (archived != nullptr && target != nullptr)
                restoreSource (*archived, *target);
            else
                ok = false;
        }

        for (size_t i = 0; i < filter->audioModificationIdsCount; ++i)
        {
            const auto* archived = archivedModification (safeText (filter->audioModificationArchiveIds[i]));
            auto* target = findModificationById (safeText (filter->audioModificationCurrentIds[i]));
            if (archived != nullptr && target != nullptr)
                restoreModification (*archived, *target);
            else
                ok = false;
        }

        return ok;
    }

    void updateDocumentProperties (const DocumentProperties&) override {}

    //==========================================================================
    MusicalContextRef createMusicalContext (MusicalContextHostRef h, const MusicalContextProperties& p) override
    {
        // A new context starts dirty, so the first outermost endEditing reads its tempo and bar
        // signature.
        auto c = std::make_unique<ContextObject>();
        c->hostRef = h;
        c->name = safeText (p.name);
        auto* raw = c.get();
        contexts.push_back (std::move (c));
        return toRef<MusicalContextRef> (raw);
    }

    void updateMusicalContextProperties (MusicalContextRef ref, const MusicalContextProperties& p) override
    {
        if (auto* c = findContext (ref)) c->name = safeText (p.name);
    }

    void updateMusicalContextContent (MusicalContextRef ref, const ContentTimeRange*, ContentUpdateScopes scopes) override
    {
        // Only an update that may change timing marks the context to be read again.
        if (auto* c = findContext (ref))
            if ((scopes & contentUpdateTimingUnchanged) == 0)
                c->contentDirty = true;
    }

    void destroyMusicalContext (MusicalContextRef ref) override
    {
        // eraseOwned ignores null, so an unknown ref does nothing.
        eraseOwned (contexts, findContext (ref));
    }

    RegionSequenceRef createRegionSequence (RegionSequenceHostRef h, const RegionSequenceProperties& p) override
    {
        auto s = std::make_unique<SequenceObject>();
        s->hostRef = h;
        s->name = safeText (p.name);
        s->orderIndex = p.orderIndex;
        auto* raw = s.get();
        sequences.push_back (std::move (s));
        return toRef<RegionSequenceRef> (raw);
    }

    void updateRegionSequenceProperties (RegionSequenceRef ref, const RegionSequenceProperties& p) override
    {
        if (auto* s = findSequence (ref)) { s->name = safeText (p.name); s->orderIndex = p.orderIndex; }
    }

    void destroyRegionSequence (RegionSequenceRef ref) override
    {
        // Even if the ref is unknown, it is still removed from every instance's editor list, since
        // that removal only compares values.
        auto* s = findSequence (ref);
        for (auto* instance : instances)
            instance->editorSequences.erase (std::remove (instance->editorSequences.begin(), instance->editorSequences.end(), ref),
                                             instance->editorSequences.end());
        eraseOwned (sequences, s);
    }

    //==========================================================================
    AudioSourceRef createAudioSource (AudioSourceHostRef h, const AudioSourceProperties& p) override
    {
        auto s = std::make_unique<Source>();
        s->hostRef = h;
        s->name = safeText (p.name);
        s->persistentId = safeText (p.persistentId);
        // Negative counts from the host are clamped to zero. A channel count of zero later makes
        // renderRegion skip the source.
        s->sampleCount = std::max<int64_t> (0, p.sampleCount);
        s->sampleRate = p.sampleRate;
        s->channelCount = std::max (0, p.channelCount);
        auto* raw = s.get();
        sources.push_back (std::move (s));
        return toRef<AudioSourceRef> (raw);
    }

    void updateAudioSourceProperties (AudioSourceRef ref, const AudioSourceProperties& p) override
    {
        // Only the name and persistent id are updated. Sample count, rate and channel count keep
        // their values from creation.
        if (auto* s = findSource (ref)) { s->name = safeText (p.name); s->persistentId = safeText (p.persistentId); }
    }

    void updateAudioSourceContent (AudioSourceRef ref, const ContentTimeRange*, ContentUpdateScopes scopes) override
    {
        auto* s = findSource (ref);
        // When the scope says the signal is unchanged, no new analysis is needed.
        if (s == nullptr || (scopes & contentUpdateSignalUnchanged) != 0)
            return;

        // New samples: analyse again.
        stopAnalysis (*s);
        {
            // stopAnalysis has returned, so the worker no longer holds this source. Setting none
            // lets queueAnalysis accept the source again.
            std::lock_guard<std::mutex> l (analysisMutex);
            s->analysis = Source::Analysis::none;
            s->startedReported = s->completedReported = false;
        }
        if (s->accessEnabled)
            queueAnalysis (*s);
    }

    void enableAudioSourceSamplesAccess (AudioSourceRef ref, bool enable) override
    {
        auto* s = findSource (ref);
        // Enabling an already enabled source, or disabling a disabled one, does nothing.
        if (s == nullptr || s->accessEnabled == enable)
            return;

        if (! enable)
        {
            // Analysis stops first. The renderer readers are then released under the model lock,
            // so a render in progress finishes before they are destroyed.
            stopAnalysis (*s);
            std::lock_guard<ModelLock> l (modelLock);
            s->accessEnabled = false;
            for (auto* instance : instances)
                releaseReader (*instance, s);
            return;
        }

        s->accessEnabled = true;
        {
            // Instances already playing a region of this source get their reader now. Regions
            // added later get theirs through addPlaybackRegion.
            std::lock_guard<ModelLock> l (modelLock);
            for (auto* instance : instances)
                for (auto* r : instance->playbackRegions)
                    if (r->modification->source == s)
                        ensureReader (*instance, s);
        }
        // queueAnalysis ignores a source that is queued, running or done, so enabling access again
        // does not repeat a completed analysis.
        queueAnalysis (*s);
    }

    void destroyAudioSource (AudioSourceRef ref) override
    {
        auto* s = findSource (ref);
        if (s == nullptr)
            return;

        stopAnalysis (*s);
        // Each destroyAudioModification call removes its modification from this list, so the loop
        // ends once all are gone.
        while (! s->modifications.empty())
            destroyAudioModification (toRef<AudioModificationRef> (s->modifications.back()));
        {
            std::lock_guard<ModelLock> l (modelLock);
            for (auto* instance : instances)
                releaseReader (*instance, s);
        }
        eraseOwned (sources, s);
    }

    AudioModificationRef createAudioModification (AudioSourceRef sourceRef, AudioModificationHostRef h, const AudioModificationProperties& p) override
    {
        auto* s = findSource (sourceRef);
        // Creating a modification for an unknown source is refused with a null ref.
        if (s == nullptr)
            return nullptr;

        auto m = std::make_unique<Modification>();
        m->source = s;
        m->hostRef = h;
        m->persistentId = safeText (p.persistentId);
        auto* raw = m.get();
        s->modifications.push_back (raw);
        modifications.push_back (std::move (m));
        return toRef<AudioModificationRef> (raw);
    }

    void updateAudioModificationProperties (AudioModificationRef ref, const AudioModificationProperties& p) override
    {
        if (auto* m = findModification (ref)) m->persistentId = safeText (p.persistentId);
    }

    void destroyAudioModification (AudioModificationRef ref) override
    {
        auto* m = findModification (ref);
        if (m == nullptr)
            return;

        // Regions are destroyed first, and destroyPlaybackRegion removes each one from this list.
        while (! m->regions.empty())
            destroyPlaybackRegion (toRef<PlaybackRegionRef> (m->regions.back()));

        auto& list = m->source->modifications;
        list.erase (std::remove (list.begin(), list.end(), m), list.end());
        // A pending change report for this modification is dropped, so the host is never told
        // about an object it has destroyed.
        changedModifications.erase (std::remove (changedModifications.begin(), changedModifications.end(), m->hostRef), changedModifications.end());
        eraseOwned (modifications, m);
    }

    PlaybackRegionRef createPlaybackRegion (AudioModificationRef modRef, PlaybackRegionHostRef h, const PlaybackRegionProperties& p) override
    {
        auto* m = findModification (modRef);
        if (m == nullptr)
            return nullptr;

        auto r = std::make_unique<Region>();
        r->modification = m;
        r->hostRef = h;
        r->properties = p;
        // The properties are kept by value, but their name and colour pointers are nulled so that
        // nothing reads them later.
        r->properties.name = nullptr;
        r->properties.colour = nullptr;
        auto* raw = r.get();
        m->regions.push_back (raw);
        regions.push_back (std::move (r));
        return toRef<PlaybackRegionRef> (raw);
    }

    void updatePlaybackRegionProperties (PlaybackRegionRef ref, const PlaybackRegionProperties& p) override
    {
        auto* r = findRegion (ref);
        if (r == nullptr)
            return;

        std::lock_guard<ModelLock> l (modelLock);
        // Replaced under the model lock, because renderRegion reads these properties on the audio
        // thread.
        r->properties = p;
        r->properties.name = nullptr;
        r->properties.colour = nullptr;
    }

    void destroyPlaybackRegion (PlaybackRegionRef ref) override
    {
        auto* r = findRegion (ref);
        if (r == nullptr)
            return;

        // A host should take the region out of every renderer first; do it for one that did not.
        for (auto* instance : instances)
        {
            removeFromPlayback (*instance, r);
            instance->editorRegions.erase (std::remove (instance->editorRegions.begin(), instance->editorRegions.end(), r),
                                           instance->editorRegions.end());
        }

        auto& list = r->modification->regions;
        list.erase (std::remove (list.begin(), list.end(), r), list.end());
        eraseOwned (regions, r);
    }

    //==========================================================================
    bool isAudioSourceContentAvailable (AudioSourceRef ref, ContentType type) override
    {
        auto* s = findSource (ref);
        // Only notes content exists, and only after the analysis is done.
        if (s == nullptr || type != contentTypeNotes)
            return false;
        std::lock_guard<std::mutex> l (analysisMutex);
        return s->analysis == Source::Analysis::done;
    }

    ContentGrade getAudioSourceContentGrade (AudioSourceRef ref, ContentType type) override
    {
        // The grade is detected once the source is analysed, and initial before that.
        return isAudioSourceContentAvailable (ref, type) ? contentGradeDetected : contentGradeInitial;
    }

    bool isAudioSourceContentAnalysisIncomplete (AudioSourceRef ref, ContentType type) override
    {
        // Incomplete covers any known source whose notes are not yet available, including one
        // whose analysis never started.
        if (type != contentTypeNotes || findSource (ref) == nullptr)
            return false;
        return ! isAudioSourceContentAvailable (ref, type);
    }

    ContentReaderRef createAudioSourceContentReader (AudioSourceRef ref, ContentType type, const ContentTimeRange*) override
    {
        if (! isAudioSourceContentAvailable (ref, type))
            return nullptr;

        auto* s = findSource (ref);
        auto reader = std::make_unique<NotesReader>();
        Note note;
        {
            std::lock_guard<std::mutex> l (analysisMutex);
            // The worker writes the peak, so it is read under the analysis lock.
            note.volume = s->peak;
        }
        // The duration in seconds, for example 96000 frames at 48000 Hz gives 2.0. A rate of zero
        // gives 0.
        const auto seconds = s->sampleRate > 0 ? (double) s->sampleCount / s->sampleRate : 0.0;
        note.noteDuration = note.signalDuration = seconds;
        reader->notes.push_back (note);
        auto* raw = reader.get();
        // The controller owns the reader until the host destroys it.
        contentReaders.push_back (std::move (reader));
        return toRef<ContentReaderRef> (raw);
    }

    int32_t getContentReaderEventCount (ContentReaderRef ref) override
    {
        auto* r = findContentReader (ref);
        return r != nullptr ? (int32_t) r->notes.size() : 0;
    }

    const void* getContentReaderDataForEvent (ContentReaderRef ref, int32_t index) override
    {
        auto* r = findContentReader (ref);
        if (r == nullptr || index < 0 || (size_t) index >= r->notes.size())
            return nullptr;
        // The pointer stays valid until the reader is destroyed, because the notes vector is never
        // changed after creation.
        return &r->notes[(size_t) index];
    }

    void destroyContentReader (ContentReaderRef ref) override { eraseOwned (contentReaders, findContentReader (ref)); }

    //==========================================================================
    // Renderer and view roles: the reference is the instance's state.
    void addPlaybackRegion (PlaybackRendererRef renderer, PlaybackRegionRef regionRef) override
    {
        // The renderer ref is the address of a PlugInInstanceState. findInstance accepts it only
        // if that instance is attached to this controller.
        auto* instance = findInstance (cast<PlugInInstanceState> (renderer));
        auto* r = findRegion (regionRef);
        if (instance == nullptr || r == nullptr)
            return;

        std::lock_guard<ModelLock> l (modelLock);
        // A region added twice is kept only once.
        if (std::find (instance->playbackRegions.begin(), instance->playbackRegions.end(), r) != instance->playbackRegions.end())
            return;
        instance->playbackRegions.push_back (r);
        // Without sample access no reader is made. enableAudioSourceSamplesAccess creates it
        // later.
        if (r->modification->source->accessEnabled)
            ensureReader (*instance, r->modification->source);
    }

    void removePlaybackRegion (PlaybackRendererRef renderer, PlaybackRegionRef regionRef) override
    {
        auto* instance = findInstance (cast<PlugInInstanceState> (renderer));
        auto* r = findRegion (regionRef);
        if (instance != nullptr && r != nullptr)
            removeFromPlayback (*instance, r);
    }

    void addPlaybackRegion (EditorRendererRef renderer, PlaybackRegionRef regionRef) override
    {
        auto* instance = findInstance (cast<PlugInInstanceState> (renderer));
        auto* r = findRegion (regionRef);
        // Editor regions are never rendered, so adding one needs neither the lock nor a reader.
        if (instance != nullptr && r != nullptr
            && std::find (instance->editorRegions.begin(), instance->editorRegions.end(), r) == instance->editorRegions.end())
            instance->editorRegions.push_back (r);
    }

    void removePlaybackRegion (EditorRendererRef renderer, PlaybackRegionRef regionRef) override
    {
        if (auto* instance = findInstance (cast<PlugInInstanceState> (renderer)))
        {
            // The region pointer is only compared, never dereferenced, so an unknown region
            // removes nothing.
            auto* r = cast<Region> (regionRef);
            instance->editorRegions.erase (std::remove (instance->editorRegions.begin(), instance->editorRegions.end(), r),
                                           instance->editorRegions.end());
        }
    }

    void addRegionSequence (EditorRendererRef renderer, RegionSequenceRef s) override
    {
        if (auto* instance = findInstance (cast<PlugInInstanceState> (renderer)))
            if (findSequence (s) != nullptr)
                instance->editorSequences.push_back (s);
    }

    void removeRegionSequence (EditorRendererRef renderer, RegionSequenceRef s) override
    {
        if (auto* instance = findInstance (cast<PlugInInstanceState> (renderer)))
            instance->editorSequences.erase (std::remove (instance->editorSequences.begin(), instance->editorSequences.end(), s),
                                             instance->editorSequences.end());
    }

    void notifySelection (EditorViewRef view, const ViewSelection& selection) override
    {
        if (auto* instance = findInstance (cast<PlugInInstanceState> (view)))
        {
            size_t known = 0;
            // A null ref array is treated as an empty selection.
            for (size_t i = 0; i < selection.playbackRegionRefsCount && selection.playbackRegionRefs != nullptr; ++i)
                if (findRegion (selection.playbackRegionRefs[i]) != nullptr)
                    ++known;
            instance->lastSelectionCount = known;
        }
    }

    void notifyHideRegionSequences (EditorViewRef, size_t, const RegionSequenceRef*) override {}

    //==========================================================================
    // Instances.
    void attach (PlugInInstanceState& instance) { instances.push_back (&instance); }

    // Readers and playback regions are cleared under the model lock, so no render is using them.
    // The instance then leaves the list and loses its controller.
    void detach (PlugInInstanceState& instance)
    {
        {
            std::lock_guard<ModelLock> l (modelLock);
            releaseReaders (instance);
            instance.playbackRegions.clear();
        }
        instances.erase (std::remove (instances.begin(), instances.end(), &instance), instances.end());
        instance.controller = nullptr;
    }

    void render (PlugInInstanceState& instance, float* const* outputs, int numChannels, int numSamples,
                 int64_t timelineSample, std::atomic<int>& busy) noexcept
    {
        // The audio thread never waits. While a message-thread edit holds the lock, the block
        // stays silent (process already zeroed it), and busy counts the skipped block.
        if (! modelLock.tryLock())
        {
            busy.fetch_add (1);
            return;
        }

        const double outRate = instance.sampleRate;
        // Each region adds into the outputs, so overlapping regions mix.
        for (auto* r : instance.playbackRegions)
            renderRegion (instance, *r, outputs, numChannels, numSamples, timelineSample, outRate);

        modelLock.unlock();
    }

    // Test hooks.
    bool setEdit (const std::string& id, float gain, bool inverted)
    {
        // Ids are persistent ids, and the first modification with a given id is used.
        auto* m = findModificationById (id);
        if (m == nullptr)
            return false;
        setEdit (*m, gain, inverted);
        return true;
    }

    void setEdit (Modification& m, float gain, bool inverted)
    {
        {
            std::lock_guard<ModelLock> l (modelLock);
            // An edit that changes nothing sends no notification.
            if (m.gain == gain && m.inverted == inverted)
                return;
            m.gain = gain;
            m.inverted = inverted;
        }
        // Each host ref is listed once, however often it changes before the next
        // notifyModelUpdates.
        if (std::find (changedModifications.begin(), changedModifications.end(), m.hostRef) == changedModifications.end())
            changedModifications.push_back (m.hostRef);
        // An edit also marks document data as changed, for the next notifyModelUpdates to report.
        documentDataChanged = true;
    }

    bool getEdit (const std::string& id, float& gain, bool& inverted)
    {
        auto* m = findModificationById (id);
        if (m == nullptr)
            return false;
        std::lock_guard<ModelLock> l (modelLock);
        gain = m->gain;
        inverted = m->inverted;
        return true;
    }

    void setDocumentDataText (const std::string& data)
    {
        // Setting the same text again does not mark a change.
        if (documentData != data) { documentData = data; documentDataChanged = true; }
    }

    Source* findSourceById (const std::string& id)
    {
        // A linear search in which the first match wins when ids repeat.
        for (auto& s : sources) if (s->persistentId == id) return s.get();
        return nullptr;
    }

    Modification* findModificationById (const std::string& id)
    {
        for (auto& m : modifications) if (m->persistentId == id) return m.get();
        return nullptr;
    }

    const Options options;
    std::string documentData;
    // Counts analyses that ran to the end, including repeated analyses after content changes.
    std::atomic<int> completedAnalyses { 0 };
    // Counts outermost endEditing calls.
    int editCycles = 0;
    // The values last read from a musical context. They stay zero until a context provides them.
    double lastTempo = 0;
    int lastNumerator = 0, lastDenominator = 0;

private:
    // Private, so that only destroyDocumentController can delete a controller.
    ~DocumentControllerImpl() = default;

    // Function-local statics shared by every controller in the process.
    static std::mutex& registryMutex() { static std::mutex m; return m; }
    static std::set<DocumentControllerImpl*>& registry() { static std::set<DocumentControllerImpl*> r; return r; }

    // Host strings may be null, in which case they become empty.
    static std::string safeText (const char* text) { return text != nullptr ? std::string (text) : std::string(); }

    // Destroys the object by dropping its unique_ptr. The destroy functions first remove the
    // pointer from every other list that holds it.
    template <typename T>
    static void eraseOwned (std::vector<std::unique_ptr<T>>& list, T* item)
    {
        if (item != nullptr)
            list.erase (std::remove_if (list.begin(), list.end(), [item] (auto& p) { return p.get() == item; }), list.end());
    }

    template <typename T, typename Ref>
    static T* findIn (const std::vector<std::unique_ptr<T>>& list, Ref ref)
    {
        // Matching is by address, so the cast pointer is returned only if it is found in the list.
        auto* wanted = cast<T> (ref);
        for (auto& p : list) if (p.get() == wanted) return wanted;
        return nullptr;
    }

    Source* findSource (AudioSourceRef r) { return findIn (sources, r); }
    Modification* findModification (AudioModificationRef r) { return findIn (modifications, r); }
    Region* findRegion (PlaybackRegionRef r) { return findIn (regions, r); }
    SequenceObject* findSequence (RegionSequenceRef r) { return findIn (sequences, r); }
    ContextObject* findContext (MusicalContextRef r) { return findIn (contexts, r); }
    NotesReader* findContentReader (ContentReaderRef r) { return findIn (contentReaders, r); }

    // Checks a renderer or view ref against the attached instances before it is used.
    PlugInInstanceState* findInstance (PlugInInstanceState* candidate)
    {
        return std::find (instances.begin(), instances.end(), candidate) != instances.end() ? candidate : nullptr;
    }

    static bool parseArchive (const std::string& bytes, ArchivedModel& model)
    {
        const auto magicLength = std::strlen (archiveMagic);
        // Input shorter than archiveMagic compares unequal, so it also fails here.
        if (bytes.compare (0, magicLength, archiveMagic) != 0)
            return false;

        // Parsing starts right after the magic.
        ArchiveParser p { bytes, magicLength };
        for (;;)
        {
            const auto kind = p.u8();
            if (! p.ok) return false;
            // recordEnd stops parsing, and any bytes after it are ignored.
            if (kind == recordEnd) return true;

            if (kind == recordDocument)
            {
                model.hasDocument = true;
                model.document = p.str();
            }
            else if (kind == recordSource)
            {
                auto id = p.str();
                auto note = p.str();
                model.sources.emplace_back (std::move (id), std::move (note));
            }
            else if (kind == recordModification)
            {
                ArchivedModel::Mod m;
                m.id = p.str();
                m.gain = p.f32();
                m.inverted = p.u8() != 0;
                model.modifications.push_back (std::move (m));
            }
            else
            {
                // An unknown record kind fails the whole archive.
                return false;
            }

            // A record cut short anywhere fails the whole archive.
            if (! p.ok) return false;
        }
    }

    void readMusicalContext (ContextObject& c)
    {
        // Cleared first, so a context whose content cannot be read is not asked again until it is
        // marked dirty.
        c.contentDirty = false;
        if (host.contentAccess == nullptr)
            return;

        auto* ca = host.contentAccess;
        if (ca->isMusicalContextContentAvailable (c.hostRef, contentTypeTempoEntries))
            if (auto* reader = ca->createMusicalContextContentReader (c.hostRef, contentTypeTempoEntries, nullptr))
            {
                if (ca->getContentReaderEventCount (reader) >= 2)
                {
                    const auto* a = static_cast<const TempoEntry*> (ca->getContentReaderDataForEvent (reader, 0));
                    const auto* b = static_cast<const TempoEntry*> (ca->getContentReaderDataForEvent (reader, 1));
                    // Tempo comes from the first two entries, in quarters per minute. For example,
                    // quarters 0 and 4 at 0 s and 2 s give 60 * 4 / 2 = 120. Equal or falling
                    // times leave the previous tempo in place.
                    if (a != nullptr && b != nullptr && b->timePosition > a->timePosition)
                        lastTempo = 60.0 * (b->quarterPosition - a->quarterPosition) / (b->timePosition - a->timePosition);
                }
                ca->destroyContentReader (reader);
            }

        if (ca->isMusicalContextContentAvailable (c.hostRef, contentTypeBarSignatures))
            if (auto* reader = ca->createMusicalContextContentReader (c.hostRef, contentTypeBarSignatures, nullptr))
            {
                // Only the first bar signature is taken.
                if (ca->getContentReaderEventCount (reader) >= 1)
                    if (const auto* s = static_cast<const BarSignature*> (ca->getContentReaderDataForEvent (reader, 0)))
                    {
                        lastNumerator = s->numerator;
                        lastDenominator = s->denominator;
                    }
                ca->destroyContentReader (reader);
            }
    }

    //==========================================================================
    // Readers of a renderer, one per audio source it plays. Called with the model lock held.
    void ensureReader (PlugInInstanceState& instance, Source* s)
    {
        // A source with more than maximumChannels gets no reader, so renderRegion leaves it
        // silent.
        if (s->channelCount > maximumChannels)
            return;
        for (auto& e : instance.readers)
            if (e->source == s)
                return;

        auto entry = std::make_unique<PlugInInstanceState::ReaderEntry>();
        entry->source = s;
        // An entry is kept even when the reader is null. renderRegion and the release functions
        // skip a null reader.
        entry->reader = host.audioAccess->createAudioReaderForSource (s->hostRef, false);
        // At least one scratch channel is made, with one pointer per channel for readAudioSamples
        // to fill.
        entry->scratch.assign ((size_t) std::max (1, s->channelCount), std::vector<float> ((size_t) scratchFrames));
        for (auto& channel : entry->scratch)
            entry->pointers.push_back (channel.data());
        instance.readers.push_back (std::move (entry));
    }

    void releaseReader (PlugInInstanceState& instance, Source* s)
    {
        for (auto it = instance.readers.begin(); it != instance.readers.end(); ++it)
            if ((*it)->source == s)
            {
                if ((*it)->reader != nullptr)
                    host.audioAccess->destroyAudioReader ((*it)->reader);
                // Returns right after the erase, so the invalidated iterator is never advanced.
                instance.readers.erase (it);
                return;
            }
    }

    // Destroys every reader of the instance. Callers hold the model lock.
    void releaseReaders (PlugInInstanceState& instance)
    {
        for (auto& e : instance.readers)
            if (e->reader != nullptr)
                host.audioAccess->destroyAudioReader (e->reader);
        instance.readers.clear();
    }

    // Takes the model lock itself, so callers must not already hold it.
    void removeFromPlayback (PlugInInstanceState& instance, Region* r)
    {
        std::lock_guard<ModelLock> l (modelLock);
        auto& list = instance.playbackRegions;
        // A region that is not in the list changes nothing.
        if (std::find (list.begin(), list.end(), r) == list.end())
            return;
        list.erase (std::remove (list.begin(), list.end(), r), list.end());

        auto* s = r->modification->source;
        // The source's reader stays while any other played region uses the same source.
        for (auto* other : list)
            if (other->modification->source == s)
                return;
        releaseReader (instance, s);
    }

    //==========================================================================
    void renderRegion (PlugInInstanceState& instance, const Region& r, float* const* outputs, int numChannels,
                       int numSamples, int64_t timelineSample, double outRate) noexcept
    {
        const auto& m = *r.modification;
        const auto& s = *m.source;
        // Invalid rates, a source without channels, or no output channels produce nothing.
        if (outRate <= 0 || s.sampleRate <= 0 || s.channelCount <= 0 || numChannels <= 0)
            return;

        PlugInInstanceState::ReaderEntry* entry = nullptr;
        for (auto& e : instance.readers)
            if (e->source == &s) { entry = e.get(); break; }
        // A missing entry or a null reader leaves the region silent in this block.
        if (entry == nullptr || entry->reader == nullptr)
            return;

        const auto& p = r.properties;
        // Time-stretching applies only when the options accept it and the region's flags ask for
        // it.
        const bool stretch = options.acceptsTimeStretch && (p.transformationFlags & playbackTransformationTimestretch) != 0;
        const double modDur = std::max (0.0, p.durationInModificationTime);
        // Without stretching, playback is capped at the modification duration. For example, 3 s of
        // playback time over 2 s of material plays 2 s at normal speed.
        const double playDur = stretch ? std::max (0.0, p.durationInPlaybackTime)
                                       : std::min (std::max (0.0, p.durationInPlaybackTime), modDur);
        if (playDur <= 0)
            return;

        // Region bounds in output samples. For example, a start of 1.0 s and a length of 2.0 s at
        // 48000 Hz give 48000 to 144000, so a block from 47000 of 2048 samples renders 48000 up to
        // 49048.
        const auto regionStart = (int64_t) std::llround (p.startInPlaybackTime * outRate);
        const auto regionEnd = regionStart + (int64_t) std::llround (playDur * outRate);
        const auto from = std::max (regionStart, timelineSample);
        const auto to = std::min (regionEnd, timelineSample + numSamples);
        if (from >= to)
            return;

        // Source frames per output frame. For example, 48000 Hz material at a 44100 Hz output
        // gives about 1.088, and stretching 2 s of material over 4 s halves that.
        const double ratio = (s.sampleRate / outRate) * (stretch && modDur > 0 ? modDur / playDur : 1.0);
        const double sourceStart = std::max (0.0, p.startInModificationTime) * s.sampleRate;
        const double sourceEnd = std::min ((double) s.sampleCount, (std::max (0.0, p.startInModificationTime) + modDur) * s.sampleRate);
        // Inversion flips the sign, so a gain of 0.5 inverted adds -0.5 times the signal.
        const float gain = m.gain * (m.inverted ? -1.0f : 1.0f);

        auto addFrame = [&] (int outIndex, int scratchIndex)
        {
            for (int c = 0; c < numChannels; ++c)
            {
                // Output channels past the source's last channel repeat that channel, so a mono
                // source fills both sides of a stereo output.
                const auto& channel = entry->scratch[(size_t) std::min (c, s.channelCount - 1)];
                outputs[c][outIndex] += gain * channel[(size_t) scratchIndex];
            }
        };

        // When the rates match and the start is a whole frame, samples are copied directly,
        // without interpolation.
        const bool exact = ratio == 1.0 && sourceStart == std::floor (sourceStart);

        if (exact)
        {
            // The source position is offset by how far the block starts past the region start.
            auto sourceIndex = (int64_t) sourceStart + (from - regionStart);
            const auto lastSource = (int64_t) std::ceil (sourceEnd);
            auto out = from;
            while (out < to && sourceIndex < lastSource)
            {
                // Each read is bounded by the scratch size, the end of the block and the end of
                // the modification's span.
                const auto count = (int) std::min<int64_t> ({ (int64_t) scratchFrames, to - out, lastSource - sourceIndex });
                // A failed read ends this region for the block, keeping what was already added.
                if (! host.audioAccess->readAudioSamples (entry->reader, sourceIndex, count, entry->pointers.data()))
                    return;
                for (int i = 0; i < count; ++i)
                    addFrame ((int) (out - timelineSample) + i, i);
                out += count;
                sourceIndex += count;
            }
            return;
        }

        // Resampled: linear interpolation, in pieces whose source span fits the scratch buffers.
        const auto piece = std::max<int64_t> (1, (int64_t) ((scratchFrames - 2) / ratio));
        for (auto out = from; out < to;)
        {
            // piece keeps each chunk's source span within scratchFrames, leaving room for the
            // extra frames interpolation needs. For example, at a ratio of 2.0 a piece is 2047
            // output frames.
            const auto count = std::min (piece, to - out);
            const double firstPos = sourceStart + (double) (out - regionStart) * ratio;
            const auto firstIndex = (int64_t) std::floor (firstPos);
            const double lastPos = sourceStart + (double) (out + count - 1 - regionStart) * ratio;
            // Two frames beyond floor(lastPos) minus firstIndex cover the last position and its
            // right neighbour. The span is clamped to the scratch size.
            const auto span = (int) std::min<int64_t> (scratchFrames, (int64_t) std::floor (lastPos) - firstIndex + 2);

            if (! host.audioAccess->readAudioSamples (entry->reader, firstIndex, span, entry->pointers.data()))
                return;

            for (int64_t i = 0; i < count; ++i)
            {
                const double pos = sourceStart + (double) (out + i - regionStart) * ratio;
                // A position past the end of the modification ends this piece, and later pieces
                // stop at once as well.
                if (pos >= sourceEnd)
                    break;
                const auto index = (int) ((int64_t) std::floor (pos) - firstIndex);
                const auto frac = (float) (pos - std::floor (pos));
                for (int c = 0; c < numChannels; ++c)
                {
                    const auto& channel = entry->scratch[(size_t) std::min (c, s.channelCount - 1)];
                    const float a = channel[(size_t) index];
                    // Past the read span, the last sample is held instead of reading beyond the
                    // buffer.
                    const float b = index + 1 < span ? channel[(size_t) index + 1] : a;
                    outputs[c][out + i - timelineSample] += gain * (a + (b - a) * frac);
                }
            }
            out += count;
        }
    }

    //==========================================================================
    // Analysis on the controller's own thread: reads every frame of a source once, through a
    // reader of its own, and keeps the peak level as the "notes" content.
    void queueAnalysis (Source& s)
    {
        // A source with more than maximumChannels is never analysed, so its notes never become
        // available.
        if (s.channelCount > maximumChannels)
            return;
        {
            std::lock_guard<std::mutex> l (analysisMutex);
            // Only a source in state none is queued. Queued, running and done sources are left as
            // they are.
            if (s.analysis != Source::Analysis::none)
                return;
            s.analysis = Source::Analysis::queued;
            queue.push_back (&s);
        }
        analysisWake.notify_all();
    }

    // Returns once the analysis thread no longer reads the source.
    void stopAnalysis (Source& s)
    {
        std::unique_lock<std::mutex> l (analysisMutex);
        queue.erase (std::remove (queue.begin(), queue.end(), &s), queue.end());
        // A queued source goes back to none here. A running one stays running until the worker
        // resets it.
        if (s.analysis == Source::Analysis::queued)
            s.analysis = Source::Analysis::none;
        if (current == &s)
            cancelCurrent = true;
        // The worker releases the source after finishing the chunk it is currently reading at
        // most.
        analysisDone.wait (l, [&] { return current != &s; });
    }

    void analysisLoop()
    {
        std::unique_lock<std::mutex> l (analysisMutex);
        for (;;)
        {
            // Woken by queueAnalysis, or by destroyDocumentController setting quit.
            analysisWake.wait (l, [this] { return quit || ! queue.empty(); });
            if (quit)
                return;

            auto* s = queue.front();
            queue.pop_front();
            current = s;
            cancelCurrent = false;
            s->analysis = Source::Analysis::running;
            // Properties are copied while the lock is held, because the read loop below runs
            // without it.
            const auto hostRef = s->hostRef;
            const auto channels = std::max (1, s->channelCount);
            const auto length = s->sampleCount;
            l.unlock();

            float peak = 0;
            bool ok = true;
            // The worker uses a reader of its own, separate from any renderer's reader.
            auto* reader = host.audioAccess->createAudioReaderForSource (hostRef, false);
            std::vector<std::vector<float>> buffers ((size_t) channels, std::vector<float> ((size_t) analysisChunkFrames));
            std::vector<void*> pointers;
            for (auto& b : buffers) pointers.push_back (b.data());

            // A source with zero frames completes at once, with a peak of 0.
            for (int64_t pos = 0; pos < length && ok; pos += analysisChunkFrames)
            {
                {
                    // Cancellation and quit are checked once per chunk of analysisChunkFrames.
                    std::lock_guard<std::mutex> check (analysisMutex);
                    if (cancelCurrent || quit) { ok = false; break; }
                }
                const auto count = std::min<int64_t> (analysisChunkFrames, length - pos);
                // A null reader counts as a failed read.
                if (reader == nullptr || ! host.audioAccess->readAudioSamples (reader, pos, count, pointers.data()))
                {
                    ok = false;
                    break;
                }
                for (auto& b : buffers)
                    for (int64_t i = 0; i < count; ++i)
                        peak = std::max (peak, std::abs (b[(size_t) i]));
            }

            if (reader != nullptr)
                host.audioAccess->destroyAudioReader (reader);

            l.lock();
            // The result is applied under the lock, so notifyModelUpdates and content queries see
            // the peak and done together.
            if (ok)
            {
                s->peak = peak;
                s->analysis = Source::Analysis::done;
                completedAnalyses.fetch_add (1);
            }
            else if (s->analysis == Source::Analysis::running)
            {
                // Cancelled or unreadable: a later enable of sample access starts over.
                s->analysis = Source::Analysis::none;
            }
            // Clearing current and notifying wakes any stopAnalysis that is waiting on this
            // source.
            current = nullptr;
            analysisDone.notify_all();
        }
    }

    // The interfaces the host passed at creation. The factory made sure audioAccess and archiving
    // are not null.
    HostControllers host;
    int editDepth = 0;
    bool documentDataChanged = false;
    // Host refs of modifications edited since the last notifyModelUpdates.
    std::vector<AudioModificationHostRef> changedModifications;

    // These vectors own the model. Refs handed to the host are the addresses of their elements.
    std::vector<std::unique_ptr<ContextObject>> contexts;
    std::vector<std::unique_ptr<SequenceObject>> sequences;
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::unique_ptr<Modification>> modifications;
    std::vector<std::unique_ptr<Region>> regions;
    std::vector<std::unique_ptr<NotesReader>> contentReaders;
    // Attached instances, which are not owned here. Each ReferencePlugIn owns its own state.
    std::vector<PlugInInstanceState*> instances;

    ModelLock modelLock;

    // Guards every source's analysis fields, together with queue, current and both flags.
    std::mutex analysisMutex;
    std::condition_variable analysisWake, analysisDone;
    std::deque<Source*> queue;
    Source* current = nullptr;
    bool cancelCurrent = false, quit = false;
    // Started in the constructor body after all other members exist, and joined in
    // destroyDocumentController.
    std::thread worker;
};

//==============================================================================
ReferenceFactory::ReferenceFactory (Options o) : options (o) {}

PlaybackTransformationFlags ReferenceFactory::getSupportedPlaybackTransformationFlags() const
{
    return options.acceptsTimeStretch ? playbackTransformationTimestretch : playbackTransformationNone;
}

DocumentControllerInterface* ReferenceFactory::createDocumentController (const HostControllers& host, const DocumentProperties&)
{
    // The controller calls the host's audio access and archiving interfaces without null checks,
    // so no controller is created without them.
    if (options.failDocumentCreation || host.audioAccess == nullptr || host.archiving == nullptr)
        return nullptr;

    return new DocumentControllerImpl (options, host);
}

//==============================================================================
ReferencePlugIn::ReferencePlugIn (Options o) : options (o), state (std::make_unique<PlugInInstanceState>()) {}

// Detaching releases the instance's readers and removes it from the controller before its state is
// freed.
ReferencePlugIn::~ReferencePlugIn()
{
    if (state->controller != nullptr)
        state->controller->detach (*state);
}

const PlugInExtensionInstance* ReferencePlugIn::bindToDocumentController (DocumentControllerRef ref, InstanceRoles, InstanceRoles assigned)
{
    // An instance binds to one controller only, and a second bind is refused.
    if (state->controller != nullptr)
        return nullptr;

    // A ref that is not a registered controller is refused.
    auto* controller = DocumentControllerImpl::fromRef (ref);
    if (controller == nullptr)
        return nullptr;

    state->controller = controller;
    // Roles that are not granted leave their ref and interface null in the record.
    state->record = {};
    auto* self = state.get();

    // The options can refuse the playback role. The editor view is offered only when the options
    // allow it.
    if ((assigned & instanceRolePlaybackRenderer) != 0 && ! options.refusePlaybackRole)
    {
        state->record.playbackRendererRef = reinterpret_cast<PlaybackRendererRef> (self);
        state->record.playbackRendererInterface = controller;
    }
    if ((assigned & instanceRoleEditorRenderer) != 0)
    {
        state->record.editorRendererRef = reinterpret_cast<EditorRendererRef> (self);
        state->record.editorRendererInterface = controller;
    }
    if ((assigned & instanceRoleEditorView) != 0 && options.offersEditorView)
    {
        state->record.editorViewRef = reinterpret_cast<EditorViewRef> (self);
        state->record.editorViewInterface = controller;
    }

    controller->attach (*state);
    // The record lives in the state, so this pointer stays valid until the plug-in is destroyed.
    return &state->record;
}

void ReferencePlugIn::prepare (double sampleRate, int maximumBlockSize)
{
    state->sampleRate = sampleRate;
    state->maximumBlockSize = maximumBlockSize;
}

void ReferencePlugIn::release() {}

void ReferencePlugIn::process (float* const* outputs, int numChannels, int numSamples, int64_t timelineSample, bool isPlaying) noexcept
{
    if (outputs == nullptr || numSamples <= 0)
        return;

    // Outputs are cleared first, so every early return and every busy block yields silence, and
    // regions add onto zero.
    for (int c = 0; c < numChannels; ++c)
        std::fill (outputs[c], outputs[c] + numSamples, 0.0f);

    // Nothing renders while stopped, while unbound, or before prepare has set a rate.
    if (! isPlaying || state->controller == nullptr || state->sampleRate <= 0)
        return;

    state->controller->render (*state, outputs, numChannels, numSamples, timelineSample, busyBlocks);
}

bool ReferencePlugIn::setState (const std::string& text)
{
    struct Edit { std::string id; float gain; int inverted; };
    std::vector<Edit> edits;
    std::istringstream lines (text);
    std::string line;

    // Every line is validated before any edit is applied, so one bad line rejects the whole text
    // and changes nothing.
    while (std::getline (lines, line))
    {
        if (line.empty())
            continue;
        std::istringstream words (line);
        std::string keyword;
        Edit e;
        // Each non-empty line must hold edit, an id, a finite gain and an integer polarity flag,
        // for example "edit mod1 0.5 1". Words after these are ignored.
        if (! (words >> keyword >> e.id >> e.gain >> e.inverted) || keyword != "edit" || ! std::isfinite (e.gain))
            return false;
        edits.push_back (e);
    }

    // The text is kept even when the plug-in is unbound. Edits are applied only while bound and
    // are not applied again at a later bind.
    state->stateText = text;
    auto* controller = state->controller;
    if (controller == nullptr)
        return true;

    for (auto& e : edits)
    {
        // An id of * applies the edit to each distinct modification this instance currently plays.
        // For example, "edit * 0 0" silences all of them.
        if (e.id != "*")
        {
            controller->setEdit (e.id, e.gain, e.inverted != 0);
            continue;
        }
        std::vector<Modification*> played;
        for (auto* r : state->playbackRegions)
            if (std::find (played.begin(), played.end(), r->modification) == played.end())
                played.push_back (r->modification);
        for (auto* m : played)
            controller->setEdit (*m, e.gain, e.inverted != 0);
    }
    return true;
}

std::string ReferencePlugIn::getState() const { return state->stateText; }
size_t ReferencePlugIn::getLastSelectionCount() const noexcept { return state->lastSelectionCount; }
size_t ReferencePlugIn::getPlaybackRegionCount() const noexcept { return state->playbackRegions.size(); }

//==============================================================================
bool setModificationEdit (DocumentControllerRef ref, const std::string& id, float gain, bool inverted)
{
    // These helpers accept any ref. For a ref that is not a registered controller they answer
    // false or 0, and report no values.
    auto* c = DocumentControllerImpl::fromRef (ref);
    return c != nullptr && c->setEdit (id, gain, inverted);
}

bool getModificationEdit (DocumentControllerRef ref, const std::string& id, float& gain, bool& inverted)
{
    auto* c = DocumentControllerImpl::fromRef (ref);
    return c != nullptr && c->getEdit (id, gain, inverted);
}

bool setDocumentData (DocumentControllerRef ref, const std::string& data)
{
    auto* c = DocumentControllerImpl::fromRef (ref);
    if (c == nullptr) return false;
    c->setDocumentDataText (data);
    return true;
}

bool getDocumentData (DocumentControllerRef ref, std::string& data)
{
    auto* c = DocumentControllerImpl::fromRef (ref);
    if (c == nullptr) return false;
    data = c->documentData;
    return true;
}

bool setSourceNote (DocumentControllerRef ref, const std::string& id, const std::string& note)
{
    auto* c = DocumentControllerImpl::fromRef (ref);
    auto* s = c != nullptr ? c->findSourceById (id) : nullptr;
    if (s == nullptr) return false;
    s->note = note;
    return true;
}

bool getSourceNote (DocumentControllerRef ref, const std::string& id, std::string& note)
{
    auto* c = DocumentControllerImpl::fromRef (ref);
    auto* s = c != nullptr ? c->findSourceById (id) : nullptr;
    if (s == nullptr) return false;
    note = s->note;
    return true;
}

int getCompletedAnalyses (DocumentControllerRef ref)
{
    auto* c = DocumentControllerImpl::fromRef (ref);
    return c != nullptr ? c->completedAnalyses.load() : 0;
}

int getEditCycles (DocumentControllerRef ref)
{
    auto* c = DocumentControllerImpl::fromRef (ref);
    return c != nullptr ? c->editCycles : 0;
}

bool getMusicalTiming (DocumentControllerRef ref, double& tempo, int& numerator, int& denominator)
{
    auto* c = DocumentControllerImpl::fromRef (ref);
    if (c == nullptr) return false;
    tempo = c->lastTempo;
    numerator = c->lastNumerator;
    denominator = c->lastDenominator;
    return true;
}
}
