#pragma once

// The reference ARA plug-in's model: the framework's ARA model objects, each with what this plug-in
// keeps on top of the host's properties. An audio source keeps a note (its archived state) and its
// analysis; an audio modification keeps its edit (gain and polarity); a playback region keeps a copy
// of its timing that the renderers read, and how often the host changed its properties.
//
// What a renderer reads on the audio thread (edits and region timing) changes only under the
// document controller's model lock; everything else belongs to the host's thread that drives the
// document.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <string>

namespace velk::ara::reference
{
// Variants of the plug-in's ARA side, for the failure paths of a host.
struct Options
{
    bool acceptsTimeStretch = true;
    bool offersEditorView = true;
    bool refusePlaybackRole = false;
    bool failArchiveStore = false;
};

struct Edit
{
    float gain = 1.0f;
    bool inverted = false;

    float factor() const noexcept { return inverted ? -gain : gain; }
    bool operator== (const Edit& other) const noexcept { return gain == other.gain && inverted == other.inverted; }
};

class ReferenceAudioSource final : public juce::ARAAudioSource
{
public:
    using juce::ARAAudioSource::ARAAudioSource;

    std::string note;

    // Written by the analysis thread, read anywhere.
    std::atomic<bool> analysed { false };
    std::atomic<float> peak { 0.0f };

    // Progress not yet reported to the host: set by the analysis thread, taken at the host's next
    // notifyModelUpdates.
    std::atomic<bool> startedToReport { false }, completedToReport { false };
};

class ReferenceAudioModification final : public juce::ARAAudioModification
{
public:
    using juce::ARAAudioModification::ARAAudioModification;

    Edit edit; // under the model lock
};

// The part of a region's properties that rendering needs, copied while the model lock is held.
struct RegionTiming
{
    double startInModificationTime = 0, durationInModificationTime = 0;
    double startInPlaybackTime = 0, durationInPlaybackTime = 0;
    bool timeStretch = false;
};

class ReferencePlaybackRegion final : public juce::ARAPlaybackRegion
{
public:
    using juce::ARAPlaybackRegion::ARAPlaybackRegion;

    RegionTiming timing; // under the model lock
    int propertyUpdates = 0;
};
}
