/*
 * Adapts a juce::AudioProcessor to the component interface: createComponentInstance builds an
 * ExportedInstance, which owns the processor and hands out ExportedView objects wrapping its
 * editor. Nearly every processor call goes through ModuleMessageThread::call, which runs the work
 * on one shared message thread and blocks until it is done. The exceptions are render and the
 * bus-count and latency getters, which call the processor directly. That thread is
 * reference-counted: each instance and each ModuleMessageThreadUser acquires it when made and
 * releases it after its last message-thread work, and the last release stops and joins it. render
 * works only in buffers sized by initialise and passes the host's timeline to the processor
 * through TimelinePlayHead.
 */
#include "ComponentExport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::au
{
namespace
{
//==============================================================================
// The module's message thread: started by the first instance, stopped by the last. The module's
// copy of the framework makes the thread that first asks for the message manager its message
// thread; the last release joins it and tears the framework's singletons down.
class ModuleMessageThread
{
public:
    // Never destroyed: a process that exits while an instance lives (an X error, exit() from a
    // host) must not meet a joinable thread in a static destructor.
    static ModuleMessageThread& get()
    {
        static auto* instance = new ModuleMessageThread();
        return *instance;
    }

    void acquire()
    {
        const std::lock_guard<std::mutex> lock (mutex);

        // The post-increment tests the old count, so only the call that finds zero users starts
        // the framework and the thread. Every later call just counts itself.
        if (users++ > 0)
            return;

        // The framework's own users (an ARA document controller holds one) count together with
        // ours: the framework goes down with the last of them.
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();

        juce::WaitableEvent started;
        // Capturing the event by reference is sound because acquire waits for it below. The mutex
        // stays held until the new thread has become the message thread, so a concurrent acquire
        // or call cannot see a half-started thread.
        thread = std::thread ([&started]
        {
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
            started.signal();
            juce::MessageManager::getInstance()->runDispatchLoop();
        });
        started.wait();
    }

    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);

        // A release without a matching acquire leaves the count at zero instead of going negative.
        // Only the call that takes the count from one to zero shuts down.
        if (users == 0 || --users > 0)
            return;

        // The loop is stopped from its own thread, and the framework's singletons are torn down
        // here after the join: a thread that posts a message still touches the queue for a moment
        // after the message thread may already have run it.
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        // Joining the message thread from itself would never return, so the last release must come
        // from another thread, as the header demands of ModuleMessageThreadUser.
        thread.join();

        // With the dispatch thread gone, the releasing thread takes over as message thread, so the
        // initialiser's teardown below runs on what the framework sees as its message thread.
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        initialiser.reset();
    }

    void call (const std::function<void()>& function)
    {
        // When the caller is already the message thread, waiting for a posted message would block
        // the very loop that must run it. The function therefore runs inline.
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            function();
            return;
        }

        juce::WaitableEvent done;
        // Both captures are references, which stays sound because done.wait() keeps this frame
        // alive until the function has finished.
        juce::MessageManager::callAsync ([&function, &done]
        {
            function();
            done.signal();
        });
        done.wait();
    }

private:
    // Guards users, thread and initialiser in acquire and release; call does not take it.
    std::mutex mutex;
    int users = 0;
    std::thread thread;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

//==============================================================================
// The timeline of the current render call, handed to the processor as its play head. Written and
// read on the audio thread within one render call.
class TimelinePlayHead final : public juce::AudioPlayHead
{
public:
    // Builds the position fresh on each query from the timeline copied in by render. For example,
    // samplePosition 96000 at sampleRate 48000 without host seconds gives 2.0 s, and with tempo
    // 120 and no host ppq this becomes ppqPosition 4.0.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;

        if (timeline.hasSamplePosition)
            info.setTimeInSamples (timeline.samplePosition);
        // Host seconds win over the derived value. The sampleRate > 0 check skips the division
        // until initialise has set a rate.
        if (timeline.hasSecondsPosition)
            info.setTimeInSeconds (timeline.secondsPosition);
        else if (timeline.hasSamplePosition && sampleRate > 0)
            info.setTimeInSeconds ((double) timeline.samplePosition / sampleRate);

        if (timeline.hasTempo)
        {
            info.setBpm (timeline.tempo);

            // Without the host's own position, the best guess is a constant tempo from the start.
            if (! timeline.hasPpqPosition && info.getTimeInSeconds().hasValue())
                info.setPpqPosition (*info.getTimeInSeconds() * timeline.tempo / 60.0);
        }

        // Coming after the tempo block, the host's own quarter-note position replaces any guessed
        // value.
        if (timeline.hasPpqPosition)
            info.setPpqPosition (timeline.ppqPosition);

        if (timeline.hasTimeSignature)
            info.setTimeSignature (TimeSignature { timeline.numerator, timeline.denominator });

        info.setIsPlaying (timeline.playing);
        return info;
    }

    // Copied whole from the render argument at each block; the processor reads it through
    // getPosition during processBlock on the same thread.
    TimelineInfo timeline;
    double sampleRate = 0;
};

//==============================================================================
class ExportedView final : public ComponentView, private juce::ComponentListener
{
public:
    // Registers for the editor's move and resize notices so that resizes the editor makes itself
    // reach the host's ViewListener.
    ExportedView (juce::AudioProcessor& p, juce::AudioProcessorEditor* e) : processor (p), editor (e)
    {
        editor->addComponentListener (this);
    }

    // The listener is removed before the editor is deleted, and editorBeingDeleted clears the
    // processor's active editor so createView can make a new view afterwards. delete this is safe
    // after call because call has waited for the editor's teardown.
    void destroy() override
    {
        ModuleMessageThread::get().call ([this]
        {
            editor->removeComponentListener (this);
            processor.editorBeingDeleted (editor.get());
            editor.reset();
        });
        delete this;
    }

    bool attach (std::uint64_t parentWindow) override
    {
        bool attached = false;
        ModuleMessageThread::get().call ([&]
        {
            // A zero window id gives false without touching the editor.
            if (parentWindow == 0)
                return;

            editor->setOpaque (true);
            // The 64-bit window id from the host is turned into the native parent handle that
            // addToDesktop embeds the editor's window into.
            editor->addToDesktop (0, reinterpret_cast<void*> (static_cast<std::uintptr_t> (parentWindow)));
            editor->setVisible (true);
            attached = editor->isOnDesktop();
        });
        return attached;
    }

    void getSize (int& width, int& height) override
    {
        ModuleMessageThread::get().call ([&]
        {
            width = editor->getWidth();
            height = editor->getHeight();
        });
    }

    void setSize (int width, int height) override
    {
        ModuleMessageThread::get().call ([&] { editor->setSize (width, height); });
    }

    void setListener (ViewListener* l) override
    {
        // Written on the message thread, the same thread as componentMovedOrResized, so once
        // setListener returns no resize notice can reach the previous listener.
        ModuleMessageThread::get().call ([&] { listener = l; });
    }

private:
    // Only size changes are reported; pure moves inside the host's window are not.
    void componentMovedOrResized (juce::Component& component, bool, bool wasResized) override
    {
        if (wasResized && listener != nullptr)
            listener->viewResized (component.getWidth(), component.getHeight());
    }

    juce::AudioProcessor& processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    ViewListener* listener = nullptr;
};

//==============================================================================
class ExportedInstance final : public ComponentInstance,
                               private juce::AudioProcessorListener
{
public:
    // Upper bound on either side's channel count in makeLayout.
    static constexpr std::int32_t maximumChannels = 32;

    explicit ExportedInstance (const ExportedComponent& e) : exported (e)
    {
        // Acquired before the first onMessageThread, because call needs a running message thread.
        // destroy releases it on every path, including the invalid-processor one.
        ModuleMessageThread::get().acquire();
        onMessageThread ([this]
        {
            if (exported.createProcessor != nullptr)
                processor.reset (exported.createProcessor());

            if (processor != nullptr)
            {
                processor->setPlayHead (&playHead);
                processor->addListener (this);
                // Channel counts are cached here and in setChannels so that render reads plain
                // ints instead of asking the processor on the audio thread.
                inputChannels = processor->getTotalNumInputChannels();
                outputChannels = processor->getTotalNumOutputChannels();
            }
        });
    }

    bool isValid() const noexcept { return processor != nullptr; }

    std::uint32_t getInterfaceVersion() const override { return interfaceVersion; }

    void destroy() override
    {
        onMessageThread ([this]
        {
            // releaseResources runs only when prepareToPlay has run. The processor is deleted on
            // the message thread, and the thread user is released only after that.
            if (initialised.load())
                processor->releaseResources();

            initialised = false;
            if (processor != nullptr)
                processor->removeListener (this);
            processor.reset();
        });
        ModuleMessageThread::get().release();
        delete this;
    }

    // Reports one bus when the processor has any input bus, however many it has; makeLayout
    // likewise shapes only bus 0.
    std::int32_t getInputBusCount() override { return processor->getBusCount (true) > 0 ? 1 : 0; }
    std::int32_t getOutputBusCount() override { return processor->getBusCount (false) > 0 ? 1 : 0; }

    bool supportsChannels (std::int32_t ins, std::int32_t outs) override
    {
        bool supported = false;
        // Uses the member layoutScratch as its working layout, which is only touched on the
        // message thread.
        onMessageThread ([&] { supported = makeLayout (ins, outs, layoutScratch) && processor->checkBusesLayoutSupported (layoutScratch); });
        return supported;
    }

    Status setChannels (std::int32_t ins, std::int32_t outs) override
    {
        // The layout cannot change while prepared; the host must uninitialise first.
        if (initialised.load())
            return statusFailed;

        Status result = statusBadValue;
        onMessageThread ([&]
        {
            juce::AudioProcessor::BusesLayout layout;

            if (makeLayout (ins, outs, layout) && processor->setBusesLayout (layout))
            {
                inputChannels = processor->getTotalNumInputChannels();
                outputChannels = processor->getTotalNumOutputChannels();
                result = statusOk;
            }
        });
        return result;
    }

    Status initialise (double sampleRate, std::uint32_t maximumFrames) override
    {
        // Accepts block sizes from 1 to 1 << 20 (1048576) frames; anything else, or a rate of zero
        // or below, is refused before the processor is touched.
        if (sampleRate <= 0 || maximumFrames == 0 || maximumFrames > (1u << 20))
            return statusBadValue;

        onMessageThread ([&]
        {
            // A second initialise without uninitialise releases the earlier preparation first, so
            // prepareToPlay never runs twice in a row unbalanced.
            if (initialised.load())
                processor->releaseResources();

            const int frames = (int) maximumFrames;
            // One buffer serves input and output in place, so it takes the wider of the two. For
            // example, 2 in and 6 out gives 6 channels, and at least 1 even when both are zero.
            buffer.setSize (juce::jmax (1, inputChannels, outputChannels), frames);
            // Reserves MIDI storage up front, in line with render's no-allocation rule.
            midi.ensureSize (1024);
            playHead.sampleRate = sampleRate;
            maxFrames = maximumFrames;
            processor->setRateAndBufferSizeDetails (sampleRate, frames);
            processor->prepareToPlay (sampleRate, frames);
            // Set last, so render, which checks this atomic first, only proceeds once the buffer,
            // the play head's rate and prepareToPlay are all in place.
            initialised = true;
        });
        return statusOk;
    }

    void uninitialise() override
    {
        onMessageThread ([this]
        {
            // The exchange makes a repeated uninitialise release the processor only once.
            if (initialised.exchange (false))
                processor->releaseResources();
        });
    }

    Status render (const TimelineInfo& timeline, const float* const* inputs, float* const* outputs,
                   std::uint32_t frames) override
    {
        if (! initialised.load())
            return statusNotInitialised;
        if (frames > maxFrames)
            return statusTooManyFrames;
        // An empty block returns before any buffer or processor work.
        if (frames == 0)
            return statusOk;

        const int n = (int) frames;
        // Wraps the preallocated channel pointers at the block's length, so no memory is allocated
        // on the audio thread.
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), n);

        for (int ch = 0; ch < block.getNumChannels(); ++ch)
        {
            // Copying the inputs into the internal buffer before any output is written is what
            // lets inputs and outputs alias. Channels with no host input are zeroed; for example,
            // with 1 input and 2 outputs, channel 1 starts silent.
            if (ch < inputChannels && inputs != nullptr && inputs[ch] != nullptr)
                std::memcpy (block.getWritePointer (ch), inputs[ch], sizeof (float) * frames);
            else
                block.clear (ch, 0, n);
        }

        playHead.timeline = timeline;
        processor->setNonRealtime (timeline.offline);
        midi.clear();

        // A suspended processor yields silence instead of being asked to process.
        if (processor->isSuspended())
            block.clear();
        else
            processor->processBlock (block, midi);

        // Only outputChannels channels are copied back; any wider internal channels used for
        // inputs stay internal.
        for (int ch = 0; ch < outputChannels; ++ch)
            if (outputs != nullptr && outputs[ch] != nullptr)
                std::memcpy (outputs[ch], block.getReadPointer (ch), sizeof (float) * frames);

        return statusOk;
    }

    Status getClassInfo (ClassInfoSink& sink) override
    {
        juce::MemoryBlock state;
        // The state is read on the message thread, but the sink is called afterwards on the
        // caller's thread with exactly one entry. An empty state gives an entry of size zero.
        onMessageThread ([&] { processor->getStateInformation (state); });
        sink.entry (stateKeyProcessor, state.getData(), state.getSize());
        return statusOk;
    }

    Status setClassInfo (const ClassInfoEntry* entries, std::size_t numEntries) override
    {
        for (std::size_t i = 0; entries != nullptr && i < numEntries; ++i)
        {
            // Entries under other keys are skipped, and only the first matching entry is applied.
            if (entries[i].key == nullptr || std::strcmp (entries[i].key, stateKeyProcessor) != 0)
                continue;

            // The size must fit the int that setStateInformation takes. Null data is refused only
            // when bytes are claimed, so a null, zero-size entry still goes through.
            if (entries[i].size > (std::size_t) std::numeric_limits<int>::max()
                || (entries[i].data == nullptr && entries[i].size > 0))
                return statusBadValue;

            onMessageThread ([&] { processor->setStateInformation (entries[i].data, (int) entries[i].size); });
            return statusOk;
        }

        // Also reached when no entries are given or none carries the processor's key.
        return statusBadValue;
    }

    // Set on the message thread, where the processor reports its state changes, so that clearing
    // them waits for a report in progress.
    void setHostCallbacks (HostCallbacks* callbacks) override
    {
        onMessageThread ([&] { hostCallbacks = callbacks; });
    }

    void setContextName (const char* utf8Name) override
    {
        juce::AudioProcessor::TrackProperties properties;
        // A null name becomes the empty string. The properties are built on the caller's thread
        // and applied on the message thread.
        properties.name = juce::String::fromUTF8 (utf8Name != nullptr ? utf8Name : "");
        onMessageThread ([&] { processor->updateTrackProperties (properties); });
    }

    std::int32_t getLatencySamples() override { return processor->getLatencySamples(); }

    double getTailSeconds() override
    {
        double tail = 0;
        onMessageThread ([&] { tail = processor->getTailLengthSeconds(); });
        return tail;
    }

    void getName (ByteSink& sink) override
    {
        juce::String name;
        onMessageThread ([&] { name = processor->getName(); });
        // Writes the UTF-8 bytes without a terminating zero; the length comes from
        // getNumBytesAsUTF8.
        sink.write (name.toRawUTF8(), name.getNumBytesAsUTF8());
    }

    Status getProperty (std::uint32_t propertyId, std::uint32_t scope, std::uint32_t element, void* data,
                        std::uint32_t* size) override
    {
        // Checked before any property id, so even unknown properties need a size pointer.
        if (size == nullptr)
            return statusBadSize;

        if (propertyId == propertyAraFactory)
        {
            if (exported.araFactory == nullptr)
                return statusUnknownProperty;
            // A buffer larger than the 16-byte record is accepted, and *size is then set back to
            // the record's size.
            if (data == nullptr || *size < sizeof (AraFactoryRecord) || scope != scopeGlobal || element != 0)
                return statusBadSize;

            AraFactoryRecord record;
            // The caller's record is read first because its magic number tells this property apart
            // from other uses of the id.
            std::memcpy (&record, data, sizeof (record));

            // Without the magic number the id is someone else's property.
            if (record.magic != araBindingMagic)
                return statusUnknownProperty;

            record.factory = exported.araFactory();
            std::memcpy (data, &record, sizeof (record));
            *size = sizeof (record);
            // The record is written back even when the factory is null; only the status reports
            // the failure.
            return record.factory != nullptr ? statusOk : statusFailed;
        }

        if (propertyId == propertyAraBinding)
        {
            if (exported.bindAra == nullptr)
                return statusUnknownProperty;
            // Unlike the factory property, the binding demands exactly the record's size. A wrong
            // magic number here is statusBadValue, not an unknown property.
            if (data == nullptr || *size != sizeof (AraBindingRecord) || scope != scopeGlobal || element != 0)
                return statusBadSize;

            AraBindingRecord record;
            std::memcpy (&record, data, sizeof (record));

            if (record.magic != araBindingMagic)
                return statusBadValue;

            // Goes through the same single-binding rule as the plain entry point, so either route
            // gets the same extension for the same reference.
            record.extensionInstance = bindToDocumentController (record.documentControllerRef,
                                                                 record.knownRoles, record.assignedRoles);
            std::uint32_t answerSize = sizeof (AraBindingRecord);
            Status status = statusOk;

            // May rewrite the record, the reported size and the status after the binding has
            // already happened.
            if (exported.alterBindingAnswer != nullptr)
                exported.alterBindingAnswer (record, answerSize, status);

            std::memcpy (data, &record, sizeof (record));
            *size = answerSize;
            return status;
        }

        if (exported.ownProperty != nullptr)
        {
            Status status = statusUnknownProperty;
            onMessageThread ([&] { status = exported.ownProperty (*processor, propertyId, scope, element, data, size); });
            return status;
        }

        return statusUnknownProperty;
    }

    const ARA::ARAPlugInExtensionInstance* bindToDocumentController (ARA::ARADocumentControllerRef documentControllerRef,
                                                                    ARA::ARAPlugInInstanceRoleFlags knownRoles,
                                                                    ARA::ARAPlugInInstanceRoleFlags assignedRoles) override
    {
        if (exported.bindAra == nullptr || documentControllerRef == nullptr)
            return nullptr;

        const ARA::ARAPlugInExtensionInstance* extension = nullptr;
        onMessageThread ([&]
        {
            // An ARA plug-in instance binds once. A host that retries through another route after
            // rejecting the first answer gets the same extension instance.
            if (boundRef != nullptr)
            {
                // A repeat with the bound reference gets the stored extension again without
                // calling bindAra; any other reference gets null.
                extension = documentControllerRef == boundRef ? boundExtension : nullptr;
                return;
            }

            extension = exported.bindAra (*processor, documentControllerRef, knownRoles, assignedRoles);

            // A refused binding stores nothing, so a later attempt, even with another reference,
            // can still bind.
            if (extension != nullptr)
            {
                boundRef = documentControllerRef;
                boundExtension = extension;
            }
        });
        return extension;
    }

    bool hasView() override
    {
        bool result = false;
        onMessageThread ([&] { result = processor->hasEditor(); });
        return result;
    }

    ComponentView* createView() override
    {
        ComponentView* view = nullptr;
        onMessageThread ([&]
        {
            // One view at a time: the processor hands its one active editor out again, and a second
            // view would own (and delete) the same editor.
            if (processor->getActiveEditor() != nullptr)
                return;

            // createEditorIfNeeded yields null for a processor without an editor, leaving view
            // null.
            if (auto* editor = processor->createEditorIfNeeded())
                view = new ExportedView (*processor, editor);
        });
        return view;
    }

private:
    static void onMessageThread (const std::function<void()>& function) { ModuleMessageThread::get().call (function); }

    // juce::AudioProcessorListener: only a change of the state outside the parameters goes to the
    // host (latency is read by the host itself).
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (! details.nonParameterStateChanged)
            return;
        // The processor reports from its message thread; a report from another thread of its own
        // waits there like every other call into the processor's message-thread side.
        onMessageThread ([this]
        {
            // Read on the message thread, like setHostCallbacks writes it, so clearing the
            // callbacks waits out a report already running here.
            if (hostCallbacks != nullptr)
                hostCallbacks->stateChanged();
        });
    }

    bool makeLayout (std::int32_t ins, std::int32_t outs, juce::AudioProcessor::BusesLayout& layout) const
    {
        // Mono and stereo by name. A bus wider than stereo only in the width that the processor
        // made it with: a host asking any processor for six channels gets no guessed layout.
        auto setFor = [] (std::int32_t channels) -> juce::AudioChannelSet
        {
            if (channels == 0) return juce::AudioChannelSet::disabled();
            if (channels == 1) return juce::AudioChannelSet::mono();
            if (channels == 2) return juce::AudioChannelSet::stereo();
            return juce::AudioChannelSet::discreteChannels (channels);
        };
        auto widthAllowed = [this] (bool isInput, std::int32_t channels)
        {
            if (channels <= 2)
                return true;
            const auto* bus = processor->getBus (isInput, 0);
            return bus != nullptr && bus->getDefaultLayout().size() == channels;
        };

        // Inputs may be 0 to 32 channels and outputs 1 to 32. Above stereo, the count must equal
        // bus 0's default width; for example, outs 6 on a processor whose output bus was made
        // stereo is refused.
        if (ins < 0 || ins > maximumChannels || outs < 1 || outs > maximumChannels
            || ! widthAllowed (true, ins) || ! widthAllowed (false, outs))
            return false;

        // Starting from the current layout keeps the processor's bus count. Every bus is disabled,
        // and then only bus 0 on each side is given the asked-for width.
        layout = processor->getBusesLayout();

        // A processor without input buses can only be offered zero inputs; with ins 0 and an input
        // bus, that bus is disabled.
        if (layout.inputBuses.isEmpty() && ins > 0)
            return false;
        if (layout.outputBuses.isEmpty())
            return false;

        for (auto& bus : layout.inputBuses)
            bus = juce::AudioChannelSet::disabled();
        for (auto& bus : layout.outputBuses)
            bus = juce::AudioChannelSet::disabled();

        if (! layout.inputBuses.isEmpty())
            layout.inputBuses.getReference (0) = setFor (ins);
        layout.outputBuses.getReference (0) = setFor (outs);
        return true;
    }

    ExportedComponent exported;
    std::unique_ptr<juce::AudioProcessor> processor;
    TimelinePlayHead playHead;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    // Scratch layout for supportsChannels, kept as a member and written only on the message
    // thread.
    juce::AudioProcessor::BusesLayout layoutScratch;
    std::atomic<bool> initialised { false };
    HostCallbacks* hostCallbacks = nullptr; // message thread
    ARA::ARADocumentControllerRef boundRef = nullptr;                 // message thread
    const ARA::ARAPlugInExtensionInstance* boundExtension = nullptr; // message thread
    // The block length given to initialise; render refuses longer blocks, since buffer holds only
    // this many frames.
    std::uint32_t maxFrames = 0;
    int inputChannels = 0;
    int outputChannels = 0;
};
}

ComponentInstance* createComponentInstance (const ComponentDescription* description,
                                            std::uint32_t hostInterfaceVersion,
                                            const ExportedComponent& exported)
{
    juce::ignoreUnused (description);

    // A version mismatch or a missing processor factory is refused before the message thread is
    // started.
    if (hostInterfaceVersion != interfaceVersion || exported.createProcessor == nullptr)
        return nullptr;

    auto* instance = new ExportedInstance (exported);

    if (! instance->isValid())
    {
        // destroy, not delete, so that the thread user taken by the constructor is released.
        instance->destroy();
        return nullptr;
    }

    return instance;
}

void callOnModuleMessageThread (const std::function<void()>& function)
{
    ModuleMessageThread::get().call (function);
}

// Each object holds exactly one acquire for its lifetime and releases it in its destructor.
ModuleMessageThreadUser::ModuleMessageThreadUser() { ModuleMessageThread::get().acquire(); }
ModuleMessageThreadUser::~ModuleMessageThreadUser() { ModuleMessageThread::get().release(); }
}
