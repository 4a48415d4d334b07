/*
 * Runs the AnalysisThread worker. A single thread takes sources from a queue, reads every frame in
 * chunks through an ARA host audio reader and records the peak on the source, with flags that the
 * controller reports later. One mutex guards the queue, the source being read and the stop flags.
 * cancel and the destructor pass their requests to the worker through that mutex, then wait on
 * idle or join the thread.
 */
#include "ReferenceAnalysis.h"

#include <algorithm>
#include <cmath>

namespace velk::ara::reference
{
namespace
{
constexpr int chunkFrames = 65536;
constexpr int maximumChannels = 64; // sources with more are neither read nor played
}

// thread is the last member, so the mutex, queue and flags already exist when run starts.
AnalysisThread::AnalysisThread() : thread ([this] { run(); }) {}

AnalysisThread::~AnalysisThread()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        quit = true;
        // With the queue cleared, no new source starts. A running analysis stops at its next chunk
        // check.
        waiting.clear();
    }
    wake.notify_all();
    thread.join();
}

void AnalysisThread::queue (ReferenceAudioSource& source)
{
    // Sources with no channels, more than maximumChannels, or an analysis already done are
    // ignored.
    if (source.getChannelCount() <= 0 || source.getChannelCount() > maximumChannels || source.analysed.load())
        return;

    {
        const std::lock_guard<std::mutex> lock (mutex);
        // A source that is being read or is already waiting is not queued a second time.
        if (current == &source || std::find (waiting.begin(), waiting.end(), &source) != waiting.end())
            return;
        waiting.push_back (&source);
    }
    wake.notify_all();
}

void AnalysisThread::cancel (ReferenceAudioSource& source)
{
    std::unique_lock<std::mutex> lock (mutex);
    waiting.erase (std::remove (waiting.begin(), waiting.end(), &source), waiting.end());
    if (current == &source)
        cancelCurrent = true;
    // Waits until the worker has left this source. The worker only notices cancelCurrent between
    // chunks, so the wait can last up to one chunk read.
    idle.wait (lock, [&] { return current != &source; });
}

void AnalysisThread::run()
{
    std::unique_lock<std::mutex> lock (mutex);

    for (;;)
    {
        wake.wait (lock, [this] { return quit || ! waiting.empty(); });
        if (quit)
            return;

        auto* source = waiting.front();
        waiting.pop_front();
        current = source;
        cancelCurrent = false;
        lock.unlock();

        // Set before reading begins, so the start is flagged even if the analysis is later cut
        // short.
        source->startedToReport = true;
        float peak = 0;

        // A cut-short analysis is not completed; a later enable of sample access starts it over.
        if (analyse (*source, peak))
        {
            source->peak = peak;
            source->analysed = true;
            source->completedToReport = true;
            completed.fetch_add (1);
        }

        lock.lock();
        current = nullptr;
        idle.notify_all();
    }
}

bool AnalysisThread::analyse (ReferenceAudioSource& source, float& peak)
{
    const auto channels = source.getChannelCount();
    const auto length = source.getSampleCount();
    ARA::PlugIn::HostAudioReader reader (&source);
    std::vector<std::vector<float>> buffers ((size_t) channels, std::vector<float> ((size_t) chunkFrames));
    std::vector<void*> pointers;
    for (auto& b : buffers)
        pointers.push_back (b.data());

    for (juce::int64 position = 0; position < length; position += chunkFrames)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // Checked once per chunk of chunkFrames, under the same mutex that cancel and the
            // destructor use.
            if (cancelCurrent || quit)
                return false;
        }

        const auto count = std::min<juce::int64> (chunkFrames, length - position);
        if (! reader.readAudioSamples (position, count, pointers.data()))
            return false;

        for (auto& b : buffers)
            for (juce::int64 i = 0; i < count; ++i)
                peak = std::max (peak, std::abs (b[(size_t) i]));
    }

    return true;
}
}
