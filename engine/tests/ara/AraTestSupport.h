#pragma once

// Shared pieces of the ARA tests: real WAV files, the hosted plug-ins (the reference plug-in and the
// ARA SDK's test plug-in, loaded from their component bundles), the reference's own query of its
// model, and a stand-in for the engine's slots that joins a shared document the way a slot does
// (its own plug-in instance bound with all roles, its own region sequence, one audio modification
// per content, archives through the document controller).

#include "SharedDocument.h"
#include "TestSupport.h"

#include <AudioUnitHosting.h>
#include <ReferenceQuery.h>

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

//==============================================================================
// The hosted plug-ins, by the subtype of their bundle.
constexpr const char* referencePlugIn = "Rfar";        // the reference, accepts time-stretch
constexpr const char* referenceNoStretch = "Rfns";
constexpr const char* referenceNoDocument = "Rfnd";    // fails to create a document controller
constexpr const char* sdkTestPlugIn = "Atst";          // the SDK's test plug-in, validating

inline juce::String identifierOf (const char* subtype) { return juce::String ("AudioUnit:Effects/aufx,") + subtype + ",Velk"; }

inline std::unique_ptr<juce::AudioPluginInstance> createInstance (const char* subtype)
{
    velk::au::AudioUnitPluginFormat::addSearchFolder (juce::File (VELK_TEST_COMPONENTS_DIR));
    velk::au::ComponentEntry entry;
    if (! velk::au::AudioUnitPluginFormat::findComponent (identifierOf (subtype), entry))
        return {};
    juce::String error;
    return velk::au::AudioUnitPluginFormat::createInstance (entry, 48000.0, 512, error);
}

// The framework's request for the factory, which our instances answer at once.
inline juce::ARAFactoryWrapper factoryOf (juce::AudioPluginInstance& instance)
{
    juce::ARAFactoryWrapper factory;
    juce::createARAFactoryAsync (instance, [&] (juce::ARAFactoryWrapper f) { factory = std::move (f); });
    return factory;
}

// A plug-in's factory as a slot gets it; the wrapper keeps the module loaded and initialised.
inline juce::ARAFactoryWrapper pluginFactory (const char* subtype = referencePlugIn)
{
    auto instance = createInstance (subtype);
    return instance != nullptr ? factoryOf (*instance) : juce::ARAFactoryWrapper();
}

// The reference's own query of its model (see ReferenceQuery.h); a void var when unanswered.
inline juce::var queryReference (juce::AudioPluginInstance& instance, const juce::String& command)
{
    auto& component = dynamic_cast<velk::au::AudioUnitPluginInstance&> (instance).getComponent();
    std::vector<char> buffer (65536);

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const auto text = command.toStdString();
        std::fill (buffer.begin(), buffer.end(), 0);
        std::copy (text.begin(), text.end(), buffer.begin());
        auto size = (std::uint32_t) buffer.size();
        const auto status = component.getProperty (velk::ara::reference::propertyReferenceQuery, velk::au::scopeGlobal, 0,
                                                   buffer.data(), &size);
        if (status == velk::au::statusBadSize && size > buffer.size())
        {
            buffer.resize (size);
            continue;
        }
        if (status != velk::au::statusOk)
            return {};
        return juce::JSON::parse (juce::String::fromUTF8 (buffer.data(), (int) size));
    }
    return {};
}

// The engine log of the test home.
using velk::test::countInLogSince;
using velk::test::logMark;
using velk::test::logText;

//==============================================================================
// A slot as the shared document sees it, with a plug-in instance of its own bound to the document
// through the binding property with all three roles.
class StandInParticipant : public durovizi::SharedDocument::Participant
{
public:
    StandInParticipant (std::shared_ptr<durovizi::SharedDocument> doc, juce::String id, MusicalInfo info = {},
                        const char* subtype = referencePlugIn)
        : document (std::move (doc)), slotId (std::move (id)), musical (info), instance (createInstance (subtype))
    {
        document->addParticipant (this);
        auto& dc = dc_();
        {
            juce::ARAEditGuard guard (dc);
            auto properties = juce::ARAHostModel::RegionSequence::getEmptyProperties();
            properties.name = "Track";
            properties.orderIndex = 0;
            properties.musicalContextRef = document->musicalContext->getPluginRef();
            properties.color = nullptr;
            sequence = std::make_unique<juce::ARAHostModel::RegionSequence> (reinterpret_cast<ARA::ARARegionSequenceHostRef> (this), dc, properties);
        }

        if (instance != nullptr)
            bind();
    }

    ~StandInParticipant() override
    {
        // Regions leave the renderers (the framework's registry does it as they go) while the
        // instance is unprepared, then the model objects go, then the instance.
        if (instance != nullptr)
            instance->releaseResources();
        {
            juce::ARAEditGuard guard (dc_());
            regions.clear();
            entries.clear();
            sequence.reset();
        }
        playback = {};
        instance.reset();
        document->removeParticipant (this);
    }

    struct Entry
    {
        durovizi::AudioFileSource* source = nullptr;
        std::string persistentId;
        std::unique_ptr<juce::ARAHostModel::AudioModification> modification;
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
            auto properties = juce::ARAHostModel::AudioModification::getEmptyProperties();
            properties.name = source->name.c_str();
            properties.persistentID = entry.persistentId.c_str();
            juce::ARAEditGuard guard (dc_());
            entry.modification = std::make_unique<juce::ARAHostModel::AudioModification> (reinterpret_cast<ARA::ARAAudioModificationHostRef> (&entry),
                                                                                          dc_(), *source->araSource, properties);
        }
        return &entry;
    }

    // A playback region of the entry on this participant's sequence; given to the playback renderer
    // when asked (the instance must then be unprepared).
    juce::ARAHostModel::PlaybackRegion& addRegion (Entry& entry, ARA::ARAPlaybackRegionProperties properties, bool render = false)
    {
        properties.musicalContextRef = document->musicalContext->getPluginRef();
        properties.regionSequenceRef = sequence->getPluginRef();
        juce::ARAEditGuard guard (dc_());
        regions.push_back (std::make_unique<juce::ARAHostModel::PlaybackRegion> (reinterpret_cast<ARA::ARAPlaybackRegionHostRef> (regions.size() + 1),
                                                                                 dc_(), *entry.modification, properties));
        if (render && bound && playback.isValid())
            playback.add (*regions.back());
        return *regions.back();
    }

    juce::String modificationId (const juce::String& fingerprint) const { return "mod:" + fingerprint + "@" + slotId; }

    // The reference's edit of this participant's modification of a content, through its query.
    bool setEdit (const juce::String& fingerprint, float gain, bool inverted)
    {
        return (bool) query ("edit " + modificationId (fingerprint) + " " + juce::String (gain) + " " + (inverted ? "1" : "0"))["ok"];
    }

    std::pair<float, bool> getEdit (const juce::String& fingerprint)
    {
        const auto model = query ("model");
        if (const auto* modifications = model["document"]["modifications"].getArray())
            for (const auto& m : *modifications)
                if (m["id"].toString() == modificationId (fingerprint))
                    return { (float) (double) m["gain"], (bool) m["inverted"] };
        return { -1.0f, false };
    }

    juce::var query (const juce::String& command) { return instance != nullptr ? queryReference (*instance, command) : juce::var(); }

    // The slot's archive: document data, every source and modification of this participant.
    juce::MemoryBlock storeAll (bool& ok)
    {
        std::vector<ARA::ARAAudioSourceRef> sources;
        std::vector<ARA::ARAAudioModificationRef> modifications;
        for (auto& e : entries)
        {
            sources.push_back (e.second.source->araSource->getPluginRef());
            modifications.push_back (e.second.modification->getPluginRef());
        }
        const auto filter = juce::makeARASizedStruct (&ARA::ARAStoreObjectsFilter::audioModificationRefs, (ARA::ARABool) ARA::kARATrue,
                                                      (ARA::ARASize) sources.size(), sources.data(),
                                                      (ARA::ARASize) modifications.size(), modifications.data());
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
        ARA::ARAPersistentID sourceIds[] = { sourceId.c_str() };
        ARA::ARAPersistentID archivedMods[] = { archivedMod.c_str() };
        ARA::ARAPersistentID currentMods[] = { currentMod.c_str() };

        const auto filter = juce::makeARASizedStruct (&ARA::ARARestoreObjectsFilter::audioModificationCurrentIDs,
                                                      (ARA::ARABool) (documentData ? ARA::kARATrue : ARA::kARAFalse),
                                                      (ARA::ARASize) (withSource ? 1 : 0), withSource ? sourceIds : nullptr,
                                                      withSource ? sourceIds : nullptr,
                                                      (ARA::ARASize) 1, archivedMods, currentMods);

        document->archiving->restoreArchiveId = document->documentArchiveId.toStdString();
        juce::ARAEditGuard guard (dc_());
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
        const auto filter = juce::makeARASizedStruct (&ARA::ARAStoreObjectsFilter::audioModificationRefs, (ARA::ARABool) ARA::kARAFalse,
                                                      (ARA::ARASize) 0, (const ARA::ARAAudioSourceRef*) nullptr,
                                                      (ARA::ARASize) 1, &ref);
        juce::MemoryOutputStream out (256);
        dc_().storeObjectsToArchive (durovizi::ArchivingController::writerRef (out), &filter);
        return out.getMemoryBlock();
    }

    void restoreModification (const juce::String& fingerprint, juce::MemoryBlock& archive) override
    {
        if (entries.count (fingerprint) == 0 || archive.isEmpty())
            return;
        const auto id = modificationId (fingerprint).toStdString();
        ARA::ARAPersistentID ids[] = { id.c_str() };
        const auto filter = juce::makeARASizedStruct (&ARA::ARARestoreObjectsFilter::audioModificationCurrentIDs, (ARA::ARABool) ARA::kARAFalse,
                                                      (ARA::ARASize) 0, (const ARA::ARAPersistentID*) nullptr, (const ARA::ARAPersistentID*) nullptr,
                                                      (ARA::ARASize) 1, ids, ids);
        document->archiving->restoreArchiveId = document->documentArchiveId.toStdString();
        juce::ARAEditGuard guard (dc_());
        restoredModifications += dc_().restoreObjectsFromArchive (durovizi::ArchivingController::readerRef (archive), &filter) ? 1 : 0;
    }

    ARA::Host::DocumentController& dc_() { return document->controller->getDocumentController(); }

    std::shared_ptr<durovizi::SharedDocument> document;
    juce::String slotId;
    MusicalInfo musical;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::ARAHostModel::PlaybackRendererInterface playback;
    std::unique_ptr<juce::ARAHostModel::RegionSequence> sequence;
    std::map<juce::String, Entry> entries;
    std::vector<std::unique_ptr<juce::ARAHostModel::PlaybackRegion>> regions;
    int dataChanges = 0, analysesCompleted = 0, restoredModifications = 0;
    bool bound = false;

private:
    void bind()
    {
        struct Visitor final : juce::ExtensionsVisitor
        {
            void visitAudioUnitClient (const AudioUnitClient& client) override
            {
                record.documentControllerRef = ref;
                record.knownRoles = record.assignedRoles = ARA::kARAPlaybackRendererRole | ARA::kARAEditorRendererRole | ARA::kARAEditorViewRole;
                std::uint32_t size = sizeof (record);
                if (velk::au::audioUnitGetProperty (client.getAudioUnitHandle(), velk::au::propertyAraBinding, velk::au::scopeGlobal, 0,
                                                    &record, &size) == velk::au::statusOk
                    && size == sizeof (record) && record.magic == velk::au::araBindingMagic && record.documentControllerRef == ref)
                    result = record.extensionInstance;
            }
            velk::au::AraBindingRecord record;
            ARA::ARADocumentControllerRef ref = nullptr;
            const ARA::ARAPlugInExtensionInstance* result = nullptr;
        };

        Visitor visitor;
        visitor.ref = dc_().getRef();
        instance->getExtensions (visitor);
        const juce::ARAHostModel::PlugInExtensionInstance extension (visitor.result);
        bound = extension.isValid();
        // The framework's interface of an instance without a binding is no registry at all.
        if (bound)
            playback = extension.getPlaybackRendererInterface();
    }
};
}
