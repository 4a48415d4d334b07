#pragma once

#include <juce_core/juce_core.h>

// Property lists (Info.plist, login-agent files) as the framework's dynamic values:
//   dictionary -> juce::DynamicObject (keys in file order), array -> juce::Array<var>,
//   string -> juce::String, integer -> juce::int64 (int when it fits), real -> double,
//   boolean -> bool, data -> juce::MemoryBlock, date -> juce::String in ISO 8601 form.
// Writing maps back the same way, so a value read and written keeps its type (dates excepted: they
// are written back as strings). Empty keys map to the null juce::Identifier.
// Input that could exhaust the stack or memory of the parser is treated as unreadable: containers
// nested deeper than 64 levels, more than 200000 values (binary lists count shared objects once per
// reference), files above 8 MB, and anything but regular files. Strings must be valid UTF-8.
namespace velk::plist
{
// Reads an XML or binary property list. Returns a void var when the file is missing, unreadable or
// not a property list.
juce::var read (const juce::File& file);

// Parses property-list bytes held in memory (XML or binary); void when they are not one.
juce::var parse (const juce::MemoryBlock& bytes);

// Writes value as an XML property list, replacing the file. False when the value cannot be
// represented or the file cannot be written. A string or key holding a character that XML 1.0
// cannot carry (controls other than tab, line feed and carriage return; U+FFFE, U+FFFF) cannot be
// represented: standard readers reject such a file, even with the character escaped.
bool writeXml (const juce::File& file, const juce::var& value);

// Whether XML 1.0 can carry every character of the text.
bool isXmlText (const juce::String& text);

// The text without the characters that XML 1.0 cannot carry, for texts from elsewhere that go into
// a property list written here.
juce::String withoutNonXmlCharacters (const juce::String& text);
}
