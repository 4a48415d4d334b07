#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <vector>

namespace durovizi
{
// Records, when switched on, what one engine instance receives from the host and what it gives
// back: the first 60 s of each playing run as a four-channel WAV file (input left and right, output
// left and right) and a text list of the run's blocks with their timeline positions. The switch is
// the file "grabar" in the engine's log folder, read once at construction.
//
// Threads: captureInput and captureOutput run on the audio thread and never allocate, lock or
// touch files; prepare runs on the host's prepare thread; the 4 Hz timer writes the files of an
// ended run on the message thread. The audio thread hands a run over by setting finished and
// leaves recording and blocks alone until the timer has written them and cleared it.
class DebugRecorder : public juce::Timer
{
public:
    struct BlockInfo
    {
        long long time = 0;   // timeline position in samples that the host gave
        int samples = 0;
        float gain = 0;
    };

    static constexpr int maxBlocks = 20000;
    static constexpr double maxSeconds = 60.0;

    // Looks for the switch file in Library/Logs/Velk under the user's home folder.
    DebugRecorder();
    // Same, with the log folder given (the folder that holds the switch file and receives the files).
    explicit DebugRecorder (const juce::File& logFolder);
    ~DebugRecorder() override;

    void prepare (double newSampleRate);
    void captureInput (const juce::AudioBuffer<float>& buffer, long long timeInSamples, bool isPlaying);
    void captureOutput (const juce::AudioBuffer<float>& buffer, float gain);

    void timerCallback() override;
    void writeFiles();

    bool isEnabled() const noexcept { return enabled; }
    // The files of a run for the current label.
    juce::File getAudioFile() const;
    juce::File getBlockListFile() const;
    // Samples allocated per channel (0 until the first prepare with the recorder on).
    int getCapacity() const noexcept { return recording.getNumSamples(); }

    // Fields, in the order of the recorder's data model.
    const bool enabled;
    juce::String label { "rack" };   // set by the processor on its thread; read by the timer

private:
    const juce::File folder;
    double sampleRate = 44100.0;
    juce::AudioBuffer<float> recording;
    std::vector<BlockInfo> blocks;
    std::atomic<int> writePos { 0 };
    std::atomic<int> blockCount { 0 };
    std::atomic<bool> running { false };
    std::atomic<bool> finished { false };
    int blockStart = 0;
    long long blockTime = 0;
    bool blockRecorded = false;   // captureInput recorded the current block's input (audio thread)

    JUCE_DECLARE_NON_COPYABLE (DebugRecorder)
};
}
