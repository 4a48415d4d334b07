#include "SafeText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <random>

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
}

TEST (SafeText, JsonWithinLimits)
{
    const auto nested = [] (int depth) { return std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']'); };

    EXPECT_TRUE (parseJson (nested (maxJsonDepth)).isArray());
    EXPECT_TRUE (parseJson (nested (maxJsonDepth + 1)).isVoid());
    EXPECT_TRUE (parseJson (juce::String::repeatedString ("{\"a\":", 100000)).isVoid());
    EXPECT_TRUE (parseJson ("{\"s\": \"" + juce::String::repeatedString ("[", 1000) + "\"}").isObject());
    EXPECT_EQ ((juce::int64) parseJson ("{\"n\": 999999999999999999}")["n"], 999999999999999999LL);
    EXPECT_TRUE (parseJson ("{\"n\": 9999999999999999999}").isVoid());
    EXPECT_TRUE (parseJson ("{broken").isVoid());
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
