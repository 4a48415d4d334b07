/*
 * Builds the fixtures the installer tests share: a temporary home announced through
 * VELK_TEST_HOME, bundles whose Info.plist is written through velk::plist, snapshots of folders
 * for before-and-after comparison, and helpers for child processes. runProgram starts a program,
 * collects its output and waits for it with a bound; readWithPlistlib, makeProbeApp and the
 * RecordingRunner's pass-through all go through it. RecordingRunner installs a runner hook for its
 * lifetime and keeps the calls and fakes in a mutex-guarded State that it shares with that hook.
 * FakeLive starts a long sleep inside an .app bundle and returns only once the installer's own
 * check sees it running.
 */
#include "InstallerTestSupport.h"

#include "Bundles.h"
#include "PropertyList.h"
#include "SafeText.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace velk::installer::test
{
using velk::test::childProgramBoundMs;

TestHome::TestHome()
{
    ::setenv ("VELK_TEST_HOME", folder.get().getFullPathName().toRawUTF8(), 1);
}

TestHome::~TestHome()
{
    ::unsetenv ("VELK_TEST_HOME");
}

juce::StringArray TestHome::logMessages() const
{
    juce::StringArray lines;
    const auto text = logFile().loadFileAsString();

    if (text.isEmpty())
        return lines;

    // Every line ends in CR LF, so dropping the last two characters removes the final terminator
    // and addLines yields no trailing empty entry.
    jassert (text.endsWith ("\r\n"));
    lines.addLines (text.dropLastCharacters (2));

    // Characters 19 and 20 being two spaces marks a 19-character time stamp plus its gap, e.g. 19
    // stamp characters then "  Modo automatico prendido" becomes "Modo automatico prendido";
    // shorter lines or lines without the gap stay whole.
    for (auto& line : lines)
        if (line.length() >= 21 && line.substring (19, 21) == "  ")
            line = line.substring (21);

    return lines;
}

juce::StringArray TestHome::allFiles() const
{
    juce::StringArray files;

    // Recursive, files only and links not followed, so folders never appear and a link to a folder
    // is not walked into.
    for (const auto& file : get().findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        files.add (file.getRelativePathFrom (get()));

    // Case-sensitive sort, so the result compares in a fixed order.
    files.sort (false);
    return files;
}

namespace
{
// Void fields are left out, so a test drops a key by setting that field of an Entry to
// juce::var().
juce::var toVar (const Entry& entry)
{
    auto* object = new juce::DynamicObject();

    if (! entry.name.isVoid())         object->setProperty ("name", entry.name);
    if (! entry.type.isVoid())         object->setProperty ("type", entry.type);
    if (! entry.subtype.isVoid())      object->setProperty ("subtype", entry.subtype);
    if (! entry.manufacturer.isVoid()) object->setProperty ("manufacturer", entry.manufacturer);
    if (! entry.tags.isVoid())         object->setProperty ("tags", entry.tags);

    return juce::var (object);
}
}

juce::File makeComponent (const juce::File& folder, const juce::String& bundleName, const std::vector<Entry>& entries)
{
    const auto bundle = folder.getChildFile (bundleName);
    bundle.getChildFile ("Contents").createDirectory();

    juce::Array<juce::var> components;

    for (const auto& entry : entries)
        components.add (toVar (entry));

    auto* root = new juce::DynamicObject();
    // Only lowercase ASCII letters survive, e.g. "Super EQ.component" gives
    // "com.acme.upercomponent"; names that differ only in other characters share one identifier.
    root->setProperty ("CFBundleIdentifier", "com.acme." + bundleName.retainCharacters ("abcdefghijklmnopqrstuvwxyz"));
    root->setProperty ("AudioComponents", components);
    // EXPECT rather than ASSERT: a failed write fails the test but the bundle path is still
    // returned.
    EXPECT_TRUE (velk::plist::writeXml (bundle.getChildFile ("Contents/Info.plist"), juce::var (root)));
    return bundle;
}

juce::File makeWrapper (const juce::File& folder, const juce::String& bundleName,
                        const juce::String& identifier, const juce::String& fingerprint)
{
    const auto bundle = folder.getChildFile (bundleName);
    bundle.getChildFile ("Contents").createDirectory();

    auto* target = new juce::DynamicObject();
    target->setProperty ("identifier", identifier);
    target->setProperty ("name", "old");
    target->setProperty ("manufacturer", "old");

    auto* root = new juce::DynamicObject();
    root->setProperty ("VelkTarget", juce::var (target));
    root->setProperty ("VelkEngineFingerprint", fingerprint);
    Entry ara;
    // One component entry, a default Entry with the tags Effects and ARA.
    root->setProperty ("AudioComponents", juce::Array<juce::var> { toVar (ara) });
    EXPECT_TRUE (velk::plist::writeXml (bundle.getChildFile ("Contents/Info.plist"), juce::var (root)));
    return bundle;
}

juce::StringArray folderNames (const juce::File& folder)
{
    juce::StringArray names;

    // Only the folder's direct entries; links are listed by their own name.
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        names.add (f.getFileName());

    names.sort (false);
    return names;
}

// Everything at and below a path, links not followed: each entry's relative path with its kind and
// its bytes or its link's target, to tell that nothing of it changed.
juce::StringArray contentsOf (const juce::File& root)
{
    namespace fs = std::filesystem;
    const fs::path top = root.getFullPathName().toStdString();
    juce::StringArray entries;

    const auto describe = [&] (const fs::path& path)
    {
        // Relative to the root's parent, so the root appears under its own name, e.g.
        // "Foo.component" and "Foo.component/Contents/Info.plist".
        const auto name = juce::String (fs::relative (path, top.parent_path()).string());
        // symlink_status does not follow links, so a link is described as a link rather than as
        // its target.
        const auto status = fs::symlink_status (path);

        if (fs::is_symlink (status))
            entries.add (name + " -> " + juce::String (fs::read_symlink (path).string()));
        else if (fs::is_directory (status))
            entries.add (name + "/");
        else
        {
            // Only a regular file is read: a FIFO of the user's would block the read.
            juce::MemoryBlock bytes;
            const auto read = velk::text::readFileBytes (juce::File (juce::String (path.string())), bytes, 64 * 1024 * 1024);
            // Base64 lets the bytes of any file compare as text.
            entries.add (name + (read ? " = " + bytes.toBase64Encoding() : juce::String (" (not a regular file)")));
        }
    };

    // A dangling link at the root still counts as present, since symlink_status does not follow
    // it.
    if (! fs::exists (fs::symlink_status (top)))
        return {};

    describe (top);

    // Only a real folder is walked; a link to a folder is described by its target path alone, and
    // the iterator does not descend through links by default.
    if (fs::is_directory (fs::symlink_status (top)))
        for (const auto& entry : fs::recursive_directory_iterator (top))
            describe (entry.path());

    entries.sort (false);
    return entries;
}

juce::var readWithPlistlib (const juce::File& plist)
{
    juce::String output;
    // Standard error is collected into the same text as standard output, and the JSON is parsed
    // from both together.
    const auto code = runProgram ({ "python3", "-c",
                                    "import json, plistlib, sys\n"
                                    "with open(sys.argv[1], 'rb') as f:\n"
                                    "    print(json.dumps(plistlib.load(f)))\n",
                                    plist.getFullPathName() }, &output);
    // Any non-zero code, including -1 for a failed start or a timeout, gives void.
    return code == 0 ? juce::JSON::parse (output) : juce::var();
}

int runProgram (const juce::StringArray& arguments, juce::String* output, int timeoutMs)
{
    juce::ChildProcess child;

    if (! child.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;

    // Output is drained before waiting, so a child that writes more than a pipe holds cannot stall
    // on a full pipe during the wait.
    const auto text = child.readAllProcessOutput();

    if (output != nullptr)
        *output = text;

    if (! child.waitForProcessToFinish (timeoutMs))
    {
        // A child still running at the bound is killed and reported as -1, like one that never
        // started.
        child.kill();
        return -1;
    }

    return (int) child.getExitCode();
}

//==============================================================================
struct RecordingRunner::State
{
    std::mutex mutex;
    // Every call in arrival order, faked or not.
    std::vector<juce::StringArray> calls;
    // Keyed by the program exactly as passed in arguments[0]; the value is the result and the
    // output to report.
    std::map<juce::String, std::pair<bool, juce::String>> fakes;
};

RecordingRunner::RecordingRunner() : state (std::make_shared<State>())
{
    // The lambda holds its own copy of the shared State.
    setRunnerForTests ([s = state] (const juce::StringArray& arguments, juce::String* output)
    {
        std::pair<bool, juce::String> outcome;
        bool faked = false;

        {
            // The lock covers only recording and lookup; it is released before a real program
            // runs, so a slow child does not block calls() or fake().
            std::lock_guard<std::mutex> guard (s->mutex);
            s->calls.push_back (arguments);

            const auto it = s->fakes.find (arguments[0]);

            if (it != s->fakes.end())
            {
                faked = true;
                outcome = it->second;
            }
        }

        if (faked)
        {
            if (output != nullptr)
                *output = outcome.second;

            return outcome.first;
        }

        juce::String text;
        // Calls that are not faked run for real, and success means exit code 0.
        const bool ok = runProgram (arguments, &text) == 0;

        if (output != nullptr)
            *output = text;

        return ok;
    });
}

RecordingRunner::~RecordingRunner()
{
    // Clears the hook by handing it an empty function.
    setRunnerForTests ({});
}

std::vector<juce::StringArray> RecordingRunner::calls() const
{
    std::lock_guard<std::mutex> guard (state->mutex);
    // Returns a copy taken under the lock.
    return state->calls;
}

std::vector<juce::StringArray> RecordingRunner::callsOf (const juce::String& program) const
{
    std::vector<juce::StringArray> result;

    for (const auto& call : calls())
        if (call[0] == program)
            result.push_back (call);

    return result;
}

void RecordingRunner::fake (const juce::String& program, bool result, const juce::String& output)
{
    std::lock_guard<std::mutex> guard (state->mutex);
    // A later fake for the same program replaces the earlier one.
    state->fakes[program] = { result, output };
}

//==============================================================================
FakeLive::FakeLive (const juce::File& folder)
{
    const auto app = folder.getChildFile ("Ableton Live 12 Suite.app");
    // The executable sits where Info.plist's CFBundleExecutable "Live" names it.
    const auto executable = app.getChildFile ("Contents/x86_64-linux/Live");
    executable.getParentDirectory().createDirectory();
    EXPECT_TRUE (juce::File ("/bin/sleep").copyFileTo (executable));
    executable.setExecutePermission (true);

    auto* info = new juce::DynamicObject();
    info->setProperty ("CFBundleIdentifier", "com.ableton.live");
    info->setProperty ("CFBundleExecutable", "Live");
    EXPECT_TRUE (velk::plist::writeXml (app.getChildFile ("Contents/Info.plist"), juce::var (info)));

    process = std::make_unique<juce::ChildProcess>();
    // sleep 300 keeps the process alive for up to five minutes.
    EXPECT_TRUE (process->start (juce::StringArray { executable.getFullPathName(), "300" }, 0));
    // Waits until the installer's own check sees Live in that folder, so a test never races the
    // start.
    EXPECT_TRUE (velk::test::pumpUntil ([&] { return velk::bundles::isApplicationRunning ("com.ableton.live", folder); },
                                        childProgramBoundMs));
}

FakeLive::~FakeLive()
{
    quit();
}

void FakeLive::quit()
{
    if (process != nullptr)
    {
        process->kill();
        // Waiting after the kill reaps the process; the reset makes a second quit, such as the
        // destructor's after an explicit one, do nothing.
        process->waitForProcessToFinish (childProgramBoundMs);
        process.reset();
    }
}

//==============================================================================
juce::File testEngineTemplate()
{
    return appBundle().getChildFile ("Contents/Resources/Velk Engine.component");
}

juce::File fixtureResources()
{
    return velk::test::sourceRoot().getChildFile ("installer/tests/fixtures/Resources");
}

juce::File probeExecutable (const juce::File& app)
{
    return app.getChildFile ("Contents/x86_64-linux/velk_sync_probe");
}

juce::File makeProbeApp (const juce::File& parent, bool withEngine)
{
    const auto app = parent.getChildFile ("Probe.app");
    const auto executable = probeExecutable (app);
    executable.getParentDirectory().createDirectory();
    EXPECT_TRUE (juce::File (VELK_SYNC_PROBE).copyFileTo (executable));
    executable.setExecutePermission (true);

    app.getChildFile ("Contents/Resources").createDirectory();
    app.getChildFile (velk::tools::standinFolder).getParentDirectory().createDirectory();
    EXPECT_EQ (runProgram ({ "cp", "-a", appBundle().getChildFile (velk::tools::standinFolder).getFullPathName(),
                             app.getChildFile (velk::tools::standinFolder).getFullPathName() }), 0);

    if (withEngine)
    {
        // The trailing slash makes cp place the template inside Resources under its own name.
        EXPECT_EQ (runProgram ({ "cp", "-a", testEngineTemplate().getFullPathName(),
                                 app.getChildFile ("Contents/Resources").getFullPathName() + "/" }), 0);
    }

    return app;
}
}
