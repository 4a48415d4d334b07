#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

// One clip on the timeline, the engine's clip record. A gainDb of -100 stands for minus infinity.
struct ClipInfo
{
    juce::String id;            // "live:" + the script's clip id
    juce::File file;            // the audio file that the clip plays
    double start = 0;           // timeline seconds from beat 0 of the set
    double offset = 0;          // file seconds that sound at start
    double duration = 0;        // timeline seconds
    double durationInFile = 0;  // file seconds that sound during duration
    double gainDb = 0;

    // The clip's form in the engine's saved state: the seven attributes of a CLIP element.
    void writeTo (juce::XmlElement& element) const;
    // Missing attributes give an empty id and file, zeros, and a durationInFile equal to duration.
    static ClipInfo readFrom (const juce::XmlElement& element);
};

namespace durovizi
{
// A parsed "clips" message from the control-surface script.
struct LiveClipsMessage
{
    std::vector<ClipInfo> clips;
    double tempo = 120;
    juce::String track;
};

// Turns a "clips" message into clip records in seconds. Returns false, leaving out untouched, for
// any message whose "type" is not exactly "clips". Clips that cannot be played are dropped with a
// log line.
bool parseLiveClipsMessage (const juce::var& message, LiveClipsMessage& out);

// The file position in seconds that sounds at a beat of a warped clip; markers are (file seconds,
// beat) pairs sorted by beat. Beats outside the markers extrapolate along the first or last segment.
double beatToFileSeconds (double beat, const std::vector<std::pair<double, double>>& markers, double tempo);
}
