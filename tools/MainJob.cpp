// The system's main job, end to end: the stand-in DAW (the real control-surface script on the fake
// DAW API) holds a set of two tracks whose clips play audio files written here; the headless host
// loads a wrapper plug-in (built by the scanner) on both tracks, waits until both are ready, makes
// an edit in the hosted plug-in of one track (as its user would in the plug-in's window), renders
// the set offline and writes one WAV per track. The program then compares each clip with what the
// clip should sound like (its file at its place, times the plug-in's edit of the track, shaped by
// the clip-volume envelope), checks that the edit was reported to the host as a change of state,
// draws expected and rendered waveforms into one PNG, and renders the set again in a fresh host
// from the saved states, with the audio files moved elsewhere and the set pointing at them: the
// edit follows the audio's content.
//
//   velk_main_job --host VELK_HOST --wrapper WRAPPER.component --home HOME --out FOLDER
// HOME is the home folder that holds the wrapper's hosted plug-in (its Components folder) and
// receives the engine's log. Exit status 0 when every clip and the reloaded set match.
#include "AudioFiles.h"
#include "ChildProcesses.h"
#include "ClipLayout.h"
#include "ClipVolume.h"
#include "FakeLive.h"
#include "LiveClips.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <iostream>

namespace
{
using velk::test::readWav;

constexpr double rate = 44100;
constexpr double tempo = 120;
constexpr double setSeconds = 14;

// One clip of the set as the DAW holds it (beats), and the track it sits on.
struct SetClip
{
    int id;
    const char* fileKey;
    double startBeat, endBeat, startMarkerSeconds;
    double gainDb;
};

// A track, and the edit made in its hosted plug-in: a command of the reference plug-in's query
// (empty for none) and the factor that it puts on every modification that the track plays. An
// edit is the track's own, even on audio that another track plays too (both tracks play "pad").
struct Track
{
    const char* name;
    std::vector<SetClip> clips;
    const char* edit;
    float editFactor;
};

const std::vector<Track> tracks = {
    { "Vox", { { 1, "voice", 2, 8, 0.5, 0 }, { 2, "voice", 12, 18, 3.0, -6 }, { 3, "pad", 20, 26, 0.0, -3.5 } },
      "edit * 0.5 1", -0.5f },
    { "Bass", { { 4, "pad", 0, 10, 1.0, 0 }, { 5, "pad", 10, 14, 6.0, -12 } }, "", 1.0f },
};

// Two recognisable sounds: a voice-like tone with vibrato and a moving level, a pad of two detuned
// partials. Written as 24-bit PCM by sox, as a user's files would be.
bool writeSources (const juce::File& folder, std::map<juce::String, juce::File>& files)
{
    const std::pair<const char*, const char*> sources[] = {
        { "voice", "synth 12 sine 330-660 sine 331-662 tremolo 3 60 vol 0.5" },
        { "pad", "synth 12 triangle 110 triangle 110.7 vol 0.4" },
    };
    for (const auto& [key, effects] : sources)
    {
        const auto file = folder.getChildFile (juce::String (key) + ".wav");
        juce::ChildProcess sox;
        juce::StringArray args { "sox", "-n", "-r", "44100", "-b", "24", "-c", "2", file.getFullPathName() };
        args.addTokens (effects, " ", "");
        if (! sox.start (args) || ! sox.waitForProcessToFinish (velk::test::childProgramBoundMs) || sox.getExitCode() != 0 || ! file.existsAsFile())
        {
            std::cerr << "sox could not write " << file.getFullPathName() << "\n";
            return false;
        }
        files[key] = file;
    }
    return true;
}

juce::String setJson (const std::map<juce::String, juce::File>& files)
{
    juce::Array<juce::var> trackList;
    for (const auto& track : tracks)
    {
        juce::Array<juce::var> clipList;
        for (const auto& c : track.clips)
        {
            auto* clip = new juce::DynamicObject();
            clip->setProperty ("id", c.id);
            clip->setProperty ("file", files.at (c.fileKey).getFullPathName());
            clip->setProperty ("start", c.startBeat);
            clip->setProperty ("end", c.endBeat);
            clip->setProperty ("start_marker", c.startMarkerSeconds);
            clip->setProperty ("gain_db", juce::String (c.gainDb, 1) + " dB");
            clipList.add (juce::var (clip));
        }
        auto* t = new juce::DynamicObject();
        t->setProperty ("name", track.name);
        t->setProperty ("clips", clipList);
        trackList.add (juce::var (t));
    }
    auto* set = new juce::DynamicObject();
    set->setProperty ("tempo", tempo);
    set->setProperty ("tracks", trackList);
    return juce::JSON::toString (juce::var (set), true);
}

// The engine's clip records for a track, as the link delivers them for an unwarped clip.
std::vector<ClipInfo> clipInfos (const Track& track, const std::map<juce::String, juce::File>& files)
{
    std::vector<ClipInfo> result;
    for (const auto& c : track.clips)
    {
        ClipInfo info;
        info.id = "live:" + juce::String (c.id);
        info.file = files.at (c.fileKey);
        info.start = c.startBeat * 60.0 / tempo;
        info.duration = (c.endBeat - c.startBeat) * 60.0 / tempo;
        info.offset = c.startMarkerSeconds;
        info.durationInFile = info.duration;
        info.gainDb = c.gainDb;
        result.push_back (info);
    }
    return result;
}


// What a track should sound like: every clip's file at its place, times the plug-in's edit, through
// the same clip-volume envelope (gains, fades, silence between clips) that the engine applies.
juce::AudioBuffer<float> expectedTrack (const std::vector<ClipInfo>& clips, float editFactor, int length)
{
    juce::AudioBuffer<float> dry (2, length);
    dry.clear();
    for (const auto& c : clips)
    {
        const auto file = readWav (c.file);
        const auto start = (int) std::llround (c.start * rate);
        const auto from = (int) std::llround (c.offset * rate);
        const auto n = juce::jmin ((int) std::llround (c.duration * rate), length - start, file.getNumSamples() - from);
        for (int ch = 0; ch < 2 && n > 0; ++ch)
            dry.copyFrom (ch, start, file, juce::jmin (ch, file.getNumChannels() - 1), from, n);
    }
    dry.applyGain (editFactor);

    durovizi::ClipVolume volume;
    volume.prepare (rate);
    volume.setClips (durovizi::layoutClips (clips, {}, {}).pieces);
    for (int pos = 0; pos < length; pos += 512)
    {
        const int n = juce::jmin (512, length - pos);
        juce::AudioBuffer<float> block (dry.getArrayOfWritePointers(), 2, pos, n);
        volume.process (block, pos);
    }
    return dry;
}

double rmsDb (const juce::AudioBuffer<float>& b, int from, int n)
{
    double sum = 0;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = from; i < from + n; ++i)
            sum += (double) b.getSample (ch, i) * b.getSample (ch, i);
    const double rms = std::sqrt (sum / juce::jmax (1, n * b.getNumChannels()));
    return rms > 0 ? 20.0 * std::log10 (rms) : -200.0;
}

float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int n)
{
    float worst = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = from; i < from + n; ++i)
            worst = juce::jmax (worst, std::abs (a.getSample (juce::jmin (ch, a.getNumChannels() - 1), i)
                                                 - b.getSample (juce::jmin (ch, b.getNumChannels() - 1), i)));
    return worst;
}

constexpr float matchTolerance = 1.0e-4f;   // well below one step of 16-bit audio

// Runs the headless host and shows its output; its exit status, -1 when it did not start.
int runHost (const juce::File& host, const juce::File& home, const juce::StringArray& arguments, juce::String& output)
{
    juce::StringArray command { "env", "HOME=" + home.getFullPathName(), host.getFullPathName() };
    command.addArray (arguments);
    juce::ChildProcess child;
    if (! child.start (velk::test::failingOnSignal (command)))
        return -1;
    output = child.readAllProcessOutput();
    child.waitForProcessToFinish (velk::test::childProgramBoundMs);
    for (const auto& line : juce::StringArray::fromLines (output.trimEnd()))
        std::cout << "    " << line << "\n";
    return (int) child.getExitCode();
}

// The count of state changes that the host reports for an instance (1-based); -1 when it is not there.
int stateChangesOf (const juce::String& hostOutput, int instance)
{
    const juce::String prefix = "state changes reported by instance " + juce::String (instance) + ": ";
    for (const auto& line : juce::StringArray::fromLines (hostOutput))
        if (line.startsWith (prefix))
            return line.fromFirstOccurrenceOf (prefix, false, false).getIntValue();
    return -1;
}

void drawWaveform (juce::Graphics& g, const juce::AudioBuffer<float>& audio, juce::Rectangle<float> area, juce::Colour colour)
{
    g.setColour (colour);
    const int width = (int) area.getWidth();
    const int perPixel = juce::jmax (1, audio.getNumSamples() / width);
    for (int x = 0; x < width; ++x)
    {
        const int from = x * perPixel;
        if (from >= audio.getNumSamples())
            break;
        const auto range = audio.findMinMax (0, from, juce::jmin (perPixel, audio.getNumSamples() - from));
        const float mid = area.getCentreY(), half = area.getHeight() * 0.5f;
        g.drawVerticalLine ((int) area.getX() + x, mid - range.getEnd() * half, mid - range.getStart() * half + 1.0f);
    }
}

// What the picture shows of a track: its audio and each clip's verdict.
struct TrackPicture
{
    juce::String name, edit;
    const juce::AudioBuffer<float>* expected = nullptr;
    juce::AudioBuffer<float> actual;
    struct Clip { juce::String id; double start, duration; float difference; };
    std::vector<Clip> clips;
};

const juce::Colour expectedColour (0xff3060c0), renderedColour (0xffe07020), matchColour (0xff207020), mismatchColour (0xffc02020);

// One lane per track (its name and edit on the left, the waveforms over the set's length, each
// clip's verdict under it), seconds along the bottom, and which colour is which on top.
juce::Image drawPicture (const std::vector<TrackPicture>& lanes, double seconds)
{
    constexpr int width = 1600, nameWidth = 120, right = 20, top = 44, laneHeight = 200, verdictHeight = 24, gap = 12, axisHeight = 40;
    const int height = top + (int) lanes.size() * (laneHeight + verdictHeight + gap) + axisHeight;
    const float plotX = (float) nameWidth, plotWidth = (float) (width - nameWidth - right);
    auto xOf = [&] (double t) { return plotX + (float) (t / seconds) * plotWidth; };

    juce::Image picture (juce::Image::RGB, width, height, true);
    juce::Graphics g (picture);
    g.fillAll (juce::Colours::white);

    // Legend.
    g.setColour (juce::Colours::black);
    g.setFont (juce::Font (16.0f, juce::Font::bold));
    g.drawText ("Main job: each track as expected and as rendered", 10, 8, 520, 24, juce::Justification::centredLeft);
    g.setFont (juce::Font (14.0f));
    auto swatch = [&] (int x, juce::Colour colour, const juce::String& text, int textWidth)
    {
        g.setColour (colour);
        g.fillRect (x, 14, 24, 12);
        g.setColour (juce::Colours::black);
        g.drawText (text, x + 30, 8, textWidth, 24, juce::Justification::centredLeft);
    };
    swatch (560, expectedColour, "expected: the clip's file x the plug-in's edit x the clip volume", 440);
    swatch (1050, renderedColour, "rendered by the host (drawn at 60% height)", 330);

    for (size_t i = 0; i < lanes.size(); ++i)
    {
        const auto& lane = lanes[i];
        const float y = (float) (top + (int) i * (laneHeight + verdictHeight + gap));
        const juce::Rectangle<float> area (plotX, y, plotWidth, (float) laneHeight);

        g.setColour (juce::Colour (0xfff4f4f4));
        g.fillRect (area);
        g.setColour (juce::Colours::lightgrey);
        g.drawRect (area);
        for (int second = 1; second < (int) seconds; ++second)
            g.drawVerticalLine ((int) xOf (second), area.getY(), area.getBottom());

        g.setColour (juce::Colours::black);
        g.setFont (juce::Font (18.0f, juce::Font::bold));
        g.drawText (lane.name, 8, (int) y + 6, nameWidth - 12, 24, juce::Justification::centredLeft);
        g.setFont (juce::Font (13.0f));
        g.drawFittedText (lane.edit.isEmpty() ? juce::String ("no edit") : "plug-in edit:\n" + lane.edit, 8, (int) y + 32, nameWidth - 12, 36,
                          juce::Justification::topLeft, 2);

        drawWaveform (g, *lane.expected, area.reduced (0, 4), expectedColour);
        drawWaveform (g, lane.actual, area.reduced (0, 4).withSizeKeepingCentre (plotWidth, (float) laneHeight * 0.6f),
                      renderedColour.withAlpha (0.8f));

        // Each clip's extent, and its verdict under it.
        g.setFont (juce::Font (13.0f));
        for (const auto& clip : lane.clips)
        {
            const float x0 = xOf (clip.start), x1 = xOf (clip.start + clip.duration);
            const bool match = clip.difference <= matchTolerance;
            g.setColour (juce::Colours::grey);
            g.drawLine (x0, area.getBottom() + 2.0f, x1, area.getBottom() + 2.0f, 2.0f);
            g.setColour (match ? matchColour : mismatchColour);
            const auto largest = juce::String::formatted ("%.1e", (double) clip.difference);
            const auto verdict = clip.id + (match ? " match (largest difference " + largest + ")"
                                                  : " DIFFERS: largest difference " + largest);
            g.drawFittedText (verdict, (int) x0, (int) area.getBottom() + 4, (int) (x1 - x0), verdictHeight - 4,
                              juce::Justification::centred, 1, 0.8f);
        }
    }

    // Seconds along the bottom.
    const int axisY = height - axisHeight + 4;
    g.setColour (juce::Colours::black);
    g.drawHorizontalLine (axisY, plotX, plotX + plotWidth);
    g.setFont (juce::Font (13.0f));
    for (int second = 0; second <= (int) seconds; ++second)
    {
        const float x = xOf (second);
        g.drawVerticalLine ((int) x, (float) axisY, (float) axisY + 6.0f);
        g.drawText (juce::String (second) + (second == (int) seconds ? " s" : ""), (int) x - 20, axisY + 8, 40, 18,
                    juce::Justification::centred);
    }
    return picture;
}
}

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juceInit;

    juce::StringPairArray args;
    for (int i = 1; i + 1 < argc; i += 2)
        args.set (argv[i], juce::String::fromUTF8 (argv[i + 1]));
    const juce::File host (args["--host"]), wrapper (args["--wrapper"]), home (args["--home"]), out (args["--out"]);
    if (! host.existsAsFile() || ! wrapper.isDirectory() || ! home.isDirectory() || args["--out"].isEmpty())
    {
        std::cerr << "usage: velk_main_job --host VELK_HOST --wrapper WRAPPER.component --home HOME --out FOLDER\n";
        return 2;
    }
    out.createDirectory();

    std::map<juce::String, juce::File> files;
    const auto media = out.getChildFile ("media");
    media.createDirectory();
    if (! writeSources (media, files))
        return 1;

    std::cout << "stand-in DAW: set of " << tracks.size() << " tracks at " << tempo << " BPM\n";
    velk::tools::FakeLive live (setJson (files));
    if (! live.waitUntilReady (10000))
    {
        std::cerr << "the control-surface script did not start\n";
        return 1;
    }

    auto hostArguments = [&] (const juce::String& suffix, bool loadState)
    {
        juce::StringArray a;
        for (const auto& track : tracks)
        {
            const juce::String name = juce::String (track.name).toLowerCase();
            a.addArray ({ "--component", wrapper.getFullPathName(), "--context", track.name,
                          "--expect-items", juce::String ((int) track.clips.size()),
                          "--output", out.getChildFile (name + suffix + ".wav").getFullPathName() });
            a.addArray ({ loadState ? "--load-state" : "--save-state", out.getChildFile (name + ".state").getFullPathName() });
            // The edit is made once; the reloaded state brings it back.
            if (! loadState && juce::String (track.edit).isNotEmpty())
                a.addArray ({ "--edit", track.edit });
        }
        a.addArray ({ "--sample-rate", juce::String (rate), "--length", juce::String (setSeconds), "--offline", "--ready-timeout", "20" });
        return a;
    };

    std::cout << "headless host: the wrapper on both tracks, an edit in the plug-in of " << tracks[0].name
              << ", offline render of " << setSeconds << " s\n";
    juce::String hostOutput;
    if (runHost (host, home, hostArguments ("", false), hostOutput) != 0)
    {
        std::cerr << "the headless host failed\n";
        return 1;
    }

    bool allMatch = true;
    std::cout << "\nstate changes reported to the host (an edit must report one)\n";
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        const int changes = stateChangesOf (hostOutput, (int) t + 1);
        const bool edited = juce::String (tracks[t].edit).isNotEmpty();
        const bool ok = changes >= (edited ? 1 : 0);
        std::printf ("  %-5s %s: %d  %s\n", tracks[t].name, edited ? "edited" : "not edited", changes, ok ? "ok" : "MISSING");
        allMatch = allMatch && ok;
    }
    const int length = (int) (setSeconds * rate);

    std::cout << "\nper clip: expected (file x edit x clip volume) and rendered level (RMS dBFS) and the largest sample difference\n";
    std::vector<juce::AudioBuffer<float>> expectedTracks;
    expectedTracks.reserve (tracks.size()); // the pictures point into it
    std::vector<TrackPicture> pictures;
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        const auto& track = tracks[t];
        const auto clips = clipInfos (track, files);
        expectedTracks.push_back (expectedTrack (clips, track.editFactor, length));
        const auto& expected = expectedTracks.back();
        const auto actual = readWav (out.getChildFile (juce::String (track.name).toLowerCase() + ".wav"));
        if (actual.getNumSamples() != length)
        {
            std::cerr << track.name << ": the rendered file holds " << actual.getNumSamples() << " samples\n";
            return 1;
        }
        auto& picture = pictures.emplace_back();
        picture.name = track.name;
        picture.edit = track.edit;
        picture.expected = &expected;
        picture.actual = actual;
        for (const auto& c : clips)
        {
            const int from = (int) std::llround (c.start * rate), n = (int) std::llround (c.duration * rate);
            const auto diff = maxDifference (expected, actual, from, n);
            picture.clips.push_back ({ c.id, c.start, c.duration, diff });
            const bool match = diff <= matchTolerance;
            allMatch = allMatch && match;
            std::printf ("  %-5s %-8s %-10s at %6.2f s for %5.2f s: expected %7.2f dB, rendered %7.2f dB, difference %.2e  %s\n",
                         track.name, c.id.toRawUTF8(), c.file.getFileName().toRawUTF8(), c.start, c.duration,
                         rmsDb (expected, from, n), rmsDb (actual, from, n), (double) diff, match ? "match" : "MISMATCH");
        }
        const auto gapDiff = maxDifference (expected, actual, 0, length);
        std::printf ("  %-5s whole track (silence between clips included): difference %.2e  %s\n", track.name, (double) gapDiff,
                     gapDiff <= matchTolerance ? "match" : "MISMATCH");
        allMatch = allMatch && gapDiff <= matchTolerance;
    }
    const auto png = out.getChildFile ("waveforms.png");
    png.deleteFile();
    {
        juce::FileOutputStream stream (png);
        juce::PNGImageFormat().writeImageToStream (drawPicture (pictures, setSeconds), stream);
    }
    std::cout << "waveforms (blue expected, orange rendered at reduced height, each clip's verdict under it): "
              << png.getFullPathName() << "\n";

    // Saved state into a fresh host, with the audio moved: the set now points at the new place.
    const auto moved = out.getChildFile ("moved");
    moved.deleteRecursively();
    if (! media.moveFileTo (moved))
        return 1;
    for (auto& [key, file] : files)
        file = moved.getChildFile (file.getFileName());
    if (! live.changeSet (setJson (files)))
        return 1;
    std::cout << "\nsaved states reloaded into a fresh host, audio files moved to " << moved.getFullPathName() << "\n";
    if (runHost (host, home, hostArguments ("-reloaded", true), hostOutput) != 0)
    {
        std::cerr << "the headless host failed on reload\n";
        return 1;
    }
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        const auto again = readWav (out.getChildFile (juce::String (tracks[t].name).toLowerCase() + "-reloaded.wav"));
        const auto diff = again.getNumSamples() == length ? maxDifference (expectedTracks[t], again, 0, length) : 1.0f;
        std::printf ("  %-5s reloaded (edit from the saved state) vs expected: difference %.2e  %s\n", tracks[t].name, (double) diff,
                     diff <= matchTolerance ? "match" : "MISMATCH");
        allMatch = allMatch && diff <= matchTolerance;
    }

    std::cout << (allMatch ? "\nall clips match\n" : "\nSOME CLIPS DO NOT MATCH\n");
    return allMatch ? 0 : 1;
}
