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
            durovizi::parseLiveClipsMessage (message, out);
            for (const auto& clip : out.clips)
                ASSERT_TRUE (std::isfinite (clip.start) && clip.duration > 0);
        }
    }

    EXPECT_GT (objects, 100) << "the mutations should leave many datagrams valid";
}
}
