// The link under a flood of datagrams from the script's own address: how late a 10 ms timer of the
// message thread fires (the largest gap between two of its calls, and the gaps beyond 50 ms) while a
// thread sends datagrams as fast as the socket takes them, against the same timer without a flood.
// Three floods: objects of 6,000 key names (dropped on the receive thread), the largest clips
// messages the script sends (eight names a clip, as many clips as fit a datagram) and the most
// objects a datagram holds; the link parses the last two, and the owner reads them as the processor
// does. Beside them, what one such text costs the message thread to parse, and what the receive
// thread's look at its key names costs.
//
// The program binds the script's port 127.0.0.1:47321: run it while nothing else holds that port.
#include "BenchSupport.h"
#include "LiveClips.h"
#include "LiveLink.h"
#include "SafeText.h"

#include <atomic>
#include <string>
#include <thread>

namespace
{
std::string manyNames()
{
    std::string text = "{";
    for (int i = 0; i < 6000; ++i)
        text += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":0";
    return text + "}";
}

std::string largestClips()
{
    std::string text = R"({"type":"clips","track":"Vox","track_index":3,"tempo":120.0,"clips":[)";
    for (int i = 0; text.size() < 65000; ++i)
        text += (i > 0 ? "," : "") + std::string (R"({"id":"pos)") + std::to_string (i)
              + R"(","file":"/a.wav","start":0.0,"end":4.0,"start_marker":0.0,"warping":false,"warp":[],"gain_db":"0.0 dB"})";
    return text + "]}";
}

// The most objects a datagram holds, each of one name: the framework's parser makes each a dynamic
// object of its own.
std::string manyObjects()
{
    std::string text = R"({"type":"clips","clips":[)";
    while (text.size() < 65000)
        text += R"({"a":0},)";
    return text + "0]}";
}

// 1: objects of 6,000 names; 2: the largest clips messages; 3: the most objects in a datagram.
const std::string& floodText (int kind)
{
    static const std::string names = manyNames(), clips = largestClips(), objects = manyObjects();
    return kind == 1 ? names : kind == 2 ? clips : objects;
}

// A 10 ms timer that keeps the largest gap between two of its calls and counts the gaps of more
// than 50 ms.
struct GapTimer : juce::Timer
{
    double last = 0, largest = 0;
    int over50 = 0;
    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (last > 0)
        {
            largest = juce::jmax (largest, now - last);
            over50 += now - last > 50 ? 1 : 0;
        }
        last = now;
    }
};

// Arg 0: no flood; the others: the flood of floodText.
void BM_MessageThreadTimerWhileFlooded (benchmark::State& state)
{
    const auto kind = (int) state.range (0);
    int handedOn = 0;
    durovizi::DroppedClips dropped;
    durovizi::LiveLink link ("bench001", [] { return juce::String ("Vox"); }, [] { return -1; },
                             [&] (const juce::var& message) {
                                 durovizi::LiveClipsMessage parsed;
                                 durovizi::parseLiveClipsMessage (message, parsed, dropped);
                                 ++handedOn;
                             });

    juce::DatagramSocket script (false);
    if (! script.bindToPort (durovizi::LiveLink::scriptPort, "127.0.0.1"))
    {
        state.SkipWithError ("the script's port is taken");
        return;
    }

    std::atomic<bool> flooding { kind != 0 };
    std::atomic<long> sent { 0 };
    std::thread flood ([&] {
        const auto& text = floodText (kind);
        while (flooding)
        {
            if (script.write ("127.0.0.1", link.getBoundPort(), text.data(), (int) text.size()) > 0)
                ++sent;
            else
                std::this_thread::yield();
        }
    });

    GapTimer timer;
    timer.startTimer (10);
    for (auto _ : state)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
    timer.stopTimer();

    flooding = false;
    flood.join();

    state.counters["largest_gap_ms"] = timer.largest;
    state.counters["gaps_over_50ms"] = timer.over50;
    state.counters["datagrams_per_s"] = benchmark::Counter ((double) sent, benchmark::Counter::kIsRate);
    state.counters["handed_on_per_s"] = benchmark::Counter ((double) handedOn, benchmark::Counter::kIsRate);
}
BENCHMARK (BM_MessageThreadTimerWhileFlooded)->DenseRange (0, 3)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();

// What parsing one text costs the message thread (floodText 1, 6,000 names, is no longer parsed; of
// the others a tick parses at most maxTextsPerTick).
void BM_ParseOneText (benchmark::State& state)
{
    const auto& bytes = floodText ((int) state.range (0));
    const auto text = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    for (auto _ : state)
        benchmark::DoNotOptimize (velk::text::parseJson (text));
}
BENCHMARK (BM_ParseOneText)->DenseRange (1, 3)->Unit (benchmark::kMillisecond);

// What the owner's reading of one parsed message costs the message thread, as the processor reads it
// (its clips dropped, as the files do not exist, and logged once).
void BM_ReadOneClipsMessage (benchmark::State& state)
{
    const auto& bytes = floodText ((int) state.range (0));
    const auto message = velk::text::parseJson (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
    durovizi::DroppedClips dropped;
    for (auto _ : state)
    {
        durovizi::LiveClipsMessage parsed;
        benchmark::DoNotOptimize (durovizi::parseLiveClipsMessage (message, parsed, dropped));
    }
}
BENCHMARK (BM_ReadOneClipsMessage)->DenseRange (2, 3)->Unit (benchmark::kMillisecond);

// The receive thread's look at the key names of one text.
void BM_KeyNamesOfOneText (benchmark::State& state)
{
    const auto& bytes = floodText ((int) state.range (0));
    const auto text = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    for (auto _ : state)
        benchmark::DoNotOptimize (durovizi::LiveLink::hasFewKeyNames (text));
}
BENCHMARK (BM_KeyNamesOfOneText)->DenseRange (1, 3)->Unit (benchmark::kMicrosecond);
}

int main (int argc, char** argv)
{
    return velk::bench::runInOwnHome (argc, argv);
}
