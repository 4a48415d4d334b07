/*
 * Implements the host-side helpers over the plug-in boundary. Nested edit guards are counted so
 * that the plug-in sees one edit cycle. Creation keeps the host's controllers alive and ends the
 * plug-in's document controller in a fixed order. Each model object makes its plug-in counterpart
 * in its constructor and destroys it in its destructor. A bound instance's record is turned into
 * role handles. Each model object calls through the DocumentController it was given, so that
 * controller must outlive it; a null plug-in reference makes its updates and destruction do
 * nothing.
 */
#include "AraHost.h"

namespace velk::ara::host
{
void DocumentController::openEdit()
{
    // The old depth is compared, so only the step from 0 to 1 calls beginEditing: three nested
    // guards give depths 1, 2 and 3 but begin one cycle.
    if (editDepth++ == 0)
        plugin.beginEditing();
}

void DocumentController::closeEdit()
{
    // An unbalanced close leaves the depth at zero rather than negative, so the next open still
    // begins a cycle.
    if (editDepth <= 0)
        return;

    // Only the step back to zero ends the cycle, pairing with the single begin in openEdit.
    if (--editDepth == 0)
        plugin.endEditing();
}

//==============================================================================
std::unique_ptr<HostDocumentController> HostDocumentController::create (FactoryWrapper factory,
                                                                        const std::string& documentName,
                                                                        std::unique_ptr<AudioAccessControllerInterface> audioAccess,
                                                                        std::unique_ptr<ArchivingControllerInterface> archiving,
                                                                        std::unique_ptr<ContentAccessControllerInterface> contentAccess,
                                                                        std::unique_ptr<ModelUpdateControllerInterface> modelUpdate,
                                                                        std::unique_ptr<PlaybackControllerInterface> playback)
{
    // The plug-in cannot work without reading audio and archives.
    if (! factory || audioAccess == nullptr || archiving == nullptr)
        return {};

    // The constructor is private, so make_unique cannot reach it and create is the only way to
    // build one.
    std::unique_ptr<HostDocumentController> result (new HostDocumentController());
    result->factory = std::move (factory);
    result->audioAccess = std::move (audioAccess);
    result->archiving = std::move (archiving);
    result->contentAccess = std::move (contentAccess);
    result->modelUpdate = std::move (modelUpdate);
    result->playback = std::move (playback);

    // The plug-in gets raw pointers into objects owned by result, so they live exactly as long as
    // result; controllers not supplied are passed as null.
    HostControllers controllers;
    controllers.audioAccess = result->audioAccess.get();
    controllers.archiving = result->archiving.get();
    controllers.contentAccess = result->contentAccess.get();
    controllers.modelUpdate = result->modelUpdate.get();
    controllers.playback = result->playback.get();

    DocumentProperties properties;
    // The pointer refers into documentName and is valid only for the createDocumentController call
    // below.
    properties.name = documentName.c_str();

    auto* plugin = result->factory.get()->createDocumentController (controllers, properties);

    // The partly built result is destroyed here with a null controller, so its destructor skips
    // destroyDocumentController and only releases the host controllers and factory.
    if (plugin == nullptr)
        return {};

    result->controller = std::make_unique<DocumentController> (*plugin);
    return result;
}

HostDocumentController::~HostDocumentController()
{
    if (controller != nullptr)
    {
        // The interface reference is taken before the wrapper goes, because the wrapper only holds
        // a reference and the plug-in must still be told to end itself.
        auto& plugin = controller->getInterface();
        controller.reset();
        plugin.destroyDocumentController();
    }

    // The host controllers go only after the plug-in controller has ended, since the plug-in holds
    // raw pointers to them. The factory goes last because its owner may unload the module that
    // holds the plug-in's code.
    playback.reset();
    modelUpdate.reset();
    contentAccess.reset();
    archiving.reset();
    audioAccess.reset();
    factory = {};
}

//==============================================================================
MusicalContext::MusicalContext (DocumentController& d, MusicalContextHostRef h, const MusicalContextProperties& p)
    : dc (d), hostRef (h), ref (d.getInterface().createMusicalContext (h, p)) {}

MusicalContext::~MusicalContext()
{
    // A null reference means creation failed, so there is nothing to destroy.
    if (ref != nullptr)
        dc.getInterface().destroyMusicalContext (ref);
}

void MusicalContext::update (const MusicalContextProperties& p)
{
    if (ref != nullptr)
        dc.getInterface().updateMusicalContextProperties (ref, p);
}

RegionSequence::RegionSequence (DocumentController& d, RegionSequenceHostRef h, const RegionSequenceProperties& p)
    : dc (d), hostRef (h), ref (d.getInterface().createRegionSequence (h, p)) {}

RegionSequence::~RegionSequence()
{
    if (ref != nullptr)
        dc.getInterface().destroyRegionSequence (ref);
}

void RegionSequence::update (const RegionSequenceProperties& p)
{
    if (ref != nullptr)
        dc.getInterface().updateRegionSequenceProperties (ref, p);
}

AudioSource::AudioSource (DocumentController& d, AudioSourceHostRef h, const AudioSourceProperties& p)
    : dc (d), hostRef (h), ref (d.getInterface().createAudioSource (h, p)) {}

AudioSource::~AudioSource()
{
    if (ref != nullptr)
        dc.getInterface().destroyAudioSource (ref);
}

void AudioSource::update (const AudioSourceProperties& p)
{
    if (ref != nullptr)
        dc.getInterface().updateAudioSourceProperties (ref, p);
}

void AudioSource::enableAudioSourceSamplesAccess (bool enable)
{
    if (ref != nullptr)
        dc.getInterface().enableAudioSourceSamplesAccess (ref, enable);
}

// When the source has no plug-in object, no create call is made and this modification stays inert;
// PlaybackRegion applies the same rule to its modification.
AudioModification::AudioModification (DocumentController& d, AudioSource& source, AudioModificationHostRef h, const AudioModificationProperties& p)
    : dc (d), hostRef (h),
      ref (source.getPluginRef() != nullptr ? d.getInterface().createAudioModification (source.getPluginRef(), h, p) : nullptr) {}

AudioModification::~AudioModification()
{
    if (ref != nullptr)
        dc.getInterface().destroyAudioModification (ref);
}

void AudioModification::update (const AudioModificationProperties& p)
{
    if (ref != nullptr)
        dc.getInterface().updateAudioModificationProperties (ref, p);
}

PlaybackRegion::PlaybackRegion (DocumentController& d, AudioModification& modification, PlaybackRegionHostRef h, const PlaybackRegionProperties& p)
    : dc (d), hostRef (h),
      ref (modification.getPluginRef() != nullptr ? d.getInterface().createPlaybackRegion (modification.getPluginRef(), h, p) : nullptr) {}

PlaybackRegion::~PlaybackRegion()
{
    if (ref != nullptr)
        dc.getInterface().destroyPlaybackRegion (ref);
}

void PlaybackRegion::update (const PlaybackRegionProperties& p)
{
    if (ref != nullptr)
        dc.getInterface().updatePlaybackRegionProperties (ref, p);
}

//==============================================================================
PlaybackRendererInterfaceHandle PlugInExtensionInstanceHandle::getPlaybackRendererInterface() const noexcept
{
    // A null record means no roles: the empty handle reports isValid false and its calls do
    // nothing.
    if (record == nullptr)
        return {};

    return { record->playbackRendererRef, record->playbackRendererInterface };
}

EditorRendererInterfaceHandle PlugInExtensionInstanceHandle::getEditorRendererInterface() const noexcept
{
    if (record == nullptr)
        return {};

    return { record->editorRendererRef, record->editorRendererInterface };
}

bool PlugInExtensionInstanceHandle::hasEditorView() const noexcept
{
    // All three must be set; createEditorView relies on this check before it dereferences record.
    return record != nullptr && record->editorViewRef != nullptr && record->editorViewInterface != nullptr;
}

std::unique_ptr<EditorView> PlugInExtensionInstanceHandle::createEditorView() const
{
    if (! hasEditorView())
        return {};

    return std::make_unique<EditorView> (record->editorViewRef, record->editorViewInterface);
}
}
