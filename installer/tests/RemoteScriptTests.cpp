#include "InstallerTestSupport.h"

#include "ChildTools.h"

using namespace velk::installer;
using namespace velk::installer::test;

namespace
{
// Writes Live's Library.cfg for one preferences folder.
void writeLibraryCfg (const TestHome& home, const juce::String& liveFolder, const juce::String& xml)
{
    const auto file = home / ("Library/Preferences/Ableton/" + liveFolder + "/Library.cfg");
    file.getParentDirectory().createDirectory();
    file.replaceWithText (xml);
}

juce::String libraryCfgFor (const juce::File& library, const juce::String& wrapperStart = "", const juce::String& wrapperEnd = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton>" + wrapperStart
           + "<UserLibrary><LibraryProject><ProjectPath Value=\"" + library.getParentDirectory().getFullPathName()
           + "\"/><ProjectName Value=\"" + library.getFileName() + "\"/></LibraryProject></UserLibrary>"
           + wrapperEnd + "</Ableton>";
}

juce::File scriptFolder (const juce::File& library)
{
    return library.getChildFile ("Remote Scripts/Velk");
}

juce::StringArray filesIn (const juce::File& folder)
{
    juce::StringArray names;

    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        names.add (f.getRelativePathFrom (folder));

    names.sort (false);
    return names;
}

const juce::StringArray shippedScripts { "__init__.py", "surface.py" };
}

TEST (InstallerRemoteScript, WithoutAnyLibraryNothingIsInstalled)
{
    TestHome home;
    RecordingRunner runner;

    EXPECT_FALSE (installRemoteScript());
    EXPECT_EQ (home.logMessages(), juce::StringArray { "No se encontro la User Library de Live: el script no se instalo" });
    EXPECT_EQ (home.allFiles(), juce::StringArray { "Library/Logs/Velk/Velk-app.log" });
    EXPECT_TRUE (runner.calls().empty());
}

TEST (InstallerRemoteScript, FallbackLibraryGetsTheScriptFilesOnlyOnce)
{
    TestHome home;
    RecordingRunner runner;
    const auto library = home / "Music/Ableton/User Library";
    library.createDirectory();

    EXPECT_TRUE (installRemoteScript());

    // Only *.py files directly in the source; an empty file equals a missing one and is not copied.
    const auto destination = scriptFolder (library);
    EXPECT_EQ (filesIn (destination), shippedScripts);
    EXPECT_EQ (destination.getChildFile ("surface.py").loadFileAsString(),
               appBundle().getChildFile ("Contents/Resources/RemoteScript/Velk/surface.py").loadFileAsString());
    EXPECT_EQ (home.logMessages(), juce::StringArray { "Script Velk instalado o actualizado en " + destination.getFullPathName() });
    EXPECT_EQ (runner.calls(), (std::vector<juce::StringArray> { { toolPath (velk::tools::Tool::xattr), "-cr", destination.getFullPathName() } }));

    // Nothing changed: nothing copied, no child process, no log line.
    EXPECT_TRUE (installRemoteScript());
    EXPECT_EQ (home.logMessages().size(), 1);
    EXPECT_EQ (runner.calls().size(), 1u);

    // One changed file and a file of the user's own: one copy, one log line, the user's file kept.
    destination.getChildFile ("surface.py").replaceWithText ("edited");
    destination.getChildFile ("mine.py").replaceWithText ("mine");
    EXPECT_TRUE (installRemoteScript());
    EXPECT_EQ (home.logMessages().size(), 2);
    EXPECT_EQ (runner.calls().size(), 2u);
    EXPECT_NE (destination.getChildFile ("surface.py").loadFileAsString(), "edited");
    EXPECT_EQ (destination.getChildFile ("mine.py").loadFileAsString(), "mine");
}

TEST (InstallerRemoteScript, LibrariesNamedByLivePreferencesEachServedOnce)
{
    TestHome home;
    RecordingRunner runner;
    velk::test::TempFolder elsewhere;

    const auto shared = elsewhere / "Shared Library";
    const auto nested = elsewhere / "Nested Library";
    const auto second = elsewhere / "Second Library";
    const auto fallback = home / "Music/Ableton/User Library";

    for (const auto& folder : { shared, nested, second, fallback })
        folder.createDirectory();

    writeLibraryCfg (home, "Live 11.3.4", libraryCfgFor (shared));
    writeLibraryCfg (home, "Live 12.0", libraryCfgFor (shared));
    // Nested several levels down, in another letter case, before a second UserLibrary.
    writeLibraryCfg (home, "live 10", "<Ableton><Prefs><Deep><userlibrary><LibraryProject><ProjectPath Value=\""
                                          + nested.getParentDirectory().getFullPathName() + "\"/><ProjectName Value=\"Nested Library\"/>"
                                          "</LibraryProject></userlibrary></Deep></Prefs>"
                                          + libraryCfgFor (second).fromFirstOccurrenceOf ("<Ableton>", false, false));
    writeLibraryCfg (home, "Live 9 broken", "<Ableton><UserLibrary>");
    // Nesting that would exhaust the XML parser's stack, and bytes that are not text: skipped.
    writeLibraryCfg (home, "Live 6 deep", juce::String::repeatedString ("<a x=\"/>\">", 200000) + libraryCfgFor (second));
    {
        const auto latin1 = home / "Library/Preferences/Ableton/Live 5 latin1/Library.cfg";
        latin1.getParentDirectory().createDirectory();
        const auto text = libraryCfgFor (second).replace ("<Ableton>", "<Ableton name=\"caf_\">").toStdString();
        auto bytes = text;
        bytes[bytes.find ("caf_") + 3] = '\xe9';
        latin1.replaceWithData (bytes.data(), bytes.size());
    }
    // A DTD, whose entities the framework expands without end (one that names itself overflows the
    // stack): skipped, also where the entity would name a library.
    writeLibraryCfg (home, "Live 4 entity", "<!DOCTYPE A [<!ENTITY a \"&.a;\">]>" + libraryCfgFor (second).replace ("Second Library", "&a;"));
    writeLibraryCfg (home, "Live 3 named", "<!DOCTYPE A [<!ENTITY n \"Second Library\">]>" + libraryCfgFor (second).replace ("Second Library", "&n;"));
    writeLibraryCfg (home, "Live 8 missing", libraryCfgFor (elsewhere / "does not exist"));
    writeLibraryCfg (home, "Live 7 empty", "<Ableton><UserLibrary><LibraryProject><ProjectPath Value=\"/\"/></LibraryProject></UserLibrary></Ableton>");
    writeLibraryCfg (home, "Not Live", libraryCfgFor (second));
    (home / "Library/Preferences/Ableton/Live 13/Library.cfg").getParentDirectory().createDirectory();   // no file

    auto libraries = userLibraries();
    juce::StringArray names;

    for (const auto& library : libraries)
        names.add (library.getFileName());

    names.sort (false);
    EXPECT_EQ (names, (juce::StringArray { "Nested Library", "Shared Library" }));

    EXPECT_TRUE (installRemoteScript());
    EXPECT_EQ (filesIn (scriptFolder (shared)), shippedScripts);
    EXPECT_EQ (filesIn (scriptFolder (nested)), shippedScripts);
    EXPECT_FALSE (scriptFolder (second).exists());
    EXPECT_FALSE (scriptFolder (fallback).exists());
    EXPECT_EQ (home.logMessages().size(), 2);
    EXPECT_EQ (runner.calls().size(), 2u);
}

TEST (InstallerRemoteScript, ResultTellsWhetherTheMarkerFileIsInPlace)
{
    TestHome home;
    RecordingRunner runner;
    velk::test::TempFolder elsewhere;
    const auto library = elsewhere / "Library";
    library.createDirectory();
    writeLibraryCfg (home, "Live 12", libraryCfgFor (library));

    // A destination that cannot be created (a file in its place) serves no library.
    library.getChildFile ("Remote Scripts").replaceWithText ("not a folder");
    EXPECT_FALSE (installRemoteScript());
    EXPECT_TRUE (home.logMessages().isEmpty());

    library.getChildFile ("Remote Scripts").deleteFile();
    EXPECT_TRUE (installRemoteScript());
    EXPECT_TRUE (scriptFolder (library).getChildFile ("__init__.py").existsAsFile());
}

// Live's preferences and the destination folders are outside the program's control: a FIFO, a link
// to a device or a folder where a file belongs neither blocks the installation nor is read without
// end. A preferences file of that kind names no library; a destination file of that kind is
// replaced by the shipped script.
TEST (InstallerRemoteScript, SpecialFilesNeitherBlockNorExhaustTheInstallation)
{
    using velk::test::SpecialFile;
    const SpecialFile kinds[] = { SpecialFile::fifo, SpecialFile::linkToZero, SpecialFile::linkToNull };
    const auto shipped = appBundle().getChildFile ("Contents/Resources/RemoteScript/Velk/surface.py").loadFileAsString();

    for (const auto kind : kinds)
    {
        TestHome home;
        RecordingRunner runner;
        velk::test::TempFolder elsewhere;
        const auto library = elsewhere / "Library";
        const auto fallback = home / "Music/Ableton/User Library";
        library.createDirectory();
        fallback.createDirectory();

        const auto config = home / "Library/Preferences/Ableton/Live 12/Library.cfg";
        ASSERT_TRUE (velk::test::makeSpecialFile (config, kind));
        writeLibraryCfg (home, "Live 11", libraryCfgFor (library));

        const auto destination = scriptFolder (library).getChildFile ("surface.py");
        ASSERT_TRUE (velk::test::makeSpecialFile (destination, kind));

        juce::Array<juce::File> libraries;
        bool served = false;
        EXPECT_TRUE (velk::test::returnsWithin (10000, [&] {
            libraries = userLibraries();
            served = installRemoteScript();
        }, { config, destination })) << velk::test::describe (kind) << " blocked or exhausted the installer";

        EXPECT_EQ (libraries, juce::Array<juce::File> { library }) << velk::test::describe (kind);
        EXPECT_TRUE (served);
        EXPECT_TRUE (destination.existsAsFile() && ! destination.isSymbolicLink()) << velk::test::describe (kind);
        EXPECT_EQ (destination.loadFileAsString(), shipped) << velk::test::describe (kind);
    }
}
