#include "Bundles.h"
#include "PropertyList.h"

#include <filesystem>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace velk::bundles
{
juce::File imageContaining (const void* address)
{
    Dl_info info {};
    link_map* image = nullptr;
    if (address == nullptr || dladdr1 (address, &info, reinterpret_cast<void**> (&image), RTLD_DL_LINKMAP) == 0)
        return {};

    // For the main program the loader knows only the name it was started with (argv[0], perhaps
    // relative or made up); its real path comes from /proc.
    if (image != nullptr && (image->l_name == nullptr || image->l_name[0] == 0))
    {
        const auto self = juce::File ("/proc/self/exe").getLinkedTarget();
        if (self.getFullPathName() == "/proc/self/exe")
            return {};
        return self;
    }

    if (info.dli_fname == nullptr || info.dli_fname[0] == 0)
        return {};

    const auto path = juce::String::fromUTF8 (info.dli_fname);
    if (! juce::File::isAbsolutePath (path))
        return {};
    return juce::File (path);
}

juce::File bundleOfExecutable (const juce::File& executable)
{
    if (executable == juce::File())
        return {};

    // <bundle>/Contents/<platform folder>/<executable>: three components off the end.
    const auto platformFolder = executable.getParentDirectory();
    const auto contents = platformFolder.getParentDirectory();
    const auto bundle = contents.getParentDirectory();

    if (contents.getFileName() != "Contents" || bundle == contents || bundle.getFileName().isEmpty())
        return {};
    return bundle;
}

bool isApplicationRunning (const juce::String& bundleIdentifier, const juce::File& within)
{
    if (bundleIdentifier.isEmpty())
        return false;

    // The executables' links name real paths: compare with the folder's real path too.
    juce::File folder;

    if (within != juce::File())
    {
        std::error_code error;
        const auto real = std::filesystem::weakly_canonical (within.getFullPathName().toStdString(), error);
        folder = error ? within : juce::File (juce::String (real.string()));
    }

    juce::StringArray checkedBundles; // each bundle's Info.plist is read once per call

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto name = entry.getFile().getFileName();
        if (! name.containsOnly ("0123456789"))
            continue;

        // readlink: the process may have ended, or belong to another user (no permission).
        char target[4096];
        const auto exeLink = entry.getFile().getFullPathName() + "/exe";
        const auto length = ::readlink (exeLink.toRawUTF8(), target, sizeof (target) - 1);
        if (length <= 0)
            continue;
        target[length] = 0;

        auto executablePath = juce::String::fromUTF8 (target, (int) length);
        // A replaced or removed executable reads as "<path> (deleted)"; it no longer tells its bundle.
        if (! juce::File::isAbsolutePath (executablePath) || executablePath.endsWith (" (deleted)"))
            continue;

        const auto bundle = bundleOfExecutable (juce::File (executablePath));
        if (bundle == juce::File() || bundle.getFileExtension() != ".app")
            continue;

        if (folder != juce::File() && ! bundle.isAChildOf (folder))
            continue;

        const auto bundlePath = bundle.getFullPathName();
        if (checkedBundles.contains (bundlePath))
            continue;
        checkedBundles.add (bundlePath);

        const auto info = velk::plist::read (bundle.getChildFile ("Contents/Info.plist"));
        if (const auto* object = info.getDynamicObject())
        {
            const auto identifier = object->getProperty ("CFBundleIdentifier");
            if (identifier.isString() && identifier.toString() == bundleIdentifier)
                return true;
        }
    }

    return false;
}
} // namespace velk::bundles
