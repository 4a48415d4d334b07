#include "Bundles.h"
#include "PlistTestUtil.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

namespace
{
using velk::test::dict;
using velk::test::childProgramBoundMs;

int functionOfThisProgram (int x) { return x + 1; }

TEST (Bundles, ImageContainingTellsTheProgramAndItsLibraries)
{
    const auto self = juce::File ("/proc/self/exe").getLinkedTarget();
    EXPECT_EQ (velk::bundles::imageContaining (reinterpret_cast<const void*> (&functionOfThisProgram)), self);

    // A function of a shared library is reported as that library's file.
    const auto* libraryFunction = dlsym (RTLD_DEFAULT, "dlopen");
    ASSERT_NE (libraryFunction, nullptr);
    const auto library = velk::bundles::imageContaining (libraryFunction);
    EXPECT_TRUE (library.existsAsFile()) << library.getFullPathName();
    EXPECT_NE (library, self);

    // Addresses in no image: none, and heap memory.
    EXPECT_EQ (velk::bundles::imageContaining (nullptr), juce::File());
    auto heap = std::make_unique<int> (3);
    EXPECT_EQ (velk::bundles::imageContaining (heap.get()), juce::File());
}

TEST (Bundles, BundleOfExecutableIsThreeLevelsUpInsideContents)
{
    const struct { const char* executable; const char* bundle; } cases[] = {
        { "/Library/Audio/Plug-Ins/Components/X Velk.component/Contents/x86_64-linux/X Velk", "/Library/Audio/Plug-Ins/Components/X Velk.component" },
        { "/tmp/A.app/Contents/x86_64-linux/A", "/tmp/A.app" },
        { "/tmp/A.app/Resources/x86_64-linux/A", "" },  // not inside Contents
        { "/Contents/x86_64-linux/A", "" },             // no bundle folder above Contents
        { "/usr/bin/sleep", "" },
        { "/sleep", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (velk::bundles::bundleOfExecutable (juce::File (c.executable)).getFullPathName(), juce::String (c.bundle)) << c.executable;

    EXPECT_EQ (velk::bundles::bundleOfExecutable (juce::File()), juce::File());
}

class RunningApplications : public ::testing::Test
{
protected:
    // A bundle folder with a copy of /bin/sleep as its executable and an Info.plist naming identifier
    // (none when empty). Returns the executable.
    juce::File makeBundle (const juce::String& folderName, const juce::String& identifier)
    {
        const auto bundle = folder / folderName;
        const auto executable = bundle.getChildFile ("Contents/x86_64-linux/sleeper");
        EXPECT_TRUE (executable.getParentDirectory().createDirectory());
        EXPECT_TRUE (juce::File ("/bin/sleep").copyFileTo (executable));
        EXPECT_TRUE (executable.setExecutePermission (true));
        if (identifier.isNotEmpty())
        {
            EXPECT_TRUE (velk::plist::writeXml (bundle.getChildFile ("Contents/Info.plist"),
                                                dict ({ { "CFBundleIdentifier", identifier }, { "CFBundleExecutable", "sleeper" } })));
        }
        return executable;
    }

    static bool startedFrom (juce::ChildProcess& process, const juce::File& executable)
    {
        return process.start (juce::StringArray { executable.getFullPathName(), "120" }, 0);
    }

    velk::test::TempFolder folder;
    // Unique per run, so that tests running elsewhere on the machine cannot interfere.
    const juce::String identifier = "com.example.test." + juce::String (::getpid());
};

TEST_F (RunningApplications, AProcessStartedFromTheAppBundleIsSeenUntilItEnds)
{
    const auto executable = makeBundle ("Test.app", identifier);
    EXPECT_FALSE (velk::bundles::isApplicationRunning (identifier));

    juce::ChildProcess app;
    ASSERT_TRUE (startedFrom (app, executable));
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return velk::bundles::isApplicationRunning (identifier); }, childProgramBoundMs));
    EXPECT_FALSE (velk::bundles::isApplicationRunning (identifier + ".other"));
    EXPECT_FALSE (velk::bundles::isApplicationRunning ("com.example"));
    EXPECT_FALSE (velk::bundles::isApplicationRunning (""));

    ASSERT_TRUE (app.kill());
    app.waitForProcessToFinish (childProgramBoundMs);
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return ! velk::bundles::isApplicationRunning (identifier); }, childProgramBoundMs));
}

// Asked with a folder, only an application whose bundle lies below that folder counts, also when the
// folder is named through a symbolic link (the process's executable is a real path).
TEST_F (RunningApplications, AskedWithAFolderOnlyAnAppInsideItCounts)
{
    const auto executable = makeBundle ("Inside/Test.app", identifier);
    const auto link = folder / "Link";
    ASSERT_TRUE ((folder / "Inside").createSymbolicLink (link, true));
    ASSERT_TRUE ((folder / "Insid").createDirectory());

    juce::ChildProcess app;
    ASSERT_TRUE (startedFrom (app, executable));
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return velk::bundles::isApplicationRunning (identifier); }, childProgramBoundMs));

    const struct { juce::File within; bool seen; } cases[] = {
        { folder.get(), true },
        { folder / "Inside", true },
        { link, true },
        { folder / "Insid", false },              // a folder whose name begins the bundle's folder's
        { folder / "Inside/Test.app", false },    // the bundle itself is not below itself
        { folder / "Missing", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velk::bundles::isApplicationRunning (identifier, c.within), c.seen) << c.within.getFullPathName();

    ASSERT_TRUE (app.kill());
    app.waitForProcessToFinish (childProgramBoundMs);
}

TEST_F (RunningApplications, OnlyAnAppBundleWithThatIdentifierCounts)
{
    // Each of these runs for the whole test, yet none names a running application with the identifier.
    const auto notApp = makeBundle ("Plugin.component", identifier);            // not an .app
    const auto otherId = makeBundle ("Other.app", identifier + "x");           // another identifier
    const auto noPlist = makeBundle ("Bare.app", "");                          // no Info.plist at all
    const auto badPlist = makeBundle ("Bad.app", "");
    ASSERT_TRUE ((folder / "Bad.app/Contents/Info.plist").replaceWithText ("<plist><dict><key>CFBundleIdentifier</key>"));
    const auto numberId = makeBundle ("Number.app", "");
    ASSERT_TRUE (velk::plist::writeXml (folder / "Number.app/Contents/Info.plist", dict ({ { "CFBundleIdentifier", 7 } })));

    std::vector<std::unique_ptr<juce::ChildProcess>> running;
    for (const auto& executable : { notApp, otherId, noPlist, badPlist, numberId })
    {
        running.push_back (std::make_unique<juce::ChildProcess>());
        ASSERT_TRUE (startedFrom (*running.back(), executable)) << executable.getFullPathName();
    }

    // A last one that does count proves that the others had time to start.
    const auto real = makeBundle ("Real.app", identifier);
    juce::ChildProcess app;
    ASSERT_TRUE (startedFrom (app, real));
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return velk::bundles::isApplicationRunning (identifier); }, childProgramBoundMs));
    ASSERT_TRUE (app.kill());
    app.waitForProcessToFinish (childProgramBoundMs);

    EXPECT_TRUE (velk::test::pumpUntil ([&] { return ! velk::bundles::isApplicationRunning (identifier); }, childProgramBoundMs));
    for (auto& process : running)
        EXPECT_TRUE (process->isRunning());
    EXPECT_FALSE (velk::bundles::isApplicationRunning ("7"));

    for (auto& process : running)
    {
        process->kill();
        process->waitForProcessToFinish (childProgramBoundMs);
    }
}
}
