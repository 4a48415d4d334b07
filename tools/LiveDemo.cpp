// The system's road from a track in the DAW to the engine, as far as it runs today: the
// control-surface script runs against a stand-in of the DAW holding a small set, an engine link
// sitting on the track "Vox" says hello, and the clips message that comes back is converted into
// the engine's clip records.
#include "FakeLive.h"
#include "LiveClips.h"
#include "LiveLink.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <iostream>

namespace
{
// Writes seconds of a 220 Hz sine at a quarter of full scale to both channels of a 48 kHz, 24-bit
// WAV. For example, 4.0 seconds gives 192000 frames.
bool writeTone (const juce::File& file, double seconds)
{
    constexpr double rate = 48000;
    juce::AudioBuffer<float> buffer (2, (int) (seconds * rate));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 220.0 * i / rate));

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> out (file.createOutputStream());
    if (out == nullptr)
        return false;
    // Once created, the writer owns the stream, so out releases it only after createWriterFor
    // succeeded. On failure, out still owns and deletes it.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), rate, 2, 24, {}, 0));
    if (writer == nullptr)
        return false;
    out.release();
    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juceInit;

    // getNonexistentChildFile picks "velk-demo" or a numbered variant when that name exists, so a
    // folder from an earlier run is left alone.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("velk-demo", "");
    folder.createDirectory();
    const auto tone = folder.getChildFile ("tone.wav");
    if (! writeTone (tone, 4.0))
    {
        std::cerr << "could not write " << tone.getFullPathName() << "\n";
        return 1;
    }

    // JSON::toString of a string yields it quoted and escaped, so it is spliced into the set below
    // without further quotes.
    const auto path = juce::JSON::toString (tone.getFullPathName());
    // Drums holds no clips. Vox holds two clips of the same tone file: clip 1 starts 0.5 s into
    // the file with its gain given as text with a unit, and clip 2 is warped and carries a list of
    // warp pairs.
    const juce::String set = "{\"tempo\": 120, \"tracks\": ["
        "{\"name\": \"Drums\", \"clips\": []},"
        "{\"name\": \"Vox\", \"clips\": ["
            "{\"id\": 1, \"file\": " + path + ", \"start\": 0, \"end\": 4, \"start_marker\": 0.5, \"gain_db\": \"-3 dB\"},"
            "{\"id\": 2, \"file\": " + path + ", \"start\": 8, \"end\": 16, \"warping\": true, \"start_marker\": 0,"
            " \"warp\": [[0, 0], [2, 8]]}]}]}";

    velk::tools::FakeLive live (set);
    // Allows 10 s for python3 to start the script and report "ready".
    if (! live.waitUntilReady (10000))
    {
        std::cerr << "the control-surface script did not start\n";
        folder.deleteRecursively();
        return 1;
    }
    std::cout << "control-surface script listening on 127.0.0.1:" << durovizi::LiveLink::scriptPort << "\n";

    durovizi::LiveClipsMessage clips;
    durovizi::DroppedClips dropped;
    bool received = false;
    // Besides the id "demo0001", the link gets three callbacks: one giving the track name "Vox",
    // one returning -1, and the handler for incoming messages.
    durovizi::LiveLink link ("demo0001",
                             [] { return juce::String ("Vox"); },
                             [] { return -1; },
                             [&] (const juce::var& message) {
                                 // received becomes true only for a message that parses as a clips
                                 // message. Any other message leaves the loop below waiting.
                                 if (durovizi::parseLiveClipsMessage (message, clips, dropped))
                                     received = true;
                             });
    std::cout << "engine link on port " << link.getBoundPort() << " says hello for track \"Vox\"\n";

    const auto end = juce::Time::getMillisecondCounter() + 10000;
    // Pumps the message loop in 20 ms slices until the handler has set received or 10 s have
    // passed.
    while (! received && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    if (! received)
    {
        std::cerr << "no clips message arrived\n";
        folder.deleteRecursively();
        return 1;
    }

    std::cout << "clips of track \"" << clips.track << "\" at " << clips.tempo << " bpm:\n";
    // Each clip record shows its timeline place and length next to the offset and length it reads
    // in the file.
    for (const auto& c : clips.clips)
        std::cout << "  " << c.id << "  " << c.file.getFileName() << "  start " << c.start << " s, "
                  << c.duration << " s on the timeline, file " << c.offset << " s + " << c.durationInFile
                  << " s, gain " << c.gainDb << " dB\n";

    // Removes the tone together with its folder. link and live are destroyed after the return, and
    // live closes the script's input.
    folder.deleteRecursively();
    return 0;
}
