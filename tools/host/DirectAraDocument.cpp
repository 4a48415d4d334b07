/*
 * Builds velk_host's own ARA document for one directly hosted plug-in and parses the clips it
 * plays. bind runs the message loop until the plug-in's ARA factory arrives, creates a shared
 * document, binds the instance in all three roles, then builds one region sequence and, per clip,
 * an audio modification and a playback region handed to the renderers. detach undoes this under an
 * edit guard: regions leave the renderers before regions, modifications and sequence are
 * destroyed, and the renderer interfaces go last. The destructor detaches before leaving the
 * shared document as a participant.
 */
#include "DirectAraDocument.h"

#include <AraBinding.h>

#include <juce_events/juce_events.h>

namespace velk::host
{
bool parseAraClip (const juce::String& text, AraClip& clip)
{
    juce::StringArray parts;
    auto rest = text;
    // Exactly three fields are split off, so the rest, the file, may hold colons:
    // "1.5:0:2:a:b.wav" gives 1.5, 0 and 2, with rest "a:b.wav".
    for (int i = 0; i < 3; ++i)
    {
        if (! rest.contains (":"))
            return false;
        parts.add (rest.upToFirstOccurrenceOf (":", false, false));
        rest = rest.fromFirstOccurrenceOf (":", false, false);
    }

    // Only digits and dots pass, so signs and exponents are refused.
    for (const auto& number : parts)
        if (number.isEmpty() || ! number.containsOnly ("0123456789."))
            return false;

    clip.start = parts[0].getDoubleValue();
    clip.offset = parts[1].getDoubleValue();
    clip.duration = parts[2].getDoubleValue();
    // A relative path resolves from the working folder.
    clip.file = juce::File::getCurrentWorkingDirectory().getChildFile (rest);
    // The clip's fields are already written when this fails on an empty file or a zero duration.
    return rest.isNotEmpty() && clip.duration > 0;
}

DirectAraDocument::~DirectAraDocument()
{
    // Regions go while the document is still held; only then does this object leave it as a
    // participant.
    detach();
    if (document != nullptr)
        document->removeParticipant (this);
    document.reset();
}

void DirectAraDocument::detach()
{
    if (document == nullptr || sequence == nullptr)
        return;

    {
        // The renderers' registries lose every region before the regions go; the caller has
        // released the instance, as removing regions requires.
        durovizi::SharedDocument::EditGuard guard (*document);
        for (auto& region : regions)
        {
            // The editor renderer may be invalid when the plug-in did not take that role.
            if (renderer != nullptr && renderer->isValid())
                renderer->remove (*region);
            if (editorRenderer != nullptr && editorRenderer->isValid())
                editorRenderer->remove (*region);
        }
        // Regions refer to modifications and the sequence, so they are destroyed first.
        regions.clear();
        modifications.clear();
        sequence.reset();
    }

    renderer.reset();
    editorRenderer.reset();
}

juce::String DirectAraDocument::bind (juce::AudioPluginInstance& instance, const std::vector<AraClip>& clips)
{
    juce::ARAFactoryWrapper factory;
    bool done = false;
    // The callback captures locals by reference; the loop below keeps them alive by running the
    // message loop in 10 ms steps until it has run.
    juce::createARAFactoryAsync (instance, [&] (juce::ARAFactoryWrapper f)
                                 {
                                     factory = std::move (f);
                                     done = true;
                                 });
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    if (factory.get() == nullptr)
        return "the plug-in offers no ARA factory";

    document = durovizi::SharedDocument::create ("velk_host:" + instance.getName(), std::move (factory));
    if (document == nullptr)
        return "the plug-in made no ARA document controller";
    document->addParticipant (this);

    auto& controller = document->controller->getDocumentController();
    // The same roles are passed as known and as assigned.
    constexpr int allRoles = ARA::kARAPlaybackRendererRole | ARA::kARAEditorRendererRole | ARA::kARAEditorViewRole;
    const auto* extension = durovizi::bindAudioUnitToDocument (instance, controller.getRef(), allRoles, allRoles);
    if (extension == nullptr)
        return "the plug-in refused the ARA binding";

    const juce::ARAHostModel::PlugInExtensionInstance bound (extension);
    renderer = std::make_unique<juce::ARAHostModel::PlaybackRendererInterface> (bound.getPlaybackRendererInterface());
    editorRenderer = std::make_unique<juce::ARAHostModel::EditorRendererInterface> (bound.getEditorRendererInterface());
    if (! renderer->isValid())
        return "the plug-in did not take the playback role";

    durovizi::SharedDocument::EditGuard guard (*document);

    auto sequenceProperties = juce::ARAHostModel::RegionSequence::getEmptyProperties();
    sequenceProperties.name = "Track";
    sequenceProperties.orderIndex = 0;
    sequenceProperties.musicalContextRef = document->musicalContext->getPluginRef();
    sequenceProperties.color = nullptr;
    // Host refs: this object for the sequence, 1-based indices for modifications and regions.
    sequence = std::make_unique<juce::ARAHostModel::RegionSequence> (reinterpret_cast<ARA::ARARegionSequenceHostRef> (this),
                                                                    controller, sequenceProperties);

    // Reserving keeps the vector from reallocating while clips are added, since each
    // modification's properties point at a string's characters.
    modificationIds.reserve (clips.size());
    for (const auto& clip : clips)
    {
        const auto fingerprint = document->fingerprintFor (clip.file);
        auto* source = fingerprint.isNotEmpty() ? document->getOrCreateSource (clip.file, fingerprint) : nullptr;
        // An early return leaves what was built so far; detach and the destructor take it down.
        if (source == nullptr)
            return "cannot read the clip's file " + clip.file.getFullPathName();

        // One modification per clip: this document has no other track whose edits to keep apart.
        modificationIds.push_back (("mod:" + fingerprint + "@velk_host" + juce::String ((int) modifications.size())).toStdString());
        auto modificationProperties = juce::ARAHostModel::AudioModification::getEmptyProperties();
        modificationProperties.name = nullptr;
        modificationProperties.persistentID = modificationIds.back().c_str();
        modifications.push_back (std::make_unique<juce::ARAHostModel::AudioModification> (
            reinterpret_cast<ARA::ARAAudioModificationHostRef> (modifications.size() + 1), controller, *source->araSource,
            modificationProperties));

        // A 10 s source with offset 12 clamps to 10 and leaves duration 0; offset 3 with duration
        // 10 plays 7 s.
        const double sourceSeconds = (double) source->lengthInSamples / source->sampleRate;
        const double offset = juce::jlimit (0.0, sourceSeconds, clip.offset);
        const double duration = juce::jmin (clip.duration, sourceSeconds - offset);

        auto properties = juce::ARAHostModel::PlaybackRegion::getEmptyProperties();
        properties.transformationFlags = ARA::kARAPlaybackTransformationNoChanges;
        // Unstretched: the playback duration equals the modification duration.
        properties.startInModificationTime = offset;
        properties.durationInModificationTime = duration;
        properties.startInPlaybackTime = clip.start;
        properties.durationInPlaybackTime = duration;
        properties.musicalContextRef = document->musicalContext->getPluginRef();
        properties.regionSequenceRef = sequence->getPluginRef();
        properties.name = nullptr;
        properties.color = nullptr;
        regions.push_back (std::make_unique<juce::ARAHostModel::PlaybackRegion> (
            reinterpret_cast<ARA::ARAPlaybackRegionHostRef> (regions.size() + 1), controller, *modifications.back(), properties));

        renderer->add (*regions.back());
        if (editorRenderer->isValid())
            editorRenderer->add (*regions.back());
    }

    // An empty text tells the caller that binding succeeded.
    return {};
}
}
