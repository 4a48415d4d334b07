// The engine processor, measured against baselines in the same run:
// - an offline render of a 60 s set through velk_host and a wrapper of the reference plug-in (the
//   clips come from the control-surface script on the stand-in DAW) against the reference plug-in
//   hosted directly by velk_host with an ARA document of the same set; both report their render
//   time, loading excluded;
// - getStateInformation with 1,000 clips and 1,000 archives against a copy of the same bytes.
// Main of its own: the processor's slot loads its plug-in through the message loop of this thread.
#include "AudioUnitHosting.h"
#include "BenchSupport.h"
#include "FakeLive.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>

namespace
{
juce::File home, wrapper, media;
std::unique_ptr<DuroViziProcessor> processor;
juce::MemoryBlock savedState;

constexpr double setSeconds = 60.0;

bool writeTone (const juce::File& file, double seconds)
{
    juce::AudioBuffer<float> buffer (2, (int) (seconds * 44100));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, i, 0.25f * (float) std::sin (0.0627 * i));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> out (file.createOutputStream());
    std::unique_ptr<juce::AudioFormatWriter> writer (out != nullptr ? wav.createWriterFor (out.get(), 44100, 2, 24, {}, 0) : nullptr);
    if (writer == nullptr)
        return false;
    out.release();
    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

// The wrapper as the installer makes it: a copy of the engine bundle whose Info.plist names the
// reference plug-in as its target.
bool makeWrapper()
{
    const auto components = home.getChildFile ("Library/Audio/Plug-Ins/Components");
    components.createDirectory();
    if (! juce::File (VELK_TEST_COMPONENTS_DIR).getChildFile ("VelkReference.component")
              .copyDirectoryTo (components.getChildFile ("VelkReference.component")))
        return false;
    wrapper = components.getChildFile ("VelkReference Velk.component");
    if (! juce::File (VELK_ENGINE_BUNDLE).copyDirectoryTo (wrapper))
        return false;
    const auto plist = wrapper.getChildFile ("Contents/Info.plist");
    auto text = plist.loadFileAsString();
    const auto end = text.lastIndexOf ("</dict>");
    text = text.substring (0, end)
         + "\t<key>VelkTarget</key>\n\t<dict>\n\t\t<key>identifier</key>\n\t\t<string>AudioUnit:Effects/aufx,Rfar,Velk</string>\n"
           "\t\t<key>manufacturer</key>\n\t\t<string>Velk</string>\n\t\t<key>name</key>\n\t\t<string>VelkReference</string>\n\t</dict>\n"
         + text.substring (end);
    (wrapper.getChildFile ("Contents/x86_64-linux/Velk Engine")).setExecutePermission (true);
    return plist.replaceWithText (text.replace ("<string>Velk</string>\n\t\t\t<key>type</key>", "<string>Wrp1</string>\n\t\t\t<key>type</key>"));
}

// Runs velk_host and returns the render time it reports, in seconds; negative on failure.
double renderSeconds (const juce::StringArray& arguments)
{
    juce::StringArray command { "env", "HOME=" + home.getFullPathName(), VELK_HOST_PROGRAM };
    command.addArray (arguments);
    juce::ChildProcess child;
    if (! child.start (command))
        return -1;
    const auto output = child.readAllProcessOutput();
    child.waitForProcessToFinish (120000);
    const auto line = output.fromFirstOccurrenceOf ("played ", false, false);
    if (child.getExitCode() != 0 || ! line.contains (" in "))
    {
        std::fprintf (stderr, "%s\n", output.toRawUTF8());
        return -1;
    }
    return line.fromFirstOccurrenceOf (" in ", false, false).getDoubleValue() / 1000.0;
}

void run (benchmark::State& state, const juce::StringArray& arguments)
{
    for (auto _ : state)
    {
        const double seconds = renderSeconds (arguments);
        if (seconds < 0)
        {
            state.SkipWithError ("velk_host failed");
            return;
        }
        state.SetIterationTime (seconds);
    }
}

// The reference plug-in hosted directly, bound to velk_host's own ARA document that holds the
// wrapper's set: the same file placed the same way, read through the host's audio access and
// rendered as a playback region, on the host's audio thread (no render-ahead, no clip volume).
void BM_ReferenceDirect (benchmark::State& state)
{
    const auto clip = "0:0:" + juce::String (setSeconds) + ":" + media.getChildFile ("tone.wav").getFullPathName();
    run (state, { "--component", juce::File (VELK_TEST_COMPONENTS_DIR).getChildFile ("VelkReference.component").getFullPathName(),
                  "--ara-clip", clip, "--offline", "--length", juce::String (setSeconds) });
}

void BM_WrapperOfReference (benchmark::State& state)
{
    run (state, { "--component", wrapper.getFullPathName(), "--context", "Vox", "--expect-items", "1",
                  "--offline", "--length", juce::String (setSeconds) });
}

BENCHMARK (BM_ReferenceDirect)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_WrapperOfReference)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);

//==============================================================================
bool makeProcessorWithState()
{
    velk::au::AudioUnitPluginFormat::addSearchFolder (juce::File (VELK_TEST_COMPONENTS_DIR));
    juce::XmlElement root ("DUROVIZI");
    root.setAttribute ("trackIndex", 1);
    auto* slot = root.createNewChildElement ("SLOT");
    slot->setAttribute ("index", 0);
    juce::PluginDescription description;
    description.pluginFormatName = "AudioUnit";
    description.fileOrIdentifier = "AudioUnit:Effects/aufx,Rfar,Velk";
    slot->addChildElement (description.createXml().release());
    slot->createNewChildElement ("PLUGINSTATE")->addTextElement ("0.");
    juce::MemoryBlock archiveBytes (2048);
    for (int i = 0; i < 1000; ++i)
    {
        auto* archive = slot->createNewChildElement ("ARAARCHIVE");
        archive->setAttribute ("archiveId", "com.velk.reference.archive");
        auto* source = archive->createNewChildElement ("SOURCE");
        source->setAttribute ("id", juce::String::toHexString ((juce::int64) i * 7919) + "-441000");
        source->setAttribute ("file", "/media/set/audio " + juce::String (i) + ".wav");
        source->setAttribute ("modification", "mod:x@y");
        archive->createNewChildElement ("DATA")->addTextElement (archiveBytes.toBase64Encoding());
    }
    auto* clips = root.createNewChildElement ("CLIPS");
    for (int i = 0; i < 1000; ++i)
    {
        ClipInfo clip { "live:" + juce::String (i), juce::File ("/media/set/audio " + juce::String (i % 50) + ".wav"),
                        i * 2.5, 0.125 * i, 2.0, 2.0, -3.5 };
        clip.writeTo (*clips->createNewChildElement ("CLIP"));
    }
    juce::MemoryBlock bytes;
    juce::AudioProcessor::copyXmlToBinary (root, bytes);

    processor = std::make_unique<DuroViziProcessor>();
    processor->setStateInformation (bytes.getData(), (int) bytes.getSize());
    processor->getStateInformation (savedState);
    return processor->getClips().size() == 1000 && savedState.getSize() > 1000 * 2048;
}

void BM_GetStateInformation (benchmark::State& state)
{
    juce::MemoryBlock destination;
    for (auto _ : state)
    {
        processor->getStateInformation (destination);
        benchmark::DoNotOptimize (destination.getData());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) destination.getSize());
}

void BM_CopyOfTheSameBytes (benchmark::State& state)
{
    juce::MemoryBlock destination;
    for (auto _ : state)
    {
        destination = savedState;
        benchmark::DoNotOptimize (destination.getData());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) savedState.getSize());
}

BENCHMARK (BM_GetStateInformation)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_CopyOfTheSameBytes)->Unit (benchmark::kMillisecond);
}

int main (int argc, char** argv)
{
    // The control-surface script on the stand-in DAW, holding the wrapper's set while it plays.
    std::unique_ptr<velk::tools::FakeLive> live;

    return velk::bench::runInOwnHome (argc, argv,
        [&] (const juce::File& ownHome)
        {
            home = ownHome;
            media = home.getChildFile ("media");
            media.createDirectory();

            const auto tone = media.getChildFile ("tone.wav");
            if (! writeTone (tone, setSeconds) || ! makeWrapper() || ! makeProcessorWithState())
            {
                std::fprintf (stderr, "set-up failed\n");
                return false;
            }

            const juce::String set = "{\"tempo\": 120, \"tracks\": [{\"name\": \"Vox\", \"clips\": [{\"id\": 1, \"file\": "
                                   + juce::JSON::toString (tone.getFullPathName()) + ", \"start\": 0, \"end\": "
                                   + juce::String (setSeconds * 2) + ", \"start_marker\": 0}]}]}";
            live = std::make_unique<velk::tools::FakeLive> (set);
            if (live->waitUntilReady (10000))
                return true;
            std::fprintf (stderr, "the control-surface script did not start\n");
            return false;
        },
        [&]
        {
            live.reset();
            processor.reset();
        });
}
