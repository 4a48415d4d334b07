// The slot's archives of the plug-in's edits, through the reference plug-in loaded from its component
// bundles: edits saved and restored into a new slot and document, found again by content when the
// file moved, kept when a store fails or the audio never comes, shared audio restored once per
// document; and the slot's side of the shared document.

#include "AraSlotSession.h"

#include <thread>

namespace velk::test::ara
{
namespace
{
using durovizi::AraArchive;

class AraSlotArchives : public ::testing::Test
{
protected:
    void SetUp() override
    {
        file = folder / "take.wav";
        ASSERT_TRUE (writeWav (file, testRate, 2, (juce::int64) (4 * testRate), rampValue));
        fingerprint = fingerprintOf (file);
        ASSERT_TRUE (fingerprint.isNotEmpty());
    }

    ClipInfo clipOf (const juce::File& f, const juce::String& id = "live:1") { return makeClip (id, f, 1.0, 0.0, 2.0, 2.0); }

    // A slot that counts what it reports to its processor.
    struct CountingSession
    {
        explicit CountingSession (const char* subtype = referencePlugIn)
            : session (subtype, makeCallbacks())
        {
        }

        AraSlot::Callbacks makeCallbacks()
        {
            AraSlot::Callbacks callbacks;
            callbacks.documentChanged = [this] { ++documentChanges; };
            callbacks.analysisReady = [this] { ++analysesReady; };
            return callbacks;
        }

        // An edit made as the plug-in's user would, and its report reaching the slot.
        bool edit (const juce::String& fingerprint, float gain, bool inverted)
        {
            const int before = documentChanges;
            return session.setEdit (fingerprint, gain, inverted) && pumpUntil ([&] { return documentChanges > before; });
        }

        std::pair<float, bool> editOf (const juce::String& fingerprint)
        {
            const auto id = session.modificationId (fingerprint);
            const auto model = session.model();
            for (int i = 0; i < countOf (model["document"]["modifications"]); ++i)
            {
                const auto m = model["document"]["modifications"][i];
                if (m["id"].toString() == id)
                    return { (float) (double) m["gain"], (bool) m["inverted"] };
            }
            return { -1.0f, false };
        }

        int documentChanges = 0, analysesReady = 0;
        SlotSession session;
    };

    // The archives of a slot whose only clip plays the file with the given edit.
    std::vector<AraArchive> saveEdited (float gain, bool inverted)
    {
        CountingSession s;
        EXPECT_TRUE (s.session.waitReady());
        s.session.slot->setClips ({ clipOf (file) });
        EXPECT_TRUE (s.edit (fingerprint, gain, inverted));
        return s.session.slot->getArchives();
    }

    TempFolder folder;
    juce::File file;
    juce::String fingerprint;
};

// The framework's comparison of memory blocks hands an empty block's null data to memcmp.
std::string bytesOf (const juce::MemoryBlock& block)
{
    return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
}

bool sameArchive (const AraArchive& a, const AraArchive& b)
{
    if (a.archiveId != b.archiveId || bytesOf (a.data) != bytesOf (b.data) || a.sources.size() != b.sources.size())
        return false;
    for (size_t i = 0; i < a.sources.size(); ++i)
        if (a.sources[i].fingerprint != b.sources[i].fingerprint || a.sources[i].file != b.sources[i].file
            || a.sources[i].modification != b.sources[i].modification)
            return false;
    return true;
}

AraArchive archiveOf (const juce::String& fingerprint, const juce::File& file, const char* data = "not the plug-in's bytes")
{
    AraArchive a;
    a.archiveId = "org.velk.reference.ara.archive.1";
    a.data.append (data, strlen (data));
    a.sources.push_back ({ fingerprint, file, "mod:" + fingerprint + "@0000abcd" });
    return a;
}
}

//==================================================================================================
TEST_F (AraSlotArchives, EditsAreSavedAndRestoredIntoANewSlotAndDocument)
{
    const int saveMark = logMark();
    const auto saved = saveEdited (0.25f, true);
    ASSERT_EQ (saved.size(), 1u);
    EXPECT_EQ (saved[0].archiveId, "org.velk.reference.ara.archive.1");
    ASSERT_EQ (saved[0].sources.size(), 1u);
    EXPECT_EQ (saved[0].sources[0].fingerprint, fingerprint);
    EXPECT_EQ (saved[0].sources[0].file, file);
    EXPECT_TRUE (saved[0].sources[0].modification.startsWith ("mod:" + fingerprint + "@"));
    EXPECT_EQ (countInLogSince (saveMark, "Archivo ARA generado: " + juce::String ((int) saved[0].data.getSize()) + " bytes, 1 audio(s)"), 1);
    EXPECT_EQ (countInLogSince (saveMark, "Documento ARA compartido cerrado: "), 1);

    CountingSession s;
    const int mark = logMark();
    s.session.slot->setArchives (saved);
    EXPECT_EQ (countInLogSince (mark, "Archivo ARA recibido: " + juce::String ((int) saved[0].data.getSize()) + " bytes, 1 audio(s) esperando"), 1);
    s.session.slot->setClips ({ clipOf (file) });

    // While loading, a save gives back what was loaded.
    const auto whileLoading = s.session.slot->getArchives();
    ASSERT_EQ (whileLoading.size(), 1u);
    EXPECT_TRUE (sameArchive (whileLoading[0], saved[0]));

    ASSERT_TRUE (s.session.waitReady());
    EXPECT_EQ (countInLogSince (mark, "Ediciones restauradas para take.wav (" + fingerprint + ")\r\n"), 1);
    EXPECT_EQ (s.editOf (fingerprint), std::make_pair (0.25f, true));

    // The restore itself marks the archive dirty: the next save holds the restored edits under this
    // slot's own modification id.
    const auto again = s.session.slot->getArchives();
    ASSERT_EQ (again.size(), 1u);
    ASSERT_EQ (again[0].sources.size(), 1u);
    EXPECT_EQ (again[0].sources[0].modification, s.session.modificationId (fingerprint));
}

// A restore tells the plug-in the archive's own id (an empty one stands for the document's own), so
// that the plug-in refuses an archive of a format it does not read; the first restore in a document
// brings the document's data back with the edits.
TEST_F (AraSlotArchives, TheArchiveIdReachesThePlugInAndTheDocumentDataComesBack)
{
    std::vector<AraArchive> saved;
    {
        CountingSession s;
        ASSERT_TRUE (s.session.waitReady());
        s.session.slot->setClips ({ clipOf (file) });
        ASSERT_TRUE ((bool) s.session.query ("data notes of the set")["ok"]);
        ASSERT_TRUE (s.edit (fingerprint, 0.25f, true));
        saved = s.session.slot->getArchives();
    }
    ASSERT_EQ (saved.size(), 1u);

    struct Case { const char* name; const char* archiveId; bool restored; };
    const Case cases[] = {
        { "the plug-in's own id", "org.velk.reference.ara.archive.1", true },
        { "no id: the document's own", "", true },
        { "another format's id", "org.velk.other.ara.archive.1", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto archive = saved[0];
        archive.archiveId = c.archiveId;
        const int mark = logMark();
        CountingSession s;
        s.session.slot->setArchives ({ archive });
        s.session.slot->setClips ({ clipOf (file) });
        ASSERT_TRUE (s.session.waitReady());

        EXPECT_EQ (countInLogSince (mark, juce::String ("Ediciones ") + (c.restored ? "restauradas" : "con ERRORES al restaurar")
                                              + " para take.wav (" + fingerprint + ")\r\n"), 1);
        EXPECT_EQ (s.editOf (fingerprint), c.restored ? std::make_pair (0.25f, true) : std::make_pair (1.0f, false));
        EXPECT_EQ (s.session.model()["document"]["data"].toString(), c.restored ? "notes of the set" : "");
    }
}

TEST_F (AraSlotArchives, AMovedAndRenamedFileKeepsItsEdits)
{
    const auto saved = saveEdited (0.5f, true);
    ASSERT_EQ (saved.size(), 1u);

    const auto moved = (folder / "elsewhere").getChildFile ("renamed.wav");
    ASSERT_TRUE (moved.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.moveFileTo (moved));

    CountingSession s;
    s.session.slot->setArchives (saved);
    s.session.slot->setClips ({ clipOf (moved) });
    const int mark = logMark();
    ASSERT_TRUE (s.session.waitReady());

    EXPECT_EQ (countInLogSince (mark, "Ediciones restauradas para take.wav (" + fingerprint + ")\r\n"), 1);
    EXPECT_EQ (s.editOf (fingerprint), std::make_pair (0.5f, true));
    EXPECT_EQ (countOf (s.session.model()["document"]["regions"]), 1);
}

// An archive whose audio is gone and that no clip plays stays pending for the life of the slot and
// is written into every save; the same archive restores when a clip with its content comes later.
TEST_F (AraSlotArchives, AnArchiveWaitsForItsAudioAndGoesIntoEverySave)
{
    const auto saved = saveEdited (0.125f, false);
    ASSERT_EQ (saved.size(), 1u);
    const auto hidden = folder / "hidden.bin";
    ASSERT_TRUE (file.moveFileTo (hidden));

    CountingSession s;
    s.session.slot->setArchives (saved);
    ASSERT_TRUE (s.session.waitReady());

    const auto findSaved = [&] (const std::vector<AraArchive>& list)
    {
        return std::any_of (list.begin(), list.end(), [&] (const AraArchive& a) { return sameArchive (a, saved[0]); });
    };
    EXPECT_TRUE (findSaved (s.session.slot->getArchives()));
    Access::refreshArchive (*s.session.slot);
    EXPECT_TRUE (findSaved (s.session.slot->getArchives()));

    // The audio comes back under another name.
    const auto back = folder / "back.wav";
    ASSERT_TRUE (hidden.moveFileTo (back));
    const int mark = logMark();
    s.session.slot->setClips ({ clipOf (back) });
    EXPECT_EQ (countInLogSince (mark, "Ediciones restauradas para take.wav (" + fingerprint + ")"), 1);
    EXPECT_EQ (s.editOf (fingerprint), std::make_pair (0.125f, false));
    EXPECT_FALSE (findSaved (s.session.slot->getArchives()));
}

// Of an archive with two sources only the one whose audio is here restores; the archive stays
// pending with the other, and a save holds both the slot's archive and the reduced pending one.
TEST_F (AraSlotArchives, AnArchiveOfTwoSourcesOfWhichOneIsFoundStaysPendingWithTheOther)
{
    auto archive = saveEdited (0.5f, false);
    ASSERT_EQ (archive.size(), 1u);
    const juce::String missing = "0123456789abcdef-48000";
    archive[0].sources.push_back ({ missing, folder / "gone.wav", "mod:" + missing + "@0000abcd" });

    CountingSession s;
    s.session.slot->setArchives (archive);
    ASSERT_TRUE (s.session.waitReady());
    EXPECT_EQ (s.editOf (fingerprint), std::make_pair (0.5f, false));

    const auto list = s.session.slot->getArchives();
    ASSERT_EQ (list.size(), 2u);
    ASSERT_EQ (list[0].sources.size(), 1u);
    EXPECT_EQ (list[0].sources[0].modification, s.session.modificationId (fingerprint));
    ASSERT_EQ (list[1].sources.size(), 1u);
    EXPECT_EQ (list[1].sources[0].fingerprint, missing);
    EXPECT_EQ (bytesOf (list[1].data), bytesOf (archive[0].data));
}

// A store that fails logs, keeps the archive that was good before, and is not retried until the
// next change.
TEST_F (AraSlotArchives, AFailingStoreLogsAndKeepsTheLastGoodArchive)
{
    CountingSession s;
    ASSERT_TRUE (s.session.waitReady());
    s.session.slot->setClips ({ clipOf (file) });
    ASSERT_TRUE (s.edit (fingerprint, 0.5f, false));
    const auto good = s.session.slot->getArchives();
    ASSERT_EQ (good.size(), 1u);

    ASSERT_TRUE ((bool) s.session.query ("failstore 1")["ok"]);
    ASSERT_TRUE (s.edit (fingerprint, 0.25f, true));
    const int mark = logMark();
    const auto kept = s.session.slot->getArchives();
    EXPECT_EQ (countInLogSince (mark, "Archivo ARA FALLO al generarse: 0 bytes, 1 audio(s)"), 1);
    ASSERT_EQ (kept.size(), 1u);
    EXPECT_TRUE (sameArchive (kept[0], good[0]));
    EXPECT_FALSE (Access::archiveDirty (*s.session.slot));
    s.session.slot->getArchives();
    EXPECT_EQ (countInLogSince (mark, "FALLO al generarse"), 1);

    // Stores work again: the next change is archived.
    ASSERT_TRUE ((bool) s.session.query ("failstore 0")["ok"]);
    ASSERT_TRUE (s.edit (fingerprint, 0.125f, false));
    const auto next = s.session.slot->getArchives();
    ASSERT_EQ (next.size(), 1u);
    EXPECT_NE (bytesOf (next[0].data), bytesOf (good[0].data));
}

// A plug-in whose stores always fail: the archives that the set brought stay in every save.
TEST_F (AraSlotArchives, APlugInThatNeverStoresKeepsTheLoadedArchives)
{
    const auto waiting = archiveOf ("fedcba9876543210-96000", folder / "gone.wav");

    CountingSession s ("Rffs");
    s.session.slot->setArchives ({ waiting });
    s.session.slot->setClips ({ clipOf (file) });
    ASSERT_TRUE (s.session.waitReady());
    ASSERT_TRUE (s.edit (fingerprint, 0.5f, false));

    const int mark = logMark();
    const auto list = s.session.slot->getArchives();
    EXPECT_EQ (countInLogSince (mark, "Archivo ARA FALLO al generarse: 0 bytes, 1 audio(s)"), 1);
    ASSERT_EQ (list.size(), 1u);
    EXPECT_TRUE (sameArchive (list[0], waiting));

    EXPECT_FALSE (Access::archiveDirty (*s.session.slot));
    s.session.slot->getArchives();
    EXPECT_EQ (countInLogSince (mark, "FALLO al generarse"), 1);
}

// A save on a host thread makes no ARA call: it takes the snapshot of the last refresh on the
// message thread, even while changes wait to be archived.
TEST_F (AraSlotArchives, ASaveOffTheMessageThreadTakesTheLastSnapshot)
{
    CountingSession s;
    ASSERT_TRUE (s.session.waitReady());
    s.session.slot->setClips ({ clipOf (file) });
    ASSERT_TRUE (s.edit (fingerprint, 0.5f, false));

    const auto onHostThread = [&]
    {
        std::vector<AraArchive> result;
        std::thread host ([&] { result = s.session.slot->getArchives(); });
        host.join();
        return result;
    };

    const int stored = (int) s.session.model()["document"]["archivesStored"];
    EXPECT_TRUE (onHostThread().empty());
    EXPECT_TRUE (Access::archiveDirty (*s.session.slot));
    EXPECT_EQ ((int) s.session.model()["document"]["archivesStored"], stored);

    const auto onMessageThread = s.session.slot->getArchives();
    ASSERT_EQ (onMessageThread.size(), 1u);
    const auto fromHost = onHostThread();
    ASSERT_EQ (fromHost.size(), 1u);
    EXPECT_TRUE (sameArchive (fromHost[0], onMessageThread[0]));
}

// A ready slot that nothing changed hands out nothing; one with no audio archives document data.
TEST_F (AraSlotArchives, ASlotWithoutAudioArchivesDocumentDataOnly)
{
    CountingSession s;
    ASSERT_TRUE (s.session.waitReady());
    EXPECT_TRUE (s.session.slot->getArchives().empty());

    const int mark = logMark();
    Access::refreshArchive (*s.session.slot);
    const auto list = s.session.slot->getArchives();
    ASSERT_EQ (list.size(), 1u);
    EXPECT_TRUE (list[0].sources.empty());
    EXPECT_FALSE (list[0].data.isEmpty());
    EXPECT_EQ (countInLogSince (mark, "Archivo ARA generado: " + juce::String ((int) list[0].data.getSize()) + " bytes, 0 audio(s)"), 1);
}

//==================================================================================================
// Two tracks of one wrapper on the same audio, both with archives: the audio's state is restored
// once for the document, the second track restores its own edits only.
TEST_F (AraSlotArchives, SharedAudioIsRestoredOncePerDocument)
{
    std::vector<AraArchive> first, second;
    {
        CountingSession a, b;
        ASSERT_TRUE (a.session.waitReady());
        ASSERT_TRUE (b.session.waitReady());
        a.session.slot->setClips ({ clipOf (file) });
        b.session.slot->setClips ({ clipOf (file) });
        ASSERT_TRUE (a.edit (fingerprint, 0.25f, false));
        ASSERT_TRUE (b.edit (fingerprint, 0.75f, true));
        first = a.session.slot->getArchives();
        second = b.session.slot->getArchives();
    }
    ASSERT_EQ (first.size(), 1u);
    ASSERT_EQ (second.size(), 1u);

    const int mark = logMark();
    CountingSession a, b;
    a.session.slot->setArchives (first);
    b.session.slot->setArchives (second);
    a.session.slot->setClips ({ clipOf (file) });
    b.session.slot->setClips ({ clipOf (file) });
    ASSERT_TRUE (a.session.waitReady());
    ASSERT_TRUE (b.session.waitReady());

    EXPECT_EQ (countInLogSince (mark, "Ediciones restauradas para take.wav (" + fingerprint + ")\r\n"), 1);
    EXPECT_EQ (countInLogSince (mark, "Ediciones restauradas para take.wav (" + fingerprint + ") (solo ediciones: el audio ya estaba)"), 1);
    EXPECT_EQ (a.editOf (fingerprint), std::make_pair (0.25f, false));
    EXPECT_EQ (b.editOf (fingerprint), std::make_pair (0.75f, true));
}

// A track that already edits an audio keeps its edits when another track restores that audio.
TEST_F (AraSlotArchives, AnotherTracksEditsSurviveTheRestoreOfTheirAudio)
{
    const auto saved = saveEdited (0.25f, false);
    ASSERT_EQ (saved.size(), 1u);

    CountingSession editing;
    ASSERT_TRUE (editing.session.waitReady());
    editing.session.slot->setClips ({ clipOf (file) });
    ASSERT_TRUE (editing.edit (fingerprint, 0.75f, true));

    const int mark = logMark();
    CountingSession restoring;
    restoring.session.slot->setArchives (saved);
    ASSERT_TRUE (restoring.session.waitReady());

    EXPECT_EQ (countInLogSince (mark, "Ediciones de esta pista repuestas tras restaurar el audio (" + fingerprint + ")"), 1);
    EXPECT_EQ (editing.editOf (fingerprint), std::make_pair (0.75f, true));
    EXPECT_EQ (restoring.editOf (fingerprint), std::make_pair (0.25f, false));
}

// A track loads an archive whose audio has moved, so its source waits; its clip then arrives through
// setClips while another track of the document already plays that audio with edits of its own. The
// restore of the source asks the other track to store its edits first and gives them back after, and
// both happen outside the clip update's edit cycle: ARA forbids storing while the host edits. The
// reference refuses such a store (the other track's edits would be lost to the restored source
// state); the SDK's test plug-in reports it as a violation of the contract.
TEST_F (AraSlotArchives, AWaitingSourceRestoredByAClipUpdateKeepsTheOtherTracksEdits)
{
    for (const auto* subtype : { referencePlugIn, sdkTestPlugIn })
    {
        SCOPED_TRACE (subtype);
        const bool reference = subtype == referencePlugIn;
        const auto violationsBefore = velk::au::araApiViolationCount();

        auto audio = folder / "take.wav";
        ASSERT_TRUE (writeWav (audio, testRate, 2, (juce::int64) (4 * testRate), rampValue));
        std::vector<AraArchive> saved;
        {
            CountingSession s (subtype);
            ASSERT_TRUE (s.session.waitReady());
            s.session.slot->setClips ({ clipOf (audio) });
            if (reference)
            {
                ASSERT_TRUE (s.edit (fingerprint, 0.25f, false));
            }
            Access::refreshArchive (*s.session.slot);
            saved = s.session.slot->getArchives();
        }
        ASSERT_EQ (saved.size(), 1u);

        const auto moved = folder / ("moved/" + juce::String (subtype) + ".wav");
        ASSERT_TRUE (moved.getParentDirectory().createDirectory());
        ASSERT_TRUE (audio.moveFileTo (moved));

        CountingSession editing (subtype);
        ASSERT_TRUE (editing.session.waitReady());
        editing.session.slot->setClips ({ clipOf (moved) });
        if (reference)
        {
            ASSERT_TRUE (editing.edit (fingerprint, 0.75f, true));
        }

        CountingSession restoring (subtype);
        restoring.session.slot->setArchives (saved);
        ASSERT_TRUE (restoring.session.waitReady());
        ASSERT_EQ (restoring.session.slot->getArchives().size(), 1u) << "the source waits for its audio";

        const int mark = logMark();
        restoring.session.slot->setClips ({ clipOf (moved) });

        EXPECT_EQ (countInLogSince (mark, "Ediciones restauradas para take.wav (" + fingerprint + ")"), 1);
        EXPECT_EQ (countInLogSince (mark, "Ediciones de esta pista repuestas tras restaurar el audio (" + fingerprint + ")"), 1);
        EXPECT_EQ (countInLogSince (mark, "ERRORES"), 0);
        if (reference)
        {
            EXPECT_EQ (editing.editOf (fingerprint), std::make_pair (0.75f, true));
            EXPECT_EQ (restoring.editOf (fingerprint), std::make_pair (0.25f, false));
        }
        EXPECT_EQ (velk::au::araApiViolationCount(), violationsBefore) << velk::au::araApiViolationReports().joinIntoString ("\n");
    }
}

//==================================================================================================
// The slot's side of the shared document.
TEST_F (AraSlotArchives, ParticipantOperationsOnContentTheSlotDoesNotHave)
{
    CountingSession s;
    ASSERT_TRUE (s.session.waitReady());
    durovizi::SharedDocument::Participant& participant = *s.session.slot;

    const auto info = participant.getMusicalInfo();
    EXPECT_EQ (info.tempo, 120.0);
    EXPECT_EQ (info.numerator, 4);
    EXPECT_EQ (info.denominator, 4);

    EXPECT_FALSE (participant.hasModificationFor (fingerprint));
    EXPECT_TRUE (participant.storeModification (fingerprint).isEmpty());
    const int mark = logMark();
    juce::MemoryBlock data ("x", 1);
    participant.restoreModification (fingerprint, data);
    EXPECT_EQ (countInLogSince (mark, "Ediciones de esta pista"), 0);

    s.session.slot->setClips ({ clipOf (file) });
    EXPECT_TRUE (participant.hasModificationFor (fingerprint));
    EXPECT_FALSE (participant.storeModification (fingerprint).isEmpty());
    juce::MemoryBlock empty;
    participant.restoreModification (fingerprint, empty);
    EXPECT_EQ (countInLogSince (mark, "Ediciones de esta pista"), 0);
}

// The plug-in's finished analysis of an audio reaches the processor once.
TEST_F (AraSlotArchives, AFinishedAnalysisIsReportedOnce)
{
    CountingSession s;
    ASSERT_TRUE (s.session.waitReady());
    s.session.slot->setClips ({ clipOf (file) });
    ASSERT_TRUE (pumpUntil ([&] { return s.analysesReady > 0; }, 10000));
    pumpFor (400);
    EXPECT_EQ (s.analysesReady, 1);
}
}
