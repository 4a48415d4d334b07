#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Text from outside the program (datagrams, settings files, the DAW's preference files) reaches the
// framework's strings and parsers only through these guards. The framework trusts its input in
// three ways that bad input turns into crashes: its strings assume valid UTF-8 (a stray lead byte
// makes iteration run past the end of the text), its JSON and XML parsers recurse once per nesting
// level, and its JSON parser accumulates a number's integer part in a signed 64-bit integer and
// its exponent in a 32-bit one without an overflow check. Files written whole go through one writer
// here as well, beside the bounded reader: the framework's replace operations ignore failed writes.
namespace velk::text
{
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool isValidUtf8 (const void* data, std::size_t size) noexcept;

// The bytes as a string; an empty string when they are not UTF-8.
juce::String decodeUtf8 (const void* data, std::size_t size);

// True when the file is a regular file once links are followed: not missing, not a FIFO, a device
// or a folder. Looks at the file without opening it.
bool isRegularFile (const juce::File& file);

// A stream of a regular file (as isRegularFile tells it), opened for reading without ever waiting:
// null for anything else, also when the path turns into a FIFO or a device between the look and the
// open. For readers that open files named from outside (the framework's own file stream opens a
// FIFO, and waits for its writer forever).
std::unique_ptr<juce::InputStream> openRegularFile (const juce::File& file);

// Reads a whole file's bytes. False, with bytes left empty, when the file is missing, unreadable,
// not a regular file (isRegularFile) or larger than maxBytes. It never waits for a FIFO's writer
// and never reads more than maxBytes + 1 bytes, even from a file that grows while it is read.
bool readFileBytes (const juce::File& file, juce::MemoryBlock& bytes, juce::int64 maxBytes);

// Reads a whole file as UTF-8 text (a leading byte-order mark is dropped), through readFileBytes.
// False, with text left empty, when readFileBytes fails or the bytes are not UTF-8.
bool readTextFile (const juce::File& file, juce::String& text, juce::int64 maxBytes);

// The text with its control characters (C0, DEL and C1) written as escapes: line feed "\n", carriage
// return "\r", tab "\t", the others "\u" and four hexadecimal digits. For logs, whose messages carry
// names from elsewhere: a line end in one would start a line that passes for one of the log's own.
juce::String escapeControlCharacters (const juce::String& text);

// Replaces a file with the given bytes as a whole: they go into a new hidden file in the same folder,
// every write and the flush to the disk are checked, and only then is it renamed over the target.
// False when anything failed (a full disk, no room left under a quota or size limit, a folder that
// cannot be written, a missing folder); the target is then untouched and no temporary file is left.
// The framework's replace operations ignore the result of their writes and would move a cut or
// empty file over the target and report success. No bytes give an empty file, not a deleted one.
// An existing target's permissions are kept.
bool writeFileBytes (const juce::File& file, const void* data, std::size_t size);

// writeFileBytes with the text as UTF-8, without byte-order mark and with line ends as they are.
bool writeTextFile (const juce::File& file, const juce::String& text);

// Appends the bytes to a regular file (as isRegularFile tells it) with one write at its end, or
// creates the file (mode 0644) when nothing at all is at its place. False, with nothing written,
// for anything else: a FIFO (whose open would wait for a reader), a device, a folder, a link that
// leads to none of these or to nowhere (which would create a file wherever it points). Never
// waits. For files that others write beside this program and that nothing here reads back (logs).
// When sizeAfter is given, it receives the file's size after a successful write (a log that keeps to
// a limit cuts itself when it grows past it).
bool appendToRegularFile (const juce::File& file, const void* data, std::size_t size,
                          juce::int64* sizeAfter = nullptr);

// Numbers in text from outside (attributes of a saved state, values of a datagram given as text).
// The framework's text-to-number reading sums an exponent's digits in an int without an overflow
// check, so "1e9999999999" is undefined behaviour inside it; every such number is read here instead.
// The text is read as the framework reads it where that is defined: white space first, a sign, the
// words "nan" and "inf" in any letter case, digits with at most one point, an exponent, and whatever
// follows the number ignored ("-6.02 dB" reads as -6.02). A value beyond the range of double reads
// as an infinity, one below its smallest as zero. No number (nothing but white space, a sign alone,
// a word), more than maxNumberDigits digits, or an exponent of more than maxNumberExponentDigits
// digits after its leading zeros: no value, which the caller takes as missing. Real writers (the
// framework's and Python's shortest round-trip forms) stay far inside both limits.
constexpr int maxNumberDigits = 100;
constexpr int maxNumberExponentDigits = 5;
std::optional<double> readNumber (const juce::String& text);

// A number in a value of a parsed document: numbers and booleans as they are, text through the text
// reader above; anything else (missing, an array, an object) is no value.
std::optional<double> readNumber (const juce::var& value);

// A yes-or-no value of a parsed document: a boolean or number as the framework converts it. Text is
// read as the framework reads it: true when, after white space and one optional sign, it begins
// with a whole number that is not zero ("7 tracks", "+1", "1e-5" and "-3" are true; "0.5", "-0" and
// "0x10" are false), or when it says "true" or "yes" in any letter case with white space around it.
// It differs from the framework on purpose where the framework's reading depends on more than the
// text. The framework reads the number with the C library's atoi, whose result beyond the range of
// int is undefined (glibc keeps its low 32 bits, so "4294967296" is false to it): any number that
// is not zero is true here. White space is ASCII white space only and letters are compared as
// ASCII: the framework's white space beyond ASCII follows the locale, and the same text would read
// one way under one user's locale and another way under another's.
bool readFlag (const juce::var& value);

// JSON limits: real documents of this system stay far inside them.
constexpr int maxJsonDepth = 32;
constexpr int maxJsonIntegerDigits = 18;    // before '.', 'e' or 'E': a signed 64-bit sum
constexpr int maxJsonExponentDigits = 9;    // after the exponent's leading zeros: a 32-bit sum

// Parses a JSON text; a void var when it is not JSON, nests deeper than maxJsonDepth or holds a
// number whose integer part or exponent has more digits than the limits above. Fractions may be
// of any length. The text is first read as the framework's parser will read it (strings in either
// quote kind, escapes in each), and refused when it cannot be read the same way: what the parser
// reads past the outer object or array is not read, and is not looked at either.
juce::var parseJson (const juce::String& text);

// The depth of nested elements in XML text, counting only elements for which counts (name, length)
// is true. Comments, CDATA sections, processing instructions and declarations are skipped so that
// they cannot hide tags. Returns a value above maxDepth as soon as the limit is passed, or -1 when
// the text ends inside markup, holds a '<' inside a tag outside its quoted values, or opens more
// than maxElements elements.
int xmlNestingDepth (const char* text, std::size_t size,
                     const std::function<bool (const char* name, std::size_t length)>& counts,
                     int maxDepth, std::uint64_t maxElements);

// Parses an XML document whose elements nest at most maxDepth deep and that holds no document type
// declaration and no entity declaration anywhere (in any letter case); null otherwise. The
// framework expands entities recursively without limit, so an entity that refers to itself
// exhausts the stack; no document of this system or of the DAW's preferences has a DTD. The text
// is first read as the framework's reader will read it, and refused when it cannot be read the same
// way: comments or processing instructions inside a tag, processing instructions inside the outer
// element, references other than the five predefined ones and whole numeric ones, names beyond
// ASCII, text that is not UTF-8.
constexpr int maxXmlDepth = 64;
std::unique_ptr<juce::XmlElement> parseXml (const juce::String& text);
}
