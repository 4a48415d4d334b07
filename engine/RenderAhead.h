#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include "Signal.h"

#include <atomic>
#include <cstdint>
#include <functional>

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

    // Audio thread: copies the block at position out of the ring when the ring holds all of it.
    bool readRing (juce::AudioBuffer<float>& buffer, long long position);

    void run() override;

    // Stops the worker; process then renders directly.
    void release();

    // Fills a worker play head for a timeline position from the last reported tempo and signature.
    void makeConsistentPosition (WorkerPlayHead& head, long long position) const;

    // Statistics. ringHits and ringTimeouts are running totals; the others are read and reset by
    // exchanging them with their initial values.
    std::atomic<int> ringHits { 0 };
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

    void stopWorker();
    void fadeIn (juce::AudioBuffer<float>& buffer) const;
    void writeScratchToRing (long long position);

    RenderCallback render;
    double sampleRate = 44100;
    int blockSize = 512;
    int aheadTarget = 0;
    int refillMargin = 0;
    juce::AudioBuffer<float> ring;
    juce::SpinLock ringLock;
    std::int64_t ringStart = 0;
    std::int64_t ringEnd = 0;
    std::atomic<std::int64_t> playPosition { 0 };
    std::atomic<std::int64_t> seekRequest { -1 };

public:
    // Set by the slot when clips, document data or tempo change: audio rendered beyond
    // playPosition + refillMargin is rendered again.
    std::atomic<bool> resync { false };

private:
    std::atomic<bool> playing { false };
    std::atomic<bool> enabled { false };
    bool fadeInNext = false;
    double lastCallMs = 0;
    int realtimeStreak = 0;
    int fastCalls = 0;
    bool offline = true;
    velk::sync::Signal blockReady; // worker to audio thread; automatic reset
    std::atomic<double> tempo { 120.0 };
    std::atomic<int> numerator { 4 };
    std::atomic<int> denominator { 4 };
    juce::AudioBuffer<float> scratch;
    velk::sync::Signal wake;       // to the worker, from the audio thread every block; automatic reset

    // Fixed between prepare and the next stop of the worker.
    int ringSize = 0;
    int ringChannels = 0;
    float* const* ringData = nullptr; // write pointers taken once in prepare: the worker writes, the
                                      // audio thread reads, neither touches the buffer's clear flag
    WorkerPlayHead workerPlayHead;
};
}
