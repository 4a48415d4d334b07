/*
 * Keeps one ARA host document per key in a process-wide registry of weak references, so every slot
 * asking for the same key shares one document controller, one musical context and one audio source
 * per fingerprint. `create` hands back the live document or builds one from the plug-in factory.
 * The constructor wires the controller's model-update callbacks to fan out to every participant. A
 * 10 Hz timer pumps the plug-in's model updates and logs audio-thread statistics.
 * `restoreSourceState` snapshots the other participants' edits of a content before a restore and
 * puts them back afterwards.
 */
#include "SharedDocument.h"

namespace durovizi
{
// A function-local static is built on first use, so no other static's initialisation order can
// find it unconstructed.
std::map<juce::String, std::weak_ptr<SharedDocument>>& registry()
{
    static std::map<juce::String, std::weak_ptr<SharedDocument>> documents;
    return documents;
}

std::shared_ptr<SharedDocument> SharedDocument::find (const juce::String& key)
{
    auto& documents = registry();
    auto it = documents.find (key);
    // `lock()` yields null once the last owner is gone, so a dead entry reads as absent.
    return it != documents.end() ? it->second.lock() : nullptr;
}

std::shared_ptr<SharedDocument> SharedDocument::create (const juce::String& key, juce::ARAFactoryWrapper factory)
{
    // A live document wins even if the factory passed now differs; that factory is then dropped.
    if (auto existing = find (key))
        return existing;

    // Plain `new` because the constructor is private and `make_shared` could not reach it.
    std::shared_ptr<SharedDocument> document (new SharedDocument (key, std::move (factory)));

    // A failed document is never registered, so the next `create` for the key tries again.
    if (document->controller == nullptr)
        return {};

    // `operator[]` also overwrites an expired entry left under this key.
    registry()[key] = document;
    return document;
}

SharedDocument::SharedDocument (const juce::String& k, juce::ARAFactoryWrapper factory) : key (k)
{
    formats.registerBasicFormats();

    if (auto* f = factory.get())
    {
        playbackTransformations = f->supportedPlaybackTransformationFlags;
        // A null archive id from the factory becomes an empty string.
        documentArchiveId = juce::String::fromUTF8 (f->documentArchiveID != nullptr ? f->documentArchiveID : "");
    }

    log (juce::String ("Transformaciones que acepta el plugin: estirar=")
         + ((playbackTransformations & ARA::kARAPlaybackTransformationTimestretch) != 0 ? "si" : "no"));

    auto modelUpdate = std::make_unique<ModelUpdateController>();
    modelUpdate->onDocumentDataChanged = [this] { fanOutDataChanged(); };
    // Content changes get the same fan-out as document data changes.
    modelUpdate->onContentChanged = modelUpdate->onDocumentDataChanged;
    modelUpdate->onAnalysisCompleted = [this] { fanOutAnalysisCompleted(); };

    auto archivingController = std::make_unique<ArchivingController>();
    // Only a raw pointer is kept; ownership moves into the controller, so it is cleared wherever
    // the controller is absent.
    archiving = archivingController.get();

    // The framework's create reads the factory without looking: no factory, no controller.
    if (factory.get() != nullptr)
        controller = juce::ARAHostDocumentController::create (std::move (factory), "Velk",
                                                              std::make_unique<AudioAccessController> (&stats),
                                                              std::move (archivingController),
                                                              std::make_unique<ContentAccessController> ([this] { return currentMusicalInfo(); }),
                                                              std::move (modelUpdate),
                                                              std::make_unique<PlaybackController>());

    if (controller == nullptr)
    {
        archiving = nullptr;
        log ("ERROR: no se pudo crear el documento ARA compartido de " + key);
        return;
    }

    // `EditGuard` dereferences `controller`, so it may only be built after the null check above.
    EditGuard guard (*this);
    auto properties = juce::ARAHostModel::MusicalContext::getEmptyProperties();
    properties.name = "Live";
    properties.orderIndex = 0;
    properties.color = nullptr;
    // The document's own address serves as the host reference of its single musical context.
    musicalContext = std::make_unique<juce::ARAHostModel::MusicalContext> (reinterpret_cast<ARA::ARAMusicalContextHostRef> (this),
                                                                          controller->getDocumentController(), properties);
    // 10 Hz means `timerCallback` runs about every 100 ms.
    startTimerHz (10);
    log ("Documento ARA compartido creado para " + key);
}

SharedDocument::~SharedDocument()
{
    // Stops first so `timerCallback` cannot run against a half-destroyed document.
    stopTimer();

    auto& documents = registry();
    auto it = documents.find (key);
    // While destroyed through its `shared_ptr`, this document's own entry is already expired; an
    // entry that is not expired belongs to a newer document for the key and is kept.
    if (it != documents.end() && it->second.expired())
        documents.erase (it);

    if (controller != nullptr)
    {
        {
            // Sources and the musical context are released inside one edit cycle, while the
            // controller still exists.
            EditGuard guard (*this);
            sources.clear();
            musicalContext.reset();
        }
        archiving = nullptr;
        controller.reset();
    }

    log ("Documento ARA compartido cerrado: " + key);
}

MusicalInfo SharedDocument::currentMusicalInfo()
{
    // Locked because the plug-in asks from its own threads.
    std::lock_guard<std::mutex> l (participantsLock);
    if (participants.empty())
        return {};
    // With no participant, a default-constructed `MusicalInfo` is returned.
    return participants.front()->getMusicalInfo();
}

void SharedDocument::fanOutDataChanged()
{
    // Iterates a copy so a participant that leaves during its callback does not invalidate the
    // loop.
    const auto copy = participants;
    for (auto* p : copy)
        p->sharedDocumentDataChanged();
}

void SharedDocument::fanOutAnalysisCompleted()
{
    const auto copy = participants;
    for (auto* p : copy)
        p->sharedAnalysisCompleted();
}

void SharedDocument::addParticipant (Participant* p)
{
    size_t count;
    {
        std::lock_guard<std::mutex> l (participantsLock);
        participants.push_back (p);
        // The count is read under the lock and logged after releasing it.
        count = participants.size();
    }
    log ("Documento compartido de " + key + ": " + juce::String ((int) count) + " pista(s)");
}

void SharedDocument::removeParticipant (Participant* p)
{
    std::lock_guard<std::mutex> l (participantsLock);
    // Erase-remove drops every copy of `p`; an absent `p` changes nothing.
    participants.erase (std::remove (participants.begin(), participants.end(), p), participants.end());
}

void SharedDocument::musicalInfoChanged()
{
    // Does nothing when construction failed.
    if (controller == nullptr || musicalContext == nullptr)
        return;

    // Every scope stays unchanged except the timing (27).
    auto& dc = controller->getDocumentController();
    EditGuard guard (*this);
    dc.updateMusicalContextContent (musicalContext->getPluginRef(), nullptr, ARA::ContentUpdateScopes::timelineIsAffected());
}

juce::String SharedDocument::fingerprintFor (const juce::File& file)
{
    const auto path = file.getFullPathName();
    // Keyed by full path: a file rewritten in place keeps its first fingerprint.
    auto it = fingerprintCache.find (path);
    if (it != fingerprintCache.end())
        return it->second;

    auto fingerprint = computeAudioFingerprint (file, formats);
    // An empty fingerprint is not cached, so a failed read is retried next time.
    if (fingerprint.isNotEmpty())
        fingerprintCache[path] = fingerprint;
    return fingerprint;
}

AudioFileSource* SharedDocument::getOrCreateSource (const juce::File& file, const juce::String& fingerprint)
{
    // Same content at two paths shares one source.
    auto it = sources.find (fingerprint);
    if (it != sources.end())
    {
        auto* source = it->second.get();
        const auto current = source->getFile();
        // File identity as on the system the engine ships for: full paths, ignoring case.
        if (! current.getFullPathName().equalsIgnoreCase (file.getFullPathName()))
        {
            log ("El audio se mudo: " + current.getFullPathName() + " -> " + file.getFullPathName());
            // A moved file repoints the existing source instead of creating a second one.
            source->setFile (file);
        }
        return source;
    }

    if (controller == nullptr)
        return nullptr;

    EditGuard guard (*this);
    auto source = std::make_unique<AudioFileSource> (controller->getDocumentController(), file, formats, fingerprint);
    // A source with no samples is destroyed here and never stored.
    if (source->lengthInSamples <= 0)
        return nullptr;

    auto* raw = source.get();
    sources.emplace (fingerprint, std::move (source));
    return raw;
}

void SharedDocument::restoreSourceState (const juce::String& fingerprint, Participant* restoring, std::function<void()> restore)
{
    std::vector<std::pair<Participant*, juce::MemoryBlock>> kept;
    const auto copy = participants;

    // Other participants' edits are saved first because the restore overwrites the shared source's
    // state.
    for (auto* p : copy)
        if (p != restoring && p->hasModificationFor (fingerprint))
            kept.emplace_back (p, p->storeModification (fingerprint));

    if (restore != nullptr)
        restore();

    // Recorded as restored even when `restore` was empty.
    restoredSources.insert (fingerprint);

    for (auto& pair : kept)
        pair.first->restoreModification (fingerprint, pair.second);

    if (! kept.empty())
        log ("Estado del audio restaurado con " + juce::String ((int) kept.size())
             + " pista(s) que ya lo usaban: sus ediciones se repusieron");
}

bool SharedDocument::claimDocumentDataRestore()
{
    // Only the first caller gets true; the flag is never reset.
    if (documentDataRestoreClaimed)
        return false;
    documentDataRestoreClaimed = true;
    return true;
}

void SharedDocument::timerCallback()
{
    if (controller == nullptr)
        return;

    // Each tick delivers pending model updates, which is what drives the fan-out callbacks.
    controller->getDocumentController().notifyModelUpdates();

    const auto reads = stats.readsOnAudioThread.load();
    const auto opens = stats.opensOnAudioThread.load();
    // Nothing new means no log, and the worst time keeps accumulating.
    if (reads == loggedReads && opens == loggedOpens)
        return;

    // Taking the worst time and resetting it in one step loses no read that finishes in between.
    const auto worst = stats.worstReadMs.exchange (0.0);
    log ("Lecturas de audio dentro del hilo de audio: " + juce::String (reads - loggedReads)
         + " (peor " + juce::String (worst, 2) + " ms), aperturas de archivo: " + juce::String (opens - loggedOpens));
    // Logs are deltas: reads 15 against `loggedReads` 10 reports 5.
    loggedReads = reads;
    loggedOpens = opens;
}
}
