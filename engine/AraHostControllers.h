#pragma once

#include <juce_core/juce_core.h>

namespace durovizi
{
// Appends one line to the engine log, Library/Logs/Velk/Velk.log in the user's home folder. Callable
// from any thread; the first call creates the logger. Not for the audio thread: every line opens,
// appends to and closes the file.
void log (const juce::String& text);
}
