// The link on real UDP sockets: a socket of the test stands in for the control-surface script on
// 127.0.0.1:47321.
#include "LiveLink.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace
{
using durovizi::LiveLink;
using velk::test::pumpUntil;

// Waits, without running the message loop, until nothing that has arrived at the UDP socket bound
// to 127.0.0.1:port waits in its receive queue any more (as the kernel reports it); false when
// the socket is not found or that does not happen within the bound for a program's work.
bool waitUntilRead (int port)
{
    const auto queued = [port]() -> std::optional<long>
    {
        std::ifstream table ("/proc/net/udp");
        std::string line;
        std::getline (table, line);
        char local[64] = {}, queues[64] = {};
        while (std::getline (table, line))
        {
            if (std::sscanf (line.c_str(), "%*s %63s %*s %*s %63s", local, queues) != 2)
                continue;
            const std::string address (local), sizes (queues);
            const auto colon = address.find (':'), split = sizes.find (':');
            if (colon == std::string::npos || split == std::string::npos
                || address.substr (0, colon) != "0100007F" || std::stol (address.substr (colon + 1), nullptr, 16) != port)
                continue;
            return std::stol (sizes.substr (split + 1), nullptr, 16);
        }
        return std::nullopt;
    };

    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) velk::test::childProgramBoundMs;
    for (auto bytes = queued(); bytes.has_value(); bytes = queued())
    {
        if (*bytes == 0)
            return true;
        if (juce::Time::getMillisecondCounter() > until)
            return false;
        juce::Thread::sleep (1);
    }
    return false;
}

class FakeScript
{
public:
    FakeScript() { bound = socket.bindToPort (LiveLink::scriptPort, "127.0.0.1"); }

    // Every datagram that has arrived, while pumping the message loop until `count` arrived.
    std::vector<juce::var> receive (size_t count, int timeoutMs = 5000)
    {
        pumpUntil ([&] { drain(); return received.size() >= count; }, timeoutMs);
        return received;
    }

    std::vector<juce::var> ofType (const juce::String& type)
    {
        drain();
        std::vector<juce::var> result;
        for (const auto& m : received)
            if (m["type"] == type)
                result.push_back (m);
        return result;
    }

    void sendTo (int port, const std::string& bytes)
    {
        socket.write ("127.0.0.1", port, bytes.data(), (int) bytes.size());
    }

    bool bound = false;

private:
    void drain()
    {
        char buffer[65536];
        while (socket.waitUntilReady (true, 0) == 1)
        {
            const auto n = socket.read (buffer, (int) sizeof (buffer), false);
            if (n <= 0)
                break;
            received.push_back (juce::JSON::parse (juce::String::fromUTF8 (buffer, n)));
        }
    }

    juce::DatagramSocket socket { false };
    std::vector<juce::var> received;
};

struct Owner
{
    juce::String track = "Bass";
    int index = -1;
    std::vector<juce::var> messages;

    std::unique_ptr<LiveLink> makeLink (const juce::String& id = "abcd1234")
    {
        return std::make_unique<LiveLink> (id,
                                           [this] { return track; },
                                           [this] { return index; },
                                           [this] (const juce::var& m) { messages.push_back (m); });
    }
};

TEST (LiveLink, SaysHelloWithItsTrackAndPortAndByeOnceAtTheEnd)
{
    FakeScript script;
    ASSERT_TRUE (script.bound) << "port 47321 is taken by another program";

    Owner owner;
    auto link = owner.makeLink();
    ASSERT_NE (link->getBoundPort(), 0);

    auto first = script.receive (1);
    ASSERT_EQ (first.size(), 1u);
    EXPECT_EQ (juce::JSON::toString (first[0], true),
               "{\"type\": \"hello\", \"id\": \"abcd1234\", \"track\": \"Bass\", \"index\": -1, \"port\": "
                   + juce::String (link->getBoundPort()) + "}");

    // The next hello is due 20 ticks (about a second) later, not at the following ticks.
    velk::test::pumpFor (300);
    EXPECT_EQ (script.ofType ("hello").size(), 1u);

    owner.track = "Bass 2";
    owner.index = 4;
    const auto hellos = script.receive (2);
    ASSERT_EQ (hellos.size(), 2u);
    EXPECT_EQ (hellos[1]["track"], "Bass 2");
    EXPECT_EQ ((int) hellos[1]["index"], 4);

    link.reset();
    velk::test::pumpFor (200);
    const auto byes = script.ofType ("bye");
    ASSERT_EQ (byes.size(), 1u);
    EXPECT_EQ (byes[0]["id"], "abcd1234");
    EXPECT_EQ (byes[0]["track"], "Bass 2");
    EXPECT_EQ (script.ofType ("hello").size(), 2u) << "nothing after the bye";
}

TEST (LiveLink, HandsOnObjectsInArrivalOrderAndIgnoresTheRest)
{
    FakeScript script;
    ASSERT_TRUE (script.bound);
    Owner owner;
    auto link = owner.makeLink();

    for (const auto* junk : { "[1, 2]", "42", "\"text\"", "{broken", "" })
        script.sendTo (link->getBoundPort(), junk);
    velk::test::pumpFor (300);
    EXPECT_TRUE (owner.messages.empty());
    EXPECT_FALSE (link->isConnected()) << "junk is no contact";

    for (int i = 0; i < 10; ++i)
    {
        script.sendTo (link->getBoundPort(), "{\"type\": \"clips\", \"n\": " + std::to_string (i) + "}");
        script.sendTo (link->getBoundPort(), "[" + std::to_string (i) + "]");
    }

    ASSERT_TRUE (pumpUntil ([&] { return owner.messages.size() >= 10; }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ ((int) owner.messages[(size_t) i]["n"], i);
    EXPECT_TRUE (link->isConnected());
}

TEST (LiveLink, AFloodWhileTheMessageThreadIsBusyKeepsOnlyTheNewestTexts)
{
    FakeScript script;
    ASSERT_TRUE (script.bound);
    Owner owner;
    auto link = owner.makeLink();

    // The message loop does not run while these arrive, so they all queue up in the link. They go
    // in runs far smaller than the socket's buffer holds, each once the link's receive thread has
    // read the one before out of the socket, so that none is dropped however slowly it runs.
    constexpr int sent = LiveLink::maxPendingTexts * 3;
    constexpr int run = 64;
    for (int i = 0; i < sent; ++i)
    {
        script.sendTo (link->getBoundPort(), "{\"n\": " + std::to_string (i) + "}");
        if (i % run == run - 1)
            ASSERT_TRUE (waitUntilRead (link->getBoundPort())) << "after " << i + 1;
    }
    EXPECT_EQ (link->getNumPendingTexts(), LiveLink::maxPendingTexts);

    // At most maxTextsPerTick texts a tick: the queue drains over many ticks.
    velk::test::pumpUntil ([&] { return ! owner.messages.empty() && (int) owner.messages.back()["n"] == sent - 1; }, velk::test::childProgramBoundMs);
    ASSERT_FALSE (owner.messages.empty());
    EXPECT_LE (owner.messages.size(), (size_t) LiveLink::maxPendingTexts + 64);
    EXPECT_EQ ((int) owner.messages.back()["n"], sent - 1);
}

// Every program on the machine can send to the link's port; only datagrams from the script's own
// address and port are messages. Each other sender's datagram goes out before the script's, which
// arrives after it: once the script's is handed on, the others would have been too.
TEST (LiveLink, TakesDatagramsOnlyFromTheScriptsSocket)
{
    FakeScript script;
    ASSERT_TRUE (script.bound);
    Owner owner;
    auto link = owner.makeLink();

    struct Sender { const char* name; const char* address; int port; };
    const Sender others[] = {
        { "another port", "127.0.0.1", 0 },
        { "the script's port on another loopback address", "127.0.0.2", LiveLink::scriptPort },
    };

    for (const auto& other : others)
    {
        juce::DatagramSocket socket { false };
        ASSERT_TRUE (socket.bindToPort (other.port, other.address)) << other.name;
        const juce::String text = "{\"type\": \"clips\", \"clips\": [], \"from\": \"" + juce::String (other.name) + "\"}";
        ASSERT_EQ (socket.write ("127.0.0.1", link->getBoundPort(), text.toRawUTF8(), (int) text.getNumBytesAsUTF8()),
                   (int) text.getNumBytesAsUTF8()) << other.name;
    }

    script.sendTo (link->getBoundPort(), R"({"type": "clips", "clips": [], "from": "script"})");
    ASSERT_TRUE (pumpUntil ([&] { return ! owner.messages.empty(); }));

    ASSERT_EQ (owner.messages.size(), 1u) << juce::JSON::toString (owner.messages.back(), true);
    EXPECT_EQ (owner.messages[0]["from"], "script");
}

// A tick parses and hands on at most maxTextsPerTick texts, the oldest first; the rest wait for the
// next ticks. The texts queue up while the message loop does not run; every tick's batch ends with
// an asynchronous call that its first message posts, which runs before the next tick.
TEST (LiveLink, EachTickHandsOnAtMostAFewTexts)
{
    FakeScript script;
    ASSERT_TRUE (script.bound);

    std::vector<int> received, batches;
    int inBatch = 0;
    LiveLink link ("abcd1234", [] { return juce::String ("Bass"); }, [] { return -1; },
                   [&] (const juce::var& m) {
                       received.push_back ((int) m["n"]);
                       if (inBatch++ == 0)
                           juce::MessageManager::callAsync ([&] { batches.push_back (std::exchange (inBatch, 0)); });
                   });

    constexpr int sent = 6 * LiveLink::maxTextsPerTick + 1;
    for (int i = 0; i < sent; ++i)
        script.sendTo (link.getBoundPort(), "{\"n\": " + std::to_string (i) + "}");

    // Waits for the receive thread to queue them all, without running the message loop.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (link.getNumPendingTexts() < sent && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (1);
    ASSERT_EQ (link.getNumPendingTexts(), sent);

    ASSERT_TRUE (pumpUntil ([&] { return (int) received.size() == sent && inBatch == 0; }, velk::test::childProgramBoundMs));
    for (int i = 0; i < sent; ++i)
        EXPECT_EQ (received[(size_t) i], i);

    std::vector<int> expected (6, LiveLink::maxTextsPerTick);
    expected.push_back (1);
    EXPECT_EQ (batches, expected);
}

TEST (LiveLink, ContactWindow)
{
    struct Case { juce::uint32 now, last; bool recent; };
    const Case cases[] = {
        { 10000, 0, false },          // nothing received yet
        { 10000, 10000, true },
        { 13999, 10000, true },
        { 14000, 10000, false },
        { 3000, 0xffffffffu - 500, true },   // the counter wrapped in between
        { 3500, 0xffffffffu - 500, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LiveLink::isRecentContact (c.now, c.last), c.recent) << c.now << " " << c.last;
}

// A link whose bind fails: the probe runs in a network namespace of its own whose ephemeral port
// range it occupies completely, with its own stand-in of the script on that namespace's loopback.
TEST (LiveLink, ALinkThatCannotBindStaysSilentForItsWholeLife)
{
    velk::test::TempFolder home;
    const auto command = "ip link set lo up && echo '40000 40001' > /proc/sys/net/ipv4/ip_local_port_range"
                         " && exec env HOME='" + home.get().getFullPathName() + "' '" VELK_ENGINE_PROBE "' link-without-port 1300";

    juce::ChildProcess check;
    if (! check.start ("unshare --net true") || ! check.waitForProcessToFinish (velk::test::childProgramBoundMs) || check.getExitCode() != 0)
        GTEST_SKIP() << "no network namespace can be made here";

    juce::ChildProcess probe;
    ASSERT_TRUE (probe.start (juce::StringArray { "unshare", "--net", "sh", "-c", command }, juce::ChildProcess::wantStdOut));
    const auto output = probe.readAllProcessOutput();

    EXPECT_TRUE (output.contains ("port 0 connected 0 calls 0 datagrams 0\n")) << "no hello, no bye: " << output;
    EXPECT_TRUE (home.get().getChildFile ("Library/Logs/Velk/Velk.log").loadFileAsString()
                     .contains ("  LiveLink: no se pudo abrir el puerto local\r\n"));
}
}
