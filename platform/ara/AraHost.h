#pragma once

// Host-side helpers over the plug-in boundary of AraInterface.h: the document controller that a host
// makes from a plug-in's factory, nesting edit guards, owning model objects and the roles of a bound
// plug-in instance. All of it is used on the host's message thread.

#include "AraInterface.h"

#include <memory>
#include <string>

namespace velk::ara::host
{
//==============================================================================
// A plug-in's factory with whatever keeps it alive (for a loaded module, the module itself: the
// shared pointer's deleter unloads it when the last wrapper goes).
class FactoryWrapper
{
public:
    FactoryWrapper() = default;
    explicit FactoryWrapper (std::shared_ptr<FactoryInterface> f) : factory (std::move (f)) {}
    // A factory that lives as long as `owner` (for example the loaded module that holds it).
    FactoryWrapper (FactoryInterface* f, std::shared_ptr<void> owner) : factory (std::move (owner), f) {}

    FactoryInterface* get() const noexcept { return factory.get(); }
    explicit operator bool() const noexcept { return factory != nullptr; }

private:
    std::shared_ptr<FactoryInterface> factory;
};

//==============================================================================
// The host's handle on a plug-in's document controller. Keeps the depth of nested edit guards.
class DocumentController
{
public:
    explicit DocumentController (DocumentControllerInterface& pluginController) noexcept : plugin (pluginController) {}
    DocumentController (const DocumentController&) = delete;
    DocumentController& operator= (const DocumentController&) = delete;

    DocumentControllerInterface& getInterface() noexcept { return plugin; }
    DocumentControllerRef getRef() noexcept { return plugin.getRef(); }

    void beginEditing() { plugin.beginEditing(); }
    void endEditing() { plugin.endEditing(); }
    void notifyModelUpdates() { plugin.notifyModelUpdates(); }

    bool storeObjectsToArchive (ArchiveWriterHostRef w, const StoreObjectsFilter* f) { return plugin.storeObjectsToArchive (w, f); }
    bool restoreObjectsFromArchive (ArchiveReaderHostRef r, const RestoreObjectsFilter* f) { return plugin.restoreObjectsFromArchive (r, f); }

    void updateMusicalContextContent (MusicalContextRef c, const ContentTimeRange* range, ContentUpdateScopes scopes)
    {
        plugin.updateMusicalContextContent (c, range, scopes);
    }

    bool isAudioSourceContentAvailable (AudioSourceRef s, ContentType t) { return plugin.isAudioSourceContentAvailable (s, t); }
    bool isAudioSourceContentAnalysisIncomplete (AudioSourceRef s, ContentType t) { return plugin.isAudioSourceContentAnalysisIncomplete (s, t); }
    ContentGrade getAudioSourceContentGrade (AudioSourceRef s, ContentType t) { return plugin.getAudioSourceContentGrade (s, t); }

    // Edit cycle nesting, used by EditGuard.
    void openEdit();
    void closeEdit();
    int getEditDepth() const noexcept { return editDepth; }

private:
    DocumentControllerInterface& plugin;
    int editDepth = 0;
};

// Scope of an edit. Guards nest: only the outermost one begins and ends the plug-in's edit cycle.
class EditGuard
{
public:
    explicit EditGuard (DocumentController& dc) : controller (dc) { controller.openEdit(); }
    ~EditGuard() { controller.closeEdit(); }
    EditGuard (const EditGuard&) = delete;
    EditGuard& operator= (const EditGuard&) = delete;

private:
    DocumentController& controller;
};

//==============================================================================
// The document controller made from a factory for a document name, owning the host's five
// controllers. Destruction ends the plug-in's controller before the host's controllers go.
class HostDocumentController
{
public:
    static std::unique_ptr<HostDocumentController> create (FactoryWrapper factory,
                                                           const std::string& documentName,
                                                           std::unique_ptr<AudioAccessControllerInterface> audioAccess,
                                                           std::unique_ptr<ArchivingControllerInterface> archiving,
                                                           std::unique_ptr<ContentAccessControllerInterface> contentAccess,
                                                           std::unique_ptr<ModelUpdateControllerInterface> modelUpdate,
                                                           std::unique_ptr<PlaybackControllerInterface> playback);
    ~HostDocumentController();

    DocumentController& getDocumentController() noexcept { return *controller; }
    FactoryInterface& getFactory() const noexcept { return *factory.get(); }

private:
    HostDocumentController() = default;

    FactoryWrapper factory;
    std::unique_ptr<AudioAccessControllerInterface> audioAccess;
    std::unique_ptr<ArchivingControllerInterface> archiving;
    std::unique_ptr<ContentAccessControllerInterface> contentAccess;
    std::unique_ptr<ModelUpdateControllerInterface> modelUpdate;
    std::unique_ptr<PlaybackControllerInterface> playback;
    std::unique_ptr<DocumentController> controller;
};

//==============================================================================
// Owning model objects: each creates its plug-in object on construction and destroys it on
// destruction. Creation, update and destruction belong inside an edit cycle (an EditGuard).
class MusicalContext
{
public:
    MusicalContext (DocumentController&, MusicalContextHostRef, const MusicalContextProperties&);
    ~MusicalContext();
    MusicalContext (const MusicalContext&) = delete;
    MusicalContext& operator= (const MusicalContext&) = delete;

    void update (const MusicalContextProperties&);
    MusicalContextRef getPluginRef() const noexcept { return ref; }
    MusicalContextHostRef getHostRef() const noexcept { return hostRef; }

private:
    DocumentController& dc;
    MusicalContextHostRef hostRef;
    MusicalContextRef ref;
};

class RegionSequence
{
public:
    RegionSequence (DocumentController&, RegionSequenceHostRef, const RegionSequenceProperties&);
    ~RegionSequence();
    RegionSequence (const RegionSequence&) = delete;
    RegionSequence& operator= (const RegionSequence&) = delete;

    void update (const RegionSequenceProperties&);
    RegionSequenceRef getPluginRef() const noexcept { return ref; }
    RegionSequenceHostRef getHostRef() const noexcept { return hostRef; }

private:
    DocumentController& dc;
    RegionSequenceHostRef hostRef;
    RegionSequenceRef ref;
};

class AudioSource
{
public:
    AudioSource (DocumentController&, AudioSourceHostRef, const AudioSourceProperties&);
    ~AudioSource();
    AudioSource (const AudioSource&) = delete;
    AudioSource& operator= (const AudioSource&) = delete;

    void update (const AudioSourceProperties&);
    void enableAudioSourceSamplesAccess (bool enable);
    AudioSourceRef getPluginRef() const noexcept { return ref; }
    AudioSourceHostRef getHostRef() const noexcept { return hostRef; }

private:
    DocumentController& dc;
    AudioSourceHostRef hostRef;
    AudioSourceRef ref;
};

class AudioModification
{
public:
    AudioModification (DocumentController&, AudioSource&, AudioModificationHostRef, const AudioModificationProperties&);
    ~AudioModification();
    AudioModification (const AudioModification&) = delete;
    AudioModification& operator= (const AudioModification&) = delete;

    void update (const AudioModificationProperties&);
    AudioModificationRef getPluginRef() const noexcept { return ref; }
    AudioModificationHostRef getHostRef() const noexcept { return hostRef; }

private:
    DocumentController& dc;
    AudioModificationHostRef hostRef;
    AudioModificationRef ref;
};

class PlaybackRegion
{
public:
    PlaybackRegion (DocumentController&, AudioModification&, PlaybackRegionHostRef, const PlaybackRegionProperties&);
    ~PlaybackRegion();
    PlaybackRegion (const PlaybackRegion&) = delete;
    PlaybackRegion& operator= (const PlaybackRegion&) = delete;

    void update (const PlaybackRegionProperties&);
    PlaybackRegionRef getPluginRef() const noexcept { return ref; }
    PlaybackRegionHostRef getHostRef() const noexcept { return hostRef; }

private:
    DocumentController& dc;
    PlaybackRegionHostRef hostRef;
    PlaybackRegionRef ref;
};

//==============================================================================
// The roles of a bound plug-in instance. A renderer is valid only when both its reference and its
// interface are set; calls on an invalid one do nothing.
class PlaybackRendererInterfaceHandle
{
public:
    PlaybackRendererInterfaceHandle() = default;
    PlaybackRendererInterfaceHandle (PlaybackRendererRef r, PlaybackRendererInterface* i) noexcept : ref (r), iface (i) {}

    bool isValid() const noexcept { return ref != nullptr && iface != nullptr; }
    void addPlaybackRegion (PlaybackRegionRef region) const { if (isValid()) iface->addPlaybackRegion (ref, region); }
    void removePlaybackRegion (PlaybackRegionRef region) const { if (isValid()) iface->removePlaybackRegion (ref, region); }

private:
    PlaybackRendererRef ref = nullptr;
    PlaybackRendererInterface* iface = nullptr;
};

class EditorRendererInterfaceHandle
{
public:
    EditorRendererInterfaceHandle() = default;
    EditorRendererInterfaceHandle (EditorRendererRef r, EditorRendererInterface* i) noexcept : ref (r), iface (i) {}

    bool isValid() const noexcept { return ref != nullptr && iface != nullptr; }
    void addPlaybackRegion (PlaybackRegionRef region) const { if (isValid()) iface->addPlaybackRegion (ref, region); }
    void removePlaybackRegion (PlaybackRegionRef region) const { if (isValid()) iface->removePlaybackRegion (ref, region); }
    void addRegionSequence (RegionSequenceRef s) const { if (isValid()) iface->addRegionSequence (ref, s); }
    void removeRegionSequence (RegionSequenceRef s) const { if (isValid()) iface->removeRegionSequence (ref, s); }

private:
    EditorRendererRef ref = nullptr;
    EditorRendererInterface* iface = nullptr;
};

class EditorView
{
public:
    EditorView (EditorViewRef r, EditorViewInterface* i) noexcept : ref (r), iface (i) {}
    EditorView (const EditorView&) = delete;
    EditorView& operator= (const EditorView&) = delete;

    bool isValid() const noexcept { return ref != nullptr && iface != nullptr; }
    void notifySelection (const ViewSelection& s) const { if (isValid()) iface->notifySelection (ref, s); }
    void notifyHideRegionSequences (size_t count, const RegionSequenceRef* s) const { if (isValid()) iface->notifyHideRegionSequences (ref, count, s); }

private:
    EditorViewRef ref;
    EditorViewInterface* iface;
};

// A plug-in instance's record of its roles after binding (null record: no role).
class PlugInExtensionInstanceHandle
{
public:
    PlugInExtensionInstanceHandle() = default;
    explicit PlugInExtensionInstanceHandle (const PlugInExtensionInstance* r) noexcept : record (r) {}

    bool isValid() const noexcept { return record != nullptr; }
    const PlugInExtensionInstance* get() const noexcept { return record; }

    PlaybackRendererInterfaceHandle getPlaybackRendererInterface() const noexcept;
    EditorRendererInterfaceHandle getEditorRendererInterface() const noexcept;
    bool hasEditorView() const noexcept;
    // A new editor view on the instance's view reference and interface, or null when it has none.
    std::unique_ptr<EditorView> createEditorView() const;

private:
    const PlugInExtensionInstance* record = nullptr;
};
}
