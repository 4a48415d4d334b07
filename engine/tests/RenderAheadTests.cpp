#include "AllocationCounter.h"
#include "ClipVolume.h"
#include "RenderAhead.h"
#include "SystemCallWatch.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace durovizi
{
struct RenderAheadTestAccess
{
    static std::pair<std::int64_t, std::int64_t> bounds (RenderAhead& r)
    {
        const velk::sync::SpinLock::ScopedLockType lock (r.ringLock);
        return { r.ringStart, r.ringEnd };
    }
    static velk::sync::SpinLock& ringLock (RenderAhead& r) { return r.ringLock; }
    static std::int64_t seekRequest (const RenderAhead& r) { return r.seekRequest.load(); }
    static std::int64_t playPosition (const RenderAhead& r) { return r.playPosition.load(); }
    static bool resyncPending (const RenderAhead& r) { return r.resync.load(); }
    static std::int64_t wantedEnd (const RenderAhead& r) { return r.wantedEnd.load(); }
    static constexpr std::int64_t noneWanted = RenderAhead::noneWanted;
    static int ringSize (const RenderAhead& r) { return r.ringSize; }
    static int aheadTarget (const RenderAhead& r) { return r.aheadTarget; }
    static int refillMargin (const RenderAhead& r) { return r.refillMargin; }
    static int blockSize (const RenderAhead& r) { return r.blockSize; }
    // Audio-thread fields: read them only on the thread that calls process.
    static int realtimeStreak (const RenderAhead& r) { return r.realtimeStreak; }
    static bool offline (const RenderAhead& r) { return r.offline; }

    // Where the fields that each thread writes lie, for the cache-line layout.
    struct Field { const char* name; const void* address; std::size_t size; };
    #define VELK_FIELD(f) Field { #f, &r.f, sizeof (r.f) }
    static std::vector<Field> audioThreadFields (const RenderAhead& r)
    {
        return { VELK_FIELD (ringHits), VELK_FIELD (ringTimeouts), VELK_FIELD (playPosition), VELK_FIELD (playing),
                 VELK_FIELD (tempo), VELK_FIELD (lastCallMs), VELK_FIELD (realtimeStreak), VELK_FIELD (fadeInNext) };
    }
    static std::vector<Field> workerFields (const RenderAhead& r)
    {
        return { VELK_FIELD (seekRequest), VELK_FIELD (resync), VELK_FIELD (ringLock), VELK_FIELD (ringEnd),
                 VELK_FIELD (blockReady), VELK_FIELD (wake), VELK_FIELD (scratch), VELK_FIELD (workerPlayHead) };
    }
    #undef VELK_FIELD
};
}

using durovizi::RenderAhead;
using Access = durovizi::RenderAheadTestAccess;
using PositionInfo = juce::AudioPlayHead::PositionInfo;

namespace
{
// The render output: channel 0 is a ramp of the timeline sample, exact in single precision; every
// further channel carries the tempo of the play head that the render saw.
float rampAt (long long sample) { return (float) (sample % 1000003) * 0.5f; }

// A render callback whose output is a function of the timeline position. Its worker renders can be
// held at a gate to make the worker late on purpose.
struct Synth
{
    double sampleRate = 44100;
    std::atomic<bool> gateOpen { true };
    std::atomic<long long> gateFrom { 0 };      // worker renders at or after this wait for the gate
    std::atomic<bool> workerAtGate { false };
    std::atomic<long long> watch { -1 };
    std::atomic<int> rendersAtWatch { 0 };
    std::atomic<int> workerRenders { 0 };
    std::atomic<int> directRenders { 0 };
    std::atomic<int> playHeadErrors { 0 };
    std::atomic<int> workerDelayMs { 0 };        // a slow plug-in: every worker render takes this long

    RenderAhead::RenderCallback callback()
    {
        return [this] (juce::AudioBuffer<float>& b, long long p, juce::AudioPlayHead* head, bool fromWorker)
        {
            return render (b, p, head, fromWorker);
        };
    }

    bool render (juce::AudioBuffer<float>& b, long long p, juce::AudioPlayHead* head, bool fromWorker)
    {
        double bpm = -1;
        if (fromWorker)
        {
            if (p == watch.load())
                ++rendersAtWatch;
            while (! gateOpen.load() && p >= gateFrom.load() && ! juce::Thread::currentThreadShouldExit())
            {
                workerAtGate.store (true);
                juce::Thread::sleep (1);
            }
            workerAtGate.store (false);
            if (const auto delay = workerDelayMs.load(); delay > 0)
                juce::Thread::sleep (delay);
            ++workerRenders;
        }
        else
        {
            ++directRenders;
        }

        if (head != nullptr)
        {
            if (const auto pos = head->getPosition())
            {
                bpm = pos->getBpm().orFallback (-1.0);
                if (fromWorker)
                {
                    const double seconds = (double) p / sampleRate;
                    const bool consistent = pos->getIsPlaying() && pos->getTimeInSamples() == juce::Optional<int64_t> (p)
                                         && pos->getTimeInSeconds().orFallback (-1) == seconds
                                         && pos->getPpqPosition().orFallback (-1) == seconds * bpm / 60.0
                                         && pos->getTimeSignature().hasValue() && ! pos->getIsLooping() && ! pos->getIsRecording();
                    if (! consistent)
                        ++playHeadErrors;
                }
            }
        }

        for (int j = 0; j < b.getNumSamples(); ++j)
        {
            b.setSample (0, j, rampAt (p + j));
            for (int c = 1; c < b.getNumChannels(); ++c)
                b.setSample (c, j, (float) bpm);
        }
        return true;
    }
};

struct HostHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

// Plays host blocks into a render-ahead and holds every outcome to what direct rendering gives:
// a served block equals the render at its position (faded in after a time-out), a time-out is
// silence. Nothing here depends on how fast the worker is.
struct Player
{
    Player (RenderAhead& r, double rate) : ra (r), sampleRate (rate) { buffer.setSize (3, 48000); }

    RenderAhead& ra;
    double sampleRate;
    double bpm = 120;
    bool paced = false;       // sleep longer than half a block before each call: the host runs in real time
    bool fadePending = false;
    // Served samples before newTempoFrom may still carry oldTempo; all others carry the host's.
    long long newTempoFrom = std::numeric_limits<long long>::min();
    float oldTempo = 0;
    bool expectDirect = false; // playing, but rendered on the audio thread (not prepared or released)
    HostHead head;
    juce::AudioBuffer<float> buffer;
    int served = 0, timeouts = 0;

    bool block (long long pos, int n, bool nonRealtime, bool playing = true, int channels = 2)
    {
        if (paced)
            pace (n);
        return run (pos, n, nonRealtime, playing, channels);
    }

    // Sleeps longer than half a block, as a host in real time does between its calls.
    void pace (int n) const
    {
        std::this_thread::sleep_for (std::chrono::microseconds ((long long) (n * 1.0e6 / sampleRate) + 2000));
    }

    // One call of process, without pacing; makes no system call of its own.
    bool run (long long pos, int n, bool nonRealtime, bool playing = true, int channels = 2)
    {
        buffer.setSize (channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 7.0f, n);

        head.info = PositionInfo();
        head.info.setIsPlaying (playing);
        head.info.setTimeInSamples (pos);
        head.info.setTimeInSeconds ((double) pos / sampleRate);
        head.info.setPpqPosition ((double) pos / sampleRate * bpm / 60.0);
        head.info.setBpm (bpm);
        head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });

        const bool result = ra.process (buffer, head.info, &head, nonRealtime);
        check (pos, n, playing, result);
        return result;
    }

    void check (long long pos, int n, bool playing, bool result)
    {
        const int channels = buffer.getNumChannels();
        int bad = -1;
        if (! playing || ! result)
        {
            EXPECT_FALSE (result);
            const bool direct = ! playing || expectDirect;
            for (int j = 0; j < n && bad < 0; ++j)
                for (int c = 0; c < channels; ++c)
                {
                    const float expected = direct ? (c == 0 ? rampAt (pos + j) : (float) bpm) : 0.0f;
                    if (buffer.getSample (c, j) != expected)
                        bad = j;
                }
            if (playing && ! direct && pos + n > 0) // before timeline 0 there is nothing to wait for
            {
                ++timeouts;
                fadePending = true;
            }
        }
        else
        {
            // Samples before timeline 0 are silent; the ring serves the rest, faded in from the
            // first sample at 0 on.
            ++served;
            const int silent = pos < 0 ? (int) std::min<long long> (n, -pos) : 0;
            for (int j = 0; j < silent && bad < 0; ++j)
                for (int c = 0; c < channels; ++c)
                    if (buffer.getSample (c, j) != 0.0f)
                        bad = j;

            const int f = fadePending ? std::min ((int) (sampleRate * 0.005), n - silent) : 0;
            const float step = f > 0 ? 1.0f / (float) f : 0.0f;
            float g = 0.0f;
            for (int k = 0; k < n - silent && bad < 0; ++k)
            {
                const int j = silent + k;
                const float gain = k < f ? g : 1.0f;
                if (buffer.getSample (0, j) != rampAt (pos + j) * (k < f ? gain : 1.0f))
                    bad = j;
                const float now = (float) bpm, before = pos + j < newTempoFrom ? oldTempo : now;
                for (int c = 1; c < channels; ++c)
                {
                    const float v = buffer.getSample (c, j);
                    if (v != (k < f ? now * gain : now) && v != (k < f ? before * gain : before))
                        bad = j;
                }
                g += step;
            }
            fadePending = false;
        }
        EXPECT_LT (bad, 0) << "block at " << pos << " (" << n << " samples, " << channels << " channels, "
                           << (playing ? (result ? "served" : "timed out") : "stopped") << ") differs at sample " << bad;
    }

    // Real-time pacing: from now on the render-ahead sees blocks that come no faster than real time.
    void goRealtime (int n = 512)
    {
        paced = true;
        for (int i = 0; i < 10; ++i)
            block (0, n, false, false);
        ASSERT_FALSE (Access::offline (ra));
    }
};

// Waits until the worker has filled the ring to its target and idles.
void waitUntilFull (RenderAhead& ra)
{
    EXPECT_TRUE (velk::test::pumpUntil ([&] {
        return Access::bounds (ra).second - Access::playPosition (ra) >= Access::aheadTarget (ra);
    }, 20000));
}
}

TEST (RenderAhead, PrepareSizesTheRing)
{
    const struct { double rate; int block; int ahead, margin, ring, blockSize; } cases[] = {
        { 44100, 512, 13230, 2205, 30556, 512 },
        { 48000, 512, 14400, 2400, 32896, 512 },
        { 48000, 2048, 14400, 8192, 45184, 2048 },
        { 44100, 16, 13230, 2205, 26716, 32 },
    };
    for (const auto& c : cases)
    {
        Synth synth;
        RenderAhead ra (synth.callback());
        EXPECT_EQ (ra.getThreadName(), "Velk RenderAhead");
        EXPECT_FALSE (ra.isThreadRunning());
        ra.prepare (c.rate, c.block, 2);
        EXPECT_TRUE (ra.isThreadRunning());
        EXPECT_EQ (Access::aheadTarget (ra), c.ahead);
        EXPECT_EQ (Access::refillMargin (ra), c.margin);
        EXPECT_EQ (Access::ringSize (ra), c.ring);
        EXPECT_EQ (Access::blockSize (ra), c.blockSize);
        ra.release();
        EXPECT_FALSE (ra.isThreadRunning());
    }
}

TEST (RenderAhead, PacingAndFastBlockStatistics)
{
    // Not prepared: every block renders directly, and the pacing and statistics still run.
    Synth synth;
    RenderAhead ra (synth.callback());
    Player host (ra, 44100);

    // Blocks of ten seconds: back-to-back calls are certainly less than half a block apart.
    const int big = 441000;
    host.block (1000, big, false, false);           // first call after construction: paced
    EXPECT_EQ (ra.fastBlocks.load(), 0);
    host.block (2000, big, false, false);           // one early call leaves the streak
    EXPECT_EQ (ra.fastBlocks.load(), 0);
    EXPECT_EQ (Access::realtimeStreak (ra), 1);
    host.block (3000, big, false, false);           // the second early call in a row drops it
    EXPECT_EQ (Access::realtimeStreak (ra), 0);
    EXPECT_TRUE (Access::offline (ra));

    host.head.info = PositionInfo();                // a host that gives neither seconds nor quarter notes
    host.head.info.setIsPlaying (true);
    host.head.info.setTimeInSamples (4000);
    juce::AudioBuffer<float> smaller (2, big - 1000);
    ra.process (smaller, host.head.info, &host.head, false);

    EXPECT_EQ (ra.fastBlocks.load(), 2);
    EXPECT_EQ (ra.fastBlocksStopped.load(), 1);     // the second one says playing
    EXPECT_EQ (ra.firstFastSample.load(), 3000);
    EXPECT_EQ (ra.lastFastSample.load(), 4000);
    EXPECT_EQ (ra.minFastBlock.load(), big - 1000);
    EXPECT_EQ (ra.maxFastBlock.load(), big);
    EXPECT_DOUBLE_EQ (ra.firstFastSeconds.load(), 3000 / 44100.0);
    EXPECT_DOUBLE_EQ (ra.firstFastPpq.load(), 3000 / 44100.0 * 2.0);
    EXPECT_EQ (ra.lastFastSeconds.load(), -2.0);
    EXPECT_EQ (ra.lastFastPpq.load(), -2.0);
    EXPECT_EQ (ra.ringHits.load() + ra.ringTimeouts.load(), 0); // never enabled: rendered directly
    EXPECT_EQ (synth.directRenders.load(), 4);
    EXPECT_EQ (synth.workerRenders.load(), 0);

    // Paced calls: the first seven after the streak restarts still count as offline.
    for (int i = 1; i <= 1005; ++i)
    {
        std::this_thread::sleep_for (std::chrono::microseconds (40)); // half of one sample's block is 11 us
        juce::AudioBuffer<float> one (2, 1);
        host.head.info.setIsPlaying (false);
        ra.process (one, host.head.info, &host.head, false);
        if (i == 7)
        {
            EXPECT_TRUE (Access::offline (ra));
        }
        if (i == 8)
        {
            EXPECT_FALSE (Access::offline (ra));
        }
        ASSERT_EQ (Access::realtimeStreak (ra), std::min (i, 1000));
    }
    EXPECT_EQ (ra.fastBlocks.load(), 2);

    // The host's offline flag wins over real-time pacing.
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
    juce::AudioBuffer<float> one (2, 1);
    ra.process (one, host.head.info, &host.head, true);
    EXPECT_TRUE (Access::offline (ra));
}

TEST (RenderAheadThreads, WorkerPlayHeadFollowsReportedTempoAndSignature)
{
    Synth synth;
    synth.sampleRate = 48000;
    RenderAhead ra (synth.callback());
    ra.prepare (48000, 512, 2);

    const struct { double bpm; int num, den; long long pos; double seconds, quarters, barStart; } cases[] = {
        { 120, 4, 4, 240000, 5.0, 10.0, 8.0 },
        { 120, 6, 8, 240000, 5.0, 10.0, 9.0 },    // bars of 3 quarter notes
        { 120, 4, 0, 240000, 5.0, 10.0, 0.0 },    // denominator 0: bars of 16 quarter notes
        { 120, 4, 1, 480000, 10.0, 20.0, 16.0 },  // denominator 1 likewise
        { 90, 3, 4, 96000, 2.0, 3.0, 3.0 },
    };
    Player host (ra, 48000);
    for (const auto& c : cases)
    {
        // The host reports tempo and signature with any block; a stopped one renders directly.
        host.head.info = PositionInfo();
        host.head.info.setBpm (c.bpm);
        host.head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { c.num, c.den });
        juce::AudioBuffer<float> b (2, 64);
        ra.process (b, host.head.info, &host.head, false);

        RenderAhead::WorkerPlayHead head;
        ra.makeConsistentPosition (head, c.pos);
        const auto p = head.getPosition();
        ASSERT_TRUE (p.hasValue());
        EXPECT_TRUE (p->getIsPlaying());
        EXPECT_FALSE (p->getIsRecording());
        EXPECT_FALSE (p->getIsLooping());
        EXPECT_EQ (*p->getTimeInSamples(), c.pos);
        EXPECT_DOUBLE_EQ (*p->getTimeInSeconds(), c.seconds);
        EXPECT_DOUBLE_EQ (*p->getPpqPosition(), c.quarters);
        EXPECT_DOUBLE_EQ (*p->getPpqPositionOfLastBarStart(), c.barStart) << c.num << "/" << c.den;
        EXPECT_EQ (*p->getBpm(), c.bpm);
        EXPECT_EQ (p->getTimeSignature()->numerator, c.num);
        EXPECT_EQ (p->getTimeSignature()->denominator, c.den);
        EXPECT_FALSE (p->getLoopPoints().hasValue());
        EXPECT_FALSE (p->getFrameRate().hasValue());
        EXPECT_FALSE (p->getBarCount().hasValue());
        EXPECT_FALSE (p->getHostTimeNs().hasValue());
        EXPECT_FALSE (p->getEditOriginTime().hasValue());
    }
}

TEST (RenderAheadThreads, ServesExactBlocksThroughSeeksLoopsAndOfflineBursts)
{
    Synth synth;
    RenderAhead ra (synth.callback());
    ra.prepare (44100, 512, 2);
    Player host (ra, 44100);

    // The host renders offline: every block waits for the worker, so every block is served.
    auto play = [&] (long long from, int blocks, int n, int channels = 2)
    {
        for (int k = 0; k < blocks; ++k)
            EXPECT_TRUE (host.block (from + (long long) k * n, n, true, true, channels));
    };

    play (0, 80, 512);                        // from timeline 0: no seek
    EXPECT_EQ (Access::bounds (ra).first > 0, true); // the ring wrapped
    play (40960, 30, 300);                    // host blocks that do not match the worker's
    play (49960, 10, 2048);
    play (70440, 5, 1, 1);                    // mono takes ring channel 0
    play (70445, 5, 700, 3);                  // a third channel repeats the ring's last one
    play (10000000, 40, 512);                 // far ahead: seek
    play (10000000, 40, 512);                 // loop back inside what the ring still holds
    play (9990000, 20, 512);                  // back before the ring: seek
    const auto start = Access::bounds (ra).first;
    play (start - 512, 4, 512);               // a little before the ring: the wait asks for a seek
    for (int loop = 0; loop < 4; ++loop)
        play (20000000, 100, 441);            // a loop longer than the ring
    play (0, 10, 512);

    // The same with a host that plays in real time; the worker may miss some blocks now, which
    // then are silent, and the next served block fades in.
    host.goRealtime();
    for (int k = 0; k < 60; ++k)
        host.block (30000000 + k * 512, 512, false);
    for (int k = 0; k < 30; ++k)
        host.block (30000000 + k * 512, 512, false);
    // Wait on the outcome: a block that the ring holds is served.
    waitUntilFull (ra);
    const auto ringEnd = Access::bounds (ra).second;
    EXPECT_TRUE (host.block (ringEnd - 1024, 512, false));

    EXPECT_EQ (synth.playHeadErrors.load(), 0);
    EXPECT_GT (host.served, 0);
    EXPECT_EQ (ra.ringHits.load(), host.served);
    EXPECT_EQ (ra.ringTimeouts.load(), host.timeouts);
}

TEST (RenderAheadThreads, RealtimeTimeoutGivesSilenceAndTheNextBlockFadesIn)
{
    Synth synth;
    synth.gateOpen = false;                  // the worker cannot deliver anything yet
    RenderAhead ra (synth.callback());
    ra.prepare (44100, 512, 2);
    Player host (ra, 44100);
    host.goRealtime();

    // Playback from timeline 0 right after prepare: no seek is needed; the worker is late.
    EXPECT_FALSE (host.block (0, 512, false));
    EXPECT_FALSE (host.block (512, 512, false));
    EXPECT_EQ (Access::seekRequest (ra), -1);
    EXPECT_EQ (ra.ringTimeouts.load(), 2);
    EXPECT_EQ (ra.offlineTimeouts.load(), 0);

    synth.gateOpen = true;
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return Access::bounds (ra).second >= 1024 + 4 * 512; }, 20000));
    EXPECT_TRUE (host.block (1024, 512, false));     // faded in over 220 samples
    EXPECT_TRUE (host.block (1536, 512, false));     // not faded
    EXPECT_EQ (Access::bounds (ra).first, 0);
    EXPECT_EQ (ra.ringHits.load(), 2);
    EXPECT_EQ (ra.ringTimeouts.load(), 2);
}

TEST (RenderAheadThreads, OfflineTimeoutIsCountedAndTheNextBlockFadesIn)
{
    Synth synth;
    synth.gateOpen = false;
    RenderAhead ra (synth.callback());
    ra.prepare (48000, 512, 2);
    Player host (ra, 48000);

    EXPECT_FALSE (host.block (0, 512, true));        // waits 2 s for the worker, then gives silence
    EXPECT_EQ (ra.offlineTimeouts.load(), 1);
    EXPECT_EQ (ra.ringTimeouts.load(), 1);

    synth.gateOpen = true;
    EXPECT_TRUE (host.block (512, 512, true));       // faded in over 240 samples
    EXPECT_TRUE (host.block (1024, 512, true));
    EXPECT_EQ (ra.offlineTimeouts.load(), 1);
}

// A host that bounces asks for blocks as fast as the worker renders them. Its wait on a miss lasts
// until the ring also holds half the render-ahead beyond the block (the worker signals only then),
// so that the following blocks are ring hits while the worker renders on, instead of one sleep and
// one wake-up per block. A host that only calls fast (offline by pacing alone) may be a real-time
// host starting up: its wait is for the block alone. The worker is held at the gate meanwhile.
TEST (RenderAheadThreads, ABounceWaitsForAStretchBeyondTheBlock)
{
    struct Case { const char* name; bool nonRealtime; bool stretch; };
    const Case cases[] = {
        { "host bounces", true, true },
        { "fast calls without the offline flag", false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Synth synth;
        synth.gateOpen = false;
        RenderAhead ra (synth.callback());
        ra.prepare (44100, 512, 2);
        Player host (ra, 44100);

        bool served = false;
        std::thread audio ([&] { served = host.block (0, 512, c.nonRealtime); });
        EXPECT_TRUE (velk::test::pumpUntil ([&] { return Access::wantedEnd (ra) != Access::noneWanted; }, 20000));
        EXPECT_EQ (Access::wantedEnd (ra), c.stretch ? 512 + Access::aheadTarget (ra) / 2 : 512);
        synth.gateOpen = true;
        audio.join();

        EXPECT_TRUE (served);
        EXPECT_EQ (Access::wantedEnd (ra), Access::noneWanted);
        if (c.stretch)
        {
            EXPECT_GE (Access::bounds (ra).second, 512 + Access::aheadTarget (ra) / 2);
        }
    }
}

TEST (RenderAheadThreads, RealtimeJumpBackSeeksOnlyBeyondThreeBlocks)
{
    Synth synth;
    RenderAhead ra (synth.callback());
    ra.prepare (44100, 512, 2);
    Player host (ra, 44100);
    host.goRealtime();

    const long long s = 1000000;
    host.block (s, 512, false);                      // more than 4 blocks past the ring: seek
    waitUntilFull (ra);
    EXPECT_EQ (Access::bounds (ra).first, s);

    // Two blocks before the ring: no seek, silence until the position reaches what the ring holds.
    // The ring is full and the play position moves back, so the worker leaves the lock alone.
    EXPECT_FALSE (host.block (s - 2 * 512, 512, false));
    EXPECT_FALSE (host.block (s - 512, 512, false));
    EXPECT_EQ (Access::seekRequest (ra), -1);
    EXPECT_EQ (Access::bounds (ra).first, s);
    EXPECT_TRUE (host.block (s, 512, false));        // faded in

    // Four blocks before the ring: the ring restarts there.
    host.block (s - 4 * 512, 512, false);
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return Access::bounds (ra).first == s - 4 * 512; }, 20000));
    waitUntilFull (ra);
    EXPECT_TRUE (host.block (s - 3 * 512, 512, false));
}

TEST (RenderAheadThreads, BusyRingLockIsAMissAndAsksForASeek)
{
    Synth synth;
    RenderAhead ra (synth.callback());
    ra.prepare (44100, 512, 2);
    Player host (ra, 44100);
    host.goRealtime();
    host.block (0, 512, false);
    waitUntilFull (ra);

    juce::AudioBuffer<float> b (2, 512);
    {
        // The audio thread never waits for the lock: it reads nothing and asks for a seek to its
        // position instead.
        const velk::sync::SpinLock::ScopedLockType held (Access::ringLock (ra));
        EXPECT_FALSE (ra.readRing (b, 512));
        EXPECT_FALSE (host.block (512, 512, false));
    }
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return Access::bounds (ra).first == 512; }, 20000));
    waitUntilFull (ra);
    EXPECT_TRUE (host.block (1024, 512, false));
}

TEST (RenderAheadThreads, ResyncDuringARenderDropsThatBlock)
{
    Synth synth;
    RenderAhead ra (synth.callback());
    ra.prepare (44100, 512, 2);
    Player host (ra, 44100);
    for (int k = 0; k < 4; ++k)
        host.block (k * 512, 512, true);
    waitUntilFull (ra);

    // Hold the worker inside the render of the next block, then ask for a resync.
    const long long p = Access::bounds (ra).second;
    synth.watch = p;
    synth.gateFrom = p;
    synth.gateOpen = false;
    host.block (4 * 512, 512, true);                 // moves the play position: the worker renders on
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return synth.workerAtGate.load(); }, 20000));
    EXPECT_EQ (synth.rendersAtWatch.load(), 1);

    // The ring is cut back to refillMargin past the play position, off the grid of blocks so far.
    const long long cut = 5 * 512 + Access::refillMargin (ra);
    ASSERT_NE (cut % 512, 0);
    synth.watch = cut;
    synth.rendersAtWatch = 0;
    ra.resync = true;
    synth.gateOpen = true;

    // The held block is dropped, and rendering starts again at the cut.
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return synth.rendersAtWatch.load() >= 1; }, 20000));
    waitUntilFull (ra);
    EXPECT_EQ ((Access::bounds (ra).second - cut) % 512, 0);
    for (long long pos = 5 * 512; pos < p + 4096; pos += 512)
        EXPECT_TRUE (host.block (pos, 512, true));
}

TEST (RenderAheadThreads, ResyncAfterATempoChangeRendersAgainPastTheMargin)
{
    Synth synth;
    RenderAhead ra (synth.callback());
    ra.prepare (44100, 512, 2);
    Player host (ra, 44100);
    for (int k = 0; k < 20; ++k)
        EXPECT_TRUE (host.block (k * 512, 512, true));
    waitUntilFull (ra);

    // The host reports 90 bpm; the slot sets resync. Audio up to refillMargin past the play position
    // may still carry the old tempo, everything after it carries the new one.
    host.bpm = 90;
    host.oldTempo = 120;
    host.newTempoFrom = 20 * 512 + 512 + Access::refillMargin (ra);
    EXPECT_TRUE (host.block (20 * 512, 512, true));
    ra.resync = true;
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return ! Access::resyncPending (ra); }, 20000));
    for (int k = 21; k < 200; ++k)
        EXPECT_TRUE (host.block (k * 512, 512, true));
    EXPECT_EQ (synth.playHeadErrors.load(), 0);
}

TEST (RenderAheadThreads, StoppedOrReleasedRendersDirectly)
{
    Synth synth;
    RenderAhead ra (synth.callback());
    ra.prepare (44100, 512, 2);
    Player host (ra, 44100);
    host.block (1000, 512, true, false);             // stopped: on the audio thread, host's play head
    EXPECT_EQ (synth.directRenders.load(), 1);

    ra.release();
    EXPECT_FALSE (ra.isThreadRunning());
    host.expectDirect = true;
    host.block (2000, 512, true, true);              // playing but released: direct as well
    host.expectDirect = false;
    EXPECT_EQ (synth.directRenders.load(), 2);
    EXPECT_EQ (ra.ringHits.load() + ra.ringTimeouts.load(), 0);

    ra.prepare (44100, 512, 2);                      // prepared again: the ring serves
    EXPECT_TRUE (host.block (0, 512, true));
}

TEST (RenderAheadThreads, ReadRingNeverDeliversSamplesBeingOverwritten)
{
    // The worker writes each block over the ring's oldest samples. A second reader keeps reading
    // exactly those samples while the host plays: whatever readRing delivers must be the render
    // for its position, never a mix with the block that replaces it. (Under ThreadSanitizer, a write
    // that readRing could still admit is also reported as a race.)
    constexpr int block = 2048; // long blocks: long writes
    Synth synth;
    RenderAhead ra (synth.callback());
    ra.prepare (44100, block, 2);
    const auto ringSize = Access::ringSize (ra);
    const auto ahead = Access::aheadTarget (ra);

    std::atomic<bool> stop { false };
    std::atomic<int> hits { 0 }, mismatches { 0 };
    std::thread reader ([&]
    {
        std::mt19937 rng (7);
        juce::AudioBuffer<float> b (2, block);
        while (! stop.load())
        {
            // Where the worker's next write lands: one ring behind the block that it renders.
            const auto play = Access::playPosition (ra);
            const long long pos = play + ahead - ringSize + (long long) (rng() % (3 * block)) - block;
            const int n = 1 + (int) (rng() % block);
            b.setSize (2, n, false, false, true);
            if (pos < 0 || ! ra.readRing (b, pos))
                continue;
            ++hits;
            for (int j = 0; j < n; ++j)
                if (b.getSample (0, j) != rampAt (pos + j) || b.getSample (1, j) != 120.0f)
                {
                    ++mismatches;
                    break;
                }
        }
    });

    Player host (ra, 44100);
    long long pos = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
   #if defined (__SANITIZE_THREAD__)
    const int wantedHits = 20000;  // the race detector reports an unsafe write by itself
   #else
    const int wantedHits = 200000;
   #endif
    while ((hits.load() < wantedHits || pos < 20 * ringSize) && juce::Time::getMillisecondCounter() < deadline)
    {
        host.block (pos, 512, true);
        pos += 512;
    }
    stop = true;
    reader.join();

    EXPECT_EQ (mismatches.load(), 0);
    EXPECT_GE (hits.load(), 1000);
    EXPECT_GE (pos, 20 * ringSize);
}

TEST (RenderAheadThreads, AudioThreadAllocatesNothing)
{
    Synth synth;
    RenderAhead ra (synth.callback());
    ra.prepare (44100, 512, 2);
    Player host (ra, 44100);
    juce::AudioBuffer<float> mono (1, 512);

    const velk::test::ScopedAllocationCounter counter;
    host.block (0, 512, true, false);                // stopped: direct render
    for (int k = 0; k < 50; ++k)
        host.block (k * 512, 512, true);             // ring hits and waits
    host.block (5000000, 512, true);                 // seek
    host.block (4990000, 512, true);                 // back
    EXPECT_TRUE (ra.readRing (mono, 4990000));
    {
        const velk::sync::SpinLock::ScopedLockType held (Access::ringLock (ra));
        EXPECT_FALSE (ra.readRing (mono, 4990000));  // busy: a miss, no wait
    }
    EXPECT_EQ (counter.count(), 0u);
}

TEST (RenderAheadThreads, RingHitMakesNoSystemCall)
{
    // The steady path of a playing host: the block is in the ring and the worker, far enough ahead,
    // sleeps in the kernel. Nothing on that path may enter the kernel (a wake-up of the worker
    // included), whether the host plays in real time or renders offline. The host loops over what
    // the ring holds, so that the worker has nothing to render and never holds the ring's lock
    // (a block that meets the lock busy is a miss, which may wait).
    struct Case { const char* name; int n; bool paced, nonRealtime; };
    const Case cases[] = {
        { "real time", 512, true, false },
        { "real time, small blocks", 64, true, false },
        { "offline flag", 512, false, true },
        { "faster than real time", 256, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Synth synth;
        RenderAhead ra (synth.callback());
        ra.prepare (44100, c.n, 2); // the worker starts here, outside the watched thread
        Player host (ra, 44100);
        if (c.paced)
            host.goRealtime (c.n);

        // Play until the ring holds the loop's blocks behind the play position (a block that met
        // the lock busy while the worker was filling the ring restarted the ring there).
        constexpr int loopBlocks = 8;
        for (long long pos = 0; Access::playPosition (ra) - Access::bounds (ra).first < loopBlocks * c.n; pos += c.n)
            host.block (pos, c.n, c.nonRealtime);
        waitUntilFull (ra);
        const long long loopStart = Access::bounds (ra).first;

        velk::test::SystemCalls calls;
        int hits = 0, blocks = 0;
        ASSERT_TRUE (velk::test::runOnWatchedThread ([&]
        {
            for (int round = 0; round < 5; ++round)
                for (int b = 0; b < loopBlocks; ++b, ++blocks)
                {
                    if (c.paced)
                        host.pace (c.n);
                    bool served = false;
                    const auto made = velk::test::systemCallsMadeBy ([&] { served = host.run (loopStart + b * c.n, c.n, c.nonRealtime); });
                    hits += served ? 1 : 0;
                    calls.numbers.insert (calls.numbers.end(), made.numbers.begin(), made.numbers.end());
                    calls.overflowed = calls.overflowed || made.overflowed;
                }
        })) << "no seccomp filter with user notification in this kernel";

        EXPECT_EQ (hits, blocks);
        EXPECT_TRUE (calls.empty()) << calls.names();
    }
}

TEST (RenderAheadThreads, RealtimeMissWaitsAtMostHalfABlock)
{
    // A block that is not in the ring in time is silence after half its duration, also when half a
    // block is less than a millisecond or not a whole number of them. The call never gives up
    // before (the worker may still deliver), and the quickest of a few misses (a loaded machine
    // delays some) returns well before the next half millisecond.
    struct Case { double rate; int n; };
    for (const auto c : { Case { 48000, 128 }, Case { 96000, 32 }, Case { 44100, 16 } })
    {
        Synth synth;
        synth.sampleRate = c.rate;
        synth.gateOpen = false; // the worker delivers nothing
        RenderAhead ra (synth.callback());
        ra.prepare (c.rate, c.n, 2);
        Player host (ra, c.rate);
        host.goRealtime (c.n);

        const double half = c.n * 1000.0 / c.rate * 0.5;
        double quickest = 1.0e9;
        constexpr int misses = 10;
        for (int k = 0; k < misses; ++k)
        {
            host.pace (c.n);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE (host.run (k * c.n, c.n, false));
            const double ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
            EXPECT_GE (ms, half - 0.002) << c.rate << " Hz, " << c.n; // the counter steps in microseconds
            quickest = std::min (quickest, ms);
        }
        EXPECT_LT (quickest, half + 0.5) << c.rate << " Hz, blocks of " << c.n << ": half a block is " << half << " ms";
        EXPECT_EQ (ra.ringTimeouts.load(), misses);
        EXPECT_EQ (ra.offlineTimeouts.load(), 0);
        synth.gateOpen = true;
    }
}

TEST (RenderAheadThreads, BlocksBeforeTimelineZeroAreSilentAtOnce)
{
    // A count-in plays from a negative position. There is nothing to render before 0: those samples
    // are silent without a wait for the worker and without a time-out, while the ring fills from 0,
    // so that the block that reaches 0 (or straddles it) is served.
    struct Case { const char* name; long long from; int n; bool realtime; long long playedBefore; };
    const Case cases[] = {
        { "offline, whole blocks before 0", -2048, 512, false, -1 },
        { "offline, a block across 0", -1500, 512, false, -1 },
        { "offline, one-sample blocks", -3, 1, false, -1 },
        { "offline, after playing far from 0", -700, 300, false, 10000000 },
        { "real time, a block across 0", -1500, 512, true, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Synth synth;
        RenderAhead ra (synth.callback());
        ra.prepare (44100, 512, 2);
        Player host (ra, 44100);
        if (c.realtime)
            host.goRealtime (c.n);
        if (c.playedBefore >= 0)
        {
            for (int k = 0; k < 10; ++k)
                EXPECT_TRUE (host.block (c.playedBefore + k * 512, 512, true));
            // An empty block there lies after 0, not before: it asks for no ring at 0.
            host.run (c.playedBefore + 10 * 512, 0, true);
            EXPECT_TRUE (Access::seekRequest (ra) < 0 && Access::bounds (ra).first >= c.playedBefore);
        }

        long long pos = c.from;
        for (; pos + c.n <= 0; pos += c.n)
            EXPECT_FALSE (host.block (pos, c.n, ! c.realtime));
        EXPECT_EQ (ra.ringTimeouts.load(), 0);
        EXPECT_EQ (ra.offlineTimeouts.load(), 0);

        // The ring restarts at 0 (played elsewhere before) or goes on from there.
        EXPECT_TRUE (velk::test::pumpUntil ([&] { return Access::seekRequest (ra) < 0 && Access::bounds (ra).first == 0; }, 20000));
        waitUntilFull (ra);
        for (int k = 0; k < 20; ++k, pos += c.n)
            EXPECT_TRUE (host.block (pos, c.n, ! c.realtime)) << pos;
        EXPECT_EQ (ra.ringTimeouts.load(), 0);
        EXPECT_EQ (ra.offlineTimeouts.load(), 0);
    }
}

TEST (RenderAhead, AudioThreadAndWorkerWriteOnSeparateCacheLines)
{
    // Fields that the audio thread writes with every block and fields that the worker writes with
    // every pass or block never share a line (128 bytes on Apple's ARM chips, so never a 64-byte
    // line on x86 either): else each thread's writes would pull the other's line away on every block.
    constexpr std::uintptr_t line = 128;
    Synth synth;
    RenderAhead ra (synth.callback());
    ASSERT_EQ ((std::uintptr_t) &ra % line, 0u);
    const auto first = [] (const Access::Field& f) { return (std::uintptr_t) f.address / line; };
    const auto last = [] (const Access::Field& f) { return ((std::uintptr_t) f.address + f.size - 1) / line; };
    for (const auto& a : Access::audioThreadFields (ra))
        for (const auto& w : Access::workerFields (ra))
            EXPECT_TRUE (last (a) < first (w) || last (w) < first (a)) << a.name << " and " << w.name << " share a line";
}

TEST (ClipVolumeThreads, HandOverWhileRendering)
{
    // The message thread replaces the segments while the render thread processes blocks.
    durovizi::ClipVolume volume;
    volume.prepare (48000);
    std::atomic<bool> stop { false };
    std::atomic<long long> blocks { 0 };
    std::atomic<bool> silentSinceLast { false };
    std::atomic<int> lastSeen { 0 };
    std::atomic<int> generation { 0 };

    std::thread renderer ([&]
    {
        juce::AudioBuffer<float> b (2, 256);
        long long pos = 0;
        while (! stop.load())
        {
            const int gen = generation.load();
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (b.getWritePointer (c), 1.0f, 256);
            volume.process (b, pos);
            pos = (pos + 256) % (48000 * 10);
            silentSinceLast = b.getMagnitude (0, 256) == 0.0f;
            lastSeen = gen;
            ++blocks;
        }
    });

    std::vector<durovizi::LaidOutClip> sounding (1);
    sounding[0].start = 0;
    sounding[0].duration = 100;
    for (int i = 0; i < 2000; ++i)
        volume.setClips (i % 2 == 0 ? sounding : std::vector<durovizi::LaidOutClip>());

    // The last list is empty: the render side takes it over and goes silent.
    generation = 1;
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return lastSeen.load() == 1 && silentSinceLast.load(); }, 20000));
    const auto before = blocks.load();
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return blocks.load() > before + 20; }, 20000));
    EXPECT_TRUE (silentSinceLast.load());
    stop = true;
    renderer.join();
}
