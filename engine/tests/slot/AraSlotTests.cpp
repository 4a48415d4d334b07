// The ARA slot's road from creation to ready or failed, its binding, plug-in state, track info and
// teardown, and its audio path with the diagnostic timer, all through the reference ARA plug-in's
// bundles (and the ARA SDK's validating test plug-in) loaded by the "AudioUnit" format.
#include "AraSlot.h"
#include "AraTestSupport.h"

#include "AllocationCounter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

// The system-call watch of the test support; where it is not there yet, the allocation count
// alone guards the ring hit.
#if __has_include("SystemCallWatch.h")
 #include "SystemCallWatch.h"
 #define VELK_HAVE_SYSTEM_CALL_WATCH 1
#endif

#include <atomic>
#include <thread>

namespace durovizi
{
struct AraSlotTestAccess
{
    static SharedDocument* document (AraSlot& s) { return s.document.get(); }
    static void pluginCreated (AraSlot& s, std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
    {
        s.pluginCreated (std::move (instance), error);
    }
    static juce::AudioPluginInstance* instance (AraSlot& s) { return s.lanes[0].instance.get(); }
    static bool hasEditorView (AraSlot& s) { return s.editorView != nullptr; }
    static int blockSize (AraSlot& s) { return s.blockSize; }
    static bool lanePrepared (AraSlot& s) { return s.lanes[0].prepared; }
    static int workChannels (AraSlot& s) { return s.lanes[0].workBuffer.getNumChannels(); }
    static int workSamples (AraSlot& s) { return s.lanes[0].workBuffer.getNumSamples(); }
    static const std::vector<ClipInfo>& clips (AraSlot& s) { return s.clips; }
    static const juce::MemoryBlock& pendingPluginState (AraSlot& s) { return s.pendingPluginState; }
    static bool directRender (AraSlot& s) { return s.directRender; }
    static juce::SpinLock& renderLock (AraSlot& s) { return s.renderLock; }
    static RenderAhead& renderAhead (AraSlot& s) { return s.renderAhead; }
    static int renderedBlocks (AraSlot& s) { return s.renderedBlocks.load(); }
    static int busyBlocks (AraSlot& s) { return s.busyBlocks.load(); }
    static int skippedLanes (AraSlot& s) { return s.skippedLanes.load(); }
    static int activeCalls (AraSlot& s) { return s.activeCalls.load(); }
    static float peakPlugin (AraSlot& s) { return s.peakPlugin.load(); }
    static void makeArchiveDirty (AraSlot& s, std::uint32_t since)
    {
        s.archiveDirty = true;
        s.archiveDirtySince = since;
    }
    static bool archiveDirty (AraSlot& s) { return s.archiveDirty; }
    static void deactivated (AraSlot& s, const std::function<void()>& body)
    {
        const AraSlot::ScopedDeactivate deactivate (s);
        body();
    }
};
}

namespace
{
using durovizi::AraSlot;
using Access = durovizi::AraSlotTestAccess;
namespace ara = velk::test::ara;

juce::PluginDescription describe (const juce::String& identifier, const juce::String& name)
{
    velk::au::AudioUnitPluginFormat::addSearchFolder (juce::File (VELK_TEST_COMPONENTS_DIR));
    juce::PluginDescription d;
    d.pluginFormatName = "AudioUnit";
    d.fileOrIdentifier = identifier;
    d.name = name;
    return d;
}

juce::PluginDescription describe (const char* subtype) { return describe (ara::identifierOf (subtype), juce::String ("Ref ") + subtype); }

struct Counts
{
    int statusChanges = 0, documentChanges = 0, analysesReady = 0;
};

AraSlot::Callbacks callbacksCounting (Counts& counts, MusicalInfo info = {})
{
    AraSlot::Callbacks c;
    c.musicalInfo = [info] { return info; };
    c.statusChanged = [&counts] { ++counts.statusChanges; };
    c.documentChanged = [&counts] { ++counts.documentChanges; };
    c.analysisReady = [&counts] { ++counts.analysesReady; };
    return c;
}

bool settle (AraSlot& slot)
{
    return velk::test::pumpUntil ([&] { return slot.status.load() != AraSlot::loading; }, 20000);
}

std::unique_ptr<AraSlot> readySlot (const char* subtype, Counts& counts, MusicalInfo info = {})
{
    auto slot = std::make_unique<AraSlot> (describe (subtype), callbacksCounting (counts, info));
    EXPECT_TRUE (settle (*slot));
    EXPECT_EQ (slot->status.load(), AraSlot::ready) << slot->statusMessage;
    return slot;
}

juce::var model (AraSlot& slot)
{
    auto* instance = Access::instance (slot);
    return instance != nullptr ? ara::queryReference (*instance, "model") : juce::var();
}

juce::MemoryBlock bytes (const char* text) { return juce::MemoryBlock (text, std::strlen (text)); }

// Byte for byte; the framework's own comparison hands an empty block's null data to memcmp.
std::string textOf (const juce::MemoryBlock& block) { return std::string (static_cast<const char*> (block.getData()), block.getSize()); }

// A state that the reference plug-in accepts (and counts).
const char* const referenceState = "<VelkReference gain=\"0.5\" context=\"\" ara=\"\"/>";

// The switch file of direct rendering under the test home, removed again with the guard.
struct SwitchFile
{
    SwitchFile()
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("");
    }
    ~SwitchFile() { file.deleteFile(); }
    juce::File file = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Velk/sin-anticipado");
};

using Format = velk::au::AudioUnitPluginFormat;

// The format holds its answers to ARA factory requests, as a component hosted out of process
// answers whenever it gets to it, until the test releases them; the held answers count the requests.
struct HeldFactoryAnswers
{
    HeldFactoryAnswers() { Format::setFactoryAnswersHeld (true); }
    ~HeldFactoryAnswers()
    {
        Format::setFactoryAnswersHeld (false);
        Format::releaseFactoryAnswers();
    }
};

struct PlayHead final : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }

    void at (long long sample, bool playing, double rate = 48000)
    {
        info = PositionInfo();
        info.setIsPlaying (playing);
        info.setTimeInSamples (sample);
        info.setTimeInSeconds ((double) sample / rate);
        info.setPpqPosition ((double) sample / rate * 2.0);
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
    }

    PositionInfo info;
};

// A stereo 48 kHz file whose channels differ in every frame, as a clip from timeline 0.
ClipInfo clipOf (const juce::File& file, double seconds = 2.0)
{
    EXPECT_TRUE (ara::writeWav (file, 48000.0, 2, (juce::int64) (48000 * seconds) + 4800, ara::rampValue));
    ClipInfo clip;
    clip.id = "live:1";
    clip.file = file;
    clip.start = 0;
    clip.offset = 0;
    clip.duration = seconds;
    clip.durationInFile = seconds;
    clip.gainDb = 0;
    return clip;
}

//==============================================================================
// What the road to ready gives for each kind of plug-in. State, archives and clips handed over
// while loading must come back unchanged from a slot that fails, so a save does not lose them.
TEST (AraSlot, EveryWayToReadyOrFailed)
{
    struct Case
    {
        const char* name;
        juce::String identifier;
        int status;
        juce::String message;        // failure text; empty when ready
        juce::String bindingLine;    // the binding's log line when ready
        bool editorView;
    };

    const juce::String ownBinding = "Binding AU propio: reproduccion=si, editor=si, vista de editor=";
    const juce::String fallback = "Binding AU propio fallo; se uso el de JUCE (sin vista de editor)";
    const juce::String missing = "AudioUnit:Effects/aufx,Nope,Velk";

    const Case cases[] = {
        { "not loadable", missing, AraSlot::failed, "Could not load not loadable: No Audio Unit component found for " + missing, {}, false },
        { "no ARA", ara::identifierOf ("Rfpl"), AraSlot::failed, "no ARA does not support ARA.", {}, false },
        { "no document", ara::identifierOf ("Rfnd"), AraSlot::failed, "Could not create the ARA document for no document.", {}, false },
        { "playback refused", ara::identifierOf ("Rfrp"), AraSlot::failed, "playback refused did not accept the ARA playback role.", {}, false },
        { "reference", ara::identifierOf ("Rfar"), AraSlot::ready, {}, ownBinding + "si", true },
        { "no editor view", ara::identifierOf ("Rfnv"), AraSlot::ready, {}, ownBinding + "no", false },
        { "binding: wrong size", ara::identifierOf ("Rfws"), AraSlot::ready, {}, fallback, false },
        { "binding: bad magic", ara::identifierOf ("Rfbm"), AraSlot::ready, {}, fallback, false },
        { "binding: changed reference", ara::identifierOf ("Rfcr"), AraSlot::ready, {}, fallback, false },
        { "binding: error status", ara::identifierOf ("Rfer"), AraSlot::ready, {}, fallback, false },
        { "SDK test plug-in", ara::identifierOf (ara::sdkTestPlugIn), AraSlot::ready, {}, ownBinding + "si", true },
    };

    const auto violationsBefore = velk::au::araApiViolationCount();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto mark = ara::logMark();
        Counts counts;
        auto slot = std::make_unique<AraSlot> (describe (c.identifier, c.name), callbacksCounting (counts));

        durovizi::AraArchive archive;
        archive.archiveId = "archive-id";
        archive.data = bytes ("archived bytes");
        archive.sources.push_back ({ "0123456789abcdef-100", juce::File ("/nowhere/gone.wav"), "mod:0123456789abcdef-100@abcdefgh" });
        slot->setPluginState (bytes (referenceState));
        slot->setArchives ({ archive });
        ClipInfo clip;
        clip.id = "live:7";
        clip.file = juce::File ("/nowhere/clip.wav");
        clip.duration = 1.5;
        slot->setClips ({ clip });

        // Loading: the slot gives back what it was given.
        juce::MemoryBlock state;
        slot->getPluginState (state);
        EXPECT_EQ (textOf (state), textOf (bytes (referenceState)));
        EXPECT_EQ (slot->createPluginEditor(), nullptr);

        ASSERT_TRUE (settle (*slot));
        EXPECT_EQ (slot->status.load(), c.status) << slot->statusMessage;
        EXPECT_EQ (slot->statusMessage, c.message);
        EXPECT_EQ (counts.statusChanges, 1);

        if (c.status == AraSlot::failed)
        {
            EXPECT_EQ (ara::countInLogSince (mark, "ERROR: " + c.message), 1);
            slot->getPluginState (state);
            EXPECT_EQ (textOf (state), textOf (bytes (referenceState)));
            const auto archives = slot->getArchives();
            ASSERT_EQ (archives.size(), 1u);
            EXPECT_EQ (archives[0].archiveId, "archive-id");
            EXPECT_EQ (textOf (archives[0].data), textOf (archive.data));
            ASSERT_EQ (archives[0].sources.size(), 1u);
            EXPECT_EQ (archives[0].sources[0].modification, archive.sources[0].modification);
            ASSERT_EQ (Access::clips (*slot).size(), 1u);
            EXPECT_EQ (Access::clips (*slot)[0].id, "live:7");
            EXPECT_EQ (slot->createPluginEditor(), nullptr);
            slot->musicalInfoChanged(); // not ready: nothing to tell
        }
        else
        {
            EXPECT_EQ (ara::countInLogSince (mark, c.bindingLine), 1);
            EXPECT_EQ (Access::hasEditorView (*slot), c.editorView);
            EXPECT_EQ (ara::countInLogSince (mark, "ERROR: "), 0);

            // The state given while loading reached the plug-in once, and is no longer kept.
            if (c.identifier.contains (",Rf"))
            {
                EXPECT_EQ ((int) model (*slot)["instance"]["statesApplied"], 1);
            }
            EXPECT_TRUE (Access::pendingPluginState (*slot).isEmpty());
            juce::MemoryBlock own;
            Access::instance (*slot)->getStateInformation (own);
            slot->getPluginState (state);
            EXPECT_EQ (textOf (state), textOf (own));
        }
        slot.reset();
    }

    EXPECT_EQ (velk::au::araApiViolationCount(), violationsBefore) << velk::au::araApiViolationReports().joinIntoString ("\n").toStdString();
}

// A plug-in format that fails to make the instance without saying why: the message keeps its colon
// and blank before the (empty) error text. No format of ours answers so, so the slot is handed that
// answer directly, as its request's callback would, while its own request is still queued.
TEST (AraSlot, AnEmptyErrorTextEndsTheMessageInAColonAndABlank)
{
    const auto mark = ara::logMark();
    Counts counts;
    auto slot = std::make_unique<AraSlot> (describe ("Rfar"), callbacksCounting (counts));
    ASSERT_EQ (slot->status.load(), AraSlot::loading);
    Access::pluginCreated (*slot, nullptr, juce::String());
    EXPECT_EQ (slot->status.load(), AraSlot::failed);
    EXPECT_EQ (slot->statusMessage, "Could not load Ref Rfar: ");
    EXPECT_EQ (ara::countInLogSince (mark, "ERROR: Could not load Ref Rfar: \r\n"), 1);
    EXPECT_EQ (counts.statusChanges, 1);
    slot.reset();   // its own request goes with it, unanswered
}

// The second engine instance of a wrapper: one document for both, each with its own instance and
// region sequence. Only the first asks the plug-in for its factory; the second joins the document
// that the first made.
TEST (AraSlot, TwoSlotsOfOnePlugInShareOneDocument)
{
    const HeldFactoryAnswers held;

    const auto mark = ara::logMark();
    Counts a, b;
    auto first = std::make_unique<AraSlot> (describe ("Rfar"), callbacksCounting (a));
    ASSERT_TRUE (velk::test::pumpUntil ([] { return Format::heldFactoryAnswers() == 1; }, 20000));
    Format::releaseFactoryAnswers();
    ASSERT_TRUE (settle (*first));
    ASSERT_EQ (first->status.load(), AraSlot::ready) << first->statusMessage;
    first->setTrackInfo ("Bass", 1);

    auto second = std::make_unique<AraSlot> (describe ("Rfar"), callbacksCounting (b));
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return second->status.load() != AraSlot::loading || Format::heldFactoryAnswers() > 0; }, 20000));
    EXPECT_EQ (Format::heldFactoryAnswers(), 0);
    ASSERT_EQ (second->status.load(), AraSlot::ready) << second->statusMessage;
    second->setTrackInfo ("Drums", 2);

    ASSERT_NE (Access::document (*first), nullptr);
    EXPECT_EQ (Access::document (*first), Access::document (*second));
    EXPECT_EQ (durovizi::SharedDocument::find (ara::identifierOf ("Rfar")).get(), Access::document (*first));
    EXPECT_EQ (ara::countInLogSince (mark, "Documento ARA compartido creado para " + ara::identifierOf ("Rfar")), 1);
    EXPECT_NE (Access::instance (*first), Access::instance (*second));

    // Both sequences live in the plug-in's one document; each instance is bound on its own.
    const auto doc = model (*first)["document"];
    ASSERT_TRUE (doc["sequences"].isArray());
    ASSERT_EQ (doc["sequences"].size(), 2);
    juce::StringArray names;
    for (const auto& s : *doc["sequences"].getArray())
        names.add (s["name"].toString() + "/" + s["orderIndex"].toString());
    EXPECT_TRUE (names.contains ("Bass/1")) << names.joinIntoString (",");
    EXPECT_TRUE (names.contains ("Drums/2")) << names.joinIntoString (",");
    EXPECT_TRUE ((bool) model (*second)["instance"]["playbackRenderer"]);

    // The document goes with its last slot.
    first.reset();
    EXPECT_NE (durovizi::SharedDocument::find (ara::identifierOf ("Rfar")), nullptr);
    second.reset();
    EXPECT_EQ (durovizi::SharedDocument::find (ara::identifierOf ("Rfar")), nullptr);
}

TEST (AraSlot, TrackInfoNamesTheSequenceAndRepeatsChangeNothing)
{
    Counts counts;
    auto slot = readySlot ("Rfar", counts);

    struct Step { juce::String name; int index; juce::String expectedName; int expectedIndex; bool edits; };
    const Step steps[] = {
        { "", 3, "Track", 3, true },
        { "", 3, "Track", 3, false },
        { "Track", 3, "Track", 3, false },
        { "Voz", 3, "Voz", 3, true },
        { "Voz", 4, "Voz", 4, true },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE ((s.name + "/" + juce::String (s.index)).toStdString());
        const auto cyclesBefore = (int) model (*slot)["document"]["editCycles"];
        slot->setTrackInfo (s.name, s.index);
        const auto doc = model (*slot)["document"];
        ASSERT_EQ (doc["sequences"].size(), 1);
        EXPECT_EQ (doc["sequences"][0]["name"].toString(), s.expectedName);
        EXPECT_EQ ((int) doc["sequences"][0]["orderIndex"], s.expectedIndex);
        EXPECT_EQ ((int) doc["editCycles"] > cyclesBefore, s.edits);
    }
}

TEST (AraSlot, TrackInfoGivenWhileLoadingNamesTheNewSequence)
{
    Counts counts;
    AraSlot slot (describe ("Rfar"), callbacksCounting (counts));
    slot.setTrackInfo ("Guitarra", 5);
    ASSERT_TRUE (settle (slot));
    const auto doc = model (slot)["document"];
    ASSERT_EQ (doc["sequences"].size(), 1);
    EXPECT_EQ (doc["sequences"][0]["name"].toString(), "Guitarra");
    EXPECT_EQ ((int) doc["sequences"][0]["orderIndex"], 5);
}

// A plug-in that keeps nothing has an empty state, saved and loaded like any other.
TEST (AraSlot, AnEmptyPlugInStateWhileLoadingIsKeptAsEmpty)
{
    Counts counts;
    AraSlot slot (describe ("Rfar"), callbacksCounting (counts));
    juce::MemoryBlock state = bytes ("stale");
    slot.getPluginState (state);
    EXPECT_TRUE (state.isEmpty());

    slot.setPluginState (bytes (referenceState));
    slot.setPluginState (juce::MemoryBlock());
    state = bytes ("stale");
    slot.getPluginState (state);
    EXPECT_TRUE (state.isEmpty());

    ASSERT_TRUE (settle (slot));
    EXPECT_EQ ((int) model (slot)["instance"]["statesApplied"], 0); // nothing to apply
    slot.setPluginState (juce::MemoryBlock());                      // ready: handed on, ignored by the plug-in
    EXPECT_EQ (slot.status.load(), AraSlot::ready);
}

TEST (AraSlot, StateAfterReadyReachesThePlugInAndComesBackFromIt)
{
    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    juce::MemoryBlock state;
    slot->getPluginState (state);
    EXPECT_EQ ((int) model (*slot)["instance"]["statesApplied"], 0);

    slot->setPluginState (state);
    EXPECT_EQ ((int) model (*slot)["instance"]["statesApplied"], 1);
    juce::MemoryBlock again;
    slot->getPluginState (again);
    EXPECT_EQ (textOf (again), textOf (state));
}

TEST (AraSlot, HostedEditorOnlyWhenReadyAndOffered)
{
    {
        const auto mark = ara::logMark();
        Counts counts;
        auto slot = readySlot ("Rfar", counts);
        std::unique_ptr<juce::AudioProcessorEditor> editor (slot->createPluginEditor());
        EXPECT_NE (editor, nullptr);
        EXPECT_EQ (ara::countInLogSince (mark, "Ventana del plugin creada con 0 region(es)"), 1);
        EXPECT_EQ ((int) model (*slot)["instance"]["selection"]["count"], 1); // the view selects the track
        editor.reset();
    }
    {
        const auto mark = ara::logMark();
        Counts counts;
        auto slot = readySlot ("Rfne", counts);
        EXPECT_EQ (slot->createPluginEditor(), nullptr);
        EXPECT_EQ (ara::countInLogSince (mark, "Ventana del plugin creada"), 0);
    }
}

TEST (AraSlot, TempoChangesReachThePlugInOnlyWhenReady)
{
    MusicalInfo info;
    info.tempo = 90.0;
    info.numerator = 3;
    info.denominator = 4;
    Counts counts;
    auto slot = readySlot ("Rfar", counts, info);
    slot->musicalInfoChanged();
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return (double) model (*slot)["document"]["tempo"] == 90.0; }));
    EXPECT_TRUE (Access::renderAhead (*slot).resync.load());
}

//==============================================================================
// Teardown at every stage: nothing may call into a slot that is gone, and the plug-in's model
// loses the slot's objects.
TEST (AraSlot, DestroyedWhileLoadingLeavesNothingBehind)
{
    for (const char* subtype : { "Rfar", "Rfsl" })
    {
        SCOPED_TRACE (subtype);
        Counts counts;
        auto slot = std::make_unique<AraSlot> (describe (subtype), callbacksCounting (counts));
        slot.reset();
        velk::test::pumpFor (300);
        EXPECT_EQ (counts.statusChanges, 0);
        EXPECT_EQ (durovizi::SharedDocument::find (ara::identifierOf (subtype)), nullptr);
    }
}

// A component hosted out of process answers the factory request later, from the message loop. A
// slot that goes meanwhile must not hear the answer; one that stays becomes ready by it.
TEST (AraSlot, FactoryAnsweredLaterReachesOnlyASlotThatStillExists)
{
    const HeldFactoryAnswers held;

    for (const bool destroyWhileRequested : { true, false })
    {
        SCOPED_TRACE (destroyWhileRequested ? "destroyed while requested" : "kept");
        Counts counts;
        auto slot = std::make_unique<AraSlot> (describe ("Rfar"), callbacksCounting (counts));
        ASSERT_TRUE (velk::test::pumpUntil ([] { return Format::heldFactoryAnswers() == 1; }, 20000));
        EXPECT_EQ (slot->status.load(), AraSlot::loading);

        if (destroyWhileRequested)
            slot.reset();

        Format::releaseFactoryAnswers();
        velk::test::pumpFor (100);

        if (destroyWhileRequested)
        {
            EXPECT_EQ (counts.statusChanges, 0);
            EXPECT_EQ (durovizi::SharedDocument::find (ara::identifierOf ("Rfar")), nullptr);
        }
        else
        {
            EXPECT_EQ (slot->status.load(), AraSlot::ready) << slot->statusMessage;
            EXPECT_GT (counts.statusChanges, 0);
        }
    }
}

TEST (AraSlot, DestroyedBeforeTheSecondSlotIsCreatedKeepsTheFirstOneWorking)
{
    // A slot that goes while its creation is queued must not disturb one that joins the document.
    Counts a, b;
    auto first = readySlot ("Rfar", a);
    auto second = std::make_unique<AraSlot> (describe ("Rfar"), callbacksCounting (b));
    second.reset();
    velk::test::pumpFor (200);
    EXPECT_EQ (b.statusChanges, 0);
    EXPECT_EQ (model (*first)["document"]["sequences"].size(), 1);
}

TEST (AraSlotThreads, DestroyedWhileRendering)
{
    velk::test::TempFolder folder;
    const auto clip = clipOf (folder / "tone.wav", 4.0);

    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    slot->setClips ({ clip });
    slot->prepare (48000, 512);

    // The host plays offline as fast as it can; the worker renders ahead meanwhile.
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    juce::SpinLock slotLock; // the processor's: the audio thread only tries it
    AraSlot* published = slot.get();
    std::thread audio ([&]
    {
        PlayHead head;
        juce::AudioBuffer<float> buffer (2, 512);
        long long position = 0;
        while (! stop.load())
        {
            const juce::SpinLock::ScopedTryLockType lock (slotLock);
            if (lock.isLocked() && published != nullptr)
            {
                head.at (position, true);
                buffer.clear();
                published->process (buffer, &head, true);
                position += 512;
                ++blocks;
            }
        }
    });

    EXPECT_TRUE (velk::test::pumpUntil ([&] { return blocks.load() > 200; }, 20000));
    {
        // The processor unpublishes the slot under its lock and destroys it afterwards, while the
        // render-ahead's worker may still be rendering.
        const juce::SpinLock::ScopedLockType lock (slotLock);
        published = nullptr;
    }
    slot.reset();
    stop = true;
    audio.join();
    EXPECT_EQ (durovizi::SharedDocument::find (ara::identifierOf ("Rfar")), nullptr);
}

//==============================================================================
// Audio path.
TEST (AraSlot, PrepareSizesTheLaneFromTheHostBlock)
{
    Counts counts;
    auto slot = readySlot ("Rfar", counts);

    struct Case { int hostBlock; int expected; };
    for (const auto& c : { Case { 256, 512 }, Case { 512, 512 }, Case { 2048, 2048 }, Case { 1024, 1024 } })
    {
        SCOPED_TRACE (c.hostBlock);
        slot->prepare (48000, c.hostBlock);
        EXPECT_EQ (Access::blockSize (*slot), c.expected);
        EXPECT_TRUE (Access::lanePrepared (*slot));
        EXPECT_GE (Access::workChannels (*slot), 2);
        EXPECT_EQ (Access::workSamples (*slot), c.expected);
    }

    slot->release();
    EXPECT_FALSE (Access::lanePrepared (*slot));
}

TEST (AraSlot, PreparedBeforeReadyPreparesTheLaneWhenReady)
{
    Counts counts;
    AraSlot slot (describe ("Rfar"), callbacksCounting (counts));
    slot.prepare (48000, 256);
    EXPECT_FALSE (Access::lanePrepared (slot));
    ASSERT_TRUE (settle (slot));
    EXPECT_TRUE (Access::lanePrepared (slot));
    EXPECT_EQ (Access::blockSize (slot), 512);
    EXPECT_TRUE ((bool) model (slot)["instance"]["prepared"]);
}

TEST (AraSlot, SwitchFileTurnsTheRenderAheadOffAtEachPrepare)
{
    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    const juce::String line = "Render anticipado DESACTIVADO (archivo sin-anticipado): calculo directo como antes";

    auto mark = ara::logMark();
    {
        SwitchFile switchFile;
        slot->prepare (48000, 512);
        slot->prepare (48000, 512);
        EXPECT_TRUE (Access::directRender (*slot));
        EXPECT_EQ (ara::countInLogSince (mark, line), 2);

        // Direct rendering happens inside process, on the calling thread.
        PlayHead head;
        head.at (0, true);
        juce::AudioBuffer<float> block (2, 512);
        const auto before = Access::renderedBlocks (*slot);
        slot->process (block, &head, false);
        EXPECT_EQ (Access::renderedBlocks (*slot), before + 1);
    }

    // Removing the file counts from the next prepare on.
    EXPECT_TRUE (Access::directRender (*slot));
    mark = ara::logMark();
    slot->prepare (48000, 512);
    EXPECT_FALSE (Access::directRender (*slot));
    EXPECT_EQ (ara::countInLogSince (mark, line), 0);

    // A folder of that name is no switch.
    const auto folderSwitch = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Velk/sin-anticipado");
    ASSERT_TRUE (folderSwitch.createDirectory());
    slot->prepare (48000, 512);
    EXPECT_FALSE (Access::directRender (*slot));
    folderSwitch.deleteRecursively();
}

// Direct rendering: a block the lane cannot hold is skipped; a busy lane gives silence in real time
// and is waited for offline.
TEST (AraSlot, DirectRenderSkipsLongBlocksAndNeverWaitsInRealTime)
{
    SwitchFile switchFile;
    velk::test::TempFolder folder;
    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    slot->setClips ({ clipOf (folder / "a.wav") });
    slot->prepare (48000, 512);
    PlayHead head;
    head.at (48000, true);

    juce::AudioBuffer<float> longBlock (2, 1024);
    longBlock.clear();
    longBlock.setSample (0, 5, 0.5f); // the track's input is replaced, not kept
    const auto skippedBefore = Access::skippedLanes (*slot);
    slot->process (longBlock, &head, false);
    EXPECT_EQ (Access::skippedLanes (*slot), skippedBefore + 1);
    EXPECT_EQ (longBlock.getMagnitude (0, 1024), 0.0f);

    juce::AudioBuffer<float> block (2, 512);
    Access::deactivated (*slot, [&]
    {
        const auto busyBefore = Access::busyBlocks (*slot);
        block.setSample (1, 7, 0.25f);
        slot->process (block, &head, false);
        EXPECT_EQ (Access::busyBlocks (*slot), busyBefore + 1);
        EXPECT_EQ (block.getMagnitude (0, 512), 0.0f);
    });

    // Offline, the call waits for the lock and renders the clip.
    std::atomic<bool> done { false };
    std::thread offline;
    Access::deactivated (*slot, [&]
    {
        offline = std::thread ([&] { slot->process (block, &head, true); done = true; });
        EXPECT_TRUE (velk::test::pumpUntil ([&] { return Access::activeCalls (*slot) == 1; }));
        velk::test::pumpFor (50);
        EXPECT_FALSE (done.load());
    });
    offline.join();
    EXPECT_TRUE (done.load());
    EXPECT_GT (block.getMagnitude (0, 512), 0.0f);
}

// How the plug-in's channels reach a stereo track.
TEST (AraSlot, PlugInChannelsMapOntoTheTrack)
{
    SwitchFile switchFile;
    velk::test::TempFolder folder;
    const auto clip = clipOf (folder / "stereo.wav");

    struct Case { const char* subtype; bool channelsEqual; };
    // Rf4o offers only two inputs and four outputs: its first two outputs play on the track.
    for (const auto& c : { Case { "Rfar", false }, Case { "Rfmo", true }, Case { "Rf4o", false } })
    {
        SCOPED_TRACE (c.subtype);
        Counts counts;
        auto slot = readySlot (c.subtype, counts);
        slot->setClips ({ clip });
        slot->prepare (48000, 512);
        PlayHead head;
        head.at (24000, true);
        juce::AudioBuffer<float> block (2, 512);
        slot->process (block, &head, true);

        ASSERT_GT (block.getMagnitude (0, 0, 512), 0.0f);
        ASSERT_GT (block.getMagnitude (1, 0, 512), 0.0f);
        int differing = 0;
        for (int i = 0; i < 512; ++i)
            differing += block.getSample (0, i) != block.getSample (1, i) ? 1 : 0;
        EXPECT_EQ (differing == 0, c.channelsEqual) << differing << " samples differ";
    }
}

TEST (AraSlot, LatencyIsTheHostedInstances)
{
    Counts counts;
    AraSlot slot (describe ("Rflt"), callbacksCounting (counts));
    EXPECT_EQ (slot.getLatencySamples(), 0); // no instance yet
    ASSERT_TRUE (settle (slot));
    slot.prepare (48000, 512);               // an Audio Unit tells its latency once initialised
    EXPECT_EQ (slot.getLatencySamples(), 256);
}

//==============================================================================
// The diagnostic timer's lines.
TEST (AraSlot, CallReportNamesTheThreadsAndOverlaps)
{
    SwitchFile switchFile;
    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    slot->stopTimer(); // the test ticks by hand
    slot->prepare (48000, 512);
    PlayHead playing, stopped;
    playing.at (0, true);
    stopped.at (0, false);
    juce::AudioBuffer<float> block (2, 512);

    // Each call from a thread of its own; the threads live until all have called, so that none
    // reuses the id of another.
    auto callFromNewThreads = [&] (std::vector<PlayHead*> heads)
    {
        std::atomic<bool> release { false };
        std::vector<std::thread> threads;
        for (auto* head : heads)
        {
            std::atomic<bool> called { false };
            threads.emplace_back ([&, head]
            {
                juce::AudioBuffer<float> own (2, 512);
                slot->process (own, head, false);
                called = true;
                while (! release.load())
                    std::this_thread::yield();
            });
            while (! called.load())
                std::this_thread::yield();
        }
        release = true;
        for (auto& t : threads)
            t.join();
    };

    // One thread only: no line.
    auto mark = ara::logMark();
    slot->process (block, &playing, false);
    slot->process (block, &playing, false);
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "Llamadas de Live: "), 0);

    mark = ara::logMark();
    slot->process (block, &playing, false);
    callFromNewThreads ({ &stopped });
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "Llamadas de Live: 1 reproduciendo, 1 parado; DOS hilos, superpuestas: 0"), 1);

    mark = ara::logMark();
    slot->process (block, &playing, false);
    callFromNewThreads ({ &playing, &stopped });
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "Llamadas de Live: 2 reproduciendo, 1 parado; DOS hilos (y mas), superpuestas: 0"), 1);

    // An offline call waiting for the render lock while a real-time one comes in: an overlap.
    mark = ara::logMark();
    std::thread waiting;
    Access::deactivated (*slot, [&]
    {
        waiting = std::thread ([&] { juce::AudioBuffer<float> own (2, 512); slot->process (own, &playing, true); });
        EXPECT_TRUE (velk::test::pumpUntil ([&] { return Access::activeCalls (*slot) == 1; }));
        slot->process (block, &playing, false);
    });
    waiting.join();
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "Llamadas de Live: 2 reproduciendo, 0 parado; DOS hilos, superpuestas: 1"), 1);

    // Each window is one tick.
    mark = ara::logMark();
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "Llamadas de Live: "), 0);
}

TEST (AraSlot, FastBlockReportOnlyWhenTheHostRanAhead)
{
    velk::test::TempFolder folder;
    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    slot->stopTimer();
    slot->setClips ({ clipOf (folder / "a.wav") });
    slot->prepare (48000, 512);

    // Nothing offline yet: neither line, and the render counters keep accumulating.
    auto mark = ara::logMark();
    PlayHead head;
    head.at (0, false);
    juce::AudioBuffer<float> block (2, 512);
    slot->process (block, &head, false); // stopped: rendered on this thread
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "Fuera de tiempo real: "), 0);
    EXPECT_EQ (ara::countInLogSince (mark, "  dentro del calculo: "), 0);
    EXPECT_EQ (Access::renderedBlocks (*slot), 1);

    // An offline burst; the worker stops before the tick, so the counters hold still.
    for (int i = 0; i < 40; ++i)
    {
        head.at (i * 512, true);
        block.clear();
        slot->process (block, &head, true);
    }
    slot->release();
    mark = ara::logMark();
    slot->timerCallback();
    const auto text = ara::logText().substring (mark);
    // The first call of the burst sets the pace; of the 39 after it, those that came faster than
    // real time are counted (all of them unless a call waited for the worker), the last at 0.416 s.
    EXPECT_EQ (ara::countInLogSince (mark, "Fuera de tiempo real: "), 1) << text;
    EXPECT_EQ (ara::countInLogSince (mark, " bloques (0 con el transporte PARADO), de 0.0"), 1) << text;
    EXPECT_EQ (ara::countInLogSince (mark, " s a 0.416 s, bloques de 512 a 512 muestras. Reloj de Live: segundos 0.0"), 1) << text;
    EXPECT_EQ (ara::countInLogSince (mark, " -> 0.416, tiempos musicales 0.0"), 1) << text;
    EXPECT_EQ (ara::countInLogSince (mark, " -> 0.832"), 1) << text;
    const auto fast = text.fromFirstOccurrenceOf ("Fuera de tiempo real: ", false, false).getIntValue();
    EXPECT_TRUE (fast >= 1 && fast <= 39) << fast;
    EXPECT_EQ (ara::countInLogSince (mark, "  dentro del calculo: "), 1) << text;
    EXPECT_TRUE (text.contains (" carriles salteados; nivel de salida ")) << text;
    EXPECT_FALSE (text.contains ("nivel de salida -150.0 dB")) << text; // the clip sounded
    EXPECT_TRUE (text.contains (" dB, despues de la curva de volumen ")) << text;

    // Reported once: the next tick has nothing to say, and the counters started over.
    EXPECT_EQ (Access::renderedBlocks (*slot), 0);
    EXPECT_EQ (Access::peakPlugin (*slot), 0.0f);
    mark = ara::logMark();
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "Fuera de tiempo real: "), 0);
}

TEST (AraSlot, SilentLevelsPrintAsMinus150)
{
    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    slot->stopTimer();
    Access::renderAhead (*slot).fastBlocks = 3;
    const auto mark = ara::logMark();
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "  dentro del calculo: 0 bloques calculados, 0 sin turno, 0 carriles salteados; nivel de salida -150.0 dB, "
                                           "despues de la curva de volumen -150.0 dB; anticipados usados en total 0, esperas agotadas 0"), 1)
        << ara::logText().substring (mark);
    EXPECT_EQ (ara::countInLogSince (mark, "Fuera de tiempo real: 3 bloques (0 con el transporte PARADO), de "), 1);
    EXPECT_EQ (ara::countInLogSince (mark, " s, bloques de 1073741824 a 0 muestras. Reloj de Live: segundos -1.000 -> -1.000, "
                                           "tiempos musicales -1.000 -> -1.000"), 1)
        << ara::logText().substring (mark);
}

TEST (AraSlot, ArchiveRefreshMoreThanASecondAfterTheFirstChange)
{
    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    slot->stopTimer();

    struct Case { const char* name; std::uint32_t ago; bool refreshes; };
    const Case cases[] = {
        { "just now", 0, false },
        { "one second", 1000, false },
        { "just over a second", 1001, true },
        { "long ago", 60000, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto mark = ara::logMark();
        Access::makeArchiveDirty (*slot, juce::Time::getMillisecondCounter() - c.ago);
        slot->timerCallback();
        EXPECT_EQ (ara::countInLogSince (mark, "Archivo ARA generado: ") == 1, c.refreshes);
        EXPECT_EQ (Access::archiveDirty (*slot), ! c.refreshes);
    }

    // Across the 32-bit wrap of the counter.
    const auto mark = ara::logMark();
    Access::makeArchiveDirty (*slot, juce::Time::getMillisecondCounter() + (std::uint32_t) (0x100000000ull - 2000));
    slot->timerCallback();
    EXPECT_EQ (ara::countInLogSince (mark, "Archivo ARA generado: "), 1);
}

//==============================================================================
// The real-time path on a ring hit allocates nothing.
TEST (AraSlotThreads, ProcessOnARingHitAllocatesNothing)
{
    velk::test::TempFolder folder;
    Counts counts;
    auto slot = readySlot ("Rfar", counts);
    slot->setClips ({ clipOf (folder / "a.wav", 10.0) });
    slot->prepare (48000, 512);

    PlayHead head;
    juce::AudioBuffer<float> block (2, 512);
    auto& ahead = Access::renderAhead (*slot);

    head.at (0, true);
    slot->process (block, &head, true);
    velk::test::pumpFor (300); // the worker fills the ring

    int hits = 0;
    {
        const velk::test::ScopedAllocationCounter counter;
        for (int i = 1; i <= 40; ++i)
        {
            head.at (i * 512, true);
            block.clear();
            const auto before = ahead.ringHits.load();
            slot->process (block, &head, true);
            hits += ahead.ringHits.load() - before;
        }
        EXPECT_EQ (counter.count(), 0u);
    }
    EXPECT_GE (hits, 30);
    EXPECT_GT (block.getMagnitude (0, 512), 0.0f);

   #if VELK_HAVE_SYSTEM_CALL_WATCH
    // A block that the ring holds is served without a system call. The ring holds the blocks just
    // rendered ahead of the last one played; the worker idles once it is full.
    velk::test::pumpFor (300);
    ASSERT_TRUE (velk::test::runOnWatchedThread ([&]
    {
        head.at (41 * 512, true);
        slot->process (block, &head, true); // this thread's first call: thread-local state, warm-up
        for (int i = 42; i <= 46; ++i)
        {
            head.at (i * 512, true);
            block.clear();
            const auto before = ahead.ringHits.load();
            const auto calls = velk::test::systemCallsMadeBy ([&] { slot->process (block, &head, true); });
            if (ahead.ringHits.load() != before + 1)
                continue; // not served from the ring: not the path under test
            EXPECT_TRUE (calls.empty()) << "block " << i << ": " << calls.names();
        }
    }));
   #endif
}
}
