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

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence).
// The framework's strings trust their bytes: a stray lead byte makes its iteration skip past the end
// of the text, so bytes that are not UTF-8 must never become a string.
bool isValidUtf8 (const unsigned char* p, int size)
{
    for (int i = 0; i < size;)
    {
        const auto c = p[i];
        int extra = 0;
        unsigned char low = 0x80, high = 0xbf;

        if (c < 0x80)           { ++i; continue; }
        else if (c >= 0xc2 && c <= 0xdf) extra = 1;
        else if (c == 0xe0)     { extra = 2; low = 0xa0; }
        else if (c == 0xed)     { extra = 2; high = 0x9f; }
        else if (c >= 0xe1 && c <= 0xef) extra = 2;
        else if (c == 0xf0)     { extra = 3; low = 0x90; }
        else if (c == 0xf4)     { extra = 3; high = 0x8f; }
        else if (c >= 0xf1 && c <= 0xf3) extra = 3;
        else return false;

        if (i + extra >= size)
            return false;
        if (p[i + 1] < low || p[i + 1] > high)
            return false;
        for (int k = 2; k <= extra; ++k)
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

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
    // Bytes that are not UTF-8 cannot hold a message; they become an empty text, which is dropped.
    if (numBytes <= 0 || ! isValidUtf8 (static_cast<const unsigned char*> (data), numBytes))
        return {};

    return juce::String::fromUTF8 (static_cast<const char*> (data), numBytes);
}

juce::var LiveLink::parseMessage (const juce::String& text)
{
    if (! isSafeForJsonParser (text))
        return {};

    juce::var parsed;
    // An array also counts as an object to the dynamic value; only a dictionary is a message.
    if (juce::JSON::parse (text, parsed).failed() || parsed.getDynamicObject() == nullptr)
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
        if (message.isVoid())
            continue;

        lastReceiveMs = juce::Time::getMillisecondCounter();
        onMessage (message);
    }
}
}
