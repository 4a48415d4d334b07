#include "AllocationCounter.h"
#include "ClipFixtures.h"
#include "ClipVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace durovizi
{
struct ClipVolumeTestAccess
{
    static juce::SpinLock& lock (ClipVolume& v) { return v.segmentLock; }
    static int rampLength (const ClipVolume& v) { return v.rampLength; }
    static std::size_t activeCount (const ClipVolume& v) { return v.activeSegments.size(); }
};
}

using durovizi::ClipVolume;
using durovizi::ClipVolumeTestAccess;
using durovizi::LaidOutClip;

namespace
{
LaidOutClip piece (double start, double duration, double gainDb = 0, double fadeIn = 0, double fadeOut = 0,
                   bool joinedBefore = false, bool joinedAfter = false)
{
    LaidOutClip p;
    // An unstretched piece of no file: the envelope reads only its times, gain, fades and joins.
    static_cast<ClipInfo&> (p) = velk::test::makeClip ({}, {}, start, 0, duration, duration, gainDb);
    p.fadeIn = fadeIn;
    p.fadeOut = fadeOut;
    p.joinedBefore = joinedBefore;
    p.joinedAfter = joinedAfter;
    return p;
}

juce::AudioBuffer<float> ones (int channels, int samples)
{
    juce::AudioBuffer<float> b (channels, samples);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (b.getWritePointer (c), 1.0f, samples);
    return b;
}

// The envelope's factors for `samples` samples from timelineSample: process a buffer of ones.
std::vector<float> factors (ClipVolume& v, long long timelineSample, int samples)
{
    auto b = ones (2, samples);
    v.process (b, timelineSample);
    std::vector<float> out (b.getReadPointer (0), b.getReadPointer (0) + samples);
    for (int i = 0; i < samples; ++i)
        EXPECT_EQ (b.getSample (1, i), out[(size_t) i]) << "channels differ at " << i;
    return out;
}

// A sample-by-sample transcription of the envelope, to hold the real one to: it must give the same
// floats for every sample, whatever stretches it handles at once.
struct ReferenceEnvelope
{
    std::vector<ClipVolume::Segment> segments;
    std::size_t cursor = 0;
    double sampleRate = 44100;
    float currentGain = 0, targetGain = 0, rampStep = 0;
    int rampRemaining = 0, rampLength = 0;

    void prepare (double rate)
    {
        sampleRate = rate;
        rampLength = (int) std::floor (0.003 * rate);
        currentGain = targetGain;
        rampRemaining = 0;
    }

    void set (const std::vector<LaidOutClip>& pieces)
    {
        segments.clear();
        for (const auto& p : pieces)
        {
            const auto db = (float) p.gainDb;
            segments.push_back ({ p.start, p.start + p.duration, db > -100.0f ? std::pow (10.0f, db * 0.05f) : 0.0f,
                                  p.fadeIn, p.fadeOut, p.joinedBefore, p.joinedAfter });
        }
        std::sort (segments.begin(), segments.end(), [] (auto& a, auto& b) { return a.start < b.start; });
        cursor = 0;
    }

    const ClipVolume::Segment* at (double t)
    {
        if (cursor >= segments.size() || (cursor > 0 && t < segments[cursor - 1].end))
            cursor = 0;
        for (; cursor < segments.size(); ++cursor)
            if (segments[cursor].end > t)
                return t >= segments[cursor].start ? &segments[cursor] : nullptr;
        return nullptr;
    }

    static bool same (float a, float b)
    {
        if (! std::isfinite (a) || ! std::isfinite (b))
            return a == b;
        const float d = std::abs (a - b);
        return d <= 1.17549435e-38f || d <= 1.1920929e-7f * std::max (std::abs (a), std::abs (b));
    }

    // A block that does not continue the last one starts from uninterrupted playing over the last
    // four ramps and two samples before it, from the gain that the segment met last before them
    // left standing: the one that holds that point, else the started one that ended last.
    long long nextSample = std::numeric_limits<long long>::min();

    void settle (long long ts)
    {
        const long long from = ts - (4LL * rampLength + 2);
        const double t = (double) from / sampleRate;
        cursor = 0;
        rampRemaining = 0;
        const ClipVolume::Segment* last = at (t);
        if (last == nullptr)
            for (const auto& s : segments)
                if (s.start < t && (last == nullptr || s.end > last->end))
                    last = &s;
        currentGain = targetGain = last != nullptr ? last->gain : 0.0f;
        cursor = 0;
        juce::AudioBuffer<float> none (0, 1);
        for (long long p = from; p < ts; ++p)
            run (none, p, 1);
    }

    void process (juce::AudioBuffer<float>& b, long long ts)
    {
        if (ts != nextSample)   // the first block too
            settle (ts);
        nextSample = ts + b.getNumSamples();
        run (b, ts, b.getNumSamples());
    }

    void run (juce::AudioBuffer<float>& b, long long ts, int numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const double t = (double) (ts + i) / sampleRate;
            float e = 0;
            if (auto* s = at (t))
            {
                if (! same (s->gain, targetGain))
                {
                    if (rampLength > 0) { targetGain = s->gain; rampRemaining = rampLength; rampStep = (targetGain - currentGain) / (float) rampLength; }
                    else { currentGain = targetGain = s->gain; rampRemaining = 0; }
                }
                e = 1;
                if (s->fadeIn > 0 && t < s->start + s->fadeIn)
                    e = ClipVolume::fadeShape ((t - s->start) / s->fadeIn, s->sineIn);
                if (s->fadeOut > 0 && t > s->end - s->fadeOut)
                    e = e * ClipVolume::fadeShape ((s->end - t) / s->fadeOut, s->sineOut);
            }
            float gain = targetGain;
            if (rampRemaining > 0)
            {
                if (--rampRemaining == 0) currentGain = targetGain;
                else currentGain = currentGain + rampStep;
                gain = currentGain;
            }
            for (int c = 0; c < b.getNumChannels(); ++c)
                b.getWritePointer (c)[i] *= e * gain;
        }
    }
};
}

TEST (ClipVolume, SilentWithoutSegments)
{
    ClipVolume v;
    v.prepare (48000);
    for (float f : factors (v, 0, 256))
        ASSERT_EQ (f, 0.0f);

    v.setClips ({});
    for (float f : factors (v, 48000, 256))
        ASSERT_EQ (f, 0.0f);
}

TEST (ClipVolume, PrepareSetsRampLength)
{
    const struct { double rate; int ramp; } cases[] = { { 44100, 132 }, { 48000, 144 }, { 96000, 288 }, { 200, 0 } };
    for (const auto& c : cases)
    {
        ClipVolume v;
        EXPECT_EQ (ClipVolumeTestAccess::rampLength (v), 0);
        v.prepare (c.rate);
        EXPECT_EQ (ClipVolumeTestAccess::rampLength (v), c.ramp) << c.rate;
    }
}

TEST (ClipVolume, FadeShape)
{
    const struct { double x; bool sine; float expected; } cases[] = {
        { -1.0, false, 0.0f }, { 0.0, false, 0.0f }, { 0.25, false, 0.25f }, { 1.0, false, 1.0f }, { 3.0, false, 1.0f },
        { -1.0, true, 0.0f }, { 0.5, true, (float) std::sin (juce::MathConstants<double>::pi / 4) }, { 2.0, true, 1.0f },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ClipVolume::fadeShape (c.x, c.sine), c.expected) << c.x << (c.sine ? " sine" : " linear");
}

TEST (ClipVolume, GainFromDecibels)
{
    // Without a ramp (rate 200 Hz: 0.003 s is less than one sample) the gain applies at once.
    const struct { double db; float gain; } cases[] = {
        { 0.0, 1.0f }, { -6.0206, 0.5f }, { 6.0, std::pow (10.0f, 6.0f * 0.05f) }, { -100.0, 0.0f }, { -150.0, 0.0f },
    };
    for (const auto& c : cases)
    {
        ClipVolume v;
        v.prepare (200);
        v.setClips ({ piece (0.0, 10.0, c.db) });
        const auto f = factors (v, 0, 100);
        EXPECT_NEAR (f[50], c.gain, 1e-5) << c.db;
        EXPECT_EQ (f[0], f[99]) << c.db;
    }
}

TEST (ClipVolume, GapsPreRollAndSegmentEnds)
{
    // 1000 Hz: sample k is at k ms. Pieces [1, 2) and [2, 3) touch; [4, 5) stands alone.
    ClipVolume v;
    v.prepare (1000); // ramps of 3 samples
    v.setClips ({ piece (4.0, 1.0), piece (2.0, 1.0), piece (1.0, 1.0) });
    const auto f = factors (v, 0, 6000);
    EXPECT_EQ (f[999], 0.0f);           // before the first clip (e.g. in its pre-roll)
    EXPECT_GT (f[1000], 0.0f);          // the first sample of a clip sounds, ramping from 0
    EXPECT_EQ (f[1002], 1.0f);          // ramp done after 3 samples
    EXPECT_EQ (f[2000], 1.0f);          // exactly at the seam: the next piece holds it
    EXPECT_EQ (f[2999], 1.0f);
    EXPECT_EQ (f[3000], 0.0f);          // the end of a piece with nothing after it is a gap
    EXPECT_EQ (f[3999], 0.0f);
    EXPECT_EQ (f[4000], 1.0f);          // same gain again: no ramp
    EXPECT_EQ (f[5000], 0.0f);          // after the last clip
    EXPECT_EQ (f[5999], 0.0f);
}

// The render path reads a block's peak after the envelope from its peak before when one factor
// shaped the whole block. Blocks of 100 samples at 1000 Hz walk over a gap, a clip at -6 dB, a
// gap and a clip at 0 dB with a fade-in; channel 0 carries ones (so it shows every sample's
// factor), channel 1 audio of changing level. Wherever the envelope says "one factor", that factor
// is every sample's and scales the peak exactly; a unity factor leaves the audio bit for bit.
TEST (ClipVolume, ReportsABlockShapedByOneFactor)
{
    struct Case { const char* name; int blockStart; bool one; float factor; };
    const float low = std::pow (10.0f, -6.0f * 0.05f);
    const Case cases[] = {
        { "gap before the first clip", 0, true, 0.0f },
        { "across a clip's start (ramp from silence)", 1000, false, 0.0f },
        { "inside a clip at -6 dB", 1100, true, low },
        { "across a clip's end", 1900, true, low },      // the clip ends with the block
        { "gap between clips", 2500, true, 0.0f },
        { "in a fade-in", 3000, false, 0.0f },
        { "inside a clip at unity gain", 3500, true, 1.0f },
        { "after the last clip", 4500, true, 0.0f },
    };

    ClipVolume v;
    v.prepare (1000);
    v.setClips ({ piece (1.0, 1.0, -6.0), piece (3.0, 1.0, 0.0, 0.2) });
    std::mt19937 random (7);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);

    for (int start = 0; start < 5000; start += 100)
    {
        juce::AudioBuffer<float> b (2, 100);
        for (int i = 0; i < 100; ++i)
        {
            b.setSample (0, i, 1.0f);
            b.setSample (1, i, sample (random) * (float) (1 + i % 7) / 7.0f);
        }
        const auto audioBefore = std::vector<float> (b.getReadPointer (1), b.getReadPointer (1) + 100);
        const auto peakBefore = b.getMagnitude (1, 0, 100);
        v.process (b, start);

        float factor = -1.0f;
        const bool one = v.lastBlockHadOneFactor (factor);
        SCOPED_TRACE ("block at " + std::to_string (start));
        if (one)
        {
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ (b.getSample (0, i), factor) << "sample " << i;
            EXPECT_EQ (b.getMagnitude (1, 0, 100), std::abs (factor) * peakBefore);
            if (factor == 1.0f)
            {
                EXPECT_EQ (std::vector<float> (b.getReadPointer (1), b.getReadPointer (1) + 100), audioBefore);
            }
        }

        for (const auto& c : cases)
        {
            if (c.blockStart != start)
                continue;
            SCOPED_TRACE (c.name);
            EXPECT_EQ (one, c.one);
            if (c.one)
            {
                EXPECT_EQ (factor, c.factor);
            }
        }
    }
}

TEST (ClipVolume, FirstSegmentRampsFromSilence)
{
    ClipVolume v;
    v.prepare (48000);
    v.setClips ({ piece (0.0, 1.0, 0.0) });
    const auto f = factors (v, 0, 512);
    const float step = 1.0f / 144.0f;
    EXPECT_NEAR (f[0], step, 1e-6);
    EXPECT_NEAR (f[71], 72 * step, 1e-5);
    EXPECT_EQ (f[143], 1.0f);
    EXPECT_EQ (f[511], 1.0f);
}

TEST (ClipVolume, GainRampsAcrossASeamWithoutFade)
{
    // Two touching pieces of one group at -6 dB and 0 dB, at 48 kHz: the seam is at sample 48000.
    ClipVolume v;
    v.prepare (48000);
    v.setClips ({ piece (0.0, 1.0, -6.0, 0.004, 0.0, false, false), piece (1.0, 1.0, 0.0, 0.0, 0.004, false, false) });
    factors (v, 0, 47000); // settle on the first piece's gain
    const auto f = factors (v, 47000, 2000);
    const float low = std::pow (10.0f, -6.0f * 0.05f);
    EXPECT_EQ (f[999], low);                  // last sample of the first piece: no fade-out
    const float step = (1.0f - low) / 144.0f;
    EXPECT_NEAR (f[1000], low + step, 1e-6);  // the ramp starts at the second piece's first sample
    EXPECT_NEAR (f[1071], low + 72 * step, 1e-5);
    EXPECT_EQ (f[1143], 1.0f);                // and ends exactly on the target after 144 samples
    EXPECT_EQ (f[1500], 1.0f);
}

TEST (ClipVolume, FadeShapesAtFortyEightKilohertz)
{
    for (const bool sine : { false, true })
    {
        ClipVolume v;
        v.prepare (48000);
        // A first piece brings the gain to 1, so that only the fade shapes the second one.
        v.setClips ({ piece (0.0, 0.5), piece (1.0, 1.0, 0.0, 0.004, 0.0, sine, false) });
        factors (v, 0, 48000);
        const auto f = factors (v, 48000, 512);
        EXPECT_EQ (f[0], 0.0f);
        EXPECT_NEAR (f[96], sine ? 0.70710678f : 0.5f, 1e-6) << (sine ? "sine" : "linear");
        EXPECT_NEAR (f[192], 1.0f, 1e-6);
        EXPECT_EQ (f[300], 1.0f);
    }
}

TEST (ClipVolume, OverlappingFadesMultiply)
{
    ClipVolume v;
    v.prepare (1000);
    v.setClips ({ piece (0.0, 0.5), piece (1.0, 0.004, 0.0, 0.004, 0.004) });
    factors (v, 0, 1000);
    const auto f = factors (v, 1000, 4);
    EXPECT_NEAR (f[2], 0.25f, 1e-6); // half-way: 0.5 from each fade
}

TEST (ClipVolume, MarkedClearBufferStaysClear)
{
    ClipVolume v;
    v.prepare (48000);
    v.setClips ({ piece (0.0, 1.0) });
    juce::AudioBuffer<float> b (2, 256);
    b.clear();
    v.process (b, 0);
    EXPECT_TRUE (b.hasBeenCleared());
    // The ramp went on underneath: the next block is at full gain.
    EXPECT_EQ (factors (v, 256, 16)[0], 1.0f);
}

TEST (ClipVolume, HandOverWaitsForAFreeLockWithoutBlocking)
{
    ClipVolume v;
    v.prepare (1000);
    v.setClips ({ piece (0.0, 10.0) });
    EXPECT_EQ (factors (v, 2000, 100)[99], 1.0f);

    v.setClips ({ piece (5.0, 1.0) });
    {
        // The render side finds the lock taken: it keeps the old list and does not wait.
        const juce::SpinLock::ScopedLockType held (ClipVolumeTestAccess::lock (v));
        EXPECT_EQ (factors (v, 2100, 100)[99], 1.0f);
    }
    // The next block takes the new list over: 2.2 s is now a gap.
    EXPECT_EQ (factors (v, 2200, 100)[99], 0.0f);
    EXPECT_EQ (ClipVolumeTestAccess::activeCount (v), 1u);
}

TEST (ClipVolume, MatchesSampleBySampleEnvelope)
{
    std::mt19937 rng (20261213);
    auto uniform = [&] (double a, double b) { return std::uniform_real_distribution<double> (a, b) (rng); };

    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE (round);
        const double rate = round % 3 == 0 ? 44100 : (round % 3 == 1 ? 48000 : 1000);
        std::vector<LaidOutClip> pieces;
        double t = uniform (0.0, 0.05);
        const int count = 1 + (int) (rng() % 12);
        for (int k = 0; k < count; ++k)
        {
            const double duration = uniform (0.001, 0.08);
            const double gains[] = { 0.0, -6.0, -6.0, 3.0, -100.0 };
            const double fades[] = { 0.0, 0.004, uniform (0.0, 0.1) };
            pieces.push_back (piece (t, duration, gains[rng() % 5], fades[rng() % 3], fades[rng() % 3], rng() % 2, rng() % 2));
            const int kind = (int) (rng() % 4); // touch, gap, overlap, wide overlap
            t += kind == 0 ? duration : kind == 1 ? duration + uniform (0.0, 0.03) : kind == 2 ? duration * 0.5 : duration * 0.1;
            t += 1e-7 * (k + 1); // distinct starts: equal starts may be ordered either way
        }

        ClipVolume v;
        ReferenceEnvelope ref;
        v.prepare (rate);
        ref.prepare (rate);
        v.setClips (pieces);
        ref.set (pieces);

        // Half the rounds start before the first piece, half wherever a first render may start.
        const long long total = (long long) (t * rate) + 500;
        long long position = round % 2 == 0 ? -200 : (long long) (uniform (0.0, 1.0) * (double) total);
        for (int block = 0; block < 60; ++block)
        {
            const int n = 1 + (int) (rng() % 700);
            juce::AudioBuffer<float> actual (2, n), expected (2, n);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    actual.setSample (c, i, (float) uniform (-1.0, 1.0));
            expected.makeCopyOf (actual);
            v.process (actual, position);
            ref.process (expected, position);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ (actual.getSample (c, i), expected.getSample (c, i)) << "block " << block << " sample " << i << " at " << position;

            // Mostly continue; sometimes loop back or jump ahead (or stay, as a stopped transport).
            const int move = (int) (rng() % 10);
            position = move == 0 ? (long long) (uniform (-0.01, 1.0) * (double) total)
                     : move == 1 ? position + n + (long long) (rng() % 3000)
                     : move == 2 ? position
                                 : position + n;
        }
    }
}

TEST (ClipVolume, ABlockComesOutTheSameWhateverWasRenderedBeforeIt)
{
    // Two clips of a track with a gap between them and different gains (0 dB from 1 s to 4 s, -6 dB
    // from 6 s to 9 s), in blocks of 512 at 44.1 kHz: the render-ahead renders ahead, and renders
    // again what lies beyond the play position when the document changes; a seek or a stopped
    // transport asks for blocks out of order; a first render may start anywhere. Each block must
    // equal the same block of an uninterrupted render from timeline 0, ramp between the two gains
    // included.
    const std::vector<LaidOutClip> pieces { piece (1.0, 3.0, 0.0, 0.004, 0.004), piece (6.0, 3.0, -6.0, 0.004, 0.004) };
    constexpr int block = 512;
    const long long secondClip = 6 * 44100;

    ClipVolume straight;
    straight.prepare (44100);
    straight.setClips (pieces);
    std::vector<float> uninterrupted;
    for (long long p = 0; p < 10 * 44100; p += block)
    {
        const auto f = factors (straight, p, block);
        uninterrupted.insert (uninterrupted.end(), f.begin(), f.end());
    }
    const float low = std::pow (10.0f, -6.0f * 0.05f);
    const float settled = ClipVolume::fadeShape (60.0 / 44100.0 / 0.004, false) * low;
    ASSERT_GT (std::abs (uninterrupted[(size_t) secondClip + 60] - settled), 1e-3f) << "the fixture has no ramp to get wrong";

    struct Case
    {
        const char* name;
        long long renderedUpTo;           // rendered on without a break from 0 to here first (0: nothing)
        std::vector<long long> thenBlocks; // then these block starts
    };
    const Case cases[] = {
        { "a first render inside the first clip, in its fade-in", 0, { 44100 + 100, 44100 + 100 + block } },
        { "a first render inside the first clip, far from its edges", 0, { 2 * 44100 + 7, 2 * 44100 + 7 + block } },
        { "a first render inside the ramp between the clips", 0, { secondClip + 40, secondClip + 40 + block } },
        { "a first render just before the second clip", 0, { secondClip - 100, secondClip - 100 + block } },
        { "rendered again after a resync, over the gain change", secondClip + 20 * block,
          { secondClip - 4 * block, secondClip - 3 * block, secondClip - 2 * block, secondClip - block, secondClip, secondClip + block } },
        { "a seek into the ramp", 2 * 44100, { secondClip + 40, secondClip + 40 + block } },
        { "a seek back into the first clip", secondClip + 2 * block, { 44100 + 100, 44100 + 100 + block } },
        { "a stopped transport at the second clip", secondClip - 3 * block, { secondClip, secondClip, secondClip } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ClipVolume v;
        v.prepare (44100);
        v.setClips (pieces);
        for (long long p = 0; p < c.renderedUpTo; p += block)
            factors (v, p, block);

        for (const auto start : c.thenBlocks)
        {
            const auto f = factors (v, start, block);
            int wrong = 0;
            for (int i = 0; i < block; ++i)
                wrong += f[(size_t) i] != uninterrupted[(size_t) (start + i)];
            EXPECT_EQ (wrong, 0) << "block at " << start;
        }
    }
}

// A segment that starts far before the block (a clip saved far before the timeline's start) costs
// a first block no more than a near one, and leaves the gain it gives standing: a segment that holds
// the block plays at its gain without a ramp from silence, and a segment long past leaves its gain
// for the ramp into the next one. Each first block equals that block of a render from timeline 0.
TEST (ClipVolume, SegmentsFarBeforeTheBlockSettleAtOnce)
{
    constexpr int block = 512;
    const float low = std::pow (10.0f, -6.0f * 0.05f);
    struct Case { const char* name; std::vector<LaidOutClip> pieces; long long firstBlock; float steady; };
    std::vector<Case> cases;
    for (const double far : { -1.0e300, -1.0e16, -1.0e14, -1.0e12 })
    {
        cases.push_back ({ "holds the block", { piece (far, -2.0 * far, -6.0) }, 2 * 44100 + 7, low });
        cases.push_back ({ "long past, before a clip: the ramp starts from its gain",
                           { piece (far, 1.0, -6.0), piece (1.0, 3.0) }, 44100 + 40, 1.0f });
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.name) + " from " + juce::String (c.pieces.front().start));
        ClipVolume straight;
        straight.prepare (44100);
        straight.setClips (c.pieces);
        std::vector<float> uninterrupted;
        for (long long p = 0; p < c.firstBlock + 4 * block; p += block)
        {
            const auto f = factors (straight, p, block);
            uninterrupted.insert (uninterrupted.end(), f.begin(), f.end());
        }

        ClipVolume v;
        v.prepare (44100);
        v.setClips (c.pieces);
        for (int b = 0; b < 2; ++b)
        {
            const auto start = c.firstBlock + b * block;
            const auto f = factors (v, start, block);
            int wrong = 0;
            for (int i = 0; i < block; ++i)
                wrong += f[(size_t) i] != uninterrupted[(size_t) (start + i)];
            EXPECT_EQ (wrong, 0) << "block at " << start;
        }
        EXPECT_EQ (uninterrupted.back(), c.steady);
    }

    // The ramp into the clip after a segment long past starts from that segment's gain, not from 0.
    ClipVolume v;
    v.prepare (44100);
    v.setClips ({ piece (-1.0e16, 1.0, -6.0), piece (1.0, 3.0) });
    const auto f = factors (v, 44100, block);
    EXPECT_NEAR (f[0], low + (1.0f - low) / 132.0f, 1e-6f);
}

TEST (ClipVolume, ProcessAllocatesNothing)
{
    ClipVolume v;
    v.prepare (48000);
    std::vector<LaidOutClip> pieces;
    for (int k = 0; k < (int) ClipVolume::reservedSegments; ++k)
        pieces.push_back (piece (k * 0.01, 0.01, k % 2 ? -6.0 : 0.0, 0.002, 0.002, k % 3 == 0, k % 5 == 0));
    v.setClips (pieces);

    juce::AudioBuffer<float> b = ones (2, 512);
    const velk::test::ScopedAllocationCounter counter;
    for (long long position = 0; position < 48000 * 41; position += 512)
        v.process (b, position);          // takes the list of 4096 over, then crosses it
    v.process (b, 0);                     // jump back
    EXPECT_EQ (counter.count(), 0u);
    EXPECT_EQ (ClipVolumeTestAccess::activeCount (v), ClipVolume::reservedSegments);
}
