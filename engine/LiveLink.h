#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "SafeText.h"

#include <atomic>
#include <functional>

namespace durovizi
{
// The engine's side of the UDP conversation with the control-surface script inside Live. It binds
// a socket of its own on 127.0.0.1, says "hello" about once a second and "bye" when destroyed, and
// hands every JSON object that the script sends it (datagrams from 127.0.0.1:scriptPort, no other
// sender) to its owner on the message thread. Datagrams carry no sequence or acknowledgement: a lost
// one is superseded by the next.
class LiveLink : private juce::Thread,
                 private juce::Timer
{
public:
    static constexpr int scriptPort = 47321;

    // Must be created and destroyed on the message thread. All three functions must be set; they
    // are only ever called on the message thread.
    LiveLink (juce::String linkId,
              std::function<juce::String()> getTrackName,
              std::function<int()> getTrackIndex,
              std::function<void (const juce::var&)> onMessage);
    ~LiveLink() override;

    // True while a JSON object arrived less than 4000 ms ago. Safe from any thread.
    bool isConnected() const;

    // Builds and sends one message ("hello" or "bye") to the script's port.
    void send (const juce::String& type);

    // The local port that the script answers to; 0 when binding failed.
    int getBoundPort() const noexcept { return boundPort; }

    // Whether a contact stamped at lastMs still counts as recent at nowMs, in the wrapping 32-bit
    // millisecond arithmetic of the framework's counter. 0 stands for "never".
    static bool isRecentContact (juce::uint32 nowMs, juce::uint32 lastMs) noexcept;

    // How one received datagram becomes a message: UTF-8 text of at most maxKeyNames different key
    // names (on the receive thread), then JSON (on the message thread). Bytes that are not UTF-8 and
    // texts with more names give an empty text; anything that is not a JSON object, and anything the
    // JSON parser could not take safely, gives a void var.
    static juce::String decodeDatagram (const void* data, int numBytes);
    static juce::var parseMessage (const juce::String& text);

    // Whether a JSON text uses at most maxKeyNames different key names; a key spelt with escapes
    // counts apart from its plain spelling. The script's messages use 13 names in all. The
    // framework's parser looks each key up among the keys of its object so far and pools every new
    // name for the whole process, so a text of thousands of names (a datagram holds over 6,000)
    // would cost the message thread tens of milliseconds and the process memory; it is not parsed.
    static constexpr int maxKeyNames = 32;
    static bool hasFewKeyNames (const juce::String& text);

    // What the link accepts before it hands a text to the framework's JSON parser (see SafeText.h):
    // deeper texts and numbers with longer integer parts or exponents are dropped unparsed; real
    // messages stay far inside.
    static constexpr int maxNestingDepth = velk::text::maxJsonDepth;
    static constexpr int maxIntegerDigits = velk::text::maxJsonIntegerDigits;

    // How many received texts may wait for the timer. A sender flooding the port while the message
    // thread is busy would otherwise grow the queue without bound; the oldest texts go first, as a
    // later message supersedes an earlier one.
    static constexpr int maxPendingTexts = 256;

    // How many texts one timer tick parses and hands on, the oldest first; the rest wait for the
    // next ticks. The script sends a few messages a second, so that the bound only holds back a
    // flood, whose parsing and handling (a few milliseconds for each of the largest texts) would
    // otherwise keep the message thread from the host's own work.
    static constexpr int maxTextsPerTick = 1;

    // The number of received texts that wait for the timer.
    int getNumPendingTexts() const;

private:
    void run() override;
    void timerCallback() override;

    const juce::String linkId;
    const std::function<juce::String()> getTrackName;
    const std::function<int()> getTrackIndex;
    const std::function<void (const juce::var&)> onMessage;

    juce::DatagramSocket socket { false };
    int boundPort = 0;

    mutable juce::CriticalSection pendingLock;
    juce::StringArray pendingTexts;

    std::atomic<juce::uint32> lastReceiveMs { 0 };
    int tickCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LiveLink)
};
}
