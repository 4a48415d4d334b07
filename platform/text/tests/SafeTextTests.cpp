#include "SafeText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <sys/stat.h>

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
