#pragma once

#include "LiveClips.h"

#include <functional>
#include <vector>

namespace durovizi
{
// How the clips of a track are laid out into render lanes.
struct ClipLayoutSettings
{
    int lanes = 1;               // render lanes
    double maxCrossfade = 0.005; // seconds; unused with one lane
    double microFade = 0.004;    // longest fade at the edges of a region, seconds
    double maxPreRoll = 0.15;    // longest pre-roll of a region, seconds
};

// A clip placed on a lane, with the fades of the edges that it owns. Used both for the regions that
// the hosted plug-in plays and for the pieces that the clip-volume envelope is built from. It is a
// clip record (a region's: its group merged into one clip) that the slot sends as it stands.
struct LaidOutClip : ClipInfo
{
    int lane = 0;
    double fadeIn = 0;          // seconds; 0 for none
    double fadeOut = 0;         // seconds; 0 for none
    bool joinedBefore = false;  // starts where the previous region ends: quarter-sine fade-in
    bool joinedAfter = false;   // ends where the next region starts: quarter-sine fade-out
};

struct ClipLayout
{
    std::vector<LaidOutClip> regions; // one per group of continuous clips, by start
    std::vector<LaidOutClip> pieces;  // one per input clip, group after group
};

// Whether two files are the same file as the clips' host sees it: full paths, ignoring case.
bool sameFile (const juce::File& a, const juce::File& b);

// Groups clips that continue one another in the same file at the same speed into regions (each
// extended backwards by a short pre-roll) and keeps every clip as a piece of its own. Stateless,
// message thread only; fileLength is not needed for a single lane.
ClipLayout layoutClips (std::vector<ClipInfo> clips,
                        const ClipLayoutSettings& settings,
                        const std::function<double (const juce::File&)>& fileLength);
}
