// GoogleTest main whose thread is the JUCE message thread, so that timers, asynchronous calls and
// the message loop work in tests as they do in a host. HOME points at a folder of the test program's
// own, so that what the engine writes below the home folder (its log) never lands in the real one.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("velk-test-home-" + juce::Uuid().toDashedString());
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        result = RUN_ALL_TESTS();
        juce::DeletedAtShutdown::deleteAll();
    }

    home.deleteRecursively();
    return result;
}
