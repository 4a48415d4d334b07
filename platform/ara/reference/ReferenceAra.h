#pragma once

// The reference ARA plug-in: a small, complete ARA plug-in that the tests and demos host. It reads
// audio only through the host's audio access, plays its playback regions at their playback times
// (resampled when it accepts time-stretch and a region asks for it), keeps one edit (gain and
// polarity) per audio modification, archives and restores its model in a format of its own and
// analyses every audio source on a thread of its own. Only the types of AraInterface.h cross
// between it and its host.

#include "AraInterface.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velk::ara::reference
{
// Variants of the plug-in, for the failure paths of a host.
struct Options
{
    bool acceptsTimeStretch = true;
    bool offersEditorView = true;
    bool failDocumentCreation = false;
    bool refusePlaybackRole = false;
};

constexpr const char* documentArchiveId = "org.velk.reference.ara.archive.1";

class ReferenceFactory final : public FactoryInterface
{
public:
    explicit ReferenceFactory (Options options = {});

    const char* getPlugInName() const override { return "Velk Reference ARA"; }
    const char* getManufacturerName() const override { return "Velk"; }
    const char* getFactoryId() const override { return "org.velk.reference.ara"; }
    const char* getDocumentArchiveId() const override { return documentArchiveId; }
    PlaybackTransformationFlags getSupportedPlaybackTransformationFlags() const override;
    DocumentControllerInterface* createDocumentController (const HostControllers&, const DocumentProperties&) override;

    const Options& getOptions() const noexcept { return options; }

private:
    Options options;
};

class DocumentControllerImpl;
class PlugInInstanceState;

// One instance of the plug-in (what an Audio Unit instance of it wraps). Bind it to a document
// controller of the reference plug-in, then prepare and process. process may run on any one thread
// at a time; everything else belongs to the host's message thread.
class ReferencePlugIn
{
public:
    explicit ReferencePlugIn (Options options = {});
    ~ReferencePlugIn();
    ReferencePlugIn (const ReferencePlugIn&) = delete;
    ReferencePlugIn& operator= (const ReferencePlugIn&) = delete;

    // Null when the reference names no live document controller of this plug-in, or when the
    // instance is bound already. Roles not assigned, or refused by the variant, stay null.
    const PlugInExtensionInstance* bindToDocumentController (DocumentControllerRef, InstanceRoles knownRoles, InstanceRoles assignedRoles);

    void prepare (double sampleRate, int maximumBlockSize);
    void release();

    // Replaces the outputs with the instance's playback regions at timelineSample (silence while
    // stopped, unprepared, or while the model is being changed). Allocates nothing, never blocks.
    void process (float* const* outputs, int numChannels, int numSamples, int64_t timelineSample, bool isPlaying) noexcept;

    // The instance's state: lines "edit <modification persistent id or *> <gain> <0|1 inverted>";
    // "*" names every modification that this instance plays. Returns false on a malformed text.
    bool setState (const std::string& state);
    std::string getState() const;

    // Observations for tests.
    int getBusyBlocks() const noexcept { return busyBlocks.load(); }
    size_t getLastSelectionCount() const noexcept;
    size_t getPlaybackRegionCount() const noexcept;

private:
    friend class DocumentControllerImpl;
    Options options;
    std::unique_ptr<PlugInInstanceState> state;
    std::atomic<int> busyBlocks { 0 };
};

// Test hooks on a live document controller of the reference plug-in (identified by the reference
// that the host binds with). Each returns false when the reference or the object is unknown.
// Changing an edit or the document data is reported to the host at the next notifyModelUpdates.
bool setModificationEdit (DocumentControllerRef, const std::string& modificationPersistentId, float gain, bool invertPolarity);
bool getModificationEdit (DocumentControllerRef, const std::string& modificationPersistentId, float& gain, bool& invertPolarity);
bool setDocumentData (DocumentControllerRef, const std::string& data);
bool getDocumentData (DocumentControllerRef, std::string& data);
bool setSourceNote (DocumentControllerRef, const std::string& sourcePersistentId, const std::string& note);
bool getSourceNote (DocumentControllerRef, const std::string& sourcePersistentId, std::string& note);
// Analyses completed by the controller's analysis thread so far.
int getCompletedAnalyses (DocumentControllerRef);
// Edit cycles (beginEditing to endEditing) completed so far.
int getEditCycles (DocumentControllerRef);
// The tempo and bar signature that the plug-in last read from the host for its musical context.
bool getMusicalTiming (DocumentControllerRef, double& tempo, int& numerator, int& denominator);
}
