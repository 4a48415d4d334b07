#include "DebugRecorder.h"

#include "AraHostControllers.h"
#include "SafeText.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>

namespace durovizi
{
namespace
{
juce::File engineLogFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Velk");
}

// The default short form of a number: up to 6 significant digits, no trailing zeros (1 -> "1").
juce::String shortForm (double value)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%g", value);
    return text;
}

// Copies channel 0 and the second channel (the first again for mono) of source to two channels of
// the recording at position. A buffer marked clear records silence.
void copyPair (juce::AudioBuffer<float>& recording, int firstChannel, const juce::AudioBuffer<float>& source, int position)
{
    const int n = source.getNumSamples();
    const int channels = source.getNumChannels();
    if (channels == 0 || source.hasBeenCleared())
    {
        recording.clear (firstChannel, position, n);
        recording.clear (firstChannel + 1, position, n);
        return;
    }
    recording.copyFrom (firstChannel, position, source, 0, 0, n);
    recording.copyFrom (firstChannel + 1, position, source, juce::jmin (channels, 2) - 1, 0, n);
}
}

DebugRecorder::DebugRecorder() : DebugRecorder (engineLogFolder()) {}

DebugRecorder::DebugRecorder (const juce::File& logFolder)
    : enabled (logFolder.getChildFile ("grabar").existsAsFile()),
      folder (logFolder)
{
    if (! enabled)
        return;

    log ("Grabadora de diagnostico ACTIVA");
    startTimerHz (4);
}

DebugRecorder::~DebugRecorder()
{
    stopTimer();
}

juce::File DebugRecorder::getAudioFile() const { return folder.getChildFile ("grabacion-" + label + ".wav"); }
juce::File DebugRecorder::getBlockListFile() const { return folder.getChildFile ("grabacion-" + label + ".txt"); }

void DebugRecorder::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    if (! enabled || recording.getNumSamples() > 0)
        return;

    // Sized once: a later prepare at another rate changes only the rate, so the audio thread never
    // meets a buffer being reallocated.
    const int capacity = (int) (newSampleRate * maxSeconds);
    recording.setSize (4, capacity, false, false, true);
    blocks.resize ((size_t) maxBlocks);
}

void DebugRecorder::captureInput (const juce::AudioBuffer<float>& buffer, long long timeInSamples, bool isPlaying)
{
    blockRecorded = false;
    if (! enabled || recording.getNumSamples() == 0 || finished.load())
        return;

    if (isPlaying && ! running.load())
    {
        writePos = 0;
        blockCount = 0;
        running = true;
    }
    if (! isPlaying && running.load())
    {
        running = false;
        finished = true;   // the timer writes the run; until then this thread leaves the buffers alone
        return;
    }
    if (! running.load())
        return;

    const int n = buffer.getNumSamples();
    const int position = writePos.load();
    if (position + n > recording.getNumSamples())
        return;

    copyPair (recording, 0, buffer, position);
    blockStart = position;
    blockTime = timeInSamples;
    blockRecorded = true;
}

void DebugRecorder::captureOutput (const juce::AudioBuffer<float>& buffer, float gain)
{
    if (! enabled || ! running.load() || ! blockRecorded)
        return;
    blockRecorded = false;

    const int n = buffer.getNumSamples();
    copyPair (recording, 2, buffer, blockStart);

    const int count = blockCount.load();
    if (count < (int) blocks.size())
    {
        blocks[(size_t) count] = { blockTime, n, gain };
        blockCount = count + 1;
    }
    writePos = blockStart + n;
}

void DebugRecorder::timerCallback()
{
    if (! finished.load())
        return;

    writeFiles();
    finished = false;
}

void DebugRecorder::writeFiles()
{
    const int samples = writePos.load();
    const int count = blockCount.load();

    // Each file is made in memory and then written whole, so that a full disk leaves the previous
    // run's file as it was instead of a cut one, and the log says so.
    juce::MemoryBlock audio;
    bool audioMade = false;
    {
        auto stream = std::make_unique<juce::MemoryOutputStream> (audio, false);
        juce::WavAudioFormat wav;
        // 32 bits per sample: the framework writes IEEE floats at that depth.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 4, 32, {}, 0));
        if (writer != nullptr)
        {
            stream.release();   // the writer owns it now
            audioMade = writer->writeFromAudioSampleBuffer (recording, 0, samples);
        }
    }

    juce::String text;
    text.preallocateBytes ((size_t) count * 24);
    for (int i = 0; i < count; ++i)
    {
        const auto& block = blocks[(size_t) i];
        text << juce::String (block.time) << ' ' << juce::String (block.samples) << ' ' << shortForm (block.gain) << "\r\n";
    }

    juce::StringArray failed;
    if (! audioMade || ! velk::text::writeFileBytes (getAudioFile(), audio.getData(), audio.getSize()))
        failed.add (getAudioFile().getFullPathName());
    if (! velk::text::writeTextFile (getBlockListFile(), text))
        failed.add (getBlockListFile().getFullPathName());

    if (! failed.isEmpty())
    {
        log ("Grabacion de diagnostico NO escrita (disco lleno o sin permiso): " + failed.joinIntoString (", "));
        return;
    }

    log ("Grabacion de diagnostico escrita: " + juce::String (samples / sampleRate, 2) + " s, " + juce::String (count)
         + " bloques, " + shortForm (sampleRate) + " Hz");
}
}
