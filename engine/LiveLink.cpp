#include "LiveLink.h"

#include "AraHostControllers.h"
#include "SafeText.h"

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
    return numBytes > 0 ? velk::text::decodeUtf8 (data, (std::size_t) numBytes) : juce::String();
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
