// A component for the tests of the export side: its processor records what reaches it (the
// timeline of the first and the last render call, the offline flag, the context name, the
// prepared rate and block size), on which thread each call arrives and the file that its code was
// loaded from, and hands all of it out as its state text. Setting a state replaces only the text
// kept under "note". The bundle names Velk_EngineAUFactory; JuceAUFactory makes the same
// processor, VelkProbeStatelessFactory one that gives no state at all. The module also exports a data symbol, VelkProbeName (the processor's
// name), for the hosts' tests of factory names that do not name a function.

#include <ComponentExport.h>

#include <dlfcn.h>

extern "C" __attribute__ ((visibility ("default"))) const char VelkProbeName[] = "Velk Probe";

namespace
{
class ProbeProcessor final : public juce::AudioProcessor
{
public:
    explicit ProbeProcessor (bool givesState = true)
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        constructedOnMessageThread = onMessageThread();
        hasState = givesState;
        setLatencySamples (64);
    }

    ~ProbeProcessor() override { juce::ignoreUnused (onMessageThread()); }

    const juce::String getName() const override { return VelkProbeName; }

    void prepareToPlay (double rate, int block) override
    {
        preparedRate = rate;
        preparedBlock = block;
        prepareOnMessageThread = onMessageThread();
        renders = 0;
    }

    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        Seen seen;
        seen.offline = isNonRealtime();
        seen.onMessageThread = onMessageThread();

        if (auto* head = getPlayHead())
        {
            if (const auto info = head->getPosition())
            {
                seen.samples = info->getTimeInSamples().orFallback (-1);
                seen.seconds = info->getTimeInSeconds().orFallback (-1.0);
                seen.tempo = info->getBpm().orFallback (-1.0);
                const auto signature = info->getTimeSignature().orFallback (juce::AudioPlayHead::TimeSignature { 0, 0 });
                seen.numerator = signature.numerator;
                seen.denominator = signature.denominator;
                seen.playing = info->getIsPlaying();
                seen.ppq = info->getPpqPosition().orFallback (-1.0);
            }
        }

        if (renders++ == 0)
            first = seen;
        last = seen;
        buffer.applyGain (0.5f);
    }

    double getTailLengthSeconds() const override { return 1.5; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destination) override
    {
        if (! hasState)
            return;

        juce::StringPairArray values;
        values.set ("note", note);
        values.set ("context", context);
        values.set ("contextOnMessageThread", juce::String ((int) contextOnMessageThread));
        values.set ("constructedOnMessageThread", juce::String ((int) constructedOnMessageThread));
        values.set ("prepareOnMessageThread", juce::String ((int) prepareOnMessageThread));
        values.set ("stateOnMessageThread", juce::String ((int) onMessageThread()));
        values.set ("rate", juce::String (preparedRate));
        values.set ("block", juce::String (preparedBlock));
        values.set ("module", modulePath());
        values.set ("renders", juce::String (renders));
        describe (values, "first", first);
        describe (values, "last", last);

        juce::String text;
        for (const auto& key : values.getAllKeys())
            text << key << "=" << values[key] << "\n";
        destination.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    // A note that starts with "report" makes the probe tell its host that its state changed, as
    // a plug-in does after an edit of its own.
    void setStateInformation (const void* data, int size) override
    {
        note = juce::String::fromUTF8 (static_cast<const char*> (data), size);
        if (note.startsWith ("report"))
            updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    }

    void updateTrackProperties (const TrackProperties& properties) override
    {
        context = properties.name;
        contextOnMessageThread = onMessageThread();
    }

private:
    struct Seen
    {
        juce::int64 samples = -1;
        double seconds = -1, tempo = -1, ppq = -1;
        int numerator = 0, denominator = 0;
        bool playing = false, offline = false, onMessageThread = false;
    };

    static bool onMessageThread() { return juce::MessageManager::existsAndIsCurrentThread(); }

    // The executable that this code runs from, as the host opened it: copies of the bundle differ
    // only in this.
    static juce::String modulePath()
    {
        Dl_info info {};
        if (dladdr (reinterpret_cast<const void*> (&ProbeProcessor::modulePath), &info) == 0 || info.dli_fname == nullptr)
            return {};
        return juce::String::fromUTF8 (info.dli_fname);
    }

    static void describe (juce::StringPairArray& values, const juce::String& prefix, const Seen& s)
    {
        values.set (prefix + "Samples", juce::String (s.samples));
        values.set (prefix + "Seconds", juce::String (s.seconds, 6));
        values.set (prefix + "Tempo", juce::String (s.tempo, 6));
        values.set (prefix + "Ppq", juce::String (s.ppq, 9));
        values.set (prefix + "Signature", juce::String (s.numerator) + "/" + juce::String (s.denominator));
        values.set (prefix + "Playing", juce::String ((int) s.playing));
        values.set (prefix + "Offline", juce::String ((int) s.offline));
        values.set (prefix + "OnMessageThread", juce::String ((int) s.onMessageThread));
    }

    juce::String note, context;
    bool hasState = true;
    bool constructedOnMessageThread = false, prepareOnMessageThread = false, contextOnMessageThread = false;
    double preparedRate = 0;
    int preparedBlock = 0, renders = 0;
    Seen first, last;
};
}

// Exported the way the engine's module exports its processor: both factory names, each making
// the processor of createPluginFilter().
juce::AudioProcessor* createPluginFilter() { return new ProbeProcessor(); }

VELK_AU_EXPORT_PLUGIN_FILTER_FACTORIES()
VELK_AU_EXPORT_FACTORY (VelkProbeStatelessFactory, (velk::au::ExportedComponent { [] { return new ProbeProcessor (false); }, {}, {}, {} }))
