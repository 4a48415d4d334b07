#include "AraSlot.h"

#include "AraBinding.h"
#include "AudioUnitHosting.h"
#include "FastClock.h"

#include <cmath>
#include <functional>
#include <thread>

namespace durovizi
{
namespace
{
// All three ARA instance roles: playback renderer (1), editor renderer (2), editor view (4).
constexpr int allRoles = ARA::kARAPlaybackRendererRole | ARA::kARAEditorRendererRole | ARA::kARAEditorViewRole;
static_assert (allRoles == 7);

// The switch file below the user's home folder that turns the render-ahead off.
const juce::String switchFileName = "Library/Logs/Velk/sin-anticipado";

ARA::ARARegionSequenceProperties regionSequenceProperties (const std::string& name, int orderIndex, SharedDocument& document)
{
    auto properties = juce::ARAHostModel::RegionSequence::getEmptyProperties();
    properties.name = name.c_str();
    properties.orderIndex = orderIndex;
    properties.musicalContextRef = document.musicalContext->getPluginRef();
    properties.color = nullptr;
    return properties;
}

template <typename Renderer>
bool isValid (const std::unique_ptr<Renderer>& renderer)
{
    return renderer != nullptr && renderer->isValid();
}

template <typename T>
void raiseTo (std::atomic<T>& value, T candidate)
{
    auto current = value.load (std::memory_order_relaxed);
    while (candidate > current && ! value.compare_exchange_weak (current, candidate, std::memory_order_relaxed))
    {
    }
}

// A hash of the calling thread's id; 0 is kept for "none".
std::uint64_t currentThreadHash()
{
    // Hashed once per thread: the hash of a thread id costs as much as a steady block's statistics.
    static thread_local const std::uint64_t hash = []
    {
        const auto h = (std::uint64_t) std::hash<std::thread::id>{}(std::this_thread::get_id());
        return h != 0 ? h : 1;
    }();
    return hash;
}

// What process plays by without a host position: nothing set but a 4/4 time signature.
const juce::AudioPlayHead::PositionInfo defaultPosition = []
{
    juce::AudioPlayHead::PositionInfo p;
    p.setTimeSignature (juce::AudioPlayHead::TimeSignature {});
    return p;
}();

juce::String level (float peak)
{
    const auto db = peak > 0.0f ? juce::jmax (20.0 * std::log10 ((double) peak), -150.0) : -150.0;
    return juce::String (db, 1);
}

juce::String yesNo (bool value) { return value ? "si" : "no"; }

// The framework's copy of a block hands an empty block's null data to memcpy; an empty plug-in
// state is an ordinary value here (a plug-in that keeps nothing).
void copyBytes (const juce::MemoryBlock& source, juce::MemoryBlock& destination)
{
    if (source.isEmpty())
        destination.reset();
    else
        destination.replaceAll (source.getData(), source.getSize());
}
}

//==============================================================================
AraSlot::AraSlot (const juce::PluginDescription& pluginDescription, Callbacks slotCallbacks)
    : description (pluginDescription),
      callbacks (std::move (slotCallbacks)),
      slotId (juce::Uuid().toString().substring (0, 8)),
      renderAhead ([this] (juce::AudioBuffer<float>& output, long long timelineSample, juce::AudioPlayHead* playHead, bool wait)
                   { return renderBlock (output, timelineSample, playHead, wait); })
{
    // The "AudioUnit" format of our Audio Unit layer stands in for the framework's default formats,
    // which on this platform would offer no Audio Units at all.
    velk::au::addDefaultFormats (pluginFormats);

    juce::WeakReference<AraSlot> weakSlot (this);
    pluginFormats.createPluginInstanceAsync (description, 44100.0, 512,
                                             [weakSlot] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
                                             {
                                                 // A slot that went away meanwhile leaves the instance to die here.
                                                 if (auto* slot = weakSlot.get())
                                                     slot->pluginCreated (std::move (instance), error);
                                             });
}

AraSlot::~AraSlot()
{
    stopTimer();
    release(); // the worker stops and every lane is unprepared before the regions go

    if (document != nullptr)
    {
        {
            // The framework's renderer registries must lose every region before they go, and the
            // lanes are unprepared now, as adding and removing regions requires.
            SharedDocument::EditGuard guard (*document);

            for (auto& entry : regionEntries)
                removeRegion (*entry.second);

            regionEntries.clear();
            sourceEntries.clear();
            regionSequence.reset();
        }

        document->removeParticipant (this);
    }

    editorView.reset();
    editorRenderer.reset();

    for (auto& lane : lanes)
    {
        lane.playbackRenderer.reset();
        lane.instance.reset();
    }

    document.reset();
    masterReference.clear();
}

//==============================================================================
void AraSlot::pluginCreated (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
{
    if (instance == nullptr)
    {
        fail ("Could not load " + description.name + ": " + error);
        return;
    }

    log ("Plugin creado: " + description.name + " (" + description.fileOrIdentifier + ")");
    lanes[0].instance = std::move (instance);
    configureBuses (*lanes[0].instance);

    // Another engine instance of this wrapper already made the document: its factory serves.
    if (auto existing = SharedDocument::find (description.fileOrIdentifier))
    {
        joinDocument (std::move (existing));
        return;
    }

    juce::WeakReference<AraSlot> weakSlot (this);
    juce::createARAFactoryAsync (*lanes[0].instance, [weakSlot] (juce::ARAFactoryWrapper factory)
                                 {
                                     if (auto* slot = weakSlot.get())
                                         slot->factoryCreated (std::move (factory));
                                 });
}

void AraSlot::configureBuses (juce::AudioPluginInstance& instance)
{
    instance.enableAllBuses();

    auto layout = instance.getBusesLayout();
    for (auto& bus : layout.inputBuses)
        bus = juce::AudioChannelSet::stereo();
    for (auto& bus : layout.outputBuses)
        bus = juce::AudioChannelSet::stereo();

    if (instance.setBusesLayout (layout))
        return;

    layout = instance.getBusesLayout();
    for (auto& bus : layout.inputBuses)
        bus = juce::AudioChannelSet::mono();
    for (auto& bus : layout.outputBuses)
        bus = juce::AudioChannelSet::mono();

    instance.setBusesLayout (layout);
}

void AraSlot::factoryCreated (juce::ARAFactoryWrapper factory)
{
    if (factory.get() == nullptr)
    {
        fail (description.name + " does not support ARA.");
        return;
    }

    auto created = SharedDocument::create (description.fileOrIdentifier, std::move (factory));

    if (created == nullptr)
    {
        fail ("Could not create the ARA document for " + description.name + ".");
        return;
    }

    joinDocument (std::move (created));
}

void AraSlot::joinDocument (std::shared_ptr<SharedDocument> sharedDocument)
{
    document = std::move (sharedDocument);
    document->addParticipant (this);

    auto& controller = document->controller->getDocumentController();

    {
        SharedDocument::EditGuard guard (*document);
        regionSequence = std::make_unique<juce::ARAHostModel::RegionSequence> (reinterpret_cast<ARA::ARARegionSequenceHostRef> (this),
                                                                              controller,
                                                                              regionSequenceProperties (trackNameUtf8, trackIndex, *document));
    }

    auto& lane = lanes[0];

    if (const auto* extension = bindAudioUnitToDocument (*lane.instance, controller.getRef(), allRoles, allRoles))
    {
        const juce::ARAHostModel::PlugInExtensionInstance bound (extension);
        lane.playbackRenderer = std::make_unique<juce::ARAHostModel::PlaybackRendererInterface> (bound.getPlaybackRendererInterface());
        editorRenderer = std::make_unique<juce::ARAHostModel::EditorRendererInterface> (bound.getEditorRendererInterface());

        if (extension->editorViewRef != nullptr && extension->editorViewInterface != nullptr)
            editorView = std::make_unique<ARA::Host::EditorView> (extension);

        log ("Binding AU propio: reproduccion=" + yesNo (isValid (lane.playbackRenderer))
             + ", editor=" + yesNo (isValid (editorRenderer))
             + ", vista de editor=" + yesNo (editorView != nullptr));
    }
    else
    {
        // The framework's binding reaches the same plug-in through ARA's plain entry point, which
        // hands out no editor view.
        const auto bound = document->controller->bindDocumentToPluginInstance (*lane.instance, allRoles, allRoles);

        if (bound.isValid())
        {
            lane.playbackRenderer = std::make_unique<juce::ARAHostModel::PlaybackRendererInterface> (bound.getPlaybackRendererInterface());
            editorRenderer = std::make_unique<juce::ARAHostModel::EditorRendererInterface> (bound.getEditorRendererInterface());
        }

        log ("Binding AU propio fallo; se uso el de JUCE (sin vista de editor)");
    }

    if (! isValid (lane.playbackRenderer))
    {
        fail (description.name + " did not accept the ARA playback role.");
        return;
    }

    if (! pendingPluginState.isEmpty())
    {
        lane.instance->setStateInformation (pendingPluginState.getData(), (int) pendingPluginState.getSize());
        pendingPluginState.reset();
    }

    status = ready;
    startTimerHz (10);
    restorePendingArchives();

    if (updateClipRegions())
        showClipsInEditor();

    renderAhead.resync.exchange (true);

    if (prepared)
        prepareLane (lane);

    if (callbacks.statusChanged != nullptr)
        callbacks.statusChanged();
}

void AraSlot::fail (const juce::String& message)
{
    log ("ERROR: " + message);
    status = failed;
    statusMessage = message;

    if (callbacks.statusChanged != nullptr)
        callbacks.statusChanged();
}

//==============================================================================
void AraSlot::setTrackInfo (const juce::String& name, int index)
{
    const auto effectiveName = name.isEmpty() ? juce::String ("Track") : name;

    if (effectiveName == trackName && index == trackIndex)
        return;

    trackName = effectiveName;
    trackIndex = index;
    trackNameUtf8 = trackName.toStdString();

    if (regionSequence != nullptr)
    {
        SharedDocument::EditGuard guard (*document);
        regionSequence->update (regionSequenceProperties (trackNameUtf8, trackIndex, *document));
    }
}

void AraSlot::musicalInfoChanged()
{
    if (status != ready)
        return;

    document->musicalInfoChanged();
    renderAhead.resync.exchange (true);
}

juce::AudioProcessorEditor* AraSlot::createPluginEditor()
{
    auto* instance = lanes[0].instance.get();

    if (status != ready || instance == nullptr || ! instance->hasEditor())
        return nullptr;

    auto* editor = instance->createEditorIfNeeded();
    log ("Ventana del plugin creada con " + juce::String ((int) regionEntries.size()) + " region(es)");
    showClipsInEditor();
    return editor;
}

void AraSlot::getPluginState (juce::MemoryBlock& destination)
{
    if (status == ready)
        lanes[0].instance->getStateInformation (destination);
    else
        copyBytes (pendingPluginState, destination);
}

void AraSlot::setPluginState (const juce::MemoryBlock& state)
{
    if (status != ready)
    {
        copyBytes (state, pendingPluginState);
        return;
    }

    for (auto& lane : lanes)
        if (lane.instance != nullptr)
            lane.instance->setStateInformation (state.getData(), (int) state.getSize());
}

//==============================================================================
void AraSlot::prepare (double newSampleRate, int hostBlockSize)
{
    sampleRate = newSampleRate;
    blockSize = juce::jmax (512, hostBlockSize);
    prepared = true;

    if (status == ready)
        for (auto& lane : lanes)
            if (lane.instance != nullptr)
                prepareLane (lane);

    directRender = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (switchFileName).existsAsFile();

    if (directRender)
    {
        log ("Render anticipado DESACTIVADO (archivo sin-anticipado): calculo directo como antes");
        return;
    }

    renderAhead.prepare (sampleRate, blockSize, 2);
}

void AraSlot::prepareLane (Lane& lane)
{
    const juce::SpinLock::ScopedLockType lock (renderLock);
    auto& instance = *lane.instance;

    if (lane.prepared)
        instance.releaseResources();

    instance.setRateAndBufferSizeDetails (sampleRate, blockSize);
    instance.prepareToPlay (sampleRate, blockSize);

    const auto channels = juce::jmax (2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    if (lane.workBuffer.getNumChannels() != channels || lane.workBuffer.getNumSamples() != blockSize)
        lane.workBuffer.setSize (channels, blockSize);

    lane.clipVolume.prepare (sampleRate);
    emptyMidi.ensureSize (256);
    lane.prepared = true;
}

void AraSlot::release()
{
    prepared = false;
    renderAhead.release();

    const juce::SpinLock::ScopedLockType lock (renderLock);

    for (auto& lane : lanes)
    {
        if (lane.prepared && lane.instance != nullptr)
            lane.instance->releaseResources();
        lane.prepared = false;
    }
}

AraSlot::ScopedDeactivate::ScopedDeactivate (AraSlot& slotToDeactivate)
    : slot (slotToDeactivate), lock (slotToDeactivate.renderLock)
{
    lock.enter();

    for (auto& lane : slot.lanes)
        if (lane.prepared && lane.instance != nullptr)
            lane.instance->releaseResources();
}

AraSlot::ScopedDeactivate::~ScopedDeactivate()
{
    for (auto& lane : slot.lanes)
        if (lane.prepared && lane.instance != nullptr)
            lane.instance->prepareToPlay (slot.sampleRate, slot.blockSize);

    lock.exit();
}

int AraSlot::getLatencySamples() const
{
    return lanes[0].instance != nullptr ? lanes[0].instance->getLatencySamples() : 0;
}

//==============================================================================
void AraSlot::process (juce::AudioBuffer<float>& buffer, juce::AudioPlayHead* playHead, bool nonRealtime)
{
    const auto numSamples = buffer.getNumSamples();
    // The counter clock, not the framework's: two readings of the system clock cost more than the
    // ring copy that a steady block is.
    const auto startMs = velk::sync::FastClock::nowMs();
    auto& insideProcess = AudioThreadStats::insideProcessFlag();
    insideProcess = true;

    // The host's position, or the framework's default one in 4/4; taken once, not copied again.
    const auto hostPosition = playHead != nullptr ? playHead->getPosition()
                                                  : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    const auto& position = hostPosition.hasValue() ? *hostPosition : defaultPosition;

    // Counters only: relaxed order is enough, and a plain store costs no locked instruction.
    constexpr auto relaxed = std::memory_order_relaxed;

    if (activeCalls.fetch_add (1, relaxed) > 0)
        overlappingCalls.fetch_add (1, relaxed);

    if (position.getIsPlaying())
        playingCalls.fetch_add (1, relaxed);
    else
        stoppedCalls.fetch_add (1, relaxed);

    // The first two calling threads of a tick are kept; calls from any further one are counted.
    const auto thread = currentThreadHash();
    std::uint64_t none = 0;
    if (firstThread.load (relaxed) == thread || firstThread.compare_exchange_strong (none, thread, relaxed))
    {
    }
    else if (secondThread.load (relaxed) != thread)
    {
        none = 0;
        if (! secondThread.compare_exchange_strong (none, thread, relaxed))
            otherThreadCalls.fetch_add (1, relaxed);
    }

    if (directRender)
    {
        buffer.clear();
        renderBlock (buffer, position.getTimeInSamples().orFallback (0), playHead, nonRealtime);
    }
    else
    {
        renderAhead.process (buffer, position, playHead, nonRealtime, startMs);
    }

    activeCalls.fetch_sub (1, relaxed);

    const auto elapsedMs = velk::sync::FastClock::nowMs() - startMs;

    if (sampleRate > 0)
    {
        const auto budgetMs = numSamples * 1000.0 / sampleRate;
        blockBudgetMs.store (budgetMs, relaxed);

        if (budgetMs > 0 && elapsedMs > 0.5 * budgetMs)
        {
            slowBlocks.fetch_add (1, relaxed);
            raiseTo (worstBlockMs, elapsedMs);
        }
    }
    else
    {
        blockBudgetMs.store (0.0, relaxed);
    }

    insideProcess = false;
}

bool AraSlot::renderBlock (juce::AudioBuffer<float>& output, long long timelineSample, juce::AudioPlayHead* playHead, bool wait)
{
    if (wait)
    {
        renderLock.enter();
    }
    else if (! renderLock.tryEnter())
    {
        ++busyBlocks;
        return false;
    }

    ++renderedBlocks;
    const auto numSamples = output.getNumSamples();

    // The plug-in may render silence for every renderer of the shared document while any slot of it
    // calls into the model: a block that overlapped such a call is reported as not rendered, so that
    // the render-ahead renders it again instead of keeping the silence.
    const auto* sharedDocument = document.get();
    const auto modelCalls = sharedDocument != nullptr ? sharedDocument->markModelCalls() : SharedDocument::ModelCallMark {};

    for (int index = 0; index < numLanes; ++index)
    {
        auto& lane = lanes[(size_t) index];

        if (! lane.prepared || numSamples > lane.workBuffer.getNumSamples())
        {
            ++skippedLanes;
            continue;
        }

        auto& instance = *lane.instance;
        instance.setPlayHead (playHead);

        // The plug-in plays its playback regions; its input is silence.
        const auto channels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
        juce::AudioBuffer<float> view (lane.workBuffer.getArrayOfWritePointers(), channels, numSamples);
        view.clear();
        emptyMidi.clear();
        instance.processBlock (view, emptyMidi);

        const auto peak = view.getMagnitude (0, numSamples);
        raiseTo (peakPlugin, peak);
        lane.clipVolume.process (view, timelineSample);
        // One factor over the whole block scales its peak exactly as it scales every sample
        // (rounding a product keeps the order of magnitudes), which spares the second scan.
        float factor = 0.0f;
        raiseTo (peakAfterVolume, lane.clipVolume.lastBlockHadOneFactor (factor) ? std::abs (factor) * peak
                                                                                 : view.getMagnitude (0, numSamples));

        // A mono plug-in feeds every output channel; output channels beyond the plug-in's take its
        // last one; plug-in channels beyond the output's are dropped. addFrom copies into a buffer
        // marked clear and adds nothing from one.
        const auto last = juce::jmax (1, instance.getTotalNumOutputChannels()) - 1;
        for (int channel = 0; channel < output.getNumChannels(); ++channel)
            output.addFrom (channel, 0, view, juce::jmin (channel, last), 0, numSamples);
    }

    renderLock.exit();
    return sharedDocument == nullptr || ! sharedDocument->renderOverlappedModelCall (modelCalls);
}

//==============================================================================
void AraSlot::timerCallback()
{
    // Analysis poll.
    bool becameAnalysed = false;
    for (auto& entry : sourceEntries)
    {
        if (! entry.second->analysed && isAnalysed (*entry.second))
        {
            entry.second->analysed = true;
            becameAnalysed = true;
        }
    }

    if (becameAnalysed)
    {
        log ("El plugin tiene listo el analisis de un audio (consultado)");
        showClipsInEditor();
        if (callbacks.analysisReady != nullptr)
            callbacks.analysisReady();
    }

    // Calls of the host in this tick.
    const auto second = secondThread.exchange (0);
    firstThread.exchange (0);
    const auto overlapping = overlappingCalls.exchange (0);
    const auto others = otherThreadCalls.exchange (0);
    const auto playing = playingCalls.exchange (0);
    const auto stopped = stoppedCalls.exchange (0);

    if (overlapping > 0 || second != 0)
        log ("Llamadas de Live: " + juce::String (playing) + " reproduciendo, " + juce::String (stopped) + " parado; "
             + (second != 0 ? "DOS hilos" : "un hilo") + (others > 0 ? " (y mas)" : "")
             + ", superpuestas: " + juce::String (overlapping));

    // Blocks that the host asked for faster than real time.
    const auto fast = renderAhead.fastBlocks.exchange (0);
    if (fast > 0)
    {
        const auto fastStopped = renderAhead.fastBlocksStopped.exchange (0);
        const auto timeouts = renderAhead.offlineTimeouts.exchange (0);
        const auto firstSample = renderAhead.firstFastSample.exchange (-1);
        const auto lastSample = renderAhead.lastFastSample.exchange (-1);
        const auto minBlock = renderAhead.minFastBlock.exchange (1073741824);
        const auto maxBlock = renderAhead.maxFastBlock.exchange (0);
        const auto firstSeconds = renderAhead.firstFastSeconds.exchange (-1.0);
        const auto lastSeconds = renderAhead.lastFastSeconds.exchange (-1.0);
        const auto firstPpq = renderAhead.firstFastPpq.exchange (-1.0);
        const auto lastPpq = renderAhead.lastFastPpq.exchange (-1.0);
        const auto rate = sampleRate > 0 ? sampleRate : 44100.0;

        log ("Fuera de tiempo real: " + juce::String (fast) + " bloques (" + juce::String (fastStopped)
             + " con el transporte PARADO), de " + juce::String ((double) firstSample / rate, 3) + " s a "
             + juce::String ((double) lastSample / rate, 3) + " s, bloques de " + juce::String (minBlock) + " a "
             + juce::String (maxBlock) + " muestras. Reloj de Live: segundos " + juce::String (firstSeconds, 3)
             + " -> " + juce::String (lastSeconds, 3) + ", tiempos musicales " + juce::String (firstPpq, 3)
             + " -> " + juce::String (lastPpq, 3));

        const auto rendered = renderedBlocks.exchange (0);
        const auto busy = busyBlocks.exchange (0);
        const auto skipped = skippedLanes.exchange (0);
        const auto plugin = peakPlugin.exchange (0.0f);
        const auto afterVolume = peakAfterVolume.exchange (0.0f);

        log ("  dentro del calculo: " + juce::String (rendered) + " bloques calculados, " + juce::String (busy)
             + " sin turno, " + juce::String (skipped) + " carriles salteados; nivel de salida " + level (plugin)
             + " dB, despues de la curva de volumen " + level (afterVolume) + " dB; anticipados usados en total "
             + juce::String (renderAhead.ringHits.load()) + ", esperas agotadas " + juce::String (timeouts));
    }

    // Blocks that the render-ahead left silent.
    const auto ringTimeouts = renderAhead.ringTimeouts.load();
    if (ringTimeouts != reportedSilentBlocks)
    {
        const auto ringHits = renderAhead.ringHits.load();
        log ("Render anticipado: " + juce::String (ringHits - reportedReadyBlocks) + " bloque(s) listos, "
             + juce::String (ringTimeouts - reportedSilentBlocks) + " en espera (silencio)");
        reportedSilentBlocks = ringTimeouts;
        reportedReadyBlocks = ringHits;
    }

    // Slow calls of the host's audio thread.
    const auto slow = slowBlocks.load();
    if (slow != reportedSlowBlocks)
    {
        log ("Hilo de audio: " + juce::String (slow - reportedSlowBlocks) + " bloque(s) lento(s), peor "
             + juce::String (worstBlockMs.load(), 2) + " ms de " + juce::String (blockBudgetMs.load(), 2) + " ms disponibles");
        reportedSlowBlocks = slow;
        worstBlockMs = 0.0;
    }

    // Archive refresh, more than a second after the first unrecorded change; the unsigned
    // difference stays right across the counter's wrap.
    if (archiveDirty && (std::uint32_t) (juce::Time::getMillisecondCounter() - archiveDirtySince) >= 1001u)
        refreshArchive();
}
}
