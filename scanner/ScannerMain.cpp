// VelkScanner: the login agent's program. launchd starts it when a Components folder changes; it
// brings the wrapper plug-ins up to date on its own, without the companion program running. No
// arguments, no output, no message loop, and always exit status 0.
#include "Installer.h"

int main()
{
    using namespace velk::installer;

    // Let the change that woke us (an installer still copying files) settle first.
    juce::Thread::sleep (3000);

    auto settings = Settings::load();

    if (! settings.automatic)
        return 0;

    sync (settings);

    // A second pass catches what was still being installed during the first.
    juce::Thread::sleep (20000);

    settings = Settings::load();

    if (! settings.automatic)
        return 0;

    sync (settings);
    installRemoteScript();
    return 0;
}
