/*
 * Tests for the shared ARA document that is kept in a registry under a string key. They cover
 * creation and lookup per key, its lifetime under shared ownership and its log lines, one audio
 * source per content fingerprint, archive store and restore, plug-in notifications reaching every
 * participant, musical timing, and the audio-read statistics line. ListeningFactory wraps a
 * plug-in factory so that a test can reach the host instance and see each musical-context update.
 * SharedDocumentTest gives every test a fresh key and a temp folder, and fails it if the ARA
 * violation count grew. Tests that do not depend on the plug-in run once per hosted plug-in.
 */
#include "AraTestSupport.h"

#include <gtest/gtest.h>

using namespace velk::test::ara;
using durovizi::SharedDocument;

namespace
{
// The reference plug-in's factory with a hand on the host instance that the host gives its document
// controller, so that a test can send exactly one kind of notification as the plug-in does: through
// the ARA interface of the host's model-update controller. The document controller that it hands the
// host hears every update of a musical context's content before the plug-in does.
struct ListeningFactory
{
    // Copies the real factory into one static ARAFactory, points its controller-creation entry at
    // create, and clears what an earlier wrap recorded. Since the copy and the recorded state are
    // static, only one wrapped factory is live at a time, and a second wrap overwrites the first.
    // The returned shared_ptr points at the static copy with a deleter that does nothing. Its
    // lambda captures `real`, so the real factory lives as long as any copy of the wrapper does.
    static juce::ARAFactoryWrapper wrap (juce::ARAFactoryWrapper real)
    {
        // Static, so that the pointer handed out stays valid after wrap returns.
        static ARA::ARAFactory copy;
        copy = *real.get();
        createReal = real.get()->createDocumentControllerWithDocument;
        copy.createDocumentControllerWithDocument = &create;
        host = nullptr;
        musicalContextUpdates.clear();
        return juce::ARAFactoryWrapper (std::shared_ptr<const ARA::ARAFactory> (&copy, [real] (const ARA::ARAFactory*) {}));
    }

    // Records the host instance before calling the real function, so `host` is set even when
    // creation fails. A null result from the plug-in is passed on unchanged. Only the most
    // recently created controller is intercepted, because the returned instance is a single static
    // object.
    static const ARA::ARADocumentControllerInstance* ARA_CALL create (const ARA::ARADocumentControllerHostInstance* hostInstance,
                                                                      const ARA::ARADocumentProperties* properties)
    {
        host = hostInstance;
        const auto* real = createReal (hostInstance, properties);
        if (real == nullptr)
            return nullptr;

        // The plug-in's own interface table is copied, never written, and only the copy gets the
        // listening function.
        listeningInterface = *real->documentControllerInterface;
        updateReal = listeningInterface.updateMusicalContextContent;
        listeningInterface.updateMusicalContextContent = &updateMusicalContextContent;
        // The copied instance keeps the plug-in's document controller ref, so calls through the
        // swapped table still reach the plug-in's controller.
        listeningInstance = *real;
        listeningInstance.documentControllerInterface = &listeningInterface;
        return &listeningInstance;
    }

    struct Update
    {
        // True when the update carried no time range, which ARA uses to mean the whole context.
        bool wholeContext;
        ARA::ARAContentUpdateFlags scopes;
    };

    static void ARA_CALL updateMusicalContextContent (ARA::ARADocumentControllerRef controller, ARA::ARAMusicalContextRef context,
                                                      const ARA::ARAContentTimeRange* range, ARA::ARAContentUpdateFlags scopes)
    {
        // The update is recorded before it is forwarded, so the plug-in sees it only after the
        // test has a record of it.
        musicalContextUpdates.push_back ({ range == nullptr, scopes });
        updateReal (controller, context, range, scopes);
    }

    // Static members, because create and updateMusicalContextContent are plain C function pointers
    // with no user data through which state could reach them.
    static inline decltype (ARA::ARAFactory::createDocumentControllerWithDocument) createReal = nullptr;
    static inline const ARA::ARADocumentControllerHostInstance* host = nullptr;
    static inline ARA::ARADocumentControllerInterface listeningInterface {};
    static inline ARA::ARADocumentControllerInstance listeningInstance {};
    static inline decltype (ARA::ARADocumentControllerInterface::updateMusicalContextContent) updateReal = nullptr;
    static inline std::vector<Update> musicalContextUpdates;
};

struct SharedDocumentTest : ::testing::Test
{
    // A baseline taken per test, so TearDown fails only for violations caused during that test.
    void SetUp() override { violationsBefore = velk::au::araApiViolationCount(); }
    // The SDK's test plug-in reports every violation of the ARA contract it sees in our calls.
    void TearDown() override
    {
        EXPECT_EQ (velk::au::araApiViolationCount(), violationsBefore) << velk::au::araApiViolationReports().joinIntoString ("\n");
    }

    // The counter is static and only grows, so each call returns a key not used before in the run,
    // and tests never share a registry entry. The first call in a run ends in ",1".
    juce::String newKey() { return "AudioUnit:aufx,test,Velk," + juce::String (++counter); }
    static inline int counter = 0;
    velk::test::TempFolder folder;
    int violationsBefore = 0;
};

// What does not depend on the plug-in runs against both hosted plug-ins.
struct PlugInCase
{
    const char* subtype;
    bool acceptsTimeStretch;
};

// Lets gtest print a case by its subtype instead of its raw bytes.
void PrintTo (const PlugInCase& c, std::ostream* os) { *os << c.subtype; }

struct SharedDocumentWithEachPlugIn : SharedDocumentTest, ::testing::WithParamInterface<PlugInCase>
{
    juce::ARAFactoryWrapper factory() { return pluginFactory (GetParam().subtype); }
    const char* subtype() { return GetParam().subtype; }
};

// acceptsTimeStretch is the value each plug-in's time-stretch log line is expected to report.
const PlugInCase bothPlugIns[] = { { referencePlugIn, true }, { sdkTestPlugIn, false } };
}

// Each instantiated test's name is suffixed with the plug-in subtype.
INSTANTIATE_TEST_SUITE_P (HostedPlugIns, SharedDocumentWithEachPlugIn, ::testing::ValuesIn (bothPlugIns),
                          [] (const auto& info) { return std::string (info.param.subtype); });

TEST_P (SharedDocumentWithEachPlugIn, OneDocumentPerKeyLoggedOnceAndForgottenWhenTheLastOwnerGoes)
{
    const auto key = newKey();
    const auto mark = logMark();
    // A second create with the same key returns the same pointer instead of making a new document,
    // and find returns it too.
    auto first = SharedDocument::create (key, factory());
    ASSERT_NE (first, nullptr);
    auto second = SharedDocument::create (key, factory());
    EXPECT_EQ (second, first);
    EXPECT_EQ (SharedDocument::find (key), first);

    auto other = SharedDocument::create (newKey(), factory());
    EXPECT_NE (other, first);

    {
        StandInParticipant a (first, "aaaaaaaa", {}, subtype()), b (second, "bbbbbbbb", {}, subtype());
        EXPECT_TRUE (a.bound);
        EXPECT_TRUE (b.bound);
        EXPECT_EQ (first->participants.size(), 2u);
    }
    EXPECT_TRUE (first->participants.empty());
    EXPECT_EQ (countInLogSince (mark, "Documento ARA compartido creado para " + key + "\r\n"), 1);
    EXPECT_EQ (countInLogSince (mark, "Documento compartido de " + key + ": 1 pista(s)"), 1);
    EXPECT_EQ (countInLogSince (mark, "Documento compartido de " + key + ": 2 pista(s)"), 1);
    EXPECT_EQ (countInLogSince (mark, juce::String ("Transformaciones que acepta el plugin: estirar=")
                                      + (GetParam().acceptsTimeStretch ? "si" : "no")), 2);

    EXPECT_TRUE (first->claimDocumentDataRestore());
    EXPECT_FALSE (first->claimDocumentDataRestore());

    // Dropping one of two owners leaves the registry entry in place. Only the last owner's release
    // removes it, and the closing line is logged once at that point.
    first.reset();
    EXPECT_NE (SharedDocument::find (key), nullptr);
    second.reset();
    EXPECT_EQ (SharedDocument::find (key), nullptr);
    EXPECT_EQ (durovizi::registry().count (key), 0u);
    EXPECT_EQ (countInLogSince (mark, "Documento ARA compartido cerrado: " + key + "\r\n"), 1);

    auto fresh = SharedDocument::create (key, factory());
    ASSERT_NE (fresh, nullptr);
    EXPECT_TRUE (fresh->claimDocumentDataRestore());
}

TEST_F (SharedDocumentTest, PlugInVariantsAndFailedCreation)
{
    const auto mark = logMark();
    auto stretching = SharedDocument::create (newKey(), pluginFactory (referencePlugIn));
    ASSERT_NE (stretching, nullptr);
    EXPECT_EQ (stretching->playbackTransformations & ARA::kARAPlaybackTransformationTimestretch, ARA::kARAPlaybackTransformationTimestretch);
    const auto factory = pluginFactory (referenceNoStretch);
    ASSERT_NE (factory.get(), nullptr);
    auto document = SharedDocument::create (newKey(), factory);
    ASSERT_NE (document, nullptr);
    EXPECT_EQ (document->playbackTransformations & ARA::kARAPlaybackTransformationTimestretch, 0);
    EXPECT_EQ (document->documentArchiveId, juce::String::fromUTF8 (factory.get()->documentArchiveID));
    EXPECT_TRUE (document->documentArchiveId.isNotEmpty());
    EXPECT_EQ (countInLogSince (mark, "Transformaciones que acepta el plugin: estirar=no"), 1);

    const auto key = newKey();
    // A plug-in that cannot create a document gives null. Nothing stays in the registry under that
    // key, and both the error line and the closing line are logged once.
    EXPECT_EQ (SharedDocument::create (key, pluginFactory (referenceNoDocument)), nullptr);
    EXPECT_EQ (SharedDocument::find (key), nullptr);
    EXPECT_EQ (durovizi::registry().count (key), 0u);
    EXPECT_EQ (countInLogSince (mark, "ERROR: no se pudo crear el documento ARA compartido de " + key), 1);
    EXPECT_EQ (countInLogSince (mark, "Documento ARA compartido cerrado: " + key), 1);

    // An empty factory wrapper also gives null instead of failing in some other way.
    EXPECT_EQ (SharedDocument::create (newKey(), juce::ARAFactoryWrapper()), nullptr);
}

TEST_P (SharedDocumentWithEachPlugIn, OneSourcePerContentAcrossParticipantsAndPaths)
{
    auto document = SharedDocument::create (newKey(), factory());
    const auto original = folder / "take.wav";
    ASSERT_TRUE (writeWav (original, 44100, 2, 5000, rampValue));
    ASSERT_TRUE (folder.get().getChildFile ("moved").createDirectory());
    const auto copy = folder / "moved/renamed take.wav";
    ASSERT_TRUE (original.copyFileTo (copy));

    StandInParticipant a (document, "aaaaaaaa", {}, subtype()), b (document, "bbbbbbbb", {}, subtype());
    // Two participants using the same file share one source. Each one gets its own audio
    // modification.
    auto* ea = a.use (original);
    auto* eb = b.use (original);
    ASSERT_NE (ea, nullptr);
    ASSERT_NE (eb, nullptr);
    EXPECT_EQ (ea->source, eb->source);
    EXPECT_EQ (document->sources.size(), 1u);
    EXPECT_NE (ea->modification->getPluginRef(), eb->modification->getPluginRef());

    const auto fingerprint = document->fingerprintFor (original);
    // The persistent id is "src:" followed by the content fingerprint, so a copy at another path
    // with the same bytes maps to the same id.
    EXPECT_EQ (ea->source->persistentId, ("src:" + fingerprint).toStdString());
    EXPECT_EQ (ea->source->name, "take.wav");
    EXPECT_EQ (document->fingerprintFor (copy), fingerprint);

    const auto mark = logMark();
    // Asking for the same fingerprint under a new path moves the existing source to that path. Its
    // name keeps the first file's name, and the move is logged once. A second call with the
    // unchanged path logs nothing.
    EXPECT_EQ (document->getOrCreateSource (copy, fingerprint), ea->source);
    EXPECT_EQ (ea->source->getFile(), copy);
    EXPECT_EQ (ea->source->name, "take.wav");
    EXPECT_EQ (countInLogSince (mark, "El audio se mudo: " + original.getFullPathName() + " -> " + copy.getFullPathName()), 1);
    EXPECT_EQ (document->getOrCreateSource (copy, fingerprint), ea->source);
    EXPECT_EQ (countInLogSince (mark, "El audio se mudo: "), 1) << "no move, no line";

    // A reader made after the move reads the new path.
    durovizi::AudioAccessController access (&document->stats);
    // Deleting the original proves that the reader opens the moved file.
    ASSERT_TRUE (original.deleteFile());
    auto* reader = access.createAudioReaderForSource (ea->source->getHostRef(), false);
    std::vector<float> left (10), right (10);
    void* buffers[] = { left.data(), right.data() };
    EXPECT_TRUE (access.readAudioSamples (reader, 100, 10, buffers));
    // Reading 10 frames from position 100 makes the first frame of channel 0 the ramp's value at
    // sample 100.
    EXPECT_EQ (left[0], rampValue (0, 100));
    // The plug-in's analysis thread may open a reader of its own on the moved file meanwhile.
    EXPECT_GE (countInLogSince (mark, "El plugin abrio un lector de renamed take.wav"), 1);
    access.destroyAudioReader (reader);

    // A file without samples gives no source and leaves nothing behind; an unreadable one has no
    // fingerprint, and is not cached as such.
    const auto empty = folder / "empty.wav";
    ASSERT_TRUE (writeWav (empty, 44100, 1, 0, rampValue));
    // A file with no samples gives null, and the source count stays at 1.
    EXPECT_EQ (document->getOrCreateSource (empty, "0-0"), nullptr);
    EXPECT_EQ (document->sources.size(), 1u);
    const auto notAudio = folder / "notes.txt";
    ASSERT_TRUE (notAudio.replaceWithText ("hola"));
    EXPECT_EQ (document->fingerprintFor (notAudio), juce::String());
    // An unreadable file yields an empty fingerprint, and no cache entry is made for it, so a
    // later readable file at that path is fingerprinted again.
    EXPECT_EQ (document->fingerprintCache.count (notAudio.getFullPathName()), 0u);
}

TEST_F (SharedDocumentTest, StoreAndRestoreMapArchivedIdsToCurrentOnes)
{
    const auto file = folder / "vocal.wav";
    ASSERT_TRUE (writeWav (file, 48000, 1, 3000, rampValue));
    juce::MemoryBlock archive;
    juce::String fingerprint;

    {
        // The first load: participant "aaaaaaaa" sets an edit, document data and a note on the
        // source, then stores everything into `archive`.
        auto document = SharedDocument::create (newKey(), pluginFactory());
        StandInParticipant a (document, "aaaaaaaa");
        auto* entry = a.use (file);
        ASSERT_NE (entry, nullptr);
        fingerprint = document->fingerprintFor (file);
        ASSERT_TRUE (a.setEdit (fingerprint, 0.5f, true));
        ASSERT_TRUE ((bool) a.query ("data document v1")["ok"]);
        ASSERT_TRUE ((bool) a.query ("note " + juce::String (entry->source->persistentId) + " tuned")["ok"]);
        bool ok = false;
        archive = a.storeAll (ok);
        ASSERT_TRUE (ok);
        EXPECT_GT (archive.getSize(), 0u);
    }

    // A new load: a new document, a slot with another id.
    auto document = SharedDocument::create (newKey(), pluginFactory());
    StandInParticipant b (document, "bbbbbbbb");
    auto* entry = b.use (file);
    ASSERT_NE (entry, nullptr);
    // Before any restore, the new participant sees the default edit of 1.0 and false.
    EXPECT_EQ (b.getEdit (fingerprint), std::make_pair (1.0f, false));

    const auto sourceNote = [&]
    {
        const auto model = b.query ("model");
        if (const auto* sources = model["document"]["sources"].getArray())
            for (const auto& s : *sources)
                if (s["id"].toString() == juce::String (entry->source->persistentId))
                    return s["note"].toString();
        return juce::String ("<no source>");
    };

    // Without document data first: the document's data stays.
    ASSERT_TRUE (b.restoreArchived (archive, fingerprint, "mod:" + fingerprint + "@aaaaaaaa", true, false));
    EXPECT_EQ (b.query ("model")["document"]["data"].toString(), "");
    EXPECT_EQ (b.getEdit (fingerprint), std::make_pair (0.5f, true));
    EXPECT_EQ (sourceNote(), "tuned");

    ASSERT_TRUE (b.restoreArchived (archive, fingerprint, "mod:" + fingerprint + "@aaaaaaaa", false, true));
    EXPECT_EQ (b.query ("model")["document"]["data"].toString(), "document v1");

    // An id that the archive does not hold, or an archive of another plug-in, fails.
    EXPECT_FALSE (b.restoreArchived (archive, fingerprint, "mod:" + fingerprint + "@cccccccc", false, false));
    // Setting a different expected archive id makes an otherwise valid archive fail to restore.
    document->archiving->restoreArchiveId = "another.plugin";
    // ARA accepts restoreObjectsFromArchive only inside an edit cycle, which the guard opens for
    // the rest of the test.
    juce::ARAEditGuard guard (b.dc_());
    EXPECT_FALSE (b.dc_().restoreObjectsFromArchive (durovizi::ArchivingController::readerRef (archive), nullptr));
    // A byte block that is not a valid archive.
    juce::MemoryBlock garbage ("VRAR1\x07", 6);
    // The expected id is put back, so the next failure comes from the archive's bytes and not from
    // an id mismatch.
    document->archiving->restoreArchiveId = document->documentArchiveId.toStdString();
    EXPECT_FALSE (b.dc_().restoreObjectsFromArchive (durovizi::ArchivingController::readerRef (garbage), nullptr));
}

// The SDK's test plug-in archives what it analysed of each source; a round trip through a new
// document restores it without a word of complaint from its validation.
TEST_F (SharedDocumentTest, ArchiveRoundTripThroughTheSdkTestPlugIn)
{
    const auto file = folder / "vocal.wav";
    ASSERT_TRUE (writeWav (file, 48000, 1, 3000, rampValue));
    juce::MemoryBlock archive;
    juce::String fingerprint;

    {
        auto document = SharedDocument::create (newKey(), pluginFactory (sdkTestPlugIn));
        StandInParticipant a (document, "aaaaaaaa", {}, sdkTestPlugIn);
        ASSERT_NE (a.use (file), nullptr);
        fingerprint = document->fingerprintFor (file);
        bool ok = false;
        archive = a.storeAll (ok);
        ASSERT_TRUE (ok);
        EXPECT_GT (archive.getSize(), 0u);
    }

    auto document = SharedDocument::create (newKey(), pluginFactory (sdkTestPlugIn));
    StandInParticipant b (document, "bbbbbbbb", {}, sdkTestPlugIn);
    ASSERT_NE (b.use (file), nullptr);
    // Restoring both the sources and the document data at once. Any complaint from the SDK
    // plug-in's validation would show up in TearDown's violation count.
    EXPECT_TRUE (b.restoreArchived (archive, fingerprint, "mod:" + fingerprint + "@aaaaaaaa", true, true));
}

TEST_F (SharedDocumentTest, SourceRestorePutsTheOtherParticipantsEditsBack)
{
    const auto file = folder / "drums.wav";
    ASSERT_TRUE (writeWav (file, 44100, 2, 2000, rampValue));
    auto document = SharedDocument::create (newKey(), pluginFactory());
    const auto fingerprint = document->fingerprintFor (file);

    StandInParticipant a (document, "aaaaaaaa");
    a.use (file);
    bool ok = false;
    const auto archive = a.storeAll (ok);
    ASSERT_TRUE (ok);

    StandInParticipant b (document, "bbbbbbbb"), c (document, "cccccccc");
    b.use (file);
    c.use (file);
    ASSERT_TRUE (b.setEdit (fingerprint, 0.25f, false));
    ASSERT_TRUE (c.setEdit (fingerprint, 2.0f, true));

    // What the plug-in does to a source restore on its own: every modification of it starts over.
    ASSERT_TRUE (a.restoreArchived (archive, fingerprint, a.modificationId (fingerprint), true, false));
    EXPECT_EQ (b.getEdit (fingerprint), std::make_pair (1.0f, false));
    ASSERT_TRUE (b.setEdit (fingerprint, 0.25f, false));
    ASSERT_TRUE (c.setEdit (fingerprint, 2.0f, true));

    const auto mark = logMark();
    bool restored = false;
    // restoreSourceState stores the modifications of the other users of the content, runs the
    // callback, and then restores them. b and c each keep their edits and are restored once, and
    // a, the restoring participant, is not counted in the log line.
    document->restoreSourceState (fingerprint, &a, [&] { restored = a.restoreArchived (archive, fingerprint, a.modificationId (fingerprint), true, false); });
    EXPECT_TRUE (restored);
    EXPECT_EQ (b.getEdit (fingerprint), std::make_pair (0.25f, false));
    EXPECT_EQ (c.getEdit (fingerprint), std::make_pair (2.0f, true));
    EXPECT_EQ (b.restoredModifications, 1);
    EXPECT_EQ (c.restoredModifications, 1);
    EXPECT_EQ (document->restoredSources.count (fingerprint), 1u);
    EXPECT_EQ (countInLogSince (mark, "Estado del audio restaurado con 2 pista(s) que ya lo usaban: sus ediciones se repusieron"), 1);

    // Nobody else uses a content: the restore runs, nothing is logged.
    const auto other = folder / "bass.wav";
    ASSERT_TRUE (writeWav (other, 44100, 1, 700, rampValue));
    a.use (other);
    const auto otherFingerprint = document->fingerprintFor (other);
    const auto quiet = logMark();
    int runs = 0;
    // With no other user of the content, the callback still runs exactly once, and the fingerprint
    // is still recorded as restored.
    document->restoreSourceState (otherFingerprint, &a, [&] { ++runs; });
    EXPECT_EQ (runs, 1);
    EXPECT_EQ (document->restoredSources.count (otherFingerprint), 1u);
    EXPECT_EQ (countInLogSince (quiet, "Estado del audio restaurado"), 0);
}

TEST_F (SharedDocumentTest, PlugInNotificationsReachEveryParticipant)
{
    // Changed document data and changed content of an audio source or modification all tell each
    // participant that the document changed (their archives are stale); a completed analysis tells
    // each that analysis is ready; a region's content change and analysis progress tell nobody.
    // ARA 2.1 has no document-data notification: the plug-in reports changed data as content changes.
    using Notify = std::function<void (const ARA::ARAModelUpdateControllerInterface&, ARA::ARAModelUpdateControllerHostRef)>;
    constexpr auto everything = ARA::kARAContentUpdateEverythingChanged;
    // Per case: how many data-change and analysis-completed calls each participant should receive.
    const struct { const char* name; Notify notify; int dataChanges, analyses; } cases[] = {
        { "audio source content", [] (auto& m, auto ref) { m.notifyAudioSourceContentChanged (ref, nullptr, nullptr, everything); }, 1, 0 },
        { "audio modification content", [] (auto& m, auto ref) { m.notifyAudioModificationContentChanged (ref, nullptr, nullptr, everything); }, 1, 0 },
        { "playback region content", [] (auto& m, auto ref) { m.notifyPlaybackRegionContentChanged (ref, nullptr, nullptr, everything); }, 0, 0 },
        { "analysis completed", [] (auto& m, auto ref) { m.notifyAudioSourceAnalysisProgress (ref, nullptr, ARA::kARAAnalysisProgressCompleted, 1.0f); }, 0, 1 },
        { "analysis started", [] (auto& m, auto ref) { m.notifyAudioSourceAnalysisProgress (ref, nullptr, ARA::kARAAnalysisProgressStarted, 0.0f); }, 0, 0 },
    };

    // The factory must be wrapped before the document is created, so that ListeningFactory
    // captures the host instance given to this document's controller.
    auto document = SharedDocument::create (newKey(), ListeningFactory::wrap (pluginFactory()));
    ASSERT_NE (document, nullptr);
    ASSERT_NE (ListeningFactory::host, nullptr);
    // The host's model-update interface is the one the plug-in calls, so calling it here reaches
    // the participants by the same path as a real notification.
    const auto& modelUpdate = *ListeningFactory::host->modelUpdateControllerInterface;
    const auto modelUpdateRef = ListeningFactory::host->modelUpdateControllerHostRef;
    StandInParticipant a (document, "aaaaaaaa"), b (document, "bbbbbbbb");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Counters are reset per case, so each case is judged on its own notification alone.
        a.dataChanges = b.dataChanges = a.analysesCompleted = b.analysesCompleted = 0;
        c.notify (modelUpdate, modelUpdateRef);
        EXPECT_EQ (a.dataChanges, c.dataChanges);
        EXPECT_EQ (b.dataChanges, c.dataChanges);
        EXPECT_EQ (a.analysesCompleted, c.analyses);
        EXPECT_EQ (b.analysesCompleted, c.analyses);
    }
}

TEST_F (SharedDocumentTest, SourceRestoreStoresAndRestoresTheOthersInJoiningOrder)
{
    // Every other participant that uses the content is archived before the source's state is
    // restored and put back after it, each pass in the order in which they joined; the restoring
    // participant and one that does not use the content are left out.
    struct Journaling : StandInParticipant
    {
        Journaling (std::shared_ptr<SharedDocument> d, juce::String id, juce::StringArray& j)
            : StandInParticipant (std::move (d), std::move (id)), journal (j) {}

        juce::MemoryBlock storeModification (const juce::String& fingerprint) override
        {
            // Journals before delegating, so the order of calls into the participants is recorded.
            journal.add ("store " + slotId);
            return StandInParticipant::storeModification (fingerprint);
        }

        void restoreModification (const juce::String& fingerprint, juce::MemoryBlock& archive) override
        {
            journal.add ("restore " + slotId);
            StandInParticipant::restoreModification (fingerprint, archive);
        }

        juce::StringArray& journal;
    };

    const auto file = folder / "keys.wav";
    ASSERT_TRUE (writeWav (file, 44100, 1, 2000, rampValue));
    auto document = SharedDocument::create (newKey(), pluginFactory());
    const auto fingerprint = document->fingerprintFor (file);

    // Joining order differs from the order of the ids and of the objects in memory.
    juce::StringArray journal;
    // Creation order is d, b, restoring, idle, c. The ids sort differently, and heap addresses
    // need not follow either order.
    auto d = std::make_unique<Journaling> (document, "dddddddd", journal);
    auto b = std::make_unique<Journaling> (document, "bbbbbbbb", journal);
    auto restoring = std::make_unique<Journaling> (document, "rrrrrrrr", journal);
    auto idle = std::make_unique<Journaling> (document, "iiiiiiii", journal);
    auto c = std::make_unique<Journaling> (document, "cccccccc", journal);
    // idle never uses the file, so it must not appear in the journal at all.
    for (auto* p : { d.get(), b.get(), restoring.get(), c.get() })
        ASSERT_NE (p->use (file), nullptr);

    document->restoreSourceState (fingerprint, restoring.get(), [&] { journal.add ("source"); });
    EXPECT_EQ (journal.joinIntoString (", "),
               "store dddddddd, store bbbbbbbb, store cccccccc, source, restore dddddddd, restore bbbbbbbb, restore cccccccc");
    for (auto* p : { d.get(), b.get(), c.get() })
        EXPECT_EQ (p->restoredModifications, 1) << p->slotId;
}

TEST_F (SharedDocumentTest, MusicalTimingComesFromTheFirstParticipant)
{
    auto document = SharedDocument::create (newKey(), ListeningFactory::wrap (pluginFactory()));
    // With no participants, the document reports 120 BPM in 4/4.
    EXPECT_EQ (document->currentMusicalInfo().tempo, 120.0);
    EXPECT_EQ (document->currentMusicalInfo().numerator, 4);

    // An observer bound to the document, joined last so that its own timing is not the one read.
    StandInParticipant observer (document, "oooooooo", { 60.0, 3, 4 });
    // Removed right after joining, so it can still query the plug-in but is not a participant
    // whose timing could be read.
    document->removeParticipant (&observer);
    // Baseline of the plug-in's edit cycles, taken before the two participants join.
    const auto cyclesBefore = (int) observer.query ("model")["document"]["editCycles"];
    {
        StandInParticipant first (document, "aaaaaaaa", { 90.0, 6, 8 });
        StandInParticipant second (document, "bbbbbbbb", { 140.0, 4, 4 });
        document->musicalInfoChanged();

        // The whole context, with every scope but the timing unchanged: signal (1), notes (2), tuning
        // (8) and harmonics (16), so that the plug-in analyses nothing again.
        ASSERT_EQ (ListeningFactory::musicalContextUpdates.size(), 1u);
        EXPECT_TRUE (ListeningFactory::musicalContextUpdates[0].wholeContext);
        EXPECT_EQ (ListeningFactory::musicalContextUpdates[0].scopes, 27);

        const auto model = observer.query ("model")["document"];
        // The tempo and signature come from the first participant (90 BPM, 6/8), not from the
        // second (140 BPM, 4/4).
        EXPECT_NEAR ((double) model["tempo"], 90.0, 1e-9);
        EXPECT_EQ ((int) model["numerator"], 6);
        EXPECT_EQ ((int) model["denominator"], 8);
    }
    // Two region sequences created and destroyed, one content update: one edit cycle each.
    EXPECT_EQ ((int) observer.query ("model")["document"]["editCycles"] - cyclesBefore, 5);
    // Once both participants are gone, the document falls back to the defaults.
    EXPECT_EQ (document->currentMusicalInfo().tempo, 120.0);
    EXPECT_EQ (document->currentMusicalInfo().denominator, 4);
}

TEST_P (SharedDocumentWithEachPlugIn, StatisticsLineOnlyWhenSomethingHappened)
{
    auto document = SharedDocument::create (newKey(), factory());
    const auto file = folder / "s.wav";
    ASSERT_TRUE (writeWav (file, 44100, 1, 100, rampValue));
    auto* source = document->getOrCreateSource (file, document->fingerprintFor (file));
    ASSERT_NE (source, nullptr);

    const auto mark = logMark();
    // With no reads and no file opens, no statistics line appears during the wait.
    velk::test::pumpFor (300);
    EXPECT_EQ (countInLogSince (mark, "Lecturas de audio dentro del hilo de audio"), 0);

    durovizi::AudioAccessController access (&document->stats);
    // The flag makes the following calls count as made on the audio thread. It is cleared right
    // after, so that later calls are not counted.
    durovizi::AudioThreadStats::insideProcessFlag() = true;
    auto* reader = access.createAudioReaderForSource (source->getHostRef(), false);
    durovizi::AudioThreadStats::insideProcessFlag() = false;
    access.destroyAudioReader (reader);

    EXPECT_TRUE (velk::test::pumpUntil ([&] { return countInLogSince (mark, "Lecturas de audio") > 0; }, 5000));
    // Opening a reader counts as a file opening but not as a read, so the line reports 0 reads and
    // 1 opening.
    EXPECT_EQ (countInLogSince (mark, "Lecturas de audio dentro del hilo de audio: 0 (peor 0.00 ms), aperturas de archivo: 1"), 1)
        << logText().substring (mark);
    // A further wait with no activity adds no second line.
    velk::test::pumpFor (300);
    EXPECT_EQ (countInLogSince (mark, "Lecturas de audio"), 1);

    // Each line reports the worst read since the line before: a slow read shows once, then the
    // next line starts from 0. The read's time is set to a known value so the line can be checked.
    const auto slow = logMark();
    durovizi::AudioThreadStats::insideProcessFlag() = true;
    reader = access.createAudioReaderForSource (source->getHostRef(), false);
    float samples[16];
    void* buffers[] = { samples };
    EXPECT_TRUE (access.readAudioSamples (reader, 0, 16, buffers));
    durovizi::AudioThreadStats::insideProcessFlag() = false;
    // Overwritten after the read, so the reported worst time is a known 12.50 ms and not the
    // measured one.
    document->stats.worstReadMs = 12.5;
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return countInLogSince (slow, "Lecturas de audio") > 0; }, 5000));
    EXPECT_EQ (countInLogSince (slow, "Lecturas de audio dentro del hilo de audio: 1 (peor 12.50 ms), aperturas de archivo: 1"), 1)
        << logText().substring (slow);

    const auto next = logMark();
    durovizi::AudioThreadStats::insideProcessFlag() = true;
    access.destroyAudioReader (access.createAudioReaderForSource (source->getHostRef(), false));
    durovizi::AudioThreadStats::insideProcessFlag() = false;
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return countInLogSince (next, "Lecturas de audio") > 0; }, 5000));
    // A fresh reader opening with no read: the line again reports 0 reads and a worst time of 0.
    // This shows that the counters restart after each line.
    EXPECT_EQ (countInLogSince (next, "Lecturas de audio dentro del hilo de audio: 0 (peor 0.00 ms), aperturas de archivo: 1"), 1)
        << logText().substring (next);
    access.destroyAudioReader (reader);
}
