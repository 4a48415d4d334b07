#include "LiveClips.h"

#include "AraHostControllers.h"
#include "SafeText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace durovizi
{
namespace
{
double parseGainDb (const juce::var& value)
{
    if (value.toString().trim().startsWithIgnoreCase ("-inf"))
        return -100.0;

    return boundClipGainDb (velk::text::readNumber (value).value_or (0.0));
}

std::vector<std::pair<double, double>> readWarpMarkers (const juce::var& warp)
{
    std::vector<std::pair<double, double>> markers;

    if (const auto* items = warp.getArray())
    {
        for (const auto& item : *items)
        {
            const auto* pair = item.getArray();
            if (pair == nullptr || pair->size() < 2)
                continue;

            // A marker given as the text "nan" would read as not-a-number, which has no place in
            // the sort below (undefined behaviour): such a marker is skipped like a broken one.
            const auto seconds = velk::text::readNumber (pair->getReference (0));
            const auto beat = velk::text::readNumber (pair->getReference (1));
            if (seconds && beat && std::isfinite (*seconds) && std::isfinite (*beat))
                markers.emplace_back (*seconds, *beat);
        }
    }

    std::sort (markers.begin(), markers.end(),
               [] (const auto& a, const auto& b) { return a.second < b.second; });
    return markers;
}
}

bool hasPlayableTimes (const ClipInfo& clip)
{
    // Beyond a positive length, every number must be finite: a value of 1e999 reads as infinity, and
    // an infinite or undefined position would reach the sample arithmetic and the sorting of the
    // layout, the render path and the plug-in's region times.
    return clip.duration > 0
        && std::isfinite (clip.start) && std::isfinite (clip.duration)
        && std::isfinite (clip.offset) && std::isfinite (clip.durationInFile);
}

double boundClipGainDb (double gainDb)
{
    return std::isfinite (gainDb) ? juce::jlimit (-100.0, maxClipGainDb, gainDb) : 0.0;
}

namespace
{
bool isPlayable (const ClipInfo& clip)
{
    return hasPlayableTimes (clip) && velk::text::isRegularFile (clip.file);
}

juce::String droppedClipLine (const ClipInfo& clip, const juce::String& pathAsGiven)
{
    return "Clip de Live descartado (archivo inexistente o duracion 0): "
         + (clip.file == juce::File() ? pathAsGiven : clip.file.getFullPathName());
}
}

bool checkPlayable (const ClipInfo& clip, const juce::String& pathAsGiven)
{
    if (isPlayable (clip))
        return true;

    log (droppedClipLine (clip, pathAsGiven));
    return false;
}

void DroppedClips::beginMessage()
{
    previous.clear();
    previous.swap (current);
}

bool DroppedClips::isNew (const juce::String& id, const juce::String& line)
{
    auto key = std::make_pair (id, line);
    const bool isNewDrop = previous.count (key) == 0;
    current.insert (std::move (key));
    return isNewDrop;
}

int boundToInt (std::optional<double> number, int missing)
{
    // The conversion of a double outside the range of int is undefined: bound it first.
    if (! number || ! std::isfinite (*number))
        return missing;
    return (int) juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), *number);
}

int readTrackIndex (const juce::var& value, int current)
{
    return boundToInt (velk::text::readNumber (value), current);
}

double beatToFileSeconds (double beat, const std::vector<std::pair<double, double>>& markers, double tempo)
{
    const auto n = markers.size();

    if (n == 0)
        return beat * 60.0 / tempo;

    if (n == 1)
        return (beat - markers[0].second) * 60.0 / tempo + markers[0].first;

    std::size_t i = n - 2;
    for (std::size_t k = 0; k + 2 < n; ++k)
    {
        if (beat <= markers[k + 1].second)
        {
            i = k;
            break;
        }
    }

    const auto [s0, b0] = markers[i];
    const auto [s1, b1] = markers[i + 1];

    if (b0 >= b1)
        return s0;

    return s0 + (s1 - s0) * (beat - b0) / (b1 - b0);
}

bool parseLiveClipsMessage (const juce::var& message, LiveClipsMessage& out, DroppedClips& dropped)
{
    const auto* clips = message["clips"].getArray();
    if (message["type"].toString() != "clips" || (clips != nullptr && clips->size() > maxClipsPerMessage))
        return false;

    dropped.beginMessage();

    out.clips.clear();
    out.tempo = 120.0;
    out.track = {};

    const double tempo = velk::text::readNumber (message["tempo"]).value_or (120.0);
    out.tempo = tempo > 1.0 ? tempo : 1.0;   // also catches not-a-number
    out.track = message["track"].toString();

    const double secondsPerBeat = 60.0 / out.tempo;

    if (clips != nullptr)
    {
        for (const auto& item : *clips)
        {
            ClipInfo clip;
            clip.id = "live:" + item["id"].toString();
            const auto path = item["file"].toString();
            // Only an absolute path names a file; anything else would resolve against whatever
            // folder the host process happens to run in.
            if (juce::File::isAbsolutePath (path))
                clip.file = juce::File (path);

            const double startBeat = velk::text::readNumber (item["start"]).value_or (0.0);
            const double endBeat = velk::text::readNumber (item["end"]).value_or (0.0);
            const double startMarker = velk::text::readNumber (item["start_marker"]).value_or (0.0);
            const bool warped = velk::text::readFlag (item["warping"]);

            clip.gainDb = parseGainDb (item["gain_db"]);
            clip.start = secondsPerBeat * startBeat;
            clip.duration = secondsPerBeat * (endBeat - startBeat);

            if (! warped)
            {
                clip.offset = startMarker;
                clip.durationInFile = clip.duration;
            }
            else
            {
                const auto markers = readWarpMarkers (item["warp"]);
                const double lengthBeats = endBeat - startBeat;
                clip.offset = beatToFileSeconds (startMarker, markers, out.tempo);
                clip.durationInFile = beatToFileSeconds (startMarker + lengthBeats, markers, out.tempo) - clip.offset;
            }

            if (isPlayable (clip))
                out.clips.push_back (std::move (clip));
            else if (const auto line = droppedClipLine (clip, path); dropped.isNew (clip.id, line))
                log (line);
        }
    }

    return true;
}
}

//==================================================================================================
// The clip record in the saved state
//==================================================================================================
namespace
{
// A path from a saved state: only an absolute path names a file; anything else is no file (the
// framework would otherwise resolve it against whatever the working folder happens to be).
juce::File fileFromState (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

double numberFromState (const juce::XmlElement& element, const char* name, double missing)
{
    return velk::text::readNumber (element.getStringAttribute (name)).value_or (missing);
}
}

void ClipInfo::writeTo (juce::XmlElement& element) const
{
    element.setAttribute ("id", id);
    element.setAttribute ("file", file.getFullPathName());
    element.setAttribute ("start", start);
    element.setAttribute ("offset", offset);
    element.setAttribute ("duration", duration);
    element.setAttribute ("durationInFile", durationInFile);
    element.setAttribute ("gainDb", gainDb);
}

ClipInfo ClipInfo::readFrom (const juce::XmlElement& element)
{
    ClipInfo clip;
    clip.id = element.getStringAttribute ("id");
    clip.file = fileFromState (element.getStringAttribute ("file"));
    clip.start = numberFromState (element, "start", 0.0);
    clip.offset = numberFromState (element, "offset", 0.0);
    clip.duration = numberFromState (element, "duration", 0.0);
    clip.durationInFile = numberFromState (element, "durationInFile", clip.duration);
    clip.gainDb = durovizi::boundClipGainDb (numberFromState (element, "gainDb", 0.0));
    return clip;
}
