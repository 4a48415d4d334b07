#pragma once

// Pieces shared by the processor's tests: access to its slot lock, a listener that records what it
// hears, a fixed play head, the byte form of a state built from XML text, a state that makes a slot
// hosting the reference plug-in, and a processor started on one clip.

#include "PluginProcessor.h"
#include "AraTestSupport.h"
#include "ClipFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

struct DuroViziProcessorTestAccess
{
    static juce::SpinLock& slotLock (DuroViziProcessor& p) { return p.slotLock; }
    static void setHostTempo (DuroViziProcessor& p, double tempo) { p.hostTempo = tempo; }
};

namespace velk::test::processor
{
struct RecordingListener final : DuroViziProcessor::Listener
{
    void slotWillChange (int index) override { events.add ("slotWillChange " + juce::String (index)); }
    void rackChanged() override { events.add ("rackChanged"); }
    void pluginViewNeedsRebuild() override { events.add ("pluginViewNeedsRebuild"); }
    juce::StringArray events;
};

// A play head that stands where a test puts it.
class FixedPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    PositionInfo position;
};

// The framework's byte form of an XML document.
inline juce::MemoryBlock stateBytes (const juce::String& xmlText)
{
    juce::MemoryBlock bytes;
    auto xml = juce::parseXML (xmlText);
    if (xml == nullptr)
        ADD_FAILURE() << "bad fixture " << xmlText;
    else
        juce::AudioProcessor::copyXmlToBinary (*xml, bytes);
    return bytes;
}

// The state's byte form written around the text as it stands (magic, length, the text and its
// terminating zero), so that texts the framework would not write get in too.
inline juce::MemoryBlock rawStateBytes (const juce::String& text)
{
    juce::MemoryBlock bytes;
    const auto length = (juce::uint32) text.getNumBytesAsUTF8();
    const juce::uint32 magic = 0x21324356;
    bytes.append (&magic, 4);
    bytes.append (&length, 4);
    bytes.append (text.toRawUTF8(), length + 1);
    return bytes;
}

inline std::unique_ptr<juce::XmlElement> stateXml (DuroViziProcessor& p)
{
    juce::MemoryBlock bytes;
    p.getStateInformation (bytes);
    return juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
}

// A SLOT element naming one of the reference plug-in's bundles.
inline juce::String slotXml (const char* subtype = velk::test::ara::referencePlugIn, int index = 0)
{
    juce::PluginDescription d;
    d.name = juce::String ("Reference ") + subtype;
    d.pluginFormatName = "AudioUnit";
    d.fileOrIdentifier = velk::test::ara::identifierOf (subtype);
    d.category = "Effect";
    d.hasARAExtension = true;
    juce::XmlElement slot ("SLOT");
    slot.setAttribute ("index", index);
    slot.addChildElement (d.createXml().release());
    return slot.toString (juce::XmlElement::TextFormat().withoutHeader().singleLine());
}

inline void useTestComponents()
{
    velk::au::AudioUnitPluginFormat::addSearchFolder (juce::File (VELK_TEST_COMPONENTS_DIR));
}

inline bool waitForReadySlot (DuroViziProcessor& p, int timeoutMs = 20000)
{
    return velk::test::pumpUntil ([&] {
        auto* slot = p.getSlot (0);
        return slot != nullptr && slot->status.load() != durovizi::AraSlot::loading;
    }, timeoutMs) && p.getSlot (0)->status.load() == durovizi::AraSlot::ready;
}

// Restores a state with one slot of the reference plug-in (rootAttributes go into its DUROVIZI
// element), prepares for 48 kHz blocks of 512 and, once the slot is ready, gives it one clip that
// plays a two-second ramp written into `temp` from the timeline's start; then lets the slot take the
// clip. Fails fatally when the file cannot be written or the slot does not become ready: call it
// inside ASSERT_NO_FATAL_FAILURE.
inline void startWithOneClip (DuroViziProcessor& p, const velk::test::TempFolder& temp, const juce::String& rootAttributes = {})
{
    useTestComponents();
    const auto file = temp / "tone.wav";
    ASSERT_TRUE (velk::test::ara::writeWav (file, 48000, 2, 96000, velk::test::ara::rampValue));
    const auto bytes = stateBytes ("<DUROVIZI" + rootAttributes + ">" + slotXml() + "<CLIPS/></DUROVIZI>");
    p.setStateInformation (bytes.getData(), (int) bytes.getSize());
    p.prepareToPlay (48000, 512);
    ASSERT_TRUE (waitForReadySlot (p));
    p.setClips ({ velk::test::makeClip ("live:1", file, 0.0, 0.0, 2.0, 2.0) });
    velk::test::pumpFor (300);
}
}
