#include "ProcessorTestSupport.h"

#include <limits>
#include <random>

using namespace velk::test::processor;
using durovizi::AraSlot;

namespace
{
struct ClipExpectation
{
    const char* id;
    const char* file;
    double start, offset, duration, durationInFile, gainDb;
};

// $F is a regular file, $FIFO a FIFO, $ZERO a link to /dev/zero and $DIR a folder, all named as
// audio files.
struct RestoreCase
{
    const char* name;
    const char* xml;
    int trackIndex;
    std::vector<ClipExpectation> clips;
    int dropped;    // log lines of refused clips
};

void PrintTo (const RestoreCase& c, std::ostream* os) { *os << c.name; }

class ProcessorRestore : public ::testing::TestWithParam<RestoreCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE ((temp / "a.wav").replaceWithText ("a regular file"));
        ASSERT_TRUE (velk::test::makeSpecialFile (temp / "fifo.wav", velk::test::SpecialFile::fifo));
        ASSERT_TRUE (velk::test::makeSpecialFile (temp / "zero.wav", velk::test::SpecialFile::linkToZero));
        ASSERT_TRUE (velk::test::makeSpecialFile (temp / "dir.wav", velk::test::SpecialFile::folder));
    }

    juce::String withFiles (const char* text) const
    {
        return juce::String (text).replace ("$FIFO", (temp / "fifo.wav").getFullPathName())
                                  .replace ("$ZERO", (temp / "zero.wav").getFullPathName())
                                  .replace ("$DIR", (temp / "dir.wav").getFullPathName())
                                  .replace ("$F", (temp / "a.wav").getFullPathName());
    }

    velk::test::TempFolder temp;
};

const RestoreCase restoreCases[] = {
    { "no trackIndex restores -1", R"(<DUROVIZI version="1"><CLIPS/></DUROVIZI>)", -1, {}, 0 },
    { "another version is read like version 1", R"(<DUROVIZI version="7" trackIndex="3"><CLIPS/></DUROVIZI>)", 3, {}, 0 },
    { "no CLIPS element: no clips", R"(<DUROVIZI trackIndex="2"/>)", 2, {}, 0 },
    { "durationInFile defaults to duration",
      R"(<DUROVIZI trackIndex="0"><CLIPS><CLIP id="live:1" file="$F" start="1.5" offset="0.25" duration="2.5" gainDb="-3.0"/></CLIPS></DUROVIZI>)",
      0, { { "live:1", "$F", 1.5, 0.25, 2.5, 2.5, -3.0 } }, 0 },
    { "element names in another case are found",
      R"(<durovizi trackIndex="4"><clips><clip id="a" file="$F" duration="1.0"/><Clip id="b" file="$F" start="3" duration="2"/></clips></durovizi>)",
      4, { { "a", "$F", 0, 0, 1, 1, 0 }, { "b", "$F", 3, 0, 2, 2, 0 } }, 0 },
    { "only the first CLIPS counts",
      R"(<DUROVIZI><CLIPS><CLIP id="x" file="$F" duration="1"/></CLIPS><CLIPS><CLIP id="y" file="$F" duration="1"/></CLIPS></DUROVIZI>)",
      -1, { { "x", "$F", 0, 0, 1, 1, 0 } }, 0 },
    { "values that are no number count as missing",
      R"(<DUROVIZI trackIndex="abc"><CLIPS><CLIP id="w" file="$F" start="x" duration="2" durationInFile="-" gainDb="loud"/></CLIPS></DUROVIZI>)",
      -1, { { "w", "$F", 0, 0, 2, 2, 0 } }, 0 },
    { "numbers are read from the start of the text as the framework reads them",
      R"(<DUROVIZI trackIndex=" +3 tracks"><CLIPS><CLIP id="t" file="$F" start=" 1.5s" offset=".25" duration="2." gainDb="-6.02 dB"/></CLIPS></DUROVIZI>)",
      3, { { "t", "$F", 1.5, 0.25, 2, 2, -6.02 } }, 0 },
    // The framework's own reading of these texts sums the exponent in an int: undefined behaviour.
    // Each counts as missing, and the rest of the state is read as before.
    { "numbers with an exponent beyond any double count as missing",
      R"(<DUROVIZI trackIndex="1e9999999999"><SLOT index="1e9999999999"/><CLIPS>)"
      R"(<CLIP id="s" file="$F" start="1e9999999999" offset="0.5" duration="2" durationInFile="2.5" gainDb="-3"/>)"
      R"(<CLIP id="o" file="$F" start="1" offset="-1E+9999999999" duration="2" durationInFile="2.5" gainDb="-3"/>)"
      R"(<CLIP id="d" file="$F" start="1" offset="0.5" duration="1e9999999999" durationInFile="2.5" gainDb="-3"/>)"
      R"(<CLIP id="i" file="$F" start="1" offset="0.5" duration="2" durationInFile="1e-9999999999" gainDb="-3"/>)"
      R"(<CLIP id="g" file="$F" start="1" offset="0.5" duration="2" durationInFile="2.5" gainDb="1e9999999999"/>)"
      R"(</CLIPS></DUROVIZI>)",
      -1, { { "s", "$F", 0, 0.5, 2, 2.5, -3 }, { "o", "$F", 1, 0, 2, 2.5, -3 }, { "i", "$F", 1, 0.5, 2, 2, -3 },
            { "g", "$F", 1, 0.5, 2, 2.5, 0 } }, 1 },
    // A saved clip stays whatever its file is now: offline audio may come back, and the next save
    // writes the clip again. Playback passes over what cannot be opened.
    { "clips whose file is missing or not a regular file are kept",
      R"(<DUROVIZI><CLIPS><CLIP duration="1"/><CLIP id="r" file="rel/a.wav" duration="1"/><CLIP id="m" file="/nonexistent/a.wav" duration="1"/>)"
      R"(<CLIP id="d" file="$DIR" duration="1"/><CLIP id="f" file="$FIFO" duration="1"/><CLIP id="z" file="$ZERO" duration="1"/></CLIPS></DUROVIZI>)",
      -1, { { "", "", 0, 0, 1, 1, 0 }, { "r", "", 0, 0, 1, 1, 0 }, { "m", "/nonexistent/a.wav", 0, 0, 1, 1, 0 },
            { "d", "$DIR", 0, 0, 1, 1, 0 }, { "f", "$FIFO", 0, 0, 1, 1, 0 }, { "z", "$ZERO", 0, 0, 1, 1, 0 } }, 0 },
    // The link refuses a clip of no length: the same clip from a state would otherwise get a region
    // over its whole file.
    { "clips of length 0 and below are refused as the link refuses them",
      R"(<DUROVIZI><CLIPS><CLIP/><CLIP id="0" file="$F" duration="0"/><CLIP id="-" file="$F" start="-2" duration="-1" durationInFile="-0.5"/>)"
      R"(<CLIP id="tiny" file="$F" start="-1e300" duration="1e-300"/></CLIPS></DUROVIZI>)",
      -1, { { "tiny", "$F", -1e300, 0, 1e-300, 1e-300, 0 } }, 3 },
    // No clip stands on a position or length that is not finite: the layout would sort and the
    // render path would count samples with it.
    { "clips with a position or length that is not finite are refused",
      R"(<DUROVIZI><CLIPS><CLIP file="$F" duration="1e400"/><CLIP file="$F" duration="nan"/>)"
      R"(<CLIP file="$F" start="nan" duration="1"/><CLIP file="$F" start="inf" duration="1"/><CLIP file="/nonexistent/a.wav" start="-inf" duration="1"/>)"
      R"(<CLIP file="$F" offset="nan" duration="1"/><CLIP file="$F" offset="inf" duration="1"/>)"
      R"(<CLIP file="$F" duration="1" durationInFile="nan"/><CLIP file="$F" duration="1" durationInFile="-inf"/>)"
      R"(<CLIP id="kept" file="$F" start="2" duration="1"/></CLIPS></DUROVIZI>)",
      -1, { { "kept", "$F", 2, 0, 1, 1, 0 } }, 9 },
    // The index is bound to an int as the link binds it; the framework's own int reading would
    // overflow on the lowest int.
    { "the lowest int", R"(<DUROVIZI trackIndex="-2147483648"/>)", std::numeric_limits<int>::min(), {}, 0 },
    { "beyond the range of int", R"(<DUROVIZI trackIndex="99999999999"/>)", std::numeric_limits<int>::max(), {}, 0 },
    { "far below it", R"(<DUROVIZI trackIndex="-1e300"/>)", std::numeric_limits<int>::min(), {}, 0 },
    { "a fraction is cut to a whole number", R"(<DUROVIZI trackIndex="2.75"/>)", 2, {}, 0 },
    { "not finite counts as missing", R"(<DUROVIZI trackIndex="1e999"/>)", -1, {}, 0 },
    { "a gain that is not finite is refused like a missing one; a huge one is bound",
      R"(<DUROVIZI><CLIPS><CLIP id="inf" file="$F" duration="1" gainDb="inf"/><CLIP id="nan" file="$F" duration="1" gainDb="nan"/>)"
      R"(<CLIP id="huge" file="$F" duration="1" gainDb="1e300"/></CLIPS></DUROVIZI>)",
      -1, { { "inf", "$F", 0, 0, 1, 1, 0 }, { "nan", "$F", 0, 0, 1, 1, 0 }, { "huge", "$F", 0, 0, 1, 1, durovizi::maxClipGainDb } }, 0 },
};

TEST_P (ProcessorRestore, TrackIndexAndClips)
{
    const auto& c = GetParam();
    DuroViziProcessor p;
    const auto bytes = stateBytes (withFiles (c.xml));
    const int mark = velk::test::ara::logMark();
    p.setStateInformation (bytes.getData(), (int) bytes.getSize());

    EXPECT_EQ (p.getTrackIndex(), c.trackIndex);
    EXPECT_EQ (p.getSlot (0), nullptr);
    EXPECT_EQ (velk::test::ara::countInLogSince (mark, "Clip guardado descartado (tiempo no finito o duracion no positiva): "), c.dropped);
    EXPECT_EQ (velk::test::ara::countInLogSince (mark, "Clip de Live descartado"), 0);
    ASSERT_EQ (p.getClips().size(), c.clips.size());
    for (size_t i = 0; i < c.clips.size(); ++i)
    {
        const auto& actual = p.getClips()[i];
        const auto& expected = c.clips[i];
        EXPECT_EQ (actual.id, expected.id);
        EXPECT_EQ (actual.file, juce::File (withFiles (expected.file)));
        EXPECT_EQ (actual.start, expected.start);
        EXPECT_EQ (actual.offset, expected.offset);
        EXPECT_EQ (actual.duration, expected.duration);
        EXPECT_EQ (actual.durationInFile, expected.durationInFile);
        EXPECT_EQ (actual.gainDb, expected.gainDb);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ProcessorRestore, ::testing::ValuesIn (restoreCases));

// A FIFO or a device under an audio file's name reaches a processor with a slot three ways: a clips
// message, a saved state's CLIP and a saved archive's SOURCE. None of them is ever opened, so the
// message thread never waits for a FIFO's writer: the link drops its clip with the log line of a
// missing file, the saved clip stays in the list without a region, and the archived source stays
// pending. The watchdog fails a run that blocks.
TEST (ProcessorState, FilesThatAreNotRegularAreNeverOpenedWhicheverWayTheyCome)
{
    useTestComponents();
    using velk::test::SpecialFile;
    enum class Way { clipsMessage, stateClip, archiveSource };
    const std::pair<Way, const char*> ways[] = {
        { Way::clipsMessage, "a clips message" }, { Way::stateClip, "a saved CLIP" }, { Way::archiveSource, "a saved SOURCE" } };

    for (const auto kind : { SpecialFile::fifo, SpecialFile::linkToZero, SpecialFile::linkToNull, SpecialFile::folder })
    {
        for (const auto& [way, wayName] : ways)
        {
            SCOPED_TRACE (juce::String (velk::test::describe (kind)) + " through " + wayName);
            velk::test::TempFolder temp;
            const auto file = temp / "take.wav";
            ASSERT_TRUE (velk::test::makeSpecialFile (file, kind));
            const auto path = file.getFullPathName();

            juce::XmlElement clip ("CLIP"), source ("SOURCE");
            clip.setAttribute ("file", path);
            clip.setAttribute ("duration", 2.0);
            source.setAttribute ("id", "fp1");
            source.setAttribute ("file", path);
            const auto xmlOf = [] (const juce::XmlElement& e) { return e.toString (juce::XmlElement::TextFormat().withoutHeader().singleLine()); };
            const juce::String archive = "<PLUGINSTATE>0.</PLUGINSTATE><ARAARCHIVE archiveId=\"a\">" + xmlOf (source)
                                         + "<DATA>3.Zzz</DATA></ARAARCHIVE></SLOT>";
            const auto state = "<DUROVIZI>" + (way == Way::archiveSource ? slotXml().replace ("</SLOT>", "") + archive : slotXml())
                               + "<CLIPS>" + (way == Way::stateClip ? xmlOf (clip) : juce::String()) + "</CLIPS></DUROVIZI>";

            DuroViziProcessor p;
            const int mark = velk::test::ara::logMark();
            bool ready = false;
            EXPECT_TRUE (velk::test::returnsWithinOnThisThread (10000, [&] {
                const auto bytes = stateBytes (state);
                p.setStateInformation (bytes.getData(), (int) bytes.getSize());
                ready = waitForReadySlot (p);
                if (ready && way == Way::clipsMessage)
                    p.liveMessageReceived (juce::JSON::parse ("{\"type\": \"clips\", \"track\": \"Vox\", \"clips\": [{\"id\": \"1\", \"file\": "
                                                              + juce::JSON::toString (path) + ", \"start\": 0, \"end\": 4}]}"));
            }, { file })) << "the message thread waited";
            ASSERT_TRUE (ready);

            if (way == Way::archiveSource)
            {
                const auto archives = p.getSlot (0)->getArchives();
                ASSERT_EQ (archives.size(), 1u);
                ASSERT_EQ (archives[0].sources.size(), 1u);
                EXPECT_EQ (archives[0].sources[0].file, file) << "the source waits for its audio";
            }
            else if (way == Way::stateClip)
            {
                ASSERT_EQ (p.getClips().size(), 1u);
                EXPECT_EQ (p.getClips()[0].file, file);
                EXPECT_EQ (velk::test::ara::countInLogSince (mark, "No se pudo leer el archivo: " + path + "\r\n"), 1);
            }
            else
            {
                EXPECT_TRUE (p.getClips().empty());
                EXPECT_EQ (velk::test::ara::countInLogSince (mark, "Clip de Live descartado (archivo inexistente o duracion 0): " + path + "\r\n"), 1);
            }
        }
    }
}

namespace
{
// The state that a processor with a ready slot of the reference plug-in saves once it has these clips.
juce::MemoryBlock savedWithClips (const juce::String& trackIndex, std::vector<ClipInfo> clips)
{
    DuroViziProcessor p;
    const auto bytes = stateBytes ("<DUROVIZI trackIndex=\"" + trackIndex + "\">" + slotXml() + "<CLIPS/></DUROVIZI>");
    p.setStateInformation (bytes.getData(), (int) bytes.getSize());
    EXPECT_TRUE (waitForReadySlot (p));
    p.setClips (std::move (clips));
    velk::test::pumpFor (300);
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    return saved;
}

// Restores a state into a fresh processor, plays it offline from the timeline's start in blocks of
// 512 at 48 kHz and gives what came out; the state that the processor then saves goes to savedAfter.
juce::AudioBuffer<float> playRestored (const juce::MemoryBlock& state, int blocks, juce::MemoryBlock& savedAfter)
{
    FixedPlayHead head;
    head.position.setIsPlaying (true);
    head.position.setBpm (120.0);
    DuroViziProcessor p;
    p.setStateInformation (state.getData(), (int) state.getSize());
    p.prepareToPlay (48000, 512);
    EXPECT_TRUE (waitForReadySlot (p));
    velk::test::pumpFor (300);
    p.setNonRealtime (true);
    p.setPlayHead (&head);

    juce::AudioBuffer<float> out (2, blocks * 512), block (2, 512);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        head.position.setTimeInSamples (b * 512);
        head.position.setTimeInSeconds (b * 512 / 48000.0);
        block.clear();
        p.processBlock (block, midi);
        for (int c = 0; c < 2; ++c)
            out.copyFrom (c, b * 512, block, c, 0, 512);
    }
    p.getStateInformation (savedAfter);
    p.setPlayHead (nullptr);
    p.releaseResources();
    return out;
}

// The CLIPS element of a state as its bytes hold it: the rest of the text from its start tag.
juce::String clipsText (const juce::MemoryBlock& state)
{
    return juce::String::fromUTF8 (static_cast<const char*> (state.getData()) + 8).fromFirstOccurrenceOf ("<CLIPS", true, false);
}
}

// A set saved with three clips is opened after one file has been moved away and another has become
// a folder. Every clip comes back and is saved again byte for byte; the clip whose file is there
// sounds exactly as it does in a state that holds it alone, and nothing sounds where the others are.
TEST (ProcessorState, ClipsWhoseAudioIsOfflineStayAndTheOthersPlayAsBefore)
{
    useTestComponents();
    velk::test::TempFolder temp;
    const auto tone = temp / "tone.wav", moved = temp / "moved.wav", replaced = temp / "replaced.wav";
    for (const auto& f : { tone, moved, replaced })
        ASSERT_TRUE (velk::test::ara::writeWav (f, 48000, 2, 96000, velk::test::ara::rampValue));

    const auto saved = savedWithClips ("1", { velk::test::makeClip ("live:1", tone, 0.0, 0.0, 1.0, 1.0),
                                              velk::test::makeClip ("live:2", moved, 1.25, 0.5, 0.25, 0.25, -3.0),
                                              velk::test::makeClip ("live:3", replaced, 1.5, 0.25, 0.25, 0.25) });
    ASSERT_TRUE (moved.moveFileTo (temp / "elsewhere.wav"));
    ASSERT_TRUE (velk::test::makeSpecialFile (replaced, velk::test::SpecialFile::folder));

    // The same state with the first clip alone.
    juce::MemoryBlock alone;
    {
        auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        ASSERT_NE (xml, nullptr);
        auto* clips = xml->getChildByName ("CLIPS");
        ASSERT_EQ (clips->getNumChildElements(), 3);
        clips->removeChildElement (clips->getChildElement (2), true);
        clips->removeChildElement (clips->getChildElement (1), true);
        juce::AudioProcessor::copyXmlToBinary (*xml, alone);
    }

    const int blocks = 188; // 2 s and a little more
    const int mark = velk::test::ara::logMark();
    juce::MemoryBlock savedAgain, savedAlone;
    const auto played = playRestored (saved, blocks, savedAgain);
    EXPECT_GE (velk::test::ara::countInLogSince (mark, "No se pudo leer el archivo: " + moved.getFullPathName()), 1);
    EXPECT_GE (velk::test::ara::countInLogSince (mark, "No se pudo leer el archivo: " + replaced.getFullPathName()), 1);
    const auto expected = playRestored (alone, blocks, savedAlone);

    EXPECT_TRUE (clipsText (saved).contains (moved.getFullPathName()));
    EXPECT_EQ (clipsText (savedAgain), clipsText (saved));

    EXPECT_GT (expected.getMagnitude (0, 0, 48000), 0.25f) << "the clip that is there sounds";
    EXPECT_EQ (expected.getMagnitude (0, 48000, blocks * 512 - 48000), 0.0f);
    for (int c = 0; c < 2; ++c)
    {
        int wrong = 0;
        for (int i = 0; i < blocks * 512; ++i)
            wrong += played.getSample (c, i) != expected.getSample (c, i);
        EXPECT_EQ (wrong, 0) << "channel " << c;
    }
}

// A clip saved far before the timeline's start (a damaged set, or one written elsewhere) is kept like
// any other, and how far back it lies changes nothing that plays: the track sounds as with the same
// clip a few seconds before the start (its gain stands until the next clip begins). The first block
// settles the envelope with work that does not grow with the distance.
TEST (ProcessorState, AClipFarBeforeTheTimelinesStartPlaysAsANearOne)
{
    useTestComponents();
    velk::test::TempFolder temp;
    const auto tone = temp / "tone.wav";
    ASSERT_TRUE (velk::test::ara::writeWav (tone, 48000, 2, 96000, velk::test::ara::rampValue));

    const auto alone = savedWithClips ("1", { velk::test::makeClip ("live:1", tone, 0.5, 0.0, 1.0, 1.0) });

    // The state with a clip of -3 dB added at a start, and what it plays (2 s and a little more).
    const int blocks = 188;
    const auto play = [&] (const char* start)
    {
        auto xml = juce::AudioProcessor::getXmlFromBinary (alone.getData(), (int) alone.getSize());
        auto* before = new juce::XmlElement ("CLIP");
        velk::test::makeClip ("live:far", tone, 0.0, 0.0, 2.0, 2.0, -3.0).writeTo (*before);
        before->setAttribute ("start", start);
        xml->getChildByName ("CLIPS")->prependChildElement (before);
        juce::MemoryBlock state, savedAfter;
        juce::AudioProcessor::copyXmlToBinary (*xml, state);

        const auto played = playRestored (state, blocks, savedAfter);
        const auto after = juce::AudioProcessor::getXmlFromBinary (savedAfter.getData(), (int) savedAfter.getSize());
        const auto* kept = after != nullptr ? after->getChildByName ("CLIPS")->getChildByAttribute ("id", "live:far") : nullptr;
        EXPECT_TRUE (kept != nullptr && kept->getDoubleAttribute ("start") == juce::String (start).getDoubleValue())
            << "the clip is saved again";
        return played;
    };

    const auto near = play ("-2.5");
    ASSERT_GT (near.getMagnitude (0, 24000, 48000), 0.25f) << "the ordinary clip sounds";
    for (const auto* start : { "-1e300", "-1e16", "-1e14", "-1e12" })
    {
        SCOPED_TRACE (start);
        const auto played = play (start);
        for (int c = 0; c < 2; ++c)
        {
            int wrong = 0;
            for (int i = 0; i < blocks * 512; ++i)
                wrong += played.getSample (c, i) != near.getSample (c, i);
            EXPECT_EQ (wrong, 0) << "channel " << c;
        }
    }
}

TEST (ProcessorState, AProcessorWithoutSlotOrClipsSavesTheRootAndAnEmptyClipList)
{
    DuroViziProcessor p;
    juce::MemoryBlock bytes;
    bytes.append ("old", 3);
    p.getStateInformation (bytes);

    const auto* data = static_cast<const char*> (bytes.getData());
    ASSERT_GT (bytes.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (data), 0x21324356u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (data + 4), (juce::uint32) bytes.getSize() - 9);
    EXPECT_EQ (data[bytes.getSize() - 1], 0);
    EXPECT_EQ (juce::String::fromUTF8 (data + 8),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <DUROVIZI version=\"1\" trackIndex=\"-1\"><CLIPS/></DUROVIZI>");
}

// The saved form, element by element and attribute by attribute in the order written: a state
// restored into a slot that is still loading (which hands its plug-in state and archives back
// unchanged) saves exactly the bytes it came from. Reading is lenient about order and case, so only
// the written text shows an element or attribute written out of place or left out.
TEST (ProcessorState, ARestoredStateSavesTheExactBytesItCameFrom)
{
    const juce::String plugin = "<PLUGIN name=\"Reference Rfar\" format=\"AudioUnit\" category=\"Effect\" manufacturer=\"Velk\" "
                                "version=\"1.0.0\" file=\"AudioUnit:Effects/aufx,Rfar,Velk\" uniqueId=\"0\" isInstrument=\"0\" "
                                "fileTime=\"0\" infoUpdateTime=\"0\" numInputs=\"2\" numOutputs=\"2\" isShell=\"0\" "
                                "hasARAExtension=\"1\" uid=\"0\"/>";
    const char* const cases[] = {
        // A plug-in state and one archive of one source, and one clip. The Base64 texts hold the
        // bytes "plug-in state" and "archive bytes".
        "<DUROVIZI version=\"1\" trackIndex=\"3\"><SLOT index=\"0\">$PLUGIN<PLUGINSTATE>13.vwVcm0RZtAxbzEFckA</PLUGINSTATE>"
        "<ARAARCHIVE archiveId=\"org.velk.reference.ara.archive.1\"><SOURCE id=\"0123456789abcdef-96000\" file=\"/m/take.wav\" "
        "modification=\"mod:0123456789abcdef-96000@0a1b2c3d\"/><DATA>13.gI2XnklckAhX4QWYyA</DATA></ARAARCHIVE></SLOT>"
        "<CLIPS><CLIP id=\"live:1\" file=\"$TAKE\" start=\"1.5\" offset=\"0.25\" duration=\"2.0\" durationInFile=\"1.0\" "
        "gainDb=\"-3.0\"/></CLIPS></DUROVIZI>",
        // An empty plug-in state, no archives, no clips.
        "<DUROVIZI version=\"1\" trackIndex=\"-1\"><SLOT index=\"0\">$PLUGIN<PLUGINSTATE>0.</PLUGINSTATE></SLOT><CLIPS/></DUROVIZI>",
    };
    // The clip's file is not there: a clip whose audio is offline is saved again as it came.
    velk::test::TempFolder temp;
    const auto take = temp / "take.wav";
    for (const char* c : cases)
    {
        const auto text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> "
                          + juce::String (c).replace ("$PLUGIN", plugin).replace ("$TAKE", take.getFullPathName());
        SCOPED_TRACE (text);
        const auto fixture = rawStateBytes (text);

        DuroViziProcessor p;
        p.setStateInformation (fixture.getData(), (int) fixture.getSize());
        ASSERT_NE (p.getSlot (0), nullptr);
        ASSERT_EQ (p.getSlot (0)->status.load(), AraSlot::loading);
        juce::MemoryBlock saved;
        p.getStateInformation (saved);
        EXPECT_EQ (juce::String::fromUTF8 ((const char*) saved.getData() + 8), text);
        EXPECT_EQ (saved, fixture);
    }
}

// Bytes that are not a state of ours change nothing: the clips and the index of the state that the
// processor holds survive.
TEST (ProcessorState, RefusedBytesKeepTheCurrentState)
{
    DuroViziProcessor p;
    const auto good = stateBytes (R"(<DUROVIZI trackIndex="5"><CLIPS><CLIP id="keep" file="/bin/sh" duration="2.0"/></CLIPS></DUROVIZI>)");
    p.setStateInformation (good.getData(), (int) good.getSize());
    juce::MemoryBlock before;
    p.getStateInformation (before);

    auto withHeader = [] (juce::uint32 magic, juce::uint32 length, const juce::String& text)
    {
        juce::MemoryBlock b;
        b.append (&magic, 4);
        b.append (&length, 4);
        b.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
        b.append ("", 1);
        return b;
    };
    const auto deep = juce::String::repeatedString ("<a>", 100000);
    const char notUtf8[] = "<DUROVIZI trackIndex=\"1\">\xff\xfe</DUROVIZI>";

    struct Case { const char* name; juce::MemoryBlock bytes; };
    const Case cases[] = {
        { "shorter than nine bytes", juce::MemoryBlock (good.getData(), 8) },
        { "another magic number", withHeader (0x21324357, 30, "<DUROVIZI trackIndex=\"1\"/>") },
        { "length zero", withHeader (0x21324356, 0, "<DUROVIZI trackIndex=\"1\"/>") },
        { "negative length", withHeader (0x21324356, 0x80000000u, "<DUROVIZI trackIndex=\"1\"/>") },
        { "a foreign root", stateBytes ("<OTHER trackIndex=\"1\"><CLIPS/></OTHER>") },
        { "not XML", withHeader (0x21324356, 20, "DUROVIZI trackIndex=") },
        { "not UTF-8", withHeader (0x21324356, (juce::uint32) sizeof (notUtf8), notUtf8) },
        { "deep nesting", withHeader (0x21324356, (juce::uint32) deep.length(), "<DUROVIZI>" + deep) },
        // The framework expands a DTD's entities without end: one that names itself overflows the stack.
        { "a self-referencing entity", withHeader (0x21324356, 62, R"(<!DOCTYPE D [<!ENTITY a "&.a;">]><DUROVIZI trackIndex="&a;"/>)") },
        { "an entity", withHeader (0x21324356, 59, R"(<!DOCTYPE D [<!ENTITY t "7">]><DUROVIZI trackIndex="&t;"/>)") },
        { "a document type", withHeader (0x21324356, 46, R"(<!DOCTYPE DUROVIZI><DUROVIZI trackIndex="7"/>)") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        p.setStateInformation (c.bytes.getData(), (int) c.bytes.getSize());
        juce::MemoryBlock after;
        p.getStateInformation (after);
        EXPECT_EQ (after, before);
    }
    p.setStateInformation (nullptr, 0);
    EXPECT_EQ (p.getTrackIndex(), 5);
}

TEST (ProcessorState, SlotElementsMakeSlotsThroughReplaceSlot)
{
    useTestComponents();
    struct Case { const char* name; juce::String slots; juce::StringArray events; bool slotMade; };
    const Case cases[] = {
        { "two SLOT elements are built in turn", slotXml() + slotXml (velk::test::ara::referenceNoStretch),
          { "slotWillChange 0", "rackChanged", "slotWillChange 0", "rackChanged", "rackChanged" }, true },
        { "index 1 is ignored", slotXml (velk::test::ara::referencePlugIn, 1), { "rackChanged" }, false },
        // Read with the bound of an int: the framework's own reading overflows on this one.
        { "the lowest int as index is ignored", slotXml (velk::test::ara::referencePlugIn, std::numeric_limits<int>::min()), { "rackChanged" }, false },
        { "a SLOT without PLUGIN is ignored", "<SLOT index=\"0\"><PLUGINSTATE>0.</PLUGINSTATE></SLOT>", { "rackChanged" }, false },
        // The framework's reading of the description takes its channel counts as ints of its own.
        { "channel counts it would read with undefined behaviour are read as counts",
          slotXml (velk::test::ara::referenceNoStretch).replace ("numInputs=\"", "numInputs=\"-2147483648")
                                                       .replace ("numOutputs=\"", "numOutputs=\"1e9999999999"),
          { "slotWillChange 0", "rackChanged", "rackChanged" }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DuroViziProcessor p;
        RecordingListener listener;
        p.addListener (&listener);
        const auto bytes = stateBytes ("<DUROVIZI>" + c.slots + "<CLIPS/></DUROVIZI>");
        p.setStateInformation (bytes.getData(), (int) bytes.getSize());
        EXPECT_EQ (listener.events, c.events);
        EXPECT_EQ (p.getSlot (0) != nullptr, c.slotMade);
        if (c.slotMade)
        {
            EXPECT_EQ (p.getSlot (0)->getDescription().fileOrIdentifier,
                       velk::test::ara::identifierOf (velk::test::ara::referenceNoStretch));
        }
        p.removeListener (&listener);
    }
}

TEST (ProcessorState, PluginStateAndArchivesReachTheSlotAndComeBackOnSave)
{
    useTestComponents();
    DuroViziProcessor p;
    const juce::String xml = "<DUROVIZI trackIndex=\"1\">" + slotXml().replace ("</SLOT>", "")
        + "<PLUGINSTATE>0.</PLUGINSTATE>"
          "<ARAARCHIVE archiveId=\"kept\"><SOURCE id=\"fp1\" file=\"/m/a.wav\" modification=\"mod:fp1@s\"/>"
          "<SOURCE file=\"/m/noid.wav\"/><DATA>3.Zzz</DATA></ARAARCHIVE>"
          "<ARAARCHIVE archiveId=\"no id\"><SOURCE file=\"/m/a.wav\"/><DATA>3.Zzz</DATA></ARAARCHIVE>"
          "<ARAARCHIVE archiveId=\"bad data\"><SOURCE id=\"fp2\"/><DATA>no dot</DATA></ARAARCHIVE>"
          "<ARAARCHIVE archiveId=\"huge count\"><SOURCE id=\"fp3\"/><DATA>2000000000.Zzz</DATA></ARAARCHIVE>"
          "<ARAARCHIVE archiveId=\"lowest count\"><SOURCE id=\"fp5\"/><DATA>-9223372036854775808.Zzz</DATA></ARAARCHIVE>"
          "<ARAARCHIVE archiveId=\"negative count\"><SOURCE id=\"fp6\"/><DATA> -3.Zzz</DATA></ARAARCHIVE>"
          "<ARAARCHIVE archiveId=\"no data\"><SOURCE id=\"fp4\"/></ARAARCHIVE>"
          "</SLOT><CLIPS/></DUROVIZI>";
    const auto bytes = stateBytes (xml);
    p.setStateInformation (bytes.getData(), (int) bytes.getSize());
    ASSERT_NE (p.getSlot (0), nullptr);

    const auto archives = p.getSlot (0)->getArchives();
    ASSERT_EQ (archives.size(), 1u);
    EXPECT_EQ (archives[0].archiveId, "kept");
    ASSERT_EQ (archives[0].sources.size(), 1u);
    EXPECT_EQ (archives[0].sources[0].fingerprint, "fp1");
    EXPECT_EQ (archives[0].sources[0].file, juce::File ("/m/a.wav"));
    EXPECT_EQ (archives[0].sources[0].modification, "mod:fp1@s");
    EXPECT_EQ (archives[0].data.getSize(), 3u);

    const auto saved = stateXml (p);
    ASSERT_NE (saved, nullptr);
    auto* slot = saved->getChildByName ("SLOT");
    ASSERT_NE (slot, nullptr);
    EXPECT_EQ (slot->getChildElement (0)->getTagName(), "PLUGIN");
    EXPECT_EQ (slot->getChildElement (1)->getAllSubText(), "0.");
    EXPECT_EQ (slot->getNumChildElements(), 3);
    EXPECT_EQ (slot->getChildByName ("ARAARCHIVE")->getChildByName ("DATA")->getAllSubText(), archives[0].data.toBase64Encoding());
}

// Save, restore into a fresh processor, save again: the bytes are the same, with a ready slot
// holding the plug-in's own state and clips of every kind of number.
TEST (ProcessorState, ARoundTripIsByteStable)
{
    useTestComponents();
    velk::test::TempFolder temp;
    const auto file = temp / "tone.wav";
    ASSERT_TRUE (velk::test::ara::writeWav (file, 48000, 2, 48000, velk::test::ara::rampValue));

    std::vector<ClipInfo> clips (2);
    clips[0] = { "live:1", file, 0.1, 0.2, 0.3, 0.30000000000000004, -100 };
    clips[1] = { "live:2 \"quoted\" & <odd>", file, 2.0, 1.0 / 3.0, 1e-9, 0.5, 6.02 };
    const auto first = savedWithClips ("2", clips);
    juce::MemoryBlock second;
    {
        DuroViziProcessor p;
        p.setStateInformation (first.getData(), (int) first.getSize());
        p.getStateInformation (second);
        ASSERT_EQ (p.getClips().size(), 2u);
        EXPECT_EQ (p.getClips()[1].id, "live:2 \"quoted\" & <odd>");
        // Numbers come back as the framework's XML double form reads them.
        EXPECT_EQ (p.getClips()[0].durationInFile, [] { juce::XmlElement e ("E"); e.setAttribute ("d", 0.30000000000000004); return e.getDoubleAttribute ("d"); }());
        EXPECT_TRUE (waitForReadySlot (p));
    }
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) second.getData() + 8), juce::String::fromUTF8 ((const char*) first.getData() + 8));
    EXPECT_EQ (second, first);
}

// Mutations of a real state: every restore returns, and a refused one keeps what the processor held.
TEST (ProcessorState, MutatedRealStatesNeverCrashOrLoseARefusedRestore)
{
    useTestComponents();
    juce::MemoryBlock real;
    {
        DuroViziProcessor p;
        const auto bytes = stateBytes ("<DUROVIZI trackIndex=\"3\">" + slotXml().replace ("</SLOT>", "")
                                       + "<PLUGINSTATE>5.ABCDEFGH</PLUGINSTATE><ARAARCHIVE archiveId=\"x\"><SOURCE id=\"f\" file=\"/m/a.wav\" modification=\"m\"/>"
                                         "<DATA>4.Zzzzzz</DATA></ARAARCHIVE></SLOT><CLIPS><CLIP id=\"a\" file=\"/bin/sh\" start=\"1.0\" duration=\"2.0\"/></CLIPS></DUROVIZI>");
        p.setStateInformation (bytes.getData(), (int) bytes.getSize());
        p.getStateInformation (real);
    }

    std::mt19937 random (12);
    std::vector<juce::MemoryBlock> mutations;
    for (size_t cut = 0; cut < real.getSize(); cut += 37)
        mutations.emplace_back (real.getData(), cut);
    for (int i = 0; i < 60; ++i)
    {
        auto m = real;
        for (int flips = 0; flips < 1 + (int) (random() % 4); ++flips)
            m[(int) (random() % m.getSize())] = (char) (random() % 256);
        mutations.push_back (m);
    }
    const auto text = juce::String::fromUTF8 ((const char*) real.getData() + 8);
    for (const auto& [from, to] : std::vector<std::pair<juce::String, juce::String>> {
             { "5.ABCDEFGH", "2147483647.AB" }, { "4.Zzzzzz", "99999999999999.Z" }, { "4.Zzzzzz", "-4.Zz" },
             { "trackIndex=\"3\"", "trackIndex=\"99999999999999999999\"" }, { "start=\"1.0\"", "start=\"nan\"" },
             { "<CLIPS>", "<CLIPS>" + juce::String::repeatedString ("<CLIP>", 200) }, { "<CLIPS>", "<CLIPS>" + juce::String::repeatedString ("<CLIP/>", 2000) } })
    {
        // Written as the byte form directly, so that texts the framework would not write get in too.
        mutations.push_back (rawStateBytes (text.replace (from, to)));
    }

    DuroViziProcessor p;
    const auto keep = stateBytes (R"(<DUROVIZI trackIndex="8"><CLIPS><CLIP id="keep" file="/bin/sh" duration="2.0"/></CLIPS></DUROVIZI>)");
    for (const auto& m : mutations)
    {
        p.setStateInformation (keep.getData(), (int) keep.getSize());
        juce::MemoryBlock before;
        p.getStateInformation (before);
        p.setStateInformation (m.getData(), (int) m.getSize());

        auto xml = juce::AudioProcessor::getXmlFromBinary (m.getData(), (int) m.getSize());
        if (xml == nullptr || ! xml->hasTagName ("DUROVIZI"))
        {
            juce::MemoryBlock after;
            p.getStateInformation (after);
            EXPECT_EQ (after, before);
        }
    }
    velk::test::pumpFor (200);
}
}
