// The reference ARA plug-in as a component: one executable with one factory function per variant.
// Every bundle of a variant carries its own copy of the executable and names its variant's factory
// function in its Info.plist.
//
// Without a binding the processor is a plain effect: the input passes with the state's gain. Bound
// to an ARA document controller, the output is what the reference plug-in renders for its playback
// regions at the host's timeline position. The state holds the gain, the context name that the
// host set last and the reference plug-in's own state text.

#include <ComponentExport.h>
#include <ReferenceAra.h>

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
using velk::ara::reference::Options;

class ReferenceEditor final : public juce::AudioProcessorEditor
{
public:
    explicit ReferenceEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p)
    {
        label.setText ("Velk Reference ARA", juce::dontSendNotification);
        label.setJustificationType (juce::Justification::centred);
        addAndMakeVisible (label);
        setSize (320, 120);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkslategrey); }
    void resized() override { label.setBounds (getLocalBounds()); }

private:
    juce::Label label;
};

class ReferenceProcessor final : public juce::AudioProcessor
{
public:
    explicit ReferenceProcessor (const Options& o)
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          plugIn (o)
    {
    }

    // A second binding to the same controller (a host that retries through another route after
    // rejecting the first answer) gets the same extension instance.
    const void* bind (const void* ref, std::uint32_t known, std::uint32_t assigned)
    {
        if (bound.load())
            return ref == boundRef ? boundExtension : nullptr;

        auto* extension = plugIn.bindToDocumentController (
            const_cast<velk::ara::DocumentControllerRef> (static_cast<const velk::ara::DocumentControllerObject*> (ref)),
            known, assigned);

        if (extension != nullptr)
        {
            boundRef = ref;
            boundExtension = extension;
            bound = true;
        }

        return extension;
    }

    const juce::String getName() const override { return "Velk Reference ARA"; }

    void prepareToPlay (double sampleRate, int maximumBlock) override { plugIn.prepare (sampleRate, maximumBlock); }
    void releaseResources() override { plugIn.release(); }

    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        const auto out = layout.getMainOutputChannelSet();
        return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const int outs = getTotalNumOutputChannels();

        if (! bound.load())
        {
            buffer.applyGain (gain.load());
            return;
        }

        std::int64_t position = 0;
        bool playing = false;

        if (auto* head = getPlayHead())
        {
            if (const auto info = head->getPosition())
            {
                position = info->getTimeInSamples().orFallback (0);
                playing = info->getIsPlaying();
            }
        }

        plugIn.process (buffer.getArrayOfWritePointers(), juce::jmin (outs, buffer.getNumChannels()),
                        buffer.getNumSamples(), position, playing);

        for (int ch = outs; ch < buffer.getNumChannels(); ++ch)
            buffer.clear (ch, 0, buffer.getNumSamples());
    }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return new ReferenceEditor (*this); }
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destination) override
    {
        juce::XmlElement xml ("VelkReference");
        xml.setAttribute ("gain", (double) gain.load());
        xml.setAttribute ("context", contextName);
        xml.setAttribute ("ara", juce::String::fromUTF8 (plugIn.getState().c_str()));
        const auto text = xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        destination.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    void setStateInformation (const void* data, int size) override
    {
        const auto xml = juce::parseXMLIfTagMatches (juce::String::fromUTF8 (static_cast<const char*> (data), size), "VelkReference");

        if (xml == nullptr)
            return;

        gain = (float) xml->getDoubleAttribute ("gain", 1.0);
        contextName = xml->getStringAttribute ("context");
        plugIn.setState (xml->getStringAttribute ("ara").toStdString());
    }

    void updateTrackProperties (const TrackProperties& properties) override { contextName = properties.name; }

private:
    velk::ara::reference::ReferencePlugIn plugIn;
    std::atomic<bool> bound { false };
    const void* boundRef = nullptr;
    const void* boundExtension = nullptr;
    std::atomic<float> gain { 1.0f };
    juce::String contextName;
};

// The ARA factory of one variant: one per module copy, alive while the module is loaded.
template <int variant>
velk::ara::reference::ReferenceFactory& factoryFor (const Options& options)
{
    static velk::ara::reference::ReferenceFactory factory (options);
    return factory;
}

template <int variant>
velk::au::ExportedComponent araComponent (const Options& options)
{
    velk::au::ExportedComponent exported;
    exported.createProcessor = [options] { return new ReferenceProcessor (options); };
    exported.araFactory = [options] { return static_cast<const void*> (&factoryFor<variant> (options)); };
    exported.bindAra = [] (juce::AudioProcessor& processor, const void* ref, std::uint32_t known, std::uint32_t assigned)
    {
        return static_cast<ReferenceProcessor&> (processor).bind (ref, known, assigned);
    };
    return exported;
}

Options noTimeStretch()
{
    Options o;
    o.acceptsTimeStretch = false;
    return o;
}

Options noEditorView()
{
    Options o;
    o.offersEditorView = false;
    return o;
}

Options refusedPlayback()
{
    Options o;
    o.refusePlaybackRole = true;
    return o;
}

velk::au::ExportedComponent wrongSizeBinding()
{
    auto exported = araComponent<3> ({});
    exported.alterBindingAnswer = [] (velk::au::AraBindingRecord&, std::uint32_t& size) { size = 16; };
    return exported;
}

velk::au::ExportedComponent changedMagicBinding()
{
    auto exported = araComponent<4> ({});
    exported.alterBindingAnswer = [] (velk::au::AraBindingRecord& record, std::uint32_t&) { record.magic = 0x21617241; };
    return exported;
}

velk::au::ExportedComponent plainEffect()
{
    velk::au::ExportedComponent exported;
    exported.createProcessor = [] { return new ReferenceProcessor ({}); };
    return exported;
}
}

VELK_AU_EXPORT_FACTORY (VelkReferenceFactory, araComponent<0> ({}))
VELK_AU_EXPORT_FACTORY (VelkReferenceNoStretchFactory, araComponent<1> (noTimeStretch()))
VELK_AU_EXPORT_FACTORY (VelkReferenceNoViewFactory, araComponent<2> (noEditorView()))
VELK_AU_EXPORT_FACTORY (VelkReferenceWrongSizeFactory, wrongSizeBinding())
VELK_AU_EXPORT_FACTORY (VelkReferenceBadMagicFactory, changedMagicBinding())
VELK_AU_EXPORT_FACTORY (VelkReferenceRefusedPlaybackFactory, araComponent<5> (refusedPlayback()))
VELK_AU_EXPORT_FACTORY (VelkReferencePlainFactory, plainEffect())
