// The audio-unit layer against the component bundles that the build lays out (the reference plug-in's
// variants and the ARA SDK's test plug-in): lookup by identifier, loading through the framework's
// asynchronous creation, the ARA factory through the framework's request, the ARA binding property
// and the framework's binding, rendering a playback region of a real audio file, what the SDK's API
// validation reports, the failure paths, and the headless host program as a child process.

#include <AudioUnitHosting.h>
#include <Readiness.h>
#include <PropertyList.h>

#include <AllocationCounter.h>
#include <AudioFiles.h>
#include <ChildProcesses.h>
#include <TestSupport.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include <dlfcn.h>
#include <unistd.h>

using namespace velk;

namespace
{
using velk::test::readWav;

const juce::File componentsDir { VELK_TEST_COMPONENTS_DIR };
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;

juce::String referenceIdentifier (const char* subtype) { return juce::String ("AudioUnit:Effects/aufx,") + subtype + ",Velk"; }

// Makes every format object of the process search the build's bundles while a test runs.
class ComponentsFolder
{
public:
    explicit ComponentsFolder (juce::File f = componentsDir,
                               au::AudioUnitPluginFormat::SearchOrder order = au::AudioUnitPluginFormat::SearchOrder::afterStandardFolders)
        : folder (std::move (f))
    {
        au::AudioUnitPluginFormat::addSearchFolder (folder, order);
    }
    ~ComponentsFolder() { au::AudioUnitPluginFormat::removeSearchFolder (folder); }

private:
    juce::File folder;
};

struct Created
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String error;
};

// The asynchronous creation path that a host's plug-in slot uses.
Created createPlugin (const juce::String& fileOrIdentifier)
{
    juce::AudioPluginFormatManager formats;
    au::addDefaultFormats (formats);

    juce::PluginDescription description;
    description.pluginFormatName = "AudioUnit";
    description.fileOrIdentifier = fileOrIdentifier;
    description.name = "Test";

    Created result;
    bool done = false;
    formats.createPluginInstanceAsync (description, sampleRate, blockSize,
                                       [&] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
                                       {
                                           result.instance = std::move (instance);
                                           result.error = error;
                                           done = true;
                                       });
    EXPECT_TRUE (test::pumpUntil ([&] { return done; }, 20000));
    return result;
}

// The framework's request for the ARA factory, as a host's plug-in slot makes it. It must answer
// exactly once.
juce::ARAFactoryWrapper requestFactory (juce::AudioPluginInstance& instance)
{
    juce::ARAFactoryWrapper factory;
    int answers = 0;
    juce::createARAFactoryAsync (instance, [&] (juce::ARAFactoryWrapper f)
    {
        factory = std::move (f);
        ++answers;
    });
    EXPECT_TRUE (test::pumpUntil ([&] { return answers > 0; }, 20000));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (answers, 1);
    return factory;
}

// The binding through the instance's audio-unit handle and the binding property, accepted only
// on success, full size, unchanged magic and unchanged reference.
struct PropertyBinding
{
    std::int32_t status = -100;
    std::uint32_t size = 0;
    au::AraBindingRecord record;
    const ARA::ARAPlugInExtensionInstance* accepted = nullptr;
};

PropertyBinding bindThroughProperty (juce::AudioPluginInstance& instance, ARA::ARADocumentControllerRef ref, std::uint32_t roles)
{
    struct Visitor final : juce::ExtensionsVisitor
    {
        void visitAudioUnitClient (const AudioUnitClient& client) override
        {
            result.record.documentControllerRef = ref;
            result.record.knownRoles = roles;
            result.record.assignedRoles = roles;
            result.size = sizeof (result.record);
            result.status = au::audioUnitGetProperty (client.getAudioUnitHandle(), au::propertyAraBinding, au::scopeGlobal, 0,
                                                      &result.record, &result.size);

            if (result.status == au::statusOk && result.size == sizeof (au::AraBindingRecord)
                && result.record.magic == au::araBindingMagic && result.record.documentControllerRef == ref)
                result.accepted = result.record.extensionInstance;
        }

        PropertyBinding result;
        ARA::ARADocumentControllerRef ref = nullptr;
        std::uint32_t roles = 0;
    };

    Visitor visitor;
    visitor.ref = ref;
    visitor.roles = roles;
    instance.getExtensions (visitor);
    return visitor.result;
}

constexpr ARA::ARAPlugInInstanceRoleFlags allRoles = ARA::kARAPlaybackRendererRole | ARA::kARAEditorRendererRole | ARA::kARAEditorViewRole;

//==============================================================================
// A real audio file on disk: deterministic stereo noise, written as 32-bit float WAV and read back.
struct AudioFile
{
    juce::File file;
    juce::AudioBuffer<float> samples;
};

void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer)
{
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned) buffer.getNumChannels(), 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release();
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

AudioFile writeTestFile (const juce::File& file, int frames, int channels = 2)
{
    AudioFile result;
    result.file = file;
    result.samples.setSize (channels, frames);
    juce::Random random (1234);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            result.samples.setSample (ch, i, random.nextFloat() * 1.6f - 0.8f);

    writeWav (file, result.samples);

    // What a reader of the file gives is the reference for sample-exact comparisons.
    result.samples = readWav (file);
    EXPECT_EQ (result.samples.getNumSamples(), frames);
    return result;
}

// Host controllers of the test document: audio access over the file's samples in memory (no
// allocation, no locks: the plug-in reads on its render thread), archiving that stores nothing.
class MemoryAudioAccess final : public ARA::Host::AudioAccessControllerInterface
{
public:
    explicit MemoryAudioAccess (const juce::AudioBuffer<float>& s) : samples (s) {}

    ARA::ARAAudioReaderHostRef createAudioReaderForSource (ARA::ARAAudioSourceHostRef, bool use64) noexcept override
    {
        return reinterpret_cast<ARA::ARAAudioReaderHostRef> (use64 ? &double64 : &float32);
    }

    bool readAudioSamples (ARA::ARAAudioReaderHostRef reader, ARA::ARASamplePosition position, ARA::ARASampleCount count,
                           void* const buffers[]) noexcept override
    {
        if (position < 0 || count < 0 || position + count > samples.getNumSamples())
            return false;

        for (int ch = 0; ch < samples.getNumChannels(); ++ch)
        {
            const float* source = samples.getReadPointer (ch, (int) position);

            if (reader == reinterpret_cast<ARA::ARAAudioReaderHostRef> (&double64))
                for (int64_t i = 0; i < count; ++i)
                    static_cast<double*> (buffers[ch])[i] = source[i];
            else
                std::memcpy (buffers[ch], source, sizeof (float) * (size_t) count);
        }

        return true;
    }

    void destroyAudioReader (ARA::ARAAudioReaderHostRef) noexcept override {}

private:
    const juce::AudioBuffer<float>& samples;
    char float32 = 0, double64 = 0;
};

class NoArchiving final : public ARA::Host::ArchivingControllerInterface
{
public:
    ARA::ARASize getArchiveSize (ARA::ARAArchiveReaderHostRef) noexcept override { return 0; }
    bool readBytesFromArchive (ARA::ARAArchiveReaderHostRef, ARA::ARASize, ARA::ARASize, ARA::ARAByte[]) noexcept override { return false; }
    bool writeBytesToArchive (ARA::ARAArchiveWriterHostRef, ARA::ARASize, ARA::ARASize, const ARA::ARAByte[]) noexcept override { return false; }
    void notifyDocumentArchivingProgress (float) noexcept override {}
    void notifyDocumentUnarchivingProgress (float) noexcept override {}
    ARA::ARAPersistentID getDocumentArchiveID (ARA::ARAArchiveReaderHostRef) noexcept override { return ""; }
};

std::unique_ptr<juce::ARAHostDocumentController> createDocument (juce::ARAFactoryWrapper factory, const juce::AudioBuffer<float>& samples,
                                                                 const char* name = "Test document")
{
    return juce::ARAHostDocumentController::create (std::move (factory), name, std::make_unique<MemoryAudioAccess> (samples),
                                                    std::make_unique<NoArchiving>(), nullptr, nullptr, nullptr);
}

// The context name that the reference plug-in keeps in its state.
juce::String contextInState (const juce::String& state)
{
    const auto xml = juce::parseXML (state);
    return xml != nullptr ? xml->getStringAttribute ("context") : juce::String ("<no state>");
}

class FixedPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (position);
        info.setTimeInSeconds ((double) position / sampleRate);
        info.setBpm (120.0);
        info.setIsPlaying (true);
        return info;
    }

    juce::int64 position = 0;
};

// Plays the instance from timeline sample 0 for the given length, block by block, and counts the
// allocations that the render calls make on this thread (host instance and module).
juce::AudioBuffer<float> play (juce::AudioPluginInstance& instance, int frames, std::size_t* renderAllocations = nullptr)
{
    FixedPlayHead head;
    instance.setPlayHead (&head);
    juce::AudioBuffer<float> output (2, frames);
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;

    for (int done = 0; done < frames; done += blockSize)
    {
        const int n = juce::jmin (blockSize, frames - done);
        block.setSize (2, n, false, false, true);
        block.clear();
        head.position = done;
        {
            test::ScopedAllocationCounter counter;
            instance.processBlock (block, midi);

            if (renderAllocations != nullptr)
                *renderAllocations += counter.count();
        }

        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, done, block, ch, 0, n);
    }

    instance.setPlayHead (nullptr);
    return output;
}

//==============================================================================
TEST (AudioUnitIdentifier, FormsCategoryFolderAndFourCharacterCodes)
{
    struct Case { const char* type; const char* subtype; const char* manufacturer; const char* identifier; };
    const Case cases[] = {
        { "aumu", "Syn1", "Manu", "AudioUnit:Synths/aumu,Syn1,Manu" },
        { "aufx", "Rfar", "Velk", "AudioUnit:Effects/aufx,Rfar,Velk" },
        { "aumf", "MuFx", "Velk", "AudioUnit:Effects/aumf,MuFx,Velk" },
        { "augn", "Gen ", "Velk", "AudioUnit:Generators/augn,Gen ,Velk" },
        { "aupn", "Pan1", "Velk", "AudioUnit:aupn,Pan1,Velk" },
    };

    for (const auto& c : cases)
    {
        au::ComponentDescription d { au::stringToFourCharCode (c.type), au::stringToFourCharCode (c.subtype),
                                     au::stringToFourCharCode (c.manufacturer) };
        EXPECT_EQ (au::createIdentifier (d), c.identifier);

        au::ComponentDescription parsed;
        ASSERT_TRUE (au::parseIdentifier (c.identifier, parsed)) << c.identifier;
        EXPECT_EQ (parsed.type, d.type);
        EXPECT_EQ (parsed.subtype, d.subtype);
        EXPECT_EQ (parsed.manufacturer, d.manufacturer);
    }

    // Short codes are padded with spaces, long ones cut to four characters.
    au::ComponentDescription parsed;
    ASSERT_TRUE (au::parseIdentifier ("AudioUnit:Effects/aufx,ab,Velkk", parsed));
    EXPECT_EQ (parsed.subtype, au::fourCharCode ("ab  "));
    EXPECT_EQ (parsed.manufacturer, au::fourCharCode ("Velk"));

    for (const char* bad : { "", "AudioUnit:", "AudioUnit:Effects/aufx,Rfar", "AudioUnit:aufx,,Velk",
                             "VST3:aufx,Rfar,Velk", "AudioUnit:Effects/aufx,Rfar,Velk,more" })
        EXPECT_FALSE (au::parseIdentifier (bad, parsed)) << bad;
}

TEST (AudioUnitFormat, DescribesTheReferenceBundlesByIdentifier)
{
    ComponentsFolder folder;
    au::AudioUnitPluginFormat format;

    struct Case { const char* subtype; const char* name; bool ara; };
    const Case cases[] = {
        { "Rfar", "VelkReference", true }, { "Rfns", "VelkReferenceNoStretch", true },
        { "Rfnv", "VelkReferenceNoView", true }, { "Rfws", "VelkReferenceWrongSize", true },
        { "Rfbm", "VelkReferenceBadMagic", true }, { "Rfrp", "VelkReferenceNoPlayback", true },
        { "Rfpl", "VelkReferencePlain", false },
    };

    const auto found = format.searchPathsForPlugins (juce::FileSearchPath (componentsDir.getFullPathName()), false, false);

    for (const auto& c : cases)
    {
        const auto identifier = referenceIdentifier (c.subtype);
        EXPECT_TRUE (found.contains (identifier)) << identifier;
        EXPECT_TRUE (format.fileMightContainThisPluginType (identifier));
        EXPECT_EQ (format.getNameOfPluginFromIdentifier (identifier), c.name);

        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, identifier);
        ASSERT_EQ (types.size(), 1) << identifier;
        EXPECT_EQ (types[0]->name, c.name);
        EXPECT_EQ (types[0]->manufacturerName, "Velk");
        EXPECT_EQ (types[0]->pluginFormatName, "AudioUnit");
        EXPECT_EQ (types[0]->fileOrIdentifier, identifier);
        EXPECT_EQ (types[0]->hasARAExtension, c.ara);
        EXPECT_TRUE (format.doesPluginStillExist (*types[0]));
    }

    // A bundle path stands for its first component.
    juce::OwnedArray<juce::PluginDescription> byPath;
    format.findAllTypesForFile (byPath, componentsDir.getChildFile ("VelkReference.component").getFullPathName());
    ASSERT_EQ (byPath.size(), 1);
    EXPECT_EQ (byPath[0]->fileOrIdentifier, referenceIdentifier ("Rfar"));
}

//==============================================================================
struct AraVariant
{
    const char* subtype;
    bool hasFactory;           // the component offers an ARA factory
    bool propertyAccepted;     // the binding property's answer passes the host's checks
    bool playbackRole;         // the bound instance has a valid playback renderer
    bool editorView;           // the bound instance offers an editor view
    bool timeStretch;          // the factory accepts time-stretching
    bool validating;           // built with the SDK's API validation, which reports to the host
};

void PrintTo (const AraVariant& variant, std::ostream* os) { *os << variant.subtype; }

class AraBindingTest : public ::testing::TestWithParam<AraVariant>
{
};

// The host's model of one clip: a musical context, a region sequence, the audio source of a file, its
// modification and a playback region, made and destroyed inside edit cycles.
struct ClipModel
{
    ClipModel (ARA::Host::DocumentController& dc, int fileFrames, double regionStart)
    {
        juce::ARAEditGuard guard (dc);
        auto contextProperties = juce::ARAHostModel::MusicalContext::getEmptyProperties();
        contextProperties.name = "Song";
        context = std::make_unique<juce::ARAHostModel::MusicalContext> (tag<ARA::ARAMusicalContextHostRef>(), dc, contextProperties);

        auto sequenceProperties = juce::ARAHostModel::RegionSequence::getEmptyProperties();
        sequenceProperties.name = "Track";
        sequenceProperties.musicalContextRef = context->getPluginRef();
        sequence = std::make_unique<juce::ARAHostModel::RegionSequence> (tag<ARA::ARARegionSequenceHostRef>(), dc, sequenceProperties);

        auto sourceProperties = juce::ARAHostModel::AudioSource::getEmptyProperties();
        sourceProperties.name = "source.wav";
        sourceProperties.persistentID = "src:test";
        sourceProperties.sampleCount = fileFrames;
        sourceProperties.sampleRate = sampleRate;
        sourceProperties.channelCount = 2;
        sourceProperties.merits64BitSamples = false;
        source = std::make_unique<juce::ARAHostModel::AudioSource> (tag<ARA::ARAAudioSourceHostRef>(), dc, sourceProperties);

        auto modificationProperties = juce::ARAHostModel::AudioModification::getEmptyProperties();
        modificationProperties.name = "source.wav";
        modificationProperties.persistentID = "mod:test";
        modification = std::make_unique<juce::ARAHostModel::AudioModification> (tag<ARA::ARAAudioModificationHostRef>(), dc, *source,
                                                                                modificationProperties);

        auto regionProperties = juce::ARAHostModel::PlaybackRegion::getEmptyProperties();
        regionProperties.transformationFlags = ARA::kARAPlaybackTransformationNoChanges;
        regionProperties.startInModificationTime = 0.0;
        regionProperties.durationInModificationTime = fileFrames / sampleRate;
        regionProperties.startInPlaybackTime = regionStart;
        regionProperties.durationInPlaybackTime = fileFrames / sampleRate;
        regionProperties.musicalContextRef = context->getPluginRef();
        regionProperties.regionSequenceRef = sequence->getPluginRef();
        regionProperties.name = "clip";
        region = std::make_unique<juce::ARAHostModel::PlaybackRegion> (tag<ARA::ARAPlaybackRegionHostRef>(), dc, *modification, regionProperties);
        source->enableAudioSourceSamplesAccess (true);
    }

    void destroy (ARA::Host::DocumentController& dc)
    {
        juce::ARAEditGuard guard (dc);
        source->enableAudioSourceSamplesAccess (false);
        region.reset();
        modification.reset();
        source.reset();
        sequence.reset();
        context.reset();
    }

    template <typename Ref>
    Ref tag() { return reinterpret_cast<Ref> (static_cast<std::uintptr_t> (++hostTag)); }

    int hostTag = 0;
    std::unique_ptr<juce::ARAHostModel::MusicalContext> context;
    std::unique_ptr<juce::ARAHostModel::RegionSequence> sequence;
    std::unique_ptr<juce::ARAHostModel::AudioSource> source;
    std::unique_ptr<juce::ARAHostModel::AudioModification> modification;
    std::unique_ptr<juce::ARAHostModel::PlaybackRegion> region;
};

TEST_P (AraBindingTest, BindsWithAllRolesAndRendersTheRegionSampleExact)
{
    const auto variant = GetParam();
    ComponentsFolder folder;
    test::TempFolder temp;
    const auto violationsBefore = au::araApiViolationCount();

    auto created = createPlugin (referenceIdentifier (variant.subtype));
    ASSERT_NE (created.instance, nullptr) << created.error;
    auto& instance = *created.instance;

    juce::PluginDescription description;
    instance.fillInPluginDescription (description);
    EXPECT_EQ (description.fileOrIdentifier, referenceIdentifier (variant.subtype));
    EXPECT_EQ (description.hasARAExtension, variant.hasFactory);

    auto factory = requestFactory (instance);
    ASSERT_EQ (factory.get() != nullptr, variant.hasFactory);

    if (! variant.hasFactory)
    {
        // A plain effect: the properties are unknown and the framework's binding has nothing to bind.
        std::uint32_t size = sizeof (au::AraBindingRecord);
        au::AraBindingRecord record;
        EXPECT_EQ (au::audioUnitGetProperty (&dynamic_cast<au::AudioUnitPluginInstance&> (instance).getComponent(),
                                             au::propertyAraBinding, au::scopeGlobal, 0, &record, &size),
                   au::statusUnknownProperty);
        const auto binding = bindThroughProperty (instance, reinterpret_cast<ARA::ARADocumentControllerRef> (&record), allRoles);
        EXPECT_EQ (binding.accepted, nullptr);
        return;
    }

    EXPECT_EQ ((factory.get()->supportedPlaybackTransformationFlags & ARA::kARAPlaybackTransformationTimestretch) != 0,
               variant.timeStretch);

    const int fileFrames = 20000;
    const auto audio = writeTestFile (temp / "source.wav", fileFrames);

    auto document = createDocument (factory, audio.samples);
    ASSERT_NE (document, nullptr);
    auto& controller = document->getDocumentController();

    // The region plays the whole file from 0.5 s of the timeline.
    const double regionStart = 0.5;
    const int regionStartSample = (int) (regionStart * sampleRate);
    ClipModel clip (controller, fileFrames, regionStart);

    // Bind with the three roles through the property; a rejected answer falls back to the
    // framework's binding, as a host does.
    const auto binding = bindThroughProperty (instance, controller.getRef(), allRoles);
    juce::ARAHostModel::PlugInExtensionInstance extension (binding.accepted);

    if (variant.propertyAccepted)
    {
        EXPECT_EQ (binding.status, au::statusOk);
        ASSERT_TRUE (extension.isValid());
        EXPECT_EQ (binding.accepted->editorViewRef != nullptr && binding.accepted->editorViewInterface != nullptr, variant.editorView);
    }
    else
    {
        EXPECT_EQ (binding.accepted, nullptr);
        EXPECT_TRUE (binding.status != au::statusOk || binding.size != sizeof (au::AraBindingRecord)
                     || binding.record.magic != au::araBindingMagic || binding.record.documentControllerRef != controller.getRef());
        extension = document->bindDocumentToPluginInstance (instance, allRoles, allRoles);
        ASSERT_TRUE (extension.isValid());
    }

    auto playback = extension.getPlaybackRendererInterface();
    EXPECT_EQ (playback.isValid(), variant.playbackRole);
    EXPECT_TRUE (extension.getEditorRendererInterface().isValid());

    // Regions go to a renderer only while the instance is unprepared.
    if (variant.playbackRole)
    {
        juce::ARAEditGuard guard (controller);
        playback.add (*clip.region);
    }

    instance.prepareToPlay (sampleRate, blockSize);
    const int frames = regionStartSample + fileFrames + 3000;
    std::size_t renderAllocations = 0;
    const auto output = play (instance, frames, &renderAllocations);
    EXPECT_EQ (renderAllocations, 0u);
    writeWav (temp / "rendered.wav", output);
    const auto written = readWav (temp / "rendered.wav");
    ASSERT_EQ (written.getNumSamples(), frames);

    if (variant.playbackRole)
    {
        // Silence before and after the region; inside, the file's samples at the region's time.
        int mismatches = 0;

        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < frames; ++i)
            {
                const int inFile = i - regionStartSample;
                const float expected = inFile >= 0 && inFile < fileFrames ? audio.samples.getSample (ch, inFile) : 0.0f;

                if (written.getSample (ch, i) != expected && ++mismatches < 5)
                    ADD_FAILURE() << "channel " << ch << " sample " << i << ": " << written.getSample (ch, i) << " != " << expected;
            }
        }

        EXPECT_EQ (mismatches, 0);
    }
    else
    {
        EXPECT_EQ (written.getMagnitude (0, frames), 0.0f);
    }

    instance.releaseResources();

    // The framework's renderer interface must lose its regions before it goes.
    if (variant.playbackRole)
    {
        juce::ARAEditGuard guard (controller);
        playback.remove (*clip.region);
    }
    clip.destroy (controller);
    created.instance.reset();
    document.reset();

    if (variant.validating)
    {
        EXPECT_EQ (au::araApiViolationCount(), violationsBefore) << au::araApiViolationReports().joinIntoString ("\n");
    }
}

INSTANTIATE_TEST_SUITE_P (ComponentBundles, AraBindingTest,
                          ::testing::Values (AraVariant { "Rfar", true, true, true, true, true, false },
                                             AraVariant { "Rfns", true, true, true, true, false, false },
                                             AraVariant { "Rfnv", true, true, true, false, true, false },
                                             AraVariant { "Rfws", true, false, true, true, true, false },
                                             AraVariant { "Rfbm", true, false, true, true, true, false },
                                             AraVariant { "Rfcr", true, false, true, true, true, false },
                                             AraVariant { "Rfer", true, false, true, true, true, false },
                                             AraVariant { "Rfrp", true, true, false, true, true, false },
                                             AraVariant { "Rfpl", false, false, false, false, false, false },
                                             AraVariant { "Atst", true, true, true, true, false, true }),
                          [] (const auto& info) { return std::string (info.param.subtype); });

// The framework's own binding reaches our instances through ARA's entry point that they offer: the
// fallback when a component's binding property answers wrongly.
TEST (AraFrameworkBinding, BindsOurInstancesThroughTheEntryPoint)
{
    ComponentsFolder folder;
    const auto violationsBefore = au::araApiViolationCount();
    auto created = createPlugin (referenceIdentifier ("Atst"));
    ASSERT_NE (created.instance, nullptr) << created.error;

    juce::AudioBuffer<float> samples (2, 1000);
    samples.clear();
    auto document = createDocument (requestFactory (*created.instance), samples);
    ASSERT_NE (document, nullptr);

    const auto extension = document->bindDocumentToPluginInstance (*created.instance, allRoles, allRoles);
    ASSERT_TRUE (extension.isValid());
    EXPECT_TRUE (extension.getPlaybackRendererInterface().isValid());
    EXPECT_TRUE (extension.getEditorRendererInterface().isValid());

    created.instance.reset();
    document.reset();
    EXPECT_EQ (au::araApiViolationCount(), violationsBefore) << au::araApiViolationReports().joinIntoString ("\n");
}

//==============================================================================
// The SDK's test plug-in checks every call against the ARA contract and reports violations to the
// host's assert function: a call outside an edit cycle is caught, so a clean session means something.
TEST (AraValidation, AMisuseOfTheContractIsReportedToTheHost)
{
    ComponentsFolder folder;
    const auto before = au::araApiViolationCount();
    auto created = createPlugin (referenceIdentifier ("Atst"));
    ASSERT_NE (created.instance, nullptr) << created.error;

    // A second wrapper of the same factory shares its one initialisation: initialising it twice
    // would itself be a violation.
    auto factory = requestFactory (*created.instance);
    auto again = requestFactory (*created.instance);
    ASSERT_NE (factory.get(), nullptr);
    EXPECT_EQ (again.get(), factory.get());

    juce::AudioBuffer<float> samples (2, 1000);
    samples.clear();
    auto document = createDocument (factory, samples);
    ASSERT_NE (document, nullptr);
    auto& controller = document->getDocumentController();

    ClipModel clip (controller, 1000, 0.0);
    EXPECT_EQ (au::araApiViolationCount(), before) << au::araApiViolationReports().joinIntoString ("\n");

    // A property update outside any edit cycle.
    auto properties = juce::ARAHostModel::AudioSource::getEmptyProperties();
    properties.name = "renamed.wav";
    properties.persistentID = "src:test";
    properties.sampleCount = 1000;
    properties.sampleRate = sampleRate;
    properties.channelCount = 2;
    controller.updateAudioSourceProperties (clip.source->getPluginRef(), &properties);

    EXPECT_GT (au::araApiViolationCount(), before);
    EXPECT_TRUE (au::araApiViolationReports().joinIntoString ("\n").contains ("ARA API violation"));

    clip.destroy (controller);
    document.reset();
}

//==============================================================================
// Broken bundles, each made from a copy of a good one: every failure is an error text.
TEST (AudioUnitFailures, BrokenBundlesGiveAnErrorTextAndNoInstance)
{
    test::TempFolder temp;
    ComponentsFolder folder (temp.get());
    const auto good = componentsDir.getChildFile ("VelkReferencePlain.component");

    auto makeBundle = [&] (const juce::String& name, const juce::String& subtype,
                           const std::function<void (juce::DynamicObject& entry, juce::DynamicObject& info, const juce::File& bundle)>& change)
    {
        const auto bundle = temp / (name + ".component");
        EXPECT_TRUE (good.copyDirectoryTo (bundle));
        auto info = plist::read (bundle.getChildFile ("Contents/Info.plist"));
        auto* entry = info.getProperty ("AudioComponents", {}).getArray()->getReference (0).getDynamicObject();
        entry->setProperty ("subtype", subtype);
        change (*entry, *info.getDynamicObject(), bundle);
        EXPECT_TRUE (plist::writeXml (bundle.getChildFile ("Contents/Info.plist"), info));
    };

    using Info = juce::DynamicObject;
    makeBundle ("NoSymbol", "Bns1", [] (Info& e, Info&, const juce::File&) { e.setProperty ("factoryFunction", "VelkNoSuchFactory"); });
    makeBundle ("NoFactoryName", "Bnf1", [] (Info& e, Info&, const juce::File&) { e.removeProperty ("factoryFunction"); });
    makeBundle ("NoExecutable", "Bne1", [] (Info&, Info&, const juce::File& b)
    {
        b.getChildFile ("Contents/x86_64-linux/VelkReference").deleteFile();
    });
    makeBundle ("NotAnObject", "Bno1", [] (Info&, Info&, const juce::File& b)
    {
        b.getChildFile ("Contents/x86_64-linux/VelkReference").replaceWithText ("not a shared object");
    });
    // Malformed Info.plist values: the bundle offers nothing, and an executable name never leaves
    // the bundle's platform folder.
    makeBundle ("EscapingExecutable", "Bee1", [] (Info&, Info& i, const juce::File&) { i.setProperty ("CFBundleExecutable", "../../../VelkReferencePlain.component/Contents/x86_64-linux/VelkReference"); });
    makeBundle ("NumericType", "Bnt1", [] (Info& e, Info&, const juce::File&) { e.setProperty ("type", 42); });
    makeBundle ("ComponentsNotArray", "Bca1", [] (Info&, Info& i, const juce::File&) { i.setProperty ("AudioComponents", "aufx"); });

    struct Case { juce::String identifier; const char* errorPart; };
    const Case cases[] = {
        { "AudioUnit:Effects/aufx,Nope,Velk", "No Audio Unit component found for AudioUnit:Effects/aufx,Nope,Velk" },
        { "AudioUnit:Effects/aufx,Bns1,Velk", "has no factory function VelkNoSuchFactory" },
        { "AudioUnit:Effects/aufx,Bnf1,Velk", "names no factory function" },
        { "AudioUnit:Effects/aufx,Bne1,Velk", "executable is missing" },
        { "AudioUnit:Effects/aufx,Bno1,Velk", "cannot be loaded" },
        { "AudioUnit:Effects/aufx,Bee1,Velk", "No Audio Unit component found" },
        { "AudioUnit:Effects/aufx,Bnt1,Velk", "No Audio Unit component found" },
        { "AudioUnit:Effects/aufx,Bca1,Velk", "No Audio Unit component found" },
        { (temp / "Missing.component").getFullPathName(), "No Audio Unit component found" },
        { "not an identifier", "No compatible plug-in format" },
    };

    for (const auto& c : cases)
    {
        auto created = createPlugin (c.identifier);
        EXPECT_EQ (created.instance, nullptr) << c.identifier;
        EXPECT_TRUE (created.error.contains (c.errorPart)) << c.identifier << ": " << created.error;
    }

    // A plain effect answers the ARA requests with nothing, also when a document of another
    // plug-in is offered to it.
    ComponentsFolder build;
    auto plain = createPlugin (referenceIdentifier ("Rfpl"));
    auto ara = createPlugin (referenceIdentifier ("Rfar"));
    ASSERT_NE (plain.instance, nullptr) << plain.error;
    ASSERT_NE (ara.instance, nullptr) << ara.error;
    EXPECT_EQ (requestFactory (*plain.instance).get(), nullptr);

    juce::AudioBuffer<float> noAudio (2, 16);
    auto document = createDocument (requestFactory (*ara.instance), noAudio, "Other");
    ASSERT_NE (document, nullptr);
    const auto ref = document->getDocumentController().getRef();
    const auto binding = bindThroughProperty (*plain.instance, ref, allRoles);
    EXPECT_EQ (binding.status, au::statusUnknownProperty);
    EXPECT_EQ (binding.accepted, nullptr);
    EXPECT_FALSE (document->bindDocumentToPluginInstance (*plain.instance, allRoles, allRoles).isValid());

    // The binding record is checked: a short buffer or a wrong magic number is refused.
    auto& component = dynamic_cast<au::AudioUnitPluginInstance&> (*ara.instance).getComponent();
    au::AraBindingRecord record;
    record.documentControllerRef = ref;
    record.knownRoles = record.assignedRoles = allRoles;
    std::uint32_t size = 16;
    EXPECT_EQ (component.getProperty (au::propertyAraBinding, au::scopeGlobal, 0, &record, &size), au::statusBadSize);
    EXPECT_EQ (component.getProperty (au::propertyAraBinding, au::scopeGlobal, 0, nullptr, &size), au::statusBadSize);
    record.magic = 1;
    size = sizeof (record);
    EXPECT_NE (component.getProperty (au::propertyAraBinding, au::scopeGlobal, 0, &record, &size), au::statusOk);
    EXPECT_EQ (record.extensionInstance, nullptr);
    EXPECT_EQ (au::audioUnitGetProperty (nullptr, au::propertyAraBinding, 0, 0, &record, &size), au::statusFailed);

    // So is the factory record: without the magic number the id means something else.
    au::AraFactoryRecord factoryRecord;
    size = 8;
    EXPECT_NE (component.getProperty (au::propertyAraFactory, au::scopeGlobal, 0, &factoryRecord, &size), au::statusOk);
    factoryRecord.magic = 1;
    size = sizeof (factoryRecord);
    EXPECT_NE (component.getProperty (au::propertyAraFactory, au::scopeGlobal, 0, &factoryRecord, &size), au::statusOk);
    EXPECT_EQ (factoryRecord.factory, nullptr);

    // A reference that names no document controller of the plug-in binds nothing.
    int notAController = 0;
    EXPECT_EQ (bindThroughProperty (*ara.instance, reinterpret_cast<ARA::ARADocumentControllerRef> (&notAController), allRoles).accepted, nullptr);

    ara.instance.reset();
    plain.instance.reset();
    document.reset();
}

//==============================================================================
// An instance starts with a layout that its component takes (the framework grants a request for the
// current layout without asking), and refuses the ones it does not.
TEST (AudioUnitInstance, StartsWithALayoutTheComponentTakes)
{
    ComponentsFolder folder;
    const struct { const char* subtype; int channels; bool takesStereo; } cases[] = {
        { "Rfar", 2, true },
        { "Rfmo", 1, false },
        { "Atst", 2, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.subtype);
        auto created = createPlugin (referenceIdentifier (c.subtype));
        ASSERT_NE (created.instance, nullptr) << created.error;
        auto& instance = *created.instance;
        EXPECT_EQ (instance.getMainBusNumOutputChannels(), c.channels);
        EXPECT_EQ (instance.getMainBusNumInputChannels(), c.channels);

        auto stereo = instance.getBusesLayout();
        stereo.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
        stereo.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
        EXPECT_EQ (instance.checkBusesLayoutSupported (stereo), c.takesStereo);
    }
}

TEST (AudioUnitInstance, StateContextNameAndRealTimeRenderAllocateNothing)
{
    ComponentsFolder folder;
    auto created = createPlugin (referenceIdentifier ("Rfpl"));
    ASSERT_NE (created.instance, nullptr) << created.error;
    auto& instance = *created.instance;

    EXPECT_EQ (instance.getName(), "Velk Reference ARA");
    EXPECT_EQ (instance.getTotalNumInputChannels(), 2);
    EXPECT_EQ (instance.getTotalNumOutputChannels(), 2);

    // Mono and stereo are accepted, more channels are not.
    auto layout = instance.getBusesLayout();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::create5point1();
    EXPECT_FALSE (instance.checkBusesLayoutSupported (layout));
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_TRUE (instance.checkBusesLayoutSupported (layout));

    juce::AudioProcessor::TrackProperties track;
    track.name = juce::String::fromUTF8 ("Bajo ñ/2");
    instance.updateTrackProperties (track);

    juce::MemoryBlock state;
    instance.getStateInformation (state);
    EXPECT_EQ (contextInState (state.toString()), track.name) << state.toString();

    // The state reaches a second instance and comes back byte for byte.
    auto second = createPlugin (referenceIdentifier ("Rfpl"));
    ASSERT_NE (second.instance, nullptr);
    auto changed = state.toString().replace ("gain=\"1.0\"", "gain=\"0.25\"");
    second.instance->setStateInformation (changed.toRawUTF8(), (int) changed.getNumBytesAsUTF8());
    juce::MemoryBlock again;
    second.instance->getStateInformation (again);
    EXPECT_EQ (again.toString(), changed);

    // Real-time render: the block passes with the state's gain, and no allocation happens on the
    // calling thread, in the host's instance or in the module.
    second.instance->prepareToPlay (sampleRate, blockSize);
    FixedPlayHead head;
    second.instance->setPlayHead (&head);
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;

    for (int round = 0; round < 3; ++round)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (ch, i, 0.5f);

        std::size_t allocations = 0;
        {
            test::ScopedAllocationCounter counter;
            second.instance->processBlock (block, midi);
            allocations = counter.count();
        }
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (block.getSample (0, 0), 0.125f);
        EXPECT_EQ (block.getSample (1, blockSize - 1), 0.125f);
    }

    // Blocks longer than the prepared maximum are rendered in pieces.
    juce::AudioBuffer<float> longBlock (2, blockSize * 2 + 17);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (longBlock.getWritePointer (ch), 1.0f, longBlock.getNumSamples());
    second.instance->processBlock (longBlock, midi);
    EXPECT_EQ (longBlock.getSample (1, longBlock.getNumSamples() - 1), 0.25f);

    second.instance->setPlayHead (nullptr);
    second.instance->releaseResources();

    // Rendering after release gives silence, not a crash.
    second.instance->processBlock (block, midi);
    EXPECT_EQ (block.getMagnitude (0, blockSize), 0.0f);
}

//==============================================================================
// The headless host program, as a child process.
struct HostRun
{
    int exitCode = -1;
    juce::String output;
};

// Paths given to the child are absolute, unless it runs in a working folder given here.
HostRun runHost (const juce::StringArray& arguments, const juce::File& workingFolder = {})
{
    juce::StringArray command;
    if (workingFolder != juce::File())
        command.addArray ({ "/usr/bin/env", "-C", workingFolder.getFullPathName() });
    command.add (VELK_HOST_PROGRAM);
    command.addArray (arguments);

    juce::ChildProcess child;
    HostRun run;

    if (! child.start (test::failingOnSignal (command), juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;

    run.output = child.readAllProcessOutput();
    child.waitForProcessToFinish (test::childProgramBoundMs);
    run.exitCode = (int) child.getExitCode();
    return run;
}

// velk_host on one of the test components for a tenth of a second offline, with more arguments.
HostRun runHostBriefly (const char* component, const juce::StringArray& extraArguments)
{
    juce::StringArray arguments { "--component", componentsDir.getChildFile (component).getFullPathName(),
                                  "--length", "0.1", "--offline" };
    arguments.addArray (extraArguments);
    return runHost (arguments);
}

// What the probe component saw, from its state text.
juce::StringPairArray probeValues (const juce::String& state)
{
    juce::StringPairArray values;

    for (const auto& line : juce::StringArray::fromLines (state))
        if (line.contains ("="))
            values.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));

    return values;
}

// A copy of the probe bundle whose entry names another factory function, with a subtype of its own
// made from its name (a bundle's path is resolved by its component's description among the bundles
// of the folders searched: copies in one folder must not share it).
juce::File probeBundleNaming (const juce::File& folder, const juce::String& name, const juce::String& factoryFunction)
{
    const auto bundle = folder.getChildFile (name + ".component");
    EXPECT_TRUE (componentsDir.getChildFile ("VelkProbe.component").copyDirectoryTo (bundle));
    auto info = plist::read (bundle.getChildFile ("Contents/Info.plist"));
    auto* entry = info.getProperty ("AudioComponents", {}).getArray()->getReference (0).getDynamicObject();
    entry->setProperty ("factoryFunction", factoryFunction);
    entry->setProperty ("subtype", "p" + juce::String::toHexString (name.hashCode() & 0xfff).paddedLeft ('0', 3));
    EXPECT_TRUE (plist::writeXml (bundle.getChildFile ("Contents/Info.plist"), info));
    return bundle;
}

TEST (HostProgram, PlaysAPlainEffectAndKeepsItsStateByteForByte)
{
    test::TempFolder temp;
    const auto input = writeTestFile (temp / "input.wav", 30000);
    const auto identifier = referenceIdentifier ("Rfpl");
    const auto state1 = temp / "state1.bin";
    const auto state2 = temp / "state2.bin";
    const auto state3 = temp / "state3.bin";
    const auto out1 = temp / "out1.wav";
    const auto out2 = temp / "out2.wav";

    // Offline, by identifier, with a context name.
    auto first = runHost ({ "--component", identifier, "--search-folder", componentsDir.getFullPathName(),
                            "--context", juce::String::fromUTF8 ("Voz principal ñ"), "--sample-rate", "44100", "--block", "300",
                            "--tempo", "93.5", "--signature", "7/8", "--start", "2.5", "--length", "0.5", "--offline",
                            "--input", input.file.getFullPathName(), "--output", out1.getFullPathName(),
                            "--save-state", state1.getFullPathName() });
    ASSERT_EQ (first.exitCode, 0) << first.output;
    EXPECT_EQ (contextInState (state1.loadFileAsString()), juce::String::fromUTF8 ("Voz principal ñ")) << state1.loadFileAsString();

    auto written = readWav (out1);
    ASSERT_EQ (written.getNumSamples(), 22050);
    ASSERT_EQ (written.getNumChannels(), 2);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < written.getNumSamples(); i += 97)
            ASSERT_EQ (written.getSample (ch, i), input.samples.getSample (ch, i)) << ch << "/" << i;

    // A changed state restored in real-time pacing, by bundle path: applied, and saved back
    // byte for byte.
    const auto changed = state1.loadFileAsString().replace ("gain=\"1.0\"", "gain=\"0.5\"");
    ASSERT_NE (changed, state1.loadFileAsString());
    ASSERT_TRUE (state2.replaceWithText (changed));
    auto second = runHost ({ "--component", componentsDir.getChildFile ("VelkReferencePlain.component").getFullPathName(),
                             "--length", "0.2", "--input", input.file.getFullPathName(), "--output", out2.getFullPathName(),
                             "--load-state", state2.getFullPathName(), "--save-state", state3.getFullPathName() });
    ASSERT_EQ (second.exitCode, 0) << second.output;

    juce::MemoryBlock loaded, saved;
    ASSERT_TRUE (state2.loadFileAsData (loaded));
    ASSERT_TRUE (state3.loadFileAsData (saved));
    EXPECT_EQ (loaded, saved);

    written = readWav (out2);
    ASSERT_EQ (written.getNumSamples(), 8820);
    for (int i = 0; i < written.getNumSamples(); i += 101)
        ASSERT_EQ (written.getSample (0, i), input.samples.getSample (0, i) * 0.5f) << i;
}

// An ARA plug-in hosted directly with velk_host's own ARA document (the fair baseline of the engine
// benchmark): it plays the clip's stretch of the file at the clip's place, sample for sample, read
// through the host's audio access; an edit through its query shapes what it plays and comes back
// as a change of the document.
TEST (HostProgram, HostsAnAraPlugInDirectlyWithADocumentOfItsOwn)
{
    test::TempFolder temp;
    const auto input = writeTestFile (temp / "clip audio.wav", 44100);
    const auto out = temp / "out.wav";

    struct Case { const char* name; juce::StringArray edits; float factor; int stateChanges; };
    const Case cases[] = {
        { "as it is", {}, 1.0f, 0 },
        { "edited: half gain, inverted", { "--edit", "edit * 0.5 1" }, -0.5f, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // At 0.5 s of the timeline, from 0.25 s into the file, for 0.5 s.
        juce::StringArray arguments { "--component", componentsDir.getChildFile ("VelkReference.component").getFullPathName(),
                                      "--ara-clip", "0.5:0.25:0.5:" + input.file.getFullPathName(),
                                      "--length", "1.5", "--offline", "--output", out.getFullPathName() };
        arguments.addArray (c.edits);
        const auto run = runHost (arguments);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const auto changes = run.output.fromFirstOccurrenceOf ("state changes reported by instance 1: ", false, false).getIntValue();
        EXPECT_GE (changes, c.stateChanges) << run.output;

        const auto written = readWav (out);
        ASSERT_EQ (written.getNumSamples(), 66150);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < written.getNumSamples(); ++i)
            {
                const bool inClip = i >= 22050 && i < 44100;
                const float expected = inClip ? c.factor * input.samples.getSample (ch, i - 22050 + 11025) : 0.0f;
                ASSERT_EQ (written.getSample (ch, i), expected) << ch << "/" << i;
            }
    }

    struct Bad { juce::StringArray arguments; const char* outputPart; };
    const Bad bad[] = {
        { { "--ara-clip", "0.5:0.25:" + input.file.getFullPathName() }, "expected START:OFFSET:DURATION:FILE" },
        { { "--ara-clip", "0:0:0:" + input.file.getFullPathName() }, "expected START:OFFSET:DURATION:FILE" },
        { { "--ara-clip", "0:0:1:" + (temp / "missing.wav").getFullPathName() }, "cannot read the clip's file" },
        { { "--ara-clip", "0:0:1:" + input.file.getFullPathName(), "--edit", "edit mod:none 0.5 0" }, "did not take the edit" },
    };
    for (const auto& b : bad)
    {
        const auto run = runHostBriefly ("VelkReference.component", b.arguments);
        EXPECT_NE (run.exitCode, 0) << run.output;
        EXPECT_TRUE (run.output.contains (b.outputPart)) << run.output;
    }
}

// An instance without a query of its own (a wrapper, here plug-ins without one) is edited through
// the reference module's query function, on the plug-in instances that play the instance's track:
// no track named, no module loaded, or no instance on the track is a failed edit.
TEST (HostProgram, EditsWithoutAQueryOfTheInstanceNeedTheTrackAndTheReferenceModule)
{
    struct Case { const char* component; juce::StringArray arguments; const char* outputPart; };
    const Case cases[] = {
        { "VelkReferencePlain.component", { "--edit", "edit * 0.5 1" }, "without --context no track names" },
        { "VelkReferencePlain.component", { "--context", "Vox", "--edit", "edit * 0.5 1" }, "did not take the edit edit * 0.5 1: []" },
        { "VelkProbe.component", { "--context", "Vox", "--edit", "edit * 0.5 1" }, "no module of the reference plug-in is loaded" },
    };

    for (const auto& c : cases)
    {
        const auto run = runHostBriefly (c.component, c.arguments);
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.output.contains (c.outputPart)) << run.output;
    }
}

TEST (HostProgram, ReportsFailuresWithoutCrashing)
{
    test::TempFolder temp;

    struct Case { juce::StringArray arguments; int exitCode; const char* outputPart; };
    const Case cases[] = {
        { { "--component", "AudioUnit:Effects/aufx,Nope,Velk" }, 1, "No Audio Unit component found" },
        { { "--component", (temp / "Missing.component").getFullPathName() }, 1, "could not load" },
        { { "--length" }, 2, "--length needs a value" },
        { { "--component", "x", "--signature", "7" }, 2, "expected N/D" },
        { { "--component", "x", "--tempo", "fast" }, 2, "bad number" },
        { { "--bogus" }, 2, "unknown argument --bogus" },
        { { "--help" }, 0, "--save-state FILE" },
    };

    for (const auto& c : cases)
    {
        const auto run = runHost (c.arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << c.arguments.joinIntoString (" ") << "\n" << run.output;
        EXPECT_TRUE (run.output.contains (c.outputPart)) << run.output;
    }
}
}

// Only a function that the component's own executable defines is called as its factory: a name
// that dlsym finds among the executable's dependencies (abort, exit) or that names data is a load
// error, in the host program and in this process alike.
TEST (AudioUnitFailures, FactoryFunctionMustBeAFunctionOfTheComponentItself)
{
    test::TempFolder temp;
    ComponentsFolder folder (temp.get());
    struct Case { const char* factoryFunction; const char* errorPart; };
    const Case cases[] = {
        { "abort", "factory function abort is not a function of its own executable" },
        { "exit", "factory function exit is not a function of its own executable" },
        { "VelkProbeName", "factory function VelkProbeName is not a function of its own executable" }, // its own data
        { "environ", "factory function environ is not a function of its own executable" },             // a dependency's data
        { "VelkNoSuchFactory", "has no factory function VelkNoSuchFactory" },
        { "Velk_EngineAUFactory", nullptr },
    };

    for (const auto& c : cases)
    {
        const auto bundle = probeBundleNaming (temp.get(), juce::String ("Probe_") + c.factoryFunction, c.factoryFunction);
        const auto run = runHost ({ "--component", bundle.getFullPathName(), "--length", "0.01", "--offline" });

        if (c.errorPart == nullptr)
        {
            EXPECT_EQ (run.exitCode, 0) << run.output;
            continue;
        }
        EXPECT_EQ (run.exitCode, 1) << c.factoryFunction << "\n" << run.output;
        EXPECT_TRUE (run.output.contains (c.errorPart)) << run.output;

        auto created = createPlugin (bundle.getFullPathName());
        EXPECT_EQ (created.instance, nullptr) << c.factoryFunction;
        EXPECT_TRUE (created.error.contains (c.errorPart)) << created.error;
    }
}

TEST (HostProgram, PlaysFromPositionsBeyond32Bits)
{
    test::TempFolder temp;
    struct Case { const char* start; const char* sampleRate; const char* firstSample; const char* firstSeconds; };
    const Case cases[] = {
        { "2.5", "48000", "120000", "2.500000" },
        { "44739.25", "48000", "2147484000", "44739.250000" },      // just past 2^31
        { "50000", "48000", "2400000000", "50000.000000" },
        { "1000000", "44100", "44100000000", "1000000.000000" },    // past 2^32
    };

    for (const auto& c : cases)
    {
        const auto state = temp / (juce::String (c.start) + ".txt");
        const auto run = runHost ({ "--component", componentsDir.getChildFile ("VelkProbe.component").getFullPathName(),
                                    "--start", c.start, "--sample-rate", c.sampleRate, "--block", "256", "--length", "0.02",
                                    "--offline", "--save-state", state.getFullPathName() });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const auto v = probeValues (state.loadFileAsString());
        EXPECT_EQ (v["firstSamples"], juce::String (c.firstSample)) << c.start;
        EXPECT_EQ (v["firstSeconds"], juce::String (c.firstSeconds)) << c.start;
        const auto blocks = v["renders"].getLargeIntValue();
        EXPECT_EQ (v["lastSamples"].getLargeIntValue(), juce::String (c.firstSample).getLargeIntValue() + (blocks - 1) * 256) << c.start;
    }
}

TEST (HostProgram, SavingAnEmptyStateFailsAndKeepsTheFile)
{
    test::TempFolder temp;
    const auto stateless = probeBundleNaming (temp.get(), "Stateless", "VelkProbeStatelessFactory");

    struct Case { const char* file; const char* before; };
    for (const auto c : { Case { "earlier.bin", "an earlier state" }, Case { "new.bin", nullptr } })
    {
        const auto file = temp / c.file;
        if (c.before != nullptr)
        {
            ASSERT_TRUE (file.replaceWithText (c.before));
        }

        const auto run = runHost ({ "--component", stateless.getFullPathName(), "--length", "0.01", "--offline",
                                    "--save-state", file.getFullPathName() });
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.output.contains ("the plug-in gave no state")) << run.output;
        if (c.before != nullptr)
        {
            EXPECT_EQ (file.loadFileAsString(), juce::String (c.before));
        }
        else
        {
            EXPECT_FALSE (file.exists());
        }
    }
}

// A state file that cannot be written whole (a full disk; here a file-size limit that the host
// inherits makes its writes fail for real) is a failure, and an earlier state stays as it was.
TEST (HostProgram, AStateThatCannotBeWrittenFailsAndKeepsTheFile)
{
    test::TempFolder temp;

    struct Case { const char* component; const char* file; const char* before; };
    const Case cases[] = {
        { "VelkReferencePlain.component", "earlier.bin", "an earlier state" },
        { "VelkProbe.component", "probe.txt", "an earlier state" },
        { "VelkReferencePlain.component", "new.bin", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        const auto file = temp / c.file;
        if (c.before != nullptr)
        {
            ASSERT_TRUE (file.replaceWithText (c.before));
        }

        HostRun run;
        {
            test::FileSizeLimit full (8);
            run = runHostBriefly (c.component, { "--save-state", file.getFullPathName() });
        }
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.output.contains ("cannot write the state file")) << run.output;
        if (c.before != nullptr)
        {
            EXPECT_EQ (file.loadFileAsString(), juce::String (c.before));
        }
        else
        {
            EXPECT_FALSE (file.exists());
        }
        EXPECT_TRUE (temp.get().findChildFiles (juce::File::findFilesAndDirectories, false, ".*").isEmpty()) << "a temporary file was left";

        // Without the limit the same run writes its state.
        const auto written = runHostBriefly (c.component, { "--save-state", file.getFullPathName() });
        EXPECT_EQ (written.exitCode, 0) << written.output;
        EXPECT_GT (file.getSize(), 8);
    }
}

// A state file is read only when it is a regular file within the bound: a FIFO does not block the
// host and a device that never ends is not read on; each is a failure at once.
TEST (HostProgram, LoadStateReadsOnlyRegularFilesWithinTheBound)
{
    using test::SpecialFile;
    test::TempFolder temp;

    // A sparse file one byte past 256 MiB takes no room on the disk.
    const auto huge = temp / "huge.bin";
    {
        juce::FileOutputStream out (huge);
        ASSERT_TRUE (out.openedOk());
    }
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), 256 * 1024 * 1024 + 1), 0);

    struct Case { const char* name; std::optional<SpecialFile> kind; juce::File file; };
    const Case cases[] = {
        { "a FIFO", SpecialFile::fifo, temp / "fifo.bin" },
        { "a link to /dev/zero", SpecialFile::linkToZero, temp / "zero.bin" },
        { "a folder", SpecialFile::folder, temp / "folder.bin" },
        { "a file past the bound", std::nullopt, huge },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.kind.has_value())
        {
            ASSERT_TRUE (test::makeSpecialFile (c.file, *c.kind));
        }

        HostRun run;
        EXPECT_TRUE (test::returnsWithin (test::childProgramBoundMs, [&] {
            run = runHostBriefly ("VelkReferencePlain.component", { "--load-state", c.file.getFullPathName() });
        }, { c.file })) << "the host blocked on the state file";
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.output.contains ("cannot read the state file")) << run.output;
    }
}

// ARA wants regions out of a plug-in only while it is not prepared. When a failure ends the run
// after preparing (a failed edit, a state that cannot be saved), the instances are released before
// their regions go: the SDK's test plug-in, which checks the contract, reports no violation.
TEST (HostProgram, AFailedRunReleasesThePlugInBeforeItsRegionsGo)
{
    test::TempFolder temp;
    const auto input = writeTestFile (temp / "clip.wav", 44100);
    const auto sdk = componentsDir.getChildFile ("AraTestPlugIn.component").getFullPathName();
    const auto clip = "0:0:0.5:" + input.file.getFullPathName();

    struct Case { const char* name; juce::StringArray arguments; const char* outputPart; };
    const Case cases[] = {
        { "a failed edit", { "--component", sdk, "--ara-clip", clip, "--edit", "edit * 0.5 1" }, "did not take the edit" },
        { "a failed edit of the second instance", { "--component", sdk, "--ara-clip", clip,
                                                    "--component", sdk, "--ara-clip", clip, "--edit", "edit * 0.5 1" }, "did not take the edit" },
        // The SDK's test plug-in gives no state.
        { "the first of two states cannot be saved", { "--component", sdk, "--ara-clip", clip, "--save-state", (temp / "state.bin").getFullPathName(),
                                                       "--component", sdk, "--ara-clip", clip }, "the plug-in gave no state" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto arguments = c.arguments;
        arguments.addArray ({ "--length", "0.1", "--offline" });
        const auto run = runHost (arguments);
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.output.contains (c.outputPart)) << run.output;
        EXPECT_FALSE (run.output.contains ("ARA API violation")) << run.output;
    }
}

//==============================================================================
// The plug-in's view embedded as a native child window. Needs a display (the build registers a
// run of this test under a virtual X server when one is installed).
TEST (AudioUnitEditor, EmbedsThePlugInViewAsAChildWindow)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no display";

    // A host application installs an X error handler that logs instead of exiting (the framework
    // does so only in stand-alone applications); without a window manager some atoms that the
    // framework asks for do not exist.
    using ErrorHandler = int (*) (void*, void*);
    if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto* setHandler = reinterpret_cast<ErrorHandler (*) (ErrorHandler)> (dlsym (x11, "XSetErrorHandler")))
            setHandler ([] (void*, void*) { return 0; });

    ComponentsFolder folder;
    auto created = createPlugin (referenceIdentifier ("Rfar"));
    ASSERT_NE (created.instance, nullptr) << created.error;
    ASSERT_TRUE (created.instance->hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor (created.instance->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 320);
    EXPECT_EQ (editor->getHeight(), 120);

    editor->addToDesktop (juce::ComponentPeer::windowIsTemporary);
    editor->setVisible (true);
    test::pumpFor (300);
    EXPECT_TRUE (editor->isOnDesktop());

    // The host resizes its editor; the plug-in's view follows on its own thread.
    editor->setSize (400, 200);
    test::pumpFor (200);

    created.instance->editorBeingDeleted (editor.get());
    editor.reset();
    created.instance.reset();
}

//==============================================================================
// The export side, observed through the probe component's state text (probeValues).

TEST (ComponentExport, HostProgramTimelineOfflineFlagAndThreadsReachTheProcessor)
{
    test::TempFolder temp;

    struct Case { bool offline; };
    for (const auto c : { Case { true }, Case { false } })
    {
        const auto state = temp / (c.offline ? "offline.txt" : "realtime.txt");
        juce::StringArray arguments { "--component", componentsDir.getChildFile ("VelkProbe.component").getFullPathName(),
                                      "--context", "Kick", "--tempo", "93.5", "--signature", "7/8", "--start", "2.5",
                                      "--length", "0.1", "--block", "512", "--sample-rate", "48000",
                                      "--save-state", state.getFullPathName() };
        if (c.offline)
            arguments.add ("--offline");

        const auto run = runHost (arguments);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const auto v = probeValues (state.loadFileAsString());

        EXPECT_EQ (v["context"], "Kick");
        EXPECT_EQ (v["rate"], "48000");
        EXPECT_EQ (v["block"], "512");
        EXPECT_EQ (v["renders"], "10"); // 4800 samples in blocks of 512
        EXPECT_EQ (v["firstSamples"], "120000");
        EXPECT_EQ (v["firstSeconds"], "2.500000");
        EXPECT_EQ (v["firstTempo"], "93.500000");
        EXPECT_NEAR (v["firstPpq"].getDoubleValue(), 2.5 * 93.5 / 60.0, 1.0e-9);
        EXPECT_EQ (v["firstSignature"], "7/8");
        EXPECT_EQ (v["firstPlaying"], "1");
        EXPECT_EQ (v["lastSamples"], juce::String (120000 + 9 * 512));
        EXPECT_EQ (v["firstOffline"], c.offline ? "1" : "0");
        EXPECT_EQ (v["lastOffline"], c.offline ? "1" : "0");

        // Construction, prepare, state and context name run on the module's message thread,
        // render on the host's audio thread.
        for (const char* key : { "constructedOnMessageThread", "prepareOnMessageThread", "stateOnMessageThread", "contextOnMessageThread" })
            EXPECT_EQ (v[key], "1") << key;
        EXPECT_EQ (v["firstOnMessageThread"], "0");
    }
}

// velk_host's tempo map: quarter notes count on at the new tempo from where it changed, also when
// the change falls inside a block and when playing starts after it.
TEST (HostProgram, TheQuarterNotePositionFollowsTempoChanges)
{
    test::TempFolder temp;
    struct Case { const char* name; double start; juce::StringArray actions; double ppqAtStart, ppqAtEnd; };
    // 120 bpm to 1 s (2 quarter notes), then 60 bpm (1 per second); 2 s of output.
    const Case cases[] = {
        { "change while playing", 0.0, { "--at", "1:tempo=60" }, 0.0, 2.0 + 1.0 },
        { "change inside a block", 0.0, { "--at", "1.005:tempo=60" }, 0.0, 2.01 + 0.995 },
        { "two changes", 0.0, { "--at", "1:tempo=60", "--at", "1.5:tempo=240" }, 0.0, 2.0 + 0.5 + 0.5 * 4.0 },
        { "no change, late start", 10.0, {}, 20.0, 24.0 },
    };
    for (const auto& c : cases)
    {
        const auto state = temp / "ppq.txt";
        state.deleteFile();
        juce::StringArray arguments { "--component", componentsDir.getChildFile ("VelkProbe.component").getFullPathName(),
                                      "--tempo", "120", "--start", juce::String (c.start), "--length", "2", "--block", "480",
                                      "--sample-rate", "48000", "--offline", "--save-state", state.getFullPathName() };
        arguments.addArray (c.actions);
        const auto run = runHost (arguments);
        ASSERT_EQ (run.exitCode, 0) << c.name << run.output;
        const auto v = probeValues (state.loadFileAsString());
        EXPECT_NEAR (v["firstPpq"].getDoubleValue(), c.ppqAtStart, 1.0e-9) << c.name;
        // The last block lies after the last change, its distance to the end at the last tempo.
        const double lastTempo = c.actions.isEmpty() ? 120.0 : c.actions[c.actions.size() - 1].fromFirstOccurrenceOf ("tempo=", false, false).getDoubleValue();
        const double beforeEnd = (c.start + 2.0) - v["lastSamples"].getDoubleValue() / 48000.0;
        EXPECT_GT (beforeEnd, 0.0) << c.name;
        EXPECT_NEAR (v["lastPpq"].getDoubleValue(), c.ppqAtEnd - beforeEnd * lastTempo / 60.0, 1.0e-9) << c.name;
    }
}

TEST (ComponentExport, OneViewAtATime)
{
    // The processor has one active editor. A second view while the first exists would wrap the
    // same editor and delete it a second time when destroyed: the component refuses it, and makes
    // a view again once the first is gone.
    ComponentsFolder folder;
    auto created = createPlugin (referenceIdentifier ("Rfar"));
    ASSERT_NE (created.instance, nullptr) << created.error;
    auto& component = dynamic_cast<au::AudioUnitPluginInstance&> (*created.instance).getComponent();
    ASSERT_TRUE (component.hasView());

    auto* first = component.createView();
    ASSERT_NE (first, nullptr);
    auto* second = component.createView();
    EXPECT_EQ (second, nullptr); // (destroying both would free the editor twice: left alone)

    first->destroy();
    auto* again = component.createView();
    ASSERT_NE (again, nullptr);
    int width = 0, height = 0;
    again->getSize (width, height);
    EXPECT_EQ (width, 320);
    EXPECT_EQ (height, 120);
    again->destroy();
}

// A plug-in's own state change reaches the host's listeners as a change of the state outside the
// parameters, once per report, and not after the host instance is gone.
TEST (ComponentExport, AStateChangeOfThePlugInReachesTheHostsListeners)
{
    ComponentsFolder folder;
    auto [instance, error] = createPlugin (referenceIdentifier ("Prob"));
    ASSERT_NE (instance, nullptr) << error;

    struct Listener final : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
        {
            if (details.nonParameterStateChanged)
                changes.add (p);
        }
        juce::Array<juce::AudioProcessor*, juce::CriticalSection> changes;
    } listener;
    instance->addListener (&listener);

    struct Case { const char* note; int changes; };
    const Case cases[] = { { "quiet", 0 }, { "report 1", 1 }, { "report 2", 2 }, { "quiet again", 2 } };
    for (const auto& c : cases)
    {
        // The report is passed on before the state call returns: the component makes it on its
        // message thread, where it performs the call.
        instance->setStateInformation (c.note, (int) std::strlen (c.note));
        EXPECT_EQ (listener.changes.size(), c.changes) << c.note;
    }
    EXPECT_EQ (listener.changes.getFirst(), instance.get());
    instance->removeListener (&listener);
    instance.reset();
}

// The component's play head gives the host's quarter-note position, not one made from seconds and
// the current tempo (wrong once the tempo has changed earlier in the song), and moves it on
// through a block that the host instance cuts at the largest block.
TEST (ComponentExport, TheHostsQuarterNotePositionReachesTheProcessor)
{
    ComponentsFolder folder;
    auto [instance, error] = createPlugin (referenceIdentifier ("Prob"));
    ASSERT_NE (instance, nullptr) << error;

    class PpqPlayHead final : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override { return info; }
        PositionInfo info;
    } head;

    struct Case { const char* name; juce::Optional<double> hostPpq; double first, last; };
    const double tempo = 93.5, seconds = 2.5, step = 256 / sampleRate * tempo / 60.0;
    const Case cases[] = {
        // 120 bpm up to 2 s, then 93.5: the host is at 4 + 0.5 * 93.5 / 60 quarter notes.
        { "after a tempo change", 4.0 + 0.5 * tempo / 60.0, 4.0 + 0.5 * tempo / 60.0, 4.0 + 0.5 * tempo / 60.0 + step },
        { "at a far position", 1.0e6 + 0.25, 1.0e6 + 0.25, 1.0e6 + 0.25 + step },
        // A host that gives none: the constant-tempo guess from the seconds.
        { "without the host's position", {}, seconds * tempo / 60.0, (seconds + 256 / sampleRate) * tempo / 60.0 },
    };
    for (const auto& c : cases)
    {
        head.info = {};
        head.info.setTimeInSamples ((juce::int64) (seconds * sampleRate));
        head.info.setTimeInSeconds (seconds);
        head.info.setBpm (tempo);
        head.info.setIsPlaying (true);
        if (c.hostPpq)
            head.info.setPpqPosition (*c.hostPpq);

        instance->setPlayHead (&head);
        instance->prepareToPlay (sampleRate, 256);
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        instance->processBlock (buffer, midi);
        instance->releaseResources();

        juce::MemoryBlock state;
        instance->getStateInformation (state);
        const auto v = probeValues (state.toString());
        EXPECT_EQ (v["renders"], "2") << c.name;
        EXPECT_NEAR (v["firstPpq"].getDoubleValue(), c.first, 1.0e-6) << c.name;
        EXPECT_NEAR (v["lastPpq"].getDoubleValue(), c.last, 1.0e-6) << c.name;
    }
    instance->setPlayHead (nullptr);
}

TEST (ComponentExport, AnswersTheComponentInterfaceAndRefusesBadCalls)
{
    ComponentsFolder folder;
    au::ComponentEntry entry;
    ASSERT_TRUE (au::AudioUnitPluginFormat::findComponent (referenceIdentifier ("Prob"), entry));
    EXPECT_EQ (entry.factoryFunction, "Velk_EngineAUFactory");
    EXPECT_FALSE (entry.hasAra());

    // A factory refuses another interface version.
    juce::String error;
    auto instance = au::AudioUnitPluginFormat::createInstance (entry, sampleRate, blockSize, error);
    ASSERT_NE (instance, nullptr) << error;
    auto* handle = dlopen (entry.executable.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE (handle, nullptr);
    for (const char* name : { "Velk_EngineAUFactory", "JuceAUFactory" })
    {
        auto factory = reinterpret_cast<au::FactoryFunction> (dlsym (handle, name));
        ASSERT_NE (factory, nullptr) << name;
        EXPECT_EQ (factory (&entry.description, au::interfaceVersion + 1), nullptr) << name;

        auto* other = factory (&entry.description, au::interfaceVersion);
        ASSERT_NE (other, nullptr) << name;
        EXPECT_EQ (other->getInterfaceVersion(), au::interfaceVersion);
        other->destroy();
    }
    dlclose (handle);

    auto& plugin = dynamic_cast<au::AudioUnitPluginInstance&> (*instance);
    auto& component = plugin.getComponent();
    EXPECT_EQ (plugin.getName(), "Velk Probe");
    EXPECT_EQ (plugin.getTailLengthSeconds(), 1.5);
    EXPECT_FALSE (plugin.hasEditor());
    EXPECT_EQ (plugin.createEditorIfNeeded(), nullptr);
    EXPECT_EQ (component.createView(), nullptr);

    // Render before initialise, too many frames, bad initialise values, channel changes while
    // initialised: refused with a status.
    float left[8] = {}, right[8] = {};
    float* outputs[] = { left, right };
    const float* inputs[] = { left, right };
    au::TimelineInfo timeline;
    EXPECT_EQ (component.render (timeline, inputs, outputs, 8), au::statusNotInitialised);
    EXPECT_EQ (component.initialise (0.0, 512), au::statusBadValue);
    EXPECT_EQ (component.initialise (sampleRate, 0), au::statusBadValue);
    EXPECT_FALSE (component.supportsChannels (2, 6));
    EXPECT_EQ (component.setChannels (3, 2), au::statusBadValue);
    EXPECT_TRUE (component.supportsChannels (1, 1));
    ASSERT_EQ (component.setChannels (2, 2), au::statusOk);
    ASSERT_EQ (component.initialise (sampleRate, 4), au::statusOk);
    EXPECT_EQ (component.render (timeline, inputs, outputs, 8), au::statusTooManyFrames);
    EXPECT_EQ (component.setChannels (1, 1), au::statusFailed);
    left[0] = 1.0f;
    EXPECT_EQ (component.render (timeline, inputs, outputs, 4), au::statusOk);
    EXPECT_EQ (left[0], 0.5f);
    component.uninitialise();

    // Latency reaches the host instance once it is prepared.
    plugin.prepareToPlay (sampleRate, blockSize);
    EXPECT_EQ (plugin.getLatencySamples(), 64);

    // State: class-info entries other than the processor's are ignored; without it, refused.
    au::ClassInfoEntry other { "other", "x", 1 };
    EXPECT_EQ (component.setClassInfo (&other, 1), au::statusBadValue);
    EXPECT_EQ (component.setClassInfo (nullptr, 3), au::statusBadValue);
    const char note[] = "remember me";
    plugin.setStateInformation (note, (int) std::strlen (note));
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    EXPECT_EQ (probeValues (state.toString())["note"], "remember me");
    plugin.releaseResources();

    // Unknown properties and a missing size are refused.
    std::uint32_t size = 8;
    void* value = nullptr;
    EXPECT_EQ (component.getProperty (0x12345678, au::scopeGlobal, 0, &value, &size), au::statusUnknownProperty);
    EXPECT_EQ (component.getProperty (au::propertyAraFactory, au::scopeGlobal, 0, &value, nullptr), au::statusBadSize);
    EXPECT_EQ (component.getProperty (au::propertyAraFactory, au::scopeGlobal, 0, &value, &size), au::statusUnknownProperty);
}

//==============================================================================
namespace
{
// The Components folder of the test program's own home, the one that the engine's format searches.
// What a test puts there goes with this object, also when the test stops early.
struct HomeComponents
{
    HomeComponents() { folder.createDirectory(); }

    ~HomeComponents()
    {
        for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
            item.deleteRecursively();
    }

    const juce::File folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                  .getChildFile ("Library/Audio/Plug-Ins/Components");
};

// An engine state in its byte form whose slot names its plug-in by `file`, with the plug-in's own
// state, optionally an archive, and one clip of `take` from 0.1 s to 0.4 s.
juce::MemoryBlock engineState (const juce::String& file, const juce::String& pluginState, bool withArchive, const juce::File& take)
{
    juce::XmlElement root ("DUROVIZI");
    root.setAttribute ("version", 1);
    root.setAttribute ("trackIndex", 0);

    auto* slot = root.createNewChildElement ("SLOT");
    slot->setAttribute ("index", 0);
    juce::PluginDescription description;
    description.name = description.descriptiveName = "VelkReference";
    description.pluginFormatName = "AudioUnit";
    description.category = "Effect";
    description.manufacturerName = "Velk";
    description.fileOrIdentifier = file;
    description.numInputChannels = description.numOutputChannels = 2;
    description.hasARAExtension = true;
    slot->addChildElement (description.createXml().release());
    slot->createNewChildElement ("PLUGINSTATE")->addTextElement (juce::MemoryBlock (pluginState.toRawUTF8(), pluginState.getNumBytesAsUTF8()).toBase64Encoding());

    if (withArchive)
    {
        auto* archive = slot->createNewChildElement ("ARAARCHIVE");
        archive->setAttribute ("archiveId", "org.velk.reference.ara.archive.1");
        auto* source = archive->createNewChildElement ("SOURCE");
        source->setAttribute ("id", "0123456789abcdef-13230");
        source->setAttribute ("file", take.getFullPathName());
        source->setAttribute ("modification", "mod:0123456789abcdef-13230@0a1b2c3d");
        archive->createNewChildElement ("DATA")->addTextElement (juce::MemoryBlock ("archive bytes", 13).toBase64Encoding());
    }

    auto* clip = root.createNewChildElement ("CLIPS")->createNewChildElement ("CLIP");
    clip->setAttribute ("id", "live:1");
    clip->setAttribute ("file", take.getFullPathName());
    clip->setAttribute ("start", 0.1);
    clip->setAttribute ("offset", 0.0);
    clip->setAttribute ("duration", 0.3);
    clip->setAttribute ("durationInFile", 0.3);
    clip->setAttribute ("gainDb", 0.0);

    juce::MemoryBlock bytes;
    juce::AudioProcessor::copyXmlToBinary (root, bytes);
    return bytes;
}

au::ReadinessRecord readinessOf (juce::AudioPluginInstance& plugin)
{
    au::ReadinessRecord record;
    auto size = (std::uint32_t) sizeof (record);
    dynamic_cast<au::AudioUnitPluginInstance&> (plugin).getComponent().getProperty (au::propertyReadiness, au::scopeGlobal, 0, &record, &size);
    return record;
}
}

// A bundle's path is read for the description of its component only; the component is then found
// among the installed bundles as an identifier is, so no path makes the host load code from outside
// the folders it searches. The bundle outside carries the reference plug-in's Info.plist and an
// executable whose loading leaves a mark; it is named by its path, through a link in the Components
// folder and through "..". While no installed bundle has its description it is not found, and a
// state that names it, restored through the engine, fails its slot and keeps the state for a later
// save; once the reference plug-in is installed, every such state plays the installed one.
TEST (AudioUnitFormat, ABundlePathIsReadForItsDescriptionAndCodeComesOnlyFromInstalledBundles)
{
    test::TempFolder temp;
    HomeComponents home;
    const juce::File engineBundle { VELK_ENGINE_BUNDLE };
    ComponentsFolder engineFolder (engineBundle.getParentDirectory());

    const auto outside = temp / "Elsewhere/VelkReference.component";
    const auto executable = outside.getChildFile ("Contents/x86_64-linux/VelkReference");
    ASSERT_TRUE (executable.getParentDirectory().createDirectory());
    ASSERT_TRUE (componentsDir.getChildFile ("VelkReference.component/Contents/Info.plist").copyFileTo (outside.getChildFile ("Contents/Info.plist")));
    ASSERT_TRUE (juce::File (VELK_LOAD_MARK_MODULE).copyFileTo (executable));
    const auto mark = executable.getSiblingFile ("VelkReference.loaded");

    ASSERT_TRUE (outside.getParentDirectory().createSymbolicLink (home.folder.getChildFile ("Elsewhere"), false));
    juce::String upToRoot;
    for (auto f = home.folder; f != f.getParentDirectory(); f = f.getParentDirectory())
        upToRoot << "../";

    struct Form { const char* name; juce::String path; };
    const Form forms[] = {
        { "its path", outside.getFullPathName() },
        { "through a link in the Components folder", home.folder.getFullPathName() + "/Elsewhere/VelkReference.component" },
        { "through ..", home.folder.getFullPathName() + "/" + upToRoot + outside.getFullPathName().substring (1) },
    };
    for (const auto& form : forms)
        ASSERT_TRUE (juce::File (form.path).getChildFile ("Contents/Info.plist").existsAsFile()) << form.path;

    const auto take = writeTestFile (temp / "take.wav", 22050);
    const juce::String pluginState = "<VelkReference gain=\"0.5\" context=\"\" ara=\"\"/>";

    for (const auto& form : forms)
    {
        SCOPED_TRACE (form.name);
        auto created = createPlugin (form.path);
        EXPECT_EQ (created.instance, nullptr);
        EXPECT_TRUE (created.error.contains ("No Audio Unit component found for " + form.path)) << created.error;

        auto engine = createPlugin (engineBundle.getFullPathName());
        ASSERT_NE (engine.instance, nullptr) << engine.error;
        const auto state = engineState (form.path, pluginState, true, take.file);
        engine.instance->setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_TRUE (test::pumpUntil ([&] { return readinessOf (*engine.instance).state == au::readinessFailed; }, 20000));
        juce::MemoryBlock saved;
        engine.instance->getStateInformation (saved);
        EXPECT_EQ (saved, state) << "the slot lost the state's plug-in state or archives";
        EXPECT_FALSE (mark.exists()) << "the bundle's code ran";
    }

    // Installed: the state by identifier, by the installed bundle's path and by every path to the
    // bundle outside plays the same: the installed reference, playing the clip.
    const auto installed = home.folder.getChildFile ("VelkReference.component");
    ASSERT_TRUE (componentsDir.getChildFile ("VelkReference.component").copyDirectoryTo (installed));

    const auto render = [&] (const juce::String& file, const juce::File& out)
    {
        const auto stateFile = temp / "state.bin";
        const auto state = engineState (file, pluginState, false, take.file);
        EXPECT_TRUE (stateFile.replaceWithData (state.getData(), state.getSize()));
        return runHost ({ "--component", engineBundle.getFullPathName(), "--load-state", stateFile.getFullPathName(),
                          "--length", "0.5", "--offline", "--output", out.getFullPathName() });
    };

    const auto expected = temp / "by identifier.wav";
    const auto byIdentifier = render (referenceIdentifier ("Rfar"), expected);
    ASSERT_EQ (byIdentifier.exitCode, 0) << byIdentifier.output;
    const auto played = readWav (expected);
    ASSERT_EQ (played.getNumSamples(), 22050);
    EXPECT_GT (played.getMagnitude (0, 4410, 13230), 0.2f);
    juce::MemoryBlock expectedBytes;
    ASSERT_TRUE (expected.loadFileAsData (expectedBytes));

    juce::StringArray paths { installed.getFullPathName() };
    for (const auto& form : forms)
        paths.add (form.path);

    for (const auto& path : paths)
    {
        SCOPED_TRACE (path);
        auto created = createPlugin (path);
        ASSERT_NE (created.instance, nullptr) << created.error;
        EXPECT_EQ (dynamic_cast<au::AudioUnitPluginInstance&> (*created.instance).getEntry().bundle, installed);
        created.instance.reset();

        const auto out = temp / "by path.wav";
        const auto run = render (path, out);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        juce::MemoryBlock bytes;
        ASSERT_TRUE (out.loadFileAsData (bytes));
        EXPECT_TRUE (bytes == expectedBytes) << "the output differs from the state by identifier";
        EXPECT_FALSE (mark.exists()) << "the bundle's code ran";
    }
}

// An added folder is searched after the user's Components folder unless it is asked to come
// first: with a bundle of one description installed and another in the added folder, the
// description, by identifier or by either bundle's path, finds the installed one or the added one.
TEST (AudioUnitFormat, AnAddedFolderIsSearchedAfterTheStandardFoldersOrFirst)
{
    using Order = au::AudioUnitPluginFormat::SearchOrder;
    test::TempFolder temp;
    HomeComponents home;
    const auto installed = home.folder.getChildFile ("VelkProbe.component");
    const auto added = temp / "Added/VelkProbe.component";
    for (const auto& copy : { installed, added })
        ASSERT_TRUE (componentsDir.getChildFile ("VelkProbe.component").copyDirectoryTo (copy));

    struct Case { const char* name; Order order; juce::File found; };
    const Case cases[] = {
        { "after", Order::afterStandardFolders, installed },
        { "first", Order::beforeStandardFolders, added },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const ComponentsFolder folder (added.getParentDirectory(), c.order);
        for (const auto& named : { referenceIdentifier ("Prob"), installed.getFullPathName(), added.getFullPathName() })
        {
            au::ComponentEntry entry;
            ASSERT_TRUE (au::AudioUnitPluginFormat::findComponent (named, entry)) << named;
            EXPECT_EQ (entry.bundle, c.found) << named;
        }
    }
}

// The host program runs the bundle that it is given by path, also where a bundle of the same
// description is installed: the installed copy of the probe and a copy elsewhere (a build's, say),
// each named by its path, plainly, through ".." or twice (through a link, then plainly), play their
// own code (the probe's state names the file it runs from) and the host says which bundle it
// loaded, by its real path. Where the description finds another bundle first (one of a bundle named
// earlier in the run), the host stops before loading anything of the one named, and names the
// bundle it found.
TEST (HostProgram, RunsTheBundleNamedByItsPathOrStopsAndNamesTheOneItFound)
{
    test::TempFolder temp;
    HomeComponents home;
    const auto installed = home.folder.getChildFile ("VelkProbe.component");
    const auto build = temp / "Build/VelkProbe.component";
    for (const auto& copy : { installed, build })
        ASSERT_TRUE (componentsDir.getChildFile ("VelkProbe.component").copyDirectoryTo (copy));
    ASSERT_TRUE (build.getParentDirectory().createSymbolicLink (temp / "Link", false));

    const auto real = [] (const juce::File& f) { return juce::String (std::filesystem::canonical (f.getFullPathName().toStdString()).string()); };
    const auto executableOf = [] (const juce::File& bundle) { return bundle.getChildFile ("Contents/x86_64-linux/VelkProbe"); };

    // A linked folder, Up -> Deep/inner, and a copy in Deep: "Up/../VelkProbe.component" names that
    // copy for the system. Where the text drops "Up/.." stands a bundle whose code must never run.
    const auto deep = temp / "Deep/VelkProbe.component";
    const auto textual = temp / "VelkProbe.component";
    for (const auto& copy : { deep, textual })
        ASSERT_TRUE (componentsDir.getChildFile ("VelkProbe.component").copyDirectoryTo (copy));
    ASSERT_TRUE (executableOf (textual).deleteFile());
    ASSERT_TRUE (juce::File (VELK_LOAD_MARK_MODULE).copyFileTo (executableOf (textual)));
    ASSERT_TRUE ((temp / "Deep/inner").createDirectory());
    ASSERT_TRUE ((temp / "Deep/inner").createSymbolicLink (temp / "Up", false));

    struct Case { const char* name; juce::StringArray paths; juce::File runs; };
    const Case cases[] = {
        { "the installed copy", { installed.getFullPathName() }, installed },
        { "the copy elsewhere", { build.getFullPathName() }, build },
        { "the copy elsewhere through ..", { (temp / "Build").getFullPathName() + "/../Build/VelkProbe.component" }, build },
        { "the copy elsewhere twice, first through a link", { (temp / "Link/VelkProbe.component").getFullPathName(), build.getFullPathName() }, build },
        { "a copy through .. after a linked folder", { (temp / "Up").getFullPathName() + "/../VelkProbe.component" }, deep },
        { "the same, relative to the working folder", { "Up/../VelkProbe.component" }, deep },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::StringArray arguments { "--length", "0.01", "--offline" };
        for (int i = 0; i < c.paths.size(); ++i)
            arguments.addArray ({ "--component", c.paths[i], "--save-state", (temp / ("state" + juce::String (i) + ".txt")).getFullPathName() });
        const auto run = runHost (arguments, temp.get());
        ASSERT_EQ (run.exitCode, 0) << run.output;

        EXPECT_TRUE (juce::StringArray::fromLines (run.output).contains ("loaded Velk Probe from " + real (c.runs))) << run.output;
        for (int i = 0; i < c.paths.size(); ++i)
        {
            const auto module = probeValues ((temp / ("state" + juce::String (i) + ".txt")).loadFileAsString())["module"];
            ASSERT_TRUE (module.isNotEmpty()) << "instance " << i + 1;
            EXPECT_EQ (real (module), real (executableOf (c.runs))) << "instance " << i + 1;
        }
    }

    // A second bundle of the description, named after the first in one run: the first one's folder
    // is searched before its own. Its executable leaves a mark if it is ever loaded.
    const auto second = temp / "Other build/VelkProbe.component";
    ASSERT_TRUE (componentsDir.getChildFile ("VelkProbe.component").copyDirectoryTo (second));
    ASSERT_TRUE (executableOf (second).deleteFile());
    ASSERT_TRUE (juce::File (VELK_LOAD_MARK_MODULE).copyFileTo (executableOf (second)));

    const auto run = runHost ({ "--component", build.getFullPathName(), "--component", second.getFullPathName(),
                                "--length", "0.01", "--offline" });
    EXPECT_EQ (run.exitCode, 1) << run.output;
    EXPECT_TRUE (run.output.contains ("loaded Velk Probe from " + real (build))) << run.output;
    EXPECT_TRUE (run.output.contains ("velk_host: could not load " + second.getFullPathName()
                                      + ": another bundle of its description is found first, " + real (build))) << run.output;
    EXPECT_FALSE (executableOf (second).getSiblingFile ("VelkProbe.loaded").exists()) << "the second bundle's code ran";
    EXPECT_FALSE (executableOf (textual).getSiblingFile ("VelkProbe.loaded").exists()) << "the bundle at the path's text ran";
}

// The reference plug-in reads the state that a host hands it through the XML guard: a document
// type (whose entities the framework would expand without end), text that is not UTF-8, deep
// nesting or another root leave its state as it was; its own state applies. Each runs in the host
// program, so that a crash is a failed case.
TEST (HostProgram, TheReferencePlugInAppliesOnlyItsOwnStateThroughTheXmlGuard)
{
    test::TempFolder temp;
    const auto defaultState = temp / "default.bin";
    const auto first = runHostBriefly ("VelkReferencePlain.component", { "--save-state", defaultState.getFullPathName() });
    ASSERT_EQ (first.exitCode, 0) << first.output;
    const auto own = defaultState.loadFileAsString();
    ASSERT_TRUE (own.contains ("gain=\"1.0\"")) << own;
    const auto halved = own.replace ("gain=\"1.0\"", "gain=\"0.5\"");

    struct Case { const char* name; std::string bytes; bool applies; };
    const Case cases[] = {
        { "its own state", halved.toStdString(), true },
        { "a self-referencing entity", "<!DOCTYPE VelkReference [<!ENTITY a \"&a;\">]><VelkReference gain=\"&a;\" context=\"\" ara=\"\"/>", false },
        { "an entity", "<!DOCTYPE VelkReference [<!ENTITY g \"0.5\">]><VelkReference gain=\"&g;\" context=\"\" ara=\"\"/>", false },
        { "a document type", "<!DOCTYPE VelkReference><VelkReference gain=\"0.5\" context=\"\" ara=\"\"/>", false },
        { "not UTF-8", "<VelkReference gain=\"0.5\" context=\"\xff\xfe\" ara=\"\"/>", false },
        { "deep nesting", "<VelkReference gain=\"0.5\" context=\"\" ara=\"\">" + juce::String::repeatedString ("<a>", 200000).toStdString(), false },
        { "another root", "<Other gain=\"0.5\"/>", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto input = temp / "input.bin";
        const auto output = temp / "output.bin";
        ASSERT_TRUE (input.replaceWithData (c.bytes.data(), c.bytes.size()));
        const auto run = runHostBriefly ("VelkReferencePlain.component", { "--load-state", input.getFullPathName(),
                                                                           "--save-state", output.getFullPathName() });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_EQ (output.loadFileAsString(), c.applies ? halved : own);
    }
}

// The input file is opened only when it is a regular file: a FIFO does not block the host. An output
// file that cannot be written whole (here a file-size limit that the host inherits makes its writes
// fail as on a full disk) is a failure, and an earlier file stays as it was.
TEST (HostProgram, ReadsOnlyRegularInputFilesAndReportsAnOutputItCannotWrite)
{
    using test::SpecialFile;
    test::TempFolder temp;

    for (const auto kind : { SpecialFile::fifo, SpecialFile::linkToZero, SpecialFile::folder })
    {
        SCOPED_TRACE (test::describe (kind));
        const auto file = temp / "input.wav";
        ASSERT_TRUE (test::makeSpecialFile (file, kind));
        HostRun run;
        EXPECT_TRUE (test::returnsWithin (30000, [&] {
            run = runHostBriefly ("VelkReferencePlain.component", { "--input", file.getFullPathName() });
        }, { file })) << "the host blocked on the input file";
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.output.contains ("cannot read the input file")) << run.output;
        file.deleteRecursively();
    }

    for (const char* before : { "an earlier output", static_cast<const char*> (nullptr) })
    {
        SCOPED_TRACE (before != nullptr ? before : "no earlier output");
        const auto file = temp / "output.wav";
        file.deleteFile();
        if (before != nullptr)
        {
            ASSERT_TRUE (file.replaceWithText (before));
        }

        HostRun run;
        {
            test::FileSizeLimit full (8);
            run = runHostBriefly ("VelkReferencePlain.component", { "--output", file.getFullPathName() });
        }
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.output.contains ("cannot write the output file")) << run.output;
        if (before != nullptr)
        {
            EXPECT_EQ (file.loadFileAsString(), juce::String (before));
        }
        else
        {
            EXPECT_FALSE (file.exists());
        }
        EXPECT_TRUE (temp.get().findChildFiles (juce::File::findFilesAndDirectories, false, ".*").isEmpty()) << "a temporary file was left";
    }

    // Without the limit the same run writes the whole output.
    const auto file = temp / "output.wav";
    const auto run = runHostBriefly ("VelkReferencePlain.component", { "--output", file.getFullPathName() });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (readWav (file).getNumSamples(), 4410);
}
