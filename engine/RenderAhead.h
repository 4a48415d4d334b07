#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include "Signal.h"
#include "SpinLock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

namespace durovizi
{
// Renders a track ahead of the host's play position on a worker thread into a ring, so that the
// audio thread only copies the block that the host asks for. While the transport is stopped the
// audio thread renders directly.
class RenderAhead : public juce::Thread
{
public:
    // render(buffer, timelineSample, playHead, fromWorker): renders one block into buffer, which the
    // caller has cleared. The worker uses the result (false: try again), the audio thread ignores it.
    using RenderCallback = std::function<bool (juce::AudioBuffer<float>&, long long, juce::AudioPlayHead*, bool)>;

    // The play head that the hosted plug-in sees while the worker renders.
    class WorkerPlayHead : public juce::AudioPlayHead
    {
    public:
        ~WorkerPlayHead() override = default;
        juce::Optional<PositionInfo> getPosition() const override { return position; }

        PositionInfo position;
    };

    explicit RenderAhead (RenderCallback renderCallback);
    ~RenderAhead() override;

    // Stops the worker, sizes and empties the ring and starts the worker again.
    void prepare (double newSampleRate, int newBlockSize, int numChannels);

    // Audio thread: fills buffer completely. Returns true when the block came from the ring.
    bool process (juce::AudioBuffer<float>& buffer,
                  const juce::AudioPlayHead::PositionInfo& position,
                  juce::AudioPlayHead* hostPlayHead,
                  bool nonRealtime);

    // The same, for a caller that has just read velk::sync::FastClock for timing of its own: nowMs
    // is that reading, and a ring hit then reads the clock no more.
    bool process (juce::AudioBuffer<float>& buffer,
                  const juce::AudioPlayHead::PositionInfo& position,
                  juce::AudioPlayHead* hostPlayHead,
                  bool nonRealtime,
                  double nowMs);

    // Audio thread: copies the block at position out of the ring when the ring holds all of it.
    bool readRing (juce::AudioBuffer<float>& buffer, long long position);

    void run() override;

    // Stops the worker; process then renders directly.
    void release();

    // Fills a worker play head for a timeline position from the last reported tempo and signature.
    void makeConsistentPosition (WorkerPlayHead& head, long long position) const;

    // The audio thread's and the worker's fields lie in groups on cache lines of their own, so that
    // neither thread's writes take the other's lines away on every block: the audio thread writes
    // the statistics and its own state, the worker its render state, and they share only the ring's
    // bounds (under ringLock), the published play state and the requests to the worker. Lines are
    // 64 bytes on x86 and 128 on Apple's ARM chips; the larger keeps both apart.
    static constexpr std::size_t cacheLine = 128;

    // Statistics, written by the audio thread. ringHits and ringTimeouts are running totals; the
    // others are read and reset by exchanging them with their initial values.
    alignas (cacheLine) std::atomic<int> ringHits { 0 };
    std::atomic<int> ringTimeouts { 0 };
    std::atomic<int> fastBlocks { 0 };
    std::atomic<int> fastBlocksStopped { 0 };
    std::atomic<int> offlineTimeouts { 0 };
    std::atomic<std::int64_t> firstFastSample { -1 };
    std::atomic<std::int64_t> lastFastSample { -1 };
    std::atomic<int> minFastBlock { 1073741824 };
    std::atomic<int> maxFastBlock { 0 };
    std::atomic<double> firstFastSeconds { -1.0 };
    std::atomic<double> firstFastPpq { -1.0 };
    std::atomic<double> lastFastSeconds { -1.0 };
    std::atomic<double> lastFastPpq { -1.0 };

private:
    friend struct RenderAheadTestAccess;

    // Audio thread only.
    bool fadeInNext = false;
    double lastCallMs = 0;
    int realtimeStreak = 0;
    int fastCalls = 0;
    bool offline = true;
    bool hostOffline = false;        // the host's own offline flag at the current call
    bool countInSeekDecided = false; // blocks before timeline 0 asked for the ring at 0 already

public:
    // Set by the slot when clips, document data or tempo change: audio rendered beyond
    // playPosition + refillMargin is rendered again. With seekRequest, the requests to the worker:
    // written rarely, read by the worker on every pass.
    alignas (cacheLine) std::atomic<bool> resync { false };

private:
    std::atomic<std::int64_t> seekRequest { -1 };

    // The ring end that a waiting audio thread needs (noneWanted while none waits): the worker
    // signals blockReady only once the ring reaches it, so that a wait costs one wake-up and not
    // one per rendered block.
    static constexpr std::int64_t noneWanted = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> wantedEnd { noneWanted };

    // Published by the audio thread for the worker, which only reads them. Stored only when they
    // change, except playPosition, which moves with every block.
    alignas (cacheLine) std::atomic<std::int64_t> playPosition { 0 };
    std::atomic<bool> playing { false };
    std::atomic<double> tempo { 120.0 };
    std::atomic<int> numerator { 4 };
    std::atomic<int> denominator { 4 };

    // The ring's bounds: moved by the worker, read by both under the lock.
    alignas (cacheLine) velk::sync::SpinLock ringLock;
    std::int64_t ringStart = 0;
    std::int64_t ringEnd = 0;

    // The worker's own: its scratch block and play head, and the events that it waits on (wake, from
    // the audio thread on a miss and from prepare and release) and signals (blockReady, after a
    // rendered block that reaches wantedEnd; the audio thread waits on it only on a miss). Both
    // reset automatically.
    alignas (cacheLine) juce::AudioBuffer<float> scratch;
    WorkerPlayHead workerPlayHead;
    velk::sync::Signal wake;
    velk::sync::Signal blockReady;

    void stopWorker();
    void fadeIn (juce::AudioBuffer<float>& buffer) const;
    void writeScratchToRing (long long position);
    // The ring path for a block that starts at or after timeline 0; now and half as in process.
    // atOnce: served without waiting.
    bool serveFromRing (juce::AudioBuffer<float>& block, std::int64_t position, double now, double half, bool& atOnce);
    // Asks the worker to restart the ring at position when the ring lies too far from it or the
    // lock is busy. True when it asked.
    bool requestSeekIfFar (std::int64_t position);
    // True when the ring holds position and reaches end (a busy lock counts as no).
    bool ringReaches (std::int64_t position, std::int64_t end);

    // Fixed between prepare and the next stop of the worker; read by both threads.
    alignas (cacheLine) RenderCallback render;
    double sampleRate = 44100;
    int blockSize = 512;
    int aheadTarget = 0;
    int refillMargin = 0;
    std::atomic<bool> enabled { false };
    juce::AudioBuffer<float> ring;
    int ringSize = 0;
    int ringChannels = 0;
    float* const* ringData = nullptr; // write pointers taken once in prepare: the worker writes, the
                                      // audio thread reads, neither touches the buffer's clear flag
};
}
