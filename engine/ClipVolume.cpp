#include "ClipVolume.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace durovizi
{
namespace
{
float gainFromDb (double gainDb)
{
    const auto db = (float) gainDb;
    if (db > -100.0f)
        return std::pow (10.0f, db * 0.05f);
    return 0.0f;
}

// Gains within float rounding of each other count as equal, so a segment whose gain was computed
// the same way never restarts a ramp. Infinities and NaN compare exactly.
bool sameGain (float a, float b)
{
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;
    const float diff = std::abs (a - b);
    return diff <= FLT_MIN || diff <= FLT_EPSILON * std::max (std::abs (a), std::abs (b));
}
}

ClipVolume::ClipVolume()
{
    pendingSegments.reserve (reservedSegments);
    activeSegments.reserve (reservedSegments);
}

void ClipVolume::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    rampLength = (int) std::floor (0.003 * newSampleRate);
    currentGain = targetGain;
    rampRemaining = 0;
}

void ClipVolume::setClips (const std::vector<LaidOutClip>& pieces)
{
    std::vector<Segment> segments;
    segments.reserve (pieces.size());
    for (const auto& p : pieces)
    {
        Segment s;
        s.start = p.start;
        s.end = p.start + p.duration;
        s.gain = gainFromDb (p.gainDb);
        s.fadeIn = p.fadeIn;
        s.fadeOut = p.fadeOut;
        s.sineIn = p.joinedBefore;
        s.sineOut = p.joinedAfter;
        segments.push_back (s);
    }
    std::sort (segments.begin(), segments.end(),
               [] (const Segment& a, const Segment& b) { return a.start < b.start; });

    {
        const juce::SpinLock::ScopedLockType lock (segmentLock);
        pendingSegments.swap (segments);
        hasPending = true;
    }
    // The previous pending list is freed here, outside the lock.
}

float ClipVolume::fadeShape (double x, bool sine)
{
    const double c = juce::jlimit (0.0, 1.0, x);
    if (sine)
        return (float) std::sin (c * juce::MathConstants<double>::halfPi);
    return (float) c;
}

const ClipVolume::Segment* ClipVolume::segmentAt (double time)
{
    const auto count = activeSegments.size();
    if (cursor >= count || (cursor > 0 && time < activeSegments[cursor - 1].end))
        cursor = 0;

    while (cursor < count)
    {
        const auto& s = activeSegments[cursor];
        if (s.end > time)
            return time >= s.start ? &s : nullptr;
        ++cursor;
    }
    return nullptr;
}

template <typename Predicate>
int ClipVolume::runEnd (int from, int numSamples, long long timelineSample, double boundary, Predicate holds) const
{
    // Start from the sample where the boundary falls and correct for rounding by stepping; the
    // estimate is off by a sample or two at most.
    const double estimate = std::ceil (boundary * sampleRate) - (double) timelineSample;
    int k;
    if (! (estimate > from + 1))
        k = from + 1;
    else if (estimate >= numSamples)
        k = numSamples;
    else
        k = (int) estimate;

    while (k > from + 1 && ! holds (timeOf (timelineSample, k - 1)))
        --k;
    while (k < numSamples && holds (timeOf (timelineSample, k)))
        ++k;
    return k;
}

void ClipVolume::process (juce::AudioBuffer<float>& buffer, long long timelineSample)
{
    if (segmentLock.tryEnter())
    {
        if (hasPending)
        {
            activeSegments.assign (pendingSegments.begin(), pendingSegments.end());
            hasPending = false;
            cursor = 0;
            activeMaxEnd = -std::numeric_limits<double>::infinity();
            for (const auto& s : activeSegments)
                activeMaxEnd = std::max (activeMaxEnd, s.end);
        }
        segmentLock.exit();
    }

    oneFactor = false;
    const int numSamples = buffer.getNumSamples();
    if (numSamples <= 0)
        return;

    // The first block after construction continues nothing either: a render that starts inside a
    // clip must not ramp up from the silence of a block that was never rendered.
    if (timelineSample != nextSample)
        settleAt (timelineSample);
    nextSample = timelineSample + numSamples;

    // A buffer marked clear stays clear; the envelope still advances through it.
    const int numChannels = buffer.hasBeenCleared() ? 0 : buffer.getNumChannels();
    shape (numChannels > 0 ? buffer.getArrayOfWritePointers() : nullptr, numChannels, numSamples, timelineSample, false);
}

void ClipVolume::settleAt (long long timelineSample)
{
    // A ramp lasts rampLength samples, so what the gains are at the position depends only on the
    // segments met in the last few ramps before it: play on from a few ramps back, starting from
    // the gain that the segment met last before that point left standing. Only a chain of gain
    // changes each less than a ramp after the one before, reaching back past the window, could
    // leave another state; segments that short are not clips. The cost depends neither on where
    // the segments start nor on how long they are, and no position far from this one is ever
    // turned into a sample count.
    const auto window = 4 * (long long) rampLength + 2;
    const auto from = timelineSample >= std::numeric_limits<long long>::min() + window ? timelineSample - window
                                                                                       : std::numeric_limits<long long>::min();
    cursor = 0;
    rampRemaining = 0;
    currentGain = targetGain = gainBefore (timeOf (from, 0));

    for (auto position = from; position < timelineSample;)
    {
        const auto n = (int) std::min<long long> (timelineSample - position, 1 << 30);
        shape (nullptr, 0, n, position, true);
        position += n;
    }
}

float ClipVolume::gainBefore (double time) const
{
    // The segment that holds the time, found as segmentAt finds it: the first in start order that
    // ends after it.
    for (const auto& s : activeSegments)
    {
        if (s.end > time)
        {
            if (time >= s.start)
                return s.gain;
            break;
        }
    }

    // In a gap, or past the last segment: every segment that started before the time has ended
    // (one that had not would hold it), and the one met last is the one that ended last.
    const Segment* last = nullptr;
    for (const auto& s : activeSegments)
        if (s.start < time && (last == nullptr || s.end > last->end))
            last = &s;

    return last != nullptr ? last->gain : 0.0f;
}

void ClipVolume::shape (float* const* channels, int numChannels, int numSamples, long long timelineSample, bool settling)
{
    oneFactor = false;

    auto multiplyRun = [&] (int from, int to, float factor)
    {
        if (from == 0 && to == numSamples)
        {
            oneFactor = true;
            blockFactor = factor;
        }
        // A clip at unity gain (the common case) leaves its samples as they are.
        if (factor == 1.0f)
            return;
        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (channels[c] + from, factor, to - from);
    };

    int i = 0;
    while (i < numSamples)
    {
        const double t = timeOf (timelineSample, i);
        const Segment* s = segmentAt (t);

        // Steady stretches (no ramp running and none starting, no fade) have one constant factor,
        // which is applied to the whole stretch at once. The factor and the cursor come out exactly
        // as if every sample had been handled on its own.
        if (rampRemaining == 0)
        {
            if (s != nullptr && sameGain (s->gain, targetGain)
                && (settling || (! (s->fadeIn > 0 && t < s->start + s->fadeIn)
                                 && ! (s->fadeOut > 0 && t > s->end - s->fadeOut))))
            {
                // While settling only the gains matter: fades pass in one stretch.
                const double end = s->end;
                int to;
                if (settling)
                {
                    to = runEnd (i, numSamples, timelineSample, end, [end] (double x) { return x < end; });
                }
                else if (s->fadeOut > 0)
                {
                    const double fadeStart = s->end - s->fadeOut;
                    to = runEnd (i, numSamples, timelineSample, std::min (end, fadeStart),
                                 [end, fadeStart] (double x) { return x < end && ! (x > fadeStart); });
                }
                else
                {
                    to = runEnd (i, numSamples, timelineSample, end, [end] (double x) { return x < end; });
                }
                multiplyRun (i, to, 1.0f * targetGain);
                i = to;
                continue;
            }

            if (s == nullptr)
            {
                int to = i + 1;
                if (cursor < activeSegments.size())
                {
                    // In the gap before the segment at the cursor.
                    const auto& next = activeSegments[cursor];
                    const double bound = std::min (next.start, next.end);
                    to = runEnd (i, numSamples, timelineSample, bound, [bound] (double x) { return x < bound; });
                }
                else if (t >= activeMaxEnd)
                {
                    // Past every segment: the rest of the block is silent.
                    to = numSamples;
                }
                multiplyRun (i, to, 0.0f * targetGain);
                i = to;
                continue;
            }
        }

        float e = 0.0f;
        if (s != nullptr)
        {
            if (! sameGain (s->gain, targetGain))
            {
                if (rampLength > 0)
                {
                    targetGain = s->gain;
                    rampRemaining = rampLength;
                    rampStep = (targetGain - currentGain) / (float) rampLength;
                }
                else
                {
                    currentGain = targetGain = s->gain;
                    rampRemaining = 0;
                }
            }

            e = 1.0f;
            if (s->fadeIn > 0 && t < s->start + s->fadeIn)
                e = fadeShape ((t - s->start) / s->fadeIn, s->sineIn);
            if (s->fadeOut > 0 && t > s->end - s->fadeOut)
                e = e * fadeShape ((s->end - t) / s->fadeOut, s->sineOut);
        }

        float gain;
        if (rampRemaining > 0)
        {
            if (--rampRemaining == 0)
                currentGain = targetGain;
            else
                currentGain = currentGain + rampStep;
            gain = currentGain;
        }
        else
        {
            gain = targetGain;
        }

        const float factor = e * gain;
        for (int c = 0; c < numChannels; ++c)
            channels[c][i] *= factor;
        ++i;
    }
}
}
