#pragma once

#include "ClipLayout.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>
#include <limits>
#include <vector>

namespace durovizi
{
// Shapes a lane's rendered audio so that the track sounds as its clips say: each clip at its own
// gain, short fades at the free edges of each group, silence everywhere else. Segments are handed
// over from the message thread; process runs on whichever thread renders the lane.
class ClipVolume
{
public:
    struct Segment
    {
        double start = 0;      // timeline seconds
        double end = 0;        // timeline seconds
        float gain = 0;        // linear
        double fadeIn = 0;     // seconds; 0 for none
        double fadeOut = 0;    // seconds; 0 for none
        bool sineIn = false;   // quarter-sine fade-in
        bool sineOut = false;  // quarter-sine fade-out
    };

    ClipVolume();

    // Thread that prepares the lane, under the slot's render lock.
    void prepare (double newSampleRate);

    // Message thread: replaces the segments; the render side adopts them at its next block that
    // finds the hand-over lock free.
    void setClips (const std::vector<LaidOutClip>& pieces);

    // Render thread: multiplies the buffer in place; timelineSample is the position of its first
    // sample at the prepared rate. Never waits for a lock; allocates nothing for up to 4096 segments.
    // The gain ramps between clips carry over from block to block; a block that does not continue
    // the one before (the first block, a seek, a loop, a block rendered again after the render-ahead
    // dropped what it had rendered, the repeated position of a stopped transport) starts from the
    // gain that playing on without a break from the segment before would have there, so that a
    // block comes out the same whatever was rendered before it.
    void process (juce::AudioBuffer<float>& buffer, long long timelineSample);

    // Render thread, after process: true when one factor shaped the whole block (a steady stretch
    // of one clip, or silence), and that factor. The block's peak is then the peak before it times
    // the factor's size, without a look at the samples.
    bool lastBlockHadOneFactor (float& factor) const noexcept
    {
        factor = blockFactor;
        return oneFactor;
    }

    // The active segment that holds a timeline second, or nullptr; moves the search cursor.
    const Segment* segmentAt (double time);

    static float fadeShape (double x, bool sine);

    static constexpr std::size_t reservedSegments = 4096;

private:
    friend struct ClipVolumeTestAccess;

    // Index of the first sample at or after `from` (and before `numSamples`) whose time no longer
    // passes `holds`; times grow with the index, so `holds` switches from true to false once.
    template <typename Predicate>
    int runEnd (int from, int numSamples, long long timelineSample, double boundary, Predicate holds) const;

    double timeOf (long long timelineSample, int index) const
    {
        return (double) (timelineSample + index) / sampleRate;
    }

    // The envelope over numSamples samples from timelineSample, on numChannels channels (none: the
    // gains move on and nothing is multiplied). settling: only the gains are wanted.
    void shape (float* const* channels, int numChannels, int numSamples, long long timelineSample, bool settling);
    // Sets the gains and the ramp to what playing on without a break would leave at timelineSample.
    void settleAt (long long timelineSample);
    // The gain that the segments met before a timeline second leave standing there, ramps ended:
    // that of the segment that holds it, else of the one met last before it; 0 before every segment.
    float gainBefore (double time) const;
    static constexpr long long noBlockYet = std::numeric_limits<long long>::min();

    juce::SpinLock segmentLock;
    std::vector<Segment> pendingSegments;
    bool hasPending = false;
    std::vector<Segment> activeSegments;
    std::size_t cursor = 0;
    double sampleRate = 44100;
    float currentGain = 0;
    float targetGain = 0;
    int rampRemaining = 0;
    float rampStep = 0;
    int rampLength = 0;

    bool oneFactor = false;  // the last block had one factor throughout: blockFactor
    float blockFactor = 0;
    double activeMaxEnd = -std::numeric_limits<double>::infinity(); // latest end among the active segments: past it every sample is a gap
    long long nextSample = noBlockYet; // where the last block ended: a block that starts elsewhere jumps
};
}
