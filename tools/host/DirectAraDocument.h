#pragma once

// An ARA document of velk_host's own for a plug-in hosted directly: the host plays the part that the
// engine's slot plays for a wrapper (the same shared document, host controllers and binding), but
// with nothing of the slot around it: no render-ahead, no clip-volume envelope, no lanes. The
// plug-in then does the same ARA work as inside a wrapper (reading its audio sources through the
// host's audio access and rendering its playback regions) on the host's own audio thread, which
// makes it the fair measure of what the wrapper adds.

#include <SharedDocument.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::host
{
// One clip of the document: a file played from offset (seconds in the file) at start (seconds on
// the timeline) for duration seconds, unstretched.
struct AraClip
{
    juce::File file;
    double start = 0, offset = 0, duration = 0;
};

// Parses "START:OFFSET:DURATION:FILE" (seconds; the file last, so that it may hold colons).
bool parseAraClip (const juce::String& text, AraClip& clip);

class DirectAraDocument final : private durovizi::SharedDocument::Participant
{
public:
    DirectAraDocument() = default;
    // Detaches first when that has not happened; the instance must be gone by then.
    ~DirectAraDocument();

    // Makes the document, binds the instance to it as playback renderer (with the editor roles, as
    // a wrapper binds) and gives it one playback region per clip. Message thread, before the
    // instance is prepared. Returns the reason on failure, else an empty text.
    juce::String bind (juce::AudioPluginInstance& instance, const std::vector<AraClip>& clips);

    // Takes the regions out of the instance's renderers and out of the document. Before the bound
    // instance is destroyed (its renderers live in it), and after it has been released; the
    // document controller itself goes only with this object, after the instance.
    void detach();

    // Called when the plug-in reports changed content or document data (an edit of its own): for a
    // plug-in hosted with ARA, the report that its state changed. Message thread.
    std::function<void()> onDocumentChanged;

private:
    // The host's side of the document: 120 bpm in 4/4, no archives of its own.
    MusicalInfo getMusicalInfo() override { return {}; }
    void sharedDocumentDataChanged() override
    {
        if (onDocumentChanged != nullptr)
            onDocumentChanged();
    }
    void sharedAnalysisCompleted() override {}
    bool hasModificationFor (const juce::String&) override { return false; }
    juce::MemoryBlock storeModification (const juce::String&) override { return {}; }
    void restoreModification (const juce::String&, juce::MemoryBlock&) override {}

    std::shared_ptr<durovizi::SharedDocument> document;
    std::unique_ptr<juce::ARAHostModel::RegionSequence> sequence;
    std::unique_ptr<juce::ARAHostModel::PlaybackRendererInterface> renderer;
    std::unique_ptr<juce::ARAHostModel::EditorRendererInterface> editorRenderer;
    std::vector<std::string> modificationIds;   // ARA points at their characters
    std::vector<std::unique_ptr<juce::ARAHostModel::AudioModification>> modifications;
    std::vector<std::unique_ptr<juce::ARAHostModel::PlaybackRegion>> regions;

    JUCE_DECLARE_NON_COPYABLE (DirectAraDocument)
};
}
