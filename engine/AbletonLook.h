#pragma once

#include <juce_graphics/juce_graphics.h>

// The engine's visual vocabulary: the palette and the fonts of its window. The same colours are the
// companion program's settings page, so the engine's window and the program look alike.
namespace durovizi::look
{
const juce::Colour background { 0xffa5a5a5 }; // the editor's background and the notice bar
const juce::Colour text { 0xff2b2b2b };       // the centre text and the notice text
const juce::Colour rule { 0xff6e6e6e };
const juce::Colour hint { 0xff7a7a7a };
const juce::Colour buttonFace { 0xffcfcfcf };
const juce::Colour border { 0xff4f4f4f };
const juce::Colour accent { 0xfffeb902 };
const juce::Colour infoYellow { 0xfff4bc41 }; // the notice bar's circle
const juce::Colour infoGlyph { 0xff3d3d3d };  // the information mark in that circle

// Work Sans Medium, or SemiBold, at a height of size pixels (the framework's font height, not a
// point size), slightly tightened. The embedded font files are parsed once per loaded copy of the
// engine code; any thread may call this.
juce::Font font (float size, bool semiBold);
}
