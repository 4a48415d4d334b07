// The hosted plug-in's edits as part of the set: ARA archives of the document data and of this
// slot's audio sources and modifications, handed to the saved state and restored when a set loads.
// Audio is matched by content, so an archive waits in the slot until audio of its content arrives,
// under any path. Also the slot's side of the shared document (SharedDocument::Participant).

#include "AraSlot.h"
#include "SafeText.h"

#include <algorithm>

namespace durovizi
{
namespace
{
juce::String countText (size_t count) { return juce::String ((juce::int64) count); }
}

//==============================================================================
void AraSlot::refreshArchive()
{
    // Builds two parallel arrays of plug-in refs, one source and one modification per entry, in
    // the map's fingerprint order; the same map order later fills archive.sources.
    std::vector<ARA::ARAAudioSourceRef> sourceRefs;
    std::vector<ARA::ARAAudioModificationRef> modificationRefs;
    for (const auto& [fingerprint, entry] : sourceEntries)
    {
        sourceRefs.push_back (entry->audioSource.araSource->getPluginRef());
        modificationRefs.push_back (entry->modification->getPluginRef());
    }

    // Document data is stored too (kARATrue), but only the slot's own audio sources and
    // modifications; an empty list passes null rather than the data pointer of an empty vector.
    const auto filter = juce::makeARASizedStruct (&ARA::ARAStoreObjectsFilter::audioModificationRefs,
                                                  (ARA::ARABool) ARA::kARATrue,
                                                  (ARA::ARASize) sourceRefs.size(),
                                                  sourceRefs.empty() ? nullptr : sourceRefs.data(),
                                                  (ARA::ARASize) modificationRefs.size(),
                                                  modificationRefs.empty() ? nullptr : modificationRefs.data());

    juce::MemoryOutputStream stream (256);
    // The whole store runs under a SharedDocument::ModelCall on the shared document.
    const SharedDocument::ModelCall call (*document);
    const bool stored = document->controller->getDocumentController()
                            .storeObjectsToArchive (ArchivingController::writerRef (stream), &filter);

    // A failed store keeps the last good archive.
    if (stored)
    {
        AraArchive archive;
        archive.archiveId = document->documentArchiveId;
        archive.data = stream.getMemoryBlock();
        // Each source keeps its persistent modification id as ARA saw it ("mod:" + fingerprint +
        // "@" + slotId), so a later restore can map this id onto the restoring slot's own id.
        for (const auto& [fingerprint, entry] : sourceEntries)
            archive.sources.push_back ({ fingerprint, entry->audioSource.getFile(), juce::String (entry->persistentId) });
        currentArchive = std::move (archive);
    }

    // Cleared even when the store failed, so getArchives does not retry a failing store on every
    // call; only a new document change sets it again.
    archiveDirty = false;
    updateArchiveSnapshot();

    log (juce::String ("Archivo ARA ") + (stored ? "generado: " : "FALLO al generarse: ")
         + countText (stream.getDataSize()) + " bytes, " + countText (sourceEntries.size()) + " audio(s)");
}

void AraSlot::updateArchiveSnapshot()
{
    // Snapshot = the current archive if one was ever stored, plus every pending archive that still
    // has sources waiting, so a save made before some audio arrives still carries those edits.
    std::vector<AraArchive> snapshot;
    if (! currentArchive.data.isEmpty())
        snapshot.push_back (currentArchive);
    for (const auto& archive : pendingArchives)
        if (! archive.sources.empty())
            snapshot.push_back (archive);

    // Built outside the lock and swapped in, so a reader on the state thread only ever copies a
    // complete vector and holds the lock briefly.
    const juce::ScopedLock lock (archiveLock);
    archiveSnapshot.swap (snapshot);
    // The previous snapshot is freed after the lock is released.
}

std::vector<AraArchive> AraSlot::getArchives()
{
    // Ready: the snapshot, refreshed first only on the message thread and only after a document
    // change since the last store.
    if (status.load() == ready)
    {
        // Off the message thread no ARA call is made: the last snapshot is handed out.
        if (juce::MessageManager::existsAndIsCurrentThread() && archiveDirty)
            refreshArchive();

        const juce::ScopedLock lock (archiveLock);
        return archiveSnapshot;
    }

    // Not ready: the archives of the saved state that built the slot, unchanged. The lock only
    // matters while the slot is becoming ready on the message thread.
    const juce::ScopedLock lock (archiveLock);
    // Before ready nothing has been restored, so the saved state's archives go back out as they
    // came in.
    return pendingArchives;
}

void AraSlot::setArchives (std::vector<AraArchive> archives)
{
    {
        const juce::ScopedLock lock (archiveLock);
        // Swapped under archiveLock because getArchives may copy pendingArchives from another
        // thread; the old list leaves with the parameter at the end of the call.
        pendingArchives.swap (archives);
    }

    for (const auto& archive : pendingArchives)
        log ("Archivo ARA recibido: " + countText (archive.data.getSize()) + " bytes, "
             + countText (archive.sources.size()) + " audio(s) esperando");

    // Before ready the archives only wait here; this call restores nothing then.
    if (status.load() == ready)
        restorePendingArchives();
}

void AraSlot::restorePendingArchives()
{
    if (pendingArchives.empty())
        return;

    // A copy: the restores below shrink the pending list.
    std::vector<ArchivedSource> archived;
    // Every archived source of every pending archive, flattened into one list.
    for (const auto& archive : pendingArchives)
        archived.insert (archived.end(), archive.sources.begin(), archive.sources.end());

    for (const auto& source : archived)
    {
        // Three cases per source: audio of that content is already in the slot, so restore now;
        // the archived file still exists with the same fingerprint, so the source is created from
        // it; otherwise nothing happens yet.
        if (sourceEntries.count (source.fingerprint) != 0)
            restoreWaitingFor (source.fingerprint);
        else if (velk::text::isRegularFile (source.file) && document->fingerprintFor (source.file) == source.fingerprint)
            getOrCreateSource (source.file);   // restores through restoreWaitingFor
        // Otherwise the source waits for a clip with its content.
    }

    updateArchiveSnapshot();
}

void AraSlot::restoreWaitingFor (const juce::String& fingerprint)
{
    const auto found = sourceEntries.find (fingerprint);
    if (found == sourceEntries.end())
        return;

    auto& entry = *found->second;
    auto& controller = document->controller->getDocumentController();

    // Each pending archive that lists this fingerprint is restored once, in list order; archives
    // without it are skipped.
    for (auto& archive : pendingArchives)
    {
        const auto archived = std::find_if (archive.sources.begin(), archive.sources.end(),
                                            [&] (const ArchivedSource& s) { return s.fingerprint == fingerprint; });
        if (archived == archive.sources.end())
            continue;

        const ArchivedSource source = *archived;
        const std::string sourceId = ("src:" + fingerprint).toStdString();
        // An empty archived id stands for the plain "mod:" + fingerprint; the current id is this
        // slot's, so edits archived by slot "a" as "mod:F@a" land on this slot's "mod:F@b".
        const std::string archivedModificationId = (source.modification.isNotEmpty() ? source.modification
                                                                                     : "mod:" + fingerprint).toStdString();
        bool restored = false;

        const auto restore = [&] (bool withSourceState)
        {
            // Document data joins the restore only when the shared document grants the claim.
            const bool documentData = document->claimDocumentDataRestore();
            // The archive's own document id is used when present, otherwise the current
            // document's.
            document->archiving->restoreArchiveId = (archive.archiveId.isNotEmpty() ? archive.archiveId
                                                                                    : document->documentArchiveId).toStdString();

            // The ids point into the std::strings above, which live until the loop iteration ends,
            // past the restore call.
            const ARA::ARAPersistentID sourceIds[] = { sourceId.c_str() };
            const ARA::ARAPersistentID archivedModifications[] = { archivedModificationId.c_str() };
            const ARA::ARAPersistentID currentModifications[] = { entry.persistentId.c_str() };

            // With source state the source id maps "src:" + fingerprint onto itself; without it no
            // source is named and only the modification is restored.
            const auto filter = juce::makeARASizedStruct (&ARA::ARARestoreObjectsFilter::audioModificationCurrentIDs,
                                                          (ARA::ARABool) (documentData ? ARA::kARATrue : ARA::kARAFalse),
                                                          (ARA::ARASize) (withSourceState ? 1 : 0),
                                                          withSourceState ? sourceIds : nullptr,
                                                          withSourceState ? sourceIds : nullptr,
                                                          (ARA::ARASize) 1, archivedModifications, currentModifications);

            const SharedDocument::EditGuard edit (*document);
            restored = controller.restoreObjectsFromArchive (ArchivingController::readerRef (archive.data), &filter);
        };

        // An audio source's state is restored once per document; later tracks restore their edits.
        const bool sourceAlreadyRestored = document->restoredSources.count (fingerprint) != 0;
        if (sourceAlreadyRestored)
            restore (false);
        else
            document->restoreSourceState (fingerprint, this, [&] { restore (true); });

        log (juce::String ("Ediciones ") + (restored ? "restauradas" : "con ERRORES al restaurar") + " para "
             + source.file.getFileName() + " (" + fingerprint + ")"
             + (sourceAlreadyRestored ? " (solo ediciones: el audio ya estaba)" : ""));

        // Tried once, whatever the result.
        {
            const juce::ScopedLock lock (archiveLock);
            // The erase takes the first source with this fingerprint, the one found above; it runs
            // under archiveLock because pendingArchives may be read off the message thread.
            archive.sources.erase (std::find_if (archive.sources.begin(), archive.sources.end(),
                                                 [&] (const ArchivedSource& s) { return s.fingerprint == fingerprint; }));
        }
        // Marks the current archive stale so the next message-thread getArchives stores it again
        // with the restored edits.
        archiveDirty = true;
        archiveDirtySince = juce::Time::getMillisecondCounter();
    }

    {
        const juce::ScopedLock lock (archiveLock);
        // Archives with no source left to wait for are dropped; the snapshot then no longer
        // carries them.
        pendingArchives.erase (std::remove_if (pendingArchives.begin(), pendingArchives.end(),
                                               [] (const AraArchive& a) { return a.sources.empty(); }),
                               pendingArchives.end());
    }

    updateArchiveSnapshot();
}

//==============================================================================
MusicalInfo AraSlot::getMusicalInfo()
{
    // An empty callback gives a default MusicalInfo.
    return callbacks.musicalInfo != nullptr ? callbacks.musicalInfo() : MusicalInfo {};
}

void AraSlot::sharedDocumentDataChanged()
{
    renderAhead.resync.exchange (true);

    // archiveDirtySince keeps the time of the first change not yet archived; later changes while
    // dirty leave it as is.
    if (! archiveDirty)
        archiveDirtySince = juce::Time::getMillisecondCounter();
    archiveDirty = true;

    if (callbacks.documentChanged != nullptr)
        callbacks.documentChanged();
}

void AraSlot::sharedAnalysisCompleted()
{
    // Before ready the entries' analysed flags are left untouched.
    if (status.load() != ready)
        return;

    bool anyNew = false;
    for (auto& [fingerprint, entry] : sourceEntries)
    {
        if (! entry->analysed && isAnalysed (*entry))
        {
            entry->analysed = true;
            anyNew = true;
        }
    }

    // Editor and callback are only told when at least one source became analysed in this call; a
    // source already marked is not checked again.
    if (! anyNew)
        return;

    showClipsInEditor();
    if (callbacks.analysisReady != nullptr)
        callbacks.analysisReady();
}

bool AraSlot::isAnalysed (const SourceEntry& entry)
{
    auto& controller = document->controller->getDocumentController();
    const auto source = entry.audioSource.araSource->getPluginRef();
    // Analysed means notes content is available and the plug-in no longer reports its analysis
    // incomplete.
    return controller.isAudioSourceContentAvailable (source, ARA::kARAContentTypeNotes)
        && ! controller.isAudioSourceContentAnalysisIncomplete (source, ARA::kARAContentTypeNotes);
}

bool AraSlot::hasModificationFor (const juce::String& fingerprint)
{
    return sourceEntries.count (fingerprint) != 0;
}

juce::MemoryBlock AraSlot::storeModification (const juce::String& fingerprint)
{
    const auto found = sourceEntries.find (fingerprint);
    if (found == sourceEntries.end())
        return {};

    const ARA::ARAAudioModificationRef modification = found->second->modification->getPluginRef();
    // Only this one modification: no document data and no audio sources.
    const auto filter = juce::makeARASizedStruct (&ARA::ARAStoreObjectsFilter::audioModificationRefs,
                                                  (ARA::ARABool) ARA::kARAFalse,
                                                  (ARA::ARASize) 0, (const ARA::ARAAudioSourceRef*) nullptr,
                                                  (ARA::ARASize) 1, &modification);

    // What the store wrote is returned whether or not it reported success.
    juce::MemoryOutputStream stream (256);
    const SharedDocument::ModelCall call (*document);
    document->controller->getDocumentController().storeObjectsToArchive (ArchivingController::writerRef (stream), &filter);
    return stream.getMemoryBlock();
}

void AraSlot::restoreModification (const juce::String& fingerprint, juce::MemoryBlock& data)
{
    const auto found = sourceEntries.find (fingerprint);
    // Nothing is restored without a source entry of that content or with empty data.
    if (found == sourceEntries.end() || data.isEmpty())
        return;

    auto& controller = document->controller->getDocumentController();
    // The restore runs under the current document's archive id.
    document->archiving->restoreArchiveId = document->documentArchiveId.toStdString();

    const ARA::ARAPersistentID ids[] = { found->second->persistentId.c_str() };
    // Archived and current id are both this slot's persistent id, so the data is read as stored
    // under that id, as storeModification writes it.
    const auto filter = juce::makeARASizedStruct (&ARA::ARARestoreObjectsFilter::audioModificationCurrentIDs,
                                                  (ARA::ARABool) ARA::kARAFalse,
                                                  (ARA::ARASize) 0, (const ARA::ARAPersistentID*) nullptr,
                                                  (const ARA::ARAPersistentID*) nullptr,
                                                  (ARA::ARASize) 1, ids, ids);
    bool restored = false;
    {
        const SharedDocument::EditGuard edit (*document);
        restored = controller.restoreObjectsFromArchive (ArchivingController::readerRef (data), &filter);
    }

    // The result is only logged; a failed restore leaves nothing pending to retry.
    log (juce::String ("Ediciones de esta pista ") + (restored ? "repuestas" : "con ERRORES al reponerse")
         + " tras restaurar el audio (" + fingerprint + ")");
}
}
