#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <utility>

// The installer library, shared by the companion program and the scanner: the user settings, the
// scan for ARA-capable Audio Units, the sync of the wrapper plug-ins, the control-surface script's
// installation, the login agent and the installer log. Free functions and plain records; nothing
// throws, and no state is kept between calls apart from the engine fingerprint.
namespace velk::installer
{
// The persisted user settings: Library/Application Support/Velk/settings.json below `home`.
struct Settings
{
    bool automatic = true;          // automatic detection through the login agent and the scanner
    juce::StringArray disabled;     // plug-in identifiers switched off, in the order they were added

    // The settings on disk; the defaults when the file is missing or not a JSON object. Of the
    // disabled identifiers, only those that save writes again are taken, in order (each storable,
    // the whole within what load reads): what is left out is counted in the installer log.
    static Settings load();

    // Replaces the settings file (written beside it, then moved over it). False, with the file left
    // as it was, when it could not be written, when an identifier is not storable or when the file
    // would be larger than load reads (1 MiB).
    bool save() const;
};

// The identifiers that the scan makes are "AudioUnit:", a category folder of at most 11 bytes and
// three four-character codes with two commas: at most 71 bytes, each code character taking up to
// four. Twice as much leaves room and keeps a settings file of thousands of them far within what
// load reads.
constexpr std::size_t maxIdentifierBytes = 128;

// Whether settings can hold the identifier: valid UTF-8 text of at most maxIdentifierBytes.
bool isStorableIdentifier (const juce::String& identifier);

// One ARA-capable Audio Unit component found by a scan.
struct AraPlugin
{
    juce::String name;
    juce::String manufacturer;
    juce::String id;                // "AudioUnit:" + category folder + "type,subtype,manufacturer"
    bool enabled = true;            // id is not in Settings::disabled
    bool installed = false;         // its wrapper exists, names id and was made from the current engine
};

// The outcome of one sync. Entries are wrapper names without ".component".
struct SyncReport
{
    juce::StringArray created;
    juce::StringArray updated;
    juce::StringArray removed;
    juce::StringArray errors;       // "<wrapper>: <reason>", or alone "Engine not found inside the app: <path>";
                                    // also "<file name>: not made by Velk, so it is left as it is" for
                                    // each entry under a build's names that is not the sync's own
    juce::StringArray waiting;      // not replaced or removed because Live runs
};

// The application bundle that holds the running program: the nearest enclosing "*.app" folder of
// its executable, or the root folder when there is none.
juce::File appBundle();

// Appends "<local time>  <text>" to Library/Logs/Velk/Velk-app.log below `home`, ended by CR LF. The
// text's control characters are written as escapes (line feed "\n", carriage return "\r", tab "\t",
// the others "\u" and four hexadecimal digits), so that one message is always one line.
void log (const juce::String& text);

// The ARA plug-ins of the user's and the system's Components folders, sorted by name.
juce::Array<AraPlugin> scan (const Settings& settings);

// Makes the wrapper plug-ins in the user's Components folder agree with the scan and the settings,
// holding the user's sync lock "com.corvane.velk.sync" (syncLockFile) for the whole sync and
// waiting for it as long as another sync holds it. When the lock cannot be taken at all, nothing is
// synced: the report holds only the error "Sync lock could not be taken: <path>", which is logged.
SyncReport sync (const Settings& settings);

// Whether Ableton Live runs; under a test home ($VELK_TEST_HOME), only a Live whose bundle lies
// inside that home counts.
bool isLiveRunning();

// An exclusive lock on a file that belongs to one user, whichever process takes it: held while the
// object lives, released when it goes, also when the process dies (the descriptor closes). Only a
// regular file of this user serves: a folder, a FIFO, a link or another user's file at its place
// would stand in the way unnoticed, so the lock is then unavailable rather than silently untaken.
class UserLock
{
public:
    enum class Wait { untilFree, never };
    enum class Outcome { held, heldElsewhere, unavailable };

    UserLock (const juce::File& file, Wait wait);
    ~UserLock();

    UserLock (const UserLock&) = delete;
    UserLock& operator= (const UserLock&) = delete;

    Outcome outcome() const noexcept { return result; }
    bool isHeld() const noexcept     { return result == Outcome::held; }

private:
    int fd = -1;
    Outcome result = Outcome::unavailable;
};

// The file that keeps the companion program to one instance per home folder (its UserLock, never
// waited for): Library/Caches/com.corvane.velk.instance below `home`.
juce::File instanceLockFile();

// The User Library folders that Live's preferences name (each once), or the fallback library.
juce::Array<juce::File> userLibraries();

// Copies the control-surface script into every User Library; true when at least one of them holds
// "Remote Scripts/Velk/__init__.py" afterwards.
bool installRemoteScript();

// Unloads the login agent and, when on, writes its property list and loads it again.
void setAutomatic (bool on);

//==============================================================================
// Internal to the library; declared here for its own tests.

// The folder that stands for the home folder: $VELK_TEST_HOME when set and not empty.
juce::File home();

// The file that the sync locks: Library/Caches/com.corvane.velk.sync in the user's real home folder
// (not the test home), so that it belongs to that user alone.
juce::File syncLockFile();

// What begins a line of the installer log: the local time as "%Y-%m-%d %H:%M:%S" and two spaces.
juce::String logTimeStamp (juce::Time time);

// The nearest enclosing "*.app" folder of an executable, or the root folder.
juce::File appBundleAbove (const juce::File& executable);

// The scan over the user's Components folder and the given system folder.
juce::Array<AraPlugin> scan (const Settings& settings, const juce::File& systemComponents);

// Appends the ARA plug-ins of one Components folder to found, skipping identifiers already there.
void findAraPluginsIn (const juce::File& folder, juce::Array<AraPlugin>& found);

// The wrapper target read back from a bundle: (VelkTarget.identifier, VelkEngineFingerprint).
std::pair<juce::String, juce::String> copyInfoOf (const juce::File& bundle);

// MD5 of the engine template's executable followed by the text of its Info.plist; computed once.
juce::String engineFingerprint();

// Starts the program named by arguments[0]; true when it exited with code 0 within 30 s. Its
// standard output and error go to output when given.
bool run (const juce::StringArray& arguments, juce::String* output);

// Replaces the child-process runner of `run` (an empty function restores the real one).
using Runner = std::function<bool (const juce::StringArray& arguments, juce::String* output)>;
void setRunnerForTests (Runner runner);

// The mark of a folder under a build's names (the temporary copy "<wrapper>.tmp", the old wrapper set
// aside as "<wrapper>.old") that tells it as the sync's own while it is not a wrapper: a build puts
// it into its copy before anything of the engine goes in and takes it out once the copy is a
// wrapper, and the sync puts it into a folder of its own before deleting it. A later sync clears
// only what it can tell as its own this way (or what is a wrapper, or empty) and names the rest in
// the report's errors, left as it is.
juce::File buildMarkOf (const juce::File& folder);

// Called by a sync just before each step that changes the Components folder, with the step's name.
// A wrapper build: "copy" (the copy's folder and its mark made already), "write", "sign", then "move"
// for a new wrapper, or "exchange" and "delete old" for one replaced (where the file system cannot
// exchange, "set aside", "move" and "delete old"; where the wrapper's place holds a link, "unlink"
// and "move"). A stale wrapper: "unlink" for a link, else "set aside stale" and "delete stale".
// Every deletion of a folder of the sync's own, once its mark is in: "delete part" before each entry
// goes, the mark and the folder last. Returning false makes the step fail as the file system would
// refuse it; a test may also end the process there. An empty function (the default) lets every step
// go ahead.
using BuildStepHook = std::function<bool (const char* step)>;
void setBuildStepHookForTests (BuildStepHook hook);
}
