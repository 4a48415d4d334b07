// The reference ARA plug-in as a component: one executable with one factory function per variant.
// Every bundle of a variant carries its own copy of the executable and names its variant's factory
// function in its Info.plist.
//
// The processor is a plug-in made with the framework's ARA plug-in support. Unbound, it is a plain
// effect: the input passes with the state's gain. Bound to an ARA document controller, its output is
// what its playback renderer renders at the host's timeline position. Its state holds the gain, the
// context name that the host set last and edit lines ("edit <modification id or *> <gain> <0|1>",
// "*" naming every modification that the instance plays), which reach the document controller when
// the state is applied. Its model answers the query property of ReferenceQuery.h, and the module's
// query function answers for the instances that play a track.

#include <ComponentExport.h>
#include <ReferenceDocumentController.h>
#include <ReferenceQuery.h>
#include <SafeText.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{
using namespace velk::ara::reference;

// The variants of the processor (the ARA variants are document controller classes).
struct ProcessorOptions
{
    // stereo accepts a mono or a stereo main output, monoOnly accepts only mono, and fourOutputs
    // accepts only four discrete channels.
    enum class Buses { stereo, monoOnly, fourOutputs };
    Buses buses = Buses::stereo;
    // Reported once, from the constructor, through setLatencySamples.
    int latencySamples = 0;
    bool hasEditor = true;
    // When positive, the constructor sleeps this long before it registers the instance; the slow
    // variant uses 500.
    int creationMilliseconds = 0;
};

// The label says whether the framework's ARA extension made this editor an ARA editor view.
class ReferenceEditor final : public juce::AudioProcessorEditor, public juce::AudioProcessorEditorARAExtension
{
public:
    explicit ReferenceEditor (juce::AudioProcessor& p)
        : juce::AudioProcessorEditor (p), juce::AudioProcessorEditorARAExtension (&p)
    {
        label.setText (isARAEditorView() ? "Velk Reference ARA (ARA editor view)" : "Velk Reference ARA",
                       juce::dontSendNotification);
        label.setJustificationType (juce::Justification::centred);
        addAndMakeVisible (label);
        setSize (320, 120);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkslategrey); }
    void resized() override { label.setBounds (getLocalBounds()); }

private:
    juce::Label label;
};

// Declared ahead so that LiveInstances can hold pointers to instances before the class is defined.
class ReferenceProcessor;

// The module's live instances, in the order in which they were made, for the query function. They
// are made and destroyed on the module's message thread, where the query runs too; the lock keeps
// the list sound for any caller all the same.
struct LiveInstances
{
    std::mutex lock;
    std::vector<ReferenceProcessor*> list;

    // Never destroyed: an instance may outlive the module's static objects at a process's exit.
    static LiveInstances& get()
    {
        static auto* instances = new LiveInstances();
        return *instances;
    }
};

class ReferenceProcessor final : public juce::AudioProcessor, public juce::AudioProcessorARAExtension
{
public:
    // The base gets the bus properties of the variant. The optional sleep comes before
    // registration, so the query function never lists an instance that is still in construction.
    explicit ReferenceProcessor (const ProcessorOptions& o)
        : juce::AudioProcessor (busesFor (o.buses)), options (o)
    {
        if (options.creationMilliseconds > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (options.creationMilliseconds));

        setLatencySamples (options.latencySamples);

        auto& live = LiveInstances::get();
        const std::lock_guard<std::mutex> lock (live.lock);
        live.list.push_back (this);
    }

    // Removes exactly this instance under the lock; from then on the query function cannot reach
    // it.
    ~ReferenceProcessor() override
    {
        auto& live = LiveInstances::get();
        const std::lock_guard<std::mutex> lock (live.lock);
        live.list.erase (std::remove (live.list.begin(), live.list.end(), this), live.list.end());
    }

    const juce::String getName() const override { return "Velk Reference ARA"; }

    void prepareToPlay (double sampleRate, int maximumBlock) override
    {
        // The ARA extension gets the main output's channel count and the processing precision
        // along with the rate and the block size.
        prepareToPlayForARA (sampleRate, maximumBlock, getMainBusNumOutputChannels(), getProcessingPrecision());
    }

    void releaseResources() override { releaseResourcesForARA(); }

    // Only the main output is checked; any input layout is accepted.
    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        const auto out = layout.getMainOutputChannelSet();
        switch (options.buses)
        {
            case ProcessorOptions::Buses::monoOnly:    return out == juce::AudioChannelSet::mono();
            case ProcessorOptions::Buses::fourOutputs: return out == juce::AudioChannelSet::discreteChannels (4);
            case ProcessorOptions::Buses::stereo:      break;
        }
        return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        // The realtime flag follows the host's offline setting, so an offline host's render is
        // marked as non-realtime for the renderer.
        const auto realtime = isNonRealtime() ? juce::AudioProcessor::Realtime::no : juce::AudioProcessor::Realtime::yes;

        // When the ARA extension does not render the block, the input passes with the state's
        // gain, as in an unbound instance. The gain is atomic because the message thread sets it
        // while the audio thread reads it here.
        if (! processBlockForARA (buffer, realtime, getPlayHead()))
            buffer.applyGain (gain.load());
    }

    double getTailLengthSeconds() const override
    {
        // Stays 0 unless the ARA extension supplies a tail.
        double tail = 0.0;
        getTailLengthSecondsForARA (tail);
        return tail;
    }

    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return options.hasEditor ? new ReferenceEditor (*this) : nullptr; }
    bool hasEditor() const override { return options.hasEditor; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    // Writes one line of XML without a header, for example <VelkReference gain="0.5"
    // context="Bass" ara="edit * 0.5 1"/>. The edit lines travel as a single attribute.
    void getStateInformation (juce::MemoryBlock& destination) override
    {
        juce::XmlElement xml ("VelkReference");
        xml.setAttribute ("gain", (double) gain.load());
        xml.setAttribute ("context", contextName);
        xml.setAttribute ("ara", editLines);
        const auto text = xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        destination.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    void setStateInformation (const void* data, int size) override
    {
        // A host's bytes are outside text: through the guards (valid UTF-8, no document type, a
        // bounded depth), since the framework's parser expands entities without end.
        if (data == nullptr || size <= 0)
            return;

        const auto xml = velk::text::parseXml (velk::text::decodeUtf8 (data, (std::size_t) size));

        // A document that fails the guards or has another root tag is ignored as a whole, so no
        // field changes.
        if (xml == nullptr || ! xml->hasTagName ("VelkReference"))
            return;

        // The counter counts accepted states only; describeInstance reports it. A missing gain
        // attribute resets the gain to 1.0, and a missing context or edit attribute empties that
        // field.
        ++statesApplied;
        gain = (float) xml->getDoubleAttribute ("gain", 1.0);
        contextName = xml->getStringAttribute ("context");
        editLines = xml->getStringAttribute ("ara");
        // The edit lines take effect at once, but only when the instance is bound, since
        // applyEditLines does nothing without a controller.
        applyEditLines();
    }

    // The host's latest name replaces whatever context name the state had, and the next saved
    // state carries it.
    void updateTrackProperties (const TrackProperties& properties) override { contextName = properties.name; }

    //==========================================================================
    // The query property (ReferenceQuery.h); on the module's message thread.
    velk::au::Status answerQuery (void* data, std::uint32_t* size)
    {
        if (data == nullptr || size == nullptr)
            return velk::au::statusBadSize;

        const auto* bytes = static_cast<const char*> (data);
        const auto command = juce::String::fromUTF8 (bytes, (int) ::strnlen (bytes, *size)).trim();
        const auto answer = juce::JSON::toString (answerCommand (command), true);
        const auto length = (std::uint32_t) answer.getNumBytesAsUTF8();

        if (length > *size)
        {
            *size = length;
            return velk::au::statusBadSize;
        }

        std::memcpy (data, answer.toRawUTF8(), length);
        *size = length;
        return velk::au::statusOk;
    }

    // Whether the instance plays a region of a region sequence with this name (the track, as the
    // ARA host names it). Message thread.
    bool playsTrack (const juce::String& track) const
    {
        auto* renderer = getPlaybackRenderer<ReferencePlaybackRenderer>();
        auto* c = controller();
        return renderer != nullptr && c != nullptr && c->playsTrack (*renderer, track);
    }

    // A command of ReferenceQuery.h and its answer. Message thread; the whole command runs between
    // two calls of the host into the document.
    juce::var answerCommand (const juce::String& command)
    {
        auto* c = controller();
        // Stays empty, owning no mutex, when there is no controller.
        std::unique_lock<std::recursive_mutex> hostCalls;
        if (c != nullptr)
            hostCalls = std::unique_lock<std::recursive_mutex> (c->getDocumentLock());
        const auto keyword = command.upToFirstOccurrenceOf (" ", false, false);
        const auto rest = command.fromFirstOccurrenceOf (" ", false, false);
        auto* result = new juce::DynamicObject();
        juce::var answer (result);

        if (keyword == "model")
        {
            result->setProperty ("instance", describeInstance());
            if (c != nullptr)
                result->setProperty ("document", c->describe());
            return answer;
        }

        bool ok = false;

        if (c != nullptr && keyword == "edit")
        {
            // Exactly three words: a modification id or "*", the gain, and an inverted flag. "edit
            // * 0.5 1" applies gain 0.5, inverted, to every modification that the playback
            // renderer plays. A non-finite gain such as "inf" is refused.
            const auto words = juce::StringArray::fromTokens (rest, " ", "");
            if (words.size() == 3)
            {
                const auto g = words[1].getFloatValue();
                const Edit edit { g, words[2].getIntValue() != 0 };
                if (std::isfinite (g) && words[0] == "*")
                {
                    auto* renderer = getPlaybackRenderer<ReferencePlaybackRenderer>();
                    ok = renderer != nullptr && c->setEditOfPlayedModifications (*renderer, edit);
                }
                else
                {
                    ok = std::isfinite (g) && c->setEdit (words[0].toStdString(), edit);
                }
            }
        }
        else if (c != nullptr && keyword == "data")
        {
            // The rest of the command, which may be empty, becomes the document data verbatim.
            c->setDocumentData (rest.toStdString());
            ok = true;
        }
        else if (c != nullptr && keyword == "failstore" && (rest == "0" || rest == "1"))
        {
            c->setStoresFail (rest == "1");
            ok = true;
        }
        else if (c != nullptr && keyword == "note")
        {
            // The first word is the source id and everything after its space is the note text.
            ok = c->setSourceNote (rest.upToFirstOccurrenceOf (" ", false, false).toStdString(),
                                   rest.fromFirstOccurrenceOf (" ", false, false).toStdString());
        }

        result->setProperty ("ok", ok);
        return answer;
    }

private:
    // Gives the constructor's base class the default layout of each variant. These are the layouts
    // that isBusesLayoutSupported accepts, with a stereo input for every variant but monoOnly.
    static BusesProperties busesFor (ProcessorOptions::Buses buses)
    {
        switch (buses)
        {
            case ProcessorOptions::Buses::monoOnly:
                return BusesProperties().withInput ("Input", juce::AudioChannelSet::mono(), true)
                                        .withOutput ("Output", juce::AudioChannelSet::mono(), true);
            case ProcessorOptions::Buses::fourOutputs:
                return BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                        .withOutput ("Output", juce::AudioChannelSet::discreteChannels (4), true);
            case ProcessorOptions::Buses::stereo:
                break;
        }
        return BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
    }

    ReferenceDocumentController* controller() const
    {
        // Null unless the instance is bound, so callers test the result instead of asking
        // isBoundToARA themselves.
        if (! isBoundToARA())
            return nullptr;
        return juce::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<ReferenceDocumentController> (
            getDocumentController());
    }

    // Reads the edit lines of the state one by one. A line that lacks four leading words, does not
    // start with "edit", or has a non-finite gain is skipped without a trace; words after the
    // fourth are ignored. A "*" line needs a playback renderer, so without one it is dropped.
    void applyEditLines()
    {
        auto* c = controller();
        if (c == nullptr)
            return;

        std::istringstream lines (editLines.toStdString());
        std::string line;

        while (std::getline (lines, line))
        {
            std::istringstream words (line);
            std::string keyword, id;
            Edit edit;
            int inverted = 0;

            if (! (words >> keyword >> id >> edit.gain >> inverted) || keyword != "edit" || ! std::isfinite (edit.gain))
                continue;

            edit.inverted = inverted != 0;

            if (id == "*")
            {
                if (auto* renderer = getPlaybackRenderer<ReferencePlaybackRenderer>())
                    c->setEditOfPlayedModifications (*renderer, edit);
            }
            else
                c->setEdit (id, edit);
        }
    }

    juce::var describeInstance() const
    {
        auto* o = new juce::DynamicObject();
        // Turns each host ref into its pointer value as an integer, so a host can match the answer
        // against the refs it handed out.
        auto refs = [] (auto&& list)
        {
            juce::Array<juce::var> out;
            for (auto* item : list)
                out.add ((juce::int64) reinterpret_cast<std::uintptr_t> (item));
            return out;
        };

        o->setProperty ("bound", isBoundToARA());
        o->setProperty ("playbackRenderer", isPlaybackRenderer());
        o->setProperty ("editorRenderer", isEditorRenderer());
        o->setProperty ("editorView", isEditorView());
        o->setProperty ("statesApplied", statesApplied);

        auto* renderer = getPlaybackRenderer<ReferencePlaybackRenderer>();
        o->setProperty ("prepared", renderer != nullptr && renderer->isPrepared());
        // The counts read 0 when the instance has no playback renderer.
        o->setProperty ("prepareCount", renderer != nullptr ? renderer->getPrepareCount() : 0);
        o->setProperty ("releaseCount", renderer != nullptr ? renderer->getReleaseCount() : 0);
        o->setProperty ("busyBlocks", renderer != nullptr ? renderer->getBusyBlocks() : 0);

        std::vector<const void*> played, edited, sequences;
        if (auto* c = controller(); renderer != nullptr && c != nullptr)
        {
            // The rendered regions are read under the shared model lock; the editor renderer's
            // lists below are read without it.
            const std::shared_lock<std::shared_mutex> lock (c->getModelLock());
            for (auto* r : renderer->getRenderedRegions())
                played.push_back (r->getHostRef());
        }
        if (auto* editorRenderer = getEditorRenderer())
        {
            for (auto* r : editorRenderer->getPlaybackRegions())
                edited.push_back (r->getHostRef());
            for (auto* s : editorRenderer->getRegionSequences())
                sequences.push_back (s->getHostRef());
        }
        o->setProperty ("playbackRegions", refs (played));
        o->setProperty ("editorRegions", refs (edited));
        o->setProperty ("editorSequences", refs (sequences));

        // The selection block appears only when the instance is an ARA editor view.
        if (auto* view = getEditorView<ReferenceEditorView>())
        {
            auto* selection = new juce::DynamicObject();
            selection->setProperty ("regions", refs (view->selectedRegions));
            selection->setProperty ("sequences", refs (view->selectedSequences));
            selection->setProperty ("timeRange", view->hasTimeRange ? juce::var (juce::Array<juce::var> { view->timeRangeStart, view->timeRangeDuration })
                                                                     : juce::var());
            selection->setProperty ("count", view->selections);
            selection->setProperty ("shownInEditor", view->selectionsShown);
            o->setProperty ("selection", juce::var (selection));
        }

        return juce::var (o);
    }

    // Fixed at construction by the factory that made the instance.
    const ProcessorOptions options;
    std::atomic<float> gain { 1.0f };
    juce::String contextName, editLines;
    // Counts only the states that setStateInformation accepted.
    int statesApplied = 0;
};

//==============================================================================
// Factories. The framework makes one per document controller class, and the reference puts its
// archive checks in front of it; variants whose factory itself differs are copies of it with the
// one field changed.
using FullController = ReferenceVariantController<true, true, false, false>;
using NoStretchController = ReferenceVariantController<false, true, false, false>;
using NoViewController = ReferenceVariantController<true, false, false, false>;
using RefusingController = ReferenceVariantController<true, true, true, false>;
using FailingStoreController = ReferenceVariantController<true, true, false, true>;

// Each factory function returns the framework's factory for the controller class after passing it
// through ReferenceDocumentController::withArchiveChecks.
template <typename Controller>
const ARA::ARAFactory* factoryOf()
{
    return ReferenceDocumentController::withArchiveChecks (juce::ARADocumentControllerSpecialisation::createARAFactory<Controller>());
}

const ARA::ARAFactory* noStretchFactory()
{
    // A function-local static, so the copy is made once, on the first call, and the same address
    // is returned every time.
    static const ARA::ARAFactory factory = []
    {
        auto f = *factoryOf<NoStretchController>();
        // Only the transformation flags differ from the no-stretch controller's factory.
        f.supportedPlaybackTransformationFlags = ARA::kARAPlaybackTransformationNoChanges;
        return f;
    }();
    return &factory;
}

// Refuses every document, so a host asking this factory for a document controller always gets
// null.
const ARA::ARADocumentControllerInstance* ARA_CALL refuseDocument (const ARA::ARADocumentControllerHostInstance*,
                                                                  const ARA::ARADocumentProperties*)
{
    return nullptr;
}

const ARA::ARAFactory* failingDocumentFactory()
{
    static const ARA::ARAFactory factory = []
    {
        auto f = *factoryOf<FullController>();
        f.createDocumentControllerWithDocument = refuseDocument;
        return f;
    }();
    return &factory;
}

// Builds an exported ARA component from a processor maker and a factory. Binding goes through the
// original bindAra only for a ref that ReferenceDocumentController::isLive knows, and any other
// ref binds to nothing. The own-property hook answers only the query property; every other id, the
// readiness property included, gets statusUnknownProperty, so these components count as ready as
// soon as they exist.
velk::au::ExportedComponent component (const ARA::ARAFactory* (*factory)(), ProcessorOptions processorOptions = {})
{
    // The options are copied into the maker, so every instance gets the same variant settings.
    auto exported = velk::au::araPlugInComponent ([processorOptions] { return new ReferenceProcessor (processorOptions); }, factory);
    // The original bindAra is copied into the new one before being replaced, so the wrapper calls
    // the original rather than itself.
    exported.bindAra = [bind = exported.bindAra] (juce::AudioProcessor& processor, ARA::ARADocumentControllerRef ref,
                                                  ARA::ARAPlugInInstanceRoleFlags known, ARA::ARAPlugInInstanceRoleFlags assigned)
        -> const ARA::ARAPlugInExtensionInstance*
    {
        return ReferenceDocumentController::isLive (ref) ? bind (processor, ref, known, assigned) : nullptr;
    };
    exported.ownProperty = [] (juce::AudioProcessor& processor, std::uint32_t id, std::uint32_t scope, std::uint32_t element,
                               void* data, std::uint32_t* size)
    {
        if (id != propertyReferenceQuery)
            return velk::au::statusUnknownProperty;
        // The query property exists only at global scope, element 0; other scopes or elements get
        // statusBadValue.
        if (scope != velk::au::scopeGlobal || element != 0)
            return velk::au::statusBadValue;
        // The cast holds because this component's maker only ever makes ReferenceProcessor.
        return static_cast<ReferenceProcessor&> (processor).answerQuery (data, size);
    };
    return exported;
}

// The full-controller component with a hook on its binding answer; the exported variants below use
// it to change the size, the magic, the controller ref or the status.
velk::au::ExportedComponent alteredBinding (std::function<void (velk::au::AraBindingRecord&, std::uint32_t&, velk::au::Status&)> alter)
{
    auto exported = component (factoryOf<FullController>);
    exported.alterBindingAnswer = std::move (alter);
    return exported;
}

// No ARA factory and no own-property hook: the processor with default options, usable only as a
// plain effect.
velk::au::ExportedComponent plainEffect()
{
    velk::au::ExportedComponent exported;
    exported.createProcessor = [] { return new ReferenceProcessor ({}); };
    return exported;
}

// Each helper starts from the defaults and changes one field.
ProcessorOptions withBuses (ProcessorOptions::Buses buses) { ProcessorOptions o; o.buses = buses; return o; }
ProcessorOptions withLatency (int samples) { ProcessorOptions o; o.latencySamples = samples; return o; }
ProcessorOptions withoutEditor() { ProcessorOptions o; o.hasEditor = false; return o; }
ProcessorOptions slowToCreate (int milliseconds) { ProcessorOptions o; o.creationMilliseconds = milliseconds; return o; }
}

// The query of the instances that play a track (ReferenceQuery.h), for a host that reaches them
// through another plug-in only.
extern "C" __attribute__ ((visibility ("default"))) std::size_t
    VelkReference_QueryInstancesOnTrack (const char* track, const char* command, char* answer, std::size_t answerSize)
{
    juce::String text ("[]");
    bool anyLive = false;
    {
        auto& live = LiveInstances::get();
        const std::lock_guard<std::mutex> lock (live.lock);
        // The lock is released before the call onto the message thread, whose callback takes the
        // same non-recursive mutex again.
        anyLive = ! live.list.empty();
    }

    // Without an instance the module has no message thread to run the command on, nor anything to
    // run it on; the user below keeps the thread up should the last instance go meanwhile.
    if (track != nullptr && command != nullptr && anyLive)
    {
        const auto trackName = juce::String::fromUTF8 (track);
        const auto commandText = juce::String::fromUTF8 (command).trim();
        const velk::au::ModuleMessageThreadUser messageThread;
        // Answers come in the order in which the instances were made, only from those that play
        // the named track. With none, the text becomes "[]" again.
        velk::au::callOnModuleMessageThread ([&]
        {
            juce::Array<juce::var> answers;
            auto& live = LiveInstances::get();
            const std::lock_guard<std::mutex> lock (live.lock);
            for (auto* instance : live.list)
                if (instance->playsTrack (trackName))
                    answers.add (instance->answerCommand (commandText));
            text = juce::JSON::toString (answers, true);
        });
    }

    const auto length = (std::size_t) text.getNumBytesAsUTF8();
    // The strict comparison leaves a byte for the NUL written after the answer.
    if (answer != nullptr && length < answerSize)
    {
        std::memcpy (answer, text.toRawUTF8(), length);
        answer[length] = 0;
    }
    else if (answer != nullptr && answerSize > 0)
    {
        answer[0] = 0;
    }
    return length;
}

// The module's own factory, as the framework's plug-in support expects every ARA plug-in to have.
const ARA::ARAFactory* JUCE_CALLTYPE createARAFactory() { return factoryOf<FullController>(); }

// Each line exports one factory function under the name that a bundle's Info.plist gives. The
// variants differ in their ARA factory, a changed binding answer, or processor options: 256
// samples of latency, mono or four outputs, no editor, 500 ms creation, or no ARA at all.
VELK_AU_EXPORT_FACTORY (VelkReferenceFactory, component (createARAFactory))
VELK_AU_EXPORT_FACTORY (VelkReferenceNoStretchFactory, component (noStretchFactory))
VELK_AU_EXPORT_FACTORY (VelkReferenceNoViewFactory, component (factoryOf<NoViewController>))
VELK_AU_EXPORT_FACTORY (VelkReferenceRefusedPlaybackFactory, component (factoryOf<RefusingController>))
VELK_AU_EXPORT_FACTORY (VelkReferenceFailingStoreFactory, component (factoryOf<FailingStoreController>))
VELK_AU_EXPORT_FACTORY (VelkReferenceNoDocumentFactory, component (failingDocumentFactory))
VELK_AU_EXPORT_FACTORY (VelkReferenceWrongSizeFactory,
                        alteredBinding ([] (velk::au::AraBindingRecord&, std::uint32_t& size, velk::au::Status&) { size = 16; }))
VELK_AU_EXPORT_FACTORY (VelkReferenceBadMagicFactory,
                        alteredBinding ([] (velk::au::AraBindingRecord& record, std::uint32_t&, velk::au::Status&) { record.magic = 0x21617241; }))
VELK_AU_EXPORT_FACTORY (VelkReferenceChangedReferenceFactory,
                        alteredBinding ([] (velk::au::AraBindingRecord& record, std::uint32_t&, velk::au::Status&)
                                        { record.documentControllerRef = reinterpret_cast<ARA::ARADocumentControllerRef> (&record); }))
VELK_AU_EXPORT_FACTORY (VelkReferenceErrorStatusFactory,
                        alteredBinding ([] (velk::au::AraBindingRecord&, std::uint32_t&, velk::au::Status& status) { status = velk::au::statusFailed; }))
VELK_AU_EXPORT_FACTORY (VelkReferenceLatencyFactory, component (createARAFactory, withLatency (256)))
VELK_AU_EXPORT_FACTORY (VelkReferenceMonoFactory, component (createARAFactory, withBuses (ProcessorOptions::Buses::monoOnly)))
VELK_AU_EXPORT_FACTORY (VelkReferenceFourOutputsFactory, component (createARAFactory, withBuses (ProcessorOptions::Buses::fourOutputs)))
VELK_AU_EXPORT_FACTORY (VelkReferenceNoEditorFactory, component (createARAFactory, withoutEditor()))
VELK_AU_EXPORT_FACTORY (VelkReferenceSlowFactory, component (createARAFactory, slowToCreate (500)))
VELK_AU_EXPORT_FACTORY (VelkReferencePlainFactory, plainEffect())
