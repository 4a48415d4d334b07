// Wrapper sync: a sync that finds 50 wrappers current against one that builds them, and the build
// of one wrapper against a plain `cp -r` of the same engine bundle. The scan of one Info.plist with
// 16,000 ARA entries against the mere reading of that property list. The program lies inside an
// application bundle of its own whose engine template (a 4 MiB executable and the test template's
// Info.plist) it lays out at start. Ratios against the baselines are printed at the end.
#include "Installer.h"
#include "PropertyList.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

using namespace velk::installer;

namespace
{
// Times the installer's wrapper sync and its ARA Info.plist scan, each against a baseline, and
// prints how many times slower each is. main lays out the engine template first. Each sync
// benchmark then picks a home under the scratch folder through VELK_TEST_HOME and calls sync with
// default Settings. RatioReporter keeps every run's adjusted real time by name and divides the
// pairs once all runs are done. The scratch folder holds every home, the cp copy and the large
// plist, and main removes it at the end.
const juce::File scratch = juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getChildFile ("velk-installer-bench-" + juce::Uuid().toString());

juce::File engineTemplate()
{
    return appBundle().getChildFile ("Contents/Resources/Velk Engine.component");
}

void layOutEngine()
{
    const auto engine = engineTemplate();
    // The app bundle's path outlives the scratch folder, so any engine left by an earlier run is
    // deleted before the new one is laid out.
    engine.deleteRecursively();
    engine.getChildFile ("Contents/x86_64-linux").createDirectory();
    juce::File (VELK_TEST_ENGINE_PLIST).copyFileTo (engine.getChildFile ("Contents/Info.plist"));

    // 4 MiB of random bits from a fixed seed, so each run lays out the same executable bytes.
    juce::MemoryBlock code (4 * 1024 * 1024);
    juce::Random random (42);
    random.fillBitsRandomly (code.getData(), code.getSize());
    engine.getChildFile ("Contents/x86_64-linux/Velk Engine").replaceWithData (code.getData(), code.getSize());
}

// A home with the given number of ARA plug-ins; VELK_TEST_HOME points at it.
juce::File useHome (const juce::String& name, int plugins)
{
    const auto home = scratch.getChildFile (name);
    ::setenv ("VELK_TEST_HOME", home.getFullPathName().toRawUTF8(), 1);

    const auto components = home.getChildFile ("Library/Audio/Plug-Ins/Components");

    for (int i = 0; i < plugins; ++i)
    {
        const auto info = components.getChildFile ("P" + juce::String (i) + ".component/Contents/Info.plist");

        // Existing plists are kept, so a second call with the same name reuses the home and its
        // plug-ins are never removed.
        if (info.exists())
            continue;

        info.getParentDirectory().createDirectory();
        // The subtype is padded to three digits: i = 7 gives "P007". Each plug-in up to 999 gets a
        // subtype of its own.
        info.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AudioComponents</key><array><dict>"
                              "<key>name</key><string>Acme: Plugin " + juce::String (i) + "</string>"
                              "<key>type</key><string>aufx</string><key>subtype</key><string>P" + juce::String (i).paddedLeft ('0', 3) + "</string>"
                              "<key>manufacturer</key><string>Acme</string><key>tags</key><array><string>ARA</string></array>"
                              "</dict></array></dict></plist>\n");
    }

    return components;
}

void deleteWrappers (const juce::File& components)
{
    // Only top-level folders ending in " Velk.component" match, so the P*.component plug-ins
    // themselves stay.
    for (const auto& wrapper : components.findChildFiles (juce::File::findDirectories, false, "* Velk.component"))
        wrapper.deleteRecursively();
}

void BM_SyncFiftyCurrent (benchmark::State& state)
{
    useHome ("current", 50);
    // This untimed first sync builds the wrappers, so the timed loop measures only the case where
    // all 50 are already current.
    const auto first = sync (Settings());

    if (first.errors.size() > 0)
        state.SkipWithError (first.errors[0].toRawUTF8());

    for (auto _ : state)
    {
        const auto report = sync (Settings());

        // Any created or updated wrapper means the home was not current and the timing would
        // include builds.
        if (report.created.size() + report.updated.size() != 0)
            state.SkipWithError ("the wrappers were not current");
    }
}

void BM_SyncFiftyBuilds (benchmark::State& state)
{
    const auto components = useHome ("build", 50);

    for (auto _ : state)
    {
        // Deleting the wrappers is left out of the time, so that each iteration times one full
        // build of all 50.
        state.PauseTiming();
        deleteWrappers (components);
        state.ResumeTiming();

        const auto report = sync (Settings());

        // 50 because useHome laid out 50 ARA plug-ins in this home.
        if (report.created.size() != 50)
            state.SkipWithError ("not every wrapper was built");
    }
}

void BM_BuildOneWrapper (benchmark::State& state)
{
    const auto components = useHome ("one", 1);

    for (auto _ : state)
    {
        state.PauseTiming();
        deleteWrappers (components);
        state.ResumeTiming();

        if (sync (Settings()).created.size() != 1)
            state.SkipWithError ("the wrapper was not built");
    }
}

void BM_CopyBundleWithCp (benchmark::State& state)
{
    const auto destination = scratch.getChildFile ("cp/Copy.component");
    destination.getParentDirectory().createDirectory();

    for (auto _ : state)
    {
        state.PauseTiming();
        destination.deleteRecursively();
        state.ResumeTiming();

        juce::ChildProcess cp;
        // Only the exit code is checked; a cp that did not finish within 60 s also shows as a
        // failure there.
        cp.start (juce::StringArray { "cp", "-r", engineTemplate().getFullPathName(), destination.getFullPathName() });
        cp.waitForProcessToFinish (60000);

        if (cp.getExitCode() != 0)
            state.SkipWithError ("cp failed");
    }
}

// One bundle whose Info.plist lists many ARA entries, all of different identifiers.
juce::File bundleWithEntries (int entries)
{
    const auto folder = scratch.getChildFile ("many-entries");
    const auto info = folder.getChildFile ("Many.component/Contents/Info.plist");

    // The plist is written once and then reused, so a later call with another count still gets the
    // first file.
    if (! info.exists())
    {
        juce::MemoryOutputStream xml;
        xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AudioComponents</key><array>\n";

        // The manufacturer carries i / 10000 and the subtype i % 10000 in four digits. i = 12345
        // gives "1Acm" and "2345", and i = 2345 gives "0Acm" and "2345", so all 16,000 entries
        // differ.
        for (int i = 0; i < entries; ++i)
            xml << "<dict><key>name</key><string>Acme: Plugin " << i << "</string><key>type</key><string>aufx</string>"
                << "<key>subtype</key><string>" << juce::String (i % 10000).paddedLeft ('0', 4) << "</string><key>manufacturer</key><string>"
                << juce::String (i / 10000) << "Acm</string><key>tags</key><array><string>ARA</string></array></dict>\n";

        xml << "</array></dict></plist>\n";
        info.getParentDirectory().createDirectory();
        info.replaceWithData (xml.getData(), xml.getDataSize());
    }

    return folder;
}

constexpr int manyEntries = 16000;

void BM_FindPluginsInOneBundleOf16000Entries (benchmark::State& state)
{
    const auto folder = bundleWithEntries (manyEntries);

    for (auto _ : state)
    {
        juce::Array<AraPlugin> found;
        findAraPluginsIn (folder, found);

        if (found.size() != manyEntries)
            state.SkipWithError ("not every entry was found");
    }
}

void BM_ReadThatInfoPlist (benchmark::State& state)
{
    const auto info = bundleWithEntries (manyEntries).getChildFile ("Many.component/Contents/Info.plist");

    for (auto _ : state)
        benchmark::DoNotOptimize (velk::plist::read (info));
}

// MinTime and Iterations become part of the run names ("/min_time:2.000", "/iterations:20") that
// Finalize looks up. Changing them here without changing the names there silently drops the ratio
// line.
BENCHMARK (BM_FindPluginsInOneBundleOf16000Entries)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (BM_ReadThatInfoPlist)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (BM_SyncFiftyCurrent)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (BM_SyncFiftyBuilds)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_BuildOneWrapper)->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (BM_CopyBundleWithCp)->Unit (benchmark::kMillisecond)->Iterations (20);

// Prints the runs as usual and then each measured time against its baseline.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // The console output comes first, then each run's adjusted real time is stored under its full
    // name for Finalize.
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        ratio ("sync of 50 building wrappers / sync of 50 current wrappers", "BM_SyncFiftyBuilds/iterations:3", "BM_SyncFiftyCurrent/min_time:2.000");
        ratio ("build of one wrapper / cp -r of the engine bundle", "BM_BuildOneWrapper/iterations:20", "BM_CopyBundleWithCp/iterations:20");
        ratio ("scan of 16,000 entries / reading their Info.plist", "BM_FindPluginsInOneBundleOf16000Entries/min_time:2.000",
               "BM_ReadThatInfoPlist/min_time:2.000");
    }

private:
    void ratio (const char* what, const std::string& measured, const std::string& baseline)
    {
        // A ratio is printed only when both runs were reported and the baseline is above zero. If
        // a filter leaves one of the pair out, its line is simply missing.
        if (times.count (measured) != 0 && times.count (baseline) != 0 && times[baseline] > 0)
            std::printf ("%s: %.1f\n", what, times[measured] / times[baseline]);
    }

    std::map<std::string, double> times;
};
}

int main (int argc, char** argv)
{
    // This must run before the benchmarks, since both the wrapper builds and the cp baseline copy
    // the engine template.
    layOutEngine();

    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    // Removes every home, the cp copy and the large plist. The engine template inside the app
    // bundle stays until the next run replaces it.
    scratch.deleteRecursively();
    ::unsetenv ("VELK_TEST_HOME");
    return 0;
}
