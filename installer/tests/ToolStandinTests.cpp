// The stand-ins for the system tools, run as the installer runs them.
#include "InstallerTestSupport.h"

#include "ChildTools.h"

#include <sys/xattr.h>
#include <unistd.h>

using namespace velk::installer::test;
using velk::tools::Tool;
using velk::test::childProgramBoundMs;

namespace
{
// Sets a one-byte user extended attribute and reports whether the call succeeded; a false result
// tells the test that the file system cannot hold user attributes.
bool setUserAttribute (const juce::File& file)
{
    return ::setxattr (file.getFullPathName().toRawUTF8(), "user.com.apple.quarantine", "1", 1, 0) == 0;
}

// Returns the attribute names as one string. listxattr packs the names into the buffer separated
// by NULs, so the result is empty when the file has no attributes or when the call fails and
// returns -1.
juce::String attributesOf (const juce::File& file)
{
    char names[1024] = {};
    const auto size = ::listxattr (file.getFullPathName().toRawUTF8(), names, sizeof (names));
    return size > 0 ? juce::String (names, (size_t) size) : juce::String();
}

// Builds Test.component under parent with one resource file, an Info.plist and an optional Engine
// file. CFBundleExecutable is written only when executableName is not void, so juce::var() leaves
// the key out. The bundle name is fixed, so each bundle needs its own folder.
juce::File makeBundle (const juce::File& parent, const juce::var& executableName, bool withExecutable)
{
    const auto bundle = parent.getChildFile ("Test.component");
    bundle.getChildFile ("Contents/Resources").createDirectory();
    bundle.getChildFile ("Contents/Resources/data.txt").replaceWithText ("data");

    // Wrapping the reference-counted object in juce::var when the plist is written gives the var
    // ownership of it.
    auto* info = new juce::DynamicObject();
    info->setProperty ("CFBundleIdentifier", "com.corvane.test");

    if (! executableName.isVoid())
        info->setProperty ("CFBundleExecutable", executableName);

    EXPECT_TRUE (velk::plist::writeXml (bundle.getChildFile ("Contents/Info.plist"), juce::var (info)));

    bundle.getChildFile ("Contents/x86_64-linux").createDirectory();

    if (withExecutable)
    {
        EXPECT_TRUE (bundle.getChildFile ("Contents/x86_64-linux/Engine").replaceWithText ("code"));
    }

    return bundle;
}
}

TEST (ToolStandins, XattrClearsUserAttributesRecursively)
{
    velk::test::TempFolder folder;
    const auto nested = folder / "a/b/c.txt";
    nested.getParentDirectory().createDirectory();
    nested.replaceWithText ("x");

    // The test first tries to set an attribute on the deepest file and skips when that fails, so
    // it does not fail where the temporary folder has no user attributes.
    if (! setUserAttribute (nested))
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";

    // One attribute sits on a directory and one on a file two levels below it, so -cr must clear
    // directories as well as descend to the leaf.
    ASSERT_TRUE (setUserAttribute (folder / "a"));
    ASSERT_TRUE (attributesOf (nested).isNotEmpty());

    EXPECT_EQ (runProgram ({ toolPath (Tool::xattr), "-cr", folder.get().getFullPathName() }), 0);
    EXPECT_TRUE (attributesOf (nested).isEmpty());
    EXPECT_TRUE (attributesOf (folder / "a").isEmpty());

    juce::String output;
    // A missing path must fail and leave the error text in the captured output. The -w write form
    // must be rejected.
    EXPECT_NE (runProgram ({ toolPath (Tool::xattr), "-cr", (folder / "missing").getFullPathName() }, &output), 0);
    EXPECT_TRUE (output.contains ("No such file")) << output;
    EXPECT_NE (runProgram ({ toolPath (Tool::xattr), "-w", "name", "value", folder.get().getFullPathName() }), 0);
}

TEST (ToolStandins, CodesignRecordsHashesOfAWellFormedBundle)
{
    velk::test::TempFolder folder;
    const auto bundle = makeBundle (folder.get(), "Engine", true);
    const auto resources = bundle.getChildFile ("Contents/_CodeSignature/CodeResources");

    juce::String output;
    // A first signing is run with --force. CodeResources is then read back as a plist with
    // readWithPlistlib.
    ASSERT_EQ (runProgram ({ toolPath (Tool::codesign), "--force", "--sign", "-", bundle.getFullPathName() }, &output), 0) << output;

    const auto signature = readWithPlistlib (resources);
    ASSERT_TRUE (signature.isObject());
    const auto files = signature["files"];
    ASSERT_TRUE (files.isObject());
    // The bundle holds exactly three files: Resources/data.txt, Info.plist and the Engine file.
    EXPECT_EQ (files.getDynamicObject()->getProperties().size(), 3);
    // SHA-256 of "code".
    EXPECT_EQ (files["Contents/x86_64-linux/Engine"].toString(), "5694d08a2e53ffcae0c3103e5ad6f6076abd960eb1f8a56577040bc1028f702b");

    // Signed again: the change is recorded, the old signature replaced only with --force.
    bundle.getChildFile ("Contents/x86_64-linux/Engine").replaceWithText ("other code");
    // Without --force, an already signed bundle is refused with "already signed". The forced run
    // that follows must record a new hash for the changed Engine.
    EXPECT_NE (runProgram ({ toolPath (Tool::codesign), "--sign", "-", bundle.getFullPathName() }, &output), 0);
    EXPECT_TRUE (output.contains ("already signed")) << output;
    ASSERT_EQ (runProgram ({ toolPath (Tool::codesign), "--force", "--sign", "-", bundle.getFullPathName() }, &output), 0) << output;
    EXPECT_NE (readWithPlistlib (resources)["files"]["Contents/x86_64-linux/Engine"].toString(),
               "5694d08a2e53ffcae0c3103e5ad6f6076abd960eb1f8a56577040bc1028f702b");
}

TEST (ToolStandins, CodesignFailsWithAMessageOnAMalformedBundle)
{
    // Each case gives the fault, the CFBundleExecutable value, whether Engine exists, whether
    // Info.plist is kept, and the expected message. A void value omits the key, and 3 gives a key
    // that is not a string.
    const struct { const char* what; juce::var executable; bool withExecutable; bool withInfo; const char* message; } cases[] = {
        { "no Info.plist", "Engine", true, false, "bundle format unrecognized" },
        { "no executable key", juce::var(), true, true, "no CFBundleExecutable" },
        { "executable key not a string", 3, true, true, "no CFBundleExecutable" },
        { "executable missing", "Engine", false, true, "main executable Engine is missing" },
    };

    for (const auto& c : cases)
    {
        // Each case gets a fresh folder because makeBundle always uses the same bundle name.
        velk::test::TempFolder folder;
        const auto bundle = makeBundle (folder.get(), c.executable, c.withExecutable);

        if (! c.withInfo)
            bundle.getChildFile ("Contents/Info.plist").deleteFile();

        juce::String output;
        // A malformed bundle must give exit code exactly 1 and a message that starts with "<bundle
        // path>: ". It must also leave no _CodeSignature directory behind.
        EXPECT_EQ (runProgram ({ toolPath (Tool::codesign), "--force", "--sign", "-", bundle.getFullPathName() }, &output), 1) << c.what;
        EXPECT_TRUE (output.startsWith (bundle.getFullPathName() + ": ") && output.contains (c.message)) << c.what << ": " << output;
        EXPECT_FALSE (bundle.getChildFile ("Contents/_CodeSignature").exists()) << c.what;
    }

    velk::test::TempFolder folder;
    const auto bundle = makeBundle (folder.get(), "Engine", true);
    // Only the ad-hoc identity "-" is expected to work. A named identity must fail.
    EXPECT_NE (runProgram ({ toolPath (Tool::codesign), "--force", "--sign", "Developer ID", bundle.getFullPathName() }), 0);
}

TEST (ToolStandins, KillallSignalsProcessesByNameAndFailsWhenThereIsNone)
{
    juce::String output;
    // With no process of that name running, killall exits 1 and reports that nothing matched.
    EXPECT_EQ (runProgram ({ toolPath (Tool::killall), "-9", "AudioComponentRegistrar" }, &output), 1);
    EXPECT_TRUE (output.contains ("No matching processes")) << output;

    // A name of its own, so that the syncs of tests running beside this one do not kill it first.
    velk::test::TempFolder folder;
    // nextInt (1000000) gives 0 to 999999, which yields names such as VelkTestProcess42.
    const auto name = "VelkTestProcess" + juce::String (juce::Random::getSystemRandom().nextInt (1000000));
    const auto registrar = folder / name;
    // A copy of /bin/sleep under the random name gives killall a process name to match. The
    // 300-second sleep keeps it alive far past the bound.
    ASSERT_TRUE (juce::File ("/bin/sleep").copyFileTo (registrar));
    registrar.setExecutePermission (true);

    juce::ChildProcess process;
    ASSERT_TRUE (process.start (juce::StringArray { registrar.getFullPathName(), "300" }, 0));
    // The child shows its own name once it has replaced the forked copy of this program.
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return runProgram ({ toolPath (Tool::killall), "-9", name }, &output) == 0; },
                                        childProgramBoundMs)) << output;
    // After killall succeeds, the child should end well within the bound. kill() still ends it if
    // the wait timed out.
    EXPECT_TRUE (process.waitForProcessToFinish (childProgramBoundMs));
    process.kill();
}

TEST (ToolStandins, LaunchctlFailsHonestlyWithoutLaunchd)
{
    // Builds the gui/<uid> domain, for example gui/501. Both bootout and bootstrap must fail and
    // report that there is no launchd.
    const auto uid = "gui/" + juce::String ((int) ::getuid());
    juce::String output;
    EXPECT_NE (runProgram ({ toolPath (Tool::launchctl), "bootout", uid + "/com.corvane.velk.watcher" }, &output), 0);
    EXPECT_TRUE (output.contains ("no launchd")) << output;
    EXPECT_NE (runProgram ({ toolPath (Tool::launchctl), "bootstrap", uid, "/tmp/x.plist" }, &output), 0);
    EXPECT_TRUE (output.contains ("no launchd")) << output;
}

TEST (InstallerRun, ReportsExitCodeZeroAndCapturesBothOutputs)
{
    juce::String output;
    // run returns true only on exit code zero, and output collects stdout and stderr together.
    EXPECT_TRUE (velk::installer::run ({ "/bin/sh", "-c", "echo out; echo err >&2" }, &output));
    EXPECT_TRUE (output.contains ("out") && output.contains ("err")) << output;

    EXPECT_FALSE (velk::installer::run ({ "/bin/sh", "-c", "echo failing; exit 3" }, &output));
    // A failing program still fills output with what it printed.
    EXPECT_EQ (output.trim(), "failing");

    // A null output pointer is accepted when the caller does not need the text.
    EXPECT_TRUE (velk::installer::run ({ "/bin/sh", "-c", "exit 0" }, nullptr));

    // The sentinel checks that output is left unchanged when the program cannot be started at all.
    output = "untouched";
    EXPECT_FALSE (velk::installer::run ({ "/nonexistent/program", "-x" }, &output));
    EXPECT_EQ (output, "untouched");
}
