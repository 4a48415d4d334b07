#pragma once

// Shared pieces of the ARA tests: real WAV files, the reference plug-in's factory, and a stand-in
// for the engine's slots that joins a shared document the way a slot does (own region sequence, one
// audio modification per content, archives through the document controller).

#include "SharedDocument.h"
#include "ReferenceAra.h"
#include "TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace velk::test::ara
{
// Writes a 32-bit float WAV file whose samples come from value(channel, frame).
inline bool writeWav (const juce::File& file, double sampleRate, int channels, juce::int64 frames,
                      const std::function<float (int, juce::int64)>& value)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) channels, 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();

    juce::AudioBuffer<float> block (juce::jmax (1, channels), 65536);
    for (juce::int64 start = 0; start < frames; start += block.getNumSamples())
    {
        const auto n = (int) juce::jmin ((juce::int64) block.getNumSamples(), frames - start);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                block.setSample (c, i, value (c, start + i));
        if (! writer->writeFromAudioSampleBuffer (block, 0, n))
            return false;
    }
    return true;
}

// A distinct, exactly representable value for every frame of a test file.
inline float rampValue (int channel, juce::int64 frame)
{
    return (float) ((frame % 8192) - 4096) / 8192.0f + (channel == 0 ? 0.0f : 0.0001220703125f);
}

inline velk::ara::host::FactoryWrapper referenceFactory (velk::ara::reference::Options options = {})
{
    return velk::ara::host::FactoryWrapper (std::make_shared<velk::ara::reference::ReferenceFactory> (options));
}

inline juce::String logText()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Logs/Velk/Velk.log").loadFileAsString();
}

// Counts the occurrences of a text in the log written after a mark (the log's length at the mark).
inline int countInLogSince (int mark, const juce::String& text)
{
    auto rest = logText().substring (mark);
    int count = 0;
    for (int i = rest.indexOf (text); i >= 0; i = rest.indexOf (i + text.length(), text))
        ++count;
    return count;
}

inline int logMark() { return logText().length(); }

// A slot as the shared document sees it.
class StandInParticipant : public durovizi::SharedDocument::Participant
{
public:
    StandInParticipant (std::shared_ptr<durovizi::SharedDocument> doc, juce::String id, MusicalInfo info = {})
        : document (std::move (doc)), slotId (std::move (id)), musical (info)
    {
        document->addParticipant (this);
        auto& dc = dc_();
        velk::ara::host::EditGuard guard (dc);
        velk::ara::RegionSequenceProperties properties;
        properties.name = "Track";
        properties.musicalContext = document->musicalContext->getPluginRef();
        sequence = std::make_unique<velk::ara::host::RegionSequence> (dc, reinterpret_cast<velk::ara::RegionSequenceHostRef> (this), properties);
    }

    ~StandInParticipant() override
    {
        {
            velk::ara::host::EditGuard guard (dc_());
            regions.clear();
            entries.clear();
            sequence.reset();
        }
        document->removeParticipant (this);
    }

    struct Entry
    {
        durovizi::AudioFileSource* source = nullptr;
        std::string persistentId;
        std::unique_ptr<velk::ara::host::AudioModification> modification;
    };

    // The slot's getOrCreateSource: the shared source and this participant's modification of it.
    Entry* use (const juce::File& file)
    {
        const auto fingerprint = document->fingerprintFor (file);
        if (fingerprint.isEmpty())
            return nullptr;
        auto* source = document->getOrCreateSource (file, fingerprint);
        if (source == nullptr)
            return nullptr;
        auto& entry = entries[fingerprint];
        if (entry.modification == nullptr)
        {
            entry.source = source;
            entry.persistentId = modificationId (fingerprint).toStdString();
            velk::ara::AudioModificationProperties properties;
            properties.persistentId = entry.persistentId.c_str();
            velk::ara::host::EditGuard guard (dc_());
            entry.modification = std::make_unique<velk::ara::host::AudioModification> (dc_(), *source->araSource,
                                                                                     reinterpret_cast<velk::ara::AudioModificationHostRef> (&entry), properties);
        }
        return &entry;
    }

    velk::ara::host::PlaybackRegion& addRegion (Entry& entry, const velk::ara::PlaybackRegionProperties& given)
    {
        auto properties = given;
        properties.musicalContext = document->musicalContext->getPluginRef();
        properties.regionSequence = sequence->getPluginRef();
        velk::ara::host::EditGuard guard (dc_());
        regions.push_back (std::make_unique<velk::ara::host::PlaybackRegion> (dc_(), *entry.modification, nullptr, properties));
        return *regions.back();
    }

    juce::String modificationId (const juce::String& fingerprint) const { return "mod:" + fingerprint + "@" + slotId; }

    bool setEdit (const juce::String& fingerprint, float gain, bool inverted)
    {
        return velk::ara::reference::setModificationEdit (dc_().getRef(), modificationId (fingerprint).toStdString(), gain, inverted);
    }

    std::pair<float, bool> getEdit (const juce::String& fingerprint)
    {
        float gain = 0;
        bool inverted = false;
        velk::ara::reference::getModificationEdit (dc_().getRef(), modificationId (fingerprint).toStdString(), gain, inverted);
        return { gain, inverted };
    }

    // The slot's archive: document data, every source and modification of this participant.
    juce::MemoryBlock storeAll (bool& ok)
    {
        std::vector<velk::ara::AudioSourceRef> sources;
        std::vector<velk::ara::AudioModificationRef> modifications;
        for (auto& e : entries)
        {
            sources.push_back (e.second.source->araSource->getPluginRef());
            modifications.push_back (e.second.modification->getPluginRef());
        }
        velk::ara::StoreObjectsFilter filter;
        filter.documentData = true;
        filter.audioSourceRefsCount = sources.size();
        filter.audioSourceRefs = sources.data();
        filter.audioModificationRefsCount = modifications.size();
        filter.audioModificationRefs = modifications.data();
        juce::MemoryOutputStream out (256);
        ok = dc_().storeObjectsToArchive (durovizi::ArchivingController::writerRef (out), &filter);
        return out.getMemoryBlock();
    }

    // The slot's restore of one archived content, mapping the archived ids onto this participant's.
    bool restoreArchived (juce::MemoryBlock archive, const juce::String& fingerprint, const juce::String& archivedModificationId,
                          bool withSource, bool documentData)
    {
        const std::string sourceId = ("src:" + fingerprint).toStdString();
        const std::string archivedMod = archivedModificationId.toStdString();
        const std::string currentMod = modificationId (fingerprint).toStdString();
        const char* sourceIds[] = { sourceId.c_str() };
        const char* archivedMods[] = { archivedMod.c_str() };
        const char* currentMods[] = { currentMod.c_str() };

        velk::ara::RestoreObjectsFilter filter;
        filter.documentData = documentData;
        if (withSource)
        {
            filter.audioSourceIdsCount = 1;
            filter.audioSourceArchiveIds = sourceIds;
            filter.audioSourceCurrentIds = sourceIds;
        }
        filter.audioModificationIdsCount = 1;
        filter.audioModificationArchiveIds = archivedMods;
        filter.audioModificationCurrentIds = currentMods;

        document->archiving->restoreArchiveId = document->documentArchiveId.toStdString();
        velk::ara::host::EditGuard guard (dc_());
        return dc_().restoreObjectsFromArchive (durovizi::ArchivingController::readerRef (archive), &filter);
    }

    // Participant
    MusicalInfo getMusicalInfo() override { return musical; }
    void sharedDocumentDataChanged() override { ++dataChanges; }
    void sharedAnalysisCompleted() override { ++analysesCompleted; }
    bool hasModificationFor (const juce::String& fingerprint) override { return entries.count (fingerprint) != 0; }

    juce::MemoryBlock storeModification (const juce::String& fingerprint) override
    {
        auto it = entries.find (fingerprint);
        if (it == entries.end())
            return {};
        auto ref = it->second.modification->getPluginRef();
        velk::ara::StoreObjectsFilter filter;
        filter.documentData = false;
        filter.audioModificationRefsCount = 1;
        filter.audioModificationRefs = &ref;
        juce::MemoryOutputStream out (256);
        dc_().storeObjectsToArchive (durovizi::ArchivingController::writerRef (out), &filter);
        return out.getMemoryBlock();
    }

    void restoreModification (const juce::String& fingerprint, juce::MemoryBlock& archive) override
    {
        if (entries.count (fingerprint) == 0 || archive.isEmpty())
            return;
        const auto id = modificationId (fingerprint).toStdString();
        const char* ids[] = { id.c_str() };
        velk::ara::RestoreObjectsFilter filter;
        filter.documentData = false;
        filter.audioModificationIdsCount = 1;
        filter.audioModificationArchiveIds = ids;
        filter.audioModificationCurrentIds = ids;
        document->archiving->restoreArchiveId = document->documentArchiveId.toStdString();
        velk::ara::host::EditGuard guard (dc_());
        restoredModifications += dc_().restoreObjectsFromArchive (durovizi::ArchivingController::readerRef (archive), &filter) ? 1 : 0;
    }

    velk::ara::host::DocumentController& dc_() { return document->controller->getDocumentController(); }

    std::shared_ptr<durovizi::SharedDocument> document;
    juce::String slotId;
    MusicalInfo musical;
    std::unique_ptr<velk::ara::host::RegionSequence> sequence;
    std::map<juce::String, Entry> entries;
    std::vector<std::unique_ptr<velk::ara::host::PlaybackRegion>> regions;
    int dataChanges = 0, analysesCompleted = 0, restoredModifications = 0;
};
}
