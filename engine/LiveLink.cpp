#include "LiveLink.h"

#include "AraHostControllers.h"

namespace durovizi
{
namespace
{
constexpr int maxDatagramBytes = 65535;
constexpr int receiveWaitMs = 200;
constexpr int helloEveryTicks = 20;
constexpr juce::uint32 contactWindowMs = 4000;

// One pass over the text, outside string literals: nesting depth and the length of every run of
// digits (the parser accumulates the digits before a fraction or exponent as an integer too). No
// recursion, so any input is checked in linear time and constant stack.
bool isSafeForJsonParser (const juce::String& text)
{
    int depth = 0;
    int digitRun = 0;
    bool inString = false;
    bool escaped = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }

        if (c >= '0' && c <= '9')
        {
            if (++digitRun > LiveLink::maxDigitRun)
                return false;
            continue;
        }

        digitRun = 0;

        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
        {
            if (++depth > LiveLink::maxNestingDepth)
                return false;
        }
        else if (c == '}' || c == ']')
            --depth;
    }

    return true;
}
}

LiveLink::LiveLink (juce::String id,
                    std::function<juce::String()> trackName,
                    std::function<int()> trackIndex,
                    std::function<void (const juce::var&)> messageHandler)
    : juce::Thread ("Velk LiveLink"),
      linkId (std::move (id)),
      getTrackName (std::move (trackName)),
      getTrackIndex (std::move (trackIndex)),
      onMessage (std::move (messageHandler))
{
    jassert (getTrackName != nullptr && getTrackIndex != nullptr && onMessage != nullptr);

    if (socket.bindToPort (0, "127.0.0.1"))
    {
        boundPort = socket.getBoundPort();
        log ("LiveLink " + linkId + " escuchando en el puerto " + juce::String (boundPort));
        startThread();
    }
    else
    {
        boundPort = 0;
        log ("LiveLink: no se pudo abrir el puerto local");
    }

    startTimerHz (20);
}

LiveLink::~LiveLink()
{
    if (boundPort != 0)
        send ("bye");

    stopTimer();
    signalThreadShouldExit();
    socket.shutdown();
    stopThread (1000);
}

bool LiveLink::isRecentContact (juce::uint32 nowMs, juce::uint32 lastMs) noexcept
{
    return lastMs != 0 && (juce::uint32) (nowMs - lastMs) < contactWindowMs;
}

bool LiveLink::isConnected() const
{
    return isRecentContact (juce::Time::getMillisecondCounter(), lastReceiveMs.load());
}

void LiveLink::send (const juce::String& type)
{
    auto* object = new juce::DynamicObject();
    juce::var message (object);
    object->setProperty ("type", type);
    object->setProperty ("id", linkId);
    object->setProperty ("track", getTrackName());
    object->setProperty ("index", getTrackIndex());
    object->setProperty ("port", boundPort);

    const auto text = juce::JSON::toString (message, true, 15);
    const auto utf8 = text.toUTF8();
    socket.write ("127.0.0.1", scriptPort, utf8.getAddress(), (int) utf8.sizeInBytes() - 1);
}

juce::String LiveLink::decodeDatagram (const void* data, int numBytes)
{
    return juce::String::fromUTF8 (static_cast<const char*> (data), numBytes);
}

juce::var LiveLink::parseMessage (const juce::String& text)
{
    if (! isSafeForJsonParser (text))
        return {};

    juce::var parsed;
    if (juce::JSON::parse (text, parsed).failed() || ! parsed.isObject())
        return {};

    return parsed;
}

void LiveLink::run()
{
    juce::HeapBlock<char> buffer (maxDatagramBytes + 1);

    while (! threadShouldExit())
    {
        if (socket.waitUntilReady (true, receiveWaitMs) != 1)
            continue;

        const auto numRead = socket.read (buffer.get(), maxDatagramBytes, false);
        if (numRead <= 0)
            continue;

        auto text = decodeDatagram (buffer.get(), numRead);

        const juce::ScopedLock sl (pendingLock);
        if (pendingTexts.size() >= maxPendingTexts)
            pendingTexts.remove (0);
        pendingTexts.add (std::move (text));
    }
}

void LiveLink::timerCallback()
{
    if (boundPort != 0)
    {
        const auto tick = tickCount++;
        if (tick % helloEveryTicks == 0)
            send ("hello");
    }

    juce::StringArray taken;
    {
        const juce::ScopedLock sl (pendingLock);
        taken.swapWith (pendingTexts);
    }

    for (const auto& text : taken)
    {
        const auto message = parseMessage (text);
        if (! message.isObject())
            continue;

        lastReceiveMs = juce::Time::getMillisecondCounter();
        onMessage (message);
    }
}
}
