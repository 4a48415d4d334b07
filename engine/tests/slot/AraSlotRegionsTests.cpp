// The slot's clips as ARA regions, through the reference plug-in loaded from its component bundles:
// the audio that comes out for the clips, which clip changes reach the plug-in as edits in place and
// which as structural changes, the region properties, and what happens to clips that cannot play.

#include "AraSlotSession.h"

#include <cmath>
#include <limits>

namespace velk::test::ara
{
namespace
{
constexpr double fileSeconds = 10.0;

class AraSlotRegions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        file = folder / "take.wav";
        ASSERT_TRUE (writeWav (file, testRate, 2, (juce::int64) (fileSeconds * testRate), rampValue));
        fingerprint = fingerprintOf (file);
        ASSERT_TRUE (fingerprint.isNotEmpty());
    }

    // The SDK's test plug-in reports every violation of the ARA contract that it sees in our calls.
    void TearDown() override
    {
        switchFile().deleteFile();
        EXPECT_EQ (velk::au::araApiViolationCount(), violationsBefore) << velk::au::araApiViolationReports().joinIntoString ("\n");
    }

    int violationsBefore = velk::au::araApiViolationCount();

    TempFolder folder;
    juce::File file;
    juce::String fingerprint;
};

// The file's value at a fractional frame, interpolated as a linear resampler does.
float fileAt (int channel, double position)
{
    const auto index = (juce::int64) std::floor (position);
    const auto frac = (float) (position - (double) index);
    const float a = rampValue (channel, index);
    const float b = rampValue (channel, index + 1);
    return frac == 0.0f ? a : a + (b - a) * frac;
}

// What the track must sound like: the file at the position of the clips' regions (at the clips' own
// speed when stretched) times the edit's factor, times the clip-volume envelope of the clips.
// The envelope is a reference one that has seen the same timeline as the slot's (it keeps its gain
// between passes, as the slot's does).
juce::AudioBuffer<float> expectedOutput (const std::vector<ClipInfo>& clips, bool stretch, float editFactor, int length,
                                         durovizi::ClipVolume& envelope)
{
    envelope.setClips (durovizi::layoutClips (clips, {}, {}).pieces);
    juce::AudioBuffer<float> gains (1, length);
    juce::FloatVectorOperations::fill (gains.getWritePointer (0), 1.0f, length);
    envelope.process (gains, 0);

    // The plug-in plays each laid-out region (the clips' group, with its pre-roll) from the region's
    // offset. Unstretched, a warped clip so starts lead x (1 - rate) later in its file than its
    // offset says: the pre-roll was measured in file seconds at the clip's rate.
    const auto regions = durovizi::layoutClips (clips, {}, {}).regions;

    juce::AudioBuffer<float> out (2, length);
    out.clear();
    for (int t = 0; t < length; ++t)
    {
        const double seconds = t / testRate;
        for (const auto& c : regions)
        {
            if (seconds < c.start || seconds >= c.start + c.duration)
                continue;
            const double rate = stretch && c.duration > 0 && c.durationInFile > 0 ? c.durationInFile / c.duration : 1.0;
            const double position = c.offset * testRate + ((double) t - c.start * testRate) * rate;
            for (int ch = 0; ch < 2; ++ch)
                out.setSample (ch, t, fileAt (ch, position) * editFactor * gains.getSample (0, t));
        }
    }
    return out;
}

// The first sample where two buffers differ by more than the tolerance, or -1.
struct Difference
{
    int channel = -1, sample = -1;
    float got = 0, expected = 0;
};

Difference firstDifference (const juce::AudioBuffer<float>& got, const juce::AudioBuffer<float>& expected, float tolerance = 2.0e-5f)
{
    for (int c = 0; c < expected.getNumChannels(); ++c)
        for (int i = 0; i < expected.getNumSamples(); ++i)
            if (std::abs (got.getSample (c, i) - expected.getSample (c, i)) > tolerance)
                return { c, i, got.getSample (c, i), expected.getSample (c, i) };
    return {};
}

void prepareForRendering (SlotSession& s, RenderMode mode)
{
    if (mode == RenderMode::direct)
        switchFile().create();
    else
        switchFile().deleteFile();
    s.slot->prepare (testRate, 512);
}
}

//==================================================================================================
// Output against the clips: the file's samples, the edit and the envelope, to the sample.
//
// With render-ahead the slot's envelope may see a stretch of timeline twice: the worker starts again
// at the host's position when the audio thread finds the ring busy, so what the envelope rendered
// last decides whether a 3 ms gain ramp runs where the stretch begins again. The render-ahead cases
// therefore warm the envelope up with one pass first, and give a group's clips one gain (the direct
// cases check clips of different gains).
struct OutputCase
{
    const char* name;
    const char* plugIn;
    std::vector<ClipInfo> (*clips) (const juce::File&, double secondGainDb);
    bool stretched;          // the clips sound at their own speed
    bool noWarpNotice;
};

class AraSlotOutput : public AraSlotRegions, public ::testing::WithParamInterface<RenderMode>
{
};

TEST_P (AraSlotOutput, RenderedClipsAreTheFileTimesTheEditTimesTheEnvelope)
{
    const OutputCase cases[] = {
        { "one clip", referencePlugIn,
          [] (const juce::File& f, double) { return std::vector<ClipInfo> { makeClip ("live:1", f, 1.0, 2.0, 1.0, 1.0) }; }, false, false },
        { "trimmed clips, one at the file's start", referencePlugIn,
          [] (const juce::File& f, double) { return std::vector<ClipInfo> { makeClip ("live:1", f, 0.5, 3.25, 0.375, 0.375),
                                                                    makeClip ("live:2", f, 1.5, 0.0, 0.5, 0.5) }; }, false, false },
        { "merged clips with their own gains", referencePlugIn,
          [] (const juce::File& f, double) { return std::vector<ClipInfo> { makeClip ("live:1", f, 1.0, 2.0, 0.5, 0.5),
                                                                    makeClip ("live:2", f, 1.5, 2.5, 0.5, 0.5, -6.0) }; }, false, false },
        { "time-stretched clip", referencePlugIn,
          [] (const juce::File& f, double) { return std::vector<ClipInfo> { makeClip ("live:1", f, 1.0, 1.0, 1.0, 0.5) }; }, true, false },
        { "warped clip without time-stretch", referenceNoStretch,
          [] (const juce::File& f, double) { return std::vector<ClipInfo> { makeClip ("live:1", f, 1.0, 1.0, 1.0, 0.5) }; }, false, true },
    };

    const int length = (int) (2.5 * testRate);

    for (const auto& test : cases)
    {
        SCOPED_TRACE (juce::String (test.name) + ", " + modeName (GetParam()));
        SlotSession s (test.plugIn);
        ASSERT_TRUE (s.waitReady());

        const bool ahead = GetParam() == RenderMode::ahead;
        const auto clips = test.clips (file, ahead ? 0.0 : -6.0);
        s.slot->setClips (clips);
        EXPECT_EQ (s.slot->noWarpSupport.load(), test.noWarpNotice);
        prepareForRendering (s, GetParam());
        ASSERT_TRUE (s.setEdit (fingerprint, 0.5f, true));

        durovizi::ClipVolume envelope;
        envelope.prepare (testRate);
        if (ahead)
        {
            s.render (0, length);
            expectedOutput (clips, test.stretched, -0.5f, length, envelope);
        }

        const auto got = s.render (0, length);
        const auto diff = firstDifference (got, expectedOutput (clips, test.stretched, -0.5f, length, envelope));
        EXPECT_EQ (diff.sample, -1) << "channel " << diff.channel << " sample " << diff.sample << ": " << diff.got
                                    << " instead of " << diff.expected;
    }
}

// A float file that holds NaN and infinities on either channel, played by a clip: the plug-in plays
// silence where the file is not finite and the file everywhere else; no sample of the track's output
// is left that is not finite.
TEST_F (AraSlotRegions, SamplesThatAreNotFinitePlayAsSilence)
{
    // File frames and the channels that are not finite there; the clip plays file seconds 2 to 3 at
    // timeline seconds 1 to 2.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct { juce::int64 frame; int channel; float value; } bad[] = {
        { 96000 + 5000, 0, nan }, { 96000 + 20000, 1, inf }, { 96000 + 30000, 0, -inf }, { 96000 + 30000, 1, -nan },
    };
    const auto valueAt = [&] (int channel, juce::int64 frame)
    {
        for (const auto& b : bad)
            if (b.frame == frame && b.channel == channel)
                return b.value;
        return rampValue (channel, frame);
    };
    const auto damaged = folder / "damaged.wav";
    ASSERT_TRUE (writeWav (damaged, testRate, 2, (juce::int64) (fileSeconds * testRate), valueAt));

    SlotSession s;
    ASSERT_TRUE (s.waitReady());
    const std::vector<ClipInfo> clips { makeClip ("live:1", damaged, 1.0, 2.0, 1.0, 1.0) };
    s.slot->setClips (clips);
    prepareForRendering (s, RenderMode::direct);

    const int length = (int) (2.5 * testRate);
    const auto got = s.render (0, length);
    durovizi::ClipVolume envelope;
    envelope.prepare (testRate);
    auto expected = expectedOutput (clips, false, 1.0f, length, envelope);
    for (const auto& b : bad)
    {
        const auto t = (int) (b.frame - 48000);
        ASSERT_NE (expected.getSample (b.channel, t), 0.0f) << "the clip sounds at the damaged frame";
        expected.setSample (b.channel, t, 0.0f);
    }

    int notFinite = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            notFinite += std::isfinite (got.getSample (c, i)) ? 0 : 1;
    EXPECT_EQ (notFinite, 0);
    const auto diff = firstDifference (got, expected);
    EXPECT_EQ (diff.sample, -1) << "channel " << diff.channel << " sample " << diff.sample << ": " << diff.got
                                << " instead of " << diff.expected;
}

// A clip moved and then trimmed under the same id: the region follows in place, the plug-in is
// never released, and what sounds follows the clip.
TEST_P (AraSlotOutput, MovedAndTrimmedClipsSoundWhereTheyNowAre)
{
    SlotSession s;
    ASSERT_TRUE (s.waitReady());
    const int length = (int) (3.0 * testRate);

    std::vector<ClipInfo> clips { makeClip ("live:1", file, 1.0, 2.0, 1.0, 1.0) };
    s.slot->setClips (clips);
    prepareForRendering (s, GetParam());

    durovizi::ClipVolume envelope;
    envelope.prepare (testRate);
    if (GetParam() == RenderMode::ahead)
    {
        s.render (0, length);
        expectedOutput (clips, false, 1.0f, length, envelope);
    }
    const auto first = s.render (0, length);
    EXPECT_EQ (firstDifference (first, expectedOutput (clips, false, 1.0f, length, envelope)).sample, -1);
    const int releases = (int) s.model()["instance"]["releaseCount"];

    const std::vector<std::vector<ClipInfo>> changes {
        { makeClip ("live:1", file, 1.5, 2.0, 1.0, 1.0) },        // moved
        { makeClip ("live:1", file, 1.5, 2.25, 0.75, 0.75) },     // trimmed at its start
        { makeClip ("live:1", file, 0.25, 2.25, 0.5, 0.5) },      // moved back and trimmed at its end
    };

    for (const auto& changed : changes)
    {
        s.slot->setClips (changed);
        const auto model = s.model();
        EXPECT_EQ (countOf (model["document"]["regions"]), 1);
        EXPECT_EQ ((int) model["instance"]["releaseCount"], releases);

        const auto got = s.render (0, length);
        const auto diff = firstDifference (got, expectedOutput (changed, false, 1.0f, length, envelope));
        EXPECT_EQ (diff.sample, -1) << "start " << changed[0].start << ": channel " << diff.channel << " sample "
                                    << diff.sample << ": " << diff.got << " instead of " << diff.expected;
    }
}

// Two tracks of one plug-in share its document. While one track's clips change and its archive is
// refreshed, the plug-in may render silence for every renderer of the document; the other track's
// render-ahead must not keep such a block, whatever track made the change.
TEST_P (AraSlotOutput, AnotherTracksEditsNeverSilenceThisTrack)
{
    SlotSession s, other;
    ASSERT_TRUE (s.waitReady());
    ASSERT_TRUE (other.waitReady());
    ASSERT_EQ (Access::document (*s.slot), Access::document (*other.slot));

    const int length = (int) (2.5 * testRate);
    const std::vector<ClipInfo> clips { makeClip ("live:1", file, 0.25, 2.0, 2.0, 2.0) };
    s.slot->setClips (clips);
    other.slot->setClips ({ makeClip ("live:9", file, 0.0, 0.0, 1.0, 1.0) });
    prepareForRendering (s, GetParam());

    durovizi::ClipVolume envelope;
    envelope.prepare (testRate);
    s.render (0, length);
    expectedOutput (clips, false, 1.0f, length, envelope);

    // Every block: the other track's clip moves (an edit in place) and every fourth its archive is
    // stored again, while this track's worker renders ahead.
    const auto editOther = [&] (int block)
    {
        other.slot->setClips ({ makeClip ("live:9", file, (block % 2) * 0.5, 0.0, 1.0, 1.0) });
        if (block % 4 == 0)
            Access::refreshArchive (*other.slot);
    };

    for (int pass = 0; pass < 3; ++pass)
    {
        SCOPED_TRACE ("pass " + juce::String (pass));
        const auto got = s.render (0, length, 512, editOther);
        const auto diff = firstDifference (got, expectedOutput (clips, false, 1.0f, length, envelope));
        EXPECT_EQ (diff.sample, -1) << "channel " << diff.channel << " sample " << diff.sample << ": " << diff.got
                                    << " instead of " << diff.expected;
    }
}

INSTANTIATE_TEST_SUITE_P (RenderAheadAndDirect, AraSlotOutput, ::testing::Values (RenderMode::ahead, RenderMode::direct),
                          [] (const auto& info) { return modeName (info.param).toStdString(); });

//==================================================================================================
// Which changes of the clip list are edits in place and which rebuild the plug-in's regions.
struct ChangeCase
{
    const char* name;
    std::vector<ClipInfo> (*before) (const juce::File& a, const juce::File& b);
    std::vector<ClipInfo> (*after) (const juce::File& a, const juce::File& b);
    bool structural;        // the plug-in is released and prepared again, the selection is sent
    int updates;            // region property updates sent
    int regions;            // playback regions afterwards
    int modifications;      // audio modifications afterwards
    bool editCycle;         // any ARA edit at all
};

TEST_F (AraSlotRegions, ClipChangesAreUpdatesInPlaceUnlessRegionsComeGoOrChangeFile)
{
    const auto other = folder / "other.wav";
    ASSERT_TRUE (writeWav (other, testRate, 2, (juce::int64) (4 * testRate), [] (int c, juce::int64 i) { return rampValue (c, i + 77); }));

    using Clips = std::vector<ClipInfo>;
    const auto two = [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.0, 1.0, 1.0),
                                                                                  makeClip ("live:2", a, 3.0, 5.0, 1.0, 1.0) }; };
    const ChangeCase cases[] = {
        { "the same list again", two, two, false, 0, 2, 1, false },
        { "a clip moved", two,
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.5, 2.0, 1.0, 1.0),
                                                                       makeClip ("live:2", a, 3.0, 5.0, 1.0, 1.0) }; }, false, 1, 2, 1, true },
        { "a clip trimmed and one given a gain", two,
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.5, 0.5, 0.5),
                                                                       makeClip ("live:2", a, 3.0, 5.0, 1.0, 1.0, -3.0) }; }, false, 2, 2, 1, true },
        { "a clip removed", two,
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.0, 1.0, 1.0) }; }, true, 0, 1, 1, true },
        { "a clip added", two,
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.0, 1.0, 1.0),
                                                                       makeClip ("live:2", a, 3.0, 5.0, 1.0, 1.0),
                                                                       makeClip ("live:3", a, 6.0, 0.0, 1.0, 1.0) }; }, true, 0, 3, 1, true },
        { "a clip given another file", two,
          [] (const juce::File& a, const juce::File& b) { return Clips { makeClip ("live:1", b, 1.0, 2.0, 1.0, 1.0),
                                                                         makeClip ("live:2", a, 3.0, 5.0, 1.0, 1.0) }; }, true, 0, 2, 2, true },
        { "the same file under a path that differs in case only",
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.0, 1.0, 1.0) }; },
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", juce::File (a.getFullPathName().toUpperCase()),
                                                                                 1.0, 2.0, 1.0, 1.0) }; }, false, 1, 1, 1, true },
        { "the gain of a merged group's second clip",
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.0, 1.0, 1.0),
                                                                       makeClip ("live:2", a, 2.0, 3.0, 1.0, 1.0) }; },
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.0, 1.0, 1.0),
                                                                       makeClip ("live:2", a, 2.0, 3.0, 1.0, 1.0, -6.0) }; }, false, 0, 1, 1, false },
        { "the gain of a merged group's first clip",
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.0, 1.0, 1.0),
                                                                       makeClip ("live:2", a, 2.0, 3.0, 1.0, 1.0) }; },
          [] (const juce::File& a, const juce::File&) { return Clips { makeClip ("live:1", a, 1.0, 2.0, 1.0, 1.0, -6.0),
                                                                       makeClip ("live:2", a, 2.0, 3.0, 1.0, 1.0) }; }, false, 1, 1, 1, true },
    };

    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        SlotSession s;
        ASSERT_TRUE (s.waitReady());
        s.slot->prepare (testRate, 512);
        s.slot->setClips (test.before (file, other));

        const auto before = s.model();
        const auto updatesOf = [] (const juce::var& model)
        {
            int sum = 0;
            for (int i = 0; i < countOf (model["document"]["regions"]); ++i)
                sum += (int) regionAt (model, i)["updates"];
            return sum;
        };
        const int mark = logMark();

        s.slot->setClips (test.after (file, other));
        const auto after = s.model();

        const int structural = test.structural ? 1 : 0;
        EXPECT_EQ ((int) after["instance"]["releaseCount"] - (int) before["instance"]["releaseCount"], structural);
        EXPECT_EQ ((int) after["instance"]["prepareCount"] - (int) before["instance"]["prepareCount"], structural);
        EXPECT_EQ ((int) after["instance"]["selection"]["count"] - (int) before["instance"]["selection"]["count"], structural);
        EXPECT_EQ (countInLogSince (mark, "Seleccion enviada: "), structural);
        EXPECT_EQ (updatesOf (after) - updatesOf (before), test.updates);
        EXPECT_EQ (countOf (after["document"]["regions"]), test.regions);
        EXPECT_EQ (countOf (after["instance"]["playbackRegions"]), test.regions);
        EXPECT_EQ (countOf (after["instance"]["editorRegions"]), test.regions);
        EXPECT_EQ (countOf (after["document"]["modifications"]), test.modifications);
        EXPECT_EQ ((int) after["document"]["editCycles"] > (int) before["document"]["editCycles"], test.editCycle);
        EXPECT_EQ ((int) after["instance"]["prepared"], 1);
    }
}

//==================================================================================================
// The region properties the plug-in receives (a file of 10 s; the layout adds up to 0.15 s of
// pre-roll in front of a clip, which the values below include).
struct PropertiesCase
{
    const char* name;
    const char* plugIn;
    ClipInfo clip;               // file is filled in by the test
    int flags;
    double modStart, modDur, playStart, playDur;
    bool noWarpNotice;
};

TEST_F (AraSlotRegions, RegionPropertiesMapTheLaidOutRegionOntoTheFile)
{
    const PropertiesCase cases[] = {
        { "plain clip", referencePlugIn, makeClip ("live:1", {}, 1.0, 2.0, 3.0, 3.0), 0, 1.85, 3.15, 0.85, 3.15, false },
        { "stretched, accepted", referencePlugIn, makeClip ("live:1", {}, 2.0, 1.0, 4.0, 2.0), 1, 0.925, 2.075, 1.85, 4.15, false },
        { "stretched, not accepted", referenceNoStretch, makeClip ("live:1", {}, 2.0, 1.0, 4.0, 2.0), 0, 0.925, 4.15, 1.85, 4.15, true },
        { "stretch within a millisecond", referencePlugIn, makeClip ("live:1", {}, 0.0, 1.0, 2.0, 2.0009), 0, 1.0, 2.0009, 0.0, 2.0009, false },
        { "beyond the file's end", referencePlugIn, makeClip ("live:1", {}, 0.0, 9.0, 3.0, 3.0), 0, 9.0, 1.0, 0.0, 1.0, false },
        { "offset before the file's start", referencePlugIn, makeClip ("live:1", {}, 0.0, -0.5, 1.0, 1.0), 0, 0.0, 1.0, 0.0, 1.0, false },
        { "offset past the file's end", referencePlugIn, makeClip ("live:1", {}, 0.0, 12.0, 1.0, 1.0), 0, 10.0, 0.0, 0.0, 0.0, false },
        { "no lengths: to the file's end", referencePlugIn, makeClip ("live:1", {}, 0.0, 4.0, 0.0, 0.0), 0, 4.0, 6.0, 0.0, 6.0, false },
    };

    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        SlotSession s (test.plugIn);
        ASSERT_TRUE (s.waitReady());
        auto clip = test.clip;
        clip.file = file;
        s.slot->setClips ({ clip });

        const auto region = regionAt (s.model(), 0);
        ASSERT_TRUE (region.isObject());
        EXPECT_EQ ((int) region["transformationFlags"], test.flags);
        EXPECT_NEAR ((double) region["startInModificationTime"], test.modStart, 1e-9);
        EXPECT_NEAR ((double) region["durationInModificationTime"], test.modDur, 1e-9);
        EXPECT_NEAR ((double) region["startInPlaybackTime"], test.playStart, 1e-9);
        EXPECT_NEAR ((double) region["durationInPlaybackTime"], test.playDur, 1e-9);
        EXPECT_EQ (s.slot->noWarpSupport.load(), test.noWarpNotice);
    }
}

//==================================================================================================
TEST_F (AraSlotRegions, AnUnreadableFileNeverBecomesARegionAndKeepsEveryUpdateStructural)
{
    SlotSession s;
    ASSERT_TRUE (s.waitReady());
    s.slot->prepare (testRate, 512);

    const auto broken = folder / "broken.wav";
    ASSERT_TRUE (broken.replaceWithText ("not audio"));
    const std::vector<ClipInfo> clips { makeClip ("live:1", file, 1.0, 2.0, 1.0, 1.0), makeClip ("live:2", broken, 3.0, 0.0, 1.0, 1.0) };

    const int mark = logMark();
    const int releases = (int) s.model()["instance"]["releaseCount"];
    s.slot->setClips (clips);
    s.slot->setClips (clips);

    const auto model = s.model();
    EXPECT_EQ (countOf (model["document"]["regions"]), 1);
    EXPECT_EQ (countInLogSince (mark, "No se pudo leer el archivo: " + broken.getFullPathName()), 2);
    EXPECT_EQ ((int) model["instance"]["releaseCount"] - releases, 2);
    EXPECT_EQ (countInLogSince (mark, "Region agregada: take.wav en 0.850 s, dura 1.150 s, carril 1"), 1);
}

TEST_F (AraSlotRegions, OfTwoRegionsWithOneIdTheLaterBecomesThePlaybackRegion)
{
    SlotSession s;
    ASSERT_TRUE (s.waitReady());
    s.slot->setClips ({ makeClip ("live:1", file, 1.0, 0.0, 1.0, 1.0), makeClip ("live:1", file, 4.0, 0.0, 1.0, 1.0) });

    const auto model = s.model();
    ASSERT_EQ (countOf (model["document"]["regions"]), 1);
    EXPECT_NEAR ((double) regionAt (model, 0)["startInPlaybackTime"], 4.0, 1e-9);
}

TEST_F (AraSlotRegions, OneContentIsOneModificationWhateverItsPath)
{
    const auto copy = folder / "renamed copy.wav";
    ASSERT_TRUE (file.copyFileTo (copy));

    SlotSession s;
    ASSERT_TRUE (s.waitReady());
    s.slot->setClips ({ makeClip ("live:1", file, 1.0, 0.0, 1.0, 1.0), makeClip ("live:2", copy, 4.0, 0.0, 1.0, 1.0) });

    const auto model = s.model();
    EXPECT_EQ (countOf (model["document"]["regions"]), 2);
    ASSERT_EQ (countOf (model["document"]["modifications"]), 1);
    EXPECT_EQ (model["document"]["modifications"][0]["id"].toString(), s.modificationId (fingerprint));
    EXPECT_EQ (Access::sourceCount (*s.slot), 1u);
}

// The plug-in's view selects the track's regions after a structural change; a plug-in without an
// editor view is told nothing, and the log says so.
TEST_F (AraSlotRegions, TheEditorViewSelectsTheTracksRegions)
{
    {
        SlotSession s;
        const int mark = logMark();
        ASSERT_TRUE (s.waitReady());
        EXPECT_EQ (countInLogSince (mark, "Seleccion enviada: 0 region(es)"), 0);   // nothing laid out yet

        s.slot->setClips ({});
        EXPECT_EQ ((int) s.model()["instance"]["selection"]["count"], 0);

        s.slot->setClips ({ makeClip ("live:1", file, 1.0, 0.0, 1.0, 1.0), makeClip ("live:2", file, 4.0, 0.0, 1.0, 1.0) });
        const auto selection = s.model()["instance"]["selection"];
        EXPECT_EQ ((int) selection["count"], 1);
        EXPECT_EQ (countOf (selection["regions"]), 2);
        EXPECT_EQ (countOf (selection["sequences"]), 1);
        EXPECT_TRUE (selection["timeRange"].isVoid() || selection["timeRange"].isUndefined());
        EXPECT_EQ (countInLogSince (mark, "Seleccion enviada: 2 region(es)"), 1);

        s.slot->setClips ({});
        EXPECT_EQ (countOf (s.model()["instance"]["selection"]["regions"]), 0);
        EXPECT_EQ (countInLogSince (mark, "Seleccion enviada: 0 region(es)"), 1);
    }
    {
        SlotSession s ("Rfnv");
        ASSERT_TRUE (s.waitReady());
        const int mark = logMark();
        s.slot->setClips ({ makeClip ("live:1", file, 1.0, 0.0, 1.0, 1.0) });
        s.slot->setClips ({ makeClip ("live:1", file, 2.0, 0.0, 1.0, 1.0) });   // in place: nothing to select
        EXPECT_EQ (countInLogSince (mark, "Seleccion no enviada: el plugin no ofrece vista de editor ARA"), 1);
        EXPECT_EQ (countOf (s.model()["document"]["regions"]), 1);
    }
}

// Clips given while the plug-in loads are kept and laid out when the slot becomes ready.
TEST_F (AraSlotRegions, ClipsGivenWhileLoadingAreLaidOutWhenReady)
{
    SlotSession s;
    s.slot->setClips ({ makeClip ("live:1", file, 1.0, 0.0, 1.0, 1.0) });
    ASSERT_TRUE (s.waitReady());
    const auto model = s.model();
    EXPECT_EQ (countOf (model["document"]["regions"]), 1);
    EXPECT_EQ (countOf (model["instance"]["selection"]["regions"]), 1);
}
}

namespace velk::test::ara
{
// The SDK's test plug-in checks every ARA call of the host against the ARA contract (a violation
// fails the test, see TearDown): regions created, updated in place, removed and moved to another file while
// the plug-in renders, the editor selection, and the slot's archive stored and restored into a new
// slot and document.
TEST_F (AraSlotRegions, ClipsAndArchivesKeepToTheAraContract)
{
    const auto other = folder / "other.wav";
    ASSERT_TRUE (writeWav (other, testRate, 2, (juce::int64) (4 * testRate), [] (int c, juce::int64 i) { return rampValue (c, i + 11); }));

    std::vector<durovizi::AraArchive> saved;
    {
        SlotSession s (sdkTestPlugIn);
        ASSERT_TRUE (s.waitReady());
        prepareForRendering (s, RenderMode::ahead);

        const std::vector<std::vector<ClipInfo>> steps {
            { makeClip ("live:1", file, 1.0, 2.0, 1.0, 1.0), makeClip ("live:2", file, 2.5, 4.0, 0.5, 0.5) },
            { makeClip ("live:1", file, 1.25, 2.0, 1.0, 1.0), makeClip ("live:2", file, 2.5, 4.0, 0.25, 0.25, -3.0) },
            { makeClip ("live:1", other, 1.25, 0.5, 1.0, 1.0) },
            { makeClip ("live:1", other, 1.25, 0.5, 1.0, 1.0), makeClip ("live:3", file, 3.0, 1.0, 1.0, 0.5) },
        };
        float peak = 0;
        for (const auto& clips : steps)
        {
            s.slot->setClips (clips);
            const auto out = s.render (0, (int) (4.0 * testRate));
            peak = juce::jmax (peak, out.getMagnitude (0, out.getNumSamples()));
        }
        EXPECT_GT (peak, 0.01f);   // the plug-in did play the regions

        Access::refreshArchive (*s.slot);
        saved = s.slot->getArchives();
        s.slot->release();
    }
    ASSERT_EQ (saved.size(), 1u);
    EXPECT_EQ (saved[0].sources.size(), 2u);

    SlotSession s (sdkTestPlugIn);
    s.slot->setArchives (saved);
    s.slot->setClips ({ makeClip ("live:1", other, 1.0, 0.0, 1.0, 1.0) });
    const int mark = logMark();
    ASSERT_TRUE (s.waitReady());
    EXPECT_EQ (countInLogSince (mark, "Ediciones restauradas para "), 2);
    EXPECT_EQ (countInLogSince (mark, "con ERRORES"), 0);
}
}
