#pragma once

// Hosting of ".component" bundles through the framework's plug-in hosting: the plug-in format
// "AudioUnit" and the instance that it makes.
//
// A plug-in identifier is "AudioUnit:" + category folder ("Synths/" for aumu, "Effects/" for aumf
// and aufx, "Generators/" for augn, nothing otherwise) + type, subtype and manufacturer, each
// padded with spaces or cut to 4 characters, separated by commas. It is resolved through the
// "AudioComponents" entries of the bundles in the user's Components folder
// (~/Library/Audio/Plug-Ins/Components), the system one (/Library/Audio/Plug-Ins/Components) and
// any folders added with addSearchFolder (before or after those two); the first match in that
// order is the one. A bundle's folder path is accepted in place of an identifier: it is read for
// the description of its first component only, and that description is then resolved among the
// bundles of those folders as an identifier is. A bundle outside them is never loaded, whatever
// its path, and one whose description no installed bundle has is not found.
//
// Bundle layout: <Name>.component/Contents/Info.plist and the executable
// <Name>.component/Contents/x86_64-linux/<CFBundleExecutable>, a shared object. Loaded modules
// stay loaded until the process ends.

#include "ComponentInterface.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace velk::au
{
// One "AudioComponents" entry of a bundle, resolved.
struct ComponentEntry
{
    juce::File bundle;
    juce::File executable;
    juce::String factoryFunction;
    ComponentDescription description;
    juce::String name;         // the entry's "name" ("Manufacturer: Name")
    juce::String pluginName;   // the part after the colon
    juce::String manufacturer; // the part before the colon
    juce::String version;
    juce::StringArray tags;

    juce::String identifier() const;
    bool hasAra() const { return tags.contains ("ARA"); }
};

juce::String fourCharCodeToString (FourCharCode code);
// Padded with spaces or cut to 4 characters.
FourCharCode stringToFourCharCode (const juce::String& text);

juce::String createIdentifier (const ComponentDescription& description);
// False when the text is not an identifier of this form.
bool parseIdentifier (const juce::String& identifier, ComponentDescription& description);

// The entries of one bundle's Info.plist (empty when it is no component bundle).
juce::Array<ComponentEntry> readComponentEntries (const juce::File& bundle);

// The stand-in for the platform's property call on an instance's handle
// (juce::ExtensionsVisitor::AudioUnitClient::getAudioUnitHandle of our instances).
std::int32_t audioUnitGetProperty (void* audioUnitHandle, std::uint32_t propertyId, std::uint32_t scope,
                                   std::uint32_t element, void* data, std::uint32_t* size);

// The ARA contract violations that hosted plug-ins built with the SDK's API validation reported
// about this process's calls (through the assert function that the host hands every ARA factory it
// initialises). Each report is kept and also written to stderr. Any thread.
int araApiViolationCount();
juce::StringArray araApiViolationReports();

//==============================================================================
class AudioUnitPluginFormat final : public juce::AudioPluginFormat
{
public:
    AudioUnitPluginFormat();
    ~AudioUnitPluginFormat() override;

    static juce::String getFormatName() { return "AudioUnit"; }

    // Where an added folder is searched: after the user's and the system folder (tests put their
    // bundles there), or before them (a host that names a bundle by its path searches that
    // bundle's folder first, so that an installed bundle of the same description does not take
    // the named one's place).
    enum class SearchOrder { afterStandardFolders, beforeStandardFolders };

    // Extra folders searched by every format object of the process; within each order, in the
    // order added.
    static void addSearchFolder (const juce::File& folder, SearchOrder order = SearchOrder::afterStandardFolders);
    // Removes the folder wherever it was added.
    static void removeSearchFolder (const juce::File& folder);
    // Every folder searched, the user's and the system folder included, in the order searched.
    static juce::Array<juce::File> getSearchFolders();

    // Tests: hold the answers to ARA factory requests until releaseFactoryAnswers, as a component
    // hosted out of process answers whenever it gets to it, so that a caller can go away while its
    // request is under way. Off by default; turning it off does not release what is held.
    static void setFactoryAnswersHeld (bool held);
    static int heldFactoryAnswers();
    // Message thread: gives every held answer, in the order of the requests.
    static void releaseFactoryAnswers();

    // The installed entry for an identifier or for the description of a bundle path's first
    // component; false when there is none.
    static bool findComponent (const juce::String& fileOrIdentifier, ComponentEntry& entry);

    // Loads the entry's executable and makes an instance; null with the error text on failure.
    static std::unique_ptr<juce::AudioPluginInstance> createInstance (const ComponentEntry& entry,
                                                                      double sampleRate, int blockSize,
                                                                      juce::String& error);

    juce::String getName() const override { return getFormatName(); }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String& fileOrIdentifier) override;
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override;
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override;
    bool canScanForPlugins() const override { return true; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool recursive, bool allowAsync) override;
    juce::FileSearchPath getDefaultLocationsToSearch() override;
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

protected:
    void createPluginInstance (const juce::PluginDescription&, double initialSampleRate, int initialBufferSize,
                               PluginCreationCallback) override;
};

// What the framework's addDefaultFormats does on the platforms that have audio units.
void addDefaultFormats (juce::AudioPluginFormatManager& manager);

//==============================================================================
class AraEntryPoint;

// The instance that AudioUnitPluginFormat makes. getExtensions visits:
// - an AudioUnitClient whose handle is the ComponentInstance (reach its properties, the ARA binding
//   record among them, with audioUnitGetProperty);
// - for components tagged "ARA", the framework's ARAClient, whose factory request delivers the
//   component's real ARA factory ('AraF'), initialised by this host, so juce::createARAFactoryAsync
//   works on these instances;
// - a VST3Client whose component pointer answers only for ARA's plug-in entry point
//   (AraEntryPoint), so that juce::ARAHostDocumentController::bindDocumentToPluginInstance binds
//   these instances through the component's plain binding.
// Create and destroy it on the message thread.
class AudioUnitPluginInstance final : public juce::AudioPluginInstance,
                                      private juce::Timer,
                                      private HostCallbacks
{
public:
    struct Module;

    AudioUnitPluginInstance (std::shared_ptr<Module> module, ComponentInstance* component, const ComponentEntry& entry);
    ~AudioUnitPluginInstance() override;

    ComponentInstance& getComponent() const noexcept { return *component; }
    const ComponentEntry& getEntry() const noexcept { return entry; }

    // juce::AudioPluginInstance
    void fillInPluginDescription (juce::PluginDescription&) const override;
    void getExtensions (juce::ExtensionsVisitor&) const override;

    // juce::AudioProcessor
    const juce::String getName() const override { return name; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioPluginInstance::processBlock;
    bool isBusesLayoutSupported (const BusesLayout&) const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    void updateTrackProperties (const TrackProperties&) override;

    // The component's ARA factory, initialised for this process with our interface configuration
    // and uninitialised when the last wrapper of it goes (the wrapper also keeps the module); an
    // empty wrapper when the component has none. Message thread.
    juce::ARAFactoryWrapper getARAFactory() const;

private:
    static BusesProperties busesFor (ComponentInstance&);
    // Follows the component's latency at 10 Hz on the message thread and tells the host of changes.
    void timerCallback() override;
    // The component's own state change, passed to this processor's listeners as the framework's
    // non-parameter state change (on the component's message thread).
    void stateChanged() override;

    std::shared_ptr<Module> module;
    ComponentInstance* component = nullptr;
    std::unique_ptr<AraEntryPoint> entryPoint;
    ComponentEntry entry;
    juce::String name;
    bool initialised = false;
    std::uint32_t maximumFrames = 0;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
    std::vector<float> silence;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioUnitPluginInstance)
};
}
