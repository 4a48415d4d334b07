#pragma once

// The interface between an audio-unit host and the executable of a ".component" bundle.
//
// A bundle's Contents/Info.plist lists its components in "AudioComponents"; each entry names the
// exported factory function ("factoryFunction") that makes an instance. Host and component carry
// their own private copies of the framework, so nothing of the framework crosses this interface:
// only fixed-size integers, floats, plain records (the ARA SDK's C records among them) and abstract
// classes whose operations take them.
// Both sides are built with the same compiler and standard library, so the virtual tables match.
//
// Threads: a host calls render() on its audio thread and everything else from one thread at a
// time (any thread). A component performs the calls that its processor keeps on the message
// thread on a message thread of its own.

#include <ARA_API/ARAInterface.h>

#include <cstddef>
#include <cstdint>

namespace velk::au
{
// Bumped whenever an operation of the classes below changes; a factory refuses other versions.
constexpr std::uint32_t interfaceVersion = 4;

using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCharCode (const char (&text)[5]) noexcept
{
    return (FourCharCode (std::uint8_t (text[0])) << 24) | (FourCharCode (std::uint8_t (text[1])) << 16)
         | (FourCharCode (std::uint8_t (text[2])) << 8) | FourCharCode (std::uint8_t (text[3]));
}

// Component types that a host sorts into category folders.
constexpr FourCharCode typeInstrument = fourCharCode ("aumu");
constexpr FourCharCode typeEffect = fourCharCode ("aufx");
constexpr FourCharCode typeMusicEffect = fourCharCode ("aumf");
constexpr FourCharCode typeGenerator = fourCharCode ("augn");

// Results of the component's operations. Zero is success.
enum Status : std::int32_t
{
    statusOk = 0,
    statusUnknownProperty = -1, // the component has no such property
    statusBadSize = -2,         // the data size does not fit the property
    statusBadValue = -3,        // a value that the component refuses
    statusNotInitialised = -4,  // render before initialise
    statusTooManyFrames = -5,   // more frames than the maximum given to initialise
    statusFailed = -6,          // anything else
};

// Property scopes and the properties that are reached through getProperty / setProperty. The
// common operations have operations of their own below.
enum Scope : std::uint32_t
{
    scopeGlobal = 0,
    scopeInput = 1,
    scopeOutput = 2,
};

// ARA through properties, as the ARA standard defines them for Audio Units (its own header for them
// needs the platform's types, so the records are laid out here, field for field, with the SDK's ARA
// types in them).
//
// propertyAraFactory ('AraF'): in/out data is an AraFactoryRecord (16 bytes). In: the magic number.
// Out: the component's real ARA factory, which lives as long as the loaded executable. A record
// without the magic number is another use of the same id: statusUnknownProperty.
constexpr std::uint32_t propertyAraFactory = 0x41726146; // 'AraF'
// propertyAraBinding ('AraE'): binds the instance to an ARA document controller with instance roles;
// in/out data is an AraBindingRecord (32 bytes). In: the magic number, the document controller
// reference, a null extension instance and the two role sets. Out: the plug-in's real
// ARA::ARAPlugInExtensionInstance (the instance's renderer and view interfaces, owned by the
// component), magic and reference unchanged; an error status when the component refuses.
constexpr std::uint32_t propertyAraBinding = 0x41726145; // 'AraE'

constexpr std::uint32_t araBindingMagic = 0x41726121; // 'Ara!'

struct AraFactoryRecord
{
    std::uint32_t magic = araBindingMagic;
    std::uint32_t padding = 0;
    const ARA::ARAFactory* factory = nullptr;
};

// In native byte order.
struct AraBindingRecord
{
    std::uint32_t magic = araBindingMagic;
    std::uint32_t padding = 0;
    ARA::ARADocumentControllerRef documentControllerRef = nullptr;
    const ARA::ARAPlugInExtensionInstance* extensionInstance = nullptr;
    ARA::ARAPlugInInstanceRoleFlags knownRoles = 0;
    ARA::ARAPlugInInstanceRoleFlags assignedRoles = 0;
};

static_assert (sizeof (void*) == 8, "the ARA records are laid out for 64-bit pointers");
static_assert (sizeof (AraFactoryRecord) == 16);
static_assert (offsetof (AraFactoryRecord, factory) == 8);
static_assert (sizeof (AraBindingRecord) == 32);
static_assert (offsetof (AraBindingRecord, documentControllerRef) == 8);
static_assert (offsetof (AraBindingRecord, extensionInstance) == 16);
static_assert (offsetof (AraBindingRecord, knownRoles) == 24);
static_assert (offsetof (AraBindingRecord, assignedRoles) == 28);

// Which component a factory is asked for (an entry of "AudioComponents").
struct ComponentDescription
{
    FourCharCode type = 0;
    FourCharCode subtype = 0;
    FourCharCode manufacturer = 0;
};

// Where a render call stands on the host's timeline. Each group has its own presence flag.
struct TimelineInfo
{
    bool hasSamplePosition = false;
    std::int64_t samplePosition = 0;
    bool hasSecondsPosition = false;
    double secondsPosition = 0.0;
    bool hasTempo = false;
    double tempo = 120.0;
    bool hasTimeSignature = false;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
    bool playing = false;
    bool offline = false; // rendering faster or slower than real time (bounce)
    // The host's quarter-note position. Only the host knows its tempo map: a position derived from
    // seconds and the current tempo is wrong as soon as the tempo has changed earlier in the song.
    bool hasPpqPosition = false;
    double ppqPosition = 0.0;
};

// A class-info entry: the component's state is a small dictionary of named byte strings. The
// processor's own state lives under the key "jucePluginState".
constexpr const char* stateKeyProcessor = "jucePluginState";

// Collects bytes that the component hands out (state, names).
class ByteSink
{
public:
    virtual void write (const void* data, std::size_t size) = 0;

protected:
    ~ByteSink() = default;
};

// Receives the class-info entries of getClassInfo, one call per entry.
class ClassInfoSink
{
public:
    virtual void entry (const char* key, const void* data, std::size_t size) = 0;

protected:
    ~ClassInfoSink() = default;
};

// The entries given to setClassInfo.
struct ClassInfoEntry
{
    const char* key = nullptr;
    const void* data = nullptr;
    std::size_t size = 0;
};

// What a component tells its host of its own accord.
class HostCallbacks
{
public:
    // The plug-in's state changed outside its parameters (an edit of its own): the host's saved
    // document no longer holds what the plug-in would save. Called on the component's message
    // thread, never on the audio thread.
    virtual void stateChanged() = 0;

protected:
    ~HostCallbacks() = default;
};

// Told when the plug-in resizes its own view.
class ViewListener
{
public:
    virtual void viewResized (int width, int height) = 0;

protected:
    ~ViewListener() = default;
};

// An editor view, embedded as a native child window: the host hands in its X11 window id and
// the component reparents its own top-level window into it.
class ComponentView
{
public:
    virtual void destroy() = 0; // detaches and deletes the view
    virtual bool attach (std::uint64_t parentWindow) = 0;
    virtual void getSize (int& width, int& height) = 0;
    virtual void setSize (int width, int height) = 0;
    virtual void setListener (ViewListener* listener) = 0; // may be null

protected:
    ~ComponentView() = default;
};

// One instance of a component.
class ComponentInstance
{
public:
    virtual std::uint32_t getInterfaceVersion() const = 0;
    virtual void destroy() = 0; // uninitialises when needed and deletes the instance

    // Life: channel counts of the one input and one output bus (0 = no input bus), then
    // initialise with the sample rate and the largest block. Uninitialise releases the resources.
    virtual std::int32_t getInputBusCount() = 0;
    virtual std::int32_t getOutputBusCount() = 0;
    virtual bool supportsChannels (std::int32_t inputChannels, std::int32_t outputChannels) = 0;
    virtual Status setChannels (std::int32_t inputChannels, std::int32_t outputChannels) = 0;
    virtual Status initialise (double sampleRate, std::uint32_t maximumFrames) = 0;
    virtual void uninitialise() = 0;

    // Audio thread. inputs and outputs hold the channel counts of setChannels; they may alias.
    // No allocation, no blocking.
    virtual Status render (const TimelineInfo& timeline,
                           const float* const* inputs,
                           float* const* outputs,
                           std::uint32_t frames) = 0;

    // State as class-info entries (the processor's bytes under stateKeyProcessor).
    virtual Status getClassInfo (ClassInfoSink& sink) = 0;
    virtual Status setClassInfo (const ClassInfoEntry* entries, std::size_t numEntries) = 0;

    // The name of the track that the instance sits on (UTF-8; empty for none).
    virtual void setContextName (const char* utf8Name) = 0;

    // The host's callbacks, or null for none. Once a call with null has returned, no callback is
    // running or will run: a host clears them before it destroys what they point to.
    virtual void setHostCallbacks (HostCallbacks* callbacks) = 0;

    virtual std::int32_t getLatencySamples() = 0;
    virtual double getTailSeconds() = 0;
    virtual void getName (ByteSink& utf8Name) = 0;

    // Further properties (the ARA ones above). size is in/out: the caller's buffer size in, the
    // size written out.
    virtual Status getProperty (std::uint32_t propertyId, std::uint32_t scope, std::uint32_t element,
                                void* data, std::uint32_t* size) = 0;

    // The plain ARA binding, without the property's record: the plug-in extension instance, or
    // null when the component has no ARA or refuses the roles. The host offers it as ARA's plug-in
    // entry point, which is how the framework's own binding reaches an instance.
    virtual const ARA::ARAPlugInExtensionInstance* bindToDocumentController (ARA::ARADocumentControllerRef documentControllerRef,
                                                                            ARA::ARAPlugInInstanceRoleFlags knownRoles,
                                                                            ARA::ARAPlugInInstanceRoleFlags assignedRoles) = 0;

    virtual bool hasView() = 0;
    virtual ComponentView* createView() = 0; // null when there is none or one exists already

protected:
    ~ComponentInstance() = default;
};

// The signature of a bundle's factory function (extern "C", default visibility). Returns null
// when the interface version differs or the component cannot be made.
using FactoryFunction = ComponentInstance* (*) (const ComponentDescription* description,
                                                std::uint32_t hostInterfaceVersion);
}
