#include "TestSupport.h"

namespace velk::test
{
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    auto* mm = juce::MessageManager::getInstance();
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();
        mm->runDispatchLoopUntil (5);
    }
    return true;
}

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

TempFolder::TempFolder()
    // A unique name: test programs run in parallel, and a "first free name" would race between them.
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("velk-test-" + juce::Uuid().toDashedString()))
{
    folder.createDirectory();
}

TempFolder::~TempFolder()
{
    folder.deleteRecursively();
}

juce::File sourceRoot()
{
    return juce::File (VELK_SOURCE_ROOT);
}

bool runSox (const juce::StringArray& arguments, juce::String& output)
{
    juce::ChildProcess sox;
    juce::StringArray command ("sox");
    command.addArray (arguments);

    if (! sox.start (command))
    {
        output = "sox could not be started (scripts/setup.sh installs it)";
        return false;
    }

    output = sox.readAllProcessOutput();
    return sox.waitForProcessToFinish (30000) && sox.getExitCode() == 0;
}
}
