#include "LiveClips.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using Markers = std::vector<std::pair<double, double>>;

juce::var json (const juce::String& text)
{
    auto v = juce::JSON::parse (text);
    EXPECT_FALSE (v.isVoid()) << text;
    return v;
}

class LiveClipsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        audio = folder / "clip.wav";
        ASSERT_TRUE (audio.replaceWithText ("not really audio"));
    }

    // A clips message with one clip whose remaining fields come from clipFields.
    juce::var messageWithClip (const juce::String& clipFields, const juce::String& top = "\"tempo\": 120")
    {
        return json ("{\"type\": \"clips\", " + top + ", \"clips\": [{\"id\": 7, \"file\": "
                     + juce::JSON::toString (audio.getFullPathName()) + ", " + clipFields + "}]}");
    }

    velk::test::TempFolder folder;
    juce::File audio;
};

TEST_F (LiveClipsTest, WorkedExampleUnwarpedAndWarped)
{
    durovizi::LiveClipsMessage out;

    ASSERT_TRUE (durovizi::parseLiveClipsMessage (
        messageWithClip ("\"start\": 8, \"end\": 12, \"start_marker\": 1.5, \"gain_db\": \"-6.5 dB\"",
                         "\"tempo\": 120, \"track\": \"Vox\""),
        out));
    ASSERT_EQ (out.clips.size(), 1u);
    EXPECT_EQ (out.track, "Vox");
    EXPECT_EQ (out.tempo, 120.0);
    const auto& plain = out.clips[0];
    EXPECT_EQ (plain.id, "live:7");
    EXPECT_EQ (plain.file, audio);
    EXPECT_DOUBLE_EQ (plain.start, 4.0);
    EXPECT_DOUBLE_EQ (plain.duration, 2.0);
    EXPECT_DOUBLE_EQ (plain.offset, 1.5);
    EXPECT_DOUBLE_EQ (plain.durationInFile, 2.0);
    EXPECT_DOUBLE_EQ (plain.gainDb, -6.5);

    ASSERT_TRUE (durovizi::parseLiveClipsMessage (
        messageWithClip ("\"start\": 8, \"end\": 12, \"start_marker\": 0, \"warping\": true, \"warp\": [[0, 0], [1, 4]]"),
        out));
    ASSERT_EQ (out.clips.size(), 1u);
    const auto& warped = out.clips[0];
    EXPECT_DOUBLE_EQ (warped.start, 4.0);
    EXPECT_DOUBLE_EQ (warped.duration, 2.0);
    EXPECT_DOUBLE_EQ (warped.offset, 0.0);
    EXPECT_DOUBLE_EQ (warped.durationInFile, 1.0);
}

TEST_F (LiveClipsTest, OtherTypesAreRefusedAndLeaveTheResultAlone)
{
    durovizi::LiveClipsMessage out;
    out.track = "previous";
    out.tempo = 99;
    out.clips.resize (2);

    for (const auto* text : { R"({"type": "ambiguous", "track": "A"})", R"({"type": "hello"})",
                              R"({"type": "Clips", "clips": []})", R"({"clips": []})", "[1, 2]", "3" })
    {
        EXPECT_FALSE (durovizi::parseLiveClipsMessage (juce::JSON::parse (text), out)) << text;
        EXPECT_EQ (out.track, "previous");
        EXPECT_EQ (out.tempo, 99.0);
        EXPECT_EQ (out.clips.size(), 2u);
    }
}

TEST_F (LiveClipsTest, MessageLevelDefaults)
{
    struct Case { const char* text; double tempo; };
    const Case cases[] = {
        { R"({"type": "clips"})", 120 },
        { R"({"type": "clips", "clips": 5})", 120 },
        { R"({"type": "clips", "clips": {"a": 1}, "tempo": 0})", 1 },
        { R"({"type": "clips", "tempo": -5})", 1 },
        { R"({"type": "clips", "tempo": 1})", 1 },
        { R"({"type": "clips", "tempo": "abc"})", 1 },
        { R"({"type": "clips", "tempo": 87.5})", 87.5 },
    };

    for (const auto& c : cases)
    {
        durovizi::LiveClipsMessage out;
        out.clips.resize (3);
        ASSERT_TRUE (durovizi::parseLiveClipsMessage (json (c.text), out)) << c.text;
        EXPECT_TRUE (out.clips.empty()) << c.text;
        EXPECT_EQ (out.tempo, c.tempo) << c.text;
        EXPECT_EQ (out.track, "") << c.text;
    }
}

TEST_F (LiveClipsTest, GainTexts)
{
    struct Case { const char* gain; double expected; };
    const Case cases[] = {
        { "0 dB", 0 }, { "-12 dB", -12 }, { "-6.5 dB", -6.5 }, { "+2 dB", 2 },
        { "-inf dB", -100 }, { "-INF dB", -100 }, { "  -inf", -100 }, { "-Inf dB", -100 },
        { "loud", 0 }, { "", 0 },
    };

    for (const auto& c : cases)
    {
        durovizi::LiveClipsMessage out;
        ASSERT_TRUE (durovizi::parseLiveClipsMessage (
            messageWithClip ("\"start\": 0, \"end\": 1, \"gain_db\": " + juce::JSON::toString (juce::String (c.gain))), out));
        ASSERT_EQ (out.clips.size(), 1u) << c.gain;
        EXPECT_DOUBLE_EQ (out.clips[0].gainDb, c.expected) << "gain text '" << c.gain << "'";
    }

    durovizi::LiveClipsMessage out;
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (messageWithClip ("\"start\": 0, \"end\": 1"), out));
    EXPECT_EQ (out.clips.at (0).gainDb, 0.0) << "missing gain reads as 0 dB";
}

TEST_F (LiveClipsTest, WarpedClipPositions)
{
    // tempo 120: 0.5 s per beat. Each case: start marker, clip length in beats, warp markers.
    struct Case { const char* name; const char* startMarker; const char* warp; double offset; double durationInFile; };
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
    };

    for (const auto& c : cases)
    {
        durovizi::LiveClipsMessage out;
        ASSERT_TRUE (durovizi::parseLiveClipsMessage (
            messageWithClip (juce::String ("\"start\": 0, \"end\": 4, \"warping\": true, \"start_marker\": ")
                             + c.startMarker + ", \"warp\": " + c.warp),
            out));
        ASSERT_EQ (out.clips.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ (out.clips[0].offset, c.offset) << c.name;
        EXPECT_DOUBLE_EQ (out.clips[0].durationInFile, c.durationInFile) << c.name;
        EXPECT_DOUBLE_EQ (out.clips[0].duration, 2.0) << c.name;
    }
}

TEST_F (LiveClipsTest, MarkersAreIgnoredWhenNotWarped)
{
    durovizi::LiveClipsMessage out;
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (
        messageWithClip ("\"start\": 0, \"end\": 4, \"start_marker\": 0.75, \"warp\": [[0, 0], [1, 4]]"), out));
    EXPECT_DOUBLE_EQ (out.clips.at (0).offset, 0.75);
    EXPECT_DOUBLE_EQ (out.clips.at (0).durationInFile, 2.0);
}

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

TEST_F (LiveClipsTest, UnplayableClipsAreDroppedAndTheRestKeepTheirOrder)
{
    const auto missing = folder / "missing.wav";
    const auto path = [] (const juce::File& f) { return juce::JSON::toString (f.getFullPathName()); };

    const auto text = "{\"type\": \"clips\", \"tempo\": 60, \"clips\": ["
        "{\"id\": \"a\", \"file\": " + path (audio) + ", \"start\": 0, \"end\": 1},"
        "{\"id\": \"b\", \"file\": " + path (audio) + ", \"start\": 4, \"end\": 4},"
        "{\"id\": \"c\", \"file\": " + path (audio) + ", \"start\": 5, \"end\": 3},"
        "{\"id\": \"d\", \"file\": " + path (missing) + ", \"start\": 0, \"end\": 1},"
        "{\"id\": \"e\", \"file\": " + path (folder.get()) + ", \"start\": 0, \"end\": 1},"
        "{\"id\": \"f\", \"file\": \"relative/clip.wav\", \"start\": 0, \"end\": 1},"
        "{\"id\": \"g\", \"file\": " + path (audio) + ", \"start\": -1e999, \"end\": 1e999},"
        "17,"
        "{\"id\": \"h\", \"file\": " + path (audio) + ", \"start\": 2, \"end\": 3},"
        "{\"id\": \"h\", \"file\": " + path (audio) + ", \"start\": 2, \"end\": 3}]}";

    durovizi::LiveClipsMessage out;
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (json (text), out));

    juce::StringArray ids;
    for (const auto& clip : out.clips)
        ids.add (clip.id);
    EXPECT_EQ (ids.joinIntoString (","), "live:a,live:h,live:h");
}
}
