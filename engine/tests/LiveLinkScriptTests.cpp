// The engine's link and the real control-surface script, each on its real socket: the script runs
// against the stand-in of the DAW in a child process.
#include "FakeLive.h"
#include "LiveClips.h"
#include "LiveLink.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
using velk::test::pumpUntil;

juce::String setWith (const juce::String& voxName, double tempo, const juce::File& audio)
{
    const auto path = juce::JSON::toString (audio.getFullPathName());
    return "{\"tempo\": " + juce::String (tempo) + ", \"tracks\": ["
        "{\"name\": \"Drums\", \"clips\": [{\"id\": 9, \"file\": " + path + ", \"start\": 0, \"end\": 2}]},"
        "{\"name\": " + juce::JSON::toString (voxName) + ", \"clips\": ["
            "{\"id\": 1, \"file\": " + path + ", \"start\": 8, \"end\": 12, \"start_marker\": 1.5, \"gain_db\": \"-inf dB\"},"
            "{\"id\": 2, \"midi\": true, \"start\": 0, \"end\": 4},"
            "{\"id\": 3, \"file\": " + path + ", \"start\": 16, \"end\": 20, \"warping\": true, \"start_marker\": 0,"
            " \"warp\": [[0, 0], [1, 4]], \"gain_db\": \"-6.5 dB\"}]},"
        "{\"name\": \"Twin\", \"clips\": []}, {\"name\": \"Twin\", \"clips\": []}]}";
}

struct Engine
{
    juce::String track;
    std::vector<juce::var> messages;
    std::unique_ptr<durovizi::LiveLink> link;

    explicit Engine (juce::String trackName) : track (std::move (trackName))
    {
        link = std::make_unique<durovizi::LiveLink> ("e2e00001",
                                                     [this] { return track; },
                                                     [] { return -1; },
                                                     [this] (const juce::var& m) { messages.push_back (m); });
    }

    // The newest message of the given type once one satisfying the condition arrived.
    juce::var waitFor (const juce::String& type, std::function<bool (const juce::var&)> condition = {},
                       int timeoutMs = velk::test::childProgramBoundMs)
    {
        juce::var found;
        pumpUntil ([&] {
            for (const auto& m : messages)
                if (m["type"] == type && (condition == nullptr || condition (m)))
                    found = m;
            return ! found.isVoid();
        }, timeoutMs);
        return found;
    }

    int numOf (const juce::String& type) const
    {
        return (int) std::count_if (messages.begin(), messages.end(), [&] (const juce::var& m) { return m["type"] == type; });
    }
};

// Another program on the machine that floods the script with hellos of made-up instance ids, all
// from one socket of its own: `perSecond` hellos a second, cycling through `numIds` ids. They are
// written as the link writes its own and name the track Drums, so that the script answers every
// one that it takes in; the answers are counted. The flood stops by itself after maxSeconds, or
// when the object goes.
class HelloFlood
{
public:
    HelloFlood (int perSecond, int numIds, int maxSeconds)
    {
        if (socket.bindToPort (0, "127.0.0.1"))
            thread = std::thread ([=] { run (perSecond, numIds, (juce::int64) perSecond * maxSeconds); });
        else
            running = false;
    }

    ~HelloFlood()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    int numAnswers() const { return answers.load(); }
    bool isRunning() const { return running.load(); }

private:
    void run (int perSecond, int numIds, juce::int64 maxHellos)
    {
        const auto port = socket.getBoundPort();
        const auto startMs = juce::Time::getMillisecondCounterHiRes();
        char buffer[65536];

        for (juce::int64 sent = 0; ! stop && sent < maxHellos;)
        {
            // As many as are due by now, so that the rate holds whatever the sleeps take.
            const auto due = (juce::int64) ((juce::Time::getMillisecondCounterHiRes() - startMs) * perSecond / 1000.0);
            for (; sent < juce::jmin (due, maxHellos); ++sent)
            {
                auto* object = new juce::DynamicObject();
                juce::var hello (object);
                object->setProperty ("type", "hello");
                object->setProperty ("id", juce::String::formatted ("fake%04d", (int) (sent % numIds)));
                object->setProperty ("track", "Drums");
                object->setProperty ("index", -1);
                object->setProperty ("port", port);
                const auto text = juce::JSON::toString (hello, true, 15).toStdString();
                socket.write ("127.0.0.1", durovizi::LiveLink::scriptPort, text.data(), (int) text.size());
            }

            while (socket.waitUntilReady (true, 0) == 1 && socket.read (buffer, (int) sizeof (buffer), false) > 0)
                ++answers;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        running = false;
    }

    juce::DatagramSocket socket { false };
    std::atomic<bool> stop { false }, running { true };
    std::atomic<int> answers { 0 };
    std::thread thread;
};

TEST (LiveLinkWithScript, ClipsOfTheTrackReachTheEngineAndFollowChanges)
{
    velk::test::TempFolder folder;
    const auto audio = folder / "take.wav";
    ASSERT_TRUE (audio.replaceWithText ("audio"));

    velk::tools::FakeLive live (setWith ("Vox", 120, audio));
    ASSERT_TRUE (live.waitUntilReady (velk::test::childProgramBoundMs)) << "the script did not start";

    Engine engine ("Vox");
    const auto first = engine.waitFor ("clips");
    ASSERT_FALSE (first.isVoid()) << "no clips message";
    EXPECT_TRUE (engine.link->isConnected());
    EXPECT_EQ ((int) first["track_index"], 1);

    durovizi::LiveClipsMessage clips;
    durovizi::DroppedClips dropped;
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (first, clips, dropped));
    EXPECT_EQ (clips.track, "Vox");
    EXPECT_EQ (clips.tempo, 120.0);
    ASSERT_EQ (clips.clips.size(), 2u) << "the MIDI clip is left out";

    EXPECT_EQ (clips.clips[0].id, "live:1");
    EXPECT_EQ (clips.clips[0].file, audio);
    EXPECT_DOUBLE_EQ (clips.clips[0].start, 4.0);
    EXPECT_DOUBLE_EQ (clips.clips[0].duration, 2.0);
    EXPECT_DOUBLE_EQ (clips.clips[0].offset, 1.5);
    EXPECT_EQ (clips.clips[0].gainDb, -100.0);

    EXPECT_EQ (clips.clips[1].id, "live:3");
    EXPECT_DOUBLE_EQ (clips.clips[1].start, 8.0);
    EXPECT_DOUBLE_EQ (clips.clips[1].offset, 0.0);
    EXPECT_DOUBLE_EQ (clips.clips[1].durationInFile, 1.0);
    EXPECT_DOUBLE_EQ (clips.clips[1].gainDb, -6.5);

    // A new tempo in the set reaches the engine without another hello being needed.
    ASSERT_TRUE (live.changeSet (setWith ("Vox", 60, audio)));
    const auto slower = engine.waitFor ("clips", [] (const juce::var& m) { return (double) m["tempo"] == 60.0; });
    ASSERT_FALSE (slower.isVoid());
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (slower, clips, dropped));
    EXPECT_DOUBLE_EQ (clips.clips.at (0).start, 8.0);

    // The engine's track is renamed in the set and the host reports the new name.
    ASSERT_TRUE (live.changeSet (setWith ("Lead Vox", 60, audio)));
    engine.track = "Lead Vox";
    const auto renamed = engine.waitFor ("clips", [] (const juce::var& m) { return m["track"] == "Lead Vox"; });
    EXPECT_FALSE (renamed.isVoid());
}

TEST (LiveLinkWithScript, ATrackNameThatIsNotUniqueIsReportedAsAmbiguous)
{
    velk::test::TempFolder folder;
    const auto audio = folder / "take.wav";
    ASSERT_TRUE (audio.replaceWithText ("audio"));

    velk::tools::FakeLive live (setWith ("Vox", 120, audio));
    ASSERT_TRUE (live.waitUntilReady (velk::test::childProgramBoundMs));

    Engine engine ("Twin");
    const auto ambiguous = engine.waitFor ("ambiguous");
    ASSERT_FALSE (ambiguous.isVoid());
    EXPECT_EQ (ambiguous["track"], "Twin");

    durovizi::LiveClipsMessage untouched;
    durovizi::DroppedClips dropped;
    EXPECT_FALSE (durovizi::parseLiveClipsMessage (ambiguous, untouched, dropped));
}

// The largest messages that the script sends, a track of as many clips as fit a datagram, pass every
// guard of the link: the sender, the key names, the nesting and the numbers.
TEST (LiveLinkWithScript, AClipsMessageAsLargeAsADatagramGetsThrough)
{
    velk::test::TempFolder folder;
    const auto audio = folder / "a take with a long name, as takes recorded in a session get.wav";
    ASSERT_TRUE (audio.replaceWithText ("audio"));
    const auto path = juce::JSON::toString (audio.getFullPathName());

    constexpr int numClips = 220;
    juce::String clips;
    for (int i = 0; i < numClips; ++i)
        clips << (i > 0 ? ", " : "") << "{\"id\": " << (1000 + i) << ", \"file\": " << path << ", \"start\": " << (4 * i)
              << ", \"end\": " << (4 * i + 3.75) << ", \"warping\": true, \"start_marker\": 0.25,"
              << " \"warp\": [[0, 0], [1.5, 4], [3.25, 8]], \"gain_db\": \"-12.5 dB\"}";

    velk::tools::FakeLive live ("{\"tempo\": 123.5, \"tracks\": [{\"name\": \"Vox\", \"clips\": [" + clips + "]}]}");
    ASSERT_TRUE (live.waitUntilReady (15000)) << "the script did not start";

    Engine engine ("Vox");
    const auto message = engine.waitFor ("clips");
    ASSERT_FALSE (message.isVoid()) << "no clips message";
    EXPECT_GT (juce::JSON::toString (message, true).getNumBytesAsUTF8(), 50000u) << "a message near the size of a datagram";

    durovizi::LiveClipsMessage parsed;
    durovizi::DroppedClips dropped;
    ASSERT_TRUE (durovizi::parseLiveClipsMessage (message, parsed, dropped));
    EXPECT_EQ (parsed.clips.size(), (size_t) numClips);
}

// The script writes its numbers with Python's json.dumps, the shortest text that reads back as the
// same double: a position a few samples into a file has a long fraction (100 samples at 44.1 kHz is
// 0.0022675736961451248 s), very small ones an exponent, far ones a large integer part. Every one of
// them must reach the engine as the position it stands for.
TEST (LiveLinkWithScript, PositionsAsThePythonScriptWritesThemArrive)
{
    struct Case { double rate; juce::int64 samples; };
    const Case cases[] = {
        { 44100, 1 }, { 44100, 100 }, { 44100, 44101 }, { 44100, 2147483655 },
        { 48000, 1 }, { 48000, 100 }, { 48000, 44101 }, { 48000, 2147483655 },
        { 96000, 1 }, { 96000, 100 }, { 96000, 44101 }, { 96000, 2147483655 },
    };

    velk::test::TempFolder folder;
    const auto audio = folder / "take.wav";
    ASSERT_TRUE (audio.replaceWithText ("audio"));
    const auto path = juce::JSON::toString (audio.getFullPathName());

    // Exact doubles in the set description, so that the script's own json.dumps chooses the text.
    const auto exact = [] (double value) {
        char text[40];
        std::snprintf (text, sizeof (text), "%.17g", value);
        return juce::String (text);
    };

    // At 120 beats per minute a beat is half a second; each row's clips sit `samples` into the
    // arrangement and into their file: one warped (its first warp marker there), one not (its start
    // marker there).
    const auto setFor = [&] (const Case& c, int warpedId, int plainId) {
        const auto seconds = (double) c.samples / c.rate;
        const auto beats = exact (seconds * 2.0);
        return "{\"tempo\": 120, \"tracks\": [{\"name\": \"Vox\", \"clips\": ["
            "{\"id\": " + juce::String (warpedId) + ", \"file\": " + path + ", \"start\": " + beats
                + ", \"end\": " + exact (seconds * 2.0 + 4.0) + ", \"warping\": true, \"start_marker\": 0,"
                " \"warp\": [[" + exact (seconds) + ", 0], [" + exact (seconds + 1.0) + ", 2]]},"
            "{\"id\": " + juce::String (plainId) + ", \"file\": " + path + ", \"start\": " + beats
                + ", \"end\": " + exact (seconds * 2.0 + 4.0) + ", \"start_marker\": " + exact (seconds) + "}"
            "]}]}";
    };

    velk::tools::FakeLive live (setFor (cases[0], 1, 2));
    ASSERT_TRUE (live.waitUntilReady (velk::test::childProgramBoundMs)) << "the script did not start";
    Engine engine ("Vox");

    int nextId = 1;
    for (const auto& c : cases)
    {
        const auto warpedId = nextId++, plainId = nextId++;
        const auto where = juce::String (c.samples) + " samples at " + juce::String (c.rate) + " Hz";
        ASSERT_TRUE (live.changeSet (setFor (c, warpedId, plainId)));

        const auto message = engine.waitFor ("clips", [&] (const juce::var& m) {
            return m["clips"][0]["id"] == juce::String (warpedId);
        }, 5000);
        if (message.isVoid())
        {
            ADD_FAILURE() << "no clips message for " << where;
            continue;
        }

        durovizi::LiveClipsMessage clips;
        durovizi::DroppedClips dropped;
        ASSERT_TRUE (durovizi::parseLiveClipsMessage (message, clips, dropped)) << where;
        ASSERT_EQ (clips.clips.size(), 2u) << where;

        for (const auto& clip : clips.clips)
        {
            EXPECT_NEAR (clip.start * c.rate, (double) c.samples, 1.0e-6) << clip.id << ", " << where;
            EXPECT_NEAR (clip.offset * c.rate, (double) c.samples, 1.0e-6) << clip.id << ", " << where;
        }
    }
}

// Any program on the machine can say hello with made-up instance ids. A flood of them, of as many ids
// a second as the script's table holds or of many more, must not keep a real engine from its clips:
// the engine gets them at once, and again at each of its hellos while the flood goes on, though the
// flood may push it out of the table between two hellos.
TEST (LiveLinkWithScript, AFloodOfMadeUpHellosDoesNotLockAnEngineOut)
{
    constexpr int scriptTable = 256; // the most instances that the script remembers

    struct Case { int perSecond; int numIds; };
    const Case cases[] = {
        { 256, 256 },   // the table's worth, every second
        { 1000, 1000 }, // far more ids than the table holds, every second
    };

    velk::test::TempFolder folder;
    const auto audio = folder / "take.wav";
    ASSERT_TRUE (audio.replaceWithText ("audio"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.perSecond) + " hellos a second of " + juce::String (c.numIds) + " ids");

        velk::tools::FakeLive live (setWith ("Vox", 120, audio));
        ASSERT_TRUE (live.waitUntilReady (velk::test::childProgramBoundMs)) << "the script did not start";

        // Long enough to outlast every wait below on a loaded machine.
        HelloFlood flood (c.perSecond, c.numIds, 4 * velk::test::childProgramBoundMs / 1000);
        ASSERT_TRUE (pumpUntil ([&] { return flood.numAnswers() >= 2 * scriptTable; }, velk::test::childProgramBoundMs))
            << "the flood did not fill the script's table";

        Engine engine ("Vox");
        const auto clips = engine.waitFor ("clips");
        ASSERT_FALSE (clips.isVoid()) << "the engine got no clips while the flood went on";
        EXPECT_EQ (clips["track"], "Vox");

        EXPECT_TRUE (pumpUntil ([&] { return engine.numOf ("clips") >= 4; }, velk::test::childProgramBoundMs))
            << "the engine's later hellos were not all answered";
        EXPECT_TRUE (engine.link->isConnected());
        EXPECT_TRUE (flood.isRunning()) << "the flood ended before the engine got its clips";
    }
}
}
