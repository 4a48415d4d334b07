#include "ClipLayout.h"

#include <algorithm>
#include <cmath>

namespace durovizi
{
bool sameFile (const juce::File& a, const juce::File& b)
{
    const auto& pathA = a.getFullPathName();
    const auto& pathB = b.getFullPathName();
    return pathA == pathB || pathA.equalsIgnoreCase (pathB);
}

namespace
{
constexpr double joinTolerance = 0.001;      // seconds between clips that still count as touching
constexpr double rateTolerance = 0.000001;   // file seconds per timeline second
constexpr double noPreviousEnd = -1000000000.0;

double endOf (const ClipInfo& c) { return c.start + c.duration; }

// File seconds per timeline second; 1 when either length is missing.
double rateOf (const ClipInfo& c)
{
    return (c.durationInFile > 0 && c.duration > 0) ? c.durationInFile / c.duration : 1.0;
}

// p is the clip just before c in start order, the last member of the open group.
bool continues (const ClipInfo& p, const ClipInfo& c)
{
    return std::abs (c.start - endOf (p)) < joinTolerance
        && sameFile (c.file, p.file)
        && std::abs (c.offset - (p.offset + p.durationInFile)) < joinTolerance
        && std::abs (rateOf (p) - rateOf (c)) < rateTolerance;
}

// A run of clips that continue one another. Its members are the clips [first, first + count) of
// the sorted copy; the merged record is the first member with the summed durations.
struct Group
{
    std::size_t first = 0;
    std::size_t count = 0;
    ClipInfo merged;
    bool joinedBefore = false;
    bool joinedAfter = false;
};

LaidOutClip laidOut (const ClipInfo& c)
{
    LaidOutClip l;
    static_cast<ClipInfo&> (l) = c;
    return l;
}
}

ClipLayout layoutClips (std::vector<ClipInfo> clips,
                        const ClipLayoutSettings& settings,
                        const std::function<double (const juce::File&)>& /*fileLength*/)
{
    ClipLayout layout;
    if (clips.empty())
        return layout;

    std::sort (clips.begin(), clips.end(),
               [] (const ClipInfo& a, const ClipInfo& b) { return a.start < b.start; });

    std::vector<Group> groups;
    for (std::size_t i = 0; i < clips.size(); ++i)
    {
        const auto& clip = clips[i];
        if (i > 0 && continues (clips[i - 1], clip))
        {
            auto& g = groups.back();
            g.merged.duration += clip.duration;
            g.merged.durationInFile += clip.durationInFile;
            ++g.count;
            continue;
        }

        Group g;
        g.first = i;
        g.count = 1;
        g.merged = clip;
        groups.push_back (std::move (g));
    }

    // Groups that touch (or overlap by less than the tolerance) fade into each other with the
    // quarter-sine shape instead of the linear one.
    for (size_t k = 0; k + 1 < groups.size(); ++k)
    {
        if (std::abs (groups[k + 1].merged.start - endOf (groups[k].merged)) < joinTolerance)
        {
            groups[k].joinedAfter = true;
            groups[k + 1].joinedBefore = true;
        }
    }

    layout.regions.reserve (groups.size());
    layout.pieces.reserve (clips.size());
    double previousEnd = noPreviousEnd;
    for (const auto& g : groups)
    {
        const auto& m = g.merged;
        const double rate = rateOf (m);

        // The pre-roll never reaches before timeline 0, before the file's first sample, or back
        // over the previous group.
        const double gap = m.start - previousEnd;
        const double lead = std::max (0.0, std::min ({ settings.maxPreRoll, m.start, m.offset / rate, gap }));
        previousEnd = endOf (m);

        const double fade = std::min (0.25 * m.duration, settings.microFade);

        auto region = laidOut (m);
        region.start = m.start - lead;
        region.offset = m.offset - lead * rate;
        region.duration = m.duration + lead;
        region.durationInFile = m.durationInFile + lead * rate;
        region.lane = 0;
        region.fadeIn = fade;
        region.fadeOut = fade;
        region.joinedBefore = g.joinedBefore;
        region.joinedAfter = g.joinedAfter;

        for (std::size_t i = 0; i < g.count; ++i)
        {
            auto piece = laidOut (clips[g.first + i]);
            piece.lane = 0;
            if (i == 0)
            {
                piece.fadeIn = region.fadeIn;
                piece.joinedBefore = region.joinedBefore;
            }
            if (i + 1 == g.count)
            {
                piece.fadeOut = region.fadeOut;
                piece.joinedAfter = region.joinedAfter;
            }
            layout.pieces.push_back (std::move (piece));
        }

        layout.regions.push_back (std::move (region));
    }

    return layout;
}
}
