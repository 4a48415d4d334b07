#pragma once

// A ready slot hosting one of the reference plug-in's bundles, with what the tests of its clips and
// archives read: the reference's model through its query, the slot's lane and entries, the engine
// log, and the rendering of a stretch of timeline through AraSlot::process.

#include "AraSlot.h"
#include "AraTestSupport.h"
#include "ClipFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace durovizi
{
struct AraSlotRegionsTestAccess
{
    static juce::AudioPluginInstance* instance (AraSlot& slot) { return slot.lanes[0].instance.get(); }
    static juce::String slotId (AraSlot& slot) { return slot.slotId; }
    static size_t regionCount (AraSlot& slot) { return slot.regionEntries.size(); }
    static size_t sourceCount (AraSlot& slot) { return slot.sourceEntries.size(); }
    static bool archiveDirty (AraSlot& slot) { return slot.archiveDirty; }
    static void refreshArchive (AraSlot& slot) { slot.refreshArchive(); }
    static std::shared_ptr<SharedDocument> document (AraSlot& slot) { return slot.document; }
};
}

namespace velk::test::ara
{
using durovizi::AraSlot;
using Access = durovizi::AraSlotRegionsTestAccess;

constexpr double testRate = 48000.0;

inline juce::File switchFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Velk/sin-anticipado");
}

// Render-ahead on (the engine's normal path) or off through the switch file.
enum class RenderMode { ahead, direct };

inline juce::String modeName (RenderMode mode) { return mode == RenderMode::ahead ? "ahead" : "direct"; }

// The host's play head: playing at a position that the test moves block by block.
class TestPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }

    void moveTo (juce::int64 sample, double rate)
    {
        position.setIsPlaying (true);
        position.setTimeInSamples (sample);
        position.setTimeInSeconds ((double) sample / rate);
        position.setBpm (120.0);
        position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        position.setPpqPosition ((double) sample / rate * 2.0);
    }

    PositionInfo position;
};

struct SlotSession
{
    explicit SlotSession (const char* subtype = referencePlugIn, AraSlot::Callbacks callbacks = {})
    {
        velk::au::AudioUnitPluginFormat::addSearchFolder (juce::File (VELK_TEST_COMPONENTS_DIR));
        juce::PluginDescription description;
        description.name = juce::String ("Reference ") + subtype;
        description.pluginFormatName = "AudioUnit";
        description.fileOrIdentifier = identifierOf (subtype);
        slot = std::make_unique<AraSlot> (description, std::move (callbacks));
    }

    bool waitReady() { return pumpUntil ([this] { return slot->status.load() != AraSlot::loading; }, 20000) && slot->status.load() == AraSlot::ready; }

    juce::var query (const juce::String& command) { return queryReference (*Access::instance (*slot), command); }
    juce::var model() { return query ("model"); }

    // The id of this slot's modification of a content, as the plug-in knows it.
    juce::String modificationId (const juce::String& fingerprint) { return "mod:" + fingerprint + "@" + Access::slotId (*slot); }

    bool setEdit (const juce::String& fingerprint, float gain, bool inverted)
    {
        return (bool) query ("edit " + modificationId (fingerprint) + " " + juce::String (gain) + " " + (inverted ? "1" : "0"))["ok"];
    }

    // Renders [from, from + length) through process in host blocks, offline (a block waits for the
    // render-ahead instead of turning silent). The input is filled with a constant that must not
    // survive: the clips replace the track's input.
    // betweenBlocks, when given, runs on this (the message) thread after every block.
    juce::AudioBuffer<float> render (juce::int64 from, int length, int hostBlock = 512,
                                     const std::function<void (int block)>& betweenBlocks = {})
    {
        juce::AudioBuffer<float> out (2, length);
        juce::AudioBuffer<float> block (2, hostBlock);
        for (int done = 0; done < length; done += hostBlock)
        {
            const int n = juce::jmin (hostBlock, length - done);
            block.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (block.getWritePointer (c), 0.75f, n);
            playHead.moveTo (from + done, testRate);
            slot->process (block, &playHead, true);
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, done, block, c, 0, n);
            if (betweenBlocks != nullptr)
                betweenBlocks (done / hostBlock);
        }
        return out;
    }

    std::unique_ptr<AraSlot> slot;
    TestPlayHead playHead;
};

inline juce::String fingerprintOf (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    return durovizi::computeAudioFingerprint (file, formats);
}

// The region of the reference's model with the host reference of none in particular: by index.
inline juce::var regionAt (const juce::var& model, int index) { return model["document"]["regions"][index]; }
inline int countOf (const juce::var& list) { return list.isArray() ? list.size() : 0; }
}
