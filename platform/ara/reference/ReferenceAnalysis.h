#pragma once

// Analysis of audio sources on a thread of its own: each queued source is read once from start to
// end through a reader of the host's audio access, and its peak level becomes its "notes" content.
// Each analysis is reported to the host as started, and when it ran to the end as completed, at the
// host's next notifyModelUpdates after it happened (ReferenceDocumentController). The framework's
// own progress tracker is not used for it: it drops a start and completion that both happen
// between two of the host's polls, and a host then never learns that the analysis is done.

#include "ReferenceModel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velk::ara::reference
{
class AnalysisThread
{
public:
    AnalysisThread();
    ~AnalysisThread(); // stops and joins

    // Queues a source that is neither queued nor analysed (the host's thread).
    void queue (ReferenceAudioSource& source);

    // Returns once the thread no longer reads the source and will not start it again; a source
    // whose analysis was cut short counts as not analysed.
    void cancel (ReferenceAudioSource& source);

    int getCompletedAnalyses() const noexcept { return completed.load(); }

private:
    void run();
    bool analyse (ReferenceAudioSource& source, float& peak);

    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<ReferenceAudioSource*> waiting;
    ReferenceAudioSource* current = nullptr;
    bool cancelCurrent = false, quit = false;
    std::atomic<int> completed { 0 };
    std::thread thread;
};
}
