// The reference ARA plug-in through its bundles, hosted with the framework's ARA host classes the way
// the engine hosts ARA plug-ins: rendering of playback regions (sample exact, time-stretched only
// when the factory accepts it), edits and their reports to the host, archives through the host's
// filters and id maps, analysis on the plug-in's own thread with its progress, the roles, the
// selection and the model of each variant, as the plug-in's query property shows them.

#include "ReferenceSession.h"

#include <AllocationCounter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <dlfcn.h>
#include <functional>
#include <thread>

using namespace velk::test::reference;
using velk::test::pumpUntil;

namespace
{
// Returns the first element of the array whose key equals value, or a void var when nothing
// matches or list is not an array.
juce::var findBy (const juce::var& list, const juce::Identifier& key, const juce::var& value)
{
    if (auto* array = list.getArray())
        for (auto& item : *array)
            if (item[key] == value)
                return item;
    return {};
}

// Copies the var's array, or returns an empty array for a non-array, so comparisons with expected
// arrays work either way.
juce::Array<juce::var> arrayOf (const juce::var& v) { return v.getArray() != nullptr ? *v.getArray() : juce::Array<juce::var>(); }
}

TEST (ReferenceAra, RendersARegionSampleExactlyAtItsPlaybackTime)
{
    // rampBuffer and rampValue give a distinct value per channel and frame, so any misplaced
    // sample shows up as a mismatch.
    const auto samples = rampBuffer (2, 44100);
    ReferenceSession s;
    ASSERT_TRUE (s.ready()) << s.plugin.error;

    auto& source = s.addSource (samples, 44100, "take");
    auto& modification = s.addModification (source, "take-edit");
    // Half a second into the file, a quarter of a second long, at 1 s on the timeline.
    s.addRegion (modification, ReferenceSession::regionProperties (0.5, 0.25, 1.0, 0.25));
    s.plugin.instance->prepareToPlay (44100, 512);

    // Starts 700 samples before the region, so outputs 0 to 699 must be silent; 12000 samples
    // cover all 11025 of the region and some silence after it.
    const juce::int64 from = 44100 - 700;
    const auto out = s.render (from, 12000);
    int wrong = 0;
    for (int i = 0; i < 12000; ++i)
    {
        const auto t = from + i;
        for (int c = 0; c < 2; ++c)
        {
            // Inside the region, timeline sample 44100 + k must carry source frame 22050 + k,
            // which is 0.5 s into the file.
            const float expected = (t >= 44100 && t < 44100 + 11025) ? rampValue (c, 22050 + (t - 44100)) : 0.0f;
            wrong += out.getSample (c, i) != expected;
        }
    }
    EXPECT_EQ (wrong, 0);
    EXPECT_EQ (out.getSample (0, 700), rampValue (0, 22050));
    EXPECT_EQ (out.getSample (0, 699), 0.0f);

    // Stopped: silence where the region plays.
    s.playHead.playing = false;
    EXPECT_EQ (s.render (44100, 64).getMagnitude (0, 64), 0.0f);

    // The render path, through the bundle boundary into the plug-in, allocates nothing.
    s.playHead.playing = true;
    s.playHead.sample = 44100;
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    {
        // Counts heap allocations during one processBlock; there must be none, because the readers
        // and scratch buffers were made when the region was added.
        velk::test::ScopedAllocationCounter allocations;
        s.plugin.instance->processBlock (block, midi);
        EXPECT_EQ (allocations.count(), 0u);
    }
    // The play head at 44100 is the region's start, so the block begins with source frame 22050.
    EXPECT_EQ (block.getSample (0, 0), rampValue (0, 22050));

    const auto model = s.model();
    EXPECT_EQ (model["instance"]["prepareCount"], juce::var (1));
    EXPECT_EQ (model["instance"]["prepared"], juce::var (true));
    s.plugin.instance->releaseResources();
    EXPECT_EQ (s.model()["instance"]["releaseCount"], juce::var (1));
}

TEST (ReferenceAra, TimeStretchOnlyWhenTheFactoryAcceptsIt)
{
    // A straight line at the host's rate: linear resampling reproduces it exactly between samples.
    juce::AudioBuffer<float> line (1, 44100);
    // A linear ramp makes linear interpolation exact, so stretched output can be checked against a
    // formula.
    for (int i = 0; i < line.getNumSamples(); ++i)
        line.setSample (0, i, (float) i / 65536.0f);

    struct Case { const char* subtype; bool accepts; };
    // Each subtype selects a factory variant; only the first advertises time-stretch.
    for (const auto& c : { Case { "Rfar", true }, Case { "Rfns", false } })
    {
        ReferenceSession s (c.subtype);
        ASSERT_TRUE (s.ready()) << c.subtype;
        // The factory's advertised time-stretch flag must match the variant.
        EXPECT_EQ ((s.factory.get()->supportedPlaybackTransformationFlags & ARA::kARAPlaybackTransformationTimestretch) != 0, c.accepts);

        auto& source = s.addSource (line, 44100, "line");
        // 0.1 s of the file from 0.1 s, played over 0.2 s from 0 s: half speed when stretched.
        s.addRegion (s.addModification (source, "line-edit"), ReferenceSession::regionProperties (0.1, 0.1, 0.0, 0.2, true));
        s.plugin.instance->prepareToPlay (44100, 512);
        const auto out = s.render (0, 12000);

        // Stretched, the region fills 0.2 s, which is 8820 samples; otherwise its length is capped
        // at the 0.1 s of source, which is 4410 samples.
        const int end = c.accepts ? 8820 : 4410;
        EXPECT_NE (out.getSample (0, end - 1), 0.0f) << c.subtype;
        EXPECT_EQ (out.getSample (0, end), 0.0f) << c.subtype;
        for (int i : { 0, 11, 1001, 4409 })
        {
            // Source time 0.1 s is frame 4410. At half speed, output 11 maps to frame 4415.5,
            // whose interpolated value is exactly 4415.5 / 65536.
            const double sourceFrame = 4410 + (c.accepts ? i * 0.5 : i);
            EXPECT_NEAR (out.getSample (0, i), sourceFrame / 65536.0, 1e-6) << c.subtype << " at " << i;
        }
    }
}

TEST (ReferenceAra, EditsChangeTheOutputAndAreReportedAsContentChanges)
{
    const auto samples = rampBuffer (2, 10000);
    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    auto& modification = s.addModification (s.addSource (samples, 44100, "gain"), "gain-edit");
    s.addRegion (modification, ReferenceSession::regionProperties (0.0, 0.2, 0.0, 0.2));
    s.plugin.instance->prepareToPlay (44100, 256);
    const auto hostRef = ReferenceSession::hostRef<ARA::ARAAudioModificationHostRef> (100);

    s.dc().notifyModelUpdates();
    // No edit has happened yet, so nothing is reported.
    EXPECT_EQ (s.modelUpdates->modificationChanges[hostRef], 0);

    // Sets gain 0.5 with inversion on; an unknown modification id is refused.
    EXPECT_EQ (s.ask ("edit gain-edit 0.5 1")["ok"], juce::var (true));
    EXPECT_EQ (s.ask ("edit no-such-id 0.5 1")["ok"], juce::var (false));
    s.dc().notifyModelUpdates();
    EXPECT_EQ (s.modelUpdates->modificationChanges[hostRef], 1);
    // A second notify reports nothing new, because a change is reported once.
    s.dc().notifyModelUpdates();
    EXPECT_EQ (s.modelUpdates->modificationChanges[hostRef], 1) << "reported once";

    auto out = s.render (1000, 256);
    // The region starts at 0 on both axes, so output at 1000 is source frame 1000 at gain 0.5,
    // inverted.
    EXPECT_EQ (out.getSample (0, 0), -0.5f * rampValue (0, 1000));
    EXPECT_EQ (out.getSample (1, 0), -0.5f * rampValue (1, 1000));

    const auto edit = findBy (s.model()["document"]["modifications"], "id", "gain-edit");
    EXPECT_EQ ((double) edit["gain"], 0.5);
    EXPECT_EQ (edit["inverted"], juce::var (true));

    // The instance's state reaches every modification that it plays, once per state applied.
    const juce::String state ("<VelkReference gain=\"1\" context=\"Bass\" ara=\"edit * 2 0\"/>");
    s.plugin.instance->setStateInformation (state.toRawUTF8(), (int) state.getNumBytesAsUTF8());
    EXPECT_EQ (s.render (1000, 16).getSample (0, 0), 2.0f * rampValue (0, 1000));
    EXPECT_EQ (s.model()["instance"]["statesApplied"], juce::var (1));

    juce::MemoryBlock saved;
    // The saved state must carry the edit line and the context name from the applied state.
    s.plugin.instance->getStateInformation (saved);
    EXPECT_TRUE (saved.toString().contains ("edit * 2 0"));
    EXPECT_TRUE (saved.toString().contains ("Bass"));
}

TEST (ReferenceAra, ArchivesRoundTripThroughTheFiltersAndIdMaps)
{
    const auto samples = rampBuffer (1, 4000);
    std::string archive;
    {
        ReferenceSession s;
        ASSERT_TRUE (s.ready());
        auto& source = s.addSource (samples, 44100, "file-a");
        s.addModification (source, "slot1-a");
        s.addModification (source, "slot2-a");
        EXPECT_EQ (s.ask ("edit slot1-a 0.25 1")["ok"], juce::var (true));
        EXPECT_EQ (s.ask ("edit slot2-a 4 0")["ok"], juce::var (true));
        EXPECT_EQ (s.ask ("note file-a tuned")["ok"], juce::var (true));
        s.ask ("data shared settings");

        // Only the first slot's modification and the source, no document data.
        ARA::ARAAudioSourceRef sourceRefs[] = { s.sources[0]->getPluginRef() };
        ARA::ARAAudioModificationRef modificationRefs[] = { s.modifications[0]->getPluginRef() };
        auto storeFilter = ARA::SizedStruct<ARA_STRUCT_MEMBER (ARAStoreObjectsFilter, audioModificationRefs)> {};
        storeFilter.documentData = ARA::kARAFalse;
        storeFilter.audioSourceRefsCount = 1;
        storeFilter.audioSourceRefs = sourceRefs;
        storeFilter.audioModificationRefsCount = 1;
        storeFilter.audioModificationRefs = modificationRefs;
        ASSERT_TRUE (s.dc().storeObjectsToArchive (MemoryArchiving::writerFor (archive), &storeFilter));
        EXPECT_EQ (s.model()["document"]["archivesStored"], juce::var (1));
    }

    // A new document where the file and the slot's modification have new ids (a moved file).
    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    auto& source = s.addSource (samples, 44100, "file-b");
    s.addModification (source, "slot1-b");
    s.addModification (source, "slot2-b");
    s.ask ("data untouched");

    // The id maps carry archived ids over to the new document's ids.
    ARA::ARAPersistentID archivedSources[] = { "file-a" }, currentSources[] = { "file-b" };
    ARA::ARAPersistentID archivedModifications[] = { "slot1-a" }, currentModifications[] = { "slot1-b" };
    auto restoreFilter = ARA::SizedStruct<ARA_STRUCT_MEMBER (ARARestoreObjectsFilter, audioModificationCurrentIDs)> {};
    restoreFilter.documentData = ARA::kARATrue;
    restoreFilter.audioSourceIDsCount = 1;
    restoreFilter.audioSourceArchiveIDs = archivedSources;
    restoreFilter.audioSourceCurrentIDs = currentSources;
    restoreFilter.audioModificationIDsCount = 1;
    restoreFilter.audioModificationArchiveIDs = archivedModifications;
    restoreFilter.audioModificationCurrentIDs = currentModifications;
    {
        const juce::ARAEditGuard guard (s.dc());
        ASSERT_TRUE (s.dc().restoreObjectsFromArchive (MemoryArchiving::readerFor (archive), &restoreFilter));
    }

    const auto document = s.model()["document"];
    const auto restored = findBy (document["modifications"], "id", "slot1-b");
    // slot1-b receives slot1-a's archived gain 0.25 and inversion.
    EXPECT_EQ ((double) restored["gain"], 0.25);
    EXPECT_EQ (restored["inverted"], juce::var (true));
    const auto other = findBy (document["modifications"], "id", "slot2-b");
    // slot2-b was not mapped and stays neutral.
    EXPECT_EQ ((double) other["gain"], 1.0) << "not in the archive: neutral";
    // The note written for file-a arrives on file-b through the source map.
    EXPECT_EQ (findBy (document["sources"], "id", "file-b")["note"], juce::var ("tuned"));
    // The restore asks for document data, but the archive holds none, so the existing data stays.
    EXPECT_EQ (document["data"], juce::var ("untouched")) << "the archive holds no document data";

    // An archived id that the archive does not hold makes the restore fail; what it holds is
    // restored all the same.
    s.ask ("edit slot1-b 1 0");
    // slot9-a is not in the archive, so the call fails, but slot1-a is still restored onto
    // slot1-b.
    ARA::ARAPersistentID twoArchived[] = { "slot1-a", "slot9-a" }, twoCurrent[] = { "slot1-b", "slot2-b" };
    restoreFilter.audioSourceIDsCount = 0;
    restoreFilter.audioModificationIDsCount = 2;
    restoreFilter.audioModificationArchiveIDs = twoArchived;
    restoreFilter.audioModificationCurrentIDs = twoCurrent;
    {
        const juce::ARAEditGuard guard (s.dc());
        EXPECT_FALSE (s.dc().restoreObjectsFromArchive (MemoryArchiving::readerFor (archive), &restoreFilter));
    }
    EXPECT_EQ ((double) findBy (s.model()["document"]["modifications"], "id", "slot1-b")["gain"], 0.25);

    // An archive that the host says another plug-in wrote is refused and changes nothing.
    s.ask ("edit slot1-b 1 0");
    // The archiving interface now reports a foreign archive id; the restore must be refused and
    // the gain must stay 1.
    s.archiving->archiveId = "org.other.plugin.archive";
    {
        const juce::ARAEditGuard guard (s.dc());
        EXPECT_FALSE (s.dc().restoreObjectsFromArchive (MemoryArchiving::readerFor (archive), nullptr));
    }
    EXPECT_EQ ((double) findBy (s.model()["document"]["modifications"], "id", "slot1-b")["gain"], 1.0);
    // The plug-in's own archive id is put back, and gain 0.25 is set, so the next loop can show
    // that nothing changed.
    s.archiving->archiveId = "org.velk.reference.ara.archive.1";
    s.ask ("edit slot1-b 0.25 1");

    // Bytes that are not an archive of ours are refused and change nothing.
    for (const auto& bad : { std::string(), std::string ("VRAR1"), std::string ("VRAR1\x03\xff\xff\xff\x7f", 10), std::string ("XXXX1\x00", 6) })
    {
        const juce::ARAEditGuard guard (s.dc());
        EXPECT_FALSE (s.dc().restoreObjectsFromArchive (MemoryArchiving::readerFor (bad), nullptr));
    }
    EXPECT_EQ ((double) findBy (s.model()["document"]["modifications"], "id", "slot1-b")["gain"], 0.25);
}

TEST (ReferenceAra, NestedEditGuardsMakeOneEditCycle)
{
    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    const auto before = (int) s.model()["document"]["editCycles"];
    {
        const juce::ARAEditGuard outer (s.dc());
        {
            const juce::ARAEditGuard inner (s.dc());
        }
        // Inside the outer guard, the inner guard's end does not count as an edit cycle.
        EXPECT_EQ ((int) s.model()["document"]["editCycles"], before);
    }
    // Only the outer guard's end counts, so the nested pair adds exactly one cycle.
    EXPECT_EQ ((int) s.model()["document"]["editCycles"], before + 1);
}

TEST (ReferenceAra, StoresFailInTheFailingVariantAndWhenSwitchedOn)
{
    {
        // This variant always fails to store.
        ReferenceSession s ("Rffs");
        ASSERT_TRUE (s.ready());
        std::string archive;
        EXPECT_FALSE (s.dc().storeObjectsToArchive (MemoryArchiving::writerFor (archive), nullptr));
    }

    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    struct Step { const char* command; bool stores; };
    // failstore 1 makes stores fail and failstore 0 restores them; each command itself must
    // succeed.
    for (const auto& step : { Step { "failstore 1", false }, Step { "failstore 0", true } })
    {
        EXPECT_EQ (s.ask (step.command)["ok"], juce::var (true));
        std::string archive;
        EXPECT_EQ (s.dc().storeObjectsToArchive (MemoryArchiving::writerFor (archive), nullptr), step.stores) << step.command;
    }
    // Only numeric arguments are accepted.
    EXPECT_EQ (s.ask ("failstore yes")["ok"], juce::var (false));
}

TEST (ReferenceAra, AnalysesOnItsOwnThreadAndReportsProgress)
{
    juce::AudioBuffer<float> samples (2, 200000);
    samples.clear();
    // The only non-zero sample: -0.75 at frame 150000 of channel 1.
    samples.setSample (1, 150000, -0.75f);
    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    auto& source = s.addSource (samples, 44100, "loud");

    // Keeps calling notifyModelUpdates until the host has seen the completed progress, since
    // analysis runs on the plug-in's own thread.
    ASSERT_TRUE (pumpUntil ([&]
    {
        s.dc().notifyModelUpdates();
        return s.modelUpdates->progress[ARA::kARAAnalysisProgressCompleted] > 0;
    }, 20000));
    // The start of analysis is reported exactly once.
    EXPECT_EQ (s.modelUpdates->progress[ARA::kARAAnalysisProgressStarted], 1);

    const auto ref = source.getPluginRef();
    ASSERT_TRUE (s.dc().isAudioSourceContentAvailable (ref, ARA::kARAContentTypeNotes));
    EXPECT_EQ (s.dc().getAudioSourceContentGrade (ref, ARA::kARAContentTypeNotes), ARA::kARAContentGradeDetected);
    const auto reader = s.dc().createAudioSourceContentReader (ref, ARA::kARAContentTypeNotes, nullptr);
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (s.dc().getContentReaderEventCount (reader), 1);
    const auto* note = static_cast<const ARA::ARAContentNote*> (s.dc().getContentReaderDataForEvent (reader, 0));
    // The single detected note's volume is the magnitude of the loudest sample, 0.75, and it spans
    // the whole source: 200000 / 44100 s.
    EXPECT_FLOAT_EQ (note->volume, 0.75f);
    EXPECT_NEAR (note->noteDuration, 200000.0 / 44100.0, 1e-9);
    s.dc().destroyContentReader (reader);

    const auto model = s.model()["document"];
    EXPECT_EQ (model["completedAnalyses"], juce::var (1));
    EXPECT_EQ (findBy (model["sources"], "id", "loud")["analysed"], juce::var (true));
}

TEST (ReferenceAra, ReadsTheMusicalContextAndKeepsTheHostsModel)
{
    const auto samples = rampBuffer (1, 44100);
    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    auto& modification = s.addModification (s.addSource (samples, 44100, "src"), "mod");
    auto& region = s.addRegion (modification, ReferenceSession::regionProperties (0.0, 0.5, 2.0, 0.5), "Clip A");

    auto properties = ReferenceSession::regionProperties (0.1, 0.4, 3.0, 0.4);
    properties.musicalContextRef = s.context->getPluginRef();
    properties.regionSequenceRef = s.sequence->getPluginRef();
    properties.name = "Clip A moved";
    // Moves the region to 3.0 s, starting 0.1 s into the modification, and attaches the session's
    // musical context and sequence.
    region.update (properties);

    const auto model = s.model();
    const auto document = model["document"];
    // Tempo and signature come from the session's musical context.
    EXPECT_EQ ((double) document["tempo"], 90.0);
    EXPECT_EQ (document["numerator"], juce::var (3));
    EXPECT_EQ (document["denominator"], juce::var (4));
    EXPECT_GE ((int) document["editCycles"], 5);

    const auto sequence = findBy (document["sequences"], "hostRef", refNumber (s.sequenceHostRef()));
    EXPECT_EQ (sequence["name"], juce::var ("Track 1"));
    EXPECT_EQ (sequence["orderIndex"], juce::var (3));
    EXPECT_EQ (sequence["regions"], juce::var (1));

    const auto r = findBy (document["regions"], "modification", "mod");
    EXPECT_EQ (r["name"], juce::var ("Clip A moved"));
    EXPECT_EQ ((double) r["startInPlaybackTime"], 3.0);
    EXPECT_EQ ((double) r["startInModificationTime"], 0.1);
    EXPECT_EQ (r["updates"], juce::var (1));
    EXPECT_EQ (r["sequence"], juce::var (refNumber (s.sequenceHostRef())));

    const auto instance = model["instance"];
    // The region is held by both the playback renderer and the editor renderer.
    EXPECT_EQ (arrayOf (instance["playbackRegions"]), juce::Array<juce::var> { r["hostRef"] });
    EXPECT_EQ (arrayOf (instance["editorRegions"]), juce::Array<juce::var> { r["hostRef"] });

    // The moved region plays at its new place.
    s.plugin.instance->prepareToPlay (44100, 512);
    // At 3 s on the timeline, the moved region plays source frame 0.1 × 44100 = 4410.
    const auto out = s.render (3 * 44100, 16);
    EXPECT_EQ (out.getSample (0, 0), rampValue (0, 4410));

    // Taken out of the playback renderer, it is no longer played.
    s.plugin.instance->releaseResources();
    // Removed from the playback renderer, the region leaves the instance's playback list.
    s.playbackRenderer->remove (region);
    EXPECT_EQ (arrayOf (s.model()["instance"]["playbackRegions"]).size(), 0);
}

TEST (ReferenceAra, RolesAndSelectionFollowTheVariant)
{
    struct Case { const char* subtype; bool playback, editorRenderer, editorView; };
    // The first variant takes all roles; the second offers no editor view; the third has no
    // playback renderer.
    const Case cases[] = {
        { "Rfar", true, true, true },
        { "Rfnv", true, true, false },
        { "Rfrp", false, true, true },
    };

    for (const auto& c : cases)
    {
        ReferenceSession s (c.subtype);
        ASSERT_NE (s.extension, nullptr) << c.subtype;
        EXPECT_EQ (s.hasPlaybackRenderer(), c.playback) << c.subtype;
        EXPECT_EQ (s.hasEditorRenderer(), c.editorRenderer) << c.subtype;
        EXPECT_EQ (s.extension->editorViewRef != nullptr, c.editorView) << c.subtype;

        const auto instance = s.model()["instance"];
        EXPECT_EQ (instance["bound"], juce::var (true));
        EXPECT_EQ (instance["playbackRenderer"], juce::var (c.playback));
        EXPECT_EQ (instance["editorView"], juce::var (c.editorView));
    }

    // A reference that names no document controller of the plug-in binds nothing.
    {
        ComponentsFolder folder;
        auto stray = loadPlugin ("Rfar");
        ASSERT_NE (stray.instance, nullptr);
        int notADocument = 0;
        // The address of a local int is not a document controller of the plug-in, so binding
        // returns null and the instance stays unbound.
        EXPECT_EQ (stray.component().bindToDocumentController (reinterpret_cast<ARA::ARADocumentControllerRef> (&notADocument), allRoles, allRoles),
                   nullptr);
        EXPECT_EQ (query (stray.component(), "model")["instance"]["bound"], juce::var (false));
    }

    // A binding that fails (an instance binds to one document only) leaves the session without
    // renderers, and asking for them is safe.
    {
        ReferenceSession failed, other;
        ASSERT_TRUE (failed.ready());
        // The instance is bound to a document that is not its session's, so it gets no extension
        // and no renderers.
        failed.bind (other.dc().getRef(), allRoles);
        EXPECT_EQ (failed.extension, nullptr);
        EXPECT_FALSE (failed.hasPlaybackRenderer());
        EXPECT_FALSE (failed.hasEditorRenderer());
        EXPECT_FALSE (failed.ready());
    }

    // Only the assigned roles are taken.
    ReferenceSession playbackOnly ("Rfar", ARA::kARAPlaybackRendererRole);
    EXPECT_TRUE (playbackOnly.hasPlaybackRenderer());
    EXPECT_FALSE (playbackOnly.hasEditorRenderer());
    EXPECT_EQ (playbackOnly.extension->editorViewRef, nullptr);

    // The editor view keeps the host's selection: regions, sequences and the time range.
    const auto samples = rampBuffer (1, 1000);
    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    auto& region = s.addRegion (s.addModification (s.addSource (samples, 44100, "v"), "v-mod"),
                                ReferenceSession::regionProperties (0, 0.01, 0, 0.01));
    // The sequence is added to the editor renderer, so it appears among the editor's sequences
    // below.
    s.extension->editorRendererInterface->addRegionSequence (s.extension->editorRendererRef, s.sequence->getPluginRef());

    ARA::Host::EditorView view (s.extension);
    ARA::ARAPlaybackRegionRef regionRefs[] = { region.getPluginRef() };
    ARA::ARARegionSequenceRef sequenceRefs[] = { s.sequence->getPluginRef() };
    ARA::ARAContentTimeRange range { 0.5, 2.0 };
    auto selection = ARA::SizedStruct<ARA_STRUCT_MEMBER (ARAViewSelection, timeRange)> {};
    selection.playbackRegionRefsCount = 1;
    selection.playbackRegionRefs = regionRefs;
    selection.regionSequenceRefsCount = 1;
    selection.regionSequenceRefs = sequenceRefs;
    selection.timeRange = &range;
    view.notifySelection (&selection);

    const auto instance = s.model()["instance"];
    // The region is referred to by host ref 1000 in the session.
    const auto regionHostRef = juce::var (refNumber (ReferenceSession::hostRef<const void*> (1000)));
    EXPECT_EQ (arrayOf (instance["selection"]["regions"]), juce::Array<juce::var> { regionHostRef });
    EXPECT_EQ (arrayOf (instance["selection"]["sequences"]), juce::Array<juce::var> { juce::var (refNumber (s.sequenceHostRef())) });
    EXPECT_EQ (arrayOf (instance["selection"]["timeRange"]), (juce::Array<juce::var> { 0.5, 2.0 }));
    EXPECT_EQ (instance["selection"]["count"], juce::var (1));
    // No editor is open, so the selection is kept but not shown.
    EXPECT_EQ (instance["selection"]["shownInEditor"], juce::var (0)) << "no editor open";
    EXPECT_EQ (arrayOf (instance["editorSequences"]), juce::Array<juce::var> { juce::var (refNumber (s.sequenceHostRef())) });
    s.extension->editorRendererInterface->removeRegionSequence (s.extension->editorRendererRef, s.sequence->getPluginRef());

    // While the plug-in's editor is open, the selection reaches it; after it closed, no longer.
    auto* editor = s.component().createView();
    ASSERT_NE (editor, nullptr);
    // With the editor open, the second selection reaches it, so shownInEditor becomes 1.
    view.notifySelection (&selection);
    EXPECT_EQ (s.model()["instance"]["selection"]["shownInEditor"], juce::var (1));
    editor->destroy();
    // After the editor is destroyed, the third selection is counted but not shown: count 3, shown
    // still 1.
    view.notifySelection (&selection);
    EXPECT_EQ (s.model()["instance"]["selection"]["shownInEditor"], juce::var (1));
    EXPECT_EQ (s.model()["instance"]["selection"]["count"], juce::var (3));
}

TEST (ReferenceAra, ProcessorAndFactoryVariants)
{
    ComponentsFolder folder;

    {
        auto plain = loadPlugin ("Rfpl");
        ASSERT_NE (plain.instance, nullptr) << plain.error;
        // The plain variant has no ARA factory.
        EXPECT_EQ (requestFactory (*plain.instance).get(), nullptr);
    }
    {
        auto latency = loadPlugin ("Rflt");
        ASSERT_NE (latency.instance, nullptr);
        EXPECT_EQ (latency.component().getLatencySamples(), 256);
        EXPECT_TRUE (latency.component().hasView());
    }
    {
        auto noEditor = loadPlugin ("Rfne");
        ASSERT_NE (noEditor.instance, nullptr);
        EXPECT_FALSE (noEditor.component().hasView());
        EXPECT_EQ (noEditor.component().createView(), nullptr);
    }

    struct Buses { const char* subtype; int ins, outs; bool supported; };
    // Supported input/output layouts per variant, with some unsupported ones mixed in.
    const Buses buses[] = {
        { "Rfar", 2, 2, true }, { "Rfar", 1, 1, true },
        { "Rfmo", 1, 1, true }, { "Rfmo", 2, 2, false },
        { "Rf4o", 2, 2, false }, { "Rf4o", 1, 1, false }, { "Rf4o", 2, 4, true }, { "Rfar", 2, 4, false },
        { "Rfar", 2, 33, false },
    };
    for (const auto& b : buses)
    {
        auto loaded = loadPlugin (b.subtype);
        ASSERT_NE (loaded.instance, nullptr) << b.subtype;
        EXPECT_EQ (loaded.component().supportsChannels (b.ins, b.outs), b.supported) << b.subtype << " " << b.ins << "/" << b.outs;
    }

    // A factory that cannot make a document: the host's document creation fails cleanly.
    auto failing = loadPlugin ("Rfnd");
    ASSERT_NE (failing.instance, nullptr);
    auto factory = requestFactory (*failing.instance);
    ASSERT_NE (factory.get(), nullptr);
    // The variant's factory cannot make a document, so host document creation returns null.
    EXPECT_EQ (juce::ARAHostDocumentController::create (factory, "doomed", std::make_unique<MemoryAudioAccess>(),
                                                        std::make_unique<MemoryArchiving>()),
               nullptr);

    // Slow to make, but made.
    auto slow = loadPlugin ("Rfsl");
    EXPECT_NE (slow.instance, nullptr) << slow.error;
}

TEST (ReferenceAra, QueryAnswersOnlyWellFormedCalls)
{
    ReferenceSession s;
    ASSERT_TRUE (s.ready());

    // Too small a buffer: the size needed, and nothing written.
    char small[8] = "model";
    std::uint32_t size = sizeof (small);
    EXPECT_EQ (s.component().getProperty (velk::ara::reference::propertyReferenceQuery, velk::au::scopeGlobal, 0, small, &size),
               velk::au::statusBadSize);
    // The call reports the size it needs and leaves the buffer as it was.
    EXPECT_GT (size, sizeof (small));
    EXPECT_STREQ (small, "model");

    // An edit missing its third argument and an unknown command are both refused.
    EXPECT_EQ (s.ask ("edit only-two 1")["ok"], juce::var (false));
    EXPECT_EQ (s.ask ("what")["ok"], juce::var (false));

    // An unbound instance answers its own part only.
    auto unbound = loadPlugin ("Rfar");
    ASSERT_NE (unbound.instance, nullptr);
    const auto model = query (unbound.component(), "model");
    EXPECT_EQ (model["instance"]["bound"], juce::var (false));
    // An unbound instance has no document part in its model.
    EXPECT_TRUE (model["document"].isVoid());
}

TEST (ReferenceAra, RendersOnItsOwnThreadWhileTheHostAndTheUserEdit)
{
    // All ones: every output sample is the modification's edit factor, or silence while the model
    // is being changed.
    juce::AudioBuffer<float> ones (2, 44100);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (ones.getWritePointer (c), 1.0f, ones.getNumSamples());

    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    auto& region = s.addRegion (s.addModification (s.addSource (ones, 44100, "ones"), "ones-edit"),
                                ReferenceSession::regionProperties (0.0, 1.0, 0.0, 1.0), "Steady");
    s.plugin.instance->prepareToPlay (44100, 256);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, mixedBlocks { 0 }, unexpected { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 256);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            s.plugin.instance->processBlock (block, midi);
            const auto first = block.getSample (0, 0);
            // The only values a block may start with: silence while busy or stopped, 1 before any
            // edit, 0.5, and -2 for gain 2 inverted.
            if (first != 0.0f && first != 1.0f && first != 0.5f && first != -2.0f)
                ++unexpected;
            // Any sample that differs from the block's first one means an edit landed mid-block;
            // setting c to 2 and breaking leaves both loops.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    if (block.getSample (c, i) != first)
                    {
                        ++mixedBlocks;
                        c = 2;
                        break;
                    }
            ++blocks;
        }
    });

    auto properties = ReferenceSession::regionProperties (0.0, 1.0, 0.0, 1.0);
    properties.musicalContextRef = s.context->getPluginRef();
    properties.regionSequenceRef = s.sequence->getPluginRef();
    // Gain edits alternate between 0.5 and 2 inverted, and each region update goes through the
    // host while the audio thread renders.
    for (int i = 0; i < 100; ++i)
    {
        s.ask (i % 2 == 0 ? "edit ones-edit 0.5 0" : "edit ones-edit 2 1");
        properties.name = i % 2 == 0 ? "Steady A" : "Steady B";
        region.update (properties);
    }
    // Waits until the audio thread has rendered over 50 blocks, so rendering overlaps the edits.
    ASSERT_TRUE (pumpUntil ([&] { return blocks.load() > 50; }, 10000));
    stop = true;
    audio.join();

    EXPECT_EQ (unexpected.load(), 0);
    EXPECT_EQ (mixedBlocks.load(), 0) << "an edit never lands in the middle of a block";
    // Every one of the 100 updates reached the region.
    EXPECT_EQ (s.model()["document"]["regions"][0]["updates"], juce::var (100));
}

TEST (ReferenceAra, EditsOnTheModulesThreadReachAHostThatNotifiesFromAThreadOfItsOwn)
{
    // The plug-in's own edits arrive on the module's message thread (the query property, edit lines
    // of a state for the played modifications or for one named, the module's query function for a
    // track) while the host's thread calls notifyModelUpdates over and over: each edit reaches the
    // host as a content change at one of those calls, and nothing of the two threads meets
    // unguarded (under the sanitizers).
    const auto samples = rampBuffer (2, 10000);
    ReferenceSession s;
    ASSERT_TRUE (s.ready());
    s.addRegion (s.addModification (s.addSource (samples, 44100, "take"), "take-edit"),
                 ReferenceSession::regionProperties (0.0, 0.2, 0.0, 0.2));
    s.plugin.instance->prepareToPlay (44100, 256);

    const auto module = componentsDir.getChildFile ("VelkReference.component/Contents/x86_64-linux/VelkReference");
    // RTLD_NOLOAD only returns a handle for a module the session already loaded. Closing that
    // handle drops the extra reference, and the session keeps the module loaded, so queryTrack
    // stays valid.
    void* handle = dlopen (module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE (handle, nullptr) << "the session loaded " << module.getFullPathName();
    const auto queryTrack = reinterpret_cast<velk::ara::reference::QueryInstancesOnTrackFunction> (
        dlsym (handle, velk::ara::reference::queryInstancesOnTrackName));
    dlclose (handle);
    ASSERT_NE (queryTrack, nullptr);

    const auto setState = [&] (const juce::String& editLine)
    {
        const auto state = "<VelkReference gain=\"1\" context=\"Track 1\" ara=\"" + editLine + "\"/>";
        s.plugin.instance->setStateInformation (state.toRawUTF8(), (int) state.getNumBytesAsUTF8());
        return true;
    };

    struct Path
    {
        const char* name;
        std::function<bool (const juce::String& gain)> edit;
    };
    const Path paths[] = {
        { "query property", [&] (const juce::String& gain) { return (bool) s.ask ("edit take-edit " + gain + " 0")["ok"]; } },
        { "edit line of a state", [&] (const juce::String& gain) { return setState ("edit * " + gain + " 0"); } },
        // Naming the modification, the line reaches the document without the lock of a query.
        { "edit line of a state naming its modification", [&] (const juce::String& gain) { return setState ("edit take-edit " + gain + " 0"); } },
        { "query of a track", [&] (const juce::String& gain)
          {
              char answer[256] {};
              queryTrack ("Track 1", ("edit * " + gain + " 0").toRawUTF8(), answer, sizeof (answer));
              return juce::String (answer).contains ("true");
          } },
    };

    std::atomic<bool> stop { false };
    // Stands for a host that calls notifyModelUpdates continually from a thread of its own while
    // the edits arrive.
    std::thread host ([&]
    {
        while (! stop.load())
        {
            s.dc().notifyModelUpdates();
            std::this_thread::yield();
        }
    });

    int step = 0;
    for (const auto& path : paths)
        for (int i = 0; i < 40; ++i, ++step)
        {
            // Each edit must raise the change count reported through the host thread's
            // notifications within the wait.
            const int before = s.modelUpdates->allModificationChanges.load();
            // Gains cycle from 2 to 8 across the 160 steps of the four paths.
            ASSERT_TRUE (path.edit (juce::String (2 + step % 7))) << path.name;
            EXPECT_TRUE (pumpUntil ([&] { return s.modelUpdates->allModificationChanges.load() > before; }, 10000))
                << path.name << ": edit " << i << " never reported";
        }

    stop = true;
    host.join();

    // Reported once each: nothing is left for the next call.
    const int reported = s.modelUpdates->allModificationChanges.load();
    // Exactly one report per edit.
    EXPECT_EQ (reported, step);
    s.dc().notifyModelUpdates();
    EXPECT_EQ (s.modelUpdates->allModificationChanges.load(), reported);
    // The last step is 159, so the final gain is 2 + 159 % 7 = 7, not inverted.
    EXPECT_EQ (s.render (1000, 16).getSample (0, 0), (float) (2 + (step - 1) % 7) * rampValue (0, 1000));
}

TEST (ReferenceAra, RenderersOfOneDocumentPlaySideBySideOnThreadsOfTheirOwn)
{
    // Two tracks of one document, each with its renderer on a thread of its own, as a host that
    // renders ahead per track calls them: every block of each is sample exact, none comes out
    // silent because the other one was playing at that moment.
    const auto samples = rampBuffer (2, 44100);
    ReferenceSession s;
    ASSERT_TRUE (s.ready()) << s.plugin.error;
    auto& modification = s.addModification (s.addSource (samples, 44100, "take"), "take-edit");
    s.addRegion (modification, ReferenceSession::regionProperties (0.0, 1.0, 0.0, 1.0), "First track");

    auto second = loadPlugin ("Rfar");
    ASSERT_NE (second.instance, nullptr) << second.error;
    const juce::ARAHostModel::PlugInExtensionInstance secondBinding (
        second.component().bindToDocumentController (s.dc().getRef(), allRoles, ARA::kARAPlaybackRendererRole));
    auto secondRenderer = std::make_unique<juce::ARAHostModel::PlaybackRendererInterface> (secondBinding.getPlaybackRendererInterface());
    ASSERT_TRUE (secondRenderer->isValid());

    auto secondSequenceProperties = juce::ARAHostModel::RegionSequence::getEmptyProperties();
    secondSequenceProperties.name = "Track 2";
    secondSequenceProperties.musicalContextRef = s.context->getPluginRef();
    auto secondSequence = std::make_unique<juce::ARAHostModel::RegionSequence> (ReferenceSession::hostRef<ARA::ARARegionSequenceHostRef> (8),
                                                                               s.dc(), secondSequenceProperties);
    auto properties = ReferenceSession::regionProperties (0.0, 1.0, 2.0, 1.0);
    properties.musicalContextRef = s.context->getPluginRef();
    properties.regionSequenceRef = secondSequence->getPluginRef();
    properties.name = "Second track";
    // The second track plays the same modification, from its start, at 2 s on the timeline.
    auto secondRegion = std::make_unique<juce::ARAHostModel::PlaybackRegion> (ReferenceSession::hostRef<ARA::ARAPlaybackRegionHostRef> (2000),
                                                                             s.dc(), modification, properties);
    secondRenderer->add (*secondRegion);

    TestPlayHead secondPlayHead;
    second.instance->setPlayHead (&secondPlayHead);
    s.plugin.instance->prepareToPlay (44100, 512);
    second.instance->prepareToPlay (44100, 512);

    // Plays the track's second of the timeline over and over, counting samples that differ.
    constexpr int passes = 20;
    auto play = [] (juce::AudioPluginInstance& instance, TestPlayHead& playHead, juce::int64 regionStart, std::atomic<int>& wrong)
    {
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        for (int pass = 0; pass < passes; ++pass)
            for (juce::int64 t = 0; t < 44100; t += 512)
            {
                const auto n = (int) std::min<juce::int64> (512, 44100 - t);
                // The last block of each pass is shorter: 44100 = 86 × 512 + 68. The final true
                // avoids reallocation.
                block.setSize (2, n, false, false, true);
                // Both regions begin at source frame 0, so timeline regionStart + t must carry
                // ramp frame t.
                playHead.sample = regionStart + t;
                instance.processBlock (block, midi);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < n; ++i)
                        wrong += block.getSample (c, i) != rampValue (c, t + i);
            }
    };

    std::atomic<int> firstWrong { 0 }, secondWrong { 0 };
    std::thread firstTrack ([&] { play (*s.plugin.instance, s.playHead, 0, firstWrong); });
    std::thread secondTrack ([&] { play (*second.instance, secondPlayHead, 2 * 44100, secondWrong); });
    firstTrack.join();
    secondTrack.join();

    EXPECT_EQ (firstWrong.load(), 0);
    EXPECT_EQ (secondWrong.load(), 0);
    // Neither renderer ever found the model lock taken, so no block was silenced by the other
    // track playing.
    EXPECT_EQ (s.model()["instance"]["busyBlocks"], juce::var (0));
    EXPECT_EQ (query (second.component(), "model")["instance"]["busyBlocks"], juce::var (0));

    // Teardown order: stop the instance, detach the region from its renderer, destroy the host
    // model objects inside an edit cycle, then the renderer, then the instance.
    second.instance->releaseResources();
    secondRenderer->remove (*secondRegion);
    {
        const juce::ARAEditGuard guard (s.dc());
        secondRegion.reset();
        secondSequence.reset();
    }
    secondRenderer.reset();
    second.instance.reset();
}
