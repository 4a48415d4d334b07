#include "RenderAhead.h"

#include "FastClock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace durovizi
{
namespace
{
std::int64_t plusSamples (std::int64_t position, int n)
{
    if (position > std::numeric_limits<std::int64_t>::max() - n)
        return std::numeric_limits<std::int64_t>::max();
    return position + n;
}

template <typename T>
void lowerTo (std::atomic<T>& value, T candidate)
{
    auto current = value.load (std::memory_order_relaxed);
    while (candidate < current && ! value.compare_exchange_weak (current, candidate, std::memory_order_relaxed)) {}
}

template <typename T>
void raiseTo (std::atomic<T>& value, T candidate)
{
    auto current = value.load (std::memory_order_relaxed);
    while (candidate > current && ! value.compare_exchange_weak (current, candidate, std::memory_order_relaxed)) {}
}
}

RenderAhead::RenderAhead (RenderCallback renderCallback)
    : juce::Thread ("Velk RenderAhead"), render (std::move (renderCallback))
{
}

RenderAhead::~RenderAhead()
{
    stopWorker();
    ringData = nullptr;
    ringSize = 0;
    ringChannels = 0;
    ring.setSize (0, 0);
    scratch.setSize (0, 0);
}

void RenderAhead::stopWorker()
{
    enabled.store (false);
    signalThreadShouldExit();
    wake.signal();
    stopThread (2000);
}

void RenderAhead::release()
{
    stopWorker();
}

void RenderAhead::prepare (double newSampleRate, int newBlockSize, int numChannels)
{
    stopWorker();

    sampleRate = newSampleRate;
    blockSize = std::max (newBlockSize, 32);
    aheadTarget = (int) (0.3 * sampleRate);
    refillMargin = std::max ((int) (0.05 * sampleRate), 4 * blockSize);
    const int size = 8 * blockSize + 2 * aheadTarget;
    const int channels = std::max (numChannels, 0);

    if (ring.getNumChannels() != channels || ring.getNumSamples() != size)
        ring.setSize (channels, size);
    ring.clear();
    ringData = ring.getArrayOfWritePointers();
    ringSize = size;
    ringChannels = channels;
    scratch.setSize (channels, blockSize);

    ringStart = 0;
    ringEnd = 0;
    playPosition.store (0);
    seekRequest.store (-1);
    resync.store (false);
    enabled.store (true);

    startThread (juce::Thread::Priority::high);
}

bool RenderAhead::process (juce::AudioBuffer<float>& buffer,
                           const juce::AudioPlayHead::PositionInfo& position,
                           juce::AudioPlayHead* hostPlayHead,
                           bool nonRealtime)
{
    return process (buffer, position, hostPlayHead, nonRealtime, velk::sync::FastClock::nowMs());
}

bool RenderAhead::process (juce::AudioBuffer<float>& buffer,
                           const juce::AudioPlayHead::PositionInfo& position,
                           juce::AudioPlayHead* hostPlayHead,
                           bool nonRealtime,
                           double now)
{
    const int n = buffer.getNumSamples();
    const std::int64_t pos = position.getTimeInSamples().orFallback (0);
    // Values only reported on, never used to publish other data: relaxed order is enough, and it
    // keeps the per-block cost down. They are stored only when they change, so that the line that
    // the worker reads them from stays in its cache between changes.
    constexpr auto relaxed = std::memory_order_relaxed;
    if (const auto bpm = position.getBpm(); bpm && tempo.load (relaxed) != *bpm)
        tempo.store (*bpm, relaxed);
    const juce::AudioPlayHead::TimeSignature lastSignature { numerator.load (relaxed), denominator.load (relaxed) };
    const auto signature = position.getTimeSignature().orFallback (lastSignature);
    if (signature.numerator != lastSignature.numerator)
        numerator.store (signature.numerator, relaxed);
    if (signature.denominator != lastSignature.denominator)
        denominator.store (signature.denominator, relaxed);

    // Pacing: a host that delivers blocks faster than their duration renders offline, and then the
    // audio thread may wait for the worker instead of giving up after half a block.
    const double half = n * 1000.0 / sampleRate * 0.5;
    if (now - lastCallMs >= half)
    {
        realtimeStreak = std::min (realtimeStreak, 999) + 1;
        fastCalls = 0;
    }
    else
    {
        if (fastCalls > 0)
            realtimeStreak = 0;
        fastCalls = std::min (fastCalls, 1000) + 1; // only "above 0" matters; never overflows
    }
    offline = nonRealtime || realtimeStreak < 8;
    hostOffline = nonRealtime;

    const bool hostPlaying = position.getIsPlaying();
    const bool play = hostPlaying && enabled.load (relaxed);
    if (playing.load (relaxed) != play)
        playing.store (play, std::memory_order_release);

    if (realtimeStreak == 0)
    {
        fastBlocks.fetch_add (1, relaxed);
        if (! hostPlaying)
            fastBlocksStopped.fetch_add (1, relaxed);
        auto first = firstFastSample.load (relaxed);
        if (first < 0)
            firstFastSample.compare_exchange_strong (first, pos, relaxed);
        lastFastSample.store (pos, relaxed);
        lowerTo (minFastBlock, n);
        raiseTo (maxFastBlock, n);

        const double seconds = position.getTimeInSeconds().orFallback (-2.0);
        const double ppq = position.getPpqPosition().orFallback (-2.0);
        if (firstFastSeconds.load (relaxed) < 0)
        {
            firstFastSeconds.store (seconds, relaxed);
            firstFastPpq.store (ppq, relaxed);
        }
        lastFastSeconds.store (seconds, relaxed);
        lastFastPpq.store (ppq, relaxed);
    }

    bool served = false;
    bool quick = true; // neither waited nor rendered: the call ends as it starts
    if (play)
    {
        // Nothing lies before timeline 0: those samples are silent at once, and the ring is to hold
        // what follows from 0 on.
        const int before = pos < 0 ? (int) std::min<std::int64_t> (n, -pos) : 0;
        playPosition.store (std::max<std::int64_t> (plusSamples (pos, n), 0), std::memory_order_release);

        if (before > 0)
            buffer.clear (0, before);

        if (pos < 0 && before == n)
        {
            // Once per count-in: a ring that is filling from 0 is not restarted with every block.
            if (! countInSeekDecided && requestSeekIfFar (0))
                wake.signal();
            countInSeekDecided = true;
        }
        else if (before == 0)
        {
            served = serveFromRing (buffer, pos, now, half, quick);
        }
        else
        {
            juce::AudioBuffer<float> rest (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), before, n - before);
            served = serveFromRing (rest, 0, now, half, quick);
        }
    }
    else
    {
        buffer.clear();
        render (buffer, pos, hostPlayHead, false);
        quick = false;
    }

    if (! play || pos + n > 0)
        countInSeekDecided = false;

    // A call that neither waited nor rendered ends within the counter's microsecond step of its
    // start, far below any half block that the pacing compares with: its start serves as its end,
    // and the ring hit reads the clock once.
    lastCallMs = quick ? now : velk::sync::FastClock::nowMs();
    return served;
}

bool RenderAhead::requestSeekIfFar (std::int64_t pos)
{
    // A busy lock means the worker is moving the ring's bounds: restart at this position rather
    // than wait for the lock.
    if (! ringLock.tryEnter())
    {
        seekRequest.store (pos);
        return true;
    }

    const bool far = pos < ringStart - 3 * blockSize || pos > ringEnd + 4 * blockSize;
    ringLock.exit();
    if (far)
        seekRequest.store (pos);
    return far;
}

bool RenderAhead::serveFromRing (juce::AudioBuffer<float>& block, std::int64_t pos, double now, double half, bool& atOnce)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    atOnce = true;
    auto serve = [&]
    {
        if (fadeInNext)
            fadeIn (block);
        fadeInNext = false;
        // Only this thread counts hits and time-outs, and nothing resets them: no locked add.
        ringHits.store (ringHits.load (relaxed) + 1, relaxed);
        return true;
    };

    // A hit wakes nobody: the worker looks at the play position by itself at least every 2 ms and
    // has 300 ms of audio ahead, and a wake-up here would be a call into the kernel per block.
    if (readRing (block, pos))
        return serve();

    atOnce = false;
    requestSeekIfFar (pos);
    wake.signal();

    // What the wait is for: this block, or, when the host bounces, also half the render-ahead
    // beyond it. A bounce asks for blocks as fast as the worker renders them, so a wait for this
    // block alone would sleep and wake once per block, and the worker would pay a wake-up call
    // into the kernel for each; waiting for a stretch lets the following blocks be ring hits while
    // the worker renders on without a pause (the stretch stays below aheadTarget, where it stops).
    const auto n = block.getNumSamples();
    const auto end = plusSamples (pos, n);
    const auto wanted = hostOffline ? plusSamples (end, aheadTarget / 2) : end;
    // Both threads read-modify-write wantedEnd, the worker after moving ringEnd: one of the two
    // comes first, so either the worker sees this wish, or this thread, having read what the worker
    // left there, sees the worker's new end in ringReaches below. No wake-up is lost between them.
    wantedEnd.exchange (wanted);
    auto served = [&]
    {
        wantedEnd.store (noneWanted, std::memory_order_relaxed);
        return serve();
    };

    // Every wait is cut to the time that is left, to the nanosecond: in real time the whole miss
    // never takes longer than half a block. Slices of at most 20 ms let an offline wait ask for a
    // seek again when the ring moved away meanwhile.
    const double deadline = now + (offline ? 2000.0 : half);
    for (;;)
    {
        const double left = deadline - velk::sync::FastClock::nowMs();
        if (! (left > 0))
            break;
        if (! ringReaches (pos, wanted))
            blockReady.waitFor (std::chrono::nanoseconds ((std::int64_t) (std::min (left, 20.0) * 1.0e6)));

        if (offline)
        {
            if (ringLock.tryEnter())
            {
                if (pos < ringStart || pos > ringEnd + 4 * blockSize)
                    seekRequest.store (pos);
                ringLock.exit();
            }
            wake.signal();
        }

        if (readRing (block, pos))
            return served();
    }

    wantedEnd.store (noneWanted, std::memory_order_relaxed);
    if (offline)
        offlineTimeouts.fetch_add (1, relaxed);
    ringTimeouts.store (ringTimeouts.load (relaxed) + 1, relaxed);
    fadeInNext = true;
    block.clear();
    return false;
}

bool RenderAhead::ringReaches (std::int64_t pos, std::int64_t end)
{
    if (! ringLock.tryEnter())
        return false;
    const bool reaches = pos >= ringStart && ringEnd >= end;
    ringLock.exit();
    return reaches;
}

void RenderAhead::fadeIn (juce::AudioBuffer<float>& buffer) const
{
    const int n = buffer.getNumSamples();
    const int f = std::min ((int) (sampleRate * 0.005), n);
    if (f <= 0 || buffer.hasBeenCleared())
        return;

    const float step = 1.0f / (float) f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        float* data = buffer.getWritePointer (c);
        float gain = 0.0f;
        for (int j = 0; j < f; ++j)
        {
            data[j] *= gain;
            gain += step;
        }
    }
}

bool RenderAhead::readRing (juce::AudioBuffer<float>& buffer, long long position)
{
    if (! ringLock.tryEnter())
        return false;

    const int n = buffer.getNumSamples();
    if (position < ringStart || position > ringEnd - n)
    {
        ringLock.exit();
        return false;
    }

    if (n > 0 && ringSize > 0)
    {
        const int i = (int) (position % ringSize);
        const int m = std::min (ringSize - i, n);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float* dest = buffer.getWritePointer (c);
            if (ringChannels == 0)
            {
                juce::FloatVectorOperations::clear (dest, n);
                continue;
            }
            const float* src = ringData[std::min (c, ringChannels - 1)];
            juce::FloatVectorOperations::copy (dest, src + i, m);
            if (n > m)
                juce::FloatVectorOperations::copy (dest + m, src, n - m);
        }
    }

    ringLock.exit();
    return true;
}

void RenderAhead::writeScratchToRing (long long position)
{
    const int i = (int) (position % ringSize);
    const int m = std::min (ringSize - i, blockSize);
    const bool silent = scratch.hasBeenCleared();
    for (int c = 0; c < ringChannels; ++c)
    {
        float* dest = ringData[c];
        if (silent || c >= scratch.getNumChannels())
        {
            juce::FloatVectorOperations::clear (dest + i, m);
            juce::FloatVectorOperations::clear (dest, blockSize - m);
            continue;
        }
        const float* src = scratch.getReadPointer (c);
        juce::FloatVectorOperations::copy (dest + i, src, m);
        juce::FloatVectorOperations::copy (dest, src + m, blockSize - m);
    }
}

void RenderAhead::run()
{
    const std::int64_t size = ringSize;

    while (! threadShouldExit())
    {
        if (! playing.load())
        {
            wake.wait (20);
            continue;
        }

        // The requests are read first and exchanged only when set: an exchange writes, and a write on
        // every pass would take their line from the threads that set them.
        const auto seek = seekRequest.load() >= 0 ? seekRequest.exchange (-1) : -1;
        if (seek >= 0)
        {
            const velk::sync::SpinLock::ScopedLockType lock (ringLock);
            ringStart = ringEnd = seek;
            resync.store (false);
        }

        if (resync.load() && resync.exchange (false))
        {
            const velk::sync::SpinLock::ScopedLockType lock (ringLock);
            ringEnd = std::max (ringStart, std::min (ringEnd, playPosition.load() + refillMargin));
        }

        // Only this thread moves the bounds, so it reads them without the lock.
        const auto play = playPosition.load();
        if (ringEnd - play >= aheadTarget
            || ringEnd + blockSize - std::max (ringStart, play - blockSize) > size)
        {
            wake.wait (2);
            continue;
        }

        const auto p = ringEnd;
        makeConsistentPosition (workerPlayHead, p);
        if (! scratch.hasBeenCleared())
            scratch.clear();
        if (! render (scratch, p, &workerPlayHead, true))
            continue;

        if (seekRequest.load() >= 0 || resync.load())
            continue;

        // The write below reuses the ring's oldest samples, which readRing must no longer admit
        // while they are being overwritten. They were retired already: every block's publication
        // below also retires the space of the block after it, and a seek or a resync leaves no
        // admitted sample there. So the worker takes the lock once per block, not twice, and meets
        // the audio thread's reads half as often.
        jassert (ringStart >= p + blockSize - size);

        writeScratchToRing (p);

        std::int64_t end;
        {
            const velk::sync::SpinLock::ScopedLockType lock (ringLock);
            if (ringEnd == p)
            {
                ringEnd = p + blockSize;
                ringStart = std::max (ringStart, ringEnd + blockSize - size);
            }
            end = ringEnd;
        }
        // A read-modify-write that leaves the value as it is (see serveFromRing).
        if (end >= wantedEnd.fetch_add (0))
            blockReady.signal();
    }
}

void RenderAhead::makeConsistentPosition (WorkerPlayHead& head, long long position) const
{
    const double bpm = tempo.load();
    const int num = numerator.load();
    const int den = denominator.load();

    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying (true);
    info.setIsRecording (false);
    info.setIsLooping (false);
    info.setTimeInSamples (position);
    const double seconds = (double) position / sampleRate;
    info.setTimeInSeconds (seconds);
    const double quarters = seconds * bpm / 60.0;
    info.setPpqPosition (quarters);
    const double barLength = num * 4.0 / (den >= 2 ? (double) den : 1.0);
    // A numerator of 0 or less would make the bar empty; count from timeline 0 then.
    info.setPpqPositionOfLastBarStart (barLength > 0 ? std::floor (quarters / barLength) * barLength : 0.0);
    info.setBpm (bpm);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { num, den });
    head.position = info;
}
}
