#include "AraTestSupport.h"
#include "AllocationCounter.h"
#include "AraPluginHosting.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velk::test::ara;
using durovizi::SharedDocument;
using velk::ara::reference::Options;
using velk::ara::reference::ReferencePlugIn;

namespace
{
// One shared document, one stand-in slot and one bound plug-in instance playing a real WAV file.
struct RenderFixture
{
    explicit RenderFixture (Options options = {})
        : plugin (options)
    {
        // The pre-incremented counter gives each fixture its own document key, and the factory is
        // built from the same options as the plug-in, so both sides agree on features such as time
        // stretch.
        document = SharedDocument::create ("render-" + juce::String (++counter), referenceFactory (options));
        participant = std::make_unique<StandInParticipant> (document, "aaaaaaaa");
        // Every role is both known and assigned. record is null when the binding is refused, so
        // tests that need it assert on it first, and handle then wraps the null record.
        record = plugin.bindToDocumentController (participant->dc_().getRef(), velk::ara::instanceRolesAll, velk::ara::instanceRolesAll);
        handle = velk::ara::host::PlugInExtensionInstanceHandle (record);
    }

    ~RenderFixture()
    {
        // The slot goes first. The remaining members are then destroyed in reverse declaration
        // order: handle, record, document and, last, plugin.
        participant.reset();
    }

    velk::ara::host::PlaybackRegion& play (const juce::File& file, const velk::ara::PlaybackRegionProperties& p)
    {
        auto* entry = participant->use (file);
        EXPECT_NE (entry, nullptr);
        auto& region = participant->addRegion (*entry, p);
        // The region must be registered with the playback renderer as well as added to the slot's
        // model; otherwise process does not play it.
        handle.getPlaybackRendererInterface().addPlaybackRegion (region.getPluginRef());
        return region;
    }

    // Renders [from, from + frames) in blocks of blockSize into one buffer per output channel.
    std::vector<std::vector<float>> render (juce::int64 from, int frames, int channels = 2, int blockSize = 512)
    {
        // Frames start at 9.0 rather than 0, so a frame that process never wrote fails comparisons
        // against both source samples and silence.
        std::vector<std::vector<float>> out ((size_t) channels, std::vector<float> ((size_t) frames, 9.0f));
        std::vector<float*> pointers ((size_t) channels);
        for (int done = 0; done < frames; done += blockSize)
        {
            // The last block is shortened to fit: 12000 frames in blocks of 512 give 23 full
            // blocks (11776 frames) and a final block of 224.
            const auto n = std::min (blockSize, frames - done);
            for (int c = 0; c < channels; ++c)
                pointers[(size_t) c] = out[(size_t) c].data() + done;
            // The fourth argument is the block's timeline sample position and the fifth marks the
            // transport as playing; the stopped case in the first test passes false and expects
            // silence.
            plugin.process (pointers.data(), channels, n, from + done, true);
        }
        return out;
    }

    static inline int counter = 0;
    ReferencePlugIn plugin;   // declared first: outlives the document it is bound to... see destructor
    std::shared_ptr<SharedDocument> document;
    std::unique_ptr<StandInParticipant> participant;
    const velk::ara::PlugInExtensionInstance* record = nullptr;
    velk::ara::host::PlugInExtensionInstanceHandle handle;
};

velk::ara::PlaybackRegionProperties region (double modStart, double modDur, double playStart, double playDur, bool stretch = false)
{
    velk::ara::PlaybackRegionProperties p;
    // The timestretch flag only asks for stretching; whether it takes effect depends on the
    // factory's acceptsTimeStretch option.
    p.transformationFlags = stretch ? velk::ara::playbackTransformationTimestretch : velk::ara::playbackTransformationNone;
    p.startInModificationTime = modStart;
    p.durationInModificationTime = modDur;
    p.startInPlaybackTime = playStart;
    p.durationInPlaybackTime = playDur;
    return p;
}
}

TEST (ReferenceAra, RendersARegionSampleExactlyAtItsPlaybackTime)
{
    velk::test::TempFolder folder;
    const auto file = folder / "take.wav";
    // One second of mono ramp at 44100 Hz; both output channels are compared against channel 0 of
    // this file.
    ASSERT_TRUE (writeWav (file, 44100, 1, 44100, rampValue));

    RenderFixture f;
    ASSERT_NE (f.record, nullptr);
    f.plugin.prepare (44100, 512);
    // Half a second into the file, a quarter of a second long, at 1 s on the timeline.
    f.play (file, region (0.5, 0.25, 1.0, 0.25));

    // The region covers timeline frames 44100 to 55124 (1.0 s plus 0.25 s), playing file frames
    // from 22050. Rendering 12000 frames from 43400 ends at 55399, so it brackets the region with
    // 700 silent frames before and 275 after; output index 700 is the region's first sample.
    const juce::int64 from = 44100 - 700;
    const auto out = f.render (from, 12000);
    size_t wrong = 0;
    for (int i = 0; i < 12000; ++i)
    {
        const auto t = from + i;
        const float expected = (t >= 44100 && t < 44100 + 11025) ? rampValue (0, 22050 + (t - 44100)) : 0.0f;
        wrong += out[0][(size_t) i] != expected || out[1][(size_t) i] != expected;
    }
    EXPECT_EQ (wrong, 0u);
    EXPECT_EQ (out[0][700], rampValue (0, 22050));
    EXPECT_EQ (out[0][699], 0.0f);

    // Stopped: silence.
    float left[64], right[64];
    float* pointers[] = { left, right };
    // Playing is false here, so the block at the region's first frame must be silent.
    f.plugin.process (pointers, 2, 64, 44100, false);
    EXPECT_EQ (left[0], 0.0f);

    // The render path allocates nothing.
    velk::test::ScopedAllocationCounter allocations;
    f.plugin.process (pointers, 2, 64, 44100, true);
    EXPECT_EQ (allocations.count(), 0u);
    EXPECT_EQ (left[0], rampValue (0, 22050));
}

TEST (ReferenceAra, PlaysAFileReplacedWithMoreChannelsAsTheSourceItWasMadeFrom)
{
    // A mono take is analysed, then overwritten at the same path by an 8-channel file. The source
    // stays mono (its fingerprint is cached by path), so the plug-in keeps one buffer per read; the
    // reader it opens when the take is first played must fill that one buffer from the new file's
    // first channel and touch nothing beyond it.
    velk::test::TempFolder folder;
    const auto file = folder / "take.wav";
    ASSERT_TRUE (writeWav (file, 44100, 1, 44100, rampValue));

    RenderFixture f;
    f.plugin.prepare (44100, 512);
    auto* entry = f.participant->use (file);
    ASSERT_NE (entry, nullptr);
    const auto dcRef = f.participant->dc_().getRef();
    // Waiting for exactly one completed analysis ensures the mono source is fully established
    // before its file is overwritten.
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return velk::ara::reference::getCompletedAnalyses (dcRef) == 1; }, 20000));

    const auto replaced = [] (int channel, juce::int64 frame) { return 0.5f * rampValue (0, frame) + 0.125f * (float) channel; };
    ASSERT_TRUE (writeWav (file, 44100, 8, 44100, replaced));
    // use returns the same entry for the overwritten path, so the region below plays the mono
    // source even though the file now has eight channels.
    ASSERT_EQ (f.participant->use (file), entry);

    auto& r = f.participant->addRegion (*entry, region (0.0, 0.5, 0.0, 0.5));
    f.handle.getPlaybackRendererInterface().addPlaybackRegion (r.getPluginRef());
    // The region spans 0.5 s, which is 22050 frames; the extra 512 frames after it must be
    // silence.
    const auto out = f.render (0, 22050 + 512);

    size_t wrong = 0;
    for (int i = 0; i < 22050 + 512; ++i)
    {
        // replaced (0, i) is half the ramp with no channel offset, so any sample taken from
        // another channel of the new file gives a mismatch.
        const float expected = i < 22050 ? replaced (0, i) : 0.0f;
        wrong += out[0][(size_t) i] != expected || out[1][(size_t) i] != expected;
    }
    EXPECT_EQ (wrong, 0u);
}

TEST (ReferenceAra, TimeStretchOnlyWhenTheFactoryAcceptsIt)
{
    velk::test::TempFolder folder;
    const auto file = folder / "ramp.wav";
    // A straight line: linear resampling reproduces it exactly between the samples.
    ASSERT_TRUE (writeWav (file, 1000, 1, 1000, [] (int, juce::int64 i) { return (float) i / 1000.0f; }));

    struct Case { bool accepts; double expectedEnd; };
    // 0.2 s of file (frames 100 to 299 at 1000 Hz) is placed over 0.4 s of timeline. When the
    // factory accepts stretching, the region lasts 400 frames at half speed. Otherwise it plays
    // its source at normal speed and ends after 200 frames.
    for (const auto& c : { Case { true, 0.4 }, Case { false, 0.2 } })
    {
        Options options;
        options.acceptsTimeStretch = c.accepts;
        RenderFixture f (options);
        f.plugin.prepare (1000, 64);
        // 0.2 s of the file from 0.1 s, played over 0.4 s from 0 s: half speed when stretched.
        f.play (file, region (0.1, 0.2, 0.0, 0.4, true));
        const auto out = f.render (0, 600, 1, 64);

        // lround keeps the index exact despite rounding error in the product, giving 400 or 200.
        const auto end = (int) std::lround (c.expectedEnd * 1000);
        EXPECT_NE (out[0][(size_t) end - 1], 0.0f) << c.accepts;
        EXPECT_EQ (out[0][(size_t) end], 0.0f) << c.accepts;
        for (int i : { 0, 10, 101, 199 })
        {
            // Worked values: with stretching, output 101 reads source position 150.5, which is
            // 0.1505 on the line; without stretching, output 199 reads source frame 299, which is
            // 0.299.
            const double source = 100 + (c.accepts ? i * 0.5 : i);
            EXPECT_NEAR (out[0][(size_t) i], source / 1000.0, 1e-6) << c.accepts << " at " << i;
        }
    }
}

TEST (ReferenceAra, EditsChangeTheOutputAndAreReportedAsDocumentData)
{
    velk::test::TempFolder folder;
    const auto file = folder / "gain.wav";
    ASSERT_TRUE (writeWav (file, 44100, 2, 10000, rampValue));
    RenderFixture f;
    f.plugin.prepare (44100, 256);
    f.play (file, region (0.0, 0.2, 0.0, 0.2));
    const auto fingerprint = f.document->fingerprintFor (file);

    // Flushing pending notifications first means the count taken next excludes changes caused by
    // adding the region.
    f.participant->dc_().notifyModelUpdates();
    const auto before = f.participant->dataChanges;
    ASSERT_TRUE (f.participant->setEdit (fingerprint, 0.5f, true));
    // The edit is reported only when model updates are notified, not when setEdit returns.
    f.participant->dc_().notifyModelUpdates();
    EXPECT_GT (f.participant->dataChanges, before);
    const auto after = f.participant->dataChanges;
    f.participant->dc_().notifyModelUpdates();
    EXPECT_EQ (f.participant->dataChanges, after) << "reported once";

    const auto out = f.render (1000, 256);
    // With this edit, each output channel is the matching file channel at minus half its level.
    EXPECT_EQ (out[0][0], -0.5f * rampValue (0, 1000));
    EXPECT_EQ (out[1][0], -0.5f * rampValue (1, 1000));

    // The instance's state reaches every modification that it plays.
    EXPECT_TRUE (f.plugin.setState ("edit * 2 0\n"));
    EXPECT_EQ (f.render (1000, 16)[0][0], 2.0f * rampValue (0, 1000));
    EXPECT_EQ (f.plugin.getState(), "edit * 2 0\n");
    EXPECT_FALSE (f.plugin.setState ("louder please"));
}

TEST (ReferenceAra, RolesFollowTheVariantAndTheBinding)
{
    {
        RenderFixture f;
        velk::ara::host::PlugInExtensionInstanceHandle h (f.record);
        EXPECT_TRUE (h.getPlaybackRendererInterface().isValid());
        EXPECT_TRUE (h.getEditorRendererInterface().isValid());
        auto view = h.createEditorView();
        ASSERT_NE (view, nullptr);

        // A second binding of the same instance, and a reference that names no document, fail.
        EXPECT_EQ (f.plugin.bindToDocumentController (f.participant->dc_().getRef(), 7, 7), nullptr);
        ReferencePlugIn stray;
        int notADocument = 0;
        // The reference must point to a real document controller; an arbitrary address yields no
        // binding.
        EXPECT_EQ (stray.bindToDocumentController (reinterpret_cast<velk::ara::DocumentControllerRef> (&notADocument), 7, 7), nullptr);

        velk::test::TempFolder folder;
        const auto file = folder / "v.wav";
        ASSERT_TRUE (writeWav (file, 44100, 1, 1000, rampValue));
        auto& r = f.play (file, region (0, 0.01, 0, 0.01));
        auto ref = r.getPluginRef();
        auto sequence = f.participant->sequence->getPluginRef();
        velk::ara::ViewSelection selection;
        selection.playbackRegionRefsCount = 1;
        selection.playbackRegionRefs = &ref;
        selection.regionSequenceRefsCount = 1;
        selection.regionSequenceRefs = &sequence;
        // The selection names one region and one sequence; the plug-in records the region count it
        // received.
        view->notifySelection (selection);
        EXPECT_EQ (f.plugin.getLastSelectionCount(), 1u);
        EXPECT_EQ (f.plugin.getPlaybackRegionCount(), 1u);
        h.getPlaybackRendererInterface().removePlaybackRegion (ref);
        EXPECT_EQ (f.plugin.getPlaybackRegionCount(), 0u);
    }

    Options noView;
    noView.offersEditorView = false;
    // Without an editor view, playback rendering is still offered.
    RenderFixture a (noView);
    velk::ara::host::PlugInExtensionInstanceHandle ha (a.record);
    EXPECT_TRUE (ha.getPlaybackRendererInterface().isValid());
    EXPECT_FALSE (ha.hasEditorView());
    EXPECT_EQ (ha.createEditorView(), nullptr);

    Options refusing;
    refusing.refusePlaybackRole = true;
    // When the playback role is refused, its interface on the handle is invalid.
    RenderFixture b (refusing);
    velk::ara::host::PlugInExtensionInstanceHandle hb (b.record);
    EXPECT_FALSE (hb.getPlaybackRendererInterface().isValid());
    hb.getPlaybackRendererInterface().addPlaybackRegion (nullptr);   // invalid handle: nothing happens

    // Only assigned roles are given.
    RenderFixture c;
    ReferencePlugIn second;
    // Only the playback renderer is assigned, so the editor renderer interface and the editor view
    // are missing even though the factory offers them.
    velk::ara::host::PlugInExtensionInstanceHandle hc (second.bindToDocumentController (c.participant->dc_().getRef(), 7,
                                                                                        velk::ara::instanceRolePlaybackRenderer));
    EXPECT_TRUE (hc.getPlaybackRendererInterface().isValid());
    EXPECT_FALSE (hc.getEditorRendererInterface().isValid());
    EXPECT_FALSE (hc.hasEditorView());
}

TEST (AraEditGuard, NestedGuardsMakeOneEditCycle)
{
    auto document = SharedDocument::create ("guard", referenceFactory());
    auto& dc = document->controller->getDocumentController();
    const auto before = velk::ara::reference::getEditCycles (dc.getRef());
    {
        velk::ara::host::EditGuard outer (dc);
        {
            velk::ara::host::EditGuard inner (dc);
            // Each guard adds one level of edit depth.
            EXPECT_EQ (dc.getEditDepth(), 2);
        }
        // Closing the inner guard does not end the edit cycle while the outer one is still open.
        EXPECT_EQ (velk::ara::reference::getEditCycles (dc.getRef()), before);
    }
    // The cycle is counted once, when the outermost guard closes and the depth returns to 0.
    EXPECT_EQ (velk::ara::reference::getEditCycles (dc.getRef()), before + 1);
    EXPECT_EQ (dc.getEditDepth(), 0);
}

namespace
{
// The smallest hosted instance: a plug-in format would make one per loaded plug-in.
class HostedInstance : public juce::AudioPluginInstance
{
public:
    // Each override is a no-op or returns a fixed value. The class offers no ARA interface, so the
    // factory request for it yields an empty wrapper and binding to it yields an invalid handle.
    const juce::String getName() const override { return "hosted"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
    void fillInPluginDescription (juce::PluginDescription&) const override {}
};

class HostedAraInstance : public HostedInstance, public velk::ara::host::AraHostedInstance
{
public:
    void requestARAFactory (std::function<void (velk::ara::host::FactoryWrapper)> done) override
    {
        // The module owns its factory; the wrapper keeps the module.
        done (velk::ara::host::FactoryWrapper (&factory, module));
    }

    const velk::ara::PlugInExtensionInstance* bindToDocumentController (velk::ara::DocumentControllerRef ref,
                                                                       velk::ara::InstanceRoles known,
                                                                       velk::ara::InstanceRoles assigned) override
    {
        // Forwarded to the embedded reference plug-in, so the binding rules tested above apply
        // here too.
        return plugin.bindToDocumentController (ref, known, assigned);
    }

    velk::ara::reference::ReferenceFactory factory;
    // The wrapper holds a copy of this pointer, so its use count rises above 1 while a wrapper
    // exists.
    std::shared_ptr<int> module = std::make_shared<int> (1);
    velk::ara::reference::ReferencePlugIn plugin;
};
}

TEST (AraPluginHosting, FactoryRequestAndBindingReachTheHostedPlugIn)
{
    HostedInstance plain;
    bool answered = false;
    velk::ara::host::FactoryWrapper none;
    velk::ara::host::createARAFactoryAsync (plain, [&] (velk::ara::host::FactoryWrapper f) { answered = true; none = f; });
    // The callback has not run yet, because the answer only arrives once the message loop is
    // pumped.
    EXPECT_FALSE (answered) << "answered later, on the message thread";
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return answered; }));
    // A plain instance with no ARA support is answered with an empty wrapper.
    EXPECT_FALSE (none);

    HostedAraInstance ara;
    velk::ara::host::FactoryWrapper factory;
    answered = false;
    velk::ara::host::createARAFactoryAsync (ara, [&] (velk::ara::host::FactoryWrapper f) { answered = true; factory = f; });
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return answered; }));
    ASSERT_TRUE (factory);
    // The wrapper points at the instance's own factory object, not at a copy.
    EXPECT_EQ (factory.get(), &ara.factory);
    EXPECT_GT (ara.module.use_count(), 1) << "the wrapper keeps the module";

    auto document = SharedDocument::create ("hosting", factory);
    ASSERT_NE (document, nullptr);
    auto bound = velk::ara::host::bindDocumentToPluginInstance (*document->controller, ara, 7, 7);
    EXPECT_TRUE (bound.getPlaybackRendererInterface().isValid());
    // Binding to an instance without ARA support gives an invalid handle instead of failing hard.
    EXPECT_FALSE (velk::ara::host::bindDocumentToPluginInstance (*document->controller, plain, 7, 7).isValid());
}
