// Stand-in for the macOS signing tool, for ad hoc signatures of bundles:
//   codesign --force --sign - <bundle>
// It checks that the bundle is one (a readable Contents/Info.plist that names an executable which
// exists in the platform folder) and records the SHA-256 of every file of the bundle in
// Contents/_CodeSignature/CodeResources. A malformed bundle fails with a message and exit code 1.
#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include "PropertyList.h"

#include <cstdio>

namespace
{
// The folder under Contents that must hold the executable named by CFBundleExecutable; only this
// one platform folder is checked.
constexpr const char* platformFolder = "x86_64-linux";

// Prints the message with a newline to stderr and hands back the exit code: 1 for bundle errors by
// default, 2 from usage().
int fail (const juce::String& message, int code = 1)
{
    std::fprintf (stderr, "%s\n", message.toRawUTF8());
    return code;
}

int usage()
{
    return fail ("usage: codesign [--force] --sign <identity> <bundle>", 2);
}
}

int main (int argc, char** argv)
{
    bool force = false;
    juce::String identity, path;

    // Flags may come in any order; a second non-flag argument or an unknown flag is a usage error.
    // For example "--force --sign - App" sets force, identity "-" and path "App".
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (juce::CharPointer_UTF8 (argv[i]));

        if (arg == "--force" || arg == "-f")
            force = true;
        else if (arg == "--sign" || arg == "-s")
        {
            // A trailing --sign with no value after it is a usage error, exit 2.
            if (++i >= argc)
                return usage();

            identity = juce::CharPointer_UTF8 (argv[i]);
        }
        else if (arg.startsWith ("-") || path.isNotEmpty())
            return usage();
        else
            path = arg;
    }

    if (path.isEmpty() || identity.isEmpty())
        return usage();

    // Only the ad hoc identity "-" is accepted; any named identity fails with exit 1.
    if (identity != "-")
        return fail (identity + ": no identity found");

    // A relative path is resolved against the working directory.
    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (path);

    if (! bundle.exists())
        return fail (path + ": No such file or directory");

    if (! bundle.isDirectory())
        return fail (path + ": bundle format unrecognized, invalid, or unsuitable");

    const auto contents = bundle.getChildFile ("Contents");
    const auto info = velk::plist::read (contents.getChildFile ("Info.plist"));

    // A result that is not an object means there is no usable Info.plist.
    if (info.getDynamicObject() == nullptr)
        return fail (path + ": bundle format unrecognized, invalid, or unsuitable (no readable Contents/Info.plist)");

    const auto executableName = info.getProperty ("CFBundleExecutable", {});

    if (! executableName.isString() || executableName.toString().isEmpty())
        return fail (path + ": bundle format unrecognized, invalid, or unsuitable (no CFBundleExecutable)");

    const auto executable = contents.getChildFile (platformFolder).getChildFile (executableName.toString());

    if (! executable.existsAsFile())
        return fail (path + ": main executable " + executableName.toString() + " is missing");

    const auto signatureFolder = contents.getChildFile ("_CodeSignature");
    const auto resources = signatureFolder.getChildFile ("CodeResources");

    // An existing signature is refused unless --force is given; with it, the file is replaced
    // after a warning.
    if (resources.exists() && ! force)
        return fail (path + ": is already signed");

    if (resources.exists())
        std::fprintf (stderr, "%s: replacing existing signature\n", path.toRawUTF8());

    // Takes every regular file below the bundle, recursively, without following links. Sorting
    // fixes the order of the entries in the written list.
    auto files = bundle.findChildFiles (juce::File::findFiles, true, "*",
                                        juce::File::FollowSymlinks::no);
    files.sort();

    auto* hashes = new juce::DynamicObject();

    for (const auto& file : files)
    {
        // Skips the signature folder, so an old CodeResources is never hashed into the new one.
        if (file.isAChildOf (signatureFolder))
            continue;

        juce::FileInputStream stream (file);

        // One unreadable file aborts the run before anything is written, so the old signature
        // stays as it was.
        if (! stream.openedOk())
            return fail (path + ": cannot read " + file.getRelativePathFrom (bundle));

        // Keys are paths relative to the bundle, such as "Contents/Info.plist"; values are hex
        // SHA-256 digests.
        hashes->setProperty (file.getRelativePathFrom (bundle), juce::SHA256 (stream).toHexString());
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("files", juce::var (hashes));
    // Becomes an empty string when Info.plist has no CFBundleIdentifier.
    root->setProperty ("identifier", info.getProperty ("CFBundleIdentifier", {}).toString());
    root->setProperty ("signature", "adhoc");

    // A failure to create the folder or to write the plist ends the run with exit 1.
    if (! signatureFolder.createDirectory() || ! velk::plist::writeXml (resources, juce::var (root)))
        return fail (path + ": the signature could not be written");

    return 0;
}
