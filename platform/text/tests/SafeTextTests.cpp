#include "SafeText.h"
#include "SystemCallWatch.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using velk::test::describe;

namespace
{
using namespace velk::text;

TEST (SafeText, Utf8)
{
    struct Case { std::string bytes; bool valid; };
    const Case cases[] = {
        { "plain ascii", true },
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", true },
        { std::string ("nul\0inside", 10), true },
        { "\xc3\x28", false },           // lead byte without its continuation
        { "\xc0\xaf", false },           // overlong
        { "\xe0\x80\xaf", false },       // overlong, three bytes
        { "\xed\xa0\x80", false },       // surrogate
        { "\xf4\x90\x80\x80", false },   // above U+10FFFF
        { "ok\xe2\x82", false },         // cut off at the end
        { "\xff", false },
        { "\x80", false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (isValidUtf8 (c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
        EXPECT_EQ (decodeUtf8 (c.bytes.data(), c.bytes.size()).isEmpty(), ! c.valid) << c.bytes;
    }
}

TEST (SafeText, ReadTextFile)
{
    velk::test::TempFolder folder;
    const auto write = [&] (const char* name, const std::string& bytes) {
        const auto f = folder / name;
        if (bytes.empty())
            f.create();   // the framework deletes a file that is replaced with no data
        else
            f.replaceWithData (bytes.data(), bytes.size());
        return f;
    };

    juce::String text;
    EXPECT_TRUE (readTextFile (write ("bom.txt", "\xef\xbb\xbfhola \xc3\xa9"), text, 100));
    EXPECT_EQ (text, juce::String (juce::CharPointer_UTF8 ("hola \xc3\xa9")));
    EXPECT_TRUE (readTextFile (write ("empty.txt", ""), text, 100));
    EXPECT_TRUE (text.isEmpty());

    EXPECT_FALSE (readTextFile (write ("latin1.txt", "caf\xe9"), text, 100));
    EXPECT_TRUE (text.isEmpty());
    EXPECT_FALSE (readTextFile (write ("big.txt", std::string (101, 'a')), text, 100));
    EXPECT_FALSE (readTextFile (folder / "missing.txt", text, 100));
    EXPECT_FALSE (readTextFile (folder.get(), text, 100));
    EXPECT_TRUE (readTextFile (write ("full.txt", std::string (100, 'a')), text, 100));
}

// Only regular files are read, links followed: the rest is refused at once, without waiting for a
// FIFO's writer or reading a device that never ends.
TEST (SafeText, ReadsOnlyRegularFiles)
{
    using velk::test::SpecialFile;
    velk::test::TempFolder folder;
    const SpecialFile kinds[] = { SpecialFile::fifo, SpecialFile::linkToZero, SpecialFile::linkToNull, SpecialFile::folder };

    for (const auto kind : kinds)
    {
        const auto file = folder / "settings.json";
        ASSERT_TRUE (velk::test::makeSpecialFile (file, kind)) << describe (kind);

        bool read = true, readBytes = true, regular = true, opened = true;
        juce::MemoryBlock bytes;
        juce::String text;
        EXPECT_TRUE (velk::test::returnsWithin (5000, [&] {
            read = readTextFile (file, text, 1024 * 1024);
            readBytes = readFileBytes (file, bytes, 1024 * 1024);
            regular = isRegularFile (file);
            opened = openRegularFile (file) != nullptr;
        }, { file })) << describe (kind) << " blocked the reader or threw";

        EXPECT_FALSE (read) << describe (kind);
        EXPECT_FALSE (readBytes) << describe (kind);
        EXPECT_EQ (bytes.getSize(), 0u) << describe (kind);
        EXPECT_FALSE (regular) << describe (kind);
        EXPECT_FALSE (opened) << describe (kind);
    }

    EXPECT_FALSE (isRegularFile (folder / "missing.json"));
    EXPECT_EQ (openRegularFile (folder / "missing.json"), nullptr);
    EXPECT_FALSE (isRegularFile (juce::File()));

    // A link to a regular file is that file.
    const auto target = folder / "real.json";
    ASSERT_TRUE (target.replaceWithText ("{}"));
    const auto link = folder / "link.json";
    ASSERT_TRUE (target.createSymbolicLink (link, true));
    juce::String text;
    EXPECT_TRUE (readTextFile (link, text, 10));
    EXPECT_EQ (text, "{}");
    EXPECT_TRUE (isRegularFile (link));
}

// The stream of a regular file reads it as the framework's file stream would: by position, to its
// end, from any point set before, with the file's current length.
TEST (SafeText, RegularFileStreamReadsByPosition)
{
    velk::test::TempFolder folder;
    const auto file = folder / "data.bin";
    ASSERT_TRUE (file.replaceWithText ("0123456789"));

    auto stream = openRegularFile (file);
    ASSERT_NE (stream, nullptr);
    EXPECT_EQ (stream->getTotalLength(), 10);
    char buffer[16] = {};
    EXPECT_EQ (stream->read (buffer, 4), 4);
    EXPECT_EQ (std::string (buffer, 4), "0123");
    EXPECT_EQ (stream->getPosition(), 4);
    EXPECT_TRUE (stream->setPosition (7));
    EXPECT_EQ (stream->read (buffer, 16), 3);
    EXPECT_EQ (std::string (buffer, 3), "789");
    EXPECT_TRUE (stream->isExhausted());
    EXPECT_EQ (stream->read (buffer, 16), 0);
    EXPECT_FALSE (stream->setPosition (-1));
    EXPECT_TRUE (stream->setPosition (0));
    EXPECT_FALSE (stream->isExhausted());
    EXPECT_EQ (stream->readEntireStreamAsString(), "0123456789");

    // A file that grows while open reads on, as the framework's stream does.
    ASSERT_TRUE (file.appendText ("ab"));
    EXPECT_EQ (stream->getTotalLength(), 12);
    EXPECT_EQ (stream->read (buffer, 16), 2);
}

// A file is replaced whole or not at all. A file-size limit makes the writes fail for real, as on
// a full disk: from the first byte past the limit on, and with a short write first when a write
// straddles it. The old file then stays as it was, and no temporary file is left beside it.
TEST (SafeText, WriteFileBytesReplacesWholeOrNotAtAll)
{
    constexpr juce::int64 limit = 4096;
    const std::string old = "the earlier content";

    struct Case { const char* name; std::size_t size; bool written; };
    const Case cases[] = {
        { "small", 100, true },
        { "up to the limit", (std::size_t) limit, true },
        { "one byte past the limit", (std::size_t) limit + 1, false },
        { "far past the limit", 1024 * 1024, false },
        { "nothing: an empty file, not a deleted one", 0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        velk::test::TempFolder folder;
        const auto file = folder / "state.bin";
        ASSERT_TRUE (writeFileBytes (file, old.data(), old.size()));
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0640), 0);

        std::string content (c.size, 'x');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = (char) ('a' + i % 26);

        bool written = false;
        {
            velk::test::FileSizeLimit full (limit);
            written = writeFileBytes (file, content.data(), content.size());
        }
        EXPECT_EQ (written, c.written);

        juce::MemoryBlock now;
        ASSERT_TRUE (readFileBytes (file, now, 2 * 1024 * 1024));
        const auto& expected = c.written ? content : old;
        EXPECT_TRUE (now.getSize() == expected.size() && now.toString().toStdString() == expected)
            << now.getSize() << " bytes, not the " << (c.written ? "new" : "old") << " content";
        EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
        EXPECT_EQ (folder.get().findChildFiles (juce::File::findFilesAndDirectories, false, ".*").size(), 0) << "a temporary file was left";

        struct stat status {};
        ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &status), 0);
        EXPECT_EQ (status.st_mode & 0777, 0640u) << "the permissions were not kept";
    }

    // Places where nothing can be written: a missing folder, a folder in the target's place.
    velk::test::TempFolder folder;
    EXPECT_FALSE (writeTextFile (folder / "missing/state.bin", "x"));
    EXPECT_FALSE ((folder / "missing").exists());
    ASSERT_TRUE ((folder / "taken").createDirectory());
    EXPECT_FALSE (writeTextFile (folder / "taken", "x"));
    EXPECT_TRUE ((folder / "taken").isDirectory());
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);

    // Text goes in as UTF-8, without a byte-order mark.
    EXPECT_TRUE (writeTextFile (folder / "text.txt", juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9\r\n"))));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (readFileBytes (folder / "text.txt", bytes, 100));
    EXPECT_EQ (bytes, juce::MemoryBlock ("caf\xc3\xa9\r\n", 7));
}

// A disk can refuse the data only when it is flushed, and a network file system may report a lost
// write only when the file is closed: the writer then reports failure and keeps the old file. The
// calls fail for real, inside the kernel's filter, without reaching a disk.
TEST (SafeText, WriteFileBytesReportsAFailedFlushOrClose)
{
    struct Case { const char* name; long call; };
    const Case cases[] = {
        { "fsync", SYS_fsync },
        { "close", SYS_close },
    };
    const std::string old = "the earlier content", content = "the new content";

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        velk::test::TempFolder folder;
        const auto file = folder / "settings.json";
        ASSERT_TRUE (writeFileBytes (file, old.data(), old.size()));

        bool written = true;
        int failed = 0;
        ASSERT_TRUE (velk::test::runOnWatchedThread ([&] {
            failed = velk::test::failingSystemCall (c.call, EIO, [&] { written = writeFileBytes (file, content.data(), content.size()); });
        }));

        EXPECT_GE (failed, 1) << "the writer never made the call";
        EXPECT_FALSE (written);
        juce::MemoryBlock now;
        ASSERT_TRUE (readFileBytes (file, now, 1024));
        EXPECT_EQ (now.toString().toStdString(), old);
        EXPECT_EQ (folder.get().findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 1) << "a temporary file was left";

        // Once the calls succeed again, the same write goes through.
        EXPECT_TRUE (writeFileBytes (file, content.data(), content.size()));
    }
}

// What is opened is checked again: the path may turn into something else between the look and the
// open. The look here sees the regular file; the filter swaps the path right before the open.
TEST (SafeText, OpenChecksWhatItOpened)
{
    using velk::test::SpecialFile;
    const SpecialFile kinds[] = { SpecialFile::fifo, SpecialFile::linkToZero, SpecialFile::folder };

    struct Reader { const char* name; std::function<bool (const juce::File&)> read; };
    const Reader readers[] = {
        { "openRegularFile", [] (const juce::File& f) { return openRegularFile (f) != nullptr; } },
        { "readFileBytes", [] (const juce::File& f) { juce::MemoryBlock bytes; return readFileBytes (f, bytes, 1024); } },
    };

    for (const auto kind : kinds)
    {
        for (const auto& reader : readers)
        {
            SCOPED_TRACE (std::string (describe (kind)) + ", " + reader.name);
            velk::test::TempFolder folder;
            const auto file = folder / "settings.json";
            const auto other = folder / "other";
            ASSERT_TRUE (file.replaceWithText ("{}"));
            ASSERT_TRUE (velk::test::makeSpecialFile (other, kind));

            // Prepared here: the swap runs while the reader's thread waits inside its open.
            const std::string path = file.getFullPathName().toStdString(), otherPath = other.getFullPathName().toStdString();
            const std::function<void()> swap = [&] { ::unlink (path.c_str()); ::rename (otherPath.c_str(), path.c_str()); };

            bool swapped = false, read = true;
            ASSERT_TRUE (velk::test::runOnWatchedThread ([&] {
                swapped = velk::test::changeBeforeSystemCall (SYS_openat, swap, [&] { read = reader.read (file); });
            }));

            ASSERT_TRUE (swapped) << "the reader never opened the path";
            EXPECT_FALSE (other.exists()) << "the swap did not happen";
            EXPECT_FALSE (read) << "what was opened is no regular file";
        }
    }
}

// An append goes only to a regular file, or makes one where nothing at all is: a FIFO, a device, a
// folder or a link to nowhere is refused at once and left as it was, and nothing waits for a reader.
TEST (SafeText, AppendsOnlyToRegularFiles)
{
    using velk::test::SpecialFile;
    velk::test::TempFolder folder;

    const auto log = folder / "app.log";
    EXPECT_TRUE (appendToRegularFile (log, "one\r\n", 5));
    EXPECT_TRUE (appendToRegularFile (log, "two\r\n", 5));
    EXPECT_TRUE (appendToRegularFile (log, "", 0));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (readFileBytes (log, bytes, 100));
    EXPECT_EQ (bytes, juce::MemoryBlock ("one\r\ntwo\r\n", 10));

    // Through a link, the file it leads to.
    const auto link = folder / "link.log";
    ASSERT_TRUE (log.createSymbolicLink (link, true));
    EXPECT_TRUE (appendToRegularFile (link, "three\r\n", 7));
    ASSERT_TRUE (readFileBytes (log, bytes, 100));
    EXPECT_EQ (bytes.getSize(), 17u);
    EXPECT_TRUE (link.isSymbolicLink());

    for (const auto kind : { SpecialFile::fifo, SpecialFile::linkToZero, SpecialFile::linkToNull, SpecialFile::folder })
    {
        const auto file = folder / "special.log";
        ASSERT_TRUE (velk::test::makeSpecialFile (file, kind)) << describe (kind);

        bool appended = true;
        EXPECT_TRUE (velk::test::returnsWithin (5000, [&] { appended = appendToRegularFile (file, "x", 1); }, { file }))
            << describe (kind) << " held the writer";
        EXPECT_FALSE (appended) << describe (kind);
        EXPECT_FALSE (isRegularFile (file)) << describe (kind);
    }

    const auto nowhere = folder / "nowhere.log";
    ASSERT_TRUE ((folder / "missing/target.log").createSymbolicLink (nowhere, true));
    EXPECT_FALSE (appendToRegularFile (nowhere, "x", 1));
    ASSERT_TRUE ((folder / "missing").createDirectory());
    EXPECT_FALSE (appendToRegularFile (nowhere, "x", 1));
    EXPECT_FALSE ((folder / "missing/target.log").exists()) << "a file was made where the link points";

    EXPECT_FALSE (appendToRegularFile (folder / "no folder/app.log", "x", 1));
}

TEST (SafeText, JsonWithinLimits)
{
    const auto nested = [] (int depth) { return std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']'); };

    EXPECT_TRUE (parseJson (nested (maxJsonDepth)).isArray());
    EXPECT_TRUE (parseJson (nested (maxJsonDepth + 1)).isVoid());
    EXPECT_TRUE (parseJson (juce::String::repeatedString ("{\"a\":", 100000)).isVoid());
    EXPECT_TRUE (parseJson ("{\"s\": \"" + juce::String::repeatedString ("[", 1000) + "\"}").isObject());
    EXPECT_TRUE (parseJson ("{broken").isVoid());
}

// Only the parts of a number that the framework sums in fixed-width integers are bounded: the
// integer part (64-bit) and the exponent's digits after its leading zeros (32-bit). A fraction may
// be as long as a writer makes it; the texts marked so are what Python's json.dumps writes.
TEST (SafeText, JsonNumbersAreBoundedWhereTheParserOverflows)
{
    struct Case { const char* number; bool accepted; double value; };
    const auto inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        { "0.0022675736961451248", true, 100.0 / 44100.0 },        // json.dumps, 19 fraction digits
        { "0.0020833333333333333", true, 100.0 / 48000.0 },        // json.dumps
        { "0.0010416666666666667", true, 100.0 / 96000.0 },        // json.dumps
        { "0.00022675736961451248", true, 10.0 / 44100.0 },        // json.dumps, 20 fraction digits
        { "2.2675736961451248e-05", true, 1.0 / 44100.0 },         // json.dumps
        { "48695.77448979592", true, 2147483655.0 / 44100.0 },     // json.dumps
        { "1e+22", true, 1.0e22 },                                 // json.dumps
        { "-0.1000000000000000000000000000000000000000000000000001", true, -0.1 },
        { "999999999999999999.5", true, 999999999999999999.5 },
        { "999999999999999999", true, 999999999999999999.0 },
        { "1e-000000000000000000000000000005", true, 1.0e-5 },     // leading zeros of an exponent
        { "1e999999999", true, inf },
        { "2.5E-999999999", true, 0.0 },
        { "9999999999999999999", false, 0 },                       // 19 integer digits
        { "-1234567890123456789.5", false, 0 },
        { "1234567890123456789e0", false, 0 },
        { "1e9999999999", false, 0 },                              // 10 exponent digits
        { "1.5E-1000000000", false, 0 },
    };

    for (const auto& c : cases)
    {
        const auto parsed = parseJson (juce::String ("{\"n\": ") + c.number + "}");
        if (parsed.isObject() != c.accepted)
        {
            ADD_FAILURE() << c.number << (c.accepted ? " was refused" : " was let through");
            continue;
        }

        // The framework's double reader keeps 18 digits counting the zeros after the point, so a
        // small value may come back a few units in the last place off.
        if (c.accepted && std::isfinite (c.value))
        {
            EXPECT_NEAR ((double) parsed["n"], c.value, std::abs (c.value) * 1.0e-14) << c.number;
        }
        else if (c.accepted)
        {
            EXPECT_EQ ((double) parsed["n"], c.value) << c.number;
        }
    }

    EXPECT_EQ ((juce::int64) parseJson ("[999999999999999999]")[0], 999999999999999999LL);
    EXPECT_TRUE (parseJson ("[\"12345678901234567890123\", 0.5]").isArray()) << "digits in strings are text";
}

// Numbers in text are read as the framework reads them where its reading is defined, from what real
// writers write, and bounded where it is not: the framework sums an exponent's digits in an int.
TEST (SafeText, NumbersInTextAreReadWithinBounds)
{
    const auto inf = std::numeric_limits<double>::infinity();
    const auto none = std::optional<double>();
    const auto written = [] (double value)   // as the framework writes a state attribute
    {
        juce::XmlElement e ("CLIP");
        e.setAttribute ("start", value);
        return e.getStringAttribute ("start");
    };
    struct Case { juce::String text; std::optional<double> value; };
    const Case cases[] = {
        // The framework's writer of state attributes, and what Python's json.dumps writes for floats.
        { written (0.1 + 0.2), 0.1 + 0.2 },
        { written (-1.0 / 3.0), -1.0 / 3.0 },
        { written (-1.0e300), -1.0e300 },
        { written (1.0e-7 / 3.0), 1.0e-7 / 3.0 },
        { "-100.0", -100.0 },
        { "0.0022675736961451248", 100.0 / 44100.0 },
        { "2.2675736961451248e-05", 1.0 / 44100.0 },
        { "1e+22", 1.0e22 },
        { "-1e-300", -1.0e-300 },
        { "1.7976931348623157e+308", std::numeric_limits<double>::max() },
        { "5e-324", std::numeric_limits<double>::denorm_min() },
        // The framework's reading: white space, sign, words, and the rest of the text ignored.
        { "  -6.02 dB", -6.02 },
        { "\t+3 tracks", 3.0 },
        { ".25", 0.25 },
        { "2.", 2.0 },
        { "1.2.3", 1.2 },
        { "7e", 7.0 },
        { "7e+", 7.0 },
        { "7E-2x", 0.07 },
        { "-inf", -inf },
        { "Infinity", inf },
        { "1e400", inf },
        { "-0.00000000001e-400", -0.0 },
        { "1e-000000000000000000005", 1.0e-5 },     // an exponent's leading zeros are free
        { juce::String::repeatedString ("9", maxNumberDigits), 1.0e100 },
        // No number: missing.
        { "", none }, { "   ", none }, { "-", none }, { "+-5", none }, { ".", none }, { "e5", none },
        { "in", none }, { "loud", none }, { "0x10", 0.0 },
        // Beyond the bounds: missing, where the framework's reading is undefined behaviour.
        { "1e9999999999", none },
        { "-1E+9999999999", none },
        { "2.5e-9999999999", none },
        { "1e123456", none },
        { "1e12345", inf },
        { juce::String::repeatedString ("9", maxNumberDigits + 1), none },
        { "0." + juce::String::repeatedString ("0", maxNumberDigits), none },
    };

    for (const auto& c : cases)
    {
        const auto value = readNumber (c.text);
        ASSERT_EQ (value.has_value(), c.value.has_value()) << c.text;
        if (value)
        {
            if (*c.value == 0 || ! std::isfinite (*c.value))
                EXPECT_EQ (*value, *c.value) << c.text;
            else
                EXPECT_NEAR (*value, *c.value, std::abs (*c.value) * 1.0e-15) << c.text;
            EXPECT_EQ (std::signbit (*value), std::signbit (*c.value)) << c.text;
        }
    }
    EXPECT_TRUE (std::isnan (readNumber (juce::String ("NaN")).value_or (0.0)));

    // Values of a parsed document: numbers as they are, text through the text reader, the rest none.
    const auto doc = parseJson (R"({"n": 2.5, "i": 7, "b": true, "t": "1e9999999999", "u": " 4 ", "a": [1], "o": {}})");
    EXPECT_EQ (readNumber (doc["n"]), 2.5);
    EXPECT_EQ (readNumber (doc["i"]), 7.0);
    EXPECT_EQ (readNumber (doc["b"]), 1.0);
    EXPECT_EQ (readNumber (doc["t"]), none);
    EXPECT_EQ (readNumber (doc["u"]), 4.0);
    EXPECT_EQ (readNumber (doc["a"]), none);
    EXPECT_EQ (readNumber (doc["o"]), none);
    EXPECT_EQ (readNumber (doc["missing"]), none);

    struct Flag { juce::var value; bool expected; };
    const Flag flags[] = {
        { true, true }, { false, false }, { 1, true }, { 0, false }, { 0.5, true }, { juce::var(), false },
        { "true", true }, { " YES ", true }, { "1", true }, { "-2147483648", true }, { "0", false }, { "0.5", false },
        { "false", false }, { "no", false }, { "1e9999999999", true }, { "nan", false }, { "", false },
        // Text as the framework reads it as an int: a whole number that is not zero, whatever follows.
        { "1e-5", true }, { "5e-1", true }, { "-3", true }, { "  7 tracks", true }, { " 0001", true },
        { "-0", false }, { "00", false }, { "0x10", false }, { "- 1", false }, { "--1", false },
        { "+1", true }, { "+-1", false },
        { "4294967296", true },     // the framework's atoi keeps the low 32 bits, 0; the number is not zero
        // The words in any letter case, with white space around them and nothing else.
        { "TRUE", true }, { "Yes", true }, { "\t true \n", true }, { "truex", false }, { "yes!", false }, { "ye", false },
        { "true yes", false },
    };
    for (const auto& f : flags)
        EXPECT_EQ (readFlag (f.value), f.expected) << f.value.toString();
}

// Within the bounds the reader agrees with the framework's own reading on any text made of the
// characters of numbers: a text it finds no number in is one the framework reads as 0. Exponents
// stay short here, where the framework's reading is defined.
TEST (SafeText, NumbersAreReadAsTheFrameworkReadsThem)
{
    std::mt19937 rng (20261214);
    const char alphabet[] = "0123456789..eE+-- x";
    for (int round = 0; round < 200000; ++round)
    {
        std::string text;
        const int length = 1 + (int) (rng() % 24);
        for (int i = 0; i < length; ++i)
            text += alphabet[rng() % (sizeof (alphabet) - 1)];
        // No more than two exponent digits in a row after an 'e'.
        int run = 0;
        bool afterE = false;
        std::string bounded;
        for (const char ch : text)
        {
            afterE = ch == 'e' || ch == 'E' ? true : (ch == '+' || ch == '-') ? afterE : (std::isdigit ((unsigned char) ch) ? afterE : false);
            run = afterE && std::isdigit ((unsigned char) ch) ? run + 1 : 0;
            if (run <= 2)
                bounded += ch;
        }

        const juce::String s (bounded.c_str());
        const double framework = s.getDoubleValue();
        const auto ours = readNumber (s);
        if (! ours)
        {
            EXPECT_EQ (framework, 0.0) << bounded;
            continue;
        }
        if (*ours == 0 || framework == 0)
            EXPECT_EQ (*ours, framework) << bounded;
        else
            EXPECT_NEAR (*ours, framework, std::abs (framework) * 1.0e-15) << bounded;
    }
}

// Text reads as the same yes or no as the framework's own conversion, on any short text made of the
// characters of numbers and the words: at most eight pieces keep a run of digits far inside the
// framework's int, where its reading is defined.
TEST (SafeText, FlagsAreReadAsTheFrameworkReadsThem)
{
    std::mt19937 rng (20261215);
    const char* const pieces[] = { "0", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ".", "e", "E", "+", "-", "-",
                                   " ", "\t", "\n", "x", "true", "TRUE", "tRuE", "tru", "yes", "Yes", "yeS", "es" };
    for (int round = 0; round < 100000; ++round)
    {
        std::string text;
        const int length = 1 + (int) (rng() % 8);
        for (int i = 0; i < length; ++i)
            text += pieces[rng() % std::size (pieces)];

        const juce::String s (text.c_str());
        EXPECT_EQ (readFlag (s), (bool) juce::var (s)) << text;
    }
}

// The guard reads strings as the parser does, in both quote kinds and with escapes in each: a quote
// of the other kind inside a string, or an escaped one, must not make it take structure for text
// (the parser would recurse once per bracket, or overflow on a long number) or text for structure.
// Each text goes through the real parse path; what is accepted reads as the parser alone reads it.
TEST (SafeText, JsonGuardReadsStringsAsTheParserDoes)
{
    const auto nested = [] (int depth) { return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth); };
    const auto tooDeep = nested (maxJsonDepth + 1);

    struct Case { const char* name; juce::String text; bool parsed; };
    const Case cases[] = {
        // A double quote in single quotes hides what follows from a guard that knows one quote kind.
        { "a datagram: arrays nested 60,000 deep", R"({"type":"clips","track":"T","x":'"',"y":)" + nested (60000) + "}", false },
        { "a datagram: a 19-digit number", R"({"type":"clips","track":"T","x":'"',"n":9999999999999999999})", false },
        { "a datagram: a 10-digit exponent", R"({"type":"clips","track":"T","x":'"',"n":1e9999999999})", false },
        { "a settings file: arrays nested 500,000 deep", R"({"automatic":'"',"disabled":)" + nested (500000) + "}", false },
        { "a page event: arrays nested 60,000 deep", R"({"type":"page","detail":'"',"payload":)" + nested (60000) + "}", false },
        { "an escaped quote in single quotes", R"({"a":'\'"',"b":)" + tooDeep + "}", false },
        { "an escaped backslash before the closing quote", R"({"a":"\\","b":)" + tooDeep + "}", false },
        { "a unicode escape before the closing quote", R"({"a":"\u0022","b":)" + tooDeep + "}", false },
        { "a single quote in double quotes", R"({"a":"'","b":)" + tooDeep + "}", false },
        // The parser decodes an overlong form as the character itself: here a double quote.
        { "an overlong quote", juce::String::fromUTF8 ("[\"\xc0\xa2,") + tooDeep + ",\"]\"]", false },

        // The same strings, readable.
        { "single quotes holding double quotes", R"({"a":'"',"b":'x\'"y',"c":[1,"'"]})", true },
        { "escapes of every kind", R"(["\"\\\/\b\f\n\r\t\a\q\u00e9\u00E9\ud83c\udfb5", '\'\"'])", true },
        { "brackets in strings", R"({"s":"[[[[{{{{","t":'[[[[{{{{'})", true },
        { "a comma before the closing bracket, as the parser takes it", R"({"a":[1,2,],})", true },
        { "a minus, white space, digits", "[- 12, -0.5e-3]", true },
        { "text after the outer object, which the parser never reads", "{\"a\":1} '\"" + nested (60000), true },
        { "nothing", "", true },

        // Read by the parser in ways of its own, or not at all: refused.
        { "a minus before a string", R"([-"1"])", false },
        { "a minus before a bracket", "[-[]]", false },
        { "a minus before a comma, which the parser takes for a digit", "[-,1]", false },
        { "a unicode escape that is cut off", R"(["\u00e"])", false },
        { "a string that does not end", R"(["abc)", false },
        { "a name in single quotes", R"({'a':1})", false },
        { "an exponent without digits", "[1e]", false },
        { "white space beyond ASCII between values", juce::String (juce::CharPointer_UTF8 ("[1,\xc2\xa0" "2]")), false },
        { "a value that is not one", "[True]", false },
        { "a missing comma", "[1 2]", false },
        { "not an object or array", "\"x\"", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto parsed = parseJson (c.text);

        if (! c.parsed)
        {
            EXPECT_TRUE (parsed.isVoid()) << c.text.substring (0, 80);
            continue;
        }

        juce::var direct;
        ASSERT_TRUE (juce::JSON::parse (c.text, direct).wasOk());
        EXPECT_EQ (juce::JSON::toString (parsed, true), juce::JSON::toString (direct, true));
        EXPECT_EQ (parsed.isVoid(), c.text.isEmpty());
    }

    EXPECT_EQ (parseJson (R"({"a":'x\'"y'})")["a"].toString(), "x'\"y");
    EXPECT_EQ ((int) parseJson ("[- 12]")[0], -12);
}

// What the real peers write is read whole: the link module's compact UTF-8 (json.dumps with
// ensure_ascii=False), Python's default escapes and layout, the settings file as the installer
// writes it, and the framework's own writer in both layouts.
TEST (SafeText, JsonFromRealWritersIsRead)
{
    struct Case { const char* name; const char* text; };
    const Case cases[] = {
        { "json.dumps, compact, ensure_ascii=False",
          "{\"type\":\"clips\",\"track\":\"Caf\xc3\xa9 \xf0\x9f\x8e\xb5\",\"track_index\":2,\"tempo\":128.5,\"clips\":[{\"id\":\"11\","
          "\"file\":\"/sets/audio/drums.wav\",\"start\":8.0,\"end\":16.0,\"start_marker\":0.5,\"warping\":true,\"warp\":[[0.0,0.0],"
          "[2.0,4.0],[4.125,0.0022675736961451248]],\"gain_db\":\"0 dB\"},{\"id\":\"13\",\"file\":\"/sets/audio/tambor \xc3\xb1 "
          "\\\"2\\\"\\\\x \xf0\x9f\x8e\xb5.aif\",\"start\":20.0,\"end\":2.2675736961451248e-05,\"start_marker\":1e+22,\"warping\":false,"
          "\"warp\":[],\"gain_db\":\"-inf dB\"}]}" },
        { "json.dumps, default",
          R"({"type": "clips", "track": "Caf\u00e9 \ud83c\udfb5", "track_index": 2, "tempo": 128.5, "clips": [{"id": "11", )"
          R"("file": "/sets/audio/drums.wav", "start": 8.0, "end": 16.0, "start_marker": 0.5, "warping": true, "warp": [[0.0, 0.0], )"
          R"([2.0, 4.0], [4.125, 0.0022675736961451248]], "gain_db": "0 dB"}, {"id": "13", "file": "/sets/audio/tambor \u00f1 )"
          R"(\"2\"\\x \ud83c\udfb5.aif", "start": 20.0, "end": 2.2675736961451248e-05, "start_marker": 1e+22, "warping": false, )"
          R"("warp": [], "gain_db": "-inf dB"}]})" },
        { "json.dumps, indent=2",
          "{\n  \"type\": \"hello\",\n  \"id\": \"engine01\",\n  \"track\": \"Caf\\u00e9\",\n  \"index\": 3,\n  \"port\": 50123,\n"
          "  \"warp\": [\n    [\n      0.0,\n      2.2675736961451248e-05\n    ]\n  ],\n  \"none\": null\n}" },
        { "the installer's settings file",
          "{\r\n  \"automatic\": false,\r\n  \"disabled\": [\r\n    \"com.example.a\",\r\n    \"caf\xc3\xa9 \\\"q\\\" \\\\ \\u0001\\t\"\r\n  ]\r\n}" },
        { "the installer's settings file, nothing disabled", "{\r\n  \"automatic\": true,\r\n  \"disabled\": []\r\n}" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto text = juce::String::fromUTF8 (c.text);
        const auto parsed = parseJson (text);
        ASSERT_TRUE (parsed.isObject());
        EXPECT_EQ (juce::JSON::toString (parsed, true), juce::JSON::toString (juce::JSON::parse (text), true));
    }

    EXPECT_EQ (parseJson (juce::String::fromUTF8 (cases[0].text))["track"].toString(), juce::String::fromUTF8 ("Caf\xc3\xa9 \xf0\x9f\x8e\xb5"));

    // The framework's writer, in both layouts, with every kind of value it writes.
    auto* object = new juce::DynamicObject();
    juce::var value (object);
    object->setProperty ("text", juce::String::fromUTF8 ("q\"uote \\ / \x01 \n caf\xc3\xa9 \xf0\x9f\x8e\xb5 [{'"));
    object->setProperty ("int", 7);
    object->setProperty ("int64", (juce::int64) 999999999999999999LL);
    object->setProperty ("double", 100.0 / 44100.0);
    object->setProperty ("tiny", 1.0e-300);
    object->setProperty ("bool", true);
    object->setProperty ("none", juce::var());
    object->setProperty ("list", juce::Array<juce::var> { 1, "two", juce::Array<juce::var> { 3.5, juce::Array<juce::var>() } });

    for (const bool oneLine : { true, false })
    {
        const auto text = juce::JSON::toString (value, oneLine, 17);
        const auto parsed = parseJson (text);
        ASSERT_TRUE (parsed.isObject()) << text;
        EXPECT_EQ (juce::JSON::toString (parsed, true, 17), juce::JSON::toString (value, true, 17));
    }
}

TEST (SafeText, XmlDepthCannotBeHidden)
{
    const auto deep = [] (const juce::String& open, int depth) {
        return juce::String::repeatedString (open, depth) + juce::String::repeatedString ("</a>", depth);
    };

    EXPECT_NE (parseXml ("<?xml version=\"1.0\"?><!-- <a> --><a x='1'><b Value=\"v\"/><c/></a>"), nullptr);
    EXPECT_NE (parseXml (deep ("<a>", maxXmlDepth)), nullptr);
    EXPECT_EQ (parseXml (deep ("<a>", maxXmlDepth + 1)), nullptr);
    EXPECT_EQ (parseXml (deep ("<a>", 200000)), nullptr);

    // Quoted values that look like the end of a tag, comments and CDATA do not hide openings.
    EXPECT_EQ (parseXml (deep ("<a x=\"/>\">", 200000)), nullptr);
    EXPECT_EQ (parseXml (deep ("<a x='>'>", 200000)), nullptr);
    EXPECT_EQ (parseXml (deep ("<a><!-- x --><![CDATA[ ]]>", 200000)), nullptr);

    EXPECT_EQ (parseXml ("<"), nullptr);
}

// The guard reads markup as the framework's reader does, for every construct that reader knows; a
// construct it reads in a way of its own, which bad text uses to hide openings, is refused. Each
// text goes through the real parse path; what is accepted reads as the reader alone reads it.
TEST (SafeText, XmlGuardReadsMarkupAsTheParserDoes)
{
    // Elements nested n deep, closed as the reader reads them: the reader would take each text
    // whole, if its stack held out.
    const auto nest = [] (const juce::String& open, int n, const juce::String& close = "</a>") {
        return juce::String::repeatedString (open, n) + juce::String::repeatedString (close, n);
    };

    struct Case { const char* name; juce::String text; bool parsed; };
    const Case cases[] = {
        // The reader skips a comment inside a tag and opens the element: each of these opens one.
        { "a saved state: comments inside 300,000 tags",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<DUROVIZI version=\"1\"><CLIPS>"
              + nest ("<CLIP <!-- /> -->>", 300000, "</CLIP>") + "</CLIPS></DUROVIZI>", false },
        { "a library file: comments inside 300,000 tags",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton>" + nest ("<A <!-- /> -->>", 300000, "</A>") + "</Ableton>", false },
        { "a processing instruction inside tags", "<r>" + nest ("<a <?x />?>>", 100000) + "</r>", false },
        { "a comment before a tag's name", "<r>" + nest ("< <!-- /> -->a>", 100000) + "</r>", false },
        { "a comment inside a tag, within the depth limit", "<r <!-- x -->></r>", false },

        // A closing tag ends at its first '>', quotes or not.
        { "a quote in a closing tag", "<r><a></a '>" + nest ("<a>", 100000) + "'></r>", false },
        // An unknown reference runs to the next ';', past a comment's opening; one that starts with
        // '<' is parsed as elements.
        { "a reference that swallows a comment's opening", "<r>&<!-- ;" + nest ("<a>", 100000) + " --></r>", false },
        { "a reference that stands for elements", "<r>&" + nest ("<a>", 100000) + ";</r>", false },
        // A numeric reference that is not whole skips the character after it: here the closing quote.
        { "a cut numeric reference before a quote", "<r x=\"&#x\" y=\">" + nest ("<a>", 100000) + "\"></r>", false },
        // The reader decodes an overlong form as the character itself: here the '-' of a comment's end.
        { "an overlong '-'", juce::String::fromUTF8 ("<r><!-- \xc0\xad\xc0\xad> ") + nest ("<a>", 100000) + " --></r>", false },
        { "a numeric reference beyond Unicode", "<r>&#x110000;</r>", false },
        { "a numeric reference of zero", "<r>&#0;</r>", false },
        { "a numeric reference with too many digits", "<r>&#x000000041;</r>", false },
        { "an unknown reference", "<r>&nbsp;</r>", false },
        { "a bare ampersand in a value", "<r a=\"x & y\"/>", false },
        // The reader loops for ever on a processing instruction followed by text inside an element.
        { "a processing instruction inside an element", "<r><?p?>x</r>", false },
        { "a name beyond ASCII", juce::String::fromUTF8 ("<r\xc3\xa9/>"), false },
        { "an attribute without a value", "<r a/>", false },
        { "an attribute value without quotes", "<r a=1/>", false },
        { "white space before a name", "< r/>", false },
        { "a declaration inside an element", "<r><!ELEMENT r ANY></r>", false },
        { "text before the outer element", "x<r/>", false },
        { "an element that does not end", "<r><a></a>", false },
        { "a comment that does not end", "<r><!-- </r>", false },
        { "a comment that only seems to end", "<r><!--></r>", false },
        { "a CDATA section that does not end", "<r><![CDATA[ </r>", false },
        { "nothing", "", false },

        // Everything the reader knows, used as writers use it.
        { "comments, a declaration and processing instructions before the outer element",
          "\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- <a> --><?app x?>\n<r/>", true },
        { "quoted values holding markup", "<r a=\"/>\" b='>' c=\"'\" d='\"' e=\"<!-- <x> &lt;\"><s/></r>", true },
        { "the predefined references in any case, and numeric ones",
          "<r a=\"&amp;&LT;&Gt;&quot;&apos;&#65;&#x1F3B5;&#X10FFFF;&#55356;\">&lt;a&gt; &#60;b&#x3e;</r>", true },
        { "comments and CDATA sections inside elements",
          "<r><!-- <a> --><![CDATA[<a><b> ]] > ]]><!----><a><!-- --></a>text <!-- x --> more</r>", true },
        { "closing tags that the reader does not compare", "<r><a></b ></r>", true },
        { "white space and line ends in tags", "<r\n\ta = \"1\"\r\n\tb\t=\t'2'\n/>", true },
        { "names of every allowed character", "<_a-b.c:d9 x.y-z:w_1=\"\"/>", true },
        { "text after the outer element, which the reader never reads", "<r/>" + nest ("<a>", 100000), true },
        { "UTF-8 in text and values", juce::String::fromUTF8 ("<r a=\"caf\xc3\xa9\">\xf0\x9f\x8e\xb5</r>"), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto parsed = parseXml (c.text);

        if (! c.parsed)
        {
            EXPECT_EQ (parsed, nullptr) << c.text.substring (0, 80);
            continue;
        }

        const auto direct = juce::parseXML (c.text);
        ASSERT_NE (direct, nullptr);
        ASSERT_NE (parsed, nullptr) << c.text.substring (0, 80);
        EXPECT_TRUE (parsed->isEquivalentTo (direct.get(), false));
    }

    // The nesting counter for other readers refuses a '<' inside a tag as well.
    const auto all = [] (const char*, std::size_t) { return true; };
    const std::string hidden = "<r><a <!-- /> -->><a <!-- /> -->></r>";
    EXPECT_EQ (xmlNestingDepth (hidden.data(), hidden.size(), all, 64, 100), -1);
    const std::string comment = "<r><!--><a><a><a>--></r>";
    EXPECT_EQ (xmlNestingDepth (comment.data(), comment.size(), all, 64, 100), 1);
}

// What the real writers write is read whole: the engine's saved state as its writer makes it (the
// framework escapes every character beyond ASCII as a numeric reference), the DAW's library file,
// a property list without its document type, which the nesting counter reads with it.
TEST (SafeText, XmlFromRealWritersIsRead)
{
    const auto awkward = juce::String::fromUTF8 ("/Users/a & b/<Caf\xc3\xa9> \"x\" 'y' \xf0\x9f\x8e\xb5\t\n.wav");

    juce::XmlElement state ("DUROVIZI");
    state.setAttribute ("version", 1);
    state.setAttribute ("trackIndex", 3);
    auto* slot = state.createNewChildElement ("SLOT");
    slot->setAttribute ("index", 0);
    auto* plugin = slot->createNewChildElement ("PLUGIN");
    for (const auto* name : { "name", "descriptiveName", "format", "category", "manufacturer", "version", "file" })
        plugin->setAttribute (name, awkward);
    plugin->setAttribute ("uniqueId", "1a2b3c4d");
    plugin->setAttribute ("isInstrument", 0);
    plugin->setAttribute ("fileTime", "18c2d3e4f50");
    slot->createNewChildElement ("PLUGINSTATE")->addTextElement (juce::MemoryBlock ("\x00\x01<&>\xff", 6).toBase64Encoding());
    auto* archive = slot->createNewChildElement ("ARAARCHIVE");
    archive->setAttribute ("archiveId", awkward);
    auto* source = archive->createNewChildElement ("SOURCE");
    source->setAttribute ("id", "fp:0123");
    source->setAttribute ("file", awkward);
    source->setAttribute ("modification", (double) 1700000000123.0);
    archive->createNewChildElement ("DATA")->addTextElement ("AAEC");
    auto* clip = state.createNewChildElement ("CLIPS")->createNewChildElement ("CLIP");
    clip->setAttribute ("id", "live:1");
    clip->setAttribute ("file", awkward);
    clip->setAttribute ("start", 100.0 / 44100.0);
    clip->setAttribute ("gainDb", -3.0);

    struct Case { const char* name; juce::String text; const juce::XmlElement* expected; };
    const Case cases[] = {
        { "the engine's saved state", state.toString(), &state },
        { "the engine's saved state, on one line", state.toString (juce::XmlElement::TextFormat().singleLine()), &state },
        { "a library file",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"5\" MinorVersion=\"12.0_12049\">\n"
          "\t<ContentLibrary>\n\t\t<UserLibrary>\n\t\t\t<LibraryProject>\n\t\t\t\t<ProjectPath Value=\"/Users/a &amp; b/Music/Ableton\" />\n"
          "\t\t\t\t<ProjectName Value=\"User Library\" />\n\t\t\t</LibraryProject>\n\t\t</UserLibrary>\n\t</ContentLibrary>\n</Ableton>\n",
          nullptr },
        { "a property list without its document type",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleIdentifier</key>\n"
          "\t<string>com.example.plugin</string>\n\t<key>AudioComponents</key>\n\t<array>\n\t\t<dict>\n\t\t\t<key>name</key>\n"
          "\t\t\t<string>Example: Plug &amp; Play</string>\n\t\t\t<key>version</key>\n\t\t\t<integer>65536</integer>\n"
          "\t\t\t<key>sandboxSafe</key>\n\t\t\t<true/>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n",
          nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto parsed = parseXml (c.text);
        ASSERT_NE (parsed, nullptr);
        EXPECT_TRUE (parsed->isEquivalentTo (c.expected != nullptr ? c.expected : juce::parseXML (c.text).get(), false));
    }

    EXPECT_EQ (parseXml (state.toString())->getChildByName ("CLIPS")->getChildElement (0)->getStringAttribute ("file"), awkward);

    // With its document type, as the nesting counter of the property-list reader sees it.
    const auto plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" + cases[3].text.fromFirstOccurrenceOf ("?>\n", false, false);
    const auto utf8 = plist.toStdString();
    const auto containers = [] (const char* name, std::size_t length) { return juce::String (name, length) == "dict" || juce::String (name, length) == "array"; };
    EXPECT_EQ (xmlNestingDepth (utf8.data(), utf8.size(), containers, 64, 1000), 3);
}

// The framework expands entities of a DTD recursively without limit: an entity that names itself
// overflows the stack. A document type or entity declaration is refused wherever it stands; the
// predefined entities and names that merely contain the words still parse.
TEST (SafeText, XmlWithADocumentTypeOrEntityIsRefused)
{
    struct Case { const char* name; const char* text; bool parsed; };
    const Case cases[] = {
        { "a self-referencing entity", "<!DOCTYPE D [<!ENTITY a \"&.a;\">]><DUROVIZI trackIndex=\"&a;\"/>", false },
        { "a harmless entity", "<!DOCTYPE D [<!ENTITY t \"7\">]><DUROVIZI trackIndex=\"&t;\"/>", false },
        { "an entity whose name is in lower case", "<!DOCTYPE D [<!entity t \"7\">]><DUROVIZI trackIndex=\"&t;\"/>", false },
        { "a document type alone", "<!DOCTYPE DUROVIZI><DUROVIZI trackIndex=\"1\"/>", false },
        { "a document type in lower case", "<!doctype DUROVIZI><DUROVIZI trackIndex=\"1\"/>", false },
        { "after the XML declaration", "<?xml version=\"1.0\"?>\n<!DOCTYPE D SYSTEM \"/etc/passwd\"><D/>", false },
        { "an entity declaration without a document type", "<D><!ENTITY a \"x\"></D>", false },
        { "in a comment", "<D><!-- <!DOCTYPE D> --></D>", false },
        { "the predefined entities", "<D a=\"&lt;&amp;&gt;&quot;&apos;&#65;\">DOCTYPE ENTITY</D>", true },
        { "the words as names", "<DOCTYPE ENTITY=\"!\"><ENTITY/></DOCTYPE>", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (parseXml (juce::String::fromUTF8 (c.text)) != nullptr, c.parsed) << c.name;
}

// A locale compiled from the system's locale sources into a folder of the test's own, and the
// process's locale while this lives. The C library looks for locales in LOCPATH at each change of
// locale, so nothing outside the folder is written and runs beside each other do not meet. The
// previous LOCPATH and locale come back on destruction.
class LocaleFromSources
{
public:
    LocaleFromSources (const juce::File& folder, const juce::String& source, const juce::String& charset)
        : name (source + "." + charset)
    {
        juce::ChildProcess localedef;
        if (! localedef.start (juce::StringArray { "localedef", "-i", source, "-f", charset, folder.getChildFile (name).getFullPathName() }))
        {
            problem = "localedef could not be started";
            return;
        }
        const auto output = localedef.readAllProcessOutput();
        if (! localedef.waitForProcessToFinish (velk::test::childProgramBoundMs) || localedef.getExitCode() != 0)
        {
            problem = "localedef failed (scripts/setup.sh installs the locale sources): " + output;
            return;
        }

        previousLocale = std::setlocale (LC_ALL, nullptr);
        if (const auto* path = std::getenv ("LOCPATH"))
            previousPath = path;
        ::setenv ("LOCPATH", folder.getFullPathName().toRawUTF8(), 1);
        changed = true;

        if (std::setlocale (LC_ALL, name.toRawUTF8()) == nullptr)
            problem = "the compiled locale could not be set";
    }

    ~LocaleFromSources()
    {
        if (! changed)
            return;
        if (previousPath)
            ::setenv ("LOCPATH", previousPath->c_str(), 1);
        else
            ::unsetenv ("LOCPATH");
        std::setlocale (LC_ALL, previousLocale.c_str());
    }

    LocaleFromSources (const LocaleFromSources&) = delete;
    LocaleFromSources& operator= (const LocaleFromSources&) = delete;

    const juce::String name;
    juce::String problem;   // empty once the locale is the process's

private:
    bool changed = false;
    std::string previousLocale;
    std::optional<std::string> previousPath;
};

// The words of numbers, the keywords the XML guard refuses and the text of flags read the same under
// a locale whose case mapping and white space differ from the C locale's. The framework sets the
// user's locale for a moment at start-up; under a Turkish one the C library lowers 'I' to a dotless
// i, or leaves it as it is where that is no single byte, and wide white space beyond ASCII counts as
// white space.
TEST (SafeText, TextReadsTheSameUnderATurkishLocale)
{
    const auto inf = std::numeric_limits<double>::infinity();
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    struct Number { const char* text; double value; };
    const Number numbers[] = {
        { "INF", inf }, { "Inf", inf }, { "iNf", inf }, { "-INFINITY", -inf }, { "+Infinity dB", inf },
        { "NAN", nan },
    };
    struct Document { const char* name; const char* text; bool parsed; };
    const Document documents[] = {
        { "an entity declaration with a lower-case i, in a comment", "<D><!-- <!ENTiTY a \"x\"> --></D>", false },
        { "an entity declaration in lower case, in a comment", "<D><!-- <!entity a \"x\"> --></D>", false },
        { "an entity declaration with a lower-case i, in CDATA", "<D><![CDATA[<!Entity a \"x\">]]></D>", false },
        { "an entity declaration in upper case, in a comment", "<D><!-- <!ENTITY a \"x\"> --></D>", false },
        { "a document type with an entity", "<!DOCTYPE D [<!ENTiTY a \"x\">]><D/>", false },
        { "names and references with I", "<INF Inf=\"&AMP;&Quot;\">ENTITY</INF>", true },
    };
    // U+2003, an em space: white space to the framework under the Turkish locales, not under "C".
    struct Flag { const char* text; bool expected; };
    const Flag flags[] = {
        { "\xe2\x80\x83" "1", false }, { "yes\xe2\x80\x83", false },
    };

    const auto readsAsInC = [&] (const juce::String& locale)
    {
        for (const auto& n : numbers)
        {
            const auto value = readNumber (juce::String (n.text));
            EXPECT_TRUE (value && (std::isnan (n.value) ? std::isnan (*value) : *value == n.value))
                << n.text << " reads as " << (value ? juce::String (*value) : "nothing") << " under " << locale;
        }
        for (const auto& d : documents)
            EXPECT_EQ (parseXml (juce::String::fromUTF8 (d.text)) != nullptr, d.parsed) << d.name << " under " << locale;
        for (const auto& f : flags)
            EXPECT_EQ (readFlag (juce::String::fromUTF8 (f.text)), f.expected) << f.text << " under " << locale;
    };

    readsAsInC ("C");

    for (const auto* charset : { "ISO-8859-9", "UTF-8" })
    {
        velk::test::TempFolder folder;
        const LocaleFromSources locale (folder.get(), "tr_TR", charset);
        ASSERT_TRUE (locale.problem.isEmpty()) << locale.name << ": " << locale.problem;

        // Otherwise this locale would prove nothing.
        ASSERT_NE (std::tolower ('I'), 'i') << locale.name;
        ASSERT_TRUE (juce::String::fromUTF8 ("\xe2\x80\x83" "1").trim() == "1") << locale.name;

        readsAsInC (locale.name);
    }
}
}

namespace
{
// A bounded mutation fuzz of the XML guard and parser on a preferences-like document; run under the
// sanitizers in CI, where a deep recursion or an out-of-bounds read fails it.
TEST (SafeText, FuzzedXmlNeverCrashes)
{
    const std::string seed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"5\">"
                             "<!-- c --><ContentLibrary><UserLibrary><LibraryProject>"
                             "<ProjectPath Value=\"/Users/a/Music\" /><ProjectName Value=\"User Library\"/>"
                             "</LibraryProject></UserLibrary></ContentLibrary><![CDATA[x<y]]></Ableton>";
    const char alphabet[] = "<>/!?-[]\"'= aZ\x80\xc3\xff";
    std::mt19937 random (1213);
    int parsed = 0;

    for (int iteration = 0; iteration < 5000; ++iteration)
    {
        auto bytes = seed;
        for (int e = 1 + (int) (random() % 6); e > 0 && ! bytes.empty(); --e)
        {
            const auto pos = random() % bytes.size();
            switch (random() % 3)
            {
                case 0: bytes[pos] = alphabet[random() % (sizeof (alphabet) - 1)]; break;
                case 1: bytes.erase (pos, 1 + random() % 8); break;
                default: bytes.insert (pos, bytes.substr (random() % bytes.size(), 1 + random() % 40)); break;
            }
        }

        const auto text = decodeUtf8 (bytes.data(), bytes.size());
        if (parseXml (text) != nullptr)
            ++parsed;
    }

    EXPECT_GT (parsed, 50) << "the mutations should leave many documents readable";
}
}
