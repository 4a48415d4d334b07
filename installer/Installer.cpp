#include "Installer.h"

#include "Bundles.h"
#include "ChildTools.h"
#include "PropertyList.h"
#include "SafeText.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velk::installer
{
namespace
{
constexpr const char* syncLockName = "com.corvane.velk.sync";
constexpr const char* instanceLockName = "com.corvane.velk.instance";
constexpr const char* agentLabel = "com.corvane.velk.watcher";
constexpr const char* liveBundleIdentifier = "com.ableton.live";
constexpr const char* systemComponentsPath = "/Library/Audio/Plug-Ins/Components";
constexpr const char* wrapperSuffix = " Velk.component";
constexpr const char* temporarySuffix = ".tmp";
constexpr const char* setAsideSuffix = ".old";
constexpr const char* notAWrapper = "a bundle of this name that is not a Velk wrapper is in the way";
constexpr const char* notMadeBySync = "not made by Velk, so it is left as it is";
constexpr const char* buildMarkName = ".velk-build";
constexpr int childTimeoutMs = 30000;

// The folder inside a bundle's Contents that holds its executable.
#if JUCE_MAC
constexpr const char* executableFolder = "MacOS";
#else
constexpr const char* executableFolder = "x86_64-linux";
#endif

std::mutex runnerMutex;
Runner& runnerOverride()
{
    static Runner runner;
    return runner;
}

BuildStepHook& buildStepHook()
{
    static BuildStepHook hook;
    return hook;
}

// Whether a step of a build goes ahead: always, unless a test stops the build there.
bool stepGoesAhead (const char* step)
{
    BuildStepHook hook;

    {
        std::lock_guard<std::mutex> guard (runnerMutex);
        hook = buildStepHook();
    }

    return hook == nullptr || hook (step);
}

// Both files are a few hundred bytes; anything far larger is not one of them.
constexpr juce::int64 maxSettingsBytes = 1024 * 1024;
constexpr juce::int64 maxLibraryConfigBytes = 4 * 1024 * 1024;

// The control-surface script's files are tens of kilobytes.
constexpr juce::int64 maxScriptBytes = 4 * 1024 * 1024;

// Whether a destination script file holds exactly these bytes, compared as bytes so that it never
// has to be valid text. A missing file holds nothing, like an empty one. Anything that is not a
// regular file within the limit (a FIFO, a device, a folder, a huge file) is read no further and
// holds nothing that matches, so that the copy replaces it.
bool holdsBytes (const juce::File& file, const juce::MemoryBlock& expected)
{
    juce::MemoryBlock actual;

    if (! velk::text::readFileBytes (file, actual, maxScriptBytes))
        return expected.isEmpty() && ! file.exists() && ! file.isSymbolicLink();

    // Not the block's own comparison: it hands the null data of an empty block to memcmp.
    return actual.getSize() == expected.getSize()
        && (actual.getSize() == 0 || std::memcmp (actual.getData(), expected.getData(), actual.getSize()) == 0);
}

juce::File settingsFile()   { return home().getChildFile ("Library/Application Support/Velk/settings.json"); }
juce::File logFile()        { return home().getChildFile ("Library/Logs/Velk/Velk-app.log"); }
juce::File userComponents() { return home().getChildFile ("Library/Audio/Plug-Ins/Components"); }
juce::File agentFile()      { return home().getChildFile ("Library/LaunchAgents").getChildFile (juce::String (agentLabel) + ".plist"); }
juce::File engineTemplate() { return appBundle().getChildFile ("Contents/Resources/Velk Engine.component"); }

juce::String withoutComponent (const juce::String& fileName)
{
    return fileName.dropLastCharacters (juce::String (".component").length());
}

// File systems here hold at most 255 bytes in one name. The wrapper's name and its siblings' (the
// temporary copy's and the set-aside old wrapper's, four bytes longer) must all fit, so a name long
// in bytes (128 CJK characters are 384) is cut, after a whole character of its UTF-8.
constexpr std::size_t maxFileNameBytes = 255;

juce::String wrapperFileName (const juce::String& pluginName)
{
    const auto name = juce::File::createLegalFileName (pluginName);
    const auto room = maxFileNameBytes - std::strlen (wrapperSuffix)
                      - std::max (std::strlen (temporarySuffix), std::strlen (setAsideSuffix));

    if (name.getNumBytesAsUTF8() <= room)
        return name + wrapperSuffix;

    std::size_t bytes = 0;
    int characters = 0;

    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++characters)
    {
        const auto size = juce::CharPointer_UTF8::getBytesRequiredFor (p.getAndAdvance());

        if (bytes + size > room)
            break;

        bytes += size;
    }

    return name.substring (0, characters) + wrapperSuffix;
}

// A bundle that the sync made: its Info.plist names a target. Anything else at a wrapper's path
// (the user's own plug-in that happens to carry the name, a folder without a readable Info.plist,
// a file) is not the sync's to replace or delete.
bool isWrapper (const juce::File& bundle)
{
    const auto info = plist::read (bundle.getChildFile ("Contents/Info.plist"));
    const auto* dictionary = info.getDynamicObject();
    return bundle.isDirectory() && dictionary != nullptr && dictionary->hasProperty ("VelkTarget");
}

// Direct child folders whose names match the pattern, letter case ignored, hidden ones included.
juce::Array<juce::File> childFoldersMatching (const juce::File& folder, const juce::String& pattern)
{
    juce::Array<juce::File> result;

    for (const auto& child : folder.findChildFiles (juce::File::findDirectories, false, "*", juce::File::FollowSymlinks::yes))
        if (child.getFileName().matchesWildcard (pattern, true))
            result.add (child);

    return result;
}

// A JSON string as the settings file holds it: UTF-8, with escapes only for the double quote, the
// backslash and control characters.
juce::String jsonString (const juce::String& text)
{
    juce::String out ("\"");

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        switch (c)
        {
            case '"':  out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\b': out << "\\b"; break;
            case '\f': out << "\\f"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            default:
                if (c < 0x20)
                    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                else
                    out += juce::String::charToString (c);
        }
    }

    return out + "\"";
}

juce::String readString (const juce::var& dictionary, const char* key)
{
    const auto value = dictionary.getProperty (key, {});
    return value.isString() ? value.toString() : juce::String();
}

juce::String componentCode (const juce::var& entry, const char* key)
{
    return readString (entry, key).paddedRight (' ', 4).substring (0, 4);
}

juce::String pluginIdentifier (const juce::var& entry)
{
    const auto type = readString (entry, "type");
    juce::String folder;

    if (type == "aumu")                        folder = "Synths/";
    else if (type == "aumf" || type == "aufx") folder = "Effects/";
    else if (type == "augn")                   folder = "Generators/";

    return "AudioUnit:" + folder + componentCode (entry, "type") + "," + componentCode (entry, "subtype")
           + "," + componentCode (entry, "manufacturer");
}

bool hasAraTag (const juce::var& entry)
{
    if (entry.getDynamicObject() == nullptr)
        return false;

    if (const auto* tags = entry.getProperty ("tags", {}).getArray())
        for (const auto& tag : *tags)
            if (tag.isString() && tag.toString() == "ARA")
                return true;

    return false;
}

// The wrapper's four-character Audio Unit subtype: FNV-1a of the identifier spread over an
// alphabet whose first 26 characters are the capital letters, the first character taken from them.
juce::String subtypeOf (const juce::String& identifier)
{
    static constexpr const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t h = 0xcbf29ce484222325ull;

    for (auto* p = identifier.toRawUTF8(); *p != 0; ++p)
    {
        h ^= (std::uint8_t) *p;
        h *= 0x100000001b3ull;
    }

    juce::String subtype;
    subtype << alphabet[h % 26] << alphabet[(h / 26) % 62] << alphabet[(h / 1612) % 62] << alphabet[(h / 99944) % 62];
    return subtype;
}

juce::String bundleSuffixOf (const juce::String& pluginName)
{
    return juce::File::createLegalFileName (pluginName).toLowerCase().retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789");
}

// The file manager's copy: the whole tree, symbolic links kept as links, into the destination folder
// when it exists already. The system's reason for a failure (a full disk, a folder it may not
// write) goes to error.
bool copyBundle (const juce::File& source, const juce::File& destination, std::error_code& error)
{
    namespace fs = std::filesystem;
    fs::copy (source.getFullPathName().toStdString(), destination.getFullPathName().toStdString(),
              fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    return ! error;
}

// Why a copy of the engine failed, as the system words it. The standard library reports a file that
// the system wrote only in part as an input/output error, which is what a disk filling up during the
// copy gives; when the destination's file system has less room left than the whole template, that
// is what stopped the copy, and it is named as such.
juce::String copyFailure (std::error_code error, const juce::File& source, const juce::File& destinationFolder)
{
    namespace fs = std::filesystem;

    if (error == std::errc::io_error)
    {
        std::error_code ignored;
        std::uintmax_t needed = 0;

        for (fs::recursive_directory_iterator it (source.getFullPathName().toStdString(), ignored), end; it != end; it.increment (ignored))
            if (it->is_regular_file (ignored))
                needed += it->file_size (ignored);

        struct statvfs space {};

        if (::statvfs (destinationFolder.getFullPathName().toRawUTF8(), &space) == 0
            && (std::uintmax_t) space.f_bavail * space.f_frsize < needed)
            error = std::make_error_code (std::errc::no_space_on_device);
    }

    return error ? ": " + juce::String (error.message()) : juce::String();
}

juce::File temporaryOf (const juce::File& wrapper) { return wrapper.getSiblingFile (wrapper.getFileName() + temporarySuffix); }
juce::File setAsideOf (const juce::File& wrapper)  { return wrapper.getSiblingFile (wrapper.getFileName() + setAsideSuffix); }

bool isThere (const juce::File& file) { return file.exists() || file.isSymbolicLink(); }

bool renamed (const juce::File& from, const juce::File& to)
{
    return ::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
}

bool hasBuildMark (const juce::File& folder)
{
    struct stat status {};
    return ::lstat (buildMarkOf (folder).getFullPathName().toRawUTF8(), &status) == 0 && S_ISREG (status.st_mode);
}

// Puts the mark into a folder of the sync's own; false, with errno set, when it cannot be made.
bool markAsBuild (const juce::File& folder)
{
    const auto fd = ::open (buildMarkOf (folder).getFullPathName().toRawUTF8(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);

    if (fd < 0)
        return false;

    ::close (fd);
    return true;
}

bool isEmptyFolder (const juce::File& folder)
{
    std::error_code error;
    return std::filesystem::is_empty (folder.getFullPathName().toStdString(), error) && ! error;
}

// Whether what stands under one of a build's names (the temporary copy's, the set-aside old
// wrapper's) is the sync's own: a wrapper, a folder that bears the build mark, or an empty folder,
// which holds nothing to lose (a sync stopped right after making a folder, before its mark, leaves
// one). Anything else there, a file, a link, a folder of the user's, is never the sync's to delete.
bool isBuildLeftover (const juce::File& entry)
{
    return entry.isDirectory() && ! entry.isSymbolicLink()
           && (hasBuildMark (entry) || isWrapper (entry) || isEmptyFolder (entry));
}

// Removes everything inside a real folder but the kept entry, deepest first, one entry a step:
// links and files as they are, never what a link points to. False when anything stays.
bool emptyFolder (const juce::File& folder, const juce::File& keep)
{
    bool emptied = true;

    for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
    {
        if (child == keep)
            continue;

        if (child.isDirectory() && ! child.isSymbolicLink())
            emptied = emptyFolder (child, {}) && emptied;

        emptied = stepGoesAhead ("delete part") && child.deleteFile() && emptied;
    }

    return emptied;
}

// Deletes a folder of the sync's own so that, should the sync be stopped halfway or a part refuse
// to go (the old wrapper's Info.plist may be gone by then), what remains still tells itself as the
// sync's: the mark goes in before anything else goes and out only once everything else has gone,
// and between it and the folder only an empty folder can be left. A mark that cannot be made does
// not stop the deletion: a build that failed for want of space must still give its room back.
// Only real folders come here: its callers remove a link as a link, or leave it alone, so that
// nothing is ever written into or deleted from what a link points to.
void deleteBuildFolder (const juce::File& folder)
{
    markAsBuild (folder);
    const auto mark = buildMarkOf (folder);

    if (emptyFolder (folder, mark) && stepGoesAhead ("delete part") && mark.deleteFile() && stepGoesAhead ("delete part"))
        folder.deleteFile();
}

// Makes the folder of a temporary copy and puts the mark in it before the engine goes in, so that
// there is never a part of a copy without it. The folder is made with the template's permissions,
// as the copy itself would make it. Fails, with the reason in error, where anything stands at its
// name already: whatever is there was not cleared as the sync's own and is not to be copied into.
bool startCopy (const juce::File& temp, const juce::File& source, std::error_code& error)
{
    namespace fs = std::filesystem;

    if (! fs::create_directory (temp.getFullPathName().toStdString(), source.getFullPathName().toStdString(), error))
    {
        if (! error)
            error = std::make_error_code (std::errc::file_exists);

        return false;
    }

    if (markAsBuild (temp))
        return true;

    error = std::error_code (errno, std::generic_category());
    temp.deleteFile();
    return false;
}

// Swaps two entries of one folder in one step of the file system: whoever looks sees the one or the
// other at each name, never neither. False where the file system cannot (then nothing changed).
bool exchanged (const juce::File& a, const juce::File& b)
{
   #if JUCE_MAC
    return ::renamex_np (a.getFullPathName().toRawUTF8(), b.getFullPathName().toRawUTF8(), RENAME_SWAP) == 0;
   #else
    return ::renameat2 (AT_FDCWD, a.getFullPathName().toRawUTF8(), AT_FDCWD, b.getFullPathName().toRawUTF8(), RENAME_EXCHANGE) == 0;
   #endif
}

// Puts a finished copy at the wrapper's place, so that whenever the sync is stopped (a logout, a
// crash, a kill) the place holds the old wrapper or the new one. The two are exchanged in one step
// and the old one, now under the temporary name, is deleted. Where the file system cannot exchange,
// the old wrapper is set aside under a name of its own before the copy moves in, and put back when
// the move fails. What an interruption leaves under either name is the next sync's to clear
// (repairInterruptedBuilds). The copy is gone afterwards, whatever the outcome. What stands at the
// set-aside name and is not the sync's own stays, and the old wrapper with it.
juce::String putInPlace (const juce::File& temp, const juce::File& wrapper)
{
    static const juce::String failure ("could not move the plugin into place");

    // A link at the wrapper's place (to a wrapper the user keeps elsewhere) goes as a link, and what
    // it points to stays as it is. It is not exchanged: under the temporary name a link cannot be
    // told from one of the user's, so one left there by an interruption would stay for good. An
    // interruption between the two steps leaves the place empty and the finished copy under the
    // temporary name, which the next sync clears before it builds the wrapper anew; a move that
    // fails puts the link back.
    if (wrapper.isSymbolicLink())
    {
        std::error_code error;
        const auto link = wrapper.getFullPathName().toStdString();
        const auto target = std::filesystem::read_symlink (link, error);

        if (error || ! stepGoesAhead ("unlink") || ! wrapper.deleteFile())
        {
            deleteBuildFolder (temp);
            return failure;
        }

        if (stepGoesAhead ("move") && renamed (temp, wrapper))
            return {};

        std::filesystem::create_symlink (target, link, error);
        deleteBuildFolder (temp);
        return failure;
    }

    if (! isThere (wrapper))
    {
        if (stepGoesAhead ("move") && renamed (temp, wrapper))
            return {};

        deleteBuildFolder (temp);
        return failure;
    }

    if (stepGoesAhead ("exchange") && exchanged (temp, wrapper))
    {
        if (stepGoesAhead ("delete old"))
            deleteBuildFolder (temp);

        return {};
    }

    const auto aside = setAsideOf (wrapper);

    if (isThere (aside) && isBuildLeftover (aside))
        deleteBuildFolder (aside);

    if (isThere (aside) || ! stepGoesAhead ("set aside") || ! renamed (wrapper, aside))
    {
        deleteBuildFolder (temp);
        return failure;
    }

    if (! stepGoesAhead ("move") || ! renamed (temp, wrapper))
    {
        renamed (aside, wrapper);
        deleteBuildFolder (temp);
        return failure;
    }

    if (stepGoesAhead ("delete old"))
        deleteBuildFolder (aside);

    return {};
}

// Takes a stale wrapper away from its place so that no part of it is ever left there: a link goes
// as a link; a folder moves to its set-aside name in one step and is deleted there with the mark,
// so that whatever stops the sync leaves the wrapper whole at its place, or set aside, which the
// next sync puts back (and deletes again) or finishes deleting. True once the place is clear, also
// where a part of the set-aside folder would not go (the next sync tries again). Where something
// not the sync's own holds the set-aside name, the wrapper stays whole; the repair names what is
// in the way.
bool removeStaleWrapper (const juce::File& wrapper)
{
    if (wrapper.isSymbolicLink())
        return stepGoesAhead ("unlink") && wrapper.deleteFile();

    const auto aside = setAsideOf (wrapper);

    if (isThere (aside) || ! stepGoesAhead ("set aside stale") || ! renamed (wrapper, aside))
        return false;

    if (stepGoesAhead ("delete stale"))
        deleteBuildFolder (aside);

    return true;
}

// Builds one wrapper from the engine template; the empty text on success, else the reason. A failed
// build removes its copy at once: one that failed for want of space must not keep what filled the
// disk, nor leave the next build (or the installer log) without room. A copy of an earlier build
// still there is deleted first; what stands at the copy's name without being the sync's own stays,
// and the build fails.
juce::String buildWrapper (const AraPlugin& plugin, const juce::File& wrapper)
{
    const auto temp = temporaryOf (wrapper);

    if (isThere (temp) && isBuildLeftover (temp))
        deleteBuildFolder (temp);

    const auto failed = [&temp] (const juce::String& reason)
    {
        deleteBuildFolder (temp);
        return reason;
    };

    const auto copyFailed = [&] (std::error_code error)
    {
        return "could not copy the engine" + copyFailure (error, engineTemplate(), wrapper.getParentDirectory());
    };

    std::error_code copyError;

    if (! startCopy (temp, engineTemplate(), copyError))
        return copyFailed (copyError);

    if (! stepGoesAhead ("copy") || ! copyBundle (engineTemplate(), temp, copyError))
        return failed (copyFailed (copyError));

    const auto infoFile = temp.getChildFile ("Contents/Info.plist");
    const auto info = plist::read (infoFile);
    auto* root = info.getDynamicObject();
    const auto* components = root != nullptr ? root->getProperty ("AudioComponents").getArray() : nullptr;

    // Element 0 is edited as a dictionary; a template whose first entry is not one is as unusable
    // as one without entries.
    if (components == nullptr || components->isEmpty() || (*components)[0].getDynamicObject() == nullptr)
        return failed ("unexpected engine Info.plist");

    // The names come from another bundle's property list, which may hold characters that XML cannot
    // carry; what is written here must stay readable by every property-list reader. The identifier
    // is kept exactly: it must match the plug-in, and a list that cannot hold it is not written.
    const auto name = plist::withoutNonXmlCharacters (plugin.name);
    const auto manufacturer = plist::withoutNonXmlCharacters (plugin.manufacturer);
    const auto displayName = name + " Velk";

    juce::DynamicObject::Ptr first = (*components)[0].getDynamicObject()->clone();
    first->setProperty ("name", "Velk: " + displayName);
    first->setProperty ("description", displayName);
    first->setProperty ("subtype", subtypeOf (plugin.id));

    juce::Array<juce::var> edited (*components);
    edited.set (0, juce::var (first.get()));

    auto* target = new juce::DynamicObject();
    target->setProperty ("identifier", plugin.id);
    target->setProperty ("name", name);
    target->setProperty ("manufacturer", manufacturer);

    root->setProperty ("AudioComponents", edited);
    root->setProperty ("CFBundleName", displayName);
    root->setProperty ("CFBundleDisplayName", displayName);
    root->setProperty ("CFBundleIdentifier", "com.corvane.velk.plugin." + bundleSuffixOf (name));
    root->setProperty ("VelkTarget", juce::var (target));
    root->setProperty ("VelkEngineFingerprint", engineFingerprint());

    if (! stepGoesAhead ("write") || ! plist::writeXml (infoFile, info))
        return failed ("could not write the Info.plist");

    // From here on the copy is a wrapper, which tells it as the sync's own, and the mark goes: it is
    // no file of the engine's, and a signature covers exactly the bundle's files (a file loose at a
    // bundle's root fails a real one). A mark that stays is harmless: nothing reads it, and the
    // engine's fingerprint is taken from the template.
    buildMarkOf (temp).deleteFile();

    run ({ tools::pathOf (tools::Tool::xattr, appBundle()), "-cr", temp.getFullPathName() }, nullptr);

    juce::String output;

    if (! stepGoesAhead ("sign") || ! run ({ tools::pathOf (tools::Tool::codesign, appBundle()), "--force", "--sign", "-", temp.getFullPathName() }, &output))
        return failed ("codesign: " + output.trim());

    return putInPlace (temp, wrapper);
}

// Clears what an interrupted build left in the Components folder under the sync's own names: a
// temporary copy (partial, complete, or the old wrapper after an exchange) is deleted; an old
// wrapper set aside is put back when its place is empty (the sync was stopped before the new one
// moved in), and deleted otherwise, as is one whose deletion had begun. Only what the sync can tell
// as its own is touched; the file names of everything else under those names are returned, sorted,
// for the report. Runs under the sync's lock, so no build is under way.
juce::StringArray repairInterruptedBuilds (const juce::File& components)
{
    juce::StringArray leftAlone;

    const auto underBuildName = [&components] (const char* suffix)
    {
        juce::Array<juce::File> found;

        for (const auto& entry : components.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
            if (entry.getFileName().matchesWildcard (juce::String ("*") + wrapperSuffix + suffix, true))
                found.add (entry);

        return found;
    };

    const auto suffixLength = (int) std::strlen (setAsideSuffix);

    for (const auto& aside : underBuildName (setAsideSuffix))
    {
        if (! isBuildLeftover (aside))
        {
            leftAlone.add (aside.getFileName());
            continue;
        }

        const auto wrapper = aside.getSiblingFile (aside.getFileName().dropLastCharacters (suffixLength));

        if (isThere (wrapper) || ! isWrapper (aside) || hasBuildMark (aside) || ! renamed (aside, wrapper))
            deleteBuildFolder (aside);
    }

    for (const auto& temp : underBuildName (temporarySuffix))
    {
        if (isBuildLeftover (temp))
            deleteBuildFolder (temp);
        else
            leftAlone.add (temp.getFileName());
    }

    leftAlone.sort (false);
    return leftAlone;
}

// A plug-in as a report names it: its name and its manufacturer, which tells two of one name apart.
juce::String pluginText (const AraPlugin& plugin)
{
    return plugin.name + " (" + plugin.manufacturer + ")";
}

// For each switched-on plug-in, the index of the plug-in that its wrapper name goes to. Names whose
// legal file names agree (Pitch/Shift and PitchShift) share one wrapper name, and so do names that
// differ only in letter case, one folder where file names ignore it. The name goes to the plug-in
// whose wrapper already stands there, else to the one of the lowest identifier: the same one at
// every sync, whatever order the folders list in, so the wrapper is never rebuilt for each in turn.
// Only names claimed twice cost a read of the wrapper.
std::vector<int> wrapperOwners (const juce::Array<AraPlugin>& plugins, const juce::File& components)
{
    std::vector<juce::String> keys ((size_t) plugins.size());
    std::map<juce::String, int> claims;

    for (int i = 0; i < plugins.size(); ++i)
    {
        if (plugins[i].enabled)
        {
            keys[(size_t) i] = wrapperFileName (plugins[i].name).toLowerCase();
            ++claims[keys[(size_t) i]];
        }
    }

    std::map<juce::String, int> owner;
    std::set<juce::String> standing;

    for (int i = 0; i < plugins.size(); ++i)
    {
        const auto& key = keys[(size_t) i];

        if (plugins[i].enabled && claims[key] > 1 && standing.count (key) == 0
            && copyInfoOf (components.getChildFile (wrapperFileName (plugins[i].name))).first == plugins[i].id)
        {
            owner[key] = i;
            standing.insert (key);
        }
    }

    std::vector<int> result ((size_t) plugins.size(), -1);

    for (int i = 0; i < plugins.size(); ++i)
    {
        if (! plugins[i].enabled)
            continue;

        const auto& key = keys[(size_t) i];
        const auto [chosen, first] = owner.emplace (key, i);

        if (! first && standing.count (key) == 0 && plugins[i].id < plugins[chosen->second].id)
            chosen->second = i;
    }

    for (int i = 0; i < plugins.size(); ++i)
        if (plugins[i].enabled)
            result[(size_t) i] = owner[keys[(size_t) i]];

    return result;
}
}

void setBuildStepHookForTests (BuildStepHook hook)
{
    std::lock_guard<std::mutex> guard (runnerMutex);
    buildStepHook() = std::move (hook);
}

juce::File buildMarkOf (const juce::File& folder)
{
    return folder.getChildFile (buildMarkName);
}

//==============================================================================
juce::File home()
{
    const auto value = juce::SystemStats::getEnvironmentVariable ("VELK_TEST_HOME", {});

    if (value.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (value);

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
}

juce::File syncLockFile()
{
    // The real home folder: syncs under two test homes still share the one lock of their user.
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
               .getChildFile ("Library/Caches").getChildFile (syncLockName);
}

juce::File instanceLockFile()
{
    // The home the program serves, so that each test home runs a program of its own.
    return home().getChildFile ("Library/Caches").getChildFile (instanceLockName);
}

//==============================================================================
UserLock::UserLock (const juce::File& file, Wait wait)
{
    file.getParentDirectory().createDirectory();

    fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);

    if (fd < 0)
        return;

    struct stat status {};

    if (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode) || status.st_uid != ::geteuid())
    {
        ::close (fd);
        fd = -1;
        return;
    }

    const int operation = wait == Wait::untilFree ? LOCK_EX : LOCK_EX | LOCK_NB;

    while (::flock (fd, operation) != 0)
    {
        if (errno == EINTR)
            continue;

        result = errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
        ::close (fd);
        fd = -1;
        return;
    }

    result = Outcome::held;
}

UserLock::~UserLock()
{
    if (fd >= 0)
        ::close (fd);
}

juce::File appBundleAbove (const juce::File& executable)
{
    auto current = executable;

    for (;;)
    {
        const auto parent = current.getParentDirectory();

        if (parent == current)
            return current;

        if (current.getFileExtension().equalsIgnoreCase (".app"))
            return current;

        current = parent;
    }
}

juce::File appBundle()
{
    return appBundleAbove (juce::File::getSpecialLocation (juce::File::currentExecutableFile));
}

juce::String logTimeStamp (juce::Time time)
{
    return time.formatted ("%Y-%m-%d %H:%M:%S  ");
}

void log (const juce::String& text)
{
    const auto file = logFile();
    file.getParentDirectory().createDirectory();

    // Messages carry names from elsewhere (a plug-in's name from its own bundle, a tool's output):
    // a line end in one would start a line of its own that looks like the installer's, and other
    // control characters would reach whoever reads the log in a terminal. Written out as escapes,
    // every message is exactly one line.
    const auto line = logTimeStamp (juce::Time::getCurrentTime()) + velk::text::escapeControlCharacters (text) + "\r\n";

    // One append of the whole line, so that lines of the two programs never mix. Only to a regular
    // file: whatever else stands at the log's place (a FIFO, whose open would hold the program at its
    // first line, a device, a link to nowhere) is left as it is, and the line is lost as on a full disk.
    velk::text::appendToRegularFile (file, line.toRawUTF8(), line.getNumBytesAsUTF8());
}

//==============================================================================
namespace
{
// The settings file as save writes it: the framework's multi-line JSON layout with two spaces per
// level, written here so that text stays UTF-8 (the framework escapes every character beyond ASCII).
juce::String settingsText (bool automatic, const juce::StringArray& disabled)
{
    // Built in a stream, which grows by doubling: a string grows by what each append needs, which
    // copies a file of thousands of entries over and over.
    juce::MemoryOutputStream text;
    text << "{\r\n  \"automatic\": " << (automatic ? "true" : "false") << ",\r\n  \"disabled\": [";

    if (! disabled.isEmpty())
    {
        text << "\r\n";

        for (int i = 0; i < disabled.size(); ++i)
            text << "    " << jsonString (disabled[i]) << (i < disabled.size() - 1 ? ",\r\n" : "\r\n");

        text << "  ";
    }

    text << "]\r\n}";
    return text.toUTF8();
}
}

Settings Settings::load()
{
    Settings settings;
    juce::String text;
    if (! velk::text::readTextFile (settingsFile(), text, maxSettingsBytes))
        return settings;

    const auto parsed = velk::text::parseJson (text);

    if (! parsed.isObject() || parsed.getDynamicObject() == nullptr)
        return settings;

    const auto* object = parsed.getDynamicObject();

    // The framework's truth value of a text reads it with the C library's atoi, undefined beyond
    // the range of int.
    if (object->hasProperty ("automatic"))
        settings.automatic = velk::text::readFlag (object->getProperty ("automatic"));

    if (const auto* disabled = object->getProperty ("disabled").getArray())
    {
        // Only what save writes again is taken: one identifier that save refuses (written by hand,
        // or by a version that kept whatever the page sent) would otherwise make every later change
        // fail to be saved, and the page could never remove it. The file must also stay within what
        // load reads once saved in save's wider layout, whichever value automatic then has: entries
        // are taken in order while they fit. An entry's line is its JSON string with four spaces
        // before and a comma and CR LF after; the last has no comma, and with the first come the
        // CR LF after "[" and the two spaces before "]".
        auto size = (juce::int64) settingsText (false, {}).getNumBytesAsUTF8() + 4 - 1;
        int dropped = 0;

        for (const auto& entry : *disabled)
        {
            const auto identifier = entry.toString();

            if (isStorableIdentifier (identifier))
            {
                const auto entryBytes = (juce::int64) jsonString (identifier).getNumBytesAsUTF8() + 7;

                if (size + entryBytes <= maxSettingsBytes)
                {
                    settings.disabled.add (identifier);
                    size += entryBytes;
                    continue;
                }
            }

            ++dropped;
        }

        if (dropped > 0)
            log ("settings.json: se descartaron " + juce::String (dropped)
                 + " plugins desactivados cuyo identificador no se puede guardar (texto no valido o demasiado largo)");
    }

    return settings;
}

bool isStorableIdentifier (const juce::String& identifier)
{
    const auto size = identifier.getNumBytesAsUTF8();
    return size <= maxIdentifierBytes && velk::text::isValidUtf8 (identifier.toRawUTF8(), size);
}

bool Settings::save() const
{
    // Nothing is written that load would refuse: every identifier valid text of bounded length (a
    // string with a lone surrogate from the page holds bytes that are not UTF-8), and the whole file
    // within what load reads.
    if (! std::all_of (disabled.begin(), disabled.end(), isStorableIdentifier))
        return false;

    const auto text = settingsText (automatic, disabled);

    if ((juce::int64) text.getNumBytesAsUTF8() > maxSettingsBytes)
        return false;

    const auto file = settingsFile();
    file.getParentDirectory().createDirectory();
    return velk::text::writeTextFile (file, text);
}

//==============================================================================
void findAraPluginsIn (const juce::File& folder, juce::Array<AraPlugin>& found)
{
    // The identifiers already found, from this folder or an earlier one, looked up in log n: one
    // property list may hold thousands of entries.
    std::set<juce::String> known;

    for (const auto& plugin : found)
        known.insert (plugin.id);

    for (const auto& bundle : childFoldersMatching (folder, "*.component"))
    {
        const auto info = plist::read (bundle.getChildFile ("Contents/Info.plist"));
        const auto* dictionary = info.getDynamicObject();

        if (dictionary == nullptr || dictionary->hasProperty ("VelkTarget"))
            continue;

        const auto* components = dictionary->getProperty ("AudioComponents").getArray();

        if (components == nullptr)
            continue;

        for (const auto& entry : *components)
        {
            if (! hasAraTag (entry))
                continue;

            const auto fullName = readString (entry, "name");
            const auto colon = fullName.indexOfChar (':');

            AraPlugin plugin;
            plugin.name = (colon >= 0 ? fullName.substring (colon + 1) : fullName).trim();
            plugin.manufacturer = (colon >= 0 ? fullName.substring (0, colon) : fullName).trim();
            plugin.id = pluginIdentifier (entry);

            if (plugin.name.isEmpty() || ! known.insert (plugin.id).second)
                continue;

            found.add (plugin);
        }
    }
}

std::pair<juce::String, juce::String> copyInfoOf (const juce::File& bundle)
{
    const auto info = plist::read (bundle.getChildFile ("Contents/Info.plist"));

    if (info.getDynamicObject() == nullptr)
        return {};

    const auto target = info.getProperty ("VelkTarget", {});
    const auto identifier = target.getDynamicObject() != nullptr ? readString (target, "identifier") : juce::String();

    return { identifier, readString (info, "VelkEngineFingerprint") };
}

juce::String engineFingerprint()
{
    static const juce::String cached = []
    {
        const auto bundle = engineTemplate();
        juce::MemoryBlock bytes;
        bundle.getChildFile ("Contents").getChildFile (executableFolder).getChildFile ("Velk Engine").loadFileAsData (bytes);

        const auto text = bundle.getChildFile ("Contents/Info.plist").loadFileAsString();
        bytes.append (text.toRawUTF8(), text.getNumBytesAsUTF8());

        return juce::MD5 (bytes).toHexString();
    }();

    return cached;
}

juce::Array<AraPlugin> scan (const Settings& settings, const juce::File& systemComponents)
{
    juce::Array<AraPlugin> found;
    findAraPluginsIn (userComponents(), found);
    findAraPluginsIn (systemComponents, found);

    std::sort (found.begin(), found.end(), [] (const AraPlugin& a, const AraPlugin& b)
    {
        return a.name.compareNatural (b.name, false) < 0;
    });

    const auto components = userComponents();

    for (auto& plugin : found)
    {
        plugin.enabled = ! settings.disabled.contains (plugin.id);

        const auto [identifier, fingerprint] = copyInfoOf (components.getChildFile (wrapperFileName (plugin.name)));
        plugin.installed = identifier == plugin.id && fingerprint == engineFingerprint();
    }

    return found;
}

juce::Array<AraPlugin> scan (const Settings& settings)
{
    return scan (settings, juce::File (systemComponentsPath));
}

//==============================================================================
bool run (const juce::StringArray& arguments, juce::String* output)
{
    {
        std::lock_guard<std::mutex> guard (runnerMutex);

        if (auto& replaced = runnerOverride())
            return replaced (arguments, output);
    }

    // The framework's child process reports a program that cannot be executed only through its
    // exit code; a missing program is told apart here so that the output stays untouched.
    if (arguments.isEmpty() || (juce::File::isAbsolutePath (arguments[0]) && ! juce::File (arguments[0]).existsAsFile()))
        return false;

    juce::ChildProcess child;

    if (! child.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;

    auto text = child.readAllProcessOutput();

    if (output != nullptr)
        *output = text;

    return child.waitForProcessToFinish (childTimeoutMs) && child.getExitCode() == 0;
}

void setRunnerForTests (Runner runner)
{
    std::lock_guard<std::mutex> guard (runnerMutex);
    runnerOverride() = std::move (runner);
}

bool isLiveRunning()
{
    // A test home stands for a machine of its own: only a Live started from inside it counts, so
    // that test runs beside one another never take one another's stand-in Live for the user's.
    const bool testHome = juce::SystemStats::getEnvironmentVariable ("VELK_TEST_HOME", {}).isNotEmpty();
    return bundles::isApplicationRunning (liveBundleIdentifier, testHome ? home() : juce::File());
}

SyncReport sync (const Settings& settings)
{
    SyncReport report;
    const UserLock lock (syncLockFile(), UserLock::Wait::untilFree);

    // Without the lock another sync may be running: syncing anyway is what must never happen.
    if (! lock.isHeld())
    {
        const auto message = "Sync lock could not be taken: " + syncLockFile().getFullPathName();
        report.errors.add (message);
        log (message);
        return report;
    }

    const auto engine = engineTemplate();

    if (! engine.isDirectory())
    {
        const auto message = "Engine not found inside the app: " + engine.getFullPathName();
        report.errors.add (message);
        log (message);
        return report;
    }

    const auto components = userComponents();
    components.createDirectory();

    for (const auto& name : repairInterruptedBuilds (components))
        report.errors.add (name + ": " + notMadeBySync);

    const bool liveRuns = isLiveRunning();
    juce::StringArray expected;

    const auto plugins = scan (settings);
    const auto owners = wrapperOwners (plugins, components);

    for (int i = 0; i < plugins.size(); ++i)
    {
        const auto& plugin = plugins.getReference (i);

        if (! plugin.enabled)
            continue;

        const auto fileName = wrapperFileName (plugin.name);
        const auto wrapper = components.getChildFile (fileName);
        const auto name = withoutComponent (fileName);

        if (const auto owner = owners[(size_t) i]; owner != i)
        {
            report.errors.add (name + ": " + pluginText (plugin) + " gets no wrapper, this wrapper name goes to "
                               + pluginText (plugins.getReference (owner)));
            continue;
        }

        expected.add (fileName);

        if (plugin.installed)
            continue;

        const bool existed = wrapper.exists() || wrapper.isSymbolicLink();

        if (existed && ! isWrapper (wrapper))
        {
            report.errors.add (name + ": " + notAWrapper);
            continue;
        }

        if (liveRuns && existed)
        {
            report.waiting.add (name);
            continue;
        }

        const auto failure = buildWrapper (plugin, wrapper);

        if (failure.isNotEmpty())
            report.errors.add (name + ": " + failure);
        else if (existed)
            report.updated.add (name);
        else
            report.created.add (name);
    }

    for (const auto& bundle : childFoldersMatching (components, "*.component"))
    {
        if (copyInfoOf (bundle).first.isEmpty() || expected.contains (bundle.getFileName()))
            continue;

        const auto name = withoutComponent (bundle.getFileName());

        if (liveRuns)
            report.waiting.add (name);
        else if (removeStaleWrapper (bundle))
            report.removed.add (name);
    }

    if (! report.created.isEmpty() || ! report.updated.isEmpty() || ! report.removed.isEmpty())
        run ({ tools::pathOf (tools::Tool::killall, appBundle()), "-9", "AudioComponentRegistrar" }, nullptr);

    if (! report.created.isEmpty() || ! report.updated.isEmpty() || ! report.removed.isEmpty()
        || ! report.errors.isEmpty() || ! report.waiting.isEmpty())
    {
        auto line = "Sincronizacion. Creados: " + report.created.joinIntoString (", ")
                    + ". Actualizados: " + report.updated.joinIntoString (", ")
                    + ". Borrados: " + report.removed.joinIntoString (", ");

        if (! report.waiting.isEmpty())
            line << ". Esperando que se cierre Live: " << report.waiting.joinIntoString (", ");

        if (! report.errors.isEmpty())
            line << ". ERRORES: " << report.errors.joinIntoString ("; ");

        log (line);
    }

    return report;
}

//==============================================================================
juce::Array<juce::File> userLibraries()
{
    juce::Array<juce::File> libraries;

    const auto findFirst = [] (const juce::XmlElement& element, const auto& self) -> const juce::XmlElement*
    {
        if (element.hasTagName ("UserLibrary"))
            return &element;

        for (auto* child : element.getChildIterator())
            if (auto* hit = self (*child, self))
                return hit;

        return nullptr;
    };

    for (const auto& folder : childFoldersMatching (home().getChildFile ("Library/Preferences/Ableton"), "Live *"))
    {
        juce::String text;
        if (! velk::text::readTextFile (folder.getChildFile ("Library.cfg"), text, maxLibraryConfigBytes))
            continue;

        const auto xml = velk::text::parseXml (text);

        if (xml == nullptr)
            continue;

        const auto* library = findFirst (*xml, findFirst);
        const auto* project = library != nullptr ? library->getChildByName ("LibraryProject") : nullptr;

        if (project == nullptr)
            continue;

        const auto* pathElement = project->getChildByName ("ProjectPath");
        const auto* nameElement = project->getChildByName ("ProjectName");
        const auto path = pathElement != nullptr ? pathElement->getStringAttribute ("Value") : juce::String();
        const auto name = nameElement != nullptr ? nameElement->getStringAttribute ("Value") : juce::String();

        if (path.isEmpty() || name.isEmpty())
            continue;

        const auto candidate = juce::File::getCurrentWorkingDirectory().getChildFile (path).getChildFile (name);
        const bool known = std::any_of (libraries.begin(), libraries.end(), [&] (const juce::File& f)
        {
            return f.getFullPathName().equalsIgnoreCase (candidate.getFullPathName());
        });

        if (candidate.isDirectory() && ! known)
            libraries.add (candidate);
    }

    const auto fallback = home().getChildFile ("Music/Ableton/User Library");

    if (libraries.isEmpty() && fallback.isDirectory())
        libraries.add (fallback);

    return libraries;
}

bool installRemoteScript()
{
    const auto source = appBundle().getChildFile ("Contents/Resources/RemoteScript/Velk");
    const auto libraries = userLibraries();

    if (libraries.isEmpty())
    {
        log ("No se encontro la User Library de Live: el script no se instalo");
        return false;
    }

    juce::Array<juce::File> scripts;

    for (const auto& file : source.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::yes))
        if (file.getFileName().matchesWildcard ("*.py", true))
            scripts.add (file);

    bool served = false;

    for (const auto& library : libraries)
    {
        const auto destination = library.getChildFile ("Remote Scripts/Velk");
        destination.createDirectory();

        bool changed = false;

        for (const auto& script : scripts)
        {
            const auto target = destination.getChildFile (script.getFileName());

            // A shipped file that cannot be read as a regular file has nothing to install.
            juce::MemoryBlock shipped;
            if (! velk::text::readFileBytes (script, shipped, maxScriptBytes))
                continue;

            if (! holdsBytes (target, shipped) && script.copyFileTo (target))
                changed = true;
        }

        if (changed)
        {
            run ({ tools::pathOf (tools::Tool::xattr, appBundle()), "-cr", destination.getFullPathName() }, nullptr);
            log ("Script Velk instalado o actualizado en " + destination.getFullPathName());
        }

        served = destination.getChildFile ("__init__.py").existsAsFile() || served;
    }

    return served;
}

//==============================================================================
void setAutomatic (bool on)
{
    const auto domain = "gui/" + juce::String ((int) ::getuid());
    const auto file = agentFile();
    const auto launchctl = tools::pathOf (tools::Tool::launchctl, appBundle());

    run ({ launchctl, "bootout", domain + "/" + agentLabel }, nullptr);

    if (on)
    {
        auto* agent = new juce::DynamicObject();
        agent->setProperty ("Label", agentLabel);
        agent->setProperty ("ProgramArguments", juce::Array<juce::var> { appBundle().getChildFile ("Contents/Helpers/VelkScanner").getFullPathName() });
        agent->setProperty ("WatchPaths", juce::Array<juce::var> { juce::String (systemComponentsPath), userComponents().getFullPathName() });
        agent->setProperty ("ThrottleInterval", 10);
        agent->setProperty ("ProcessType", "Background");

        file.getParentDirectory().createDirectory();
        plist::writeXml (file, juce::var (agent));

        const bool loaded = run ({ launchctl, "bootstrap", domain, file.getFullPathName() }, nullptr);
        log (juce::String ("Modo automatico prendido") + (loaded ? "" : " (launchctl no respondio OK)"));
    }
    else
    {
        file.deleteFile();
        log ("Modo automatico apagado");
    }
}
}
