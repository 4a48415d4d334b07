// What the link makes of datagram bytes: only JSON objects get through, and no input can make the
// framework's parser recurse without bound or overflow.
#include "LiveClips.h"
#include "LiveLink.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
using durovizi::LiveLink;

juce::var decode (const std::string& bytes)
{
    return LiveLink::parseMessage (LiveLink::decodeDatagram (bytes.data(), (int) bytes.size()));
}

TEST (LiveLinkMessage, OnlyObjectsAreMessages)
{
    struct Case { std::string bytes; bool isMessage; };
    const Case cases[] = {
        { R"({"type": "clips", "clips": []})", true },
        { R"(  {"a": [1, 2, {"b": null}]}  )", true },
        { "{}", true },
        { "[1, 2]", false },
        { "42", false },
        { R"("text")", false },
        { "{\"type\": ", false },
        { "", false },
        { std::string ("\xff\xfe\x00\x01{", 5), false },
        { "{\"s\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\"}", true },
        { "{\"s\": \"\xc3\x28\"}", false },          // a lead byte without its continuation
        { "{\"s\": \"\xc0\xaf\"}", false },          // an overlong form
        { "{\"s\": \"\xed\xa0\x80\"}", false },     // a surrogate
        { "{\"s\": \"\xf4\x90\x80\x80\"}", false }, // above U+10FFFF
        { "{\"s\": \"ok\"}\xe2\x82", false },        // a sequence cut off at the end
    };

    for (const auto& c : cases)
        EXPECT_EQ (decode (c.bytes).isObject(), c.isMessage) << c.bytes;
}

TEST (LiveLinkMessage, NestingAndNumbersAreBounded)
{
    const auto nested = [] (int depth) {
        return std::string ((size_t) depth - 1, '[') .insert (0, "{\"a\":") + std::string ((size_t) depth - 1, ']') + "}";
    };

    EXPECT_TRUE (decode (nested (LiveLink::maxNestingDepth)).isObject());
    EXPECT_FALSE (decode (nested (LiveLink::maxNestingDepth + 1)).isObject());
    EXPECT_FALSE (decode (std::string (65535, '[')).isObject());
    EXPECT_FALSE (decode (std::string (65535, '{')).isObject());

    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE (decode ("{\"a\": \"" + std::string (1000, '[') + "\\\"" + std::string (1000, '{') + "\"}").isObject());

    const auto withNumber = [] (const std::string& number) { return "{\"n\": " + number + "}"; };
    EXPECT_EQ ((juce::int64) decode (withNumber ("999999999999999999"))["n"], 999999999999999999LL);
    EXPECT_FALSE (decode (withNumber ("9999999999999999999")).isObject());
    EXPECT_FALSE (decode (withNumber ("-123456789012345678901234567890.5")).isObject());
    EXPECT_TRUE (std::isinf ((double) decode (withNumber ("1e999"))["n"]));
    EXPECT_TRUE (decode ("{\"id\": \"12345678901234567890123\"}").isObject()) << "digits inside strings are text";
}

// A text of thousands of key names would cost the framework's parser time that grows with their
// square; the receive path drops any text of more than maxKeyNames names before parsing. Strings of
// either quote hide what they hold, and a key counts whatever blanks stand before its colon.
TEST (LiveLinkMessage, TextsOfManyKeyNamesAreDroppedUnparsed)
{
    const auto object = [] (int names, const std::string& beforeColon = "", int repeats = 1) {
        std::string text = "{";
        for (int r = 0; r < repeats; ++r)
            for (int i = 0; i < names; ++i)
                text += (text.size() > 1 ? ",\"k" : "\"k") + std::to_string (i) + "\"" + beforeColon + ":0";
        return text + "}";
    };
    const auto quoted = [&] (char quote) {
        // A value that holds the text of a large object, within quotes of the given kind.
        auto inner = object (1000);
        std::string escaped;
        for (auto c : inner)
            escaped += (c == quote ? std::string ("\\") + c : std::string (1, c));
        return "{\"a\": " + std::string (1, quote) + escaped + std::string (1, quote) + "}";
    };
    // The clip objects of the script's largest messages: json.dumps without blanks, the same eight
    // names in every clip, as many as fit a datagram.
    std::string clips = R"({"type":"clips","track":"Vox","track_index":3,"tempo":120.0,"clips":[)";
    for (int i = 0; clips.size() < 65000; ++i)
        clips += (i > 0 ? "," : "") + std::string (R"({"id":"pos)") + std::to_string (i)
               + R"(","file":"/a.wav","start":0.0,"end":4.0,"start_marker":0.0,"warping":false,"warp":[],"gain_db":"0.0 dB"})";
    clips += "]}";

    struct Case { const char* name; std::string text; bool kept; };
    const Case cases[] = {
        { "the script's largest clips message", clips, true },
        { "as many names as allowed", object (LiveLink::maxKeyNames), true },
        { "one name more", object (LiveLink::maxKeyNames + 1), false },
        { "a flood datagram of 6,000 names", object (6000), false },
        { "one name repeated 6,000 times", object (1, "", 6000), true },
        { "allowed names, each many times", object (LiveLink::maxKeyNames, "", 100), true },
        { "names inside a string", quoted ('"'), true },
        { "names inside a single-quoted string", quoted ('\''), true },
        { "blanks before the colons", object (LiveLink::maxKeyNames + 1, " \t\r\n "), false },
        { "a blank beyond ASCII before the colons", object (LiveLink::maxKeyNames + 1, "\xe3\x80\x80"), false },
    };

    for (const auto& c : cases)
    {
        ASSERT_LE (c.text.size(), 65535u) << c.name;
        EXPECT_EQ (LiveLink::decodeDatagram (c.text.data(), (int) c.text.size()).isNotEmpty(), c.kept) << c.name;
    }

    EXPECT_TRUE (decode (clips).isObject());
}

// A bounded mutation fuzz of the whole receive path: bytes -> text -> JSON -> clips. Run under the
// sanitizers in CI, where an overflow, an out-of-bounds read or a deep recursion would fail it.
TEST (LiveLinkMessage, FuzzedDatagramsNeverCrash)
{
    const std::string seeds[] = {
        R"({"type": "clips", "track": "Bass", "track_index": 3, "tempo": 128.0, "clips": [{"id": 1, "file": "/tmp/none.wav", "start": 0.0, "end": 8.0, "start_marker": 1.25, "warping": true, "warp": [[0.0, 0.0], [2.5, 4.0]], "gain_db": "-3.0 dB"}]})",
        R"({"type": "ambiguous", "track": "Audio"})",
        R"({"type": "clips", "clips": [{"warping": true, "warp": [[1], [2, 3, 4], "x"]}, 5, null, true]})",
    };
    const char alphabet[] = "{}[]\",:.-+eE0123456789 \\\x80\xc3\xff\x00tnfalsru";

    std::mt19937 random (20261213);
    long objects = 0;

    for (int iteration = 0; iteration < 20000; ++iteration)
    {
        std::string bytes = seeds[random() % std::size (seeds)];
        const int edits = 1 + (int) (random() % 8);

        for (int e = 0; e < edits && ! bytes.empty(); ++e)
        {
            const auto pos = random() % bytes.size();
            switch (random() % 4)
            {
                case 0: bytes[pos] = alphabet[random() % (sizeof (alphabet) - 1)]; break;
                case 1: bytes.erase (pos, 1 + random() % 4); break;
                case 2: bytes.insert (pos, 1 + random() % 40, alphabet[random() % (sizeof (alphabet) - 1)]); break;
                default: bytes.insert (pos, bytes.substr (random() % bytes.size(), 1 + random() % 30)); break;
            }
        }

        if (bytes.size() > 65535)
            bytes.resize (65535);

        const auto message = decode (bytes);
        if (message.isObject())
        {
            ++objects;
            durovizi::LiveClipsMessage out;
            durovizi::DroppedClips dropped;
            durovizi::parseLiveClipsMessage (message, out, dropped);
            for (const auto& clip : out.clips)
                ASSERT_TRUE (std::isfinite (clip.start) && clip.duration > 0);
        }
    }

    EXPECT_GT (objects, 100) << "the mutations should leave many datagrams valid";
}
}
