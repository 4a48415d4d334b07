#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace velk::test
{
// The whole of an audio file in any format that the framework reads, as floats: what a reader of
// the file gives is the reference for sample-exact comparisons. Empty when the file cannot be read.
// Also for programs outside the tests (the main job): it needs nothing of the test framework.
juce::AudioBuffer<float> readWav (const juce::File& file);
}
