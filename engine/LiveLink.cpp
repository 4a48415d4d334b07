#include "LiveLink.h"

#include "AraHostControllers.h"
#include "SafeText.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace durovizi
{
namespace
{
constexpr int maxDatagramBytes = 65535;
constexpr int receiveWaitMs = 200;
constexpr int helloEveryTicks = 20;
constexpr juce::uint32 contactWindowMs = 4000;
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

int LiveLink::getNumPendingTexts() const
{
    const juce::ScopedLock sl (pendingLock);
    return pendingTexts.size();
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
    auto text = numBytes > 0 ? velk::text::decodeUtf8 (data, (std::size_t) numBytes) : juce::String();
    return hasFewKeyNames (text) ? text : juce::String();
}

bool LiveLink::hasFewKeyNames (const juce::String& text)
{
    // One pass over the bytes. A string opens with either quote, as in the framework's parser, and a
    // backslash takes the next byte with it. A string is a key when a colon follows it; what may come
    // between counts generously as blank (every control character and every byte beyond ASCII, which
    // is all the parser may take for white space), so that no key the parser takes is missed. A text
    // that the parser refuses may be counted loosely: it gives no message either way.
    const auto* p = text.toRawUTF8();
    const auto* const end = p + text.getNumBytesAsUTF8();
    const auto isBlank = [] (char c) { return (unsigned char) c <= ' ' || (unsigned char) c >= 0x80; };

    std::array<std::string_view, maxKeyNames> names;
    std::size_t numNames = 0;

    while (p < end)
    {
        const auto quote = *p++;
        if (quote != '"' && quote != '\'')
            continue;

        const auto* const start = p;
        while (p < end && *p != quote)
            p += (*p == '\\' && p + 1 < end) ? 2 : 1;

        if (p == end)
            break;

        const std::string_view name (start, (std::size_t) (p - start));

        for (++p; p < end && isBlank (*p); ++p) {}

        if (p == end || *p != ':')
            continue;

        if (std::find (names.begin(), names.begin() + (std::ptrdiff_t) numNames, name) != names.begin() + (std::ptrdiff_t) numNames)
            continue;

        if (numNames == names.size())
            return false;

        names[numNames++] = name;
    }

    return true;
}

juce::var LiveLink::parseMessage (const juce::String& text)
{
    auto parsed = velk::text::parseJson (text);

    // An array also counts as an object to the dynamic value; only a dictionary is a message.
    return parsed.getDynamicObject() != nullptr ? parsed : juce::var();
}

void LiveLink::run()
{
    juce::HeapBlock<char> buffer (maxDatagramBytes + 1);

    while (! threadShouldExit())
    {
        if (socket.waitUntilReady (true, receiveWaitMs) != 1)
            continue;

        juce::String senderAddress;
        int senderPort = 0;
        const auto numRead = socket.read (buffer.get(), maxDatagramBytes, false, senderAddress, senderPort);
        if (numRead <= 0)
            continue;

        // Every program on the machine can reach the socket; only the script's own socket speaks for
        // the script.
        if (senderPort != scriptPort || senderAddress != "127.0.0.1")
            continue;

        auto text = decodeDatagram (buffer.get(), numRead);
        if (text.isEmpty())
            continue;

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

    std::array<juce::String, maxTextsPerTick> taken;
    int numTaken = 0;
    {
        const juce::ScopedLock sl (pendingLock);
        numTaken = juce::jmin (maxTextsPerTick, pendingTexts.size());
        for (int i = 0; i < numTaken; ++i)
            taken[(std::size_t) i] = std::move (pendingTexts.getReference (i));
        pendingTexts.removeRange (0, numTaken);
    }

    for (int i = 0; i < numTaken; ++i)
    {
        const auto message = parseMessage (taken[(std::size_t) i]);
        if (message.isVoid())
            continue;

        lastReceiveMs = juce::Time::getMillisecondCounter();
        onMessage (message);
    }
}
}
