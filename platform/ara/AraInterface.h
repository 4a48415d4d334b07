#pragma once

// The boundary between a host and an ARA plug-in: plain C++ abstract classes and plain records,
// standard types and raw pointers only. A plug-in is loaded from its own bundle with its own copy
// of every library, so nothing of a framework may cross this boundary, and no side deletes an
// object that the other side made (each kind of object has its own destroy call).

#include <cstddef>
#include <cstdint>

namespace velk::ara
{
//==============================================================================
// Opaque references. A host reference names a host object to the plug-in; a plug-in reference names
// a plug-in object to the host. Neither side looks inside the other's references.
struct AudioSourceHostObject;       using AudioSourceHostRef       = AudioSourceHostObject*;
struct AudioModificationHostObject; using AudioModificationHostRef = AudioModificationHostObject*;
struct MusicalContextHostObject;    using MusicalContextHostRef    = MusicalContextHostObject*;
struct RegionSequenceHostObject;    using RegionSequenceHostRef    = RegionSequenceHostObject*;
struct PlaybackRegionHostObject;    using PlaybackRegionHostRef    = PlaybackRegionHostObject*;
struct AudioReaderHostObject;       using AudioReaderHostRef       = AudioReaderHostObject*;
struct ArchiveReaderHostObject;     using ArchiveReaderHostRef     = ArchiveReaderHostObject*;
struct ArchiveWriterHostObject;     using ArchiveWriterHostRef     = ArchiveWriterHostObject*;
struct ContentReaderHostObject;     using ContentReaderHostRef     = ContentReaderHostObject*;

struct DocumentControllerObject;    using DocumentControllerRef    = DocumentControllerObject*;
struct AudioSourceObject;           using AudioSourceRef           = AudioSourceObject*;
struct AudioModificationObject;     using AudioModificationRef     = AudioModificationObject*;
struct MusicalContextObject;        using MusicalContextRef        = MusicalContextObject*;
struct RegionSequenceObject;        using RegionSequenceRef        = RegionSequenceObject*;
struct PlaybackRegionObject;        using PlaybackRegionRef        = PlaybackRegionObject*;
struct ContentReaderObject;         using ContentReaderRef         = ContentReaderObject*;
struct PlaybackRendererObject;      using PlaybackRendererRef      = PlaybackRendererObject*;
struct EditorRendererObject;        using EditorRendererRef        = EditorRendererObject*;
struct EditorViewObject;            using EditorViewRef            = EditorViewObject*;

//==============================================================================
// Values.
using ContentType = int32_t;
constexpr ContentType contentTypeNotes          = 10;
constexpr ContentType contentTypeTempoEntries   = 20;
constexpr ContentType contentTypeBarSignatures  = 21;

using ContentGrade = int32_t;
constexpr ContentGrade contentGradeInitial  = 0;
constexpr ContentGrade contentGradeDetected = 1;
constexpr ContentGrade contentGradeAdjusted = 2;

using AnalysisProgressState = int32_t;
constexpr AnalysisProgressState analysisProgressStarted   = 0;
constexpr AnalysisProgressState analysisProgressUpdated   = 1;
constexpr AnalysisProgressState analysisProgressCompleted = 2;

// Content update scopes: each bit says that one aspect of the content did NOT change.
using ContentUpdateScopes = uint32_t;
constexpr ContentUpdateScopes contentUpdateEverythingChanged   = 0;
constexpr ContentUpdateScopes contentUpdateSignalUnchanged     = 1;
constexpr ContentUpdateScopes contentUpdateNotesUnchanged      = 2;
constexpr ContentUpdateScopes contentUpdateTimingUnchanged     = 4;
constexpr ContentUpdateScopes contentUpdateTuningUnchanged     = 8;
constexpr ContentUpdateScopes contentUpdateHarmoniesUnchanged  = 16;
// Only the timing (tempo, bar signatures) changed: 27.
constexpr ContentUpdateScopes contentUpdateTimingOnly = contentUpdateSignalUnchanged | contentUpdateNotesUnchanged
                                                      | contentUpdateTuningUnchanged | contentUpdateHarmoniesUnchanged;

using PlaybackTransformationFlags = uint32_t;
constexpr PlaybackTransformationFlags playbackTransformationNone        = 0;
constexpr PlaybackTransformationFlags playbackTransformationTimestretch = 1;

using InstanceRoles = uint32_t;
constexpr InstanceRoles instanceRolePlaybackRenderer = 1;
constexpr InstanceRoles instanceRoleEditorRenderer   = 2;
constexpr InstanceRoles instanceRoleEditorView       = 4;
constexpr InstanceRoles instanceRolesAll = instanceRolePlaybackRenderer | instanceRoleEditorRenderer | instanceRoleEditorView;

//==============================================================================
// Records. Texts are null-terminated UTF-8 and belong to the caller; they are valid during the call.
struct Colour { float r = 0, g = 0, b = 0; };

struct ContentTimeRange { double start = 0; double duration = 0; };

struct DocumentProperties { const char* name = nullptr; };

struct MusicalContextProperties
{
    const char* name = nullptr;
    int32_t orderIndex = 0;
    const Colour* colour = nullptr;
};

struct RegionSequenceProperties
{
    const char* name = nullptr;
    int32_t orderIndex = 0;
    MusicalContextRef musicalContext = nullptr;
    const Colour* colour = nullptr;
};

struct AudioSourceProperties
{
    const char* name = nullptr;
    const char* persistentId = nullptr;
    int64_t sampleCount = 0;
    double sampleRate = 0;
    int32_t channelCount = 0;
    bool merits64BitSamples = false;
};

struct AudioModificationProperties
{
    const char* name = nullptr;
    const char* persistentId = nullptr;
};

struct PlaybackRegionProperties
{
    PlaybackTransformationFlags transformationFlags = playbackTransformationNone;
    double startInModificationTime = 0;
    double durationInModificationTime = 0;
    double startInPlaybackTime = 0;
    double durationInPlaybackTime = 0;
    MusicalContextRef musicalContext = nullptr;
    RegionSequenceRef regionSequence = nullptr;
    const char* name = nullptr;
    const Colour* colour = nullptr;
};

struct ViewSelection
{
    size_t playbackRegionRefsCount = 0;
    const PlaybackRegionRef* playbackRegionRefs = nullptr;
    size_t regionSequenceRefsCount = 0;
    const RegionSequenceRef* regionSequenceRefs = nullptr;
    const ContentTimeRange* timeRange = nullptr;
};

// What to store: document data and the listed objects (a null filter means everything).
struct StoreObjectsFilter
{
    bool documentData = true;
    size_t audioSourceRefsCount = 0;
    const AudioSourceRef* audioSourceRefs = nullptr;
    size_t audioModificationRefsCount = 0;
    const AudioModificationRef* audioModificationRefs = nullptr;
};

// What to restore: document data and the listed objects, each archived persistent id restored onto
// the object that currently carries the paired id (a null filter means everything, ids unchanged).
struct RestoreObjectsFilter
{
    bool documentData = true;
    size_t audioSourceIdsCount = 0;
    const char* const* audioSourceArchiveIds = nullptr;
    const char* const* audioSourceCurrentIds = nullptr;
    size_t audioModificationIdsCount = 0;
    const char* const* audioModificationArchiveIds = nullptr;
    const char* const* audioModificationCurrentIds = nullptr;
};

// Content events.
struct TempoEntry { double timePosition = 0; double quarterPosition = 0; };
struct BarSignature { int32_t numerator = 4; int32_t denominator = 4; double position = 0; };
struct Note
{
    double frequency = 0;       // Hz, 0 when unpitched
    int32_t pitchNumber = -1;   // MIDI-style pitch, -1 when unpitched
    float volume = 0;           // 0 to 1
    double startPosition = 0;   // seconds within the audio source
    double attackDuration = 0;
    double noteDuration = 0;
    double signalDuration = 0;
};

//==============================================================================
// Host side: the five controllers that a host implements and the plug-in calls. The plug-in may
// call the audio access controller from any of its threads; the model update controller only from
// within DocumentControllerInterface::notifyModelUpdates.
class AudioAccessControllerInterface
{
public:
    virtual ~AudioAccessControllerInterface() = default;
    virtual AudioReaderHostRef createAudioReaderForSource (AudioSourceHostRef, bool use64BitSamples) = 0;
    // buffers: one pointer per channel of the audio source, float or double as the reader was made.
    virtual bool readAudioSamples (AudioReaderHostRef, int64_t samplePosition, int64_t samplesPerChannel, void* const* buffers) = 0;
    virtual void destroyAudioReader (AudioReaderHostRef) = 0;
};

class ArchivingControllerInterface
{
public:
    virtual ~ArchivingControllerInterface() = default;
    virtual size_t getArchiveSize (ArchiveReaderHostRef) = 0;
    virtual bool readBytesFromArchive (ArchiveReaderHostRef, size_t position, size_t length, uint8_t* buffer) = 0;
    virtual bool writeBytesToArchive (ArchiveWriterHostRef, size_t position, size_t length, const uint8_t* buffer) = 0;
    virtual void notifyDocumentArchivingProgress (float value) = 0;
    virtual void notifyDocumentUnarchivingProgress (float value) = 0;
    virtual const char* getDocumentArchiveID (ArchiveReaderHostRef) = 0;
};

class ContentAccessControllerInterface
{
public:
    virtual ~ContentAccessControllerInterface() = default;
    virtual bool isMusicalContextContentAvailable (MusicalContextHostRef, ContentType) = 0;
    virtual ContentGrade getMusicalContextContentGrade (MusicalContextHostRef, ContentType) = 0;
    virtual ContentReaderHostRef createMusicalContextContentReader (MusicalContextHostRef, ContentType, const ContentTimeRange* range) = 0;
    virtual bool isAudioSourceContentAvailable (AudioSourceHostRef, ContentType) = 0;
    virtual ContentGrade getAudioSourceContentGrade (AudioSourceHostRef, ContentType) = 0;
    virtual ContentReaderHostRef createAudioSourceContentReader (AudioSourceHostRef, ContentType, const ContentTimeRange* range) = 0;
    virtual int32_t getContentReaderEventCount (ContentReaderHostRef) = 0;
    virtual const void* getContentReaderDataForEvent (ContentReaderHostRef, int32_t eventIndex) = 0;
    virtual void destroyContentReader (ContentReaderHostRef) = 0;
};

class ModelUpdateControllerInterface
{
public:
    virtual ~ModelUpdateControllerInterface() = default;
    virtual void notifyAudioSourceAnalysisProgress (AudioSourceHostRef, AnalysisProgressState, float value) = 0;
    virtual void notifyAudioSourceContentChanged (AudioSourceHostRef, const ContentTimeRange* range, ContentUpdateScopes) = 0;
    virtual void notifyAudioModificationContentChanged (AudioModificationHostRef, const ContentTimeRange* range, ContentUpdateScopes) = 0;
    virtual void notifyPlaybackRegionContentChanged (PlaybackRegionHostRef, const ContentTimeRange* range, ContentUpdateScopes) = 0;
    virtual void notifyDocumentDataChanged() = 0;
};

class PlaybackControllerInterface
{
public:
    virtual ~PlaybackControllerInterface() = default;
    virtual void requestStartPlayback() = 0;
    virtual void requestStopPlayback() = 0;
    virtual void requestSetPlaybackPosition (double timePosition) = 0;
    virtual void requestSetCycleRange (double startTime, double duration) = 0;
    virtual void requestEnableCycle (bool enable) = 0;
};

// The host's controllers as the plug-in receives them. Audio access and archiving are required;
// the other three may be null. The host keeps them alive until the document controller is destroyed.
struct HostControllers
{
    AudioAccessControllerInterface* audioAccess = nullptr;
    ArchivingControllerInterface* archiving = nullptr;
    ContentAccessControllerInterface* contentAccess = nullptr;
    ModelUpdateControllerInterface* modelUpdate = nullptr;
    PlaybackControllerInterface* playback = nullptr;
};

//==============================================================================
// Plug-in side: the document controller. Every model change happens between beginEditing and
// endEditing; model update notifications reach the host only from within notifyModelUpdates.
class DocumentControllerInterface
{
public:
    // Ends the controller; the host calls it once, after destroying every object it created.
    virtual void destroyDocumentController() = 0;
    virtual DocumentControllerRef getRef() = 0;

    virtual void beginEditing() = 0;
    virtual void endEditing() = 0;
    virtual void notifyModelUpdates() = 0;

    virtual bool storeObjectsToArchive (ArchiveWriterHostRef, const StoreObjectsFilter*) = 0;
    virtual bool restoreObjectsFromArchive (ArchiveReaderHostRef, const RestoreObjectsFilter*) = 0;

    virtual void updateDocumentProperties (const DocumentProperties&) = 0;

    virtual MusicalContextRef createMusicalContext (MusicalContextHostRef, const MusicalContextProperties&) = 0;
    virtual void updateMusicalContextProperties (MusicalContextRef, const MusicalContextProperties&) = 0;
    virtual void updateMusicalContextContent (MusicalContextRef, const ContentTimeRange* range, ContentUpdateScopes) = 0;
    virtual void destroyMusicalContext (MusicalContextRef) = 0;

    virtual RegionSequenceRef createRegionSequence (RegionSequenceHostRef, const RegionSequenceProperties&) = 0;
    virtual void updateRegionSequenceProperties (RegionSequenceRef, const RegionSequenceProperties&) = 0;
    virtual void destroyRegionSequence (RegionSequenceRef) = 0;

    virtual AudioSourceRef createAudioSource (AudioSourceHostRef, const AudioSourceProperties&) = 0;
    virtual void updateAudioSourceProperties (AudioSourceRef, const AudioSourceProperties&) = 0;
    virtual void updateAudioSourceContent (AudioSourceRef, const ContentTimeRange* range, ContentUpdateScopes) = 0;
    // Disabling waits until the plug-in no longer reads the source.
    virtual void enableAudioSourceSamplesAccess (AudioSourceRef, bool enable) = 0;
    virtual void destroyAudioSource (AudioSourceRef) = 0;

    virtual AudioModificationRef createAudioModification (AudioSourceRef, AudioModificationHostRef, const AudioModificationProperties&) = 0;
    virtual void updateAudioModificationProperties (AudioModificationRef, const AudioModificationProperties&) = 0;
    virtual void destroyAudioModification (AudioModificationRef) = 0;

    virtual PlaybackRegionRef createPlaybackRegion (AudioModificationRef, PlaybackRegionHostRef, const PlaybackRegionProperties&) = 0;
    virtual void updatePlaybackRegionProperties (PlaybackRegionRef, const PlaybackRegionProperties&) = 0;
    virtual void destroyPlaybackRegion (PlaybackRegionRef) = 0;

    virtual bool isAudioSourceContentAvailable (AudioSourceRef, ContentType) = 0;
    virtual ContentGrade getAudioSourceContentGrade (AudioSourceRef, ContentType) = 0;
    virtual bool isAudioSourceContentAnalysisIncomplete (AudioSourceRef, ContentType) = 0;
    virtual ContentReaderRef createAudioSourceContentReader (AudioSourceRef, ContentType, const ContentTimeRange* range) = 0;
    virtual int32_t getContentReaderEventCount (ContentReaderRef) = 0;
    virtual const void* getContentReaderDataForEvent (ContentReaderRef, int32_t eventIndex) = 0;
    virtual void destroyContentReader (ContentReaderRef) = 0;

protected:
    ~DocumentControllerInterface() = default;
};

//==============================================================================
// Plug-in side: the factory. It lives as long as the plug-in's module is loaded.
class FactoryInterface
{
public:
    virtual const char* getPlugInName() const = 0;
    virtual const char* getManufacturerName() const = 0;
    virtual const char* getFactoryId() const = 0;
    virtual const char* getDocumentArchiveId() const = 0;
    virtual PlaybackTransformationFlags getSupportedPlaybackTransformationFlags() const = 0;
    // Null when the plug-in cannot make a document controller.
    virtual DocumentControllerInterface* createDocumentController (const HostControllers&, const DocumentProperties&) = 0;

protected:
    ~FactoryInterface() = default;
};

//==============================================================================
// Plug-in side: the three roles of a plug-in instance bound to a document controller.
class PlaybackRendererInterface
{
public:
    virtual void addPlaybackRegion (PlaybackRendererRef, PlaybackRegionRef) = 0;
    virtual void removePlaybackRegion (PlaybackRendererRef, PlaybackRegionRef) = 0;

protected:
    ~PlaybackRendererInterface() = default;
};

class EditorRendererInterface
{
public:
    virtual void addPlaybackRegion (EditorRendererRef, PlaybackRegionRef) = 0;
    virtual void removePlaybackRegion (EditorRendererRef, PlaybackRegionRef) = 0;
    virtual void addRegionSequence (EditorRendererRef, RegionSequenceRef) = 0;
    virtual void removeRegionSequence (EditorRendererRef, RegionSequenceRef) = 0;

protected:
    ~EditorRendererInterface() = default;
};

class EditorViewInterface
{
public:
    virtual void notifySelection (EditorViewRef, const ViewSelection&) = 0;
    virtual void notifyHideRegionSequences (EditorViewRef, size_t count, const RegionSequenceRef* regionSequences) = 0;

protected:
    ~EditorViewInterface() = default;
};

// What binding an instance to a document controller hands out: for each role a reference and an
// interface, both null when the role was not assigned or not accepted. It stays valid while the
// instance lives.
struct PlugInExtensionInstance
{
    PlaybackRendererRef playbackRendererRef = nullptr;
    PlaybackRendererInterface* playbackRendererInterface = nullptr;
    EditorRendererRef editorRendererRef = nullptr;
    EditorRendererInterface* editorRendererInterface = nullptr;
    EditorViewRef editorViewRef = nullptr;
    EditorViewInterface* editorViewInterface = nullptr;
};
}
