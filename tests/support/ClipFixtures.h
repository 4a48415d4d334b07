#pragma once

// Clip records for the tests and benchmarks of programs that link the engine: one builder, so that
// every table of clips reads the same way and a new field of the record is set in one place.

#include "LiveClips.h"

namespace velk::test
{
// A clip of `file` at `start` timeline seconds that plays durationInFile file seconds from offset
// during duration timeline seconds (equal durations: unstretched).
inline ClipInfo makeClip (const juce::String& id, const juce::File& file, double start, double offset, double duration,
                          double durationInFile, double gainDb = 0)
{
    ClipInfo c;
    c.id = id;
    c.file = file;
    c.start = start;
    c.offset = offset;
    c.duration = duration;
    c.durationInFile = durationInFile;
    c.gainDb = gainDb;
    return c;
}
}
