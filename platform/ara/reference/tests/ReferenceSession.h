/*
 * Builds, for the reference plug-in's tests, one hosted plug-in instance bound through ARA to a
 * document controller whose whole host side lives in memory. ReferenceSession's constructor runs
 * the chain in order: load the bundle asynchronously, request its ARA factory, create the document
 * controller with the four host controllers below, create one musical context and one region
 * sequence, then bind the instance and take its renderers. Tests then add sources, modifications
 * and regions, drive processBlock through render with the play head moved per block, and read the
 * plug-in's model back as JSON through query. The destructor tears things down in the reverse
 * order of their dependencies.
 */
#pragma once

// A host session with one reference bundle, as the tests of the reference plug-in need it: the
// bundle loaded through the "AudioUnit" format, its ARA factory through the framework's request, a
// document controller of the framework's ARA hosting with host controllers that serve audio from
// memory, archives from memory and a musical context's tempo and bar signature, and the model read
// back through the reference's own query property.

#include <AudioUnitHosting.h>
#include <ReferenceQuery.h>
#include <TestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <string>

namespace velk::test::reference
{
// The folder comes from a build-time macro; ComponentsFolder registers it with the AudioUnit
// format while a session lives.
const juce::File componentsDir { VELK_TEST_COMPONENTS_DIR };
// bind always declares these three roles as known; only the assigned roles vary per session.
constexpr ARA::ARAPlugInInstanceRoleFlags allRoles = ARA::kARAPlaybackRendererRole | ARA::kARAEditorRendererRole | ARA::kARAEditorViewRole;

// For example, identifierOf ("Rfar") yields "AudioUnit:Effects/aufx,Rfar,Velk".
inline juce::String identifierOf (const char* subtype) { return juce::String ("AudioUnit:Effects/aufx,") + subtype + ",Velk"; }

// Audio from memory: the host reference of an audio source is the buffer that holds its samples.
class MemoryAudioAccess final : public ARA::Host::AudioAccessControllerInterface
{
public:
    // The reference is the buffer's address, so the caller's buffer must stay alive and unmoved
    // for as long as the audio source and any of its readers exist.
    static ARA::ARAAudioSourceHostRef refOf (const juce::AudioBuffer<float>& buffer)
    {
        return reinterpret_cast<ARA::ARAAudioSourceHostRef> (const_cast<juce::AudioBuffer<float>*> (&buffer));
    }

    // A reader reference is the source reference itself, so every reader of a source reads the
    // same buffer. 64-bit sample requests are refused with nullptr because only float buffers back
    // the sources.
    ARA::ARAAudioReaderHostRef createAudioReaderForSource (ARA::ARAAudioSourceHostRef source, bool use64BitSamples) noexcept override
    {
        if (use64BitSamples)
            return nullptr;
        ++openReaders;
        return reinterpret_cast<ARA::ARAAudioReaderHostRef> (source);
    }

    // Writes one output channel per channel of the source buffer, so the host's buffers array must
    // hold at least that many pointers. Positions outside the buffer are written as silence: with
    // 100 samples, position 90 and count 20, indices 90 to 99 are copied and 100 to 109 become 0.
    // The call reports success in every case.
    bool readAudioSamples (ARA::ARAAudioReaderHostRef reader, ARA::ARASamplePosition position, ARA::ARASampleCount count,
                           void* const buffers[]) noexcept override
    {
        const auto& samples = *reinterpret_cast<const juce::AudioBuffer<float>*> (reader);
        for (int c = 0; c < samples.getNumChannels(); ++c)
        {
            auto* out = static_cast<float*> (buffers[c]);
            for (ARA::ARASampleCount i = 0; i < count; ++i)
            {
                const auto index = position + i;
                out[i] = index >= 0 && index < samples.getNumSamples() ? samples.getSample (c, (int) index) : 0.0f;
            }
        }
        return true;
    }

    // Does not check which reader is closed; it only balances the count from
    // createAudioReaderForSource.
    void destroyAudioReader (ARA::ARAAudioReaderHostRef) noexcept override { --openReaders; }

    // Readers created minus readers destroyed; zero means every reader opened so far has been
    // closed again.
    std::atomic<int> openReaders { 0 };
};

// Archives in memory: a writer or reader reference is the std::string that holds the bytes.
class MemoryArchiving final : public ARA::Host::ArchivingControllerInterface
{
public:
    // As with audio, the string must outlive every archiving call made with this reference.
    static ARA::ARAArchiveWriterHostRef writerFor (std::string& bytes) { return reinterpret_cast<ARA::ARAArchiveWriterHostRef> (&bytes); }
    static ARA::ARAArchiveReaderHostRef readerFor (const std::string& bytes)
    {
        return reinterpret_cast<ARA::ARAArchiveReaderHostRef> (const_cast<std::string*> (&bytes));
    }

    ARA::ARASize getArchiveSize (ARA::ARAArchiveReaderHostRef reader) noexcept override { return bytesOf (reader).size(); }

    bool readBytesFromArchive (ARA::ARAArchiveReaderHostRef reader, ARA::ARASize position, ARA::ARASize length,
                               ARA::ARAByte buffer[]) noexcept override
    {
        const auto& bytes = bytesOf (reader);
        // Compares length with the bytes left after position, not position + length with the size,
        // so a huge length cannot wrap around. With 10 bytes, position 8 and length 3, 3 > 2 fails
        // the read; position 10 with length 0 passes and copies nothing.
        if (position > bytes.size() || length > bytes.size() - position)
            return false;
        std::memcpy (buffer, bytes.data() + position, length);
        return true;
    }

    bool writeBytesToArchive (ARA::ARAArchiveWriterHostRef writer, ARA::ARASize position, ARA::ARASize length,
                              const ARA::ARAByte buffer[]) noexcept override
    {
        auto& bytes = *reinterpret_cast<std::string*> (writer);
        // The string grows to cover each write; a write past the current end leaves the skipped
        // bytes as zero characters from resize.
        if (bytes.size() < position + length)
            bytes.resize (position + length);
        std::memcpy (bytes.data() + position, buffer, length);
        return true;
    }

    void notifyDocumentArchivingProgress (float) noexcept override {}
    void notifyDocumentUnarchivingProgress (float) noexcept override {}
    // The returned pointer stays valid only while archiveId is unchanged and the object lives.
    ARA::ARAPersistentID getDocumentArchiveID (ARA::ARAArchiveReaderHostRef) noexcept override { return archiveId.c_str(); }

    std::string archiveId = "org.velk.reference.ara.archive.1"; // what the host says wrote an archive

private:
    static const std::string& bytesOf (ARA::ARAArchiveReaderHostRef reader) { return *reinterpret_cast<const std::string*> (reader); }
};

// The musical context's timing: 90 bpm from the start, 3/4.
class MusicalContent final : public ARA::Host::ContentAccessControllerInterface
{
public:
    // Only tempo entries and bar signatures are offered; every other content type reports
    // unavailable.
    bool isMusicalContextContentAvailable (ARA::ARAMusicalContextHostRef, ARA::ARAContentType type) noexcept override
    {
        return type == ARA::kARAContentTypeTempoEntries || type == ARA::kARAContentTypeBarSignatures;
    }
    ARA::ARAContentGrade getMusicalContextContentGrade (ARA::ARAMusicalContextHostRef, ARA::ARAContentType) noexcept override
    {
        // The same grade is reported for every content type.
        return ARA::kARAContentGradeAdjusted;
    }
    ARA::ARAContentReaderHostRef createMusicalContextContentReader (ARA::ARAMusicalContextHostRef, ARA::ARAContentType type,
                                                                   const ARA::ARAContentTimeRange*) noexcept override
    {
        // The reader reference points at the data it serves: the tempo array for tempo requests,
        // the bar signature for any other type. The requested time range is ignored, so readers
        // always cover the whole map.
        return reinterpret_cast<ARA::ARAContentReaderHostRef> (type == ARA::kARAContentTypeTempoEntries ? (void*) tempo : (void*) &signature);
    }
    // Audio sources never offer content, so the plug-in has to analyse the samples itself.
    bool isAudioSourceContentAvailable (ARA::ARAAudioSourceHostRef, ARA::ARAContentType) noexcept override { return false; }
    ARA::ARAContentGrade getAudioSourceContentGrade (ARA::ARAAudioSourceHostRef, ARA::ARAContentType) noexcept override
    {
        return ARA::kARAContentGradeInitial;
    }
    ARA::ARAContentReaderHostRef createAudioSourceContentReader (ARA::ARAAudioSourceHostRef, ARA::ARAContentType,
                                                                const ARA::ARAContentTimeRange*) noexcept override
    {
        return nullptr;
    }
    ARA::ARAInt32 getContentReaderEventCount (ARA::ARAContentReaderHostRef reader) noexcept override
    {
        // Readers are told apart by pointer comparison: the tempo array yields 2 events, anything
        // else 1.
        return reinterpret_cast<void*> (reader) == (void*) tempo ? 2 : 1;
    }
    const void* getContentReaderDataForEvent (ARA::ARAContentReaderHostRef reader, ARA::ARAInt32 index) noexcept override
    {
        // The index is not checked here; it relies on the count reported above.
        if (reinterpret_cast<void*> (reader) == (void*) tempo)
            return &tempo[index];
        return &signature;
    }
    void destroyContentReader (ARA::ARAContentReaderHostRef) noexcept override {}

    ARA::ARAContentTempoEntry tempo[2] { { 0.0, 0.0 }, { 2.0, 3.0 } }; // 3 quarters in 2 s: 90 bpm
    // Numerator 3, denominator 4, starting at quarter position 0.
    ARA::ARAContentBarSignature signature { 3, 4, 0.0 };
};

// Counts what the plug-in reports at the host's notifyModelUpdates.
class CountingModelUpdates final : public ARA::Host::ModelUpdateControllerInterface
{
public:
    void notifyAudioSourceAnalysisProgress (ARA::ARAAudioSourceHostRef, ARA::ARAAnalysisProgressState state, float) noexcept override
    {
        // Counts calls per progress state, keyed by the state value.
        ++progress[state];
    }
    void notifyAudioSourceContentChanged (ARA::ARAAudioSourceHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}
    void notifyAudioModificationContentChanged (ARA::ARAAudioModificationHostRef modification, const ARA::ARAContentTimeRange*,
                                                ARA::ContentUpdateScopes) noexcept override
    {
        // Counted both per modification host reference and in one atomic total.
        ++modificationChanges[modification];
        allModificationChanges.fetch_add (1);
    }
    void notifyPlaybackRegionContentChanged (ARA::ARAPlaybackRegionHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}

    std::map<ARA::ARAAnalysisProgressState, int> progress;
    std::map<ARA::ARAAudioModificationHostRef, int> modificationChanges;
    std::atomic<int> allModificationChanges { 0 }; // for a test whose host reports on another thread
};

// A play head that stands where a test puts it.
class TestPlayHead final : public juce::AudioPlayHead
{
public:
    // Seconds are derived with a fixed 44100 Hz whatever the session's rate: sample 88200 reports
    // 2.0 s.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (sample);
        info.setTimeInSeconds ((double) sample / 44100.0);
        info.setIsPlaying (playing);
        return info;
    }

    juce::int64 sample = 0;
    bool playing = true;
};

// The result of loadPlugin: instance is null when creation failed, and error then holds the
// format's message.
struct LoadedPlugin
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String error;

    // Needs a non-null instance; the reference cast throws std::bad_cast if the instance is not of
    // the AudioUnit format's class.
    au::ComponentInstance& component() const { return dynamic_cast<au::AudioUnitPluginInstance&> (*instance).getComponent(); }
};

// Makes every format object of the process search the build's bundles while it lives.
class ComponentsFolder
{
public:
    // The search folder is registered on the format class, so it affects every format object in
    // the process, not only this session's.
    ComponentsFolder() { au::AudioUnitPluginFormat::addSearchFolder (componentsDir); }
    ~ComponentsFolder() { au::AudioUnitPluginFormat::removeSearchFolder (componentsDir); }
};

// The asynchronous creation path that a host's plug-in slot uses.
inline LoadedPlugin loadPlugin (const char* subtype, double sampleRate = 44100.0, int blockSize = 512)
{
    // A fresh format manager per load, filled with the formats the AudioUnit hosting layer
    // provides.
    juce::AudioPluginFormatManager formats;
    au::addDefaultFormats (formats);

    juce::PluginDescription description;
    description.pluginFormatName = "AudioUnit";
    description.fileOrIdentifier = identifierOf (subtype);
    description.name = subtype;

    LoadedPlugin result;
    bool done = false;
    // The callback writes into locals captured by reference; pumpUntil keeps the message loop
    // running until done is set or the limit passes.
    formats.createPluginInstanceAsync (description, sampleRate, blockSize,
                                       [&] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
                                       {
                                           result.instance = std::move (instance);
                                           result.error = error;
                                           done = true;
                                       });
    // A timeout only records a test failure; the result is returned as it stands, with a null
    // instance if the callback never ran.
    EXPECT_TRUE (pumpUntil ([&] { return done; }, 20000));
    return result;
}

inline juce::ARAFactoryWrapper requestFactory (juce::AudioPluginInstance& instance)
{
    juce::ARAFactoryWrapper factory;
    bool answered = false;
    // Same pattern as loadPlugin: the factory stays empty unless the callback answers in time.
    juce::createARAFactoryAsync (instance, [&] (juce::ARAFactoryWrapper f)
    {
        factory = std::move (f);
        answered = true;
    });
    EXPECT_TRUE (pumpUntil ([&] { return answered; }, 20000));
    return factory;
}

// The reference's query property: the answer parsed, or void when the call failed.
inline juce::var query (au::ComponentInstance& component, const juce::String& command)
{
    // The buffer carries the command in and the answer out. It is zeroed before each attempt so
    // the command, truncated to leave room, stays NUL-terminated.
    std::vector<char> buffer (64);
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        std::memset (buffer.data(), 0, buffer.size());
        std::memcpy (buffer.data(), command.toRawUTF8(), std::min (buffer.size() - 1, command.getNumBytesAsUTF8()));
        auto size = (std::uint32_t) buffer.size();
        const auto status = component.getProperty (velk::ara::reference::propertyReferenceQuery, au::scopeGlobal, 0, buffer.data(), &size);

        // When the plug-in reports a larger size, the buffer grows to that size, or to the command
        // length plus one if that is larger, and the call is retried once. An answer needing 300
        // bytes resizes the buffer to 300; a second failure falls through and returns void.
        if (status == au::statusBadSize && size > buffer.size())
        {
            buffer.resize (std::max<size_t> (size, command.getNumBytesAsUTF8() + 1));
            continue;
        }
        if (status != au::statusOk)
            return {};
        // The size written back by the property call is used as the answer's length in bytes.
        return juce::JSON::parse (juce::String::fromUTF8 (buffer.data(), (int) size));
    }
    return {};
}

// Gives a reference's address as an integer, so hostRef<…> (1000) maps to 1000.
inline juce::int64 refNumber (const void* ref) { return (juce::int64) reinterpret_cast<std::uintptr_t> (ref); }

// One document with one musical context, one region sequence, one audio source per buffer given to
// addSource, and one modification and playback region per addRegion; one bound instance.
class ReferenceSession
{
public:
    // Each step returns early on failure, leaving later members null or empty; ready() tells a
    // test whether construction got as far as a usable binding.
    explicit ReferenceSession (const char* subtype = "Rfar", ARA::ARAPlugInInstanceRoleFlags assignedRoles = allRoles)
    {
        plugin = loadPlugin (subtype);
        if (plugin.instance == nullptr)
            return;

        factory = requestFactory (*plugin.instance);
        if (factory.get() == nullptr)
            return;

        auto audioAccess = std::make_unique<MemoryAudioAccess>();
        auto updates = std::make_unique<CountingModelUpdates>();
        auto archives = std::make_unique<MemoryArchiving>();
        // Raw pointers are kept before ownership moves into the document controller, so they stay
        // valid only while document lives.
        audio = audioAccess.get();
        modelUpdates = updates.get();
        archiving = archives.get();
        document = juce::ARAHostDocumentController::create (factory, "Reference test", std::move (audioAccess),
                                                            std::move (archives), std::make_unique<MusicalContent>(),
                                                            std::move (updates));
        if (document == nullptr)
            return;

        auto contextProperties = juce::ARAHostModel::MusicalContext::getEmptyProperties();
        contextProperties.name = "Song";
        // Host references here are small integers cast to pointers: context 1, sequence 7,
        // modifications from 100, regions from 1000. The host controllers ignore them, so they are
        // never dereferenced.
        context = std::make_unique<juce::ARAHostModel::MusicalContext> (hostRef<ARA::ARAMusicalContextHostRef> (1), dc(), contextProperties);

        auto sequenceProperties = juce::ARAHostModel::RegionSequence::getEmptyProperties();
        sequenceProperties.name = "Track 1";
        sequenceProperties.orderIndex = 3;
        sequenceProperties.musicalContextRef = context->getPluginRef();
        sequence = std::make_unique<juce::ARAHostModel::RegionSequence> (sequenceHostRef(), dc(), sequenceProperties);

        // Binding happens only after the context and sequence exist; the play head is attached
        // afterwards and used by render.
        bind (dc().getRef(), assignedRoles);
        plugin.instance->setPlayHead (&playHead);
    }

    ~ReferenceSession()
    {
        // Processing stops first, before any model object is touched.
        if (plugin.instance != nullptr)
            plugin.instance->releaseResources();

        // Regions leave the renderers before anything is destroyed.
        for (auto& r : regions)
        {
            if (hasPlaybackRenderer())
                playbackRenderer->remove (*r);
            if (hasEditorRenderer())
                editorRenderer->remove (*r);
        }

        // Inside one edit guard, children go before parents: regions, then modifications, then
        // sources (with sample access disabled first), then sequence and context.
        if (document != nullptr)
        {
            const juce::ARAEditGuard guard (dc());
            regions.clear();
            modifications.clear();
            for (auto& s : sources)
                s->enableAudioSourceSamplesAccess (false);
            sources.clear();
            sequence.reset();
            context.reset();
        }

        // Renderers go before the instance that provides them, and the instance goes before the
        // document controller it is bound to.
        playbackRenderer.reset();
        editorRenderer.reset();
        plugin.instance.reset();
        document.reset();
    }

    // Binds the session's instance to a document controller (its own, from the constructor) and takes
    // its renderers. A binding that fails leaves the session without renderers.
    void bind (ARA::ARADocumentControllerRef controller, ARA::ARAPlugInInstanceRoleFlags assignedRoles)
    {
        // Always declares allRoles as known; only the assigned roles come from the caller.
        extension = plugin.component().bindToDocumentController (controller, allRoles, assignedRoles);
        // Old renderers are dropped first, so a failed rebind leaves none behind rather than stale
        // ones.
        playbackRenderer.reset();
        editorRenderer.reset();

        // Without an extension instance the framework's interfaces hold no registry at all, and even
        // asking whether they are valid would read through a null pointer: there are none.
        if (extension == nullptr)
            return;

        binding = juce::ARAHostModel::PlugInExtensionInstance (extension);
        playbackRenderer.emplace (binding.getPlaybackRendererInterface());
        editorRenderer.emplace (binding.getEditorRendererInterface());
    }

    bool hasPlaybackRenderer() { return playbackRenderer.has_value() && playbackRenderer->isValid(); }
    bool hasEditorRenderer() { return editorRenderer.has_value() && editorRenderer->isValid(); }
    // Only the playback renderer is required; the editor renderer may be absent when its role was
    // not assigned.
    bool ready() { return extension != nullptr && hasPlaybackRenderer(); }
    // Requires a document; calling it after a failed construction dereferences null.
    ARA::Host::DocumentController& dc() const { return document->getDocumentController(); }
    au::ComponentInstance& component() const { return plugin.component(); }
    juce::var model() const { return query (component(), "model"); }
    juce::var ask (const juce::String& command) const { return query (component(), command); }

    // The persistent ID doubles as the name. Sample access is enabled at once, so the plug-in may
    // start reading the caller's buffer straight away. The returned reference stays stable because
    // each source lives in its own unique_ptr.
    juce::ARAHostModel::AudioSource& addSource (const juce::AudioBuffer<float>& samples, double sampleRate, const char* persistentId)
    {
        auto properties = juce::ARAHostModel::AudioSource::getEmptyProperties();
        properties.name = persistentId;
        properties.persistentID = persistentId;
        properties.sampleCount = samples.getNumSamples();
        properties.sampleRate = sampleRate;
        properties.channelCount = samples.getNumChannels();
        properties.merits64BitSamples = false;
        sources.push_back (std::make_unique<juce::ARAHostModel::AudioSource> (MemoryAudioAccess::refOf (samples), dc(), properties));
        sources.back()->enableAudioSourceSamplesAccess (true);
        return *sources.back();
    }

    juce::ARAHostModel::AudioModification& addModification (juce::ARAHostModel::AudioSource& source, const char* persistentId)
    {
        auto properties = juce::ARAHostModel::AudioModification::getEmptyProperties();
        properties.persistentID = persistentId;
        modifications.push_back (std::make_unique<juce::ARAHostModel::AudioModification> (
            hostRef<ARA::ARAAudioModificationHostRef> (100 + modifications.size()), dc(), source, properties));
        return *modifications.back();
    }

    // Context, sequence and name are left for addRegion to fill in; stretch selects
    // time-stretching, otherwise no transformation.
    static ARA::ARAPlaybackRegionProperties regionProperties (double modStart, double modDur, double playStart, double playDur,
                                                              bool stretch = false)
    {
        auto p = juce::ARAHostModel::PlaybackRegion::getEmptyProperties();
        p.transformationFlags = stretch ? ARA::kARAPlaybackTransformationTimestretch : ARA::kARAPlaybackTransformationNoChanges;
        p.startInModificationTime = modStart;
        p.durationInModificationTime = modDur;
        p.startInPlaybackTime = playStart;
        p.durationInPlaybackTime = playDur;
        return p;
    }

    // A region of the modification on the session's sequence, added to the playback renderer (and
    // the editor renderer when there is one).
    juce::ARAHostModel::PlaybackRegion& addRegion (juce::ARAHostModel::AudioModification& modification, ARA::ARAPlaybackRegionProperties p,
                                                   const char* name = "Region")
    {
        // Every region goes into the session's single context and sequence, whatever the
        // properties passed in said.
        p.musicalContextRef = context->getPluginRef();
        p.regionSequenceRef = sequence->getPluginRef();
        p.name = name;
        regions.push_back (std::make_unique<juce::ARAHostModel::PlaybackRegion> (
            hostRef<ARA::ARAPlaybackRegionHostRef> (1000 + regions.size()), dc(), modification, p));
        if (hasPlaybackRenderer())
            playbackRenderer->add (*regions.back());
        if (hasEditorRenderer())
            editorRenderer->add (*regions.back());
        return *regions.back();
    }

    // Renders [from, from + frames) in blocks through the hosted instance.
    juce::AudioBuffer<float> render (juce::int64 from, int frames, int blockSize = 512)
    {
        // Output is always stereo regardless of the plug-in's layout.
        juce::AudioBuffer<float> out (2, frames);
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;

        // With frames 1000 and blockSize 512, one block of 512 renders from `from` and one of 488
        // from from + 512. The play head is moved before each block, and setSize keeps the
        // existing allocation when shrinking.
        for (int done = 0; done < frames; done += blockSize)
        {
            const auto n = std::min (blockSize, frames - done);
            block.setSize (2, n, false, false, true);
            block.clear();
            playHead.sample = from + done;
            plugin.instance->processBlock (block, midi);
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, done, block, c, 0, n);
        }
        return out;
    }

    template <typename Ref>
    static Ref hostRef (size_t n) { return reinterpret_cast<Ref> (n); }
    ARA::ARARegionSequenceHostRef sequenceHostRef() const { return hostRef<ARA::ARARegionSequenceHostRef> (7); }

    // Declared first, so the search folder is registered before the plugin member is loaded and
    // removed only after everything else is destroyed.
    ComponentsFolder folder;
    LoadedPlugin plugin;
    juce::ARAFactoryWrapper factory;
    MemoryAudioAccess* audio = nullptr;
    CountingModelUpdates* modelUpdates = nullptr;
    MemoryArchiving* archiving = nullptr;
    std::unique_ptr<juce::ARAHostDocumentController> document;
    std::unique_ptr<juce::ARAHostModel::MusicalContext> context;
    std::unique_ptr<juce::ARAHostModel::RegionSequence> sequence;
    std::vector<std::unique_ptr<juce::ARAHostModel::AudioSource>> sources;
    std::vector<std::unique_ptr<juce::ARAHostModel::AudioModification>> modifications;
    std::vector<std::unique_ptr<juce::ARAHostModel::PlaybackRegion>> regions;
    // Null when binding failed; hasPlaybackRenderer and hasEditorRenderer then report false.
    const ARA::ARAPlugInExtensionInstance* extension = nullptr;
    juce::ARAHostModel::PlugInExtensionInstance binding;
    std::optional<juce::ARAHostModel::PlaybackRendererInterface> playbackRenderer;
    std::optional<juce::ARAHostModel::EditorRendererInterface> editorRenderer;
    TestPlayHead playHead;
};

// A distinct, exactly representable value for every frame.
inline float rampValue (int channel, juce::int64 frame)
{
    // Values step by 1/8192 over [-0.5, 0.5) and repeat every 8192 frames: frame 0 gives -0.5,
    // frame 4096 gives 0.0, frame 8191 gives 4095/8192. Channels other than 0 are shifted by a
    // small constant.
    return (float) ((frame % 8192) - 4096) / 8192.0f + (channel == 0 ? 0.0f : 0.0001220703125f);
}

// Fills each channel from rampValue, with the frame index starting at 0.
inline juce::AudioBuffer<float> rampBuffer (int channels, int frames)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, rampValue (c, i));
    return b;
}
}
