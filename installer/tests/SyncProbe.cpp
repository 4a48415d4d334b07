// Runs one sync in a process of its own, for the tests of the sync across processes. Laid out by the
// tests inside an application bundle of their making, so that the sync finds that bundle's engine.
//
//   velk_sync_probe sync                 syncs with the saved settings
//   velk_sync_probe sync-pause <folder>  the same, but before the first signature it creates
//                                        <folder>/signing and waits until <folder>/go exists
//   velk_sync_probe sync-fault <fault>…  the same, with faults at steps of the sync: "fail:<step>"
//                                        makes every such step fail, "kill:<step>" kills the
//                                        process with SIGKILL at the first such step and
//                                        "kill:<step>#<n>" at the n-th (the steps are those of
//                                        setBuildStepHookForTests)
//
//   velk_sync_probe fingerprint          prints the engine fingerprint, appends a line to the engine
//                                        template's Info.plist, and prints the fingerprint again
//
// A sync prints one JSON object: the report's five lists and "runs", the child processes started.
#include "ChildProcesses.h"
#include "Installer.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

int main (int argc, char** argv)
{
    using namespace velk::installer;

    const juce::String mode = argc > 1 ? argv[1] : "";
    const juce::File pauseFolder = argc > 2 ? juce::File (argv[2]) : juce::File();

    if (mode == "fingerprint")
    {
        std::printf ("%s\n", engineFingerprint().toRawUTF8());
        appBundle().getChildFile ("Contents/Resources/Velk Engine.component/Contents/Info.plist").appendText ("\n");
        std::printf ("%s\n", engineFingerprint().toRawUTF8());
        return 0;
    }

    if (mode != "sync" && mode != "sync-pause" && mode != "sync-fault")
        return 2;

    if (mode == "sync-fault")
    {
        juce::StringArray failing, killing;

        for (int i = 2; i < argc; ++i)
        {
            const juce::String fault (argv[i]);

            if (fault.startsWith ("fail:"))
                failing.add (fault.fromFirstOccurrenceOf (":", false, false));
            else if (fault.startsWith ("kill:"))
                killing.add (fault.fromFirstOccurrenceOf (":", false, false));
            else
                return 2;
        }

        // Each step's count so far; the sync calls the hook from one thread at a time.
        auto counts = std::make_shared<std::map<juce::String, int>>();

        setBuildStepHookForTests ([failing, killing, counts] (const char* step)
        {
            const auto count = ++(*counts)[step];

            if (killing.contains (step) || killing.contains (juce::String (step) + "#" + juce::String (count)))
                std::raise (SIGKILL);

            return ! failing.contains (step);
        });
    }

    std::mutex mutex;
    juce::Array<juce::var> runs;
    std::atomic<bool> paused { false };

    setRunnerForTests ([&] (const juce::StringArray& arguments, juce::String* output)
    {
        {
            std::lock_guard<std::mutex> guard (mutex);
            juce::Array<juce::var> call;

            for (const auto& argument : arguments)
                call.add (argument);

            runs.add (call);
        }

        if (mode == "sync-pause" && arguments[1] == "--force" && ! paused.exchange (true))
        {
            pauseFolder.getChildFile ("signing").create();

            while (! pauseFolder.getChildFile ("go").exists())
                juce::Thread::sleep (10);
        }

        juce::ChildProcess child;

        if (! child.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return false;

        const auto text = child.readAllProcessOutput();

        if (output != nullptr)
            *output = text;

        return child.waitForProcessToFinish (velk::test::childProgramBoundMs) && child.getExitCode() == 0;
    });

    const auto report = sync (Settings::load());

    const auto list = [] (const juce::StringArray& texts)
    {
        juce::Array<juce::var> values;

        for (const auto& text : texts)
            values.add (text);

        return juce::var (values);
    };

    auto* result = new juce::DynamicObject();
    result->setProperty ("created", list (report.created));
    result->setProperty ("updated", list (report.updated));
    result->setProperty ("removed", list (report.removed));
    result->setProperty ("errors", list (report.errors));
    result->setProperty ("waiting", list (report.waiting));
    result->setProperty ("runs", runs);

    std::printf ("%s\n", juce::JSON::toString (juce::var (result), true).toRawUTF8());
    return 0;
}
