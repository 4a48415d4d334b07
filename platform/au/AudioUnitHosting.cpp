/*
 * Hosts component bundles on Linux behind the framework's plug-in format interface. Bundles in the
 * search folders are read from their Info.plist into ComponentEntry records, and an identifier or
 * bundle path is resolved to one of those entries. The entry's executable is loaded once per path,
 * and its named factory function, checked to be a function of that image, makes a
 * ComponentInstance. AudioUnitPluginInstance adapts that instance to juce::AudioPluginInstance,
 * covering buses, chunked rendering, state through class info, an embedded editor, and ARA through
 * a factory property and a VST3-style entry point. ARA factories are initialised once and shared,
 * and API violations are collected process-wide.
 */
#include "AudioUnitHosting.h"
#include "AraEntryPoint.h"

#include <PropertyList.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>

#include <functional>
#include <map>
#include <atomic>
#include <mutex>
#include <vector>

namespace velk::au
{
namespace
{
// Executables are looked up only under this one platform folder inside each bundle's Contents
// folder.
const char* const platformFolder = "x86_64-linux";

// A function-local static exists before first use whatever the static initialisation order. It
// guards both extra search folder lists.
std::mutex& searchFolderMutex()
{
    static std::mutex m;
    return m;
}

// Factory answers held for a test: whether to hold them, and the answers, each with the factory,
// which keeps the module loaded, and not the instance, which may be gone when it is given.
struct HeldFactoryAnswers
{
    std::mutex lock;
    // While true, createARAFactoryAsync queues its callback in answers instead of calling it, and
    // releaseFactoryAnswers drains the queue.
    bool hold = false;
    std::vector<std::function<void()>> answers;
};

HeldFactoryAnswers& factoryAnswerHold()
{
    static HeldFactoryAnswers held;
    return held;
}

// The added folders searched before the user's and the system folder, and those searched after.
juce::Array<juce::File>& extraSearchFolders (AudioUnitPluginFormat::SearchOrder order)
{
    // Both lists are process-wide and shared by every format object, so callers hold
    // searchFolderMutex around any access.
    static juce::Array<juce::File> before, after;
    return order == AudioUnitPluginFormat::SearchOrder::beforeStandardFolders ? before : after;
}

// This gives the prefix placed before the type code in identifiers. An effect becomes
// "AudioUnit:Effects/" followed by its codes, and a type outside these four gets no prefix at all.
// parseIdentifier drops everything up to the last slash, so both forms parse to the same
// description.
juce::String categoryFolder (FourCharCode type)
{
    if (type == typeInstrument)
        return "Synths/";
    if (type == typeMusicEffect || type == typeEffect)
        return "Effects/";
    if (type == typeGenerator)
        return "Generators/";
    return {};
}

// One to four characters are accepted, and shorter codes are space-padded by stringToFourCharCode.
// A non-string value such as a plist number is rejected, and readComponentEntries then skips that
// whole component item.
bool readCode (const juce::var& value, FourCharCode& code)
{
    if (! value.isString())
        return false;

    const auto text = value.toString();

    if (text.isEmpty() || text.length() > 4)
        return false;

    code = stringToFourCharCode (text);
    return true;
}

}

//==============================================================================
// A loaded executable. Modules stay loaded until the process ends: their factories, message
// threads and static objects may be referenced long after the last instance is gone.
struct AudioUnitPluginInstance::Module
{
    // The dlopen handle is never closed; loadModule's cache keeps every Module alive.
    void* handle = nullptr;
    juce::File file;
};

namespace
{
// Modules are cached by full path for the process's life. Because the lookup comes before the
// existence check, a second call for a path whose file has since been removed still returns the
// cached Module. On failure this returns null with error set.
std::shared_ptr<AudioUnitPluginInstance::Module> loadModule (const juce::File& executable, juce::String& error)
{
    static std::mutex mutex;
    static std::map<juce::String, std::shared_ptr<AudioUnitPluginInstance::Module>> modules;

    const std::lock_guard<std::mutex> lock (mutex);
    const auto key = executable.getFullPathName();

    if (auto found = modules.find (key); found != modules.end())
        return found->second;

    if (! executable.existsAsFile())
    {
        error = "The component's executable is missing: " + key;
        return {};
    }

    // Clearing any stale error first means the dlerror read after a failed dlopen reports this
    // call's failure.
    dlerror();
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // the first call into the module. RTLD_LOCAL keeps the module's symbols out of lookups made
    // for modules loaded later.
    void* handle = dlopen (key.toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

    if (handle == nullptr)
    {
        const char* text = dlerror();
        error = "The component's executable cannot be loaded: " + juce::String::fromUTF8 (text != nullptr ? text : "unknown error");
        return {};
    }

    auto module = std::make_shared<AudioUnitPluginInstance::Module>();
    module->handle = handle;
    module->file = executable;
    modules[key] = module;
    return module;
}

// Whether address lies in an executable segment of the given loaded object (the module's own image,
// not one of its dependencies).
bool inExecutableSegmentOf (const void* address, const link_map& image)
{
    struct Search
    {
        std::uintptr_t address;
        const link_map* image;
        bool found = false;
    } search { reinterpret_cast<std::uintptr_t> (address), &image };

    // dl_iterate_phdr visits each loaded object in turn. The callback returns 0 to move on to the
    // next one and 1 to stop once the matching object has been examined.
    dl_iterate_phdr ([] (dl_phdr_info* info, std::size_t, void* data)
    {
        auto& s = *static_cast<Search*> (data);

        // An object matches only when both its load base and its name equal the link_map's.
        if (info->dlpi_addr != s.image->l_addr || info->dlpi_name == nullptr || s.image->l_name == nullptr
            || std::strcmp (info->dlpi_name, s.image->l_name) != 0)
            return 0;

        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& segment = info->dlpi_phdr[i];
            // Segment addresses are relative to the load base. For example, base 0x7f0000000000
            // plus p_vaddr 0x1000 gives a start of 0x7f0000001000.
            const auto start = (std::uintptr_t) info->dlpi_addr + (std::uintptr_t) segment.p_vaddr;

            // Subtracting only after the >= check tests the half-open range from start to start
            // plus p_memsz without computing start plus p_memsz, so no overflow can occur.
            if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0
                && s.address >= start && s.address - start < (std::uintptr_t) segment.p_memsz)
                s.found = true;
        }
        return 1;
    }, &search);

    return search.found;
}

// The factory function that a bundle names, only when it is a function defined in the module's own
// image. dlsym on the module's handle also finds its dependencies' symbols (abort, exit) and data
// symbols; calling any of those would take the host down.
FactoryFunction findFactoryFunction (const AudioUnitPluginInstance::Module& module, const juce::String& name, juce::String& error)
{
    // Any stale error is cleared so dlerror reflects only this lookup.
    dlerror();
    void* symbol = dlsym (module.handle, name.toRawUTF8());

    if (symbol == nullptr)
    {
        error = "The component's executable has no factory function " + name;
        return nullptr;
    }

    link_map* image = nullptr;
    Dl_info info {};
    ElfW (Sym)* entry = nullptr;

    // Every condition must hold in order. The module's link_map must be available, and dladdr1
    // must place the symbol in a file whose name equals the module's. The address must be exactly
    // a symbol's start, that symbol's ELF type must be a function, and the address must lie in an
    // executable loaded segment of this image. ELF64_ST_TYPE reads the 64-bit symbol layout,
    // matching the x86_64 platform folder.
    const bool ownFunction = dlinfo (module.handle, RTLD_DI_LINKMAP, &image) == 0 && image != nullptr
                          && dladdr1 (symbol, &info, reinterpret_cast<void**> (&entry), RTLD_DL_SYMENT) != 0
                          && info.dli_fname != nullptr && image->l_name != nullptr
                          && std::strcmp (info.dli_fname, image->l_name) == 0
                          && info.dli_saddr == symbol && entry != nullptr
                          && ELF64_ST_TYPE (entry->st_info) == STT_FUNC
                          && inExecutableSegmentOf (symbol, *image);

    if (! ownFunction)
    {
        error = "The component's factory function " + name + " is not a function of its own executable";
        return nullptr;
    }

    return reinterpret_cast<FactoryFunction> (symbol);
}
}

//==============================================================================
juce::String fourCharCodeToString (FourCharCode code)
{
    // The most significant byte becomes the first character.
    char text[5] = { char (code >> 24), char (code >> 16), char (code >> 8), char (code), 0 };
    return juce::String::fromUTF8 (text, 4);
}

FourCharCode stringToFourCharCode (const juce::String& text)
{
    // The text is cut to four characters and padded with spaces, and each character keeps only its
    // low eight bits. For example, "ab" becomes "ab  ", which packs to 0x61622020.
    const auto padded = text.substring (0, 4).paddedRight (' ', 4);
    FourCharCode code = 0;

    for (int i = 0; i < 4; ++i)
        code = (code << 8) | (FourCharCode) (std::uint8_t) (padded[i] & 0xff);

    return code;
}

// The result is "AudioUnit:", then the category folder, then type, subtype and manufacturer
// separated by commas. It is stored as fileOrIdentifier in descriptions, and its hash serves as
// their uniqueId.
juce::String createIdentifier (const ComponentDescription& d)
{
    return "AudioUnit:" + categoryFolder (d.type) + fourCharCodeToString (d.type) + ","
         + fourCharCodeToString (d.subtype) + "," + fourCharCodeToString (d.manufacturer);
}

// This accepts what createIdentifier makes, with or without a category folder, since all text up
// to the last slash is dropped. Exactly three non-empty comma-separated tokens are required, and a
// token longer than four characters is cut to four.
bool parseIdentifier (const juce::String& identifier, ComponentDescription& description)
{
    if (! identifier.startsWith ("AudioUnit:"))
        return false;

    auto text = identifier.fromFirstOccurrenceOf (":", false, false);

    if (text.contains ("/"))
        text = text.fromLastOccurrenceOf ("/", false, false);

    juce::StringArray tokens;
    tokens.addTokens (text, ",", {});

    if (tokens.size() != 3)
        return false;

    for (auto& t : tokens)
        if (t.isEmpty())
            return false;

    description.type = stringToFourCharCode (tokens[0]);
    description.subtype = stringToFourCharCode (tokens[1]);
    description.manufacturer = stringToFourCharCode (tokens[2]);
    return true;
}

juce::String ComponentEntry::identifier() const { return createIdentifier (description); }

// A problem with the bundle as a whole gives an empty array, while a problem with one
// AudioComponents item skips only that item. The executable name must be a bare file name, with no
// slashes or backslashes and not "." or "..", so the executable path stays inside Contents and the
// platform folder.
juce::Array<ComponentEntry> readComponentEntries (const juce::File& bundle)
{
    juce::Array<ComponentEntry> entries;
    const auto info = plist::read (bundle.getChildFile ("Contents/Info.plist"));

    if (! info.isObject())
        return entries;

    const auto executableName = info.getProperty ("CFBundleExecutable", {}).toString();
    const auto* components = info.getProperty ("AudioComponents", {}).getArray();

    if (components == nullptr || executableName.isEmpty() || executableName.containsAnyOf ("/\\")
        || executableName == "." || executableName == "..")
        return entries;

    for (const auto& item : *components)
    {
        if (! item.isObject())
            continue;

        ComponentEntry entry;
        entry.bundle = bundle;
        entry.executable = bundle.getChildFile ("Contents").getChildFile (platformFolder).getChildFile (executableName);

        if (! readCode (item.getProperty ("type", {}), entry.description.type)
            || ! readCode (item.getProperty ("subtype", {}), entry.description.subtype)
            || ! readCode (item.getProperty ("manufacturer", {}), entry.description.manufacturer))
            continue;

        // An empty factoryFunction is kept here; createInstance rejects it later.
        entry.factoryFunction = item.getProperty ("factoryFunction", {}).toString();
        entry.name = item.getProperty ("name", {}).toString();
        entry.version = item.getProperty ("version", {}).toString();

        // A name such as "Maker: Plug" splits at the first colon into a manufacturer and a plug-in
        // name, each trimmed. Without a colon, the manufacturer stays empty.
        if (entry.name.contains (":"))
        {
            entry.manufacturer = entry.name.upToFirstOccurrenceOf (":", false, false).trim();
            entry.pluginName = entry.name.fromFirstOccurrenceOf (":", false, false).trim();
        }
        else
        {
            entry.pluginName = entry.name.trim();
        }

        if (const auto* tags = item.getProperty ("tags", {}).getArray())
            for (const auto& tag : *tags)
                if (tag.isString())
                    entry.tags.add (tag.toString());

        entries.add (entry);
    }

    return entries;
}

// The handle is taken as a ComponentInstance pointer, the same value AudioUnitClient hands out as
// the AudioUnit handle. A null handle fails without any call into the component.
std::int32_t audioUnitGetProperty (void* handle, std::uint32_t propertyId, std::uint32_t scope,
                                   std::uint32_t element, void* data, std::uint32_t* size)
{
    if (handle == nullptr)
        return statusFailed;

    return static_cast<ComponentInstance*> (handle)->getProperty (propertyId, scope, element, data, size);
}

//==============================================================================
namespace
{
std::mutex& violationMutex()
{
    static std::mutex m;
    return m;
}

juce::StringArray& violationReports()
{
    static juce::StringArray reports;
    return reports;
}

// The host's assert function that a plug-in built with ARA's API validation calls for every
// violation of the contract it sees in our calls. It may be called on any of the plug-in's threads.
void reportAraViolation (ARA::ARAAssertCategory category, const void* problematicArgument, const char* diagnosis)
{
    const auto text = "ARA API violation (category " + juce::String ((int) category) + ", argument "
                    + juce::String::toHexString ((juce::pointer_sized_int) problematicArgument) + "): "
                    + juce::String::fromUTF8 (diagnosis != nullptr ? diagnosis : "");
    // Only the list append is under the lock. Lines printed to stderr from concurrent reports are
    // not ordered against each other.
    std::fprintf (stderr, "%s\n", text.toRawUTF8());
    const std::lock_guard<std::mutex> lock (violationMutex());
    violationReports().add (text);
}

// The configuration hands the plug-in the address of a variable holding the function, as the ARA
// interface wants; the variable lives as long as the process.
ARA::ARAAssertFunction araAssertFunction = &reportAraViolation;

// A factory may be initialised only once at a time, and every wrapper of it shares that one
// initialisation: the last wrapper to go uninitialises it and lets go of the module.
juce::ARAFactoryWrapper initialisedFactory (const ARA::ARAFactory* factory, std::shared_ptr<AudioUnitPluginInstance::Module> module)
{
    // Entries are keyed by factory address and hold weak pointers. Once every wrapper of a factory
    // is gone, its entry locks to null and the factory is initialised afresh on the next request.
    // Entries are never erased.
    static std::map<const ARA::ARAFactory*, std::weak_ptr<const ARA::ARAFactory>> initialised;

    if (auto existing = initialised[factory].lock())
        return juce::ARAFactoryWrapper (existing);

    // The newest interface generation both sides speak, as the framework's own formats choose it.
    const auto generation = juce::jmin (factory->highestSupportedApiGeneration,
                                        (ARA::ARAAPIGeneration) ARA::kARAAPIGeneration_2_X_Draft);
    if (generation < factory->lowestSupportedApiGeneration)
        return {};

    const auto configuration = juce::makeARASizedStruct (&ARA::ARAInterfaceConfiguration::assertFunctionAddress,
                                                         generation, &araAssertFunction);
    // Validation failures in the plug-in reach reportAraViolation through the address of
    // araAssertFunction passed in this configuration.
    factory->initializeARAWithConfiguration (&configuration);

    // The deleter uninitialises ARA once the last wrapper is gone. It also captures the module, so
    // each wrapper holds a reference to the executable's Module.
    std::shared_ptr<const ARA::ARAFactory> shared (factory, [module] (const ARA::ARAFactory* f) { f->uninitializeARA(); });
    initialised[factory] = shared;
    return juce::ARAFactoryWrapper (shared);
}
}

// This counts every violation since the process started; nothing clears the list.
int araApiViolationCount()
{
    const std::lock_guard<std::mutex> lock (violationMutex());
    return violationReports().size();
}

juce::StringArray araApiViolationReports()
{
    const std::lock_guard<std::mutex> lock (violationMutex());
    return violationReports();
}

//==============================================================================
void AudioUnitPluginFormat::setFactoryAnswersHeld (bool hold)
{
    auto& held = factoryAnswerHold();
    const std::lock_guard<std::mutex> lock (held.lock);
    held.hold = hold;
}

int AudioUnitPluginFormat::heldFactoryAnswers()
{
    auto& held = factoryAnswerHold();
    const std::lock_guard<std::mutex> lock (held.lock);
    return (int) held.answers.size();
}

// Answers are swapped out under the lock and called after it is released. A callback that asks for
// another factory, and so may queue a new answer, therefore takes the lock without deadlock.
// Answers queued during these calls wait for the next release.
void AudioUnitPluginFormat::releaseFactoryAnswers()
{
    std::vector<std::function<void()>> answers;
    {
        auto& held = factoryAnswerHold();
        const std::lock_guard<std::mutex> lock (held.lock);
        answers.swap (held.answers);
    }

    for (auto& answer : answers)
        answer();
}

AudioUnitPluginFormat::AudioUnitPluginFormat() = default;
AudioUnitPluginFormat::~AudioUnitPluginFormat() = default;

void AudioUnitPluginFormat::addSearchFolder (const juce::File& folder, SearchOrder order)
{
    const std::lock_guard<std::mutex> lock (searchFolderMutex());
    extraSearchFolders (order).addIfNotAlreadyThere (folder);
}

void AudioUnitPluginFormat::removeSearchFolder (const juce::File& folder)
{
    const std::lock_guard<std::mutex> lock (searchFolderMutex());
    for (auto order : { SearchOrder::beforeStandardFolders, SearchOrder::afterStandardFolders })
        extraSearchFolders (order).removeAllInstancesOf (folder);
}

// The order is the added "before" folders, the user's Components folder, the system Components
// folder, then the "after" folders. findComponent takes the first match, so an earlier folder wins
// when two bundles describe the same component.
juce::Array<juce::File> AudioUnitPluginFormat::getSearchFolders()
{
    const std::lock_guard<std::mutex> lock (searchFolderMutex());
    auto folders = extraSearchFolders (SearchOrder::beforeStandardFolders);
    folders.add (juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                     .getChildFile ("Library/Audio/Plug-Ins/Components"));
    folders.add (juce::File ("/Library/Audio/Plug-Ins/Components"));
    folders.addArray (extraSearchFolders (SearchOrder::afterStandardFolders));
    return folders;
}

// Components match on type, subtype and manufacturer only, and the first match in folder order
// wins. Each folder is listed without recursion, so bundles must sit directly in a search folder.
bool AudioUnitPluginFormat::findComponent (const juce::String& fileOrIdentifier, ComponentEntry& result)
{
    ComponentDescription wanted;

    if (! parseIdentifier (fileOrIdentifier, wanted))
    {
        // A bundle's path stands for the component that its first entry describes: the path is read
        // for that description only, and the component comes from the installed bundles as for an
        // identifier. Code is only ever loaded from the folders searched, wherever a path points
        // (a saved state names its plug-in by whatever text it holds).
        if (! juce::File::isAbsolutePath (fileOrIdentifier))
            return false;

        const auto entries = readComponentEntries (juce::File (fileOrIdentifier));

        if (entries.isEmpty())
            return false;

        wanted = entries.getFirst().description;
    }

    // When the path named a bundle outside every search folder, this loop finds only an installed
    // bundle with the same description, or nothing.
    for (const auto& folder : getSearchFolders())
    {
        for (const auto& bundle : folder.findChildFiles (juce::File::findDirectories, false, "*.component"))
        {
            for (const auto& entry : readComponentEntries (bundle))
            {
                if (entry.description.type == wanted.type && entry.description.subtype == wanted.subtype
                    && entry.description.manufacturer == wanted.manufacturer)
                {
                    result = entry;
                    return true;
                }
            }
        }
    }

    return false;
}

// The steps run in order. The module is loaded or reused, a factory name is required and verified,
// the factory is called with the interface version this host speaks, and then the instance's own
// version is checked. A mismatching instance is destroyed here. On success, the new
// AudioUnitPluginInstance owns the component and shares the module.
std::unique_ptr<juce::AudioPluginInstance> AudioUnitPluginFormat::createInstance (const ComponentEntry& entry,
                                                                                  double sampleRate, int blockSize,
                                                                                  juce::String& error)
{
    auto module = loadModule (entry.executable, error);

    if (module == nullptr)
        return {};

    if (entry.factoryFunction.isEmpty())
    {
        error = "The component names no factory function";
        return {};
    }

    auto* factory = findFactoryFunction (*module, entry.factoryFunction, error);

    if (factory == nullptr)
        return {};

    // The description pointer refers to the caller's entry and is valid only for the duration of
    // this call.
    auto* component = factory (&entry.description, interfaceVersion);

    if (component == nullptr)
    {
        error = "The component's factory function made no instance";
        return {};
    }

    if (component->getInterfaceVersion() != interfaceVersion)
    {
        component->destroy();
        error = "The component speaks another interface version";
        return {};
    }

    auto instance = std::make_unique<AudioUnitPluginInstance> (module, component, entry);
    instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
    return instance;
}

// An identifier yields at most one description, an absolute path yields one per component entry in
// that bundle, and any other text yields none. Channel counts are nominal: stereo out, with stereo
// in only for the two effect types.
void AudioUnitPluginFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                                                 const juce::String& fileOrIdentifier)
{
    juce::Array<ComponentEntry> entries;
    ComponentEntry entry;

    if (fileOrIdentifier.startsWith ("AudioUnit:"))
    {
        if (findComponent (fileOrIdentifier, entry))
            entries.add (entry);
    }
    else if (juce::File::isAbsolutePath (fileOrIdentifier))
    {
        entries = readComponentEntries (juce::File (fileOrIdentifier));
    }

    for (const auto& e : entries)
    {
        auto d = std::make_unique<juce::PluginDescription>();
        d->name = d->descriptiveName = e.pluginName;
        d->pluginFormatName = getFormatName();
        d->category = e.description.type == typeInstrument ? "Synth" : "Effect";
        d->manufacturerName = e.manufacturer;
        d->version = e.version;
        d->fileOrIdentifier = e.identifier();
        d->lastFileModTime = e.bundle.getLastModificationTime();
        // The hash is of the identifier, which is built from the codes alone, so the same
        // component gets the same id in every run; fillInPluginDescription computes it the same
        // way.
        d->uniqueId = d->deprecatedUid = (int) e.identifier().hashCode();
        d->isInstrument = e.description.type == typeInstrument;
        d->numInputChannels = e.description.type == typeEffect || e.description.type == typeMusicEffect ? 2 : 0;
        d->numOutputChannels = 2;
        d->hasARAExtension = e.hasAra();
        results.add (d.release());
    }
}

// The decision uses the text alone, without touching the file system.
bool AudioUnitPluginFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    ComponentDescription d;
    return parseIdentifier (fileOrIdentifier, d)
        || (juce::File::isAbsolutePath (fileOrIdentifier) && fileOrIdentifier.endsWithIgnoreCase (".component"));
}

juce::String AudioUnitPluginFormat::getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier)
{
    ComponentEntry entry;
    return findComponent (fileOrIdentifier, entry) ? entry.pluginName : fileOrIdentifier;
}

bool AudioUnitPluginFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    ComponentEntry entry;
    // A description counts as present only if it resolves through the search folders and that
    // entry's executable file exists.
    return findComponent (description.fileOrIdentifier, entry) && entry.executable.existsAsFile();
}

// This returns identifiers rather than bundle paths, each at most once. The third parameter is
// ignored.
juce::StringArray AudioUnitPluginFormat::searchPathsForPlugins (const juce::FileSearchPath& paths, bool recursive, bool)
{
    juce::StringArray found;

    for (int i = 0; i < paths.getNumPaths(); ++i)
        for (const auto& bundle : paths[i].findChildFiles (juce::File::findDirectories, recursive, "*.component"))
            for (const auto& entry : readComponentEntries (bundle))
                found.addIfNotAlreadyThere (entry.identifier());

    return found;
}

juce::FileSearchPath AudioUnitPluginFormat::getDefaultLocationsToSearch()
{
    juce::FileSearchPath path;

    for (const auto& folder : getSearchFolders())
        path.add (folder);

    return path;
}

// This runs synchronously: the callback is called before this returns, with either an instance or
// an error text.
void AudioUnitPluginFormat::createPluginInstance (const juce::PluginDescription& description, double sampleRate,
                                                  int blockSize, PluginCreationCallback callback)
{
    ComponentEntry entry;
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance;

    if (! findComponent (description.fileOrIdentifier, entry))
        error = "No Audio Unit component found for " + description.fileOrIdentifier;
    else
        instance = createInstance (entry, sampleRate, blockSize, error);

    callback (std::move (instance), error);
}

// A format with this name that is already registered is left in place, so repeated calls register
// it only once.
void addDefaultFormats (juce::AudioPluginFormatManager& manager)
{
    for (int i = 0; i < manager.getNumFormats(); ++i)
        if (manager.getFormat (i)->getName() == AudioUnitPluginFormat::getFormatName())
            return;

    manager.addFormat (new AudioUnitPluginFormat());
}

//==============================================================================
namespace
{
struct StringSink final : ByteSink
{
    // getName may write in several pieces, so the bytes are appended.
    void write (const void* data, std::size_t size) override { bytes.append (data, size); }
    juce::MemoryBlock bytes;
};

struct StateSink final : ClassInfoSink
{
    void entry (const char* key, const void* data, std::size_t size) override
    {
        // Only the processor state key is kept. If the sink receives it more than once, the last
        // copy wins.
        if (key != nullptr && juce::String (key) == stateKeyProcessor && data != nullptr)
        {
            state.replaceAll (data, size);
            found = true;
        }
    }

    juce::MemoryBlock state;
    bool found = false;
};

// The plug-in's view, embedded as a native child window of this editor.
class AudioUnitEditor final : public juce::AudioProcessorEditor, private ViewListener, private juce::Timer
{
public:
    // A zero or negative view size becomes 1, so the editor always has an area. The 20 ms timer
    // polls until the embed has a host window to attach to.
    AudioUnitEditor (juce::AudioProcessor& owner, ComponentView* v) : juce::AudioProcessorEditor (owner), view (v)
    {
        int w = 0, h = 0;
        view->getSize (w, h);
        addAndMakeVisible (embed);
        setSize (juce::jmax (1, w), juce::jmax (1, h));
        view->setListener (this);
        startTimer (20);
    }

    ~AudioUnitEditor() override
    {
        stopTimer();
        // Cleared on the module's thread: no resize report starts after this returns.
        view->setListener (nullptr);
        view->destroy();
    }

    // The embedded window follows only its own component's moves; a host that moves this editor
    // inside its window (below a notice bar, say) moves the native window here.
    void moved() override
    {
        embed.updateEmbeddedBounds();
    }

    void resized() override
    {
        embed.setBounds (getLocalBounds());

        // The view is resized only after it is attached, and not when the resize came from the
        // view itself, so a view-initiated size is not sent back to it.
        if (attached && ! resizingFromView)
            view->setSize (getWidth(), getHeight());
    }

private:
    void timerCallback() override
    {
        // The host window exists once this editor is on a native window.
        if (attached)
        {
            stopTimer();
            return;
        }

        if (const auto window = embed.getHostWindowID(); window != 0)
        {
            // The timer stops whether or not attach succeeds. If it fails, attaching is not tried
            // again, and later resizes are not passed to the view.
            attached = view->attach ((std::uint64_t) window);
            stopTimer();
        }
    }

    // Called on the module's thread; the resize happens on ours, if the editor still exists.
    void viewResized (int width, int height) override
    {
        // The shared SafePointer is captured by value, so the queued call may outlive the editor.
        // The SafePointer reads null once the editor is deleted, and the call then does nothing.
        juce::MessageManager::callAsync ([self = self, width, height]
        {
            if (auto* editor = self->getComponent())
            {
                editor->resizingFromView = true;
                editor->setSize (width, height);
                editor->resizingFromView = false;
            }
        });
    }

    ComponentView* view;
    juce::XEmbedComponent embed { true, false };
    // Made on the message thread; copies of it travel to the resize callbacks.
    const std::shared_ptr<juce::Component::SafePointer<AudioUnitEditor>> self =
        std::make_shared<juce::Component::SafePointer<AudioUnitEditor>> (this);
    bool attached = false;
    bool resizingFromView = false;
};
}

juce::AudioProcessor::BusesProperties AudioUnitPluginInstance::busesFor (ComponentInstance& component)
{
    juce::AudioProcessor::BusesProperties buses;
    const bool hasInput = component.getInputBusCount() > 0;

    // The framework treats a request for the current layout as granted without asking the
    // component, so the layout to start from must be one that the component takes: stereo when it
    // can, else the first output width it accepts, with as many inputs when it takes that, else
    // stereo or mono inputs (a component with two inputs and four outputs would otherwise start
    // in a layout it refuses, and never be initialised).
    int inputs = hasInput ? 2 : 0, outputs = 2;
    [&]
    {
        // For example, a component accepting only 2 in and 4 out fails every input count for width
        // 2 and for width 1. Width 4 then tries 4 in, fails, and accepts 2 in. If nothing matches
        // at all, the stereo default stays.
        for (int width : { 2, 1, 4, 6, 8 })
            for (int in : { width, 2, 1 })
                if (component.supportsChannels (hasInput ? in : 0, width))
                {
                    inputs = hasInput ? in : 0;
                    outputs = width;
                    return;
                }
    }();

    if (hasInput)
        buses = buses.withInput ("Input", juce::AudioChannelSet::canonicalChannelSet (inputs), true);
    if (component.getOutputBusCount() > 0)
        buses = buses.withOutput ("Output", juce::AudioChannelSet::canonicalChannelSet (outputs), true);

    return buses;
}

// busesFor runs on the raw component before any member is set. The entry point refers to the same
// component, so it has to go before the component does.
AudioUnitPluginInstance::AudioUnitPluginInstance (std::shared_ptr<Module> m, ComponentInstance* c, const ComponentEntry& e)
    : juce::AudioPluginInstance (busesFor (*c)), module (std::move (m)), component (c),
      entryPoint (std::make_unique<AraEntryPoint> (*c)), entry (e)
{
    StringSink sink;
    component->getName (sink);
    // The component's own name is preferred; the plist name is the fallback when the component
    // reports none.
    name = sink.bytes.toString();

    if (name.isEmpty())
        name = entry.pluginName;

    component->setHostCallbacks (this);
    // Latency is polled every 100 ms rather than reported by the component.
    startTimer (100);
}

void AudioUnitPluginInstance::stateChanged()
{
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

void AudioUnitPluginInstance::timerCallback()
{
    if (! initialised)
        return;

    // Reading happens only while the component is initialised.
    if (const auto latency = component->getLatencySamples(); latency != getLatencySamples())
        setLatencySamples (latency);
}

// The order matters. The timer and host callbacks stop first so nothing reaches the component
// mid-teardown, then the component is uninitialised, then the entry point that refers to it is
// dropped, and only then is the component destroyed.
AudioUnitPluginInstance::~AudioUnitPluginInstance()
{
    stopTimer();
    component->setHostCallbacks (nullptr);

    if (initialised)
        component->uninitialise();

    entryPoint.reset();
    component->destroy();
}

void AudioUnitPluginInstance::fillInPluginDescription (juce::PluginDescription& d) const
{
    d.name = d.descriptiveName = entry.pluginName;
    d.pluginFormatName = AudioUnitPluginFormat::getFormatName();
    d.category = entry.description.type == typeInstrument ? "Synth" : "Effect";
    d.manufacturerName = entry.manufacturer;
    d.version = entry.version;
    d.fileOrIdentifier = entry.identifier();
    d.uniqueId = d.deprecatedUid = (int) entry.identifier().hashCode();
    d.isInstrument = entry.description.type == typeInstrument;
    d.numInputChannels = getTotalNumInputChannels();
    d.numOutputChannels = getTotalNumOutputChannels();
    d.hasARAExtension = entry.hasAra();
}

void AudioUnitPluginInstance::getExtensions (juce::ExtensionsVisitor& visitor) const
{
    struct AudioUnitClient final : juce::ExtensionsVisitor::AudioUnitClient
    {
        explicit AudioUnitClient (ComponentInstance* c) : component (c) {}
        // The AudioUnit handle is the ComponentInstance pointer itself, which audioUnitGetProperty
        // casts back.
        AudioUnit getAudioUnitHandle() const noexcept override { return reinterpret_cast<AudioUnit> (component); }
        ComponentInstance* component;
    };

    // Only the ARA entry point is behind this component pointer; there are no VST3 presets.
    struct EntryPointClient final : juce::ExtensionsVisitor::VST3Client
    {
        explicit EntryPointClient (const AraEntryPoint& e) : entry (e) {}
        Steinberg::Vst::IComponent* getIComponentPtr() const noexcept override { return entry.getComponentPointer(); }
        juce::MemoryBlock getPreset() const override { return {}; }
        bool setPreset (const juce::MemoryBlock&) const override { return false; }
        const AraEntryPoint& entry;
    };

    struct AraClient final : juce::ExtensionsVisitor::ARAClient
    {
        explicit AraClient (const AudioUnitPluginInstance& i) : instance (i) {}
        void createARAFactoryAsync (std::function<void (juce::ARAFactoryWrapper)> callback) const override
        {
            if (callback == nullptr)
                return;

            // Answered at once, as the framework's own formats do, unless a test holds the answer.
            {
                auto& held = factoryAnswerHold();
                const std::lock_guard<std::mutex> lock (held.lock);
                if (held.hold)
                {
                    // The queued answer captures the factory wrapper, initialised at this point,
                    // rather than the instance. It can therefore be delivered after the instance
                    // is deleted.
                    held.answers.push_back ([factory = instance.getARAFactory(), callback] { callback (factory); });
                    return;
                }
            }

            callback (instance.getARAFactory());
        }
        const AudioUnitPluginInstance& instance;
    };

    visitor.visitAudioUnitClient (AudioUnitClient (component));
    visitor.visitVST3Client (EntryPointClient (*entryPoint));

    // juce::createARAFactoryAsync answers an instance whose description has no ARA extension itself
    // and then visits anyway: offering the client only to ARA components keeps that to one answer.
    if (entry.hasAra())
        visitor.visitARAClient (AraClient (*this));
}

// The component is always uninitialised first, since setChannels refuses while it is initialised.
// If the channels are refused or the block size is not positive, the instance stays uninitialised,
// and processBlock outputs silence.
void AudioUnitPluginInstance::prepareToPlay (double sampleRate, int maximumBlock)
{
    if (initialised)
    {
        component->uninitialise();
        initialised = false;
    }

    const int ins = getTotalNumInputChannels();
    const int outs = getTotalNumOutputChannels();

    if (component->setChannels (ins, outs) != statusOk || maximumBlock <= 0)
        return;

    maximumFrames = (std::uint32_t) maximumBlock;
    inputPointers.assign ((size_t) juce::jmax (ins, 0), nullptr);
    outputPointers.assign ((size_t) juce::jmax (outs, 0), nullptr);
    silence.assign ((size_t) maximumBlock, 0.0f);
    setRateAndBufferSizeDetails (sampleRate, maximumBlock);

    // The frame limit given here is the one render enforces, so processBlock never passes a larger
    // chunk.
    initialised = component->initialise (sampleRate, maximumFrames) == statusOk;

    if (initialised)
        setLatencySamples (component->getLatencySamples());
}

void AudioUnitPluginInstance::releaseResources()
{
    if (initialised)
        component->uninitialise();

    initialised = false;
}

void AudioUnitPluginInstance::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int ins = (int) inputPointers.size();
    const int outs = (int) outputPointers.size();

    // Without initialisation, or with fewer buffer channels than were prepared, the whole block
    // becomes silence.
    if (! initialised || buffer.getNumChannels() < juce::jmax (ins, outs))
    {
        buffer.clear();
        return;
    }

    TimelineInfo timeline;
    timeline.offline = isNonRealtime();

    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            if (const auto samples = position->getTimeInSamples())
            {
                timeline.hasSamplePosition = true;
                timeline.samplePosition = *samples;
            }
            if (const auto seconds = position->getTimeInSeconds())
            {
                timeline.hasSecondsPosition = true;
                timeline.secondsPosition = *seconds;
            }
            if (const auto bpm = position->getBpm())
            {
                timeline.hasTempo = true;
                timeline.tempo = *bpm;
            }
            if (const auto signature = position->getTimeSignature())
            {
                timeline.hasTimeSignature = true;
                timeline.numerator = signature->numerator;
                timeline.denominator = signature->denominator;
            }
            timeline.playing = position->getIsPlaying();
            if (const auto ppq = position->getPpqPosition())
            {
                timeline.hasPpqPosition = true;
                timeline.ppqPosition = *ppq;
            }
        }
    }

    const int total = buffer.getNumSamples();

    // A block longer than the prepared maximum is rendered in chunks, with the pointers offset by
    // done each time. For example, 1000 samples with maximumFrames 512 render as 512 and then 488.
    for (int done = 0; done < total;)
    {
        const int n = juce::jmin (total - done, (int) maximumFrames);

        for (int ch = 0; ch < ins; ++ch)
            inputPointers[(size_t) ch] = buffer.getReadPointer (ch, done);
        for (int ch = 0; ch < outs; ++ch)
            outputPointers[(size_t) ch] = buffer.getWritePointer (ch, done);

        // A failed render silences only that chunk.
        if (component->render (timeline, inputPointers.data(), outputPointers.data(), (std::uint32_t) n) != statusOk)
            buffer.clear (done, n);

        // Positions advance after each chunk, so later chunks see the timeline as if the host had
        // called with smaller blocks. Ppq advances by seconds times tempo over 60. For example,
        // 512 samples at 48000 Hz and 120 bpm add about 0.0213.
        if (timeline.hasSamplePosition)
            timeline.samplePosition += n;
        if (timeline.hasSecondsPosition && getSampleRate() > 0)
            timeline.secondsPosition += n / getSampleRate();
        if (timeline.hasPpqPosition && timeline.hasTempo && getSampleRate() > 0)
            timeline.ppqPosition += n / getSampleRate() * timeline.tempo / 60.0;

        done += n;
    }

    // Channels beyond the component's outputs are cleared, including input-only channels that
    // still held input.
    for (int ch = outs; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, total);
}

bool AudioUnitPluginInstance::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const int ins = layout.getMainInputChannels();
    const int outs = layout.getMainOutputChannels();

    // Only the main buses may be enabled; any enabled extra bus refuses the layout.
    for (int i = 1; i < layout.inputBuses.size(); ++i)
        if (! layout.inputBuses[i].isDisabled())
            return false;
    for (int i = 1; i < layout.outputBuses.size(); ++i)
        if (! layout.outputBuses[i].isDisabled())
            return false;

    return component->supportsChannels (ins, outs);
}

double AudioUnitPluginInstance::getTailLengthSeconds() const { return component->getTailSeconds(); }

bool AudioUnitPluginInstance::hasEditor() const { return component->hasView(); }

juce::AudioProcessorEditor* AudioUnitPluginInstance::createEditor()
{
    if (auto* view = component->createView())
        return new AudioUnitEditor (*this, view);

    return nullptr;
}

void AudioUnitPluginInstance::getStateInformation (juce::MemoryBlock& destination)
{
    StateSink sink;
    destination.reset();

    // The state is only the processor entry of the component's class info. A failed call or a
    // missing entry leaves the block empty.
    if (component->getClassInfo (sink) == statusOk && sink.found)
        destination = sink.state;
}

void AudioUnitPluginInstance::setStateInformation (const void* data, int size)
{
    // Null data with size 0 is passed on as an entry of size 0.
    if (size < 0 || (data == nullptr && size > 0))
        return;

    ClassInfoEntry entryRecord;
    entryRecord.key = stateKeyProcessor;
    entryRecord.data = data;
    entryRecord.size = (std::size_t) size;
    component->setClassInfo (&entryRecord, 1);
}

void AudioUnitPluginInstance::updateTrackProperties (const TrackProperties& properties)
{
    component->setContextName (properties.name.toRawUTF8());
}

juce::ARAFactoryWrapper AudioUnitPluginInstance::getARAFactory() const
{
    AraFactoryRecord record;
    std::uint32_t size = sizeof (record);

    // Size is in-out: the component must write back exactly the record size and keep the magic
    // value. Any error, other size or null factory gives an empty wrapper.
    if (component->getProperty (propertyAraFactory, scopeGlobal, 0, &record, &size) != statusOk
        || size != sizeof (record) || record.magic != araBindingMagic || record.factory == nullptr)
        return {};

    return initialisedFactory (record.factory, module);
}
}
