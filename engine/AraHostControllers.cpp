#include "AraHostControllers.h"

namespace durovizi
{
namespace
{
// The framework's default application logger puts its file under the user's Library/Logs on macOS;
// this builds the same file from the same four values on any platform. The engine always uses the
// real home folder of the user whose process loaded it.
std::unique_ptr<juce::FileLogger> createEngineLogger()
{
    const auto file = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                          .getChildFile ("Library/Logs")
                          .getChildFile ("Velk")
                          .getChildFile ("Velk.log");
    return std::make_unique<juce::FileLogger> (file, "Velk", (juce::int64) 1024 * 1024);
}
}

void log (const juce::String& text)
{
    // A function-local static: its initialisation is guarded, so when several threads make the
    // first call at once exactly one creates the logger and the others wait for it.
    static const std::unique_ptr<juce::FileLogger> logger = createEngineLogger();

    if (logger == nullptr)
        return;

    const auto time = juce::Time::getCurrentTime().toString (false, true, true, true);
    logger->logMessage (time + "  " + text);
}
}
