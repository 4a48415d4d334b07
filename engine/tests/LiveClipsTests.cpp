/*
 * Tests how clips messages from the control-surface script become clip records: message-level
 * tempo and track, and per clip the start, duration, file offset, length in the file and gain.
 * Positions given in beats become seconds through the tempo, or through warp markers via
 * beatToFileSeconds. Unplayable clips are dropped and logged once. The later tests cover CLIP
 * elements of a saved state, the bounding of a track index, and messages as the real Python
 * writers encode them, fed through LiveLink::parseMessage. The fixture's DroppedClips lives for
 * the whole test, so the parse calls within one test share what has already been logged.
 */
#include "LiveClips.h"
#include "LiveLink.h"
#include "SafeText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

namespace
{
using Markers = std::vector<std::pair<double, double>>;

// Parses JSON text for a test message. A failed parse is only flagged with EXPECT, because a gtest
// ASSERT cannot be used in a function that returns a value; the void var then goes on to the
// caller, whose own checks report it.
juce::var json (const juce::String& text)
{
    auto v = juce::JSON::parse (text);
    EXPECT_FALSE (v.isVoid()) << text;
    return v;
}

// Each test gets a fresh temporary folder holding an existing regular file at clip.wav, so the
// clips it names count as playable.
class LiveClipsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // SetUp runs before any test body builds a message naming this file. The bytes are not
        // audio, yet the tests below keep the clip, so only the file's existence and kind matter
        // to the parser.
        audio = folder / "clip.wav";
        ASSERT_TRUE (audio.replaceWithText ("not really audio"));
    }

    // A clips message with one clip whose remaining fields come from clipFields.
    juce::var messageWithClip (const juce::String& clipFields, const juce::String& top = "\"tempo\": 120")
    {
        // The file path goes through JSON::toString so that quotes or backslashes in the temporary
        // path stay valid JSON.
        return json ("{\"type\": \"clips\", " + top + ", \"clips\": [{\"id\": 7, \"file\": "
                     + juce::JSON::toString (audio.getFullPathName()) + ", " + clipFields + "}]}");
    }

    velk::test::TempFolder folder;
    juce::File audio;
    // Records which dropped clips have already been logged. It is kept across the parse calls of
    // one test and recreated with the fixture for the next.
    durovizi::DroppedClips dropped;
};

// At tempo 120 a beat lasts 0.5 s. Start 8 and end 12 give start 4 s and duration 4 beats = 2 s.
// Unwarped, start_marker 1.5 passes through as an offset of 1.5 s, the length in the file equals
// the duration, and the text "-6.5 dB" reads as -6.5.
TEST_F (LiveClipsTest, WorkedExampleUnwarpedAndWarped)
{
    durovizi::LiveClipsMessage out;

    ASSERT_TRUE (durovizi::parseLiveClipsMessage (
        messageWithClip ("\"start\": 8, \"end\": 12, \"start_marker\": 1.5, \"gain_db\": \"-6.5 dB\"",
                         "\"tempo\": 120, \"track\": \"Vox\""),
        out, dropped));
    ASSERT_EQ (out.clips.size(), 1u);
    EXPECT_EQ (out.track, "Vox");
    EXPECT_EQ (out.tempo, 120.0);
    // The id gains the "live:" prefix, so 7 becomes "live:7".
    const auto& plain = out.clips[0];
    EXPECT_EQ (plain.id, "live:7");
    EXPECT_EQ (plain.file, audio);
    EXPECT_DOUBLE_EQ (plain.start, 4.0);
    EXPECT_DOUBLE_EQ (plain.duration, 2.0);
    EXPECT_DOUBLE_EQ (plain.offset, 1.5);
    EXPECT_DOUBLE_EQ (plain.durationInFile, 2.0);
    EXPECT_DOUBLE_EQ (plain.gainDb, -6.5);

    // Warp markers are (file seconds, beat) pairs. [1, 4] puts beat 4 at 1 s, so the clip's 4
    // beats from beat 0 take 1 s of the file while still lasting 2 s on the timeline. The same out
    // is reused, and the first clip is replaced.
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (
        messageWithClip ("\"start\": 8, \"end\": 12, \"start_marker\": 0, \"warping\": true, \"warp\": [[0, 0], [1, 4]]"),
        out, dropped));
    ASSERT_EQ (out.clips.size(), 1u);
    const auto& warped = out.clips[0];
    EXPECT_DOUBLE_EQ (warped.start, 4.0);
    EXPECT_DOUBLE_EQ (warped.duration, 2.0);
    EXPECT_DOUBLE_EQ (warped.offset, 0.0);
    EXPECT_DOUBLE_EQ (warped.durationInFile, 1.0);
}

// Also refused: a clips message that lists more clips than a datagram of the script can hold.
TEST_F (LiveClipsTest, OtherTypesAreRefusedAndLeaveTheResultAlone)
{
    // out is filled beforehand so that a refused message can be seen to leave every field as it
    // was.
    durovizi::LiveClipsMessage out;
    out.track = "previous";
    out.tempo = 99;
    out.clips.resize (2);

    // Builds a clips message with count placeholder clips. The count alone decides acceptance
    // here, whatever becomes of the clips themselves.
    const auto withClips = [] (int count) {
        juce::StringArray clips;
        for (int i = 0; i < count; ++i)
            clips.add (R"({"a":0})");
        return R"({"type": "clips", "track": "B", "clips": [)" + clips.joinIntoString (",") + "]}";
    };
    // Boundary pair: maxClipsPerMessage clips pass, one more is refused.
    const auto mostClips = withClips (durovizi::maxClipsPerMessage), tooManyClips = withClips (durovizi::maxClipsPerMessage + 1);

    // Refused: an unknown type, a differently cased "Clips", a missing type, a top level that is
    // not an object, and too many clips.
    for (const auto& text : { juce::String (R"({"type": "ambiguous", "track": "A"})"), juce::String (R"({"type": "hello"})"),
                              juce::String (R"({"type": "Clips", "clips": []})"), juce::String (R"({"clips": []})"),
                              juce::String ("[1, 2]"), juce::String ("3"), tooManyClips })
    {
        EXPECT_FALSE (durovizi::parseLiveClipsMessage (juce::JSON::parse (text), out, dropped)) << text.substring (0, 80);
        EXPECT_EQ (out.track, "previous");
        EXPECT_EQ (out.tempo, 99.0);
        EXPECT_EQ (out.clips.size(), 2u);
    }

    // The largest accepted count does replace the result: its track "B" overwrites "previous".
    EXPECT_TRUE (durovizi::parseLiveClipsMessage (juce::JSON::parse (mostClips), out, dropped));
    EXPECT_EQ (out.track, "B");
}

TEST_F (LiveClipsTest, MessageLevelDefaults)
{
    struct Case { const char* text; double tempo; };
    // A missing or unreadable tempo (a word, or a text that overflows) falls back to 120. A tempo
    // of 0 or below is raised to 1. A text is read from its leading number, so " 90 bpm" gives 90.
    // A "clips" value that is not an array gives no clips.
    const Case cases[] = {
        { R"({"type": "clips"})", 120 },
        { R"({"type": "clips", "clips": 5})", 120 },
        { R"({"type": "clips", "clips": {"a": 1}, "tempo": 0})", 1 },
        { R"({"type": "clips", "tempo": -5})", 1 },
        { R"({"type": "clips", "tempo": 1})", 1 },
        { R"({"type": "clips", "tempo": "abc"})", 120 },          // no number counts as missing
        { R"({"type": "clips", "tempo": "1e9999999999"})", 120 },
        { R"({"type": "clips", "tempo": " 90 bpm"})", 90 },
        { R"({"type": "clips", "tempo": 87.5})", 87.5 },
    };

    for (const auto& c : cases)
    {
        durovizi::LiveClipsMessage out;
        // Clips are preset to 3 so that each case proves the parse clears them rather than
        // appending.
        out.clips.resize (3);
        ASSERT_TRUE (durovizi::parseLiveClipsMessage (json (c.text), out, dropped)) << c.text;
        EXPECT_TRUE (out.clips.empty()) << c.text;
        EXPECT_EQ (out.tempo, c.tempo) << c.text;
        EXPECT_EQ (out.track, "") << c.text;
    }
}

// "-inf" in any letter case, even without "dB", reads as -100, the floor, and anything lower is
// raised to it. A number that overflows to an infinity, "inf", or NaN reads as 0, as a missing
// gain does. Large finite gains stop at maxClipGainDb, while 100 and 99.5 pass unchanged.
TEST_F (LiveClipsTest, GainTexts)
{
    struct Case { const char* gain; double expected; };
    const Case cases[] = {
        { "0 dB", 0 }, { "-12 dB", -12 }, { "-6.5 dB", -6.5 }, { "+2 dB", 2 },
        { "-inf dB", -100 }, { "-INF dB", -100 }, { "  -inf", -100 }, { "-Inf dB", -100 },
        { "loud", 0 }, { "", 0 },
        // A gain that is not finite is refused like a missing one; the rest is bound where a float's
        // linear gain would come near overflowing.
        { "inf dB", 0 }, { "+inf dB", 0 }, { "1e999 dB", 0 }, { "nan dB", 0 }, { "-1e999 dB", 0 },
        { "1e300 dB", durovizi::maxClipGainDb }, { "771 dB", durovizi::maxClipGainDb }, { "100 dB", 100 },
        { "99.5 dB", 99.5 }, { "-1e300 dB", -100 }, { "-150 dB", -100 },
    };

    for (const auto& c : cases)
    {
        durovizi::LiveClipsMessage out;
        ASSERT_TRUE (durovizi::parseLiveClipsMessage (
            messageWithClip ("\"start\": 0, \"end\": 1, \"gain_db\": " + juce::JSON::toString (juce::String (c.gain))), out, dropped));
        ASSERT_EQ (out.clips.size(), 1u) << c.gain;
        EXPECT_DOUBLE_EQ (out.clips[0].gainDb, c.expected) << "gain text '" << c.gain << "'";
    }

    // A clip without gain_db reads as 0 dB.
    durovizi::LiveClipsMessage out;
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (messageWithClip ("\"start\": 0, \"end\": 1"), out, dropped));
    EXPECT_EQ (out.clips.at (0).gainDb, 0.0) << "missing gain reads as 0 dB";
}

// The clip spans beats 0 to 4, so duration is always 2 s. Offset is the file second of the start
// marker. durationInFile is the file second of start marker + 4 beats minus that offset. For
// example, with one marker [3, 4] and start marker 6: beat 6 maps to 3 + 2 × 0.5 = 4 s, beat 10
// maps to 6 s, and the difference is 2.
TEST_F (LiveClipsTest, WarpedClipPositions)
{
    // tempo 120: 0.5 s per beat. Each case: start marker, clip length in beats, warp markers.
    struct Case { const char* name; const char* startMarker; const char* warp; double offset; double durationInFile; };
    // "out of order": after sorting, beat 1 maps to 0.25 s and beat 5 to 1 + 1/4 × 2 = 1.5 s, a
    // difference of 1.25. "shared first beat": beat -2 falls before the first segment, [5, 0]–[6,
    // 0], which has zero beats and so gives its start of 5 s; beat 2 maps to 6 + 2/4 = 6.5 s, a
    // difference of 1.5.
    const Case cases[] = {
        { "no markers", "2", "[]", 1.0, 2.0 },
        { "only short arrays", "2", "[[1], [], 5]", 1.0, 2.0 },
        { "one marker", "6", "[[3, 4]]", 4.0, 2.0 },
        { "out of order", "1", "[[1, 4], [0, 0], [3, 8]]", 0.25, 1.25 },
        { "before first marker", "-4", "[[0, 0], [1, 4]]", -1.0, 1.0 },
        { "after last marker", "6", "[[0, 0], [1, 4]]", 1.5, 1.0 },
        { "extra elements ignored", "0", "[[0, 0, 99], [1, 4, \"x\"]]", 0.0, 1.0 },
        { "shared first beat", "-2", "[[5, 0], [6, 0], [7, 4]]", 5.0, 1.5 },
        { "shared last beat", "2", "[[0, 0], [2, 4], [9, 4]]", 1.0, 1.0 },
        // Numbers that are not finite (texts read as numbers, 1e999) make a marker broken: skipped,
        // never sorted (a not-a-number beat would break the sort's ordering).
        { "a marker of not-a-number", "6", "[[\"nan\", 0], [3, 4], [0, \"nan\"]]", 4.0, 2.0 },
        { "an infinite marker", "6", "[[3, 4], [1e999, 8], [0, -1e999]]", 4.0, 2.0 },
    };

    for (const auto& c : cases)
    {
        durovizi::LiveClipsMessage out;
        // Warping is switched on, so the start marker is read as a beat through the markers. With
        // no usable markers it is still converted at the tempo, so "2" gives 1.0 s.
        ASSERT_TRUE (durovizi::parseLiveClipsMessage (
            messageWithClip (juce::String ("\"start\": 0, \"end\": 4, \"warping\": true, \"start_marker\": ")
                             + c.startMarker + ", \"warp\": " + c.warp),
            out, dropped));
        ASSERT_EQ (out.clips.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ (out.clips[0].offset, c.offset) << c.name;
        EXPECT_DOUBLE_EQ (out.clips[0].durationInFile, c.durationInFile) << c.name;
        EXPECT_DOUBLE_EQ (out.clips[0].duration, 2.0) << c.name;
    }
}

// Without "warping", markers are ignored. The start marker passes through as seconds (0.75), and
// the length in the file equals the 2 s duration.
TEST_F (LiveClipsTest, MarkersAreIgnoredWhenNotWarped)
{
    durovizi::LiveClipsMessage out;
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (
        messageWithClip ("\"start\": 0, \"end\": 4, \"start_marker\": 0.75, \"warp\": [[0, 0], [1, 4]]"), out, dropped));
    EXPECT_DOUBLE_EQ (out.clips.at (0).offset, 0.75);
    EXPECT_DOUBLE_EQ (out.clips.at (0).durationInFile, 2.0);
}

// Markers are (seconds, beat). Inside a segment a beat is interpolated: with three markers at 120,
// beat 6 lies between (1, 4) and (3, 8), giving 1 + 2/4 × 2 = 2. Outside the markers the nearest
// end segment is extended: beat 12 gives 1 + 8/4 × 2 = 5. With no markers the beat is converted at
// the tempo. A single marker shifts that line: beat 3 at 60 bpm, one beat past (1, 2), gives 2.
TEST (BeatToFileSeconds, SegmentChoiceAndExtrapolation)
{
    const Markers three { { 0, 0 }, { 1, 4 }, { 3, 8 } };
    struct Case { double beat; Markers markers; double tempo; double expected; };
    const Case cases[] = {
        { 3, {}, 60, 3 },
        { 3, { { 1, 2 } }, 60, 2 },
        { 2, three, 120, 0.5 },
        { 4, three, 120, 1 },      // a beat on a marker belongs to the earlier segment
        { 6, three, 120, 2 },
        { 12, three, 120, 5 },     // beyond the last marker: the last segment, extrapolated
        { -4, three, 120, -1 },    // before the first marker: the first segment, extrapolated
        { 9, { { 0, 0 }, { 2, 8 }, { 5, 8 } }, 120, 2 },  // zero-length last segment yields its start
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (durovizi::beatToFileSeconds (c.beat, c.markers, c.tempo), c.expected) << "beat " << c.beat;
}

// Dropped: zero length (b), end before start (c), a missing file (d), a folder (e), a relative
// path (f), non-finite positions (g), special files (i, j, k) and a non-object entry (17). The two
// identical h clips are both kept, in order after a.
TEST_F (LiveClipsTest, UnplayableClipsAreDroppedAndTheRestKeepTheirOrder)
{
    const auto missing = folder / "missing.wav";
    const auto path = [] (const juce::File& f) { return juce::JSON::toString (f.getFullPathName()); };

    // What a folder may hold under an audio file's name counts as missing: nothing ever opens it.
    const auto fifo = folder / "fifo.wav", zero = folder / "zero.wav", null = folder / "null.wav";
    ASSERT_TRUE (velk::test::makeSpecialFile (fifo, velk::test::SpecialFile::fifo));
    ASSERT_TRUE (velk::test::makeSpecialFile (zero, velk::test::SpecialFile::linkToZero));
    ASSERT_TRUE (velk::test::makeSpecialFile (null, velk::test::SpecialFile::linkToNull));

    // All start and end values are beats at tempo 60, so each beat is one second.
    const auto text = "{\"type\": \"clips\", \"tempo\": 60, \"clips\": ["
        "{\"id\": \"a\", \"file\": " + path (audio) + ", \"start\": 0, \"end\": 1},"
        "{\"id\": \"b\", \"file\": " + path (audio) + ", \"start\": 4, \"end\": 4},"
        "{\"id\": \"c\", \"file\": " + path (audio) + ", \"start\": 5, \"end\": 3},"
        "{\"id\": \"d\", \"file\": " + path (missing) + ", \"start\": 0, \"end\": 1},"
        "{\"id\": \"e\", \"file\": " + path (folder.get()) + ", \"start\": 0, \"end\": 1},"
        "{\"id\": \"f\", \"file\": \"relative/clip.wav\", \"start\": 0, \"end\": 1},"
        "{\"id\": \"g\", \"file\": " + path (audio) + ", \"start\": -1e999, \"end\": 1e999},"
        "{\"id\": \"i\", \"file\": " + path (fifo) + ", \"start\": 0, \"end\": 1},"
        "{\"id\": \"j\", \"file\": " + path (zero) + ", \"start\": 0, \"end\": 1},"
        "{\"id\": \"k\", \"file\": " + path (null) + ", \"start\": 0, \"end\": 1},"
        "17,"
        "{\"id\": \"h\", \"file\": " + path (audio) + ", \"start\": 2, \"end\": 3},"
        "{\"id\": \"h\", \"file\": " + path (audio) + ", \"start\": 2, \"end\": 3}]}";

    durovizi::LiveClipsMessage out;
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (json (text), out, dropped));

    juce::StringArray ids;
    for (const auto& clip : out.clips)
        ids.add (clip.id);
    EXPECT_EQ (ids.joinIntoString (","), "live:a,live:h,live:h");
}

// The script sends the same clips every second: a clip that cannot be played is logged when it
// first appears in a message of the track, or when its id or file changes, and not with every
// message that repeats it. Each step is one message; its clips are (id, file) pairs.
TEST_F (LiveClipsTest, ADroppedClipIsLoggedWhenItFirstAppearsOrChanges)
{
    // Expected log lines per step. The same set of clips, in any order, logs nothing new. A
    // changed file, or a new id for an old file, logs once. A message without the clips clears the
    // memory, so clips that come back are logged again.
    const auto offline = folder / "offline.wav", moved = folder / "moved.wav";
    const auto line = [] (const juce::File& f) { return "descartado (archivo inexistente o duracion 0): " + f.getFullPathName() + "\r\n"; };

    struct Step { const char* name; std::vector<std::pair<const char*, juce::File>> clips; int offlineLines, movedLines; };
    const Step steps[] = {
        { "first message",                 { { "a", offline }, { "b", audio } }, 1, 0 },
        { "the same again",                { { "a", offline }, { "b", audio } }, 0, 0 },
        { "and again",                     { { "b", audio }, { "a", offline } }, 0, 0 },
        { "the clip's file changes",       { { "a", moved } }, 0, 1 },
        { "another clip of the old file",  { { "a", moved }, { "c", offline } }, 1, 0 },
        { "two clips of one file, one new", { { "a", moved }, { "c", offline }, { "d", offline } }, 1, 0 },
        { "the clips leave the track",     {}, 0, 0 },
        { "and come back",                 { { "a", moved }, { "c", offline } }, 1, 1 },
    };

    // Each step builds a message from its (id, file) pairs; the comma goes in only after the
    // opening bracket has been followed by a clip.
    for (const auto& step : steps)
    {
        juce::String text = "{\"type\": \"clips\", \"clips\": [";
        for (const auto& [id, file] : step.clips)
            text << (text.endsWithChar ('[') ? "" : ", ") << "{\"id\": \"" << id << "\", \"file\": "
                 << juce::JSON::toString (file.getFullPathName()) << ", \"start\": 0, \"end\": 1}";
        text << "]}";

        // Counting from a mark of the log shows only the lines this step wrote.
        const auto mark = velk::test::logMark();
        durovizi::LiveClipsMessage out;
        ASSERT_TRUE (durovizi::parseLiveClipsMessage (json (text), out, dropped)) << step.name;
        EXPECT_EQ (velk::test::countInLogSince (mark, line (offline)), step.offlineLines) << step.name;
        EXPECT_EQ (velk::test::countInLogSince (mark, line (moved)), step.movedLines) << step.name;

        // A message of another type between two clips messages changes nothing.
        EXPECT_FALSE (durovizi::parseLiveClipsMessage (json (R"({"type": "ambiguous", "track": "Vox"})"), out, dropped));
    }
}
}

namespace
{
//==================================================================================================
// The clip record of a saved state and the track index: outside numbers of every kind.

struct ClipExpectation
{
    const char* id;
    const char* file;
    double start, offset, duration, durationInFile, gainDb;
};

// A CLIP element: missing attributes take their defaults; a gain that is not finite is refused like a
// missing one, and a finite one is bound like the link's. Positions stay as read: the processor's
// playable check drops what cannot sound.
TEST (ClipRecord, ReadFromAStateElement)
{
    // Unlike the link's clip parsing, a CLIP element keeps non-numeric and overflowing positions
    // as the framework reads them: 0 for "x", infinity for 1e400, NaN for "nan". Only the gain is
    // filtered.
    const auto inf = std::numeric_limits<double>::infinity();
    struct Case { const char* name; const char* xml; ClipExpectation clip; };
    const Case cases[] = {
        { "durationInFile defaults to duration",
          R"(<CLIP id="live:1" file="/m/a.wav" start="1.5" offset="0.25" duration="2.5" gainDb="-3.0"/>)",
          { "live:1", "/m/a.wav", 1.5, 0.25, 2.5, 2.5, -3.0 } },
        { "no attributes: an empty id and file and zeros", "<CLIP/>", { "", "", 0, 0, 0, 0, 0 } },
        { "a relative file is no file", R"(<CLIP id="x" file="rel/a.wav"/>)", { "x", "", 0, 0, 0, 0, 0 } },
        { "values of the wrong type read as the framework reads them",
          R"(<CLIP id="w" start="x" duration="1e400" durationInFile="nan"/>)", { "w", "", 0, 0, inf, std::nan (""), 0 } },
        { "an infinite gain", R"(<CLIP gainDb="inf"/>)", { "", "", 0, 0, 0, 0, 0 } },
        { "a gain of minus infinity", R"(<CLIP gainDb="-inf"/>)", { "", "", 0, 0, 0, 0, 0 } },
        { "a gain of not-a-number", R"(<CLIP gainDb="nan"/>)", { "", "", 0, 0, 0, 0, 0 } },
        { "a gain beyond a float", R"(<CLIP gainDb="1e300"/>)", { "", "", 0, 0, 0, 0, durovizi::maxClipGainDb } },
        { "a gain far below silence", R"(<CLIP gainDb="-1e300"/>)", { "", "", 0, 0, 0, 0, -100 } },
        { "a gain that the engine writes", R"(<CLIP gainDb="6.02"/>)", { "", "", 0, 0, 0, 0, 6.02 } },
    };

    // NaN never equals itself, so two NaNs count as the same value here.
    const auto same = [] (double a, double b) { return a == b || (std::isnan (a) && std::isnan (b)); };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto element = velk::text::parseXml (c.xml);
        ASSERT_NE (element, nullptr);
        const auto clip = ClipInfo::readFrom (*element);
        EXPECT_EQ (clip.id, c.clip.id);
        // An empty expected file means a default juce::File, which is also what a relative path
        // yields.
        EXPECT_EQ (clip.file, c.clip.file[0] != 0 ? juce::File (c.clip.file) : juce::File());
        EXPECT_TRUE (same (clip.start, c.clip.start)) << clip.start;
        EXPECT_TRUE (same (clip.offset, c.clip.offset)) << clip.offset;
        EXPECT_TRUE (same (clip.duration, c.clip.duration)) << clip.duration;
        EXPECT_TRUE (same (clip.durationInFile, c.clip.durationInFile)) << clip.durationInFile;
        EXPECT_TRUE (same (clip.gainDb, c.clip.gainDb)) << clip.gainDb;
    }
}

// readTrackIndex cuts fractions toward zero and saturates at the int limits. Infinities, NaN and
// texts that are not a finite number return the current index (7) unchanged.
TEST (TrackIndex, NumbersOutsideAnIntAreBound)
{
    constexpr int current = 7;
    const auto inf = std::numeric_limits<double>::infinity();
    const auto intMax = std::numeric_limits<int>::max(), intMin = std::numeric_limits<int>::min();
    struct Case { const char* name; juce::var value; int expected; };
    const Case cases[] = {
        { "an index", 2, 2 },
        { "1e300", 1e300, intMax },
        { "-1e300", -1e300, intMin },
        { "just above an int", 2147483648.0, intMax },
        { "the largest int", 2147483647.0, intMax },
        { "the smallest int", -2147483648.0, intMin },
        { "a 64-bit integer", (juce::int64) 5000000000000000000, intMax },
        { "a fraction is cut", 3.7, 3 },
        { "a negative fraction is cut", -2.5, -2 },
        { "infinity keeps the index", inf, current },
        { "not-a-number keeps the index", std::nan (""), current },
        { "a text of infinity keeps the index", "inf", current },
        { "a text that is no number keeps the index", "abc", current },
    };

    for (const auto& c : cases)
        EXPECT_EQ (durovizi::readTrackIndex (c.value, current), c.expected) << c.name;
}

// Messages as their real writers put them: the control-surface script's own encoder (which refuses
// numbers that are not finite) and Python's plain json.dumps (which writes them as Infinity and NaN,
// texts that are not JSON: the whole message is refused). Each goes through the link's parser, as a
// datagram would.
TEST_F (LiveClipsTest, NumbersAsPythonWritesThem)
{
    // Each case names its writer and a Python expression. accepted, trackIndex, clips, gainDb,
    // start and duration give the expected outcome. The default clip spans beats 0 to 4 at 120
    // bpm, so start 0 and duration 2 s.
    const auto intMax = std::numeric_limits<int>::max(), intMin = std::numeric_limits<int>::min();
    struct Case
    {
        const char* name;
        const char* writer;       // "script" (the script's encoder) or "json.dumps"
        const char* message;      // a Python expression; message() is a one-clip message of the script's shape
        bool accepted;
        int trackIndex;
        size_t clips;
        double gainDb;
        double start = 0, duration = 2;   // of the clip, in seconds
    };
    const Case cases[] = {
        { "a usual message", "script", "message()", true, 3, 1, -6 },
        { "an index of 1e300", "script", "message(track_index=1e300)", true, intMax, 1, -6 },
        { "an index of -1e300", "script", "message(track_index=-1e300)", true, intMin, 1, -6 },
        { "an index of 10**30", "script", "message(track_index=10**30)", false, 0, 0, 0 },
        { "an infinite index", "json.dumps", "message(track_index=inf)", false, 0, 0, 0 },
        { "a tempo of not-a-number", "json.dumps", "message(tempo=nan)", false, 0, 0, 0 },
        { "an infinite start", "json.dumps", "message(start=-inf)", false, 0, 0, 0 },
        { "the gain text inf dB", "script", "message(gain_db='inf dB')", true, 3, 1, 0 },
        { "the gain text 1e999 dB", "script", "message(gain_db='1e999 dB')", true, 3, 1, 0 },
        { "the gain text nan dB", "script", "message(gain_db='nan dB')", true, 3, 1, 0 },
        { "the gain text 1e300 dB", "script", "message(gain_db='1e300 dB')", true, 3, 1, durovizi::maxClipGainDb },
        { "a clip from 1e308 to -1e308", "script", "message(start=1e308, end=-1e308)", true, 3, 0, 0 },
        { "the script sends no infinite index", "script", "message(track_index=inf)", false, 0, 0, 0 },
        // Number fields given as texts that the framework's reading of text overflows on (it sums an
        // exponent in an int): each counts as missing, the rest of the message reads as before.
        { "a start text beyond any double", "script", "message(start=huge, end=4.0)", true, 3, 1, -6, 0, 2 },
        { "an end text beyond any double", "script", "message(start=2.0, end=huge)", true, 3, 0, 0 },
        { "a start marker text beyond any double", "script", "message(start=2.0, end=6.0, start_marker=huge)", true, 3, 1, -6, 1, 2 },
        { "a tempo text beyond any double", "script", "message(tempo=huge, start=2.0, end=6.0)", true, 3, 1, -6, 1, 2 },
        { "an index text beyond any double", "script", "message(track_index=huge)", true, -1, 1, -6 },
        { "a gain text beyond any double", "script", "message(gain_db=huge + ' dB')", true, 3, 1, 0 },
        { "a warping flag of the lowest int", "script", "message(warping='-2147483648', warp=[[0.0, 0.0], [4.0, 4.0]])", true, 3, 1, -6 },
        { "warp marker texts beyond any double", "script", "message(start=2.0, end=6.0, warping=True, warp=[[huge, 0.0], [0.0, huge], [1.0, 2.0]])",
          true, 3, 1, -6, 1, 2 },
        { "every field a text beyond any double", "json.dumps",
          "message(track_index=huge, tempo=huge, start=huge, end=huge, start_marker=huge, warping=huge, gain_db=huge)", true, -1, 0, 0 },
    };

    // python3 -B writes no bytecode files beside the script's sources. The inline program imports
    // the script's link module, takes the module's folder and the audio path as argv[1] and
    // argv[2], then reads writer/expression pairs. It prints each encoding behind a ">" so that an
    // empty result still takes one line of its own.
    juce::StringArray command { "python3", "-B", "-c", R"(
import json, sys
sys.path.insert(0, sys.argv[1])
import link

def message(track_index=3, tempo=120.0, **fields):
    clip = {"id": "1", "file": sys.argv[2], "start": 0.0, "end": 4.0, "start_marker": 0.0,
            "warping": False, "warp": [], "gain_db": "-6.00 dB"}
    clip.update(fields)
    return {"type": "clips", "track": "Vox", "track_index": track_index, "tempo": tempo, "clips": [clip]}

for writer, expression in zip(sys.argv[3::2], sys.argv[4::2]):
    value = eval(expression, {"message": message, "inf": float("inf"), "nan": float("nan"), "huge": "1e9999999999"})
    data = link.encode(value) if writer == "script" else json.dumps(value).encode("utf-8")
    print(">" + (data.decode("utf-8") if data is not None else ""))
)",
        velk::test::sourceRoot().getChildFile ("app/RemoteScript/Velk").getFullPathName(), audio.getFullPathName() };
    // Cases are passed in order, so output line i belongs to cases[i].
    for (const auto& c : cases)
        command.addArray ({ c.writer, c.message });

    juce::ChildProcess python;
    ASSERT_TRUE (python.start (command));
    const auto output = python.readAllProcessOutput();
    ASSERT_TRUE (python.waitForProcessToFinish (velk::test::childProgramBoundMs));
    ASSERT_EQ (python.getExitCode(), 0u) << output;
    // The ">" prefix keeps every line non-empty, so trimming the final newline cannot drop a case.
    // The size check then guards the alignment with the cases.
    const auto lines = juce::StringArray::fromLines (output.trimEnd());
    ASSERT_EQ (lines.size(), (int) std::size (cases)) << output;

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        // Drops the ">" prefix; an empty rest means link.encode returned None.
        const auto text = lines[(int) i].substring (1);
        SCOPED_TRACE (juce::String (c.name) + ": " + text);
        if (text.isEmpty())
        {
            EXPECT_FALSE (c.accepted) << "the writer sends nothing";
            continue;
        }

        // The text goes through the same parsing a received datagram would.
        const auto message = durovizi::LiveLink::parseMessage (text);
        durovizi::LiveClipsMessage out;
        EXPECT_EQ (durovizi::parseLiveClipsMessage (message, out, dropped), c.accepted);
        if (! c.accepted)
            continue;

        // The default of -1 and the fallback of -1 tell a missing or unreadable index apart from
        // any real one: the "huge" text gives -1.
        EXPECT_EQ (durovizi::readTrackIndex (message.getProperty ("track_index", -1), -1), c.trackIndex);
        ASSERT_EQ (out.clips.size(), c.clips);
        if (c.clips > 0)
        {
            EXPECT_EQ (out.clips[0].gainDb, c.gainDb);
            // Exact comparisons are used: start=huge reads as missing, giving 0, and
            // start_marker=huge leaves start 2 beats = 1 s.
            EXPECT_EQ (out.clips[0].start, c.start);
            EXPECT_EQ (out.clips[0].duration, c.duration);
        }
    }
}
}
