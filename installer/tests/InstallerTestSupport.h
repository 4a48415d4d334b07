#pragma once

#include "ChildTools.h"
#include "Installer.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace juce
{
inline void PrintTo (const String& text, std::ostream* os)       { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo (const StringArray& texts, std::ostream* os) { *os << "{ " << ("\"" + texts.joinIntoString ("\", \"") + "\"").toStdString() << " }"; }
}

namespace velk::installer::test
{
// A fresh home folder for the installer: VELK_TEST_HOME points at it while the object lives.
class TestHome
{
public:
    TestHome();
    ~TestHome();

    const juce::File& get() const noexcept { return folder.get(); }
    juce::File operator/ (const juce::String& relative) const { return folder / relative; }

    juce::File components() const { return folder / "Library/Audio/Plug-Ins/Components"; }
    juce::File logFile() const    { return folder / "Library/Logs/Velk/Velk-app.log"; }

    // The log's messages, without their time stamps; lines end with CR LF in the file.
    juce::StringArray logMessages() const;

    // Every file below the home folder, as paths relative to it, sorted.
    juce::StringArray allFiles() const;

private:
    velk::test::TempFolder folder;
};

// One Audio Unit component entry of an Info.plist.
struct Entry
{
    juce::var name { "Acme: Super EQ" };
    juce::var type { "aufx" };
    juce::var subtype { "Sreq" };
    juce::var manufacturer { "Acme" };
    juce::var tags { juce::Array<juce::var> { "Effects", "ARA" } };
};

// Writes <folder>/<bundleName>/Contents/Info.plist with the given component entries.
juce::File makeComponent (const juce::File& folder, const juce::String& bundleName, const std::vector<Entry>& entries);

// Writes a wrapper-like bundle whose Info.plist names the target identifier and fingerprint.
juce::File makeWrapper (const juce::File& folder, const juce::String& bundleName,
                        const juce::String& identifier, const juce::String& fingerprint);

// The names of every entry directly in a folder (files, folders, links), sorted.
juce::StringArray folderNames (const juce::File& folder);

// Everything at and below a path, links not followed: each entry's relative path with its kind and
// its bytes or its link's target, to tell that nothing of it changed. Empty when nothing is there.
juce::StringArray contentsOf (const juce::File& root);

// The property list read by Python's plistlib, as JSON (void when Python fails).
juce::var readWithPlistlib (const juce::File& plist);

// Runs a program to its end; returns its exit code, or -1 when it could not start or timed out.
int runProgram (const juce::StringArray& arguments, juce::String* output = nullptr,
                int timeoutMs = velk::test::childProgramBoundMs);

// Records the installer's child processes; passes them to the real tools unless told otherwise.
class RecordingRunner
{
public:
    RecordingRunner();
    ~RecordingRunner();

    std::vector<juce::StringArray> calls() const;
    std::vector<juce::StringArray> callsOf (const juce::String& program) const;

    // Replaces the outcome of a program: its result and output.
    void fake (const juce::String& program, bool result, const juce::String& output = {});

private:
    struct State;
    std::shared_ptr<State> state;
};

// A process that counts as a running Ableton Live: a copy of sleep inside an .app bundle whose
// Info.plist names "com.ableton.live", in the given folder; by default inside the test home, the
// only place where a sync under a test home looks for Live.
class FakeLive
{
public:
    explicit FakeLive (const juce::File& folder = home().getChildFile ("Applications"));
    ~FakeLive();
    void quit();

private:
    std::unique_ptr<juce::ChildProcess> process;
};

// The program serving as a tool for the test program (inside its own bundle, as for any program).
inline juce::String toolPath (velk::tools::Tool tool) { return velk::tools::pathOf (tool, appBundle()); }

// The engine template inside the test program's own bundle.
juce::File testEngineTemplate();

// The fixture folder of the test bundle's resources (engine template and script files).
juce::File fixtureResources();

// An application bundle in a folder of its own with the sync probe and the tools' stand-ins in it,
// for tests that run syncs in child processes. The engine template is copied unless told otherwise.
juce::File makeProbeApp (const juce::File& parent, bool withEngine = true);
juce::File probeExecutable (const juce::File& app);
}

// A path below a folder: folder / "a/b".
inline juce::File operator/ (const juce::File& folder, const juce::String& relative)
{
    return folder.getChildFile (relative);
}
