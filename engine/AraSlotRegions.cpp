// The track's clips as the hosted plug-in's ARA model: one playback region per laid-out region, one
// audio modification of this slot per audio content, and the pieces of the layout as the lane's
// clip-volume envelope. Message thread only.

#include "AraSlot.h"

#include <cmath>
#include <optional>

namespace durovizi
{
namespace
{
// A file whose length differs from its timeline length by no more than this is played unstretched.
constexpr double stretchTolerance = 0.001;

// Exact comparison: any change of what was sent to the plug-in is sent again.
bool sameValues (const ClipInfo& sent, const LaidOutClip& wanted)
{
    return sent.id == wanted.id
        && sent.file == wanted.file
        && sent.start == wanted.start
        && sent.offset == wanted.offset
        && sent.duration == wanted.duration
        && sent.durationInFile == wanted.durationInFile
        && sent.gainDb == wanted.gainDb;
}

double lengthInSeconds (const AudioFileSource& source)
{
    return source.sampleRate > 0 ? (double) source.lengthInSamples / source.sampleRate : 0.0;
}

// The entries are the host references of their ARA objects.
ARA::ARAPlaybackRegionHostRef hostRefOf (AraSlot::RegionEntry& entry)
{
    return juce::ARAHostModel::ConversionFunctions<AraSlot::RegionEntry*, ARA::ARAPlaybackRegionHostRef>::toHostRef (&entry);
}

ARA::ARAAudioModificationHostRef hostRefOf (AraSlot::SourceEntry& entry)
{
    return juce::ARAHostModel::ConversionFunctions<AraSlot::SourceEntry*, ARA::ARAAudioModificationHostRef>::toHostRef (&entry);
}
}

void AraSlot::setClips (const std::vector<ClipInfo>& newClips)
{
    clips = newClips;

    if (status.load() != ready)
        return;

    if (updateClipRegions())
        showClipsInEditor();

    renderAhead.resync.exchange (true);
}

bool AraSlot::updateClipRegions()
{
    // 1. Layout. With one lane the layout never asks for a file's length.
    ClipLayoutSettings settings;
    settings.lanes = numLanes;
    settings.maxCrossfade = 0.005;
    settings.microFade = 0.004;
    settings.maxPreRoll = 0.15;

    const auto layout = layoutClips (clips, settings, [this] (const juce::File& file)
    {
        auto* entry = getOrCreateSource (file);
        return entry != nullptr ? lengthInSeconds (entry->audioSource) : 0.0;
    });

    const auto laneLimit = [this] (int lane) { return juce::jlimit (0, numLanes - 1, lane); };

    // 2. Wanted regions by id; a later region of the same id replaces an earlier one.
    std::map<juce::String, const LaidOutClip*> wanted;
    for (const auto& region : layout.regions)
        wanted[region.id] = &region;

    // 3. The notice for clips that need time-stretch the plug-in does not offer.
    const bool acceptsStretch = (document->playbackTransformations & ARA::kARAPlaybackTransformationTimestretch) != 0;
    bool needsStretch = false;
    for (const auto& c : clips)
        if (c.duration > 0 && c.durationInFile > 0 && std::abs (c.durationInFile - c.duration) > stretchTolerance)
            needsStretch = true;
    noWarpSupport.exchange (! acceptsStretch && needsStretch);

    // 4. A region that goes, comes or changes file or lane changes the structure; timing and gain
    //    changes are updates in place.
    const auto keeps = [&] (const juce::String& id, const RegionEntry& entry)
    {
        const auto found = wanted.find (id);
        return found != wanted.end()
            && sameFile (entry.clip.file, found->second->file)
            && entry.lane == laneLimit (found->second->lane);
    };

    bool structural = false;
    for (const auto& [id, entry] : regionEntries)
        if (! keeps (id, *entry))
            structural = true;
    for (const auto& [id, region] : wanted)
        if (regionEntries.count (id) == 0)
            structural = true;

    // 5. The audio of every region to be made enters the slot before the edit cycle opens: audio that
    //    enters may restore archived edits, which first asks the other tracks of the document to store
    //    theirs, and a plug-in stores nothing while the host edits the document.
    std::map<juce::File, SourceEntry*> sourcesByFile;
    for (const auto& [id, region] : wanted)
    {
        const auto found = regionEntries.find (id);
        if ((found == regionEntries.end() || ! keeps (id, *found->second)) && sourcesByFile.count (region->file) == 0)
            sourcesByFile[region->file] = getOrCreateSource (region->file);
    }

    // 6. The plug-in may only gain or lose regions while it is not prepared.
    std::optional<ScopedDeactivate> deactivate;
    if (structural)
        deactivate.emplace (*this);

    {
        // 7. One edit cycle for every change of this call, opened only when there is one: an
        //    unchanged clip list costs the plug-in nothing.
        auto& controller = document->controller->getDocumentController();
        std::optional<SharedDocument::EditGuard> edit;
        const auto beginEdit = [&] { if (! edit.has_value()) edit.emplace (*document); };

        // 8. Removals.
        if (structural)
        {
            for (auto it = regionEntries.begin(); it != regionEntries.end();)
            {
                if (keeps (it->first, *it->second))
                {
                    ++it;
                    continue;
                }

                beginEdit();
                removeRegion (*it->second);
                it = regionEntries.erase (it);
            }
        }

        // 9. Updates and creations, by id.
        for (const auto& [id, region] : wanted)
        {
            const auto& r = *region;

            if (const auto found = regionEntries.find (id); found != regionEntries.end())
            {
                auto& entry = *found->second;
                if (sameValues (entry.clip, r))
                    continue;

                entry.clip = static_cast<const ClipInfo&> (r);
                beginEdit();
                entry.region->update (makeRegionProperties (entry.clip, entry.sourceEntry.audioSource));
                continue;
            }

            auto* source = sourcesByFile[r.file];
            if (source == nullptr)
            {
                log ("No se pudo leer el archivo: " + r.file.getFullPathName());
                continue;
            }

            beginEdit();
            const int laneIndex = juce::jmin (r.lane, numLanes - 1);
            auto entry = std::unique_ptr<RegionEntry> (new RegionEntry { static_cast<const ClipInfo&> (r), laneIndex, *source, nullptr });
            entry->region = std::make_unique<juce::ARAHostModel::PlaybackRegion> (hostRefOf (*entry), controller,
                                                                                   *source->modification,
                                                                                   makeRegionProperties (entry->clip, source->audioSource));
            auto& lane = lanes[(size_t) laneIndex];
            if (lane.playbackRenderer != nullptr && lane.playbackRenderer->isValid())
                lane.playbackRenderer->add (*entry->region);
            if (editorRenderer != nullptr && editorRenderer->isValid())
                editorRenderer->add (*entry->region);

            log ("Region agregada: " + r.file.getFileName() + " en " + juce::String (r.start, 3) + " s, dura "
                 + juce::String (r.duration, 3) + " s, carril " + juce::String (laneIndex + 1));
            regionEntries.emplace (id, std::move (entry));
        }
        // 10. The edit cycle ends here.
    }

    // 11. The plug-in is prepared again.
    deactivate.reset();

    // 12. Every call hands the pieces to the envelope: each clip's gain and fades always arrive.
    for (int i = 0; i < numLanes; ++i)
    {
        std::vector<LaidOutClip> pieces;
        for (const auto& piece : layout.pieces)
            if (laneLimit (piece.lane) == i)
                pieces.push_back (piece);
        lanes[(size_t) i].clipVolume.setClips (pieces);
    }

    return structural;
}

ARA::ARAPlaybackRegionProperties AraSlot::makeRegionProperties (const ClipInfo& clip, const AudioFileSource& source)
{
    const bool accepts = (document->playbackTransformations & ARA::kARAPlaybackTransformationTimestretch) != 0;

    const double sourceSeconds = lengthInSeconds (source);
    const double playDur = clip.duration > 0 ? clip.duration : sourceSeconds;
    const double fileDur = clip.durationInFile > 0 ? clip.durationInFile : playDur;
    const bool stretched = std::abs (fileDur - playDur) > stretchTolerance;
    const bool timeStretch = stretched && accepts;

    const double modStart = juce::jlimit (0.0, sourceSeconds, clip.offset);
    const double wantedDur = (stretched && ! accepts) ? playDur : fileDur;
    const double modDur = wantedDur < 0 ? 0.0 : juce::jmin (sourceSeconds - modStart, wantedDur);

    auto properties = juce::ARAHostModel::PlaybackRegion::getEmptyProperties();
    properties.transformationFlags = timeStretch ? ARA::kARAPlaybackTransformationTimestretch
                                                 : ARA::kARAPlaybackTransformationNoChanges;
    properties.startInModificationTime = modStart;
    properties.durationInModificationTime = modDur;
    properties.startInPlaybackTime = clip.start;
    properties.durationInPlaybackTime = timeStretch ? playDur : modDur;
    properties.musicalContextRef = document->musicalContext->getPluginRef();
    properties.regionSequenceRef = regionSequence->getPluginRef();
    properties.name = nullptr;
    properties.color = nullptr;
    return properties;
}

void AraSlot::removeRegion (RegionEntry& entry)
{
    auto& lane = lanes[(size_t) entry.lane];
    if (lane.playbackRenderer != nullptr && lane.playbackRenderer->isValid())
        lane.playbackRenderer->remove (*entry.region);
    if (editorRenderer != nullptr && editorRenderer->isValid())
        editorRenderer->remove (*entry.region);
}

AraSlot::SourceEntry* AraSlot::getOrCreateSource (const juce::File& file)
{
    const auto fingerprint = document->fingerprintFor (file);
    if (fingerprint.isEmpty())
        return nullptr;

    auto* audioSource = document->getOrCreateSource (file, fingerprint);
    if (audioSource == nullptr)
        return nullptr;

    if (const auto found = sourceEntries.find (fingerprint); found != sourceEntries.end())
        return found->second.get();

    auto entry = std::unique_ptr<SourceEntry> (new SourceEntry { fingerprint, *audioSource, nullptr,
                                                                 ("mod:" + fingerprint + "@" + slotId).toStdString(), false });

    {
        auto& controller = document->controller->getDocumentController();
        const SharedDocument::EditGuard edit (*document);
        auto properties = juce::ARAHostModel::AudioModification::getEmptyProperties();
        properties.name = nullptr;
        properties.persistentID = entry->persistentId.c_str();
        entry->modification = std::make_unique<juce::ARAHostModel::AudioModification> (hostRefOf (*entry), controller,
                                                                                        *audioSource->araSource, properties);
    }

    auto* result = entry.get();
    sourceEntries.emplace (fingerprint, std::move (entry));

    // Edits archived for this content wait for it to enter the slot, under whatever path.
    restoreWaitingFor (fingerprint);
    return result;
}

void AraSlot::showClipsInEditor()
{
    if (editorView == nullptr || regionSequence == nullptr)
    {
        log ("Seleccion no enviada: el plugin no ofrece vista de editor ARA");
        return;
    }

    std::vector<ARA::ARAPlaybackRegionRef> regions;
    regions.reserve (regionEntries.size());
    for (const auto& [id, entry] : regionEntries)
        regions.push_back (entry->region->getPluginRef());

    const ARA::ARARegionSequenceRef sequence = regionSequence->getPluginRef();

    auto selection = juce::makeARASizedStruct (&ARA::ARAViewSelection::timeRange,
                                               (ARA::ARASize) regions.size(),
                                               regions.empty() ? nullptr : regions.data(),
                                               (ARA::ARASize) 1, &sequence,
                                               (const ARA::ARAContentTimeRange*) nullptr);
    editorView->notifySelection (&selection);

    log ("Seleccion enviada: " + juce::String ((int) regions.size()) + " region(es)");
}
}
