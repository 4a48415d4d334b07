#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <set>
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
    // Missing attributes give an empty id and file, zeros, and a durationInFile equal to duration; a
    // number attribute that does not read as a number counts as missing.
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

// The loudest clip gain the engine plays, in dB. Far above any gain a DAW gives a clip, and far below
// where the linear gain overflows a float (about 770 dB): at 100 dB the gain is 1e5, so even the sum
// of a few lanes of a plug-in's loudest float output stays finite. Symmetric with -100 dB, silence.
constexpr double maxClipGainDb = 100.0;

// A clip gain as the engine keeps it: one that is not finite is refused like a missing one (0 dB);
// the rest is bound to [-100, maxClipGainDb]. Every gain from outside (the link, a saved state)
// passes through this.
double boundClipGainDb (double gainDb);

// Whether a clip's times can stand on the timeline: a positive length, finite positions and lengths.
// A clip from a saved state is kept when they can, whether or not its file is there now.
bool hasPlayableTimes (const ClipInfo& clip);

// Whether a clip can sound: times that hasPlayableTimes takes, and a regular file (a
// FIFO, a device or a folder counts as missing, so that nothing ever opens it). When it cannot, writes
// the log line of a dropped clip naming its file, or pathAsGiven when the clip has no file. Clips from
// the link and from a saved state pass the same check.
bool checkPlayable (const ClipInfo& clip, const juce::String& pathAsGiven);

// What the previous clips message of one track dropped. The script sends its track's clips at every
// hello, about once a second, so a set whose audio is offline would log the same dropped clips again
// and again; with this memory a dropped clip is logged when it first appears or when its id or file
// changes. Holds no more than the clips of one message.
class DroppedClips
{
public:
    // Starts a message: what the last one dropped becomes what the next one is compared with.
    void beginMessage();

    // Records a clip that the current message drops; true when the previous message did not drop it.
    bool isNew (const juce::String& id, const juce::String& line);

private:
    std::set<std::pair<juce::String, juce::String>> previous, current;
};

// A number from outside as an int: bound to the range of int and cut to a whole number; no number,
// or one that is not finite, gives missing.
int boundToInt (std::optional<double> number, int missing);

// The "track_index" of a message as the processor keeps it: what boundToInt makes of it, current
// when it is no number.
int readTrackIndex (const juce::var& value, int current);

// The most clips that a clips message may list: more than a datagram of the script can hold (it
// writes every clip with all eight of its keys, at least 100 bytes, into at most 65,507 bytes). A message
// of more is not the script's; reading its clips would cost the message thread milliseconds for every
// thousand of them.
constexpr int maxClipsPerMessage = 1000;

// Turns a "clips" message into clip records in seconds. Returns false, leaving out untouched (and
// dropped as well), for any message whose "type" is not exactly "clips" or that lists more than
// maxClipsPerMessage clips. Clips that cannot be played are dropped, with a log line when dropped
// tells that they are new.
bool parseLiveClipsMessage (const juce::var& message, LiveClipsMessage& out, DroppedClips& dropped);

// The file position in seconds that sounds at a beat of a warped clip; markers are (file seconds,
// beat) pairs sorted by beat. Beats outside the markers extrapolate along the first or last segment.
double beatToFileSeconds (double beat, const std::vector<std::pair<double, double>>& markers, double tempo);
}
