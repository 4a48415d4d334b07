#include "ProcessorTestSupport.h"

#include "AllocationCounter.h"
#include "SystemCallWatch.h"

#include <functional>
#include <optional>
#include <tuple>

namespace durovizi
{
struct AraSlotTestAccess
{
    static RenderAhead& renderAhead (AraSlot& s) { return s.renderAhead; }
    static juce::AudioPluginInstance* instance (AraSlot& s) { return s.lanes[0].instance.get(); }
};
}

using namespace velk::test::processor;
using velk::test::ara::countInLogSince;
using velk::test::ara::logMark;

namespace
{
juce::AudioBuffer<float> ramp (int channels, int samples)
{
    juce::AudioBuffer<float> b (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, 0.001f * (float) (i + 1) + (float) c);
    return b;
}

// A processor playing one clip (see startWithOneClip) under a playing head that a test moves block
// by block; it renders into `buffer`.
struct OneClipPlayback
{
    void start()
    {
        ASSERT_NO_FATAL_FAILURE (startWithOneClip (p, temp));
        head.position.setIsPlaying (true);
        head.position.setBpm (120.0);
        p.setPlayHead (&head);
    }

    // Moves the head to the start of the block (of 512 samples) and clears the buffer for it.
    void moveTo (int block)
    {
        head.position.setTimeInSamples (block * 512);
        head.position.setTimeInSeconds (block * 512 / 48000.0);
        buffer.clear();
    }

    void render() { p.processBlock (buffer, midi); }

    velk::test::TempFolder temp;
    DuroViziProcessor p;
    FixedPlayHead head;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer { 2, 512 };
};

juce::var clipsMessage (const juce::String& track, double start, const juce::String& extra = {})
{
    return juce::JSON::parse ("{\"type\": \"clips\", \"track\": \"" + track + "\", \"track_index\": 2, \"tempo\": 120.0, \"clips\": "
                              "[{\"id\": \"1\", \"file\": \"/bin/sh\", \"start\": " + juce::String (start)
                              + ", \"end\": 8.0, \"start_marker\": 0.0, \"warping\": false, \"gain_db\": 0.0" + extra + "}]}");
}
}

TEST (Processor, WithoutTargetItPassesAudioThroughAndStillAnnouncesItself)
{
    DuroViziProcessor p;
    EXPECT_EQ (p.getName(), "Velk");
    EXPECT_TRUE (p.target.identifier.isEmpty());
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getEngineTag().length(), 8);
    EXPECT_TRUE (p.getEngineTag().containsOnly ("0123456789abcdef"));
    ASSERT_NE (p.link, nullptr);
    EXPECT_GT (p.link->getBoundPort(), 0);

    p.prepareToPlay (48000, 256);
    velk::test::pumpFor (150);
    EXPECT_EQ (p.getSlot (0), nullptr);
    auto buffer = ramp (2, 256);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    const auto expected = ramp (2, 256);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (buffer.getSample (c, i), expected.getSample (c, i));
    p.releaseResources();
}

TEST (Processor, BusLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Case { const char* name; juce::Array<Set> ins, outs; bool supported; };
    const Case cases[] = {
        { "stereo to stereo", { Set::stereo() }, { Set::stereo() }, true },
        { "mono output, any input", { Set::create5point1() }, { Set::mono() }, true },
        { "no input bus", {}, { Set::stereo() }, true },
        { "5.1 output", { Set::stereo() }, { Set::create5point1() }, false },
        { "no output bus", { Set::stereo() }, {}, false },
        { "disabled output", { Set::stereo() }, { Set::disabled() }, false },
    };
    DuroViziProcessor p;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = c.ins;
        layout.outputBuses = c.outs;
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.supported) << c.name;
    }
}

// The host's tempo and time signature reach the hosted plug-in's ARA document from the timer, once
// per change: a tick that finds them as they were tells the slot nothing (each telling is one edit
// cycle of the document).
TEST (Processor, TempoAndSignatureReachTheDocumentOncePerChange)
{
    velk::test::TempFolder temp;
    DuroViziProcessor p;
    ASSERT_NO_FATAL_FAILURE (startWithOneClip (p, temp));
    auto* instance = durovizi::AraSlotTestAccess::instance (*p.getSlot (0));
    const auto document = [instance] { return velk::test::ara::queryReference (*instance, "model")["document"]; };

    using Signature = juce::AudioPlayHead::TimeSignature;
    struct Step
    {
        const char* name;
        bool playHead;
        std::optional<double> bpm;
        std::optional<Signature> signature;
        MusicalInfo published;
        bool told;
    };
    const Step steps[] = {
        { "tempo 140 without a signature", true, 140.0, {}, { 140.0, 4, 4 }, true },
        { "the same tempo again", true, 140.0, {}, { 140.0, 4, 4 }, false },
        { "3/4 at the same tempo", true, 140.0, Signature { 3, 4 }, { 140.0, 3, 4 }, true },
        { "only the denominator changes: 3/8", true, {}, Signature { 3, 8 }, { 140.0, 3, 8 }, true },
        { "only the numerator changes: 5/8", true, {}, Signature { 5, 8 }, { 140.0, 5, 8 }, true },
        { "no play head: tempo and signature keep their last values", false, {}, {}, { 140.0, 5, 8 }, false },
    };

    const auto fields = [] (const MusicalInfo& i) { return std::make_tuple (i.tempo, i.numerator, i.denominator); };
    FixedPlayHead head;
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    MusicalInfo previous;
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        head.position = {};
        if (s.bpm.has_value())
            head.position.setBpm (*s.bpm);
        if (s.signature.has_value())
            head.position.setTimeSignature (*s.signature);
        p.setPlayHead (s.playHead ? &head : nullptr);
        buffer.clear();
        p.processBlock (buffer, midi);
        EXPECT_EQ (fields (p.getPublishedInfo()), fields (previous)) << "published before the timer ran";

        const int cyclesBefore = (int) document()["editCycles"];
        p.timerCallback();
        p.timerCallback();
        const auto doc = document();
        EXPECT_EQ ((int) doc["editCycles"] - cyclesBefore, s.told ? 1 : 0);
        EXPECT_EQ (fields (p.getPublishedInfo()), fields (s.published));
        previous = s.published;
        EXPECT_NEAR ((double) doc["tempo"], s.published.tempo, 1e-9);
        EXPECT_EQ ((int) doc["numerator"], s.published.numerator);
        EXPECT_EQ ((int) doc["denominator"], s.published.denominator);
    }
    p.setPlayHead (nullptr);
    p.releaseResources();
}

TEST (Processor, HostTrackNamesGiveTheRecorderItsLabel)
{
    struct Case { const char* name; const char* label; };
    const Case cases[] = { { "Vox", "Vox" }, { "Group/Sub/Vox 2", "Vox 2" }, { "", "" }, { "Ends/", "" } };
    DuroViziProcessor p;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::TrackProperties properties;
        properties.name = c.name;
        p.updateTrackProperties (properties);
        EXPECT_EQ (p.getRecorder().label, juce::String (c.label) + "-" + p.getEngineTag()) << c.name;
        EXPECT_EQ (p.getHostTrackName(), c.name);
    }
}

TEST (Processor, LiveMessages)
{
    DuroViziProcessor p;
    RecordingListener listener;
    p.addListener (&listener);

    // Repeated "ambiguous" messages log once; after a clips message they log again.
    int mark = logMark();
    const auto ambiguous = juce::JSON::parse (R"({"type": "ambiguous", "track": "Vox"})");
    for (int i = 0; i < 3; ++i)
        p.liveMessageReceived (ambiguous);
    EXPECT_TRUE (p.duplicateTrackName);
    EXPECT_EQ (countInLogSince (mark, "Pista con nombre repetido: Vox"), 1);

    // A clips message: index, name and the clip lines; the same list again changes nothing.
    mark = logMark();
    p.liveMessageReceived (clipsMessage ("Vox", 2.0));
    EXPECT_FALSE (p.duplicateTrackName);
    EXPECT_EQ (p.getTrackIndex(), 2);
    EXPECT_EQ (p.getLiveTrackName(), "Vox");
    ASSERT_EQ (p.getClips().size(), 1u);
    EXPECT_EQ (countInLogSince (mark, "Conectado a Live, pista \"Vox\""), 1);
    EXPECT_EQ (countInLogSince (mark, "  -> sh en 1.000 s, desde 0.000 s del archivo, dura 3.000 s (archivo 3.000 s) id live:1"), 1);
    EXPECT_EQ (listener.events, juce::StringArray ("rackChanged"));

    mark = logMark();
    p.liveMessageReceived (clipsMessage ("Vox", 2.0));
    EXPECT_EQ (countInLogSince (mark, "Clips de Live"), 0);
    EXPECT_EQ (listener.events.size(), 1);

    p.liveMessageReceived (ambiguous);
    mark = logMark();
    p.liveMessageReceived (clipsMessage ("Vox", 2.0));
    p.liveMessageReceived (ambiguous);
    EXPECT_EQ (countInLogSince (mark, "Pista con nombre repetido"), 1);

    // Not a clips message: only the duplicate flag is cleared. Without "track_index" the index stays.
    p.liveMessageReceived (juce::JSON::parse (R"({"type": "hello"})"));
    EXPECT_FALSE (p.duplicateTrackName);
    auto noIndex = clipsMessage ("Vox", 4.0);
    noIndex.getDynamicObject()->removeProperty ("track_index");
    p.liveMessageReceived (noIndex);
    EXPECT_EQ (p.getTrackIndex(), 2);
    EXPECT_EQ (p.getClips()[0].start, 2.0);

    // A long message is logged cut to 2000 characters of JSON.
    mark = logMark();
    p.liveMessageReceived (clipsMessage ("Vox", 6.0, ", \"padding\": \"" + juce::String::repeatedString ("p", 3000) + "\""));
    const auto log = velk::test::ara::logText().substring (mark);
    const auto line = log.fromFirstOccurrenceOf ("Clips de Live: ", false, false).upToFirstOccurrenceOf ("\n", false, false);
    EXPECT_EQ (line.trimEnd().length(), 2000);
    p.removeListener (&listener);
}

// A track index beyond an int (as Python writes 1e300) is bound; one that is not a finite number keeps
// the index the processor has.
TEST (Processor, ATrackIndexOutsideAnIntIsBound)
{
    DuroViziProcessor p;
    struct Case { const char* index; int expected; };
    const Case cases[] = { { "4", 4 }, { "1e+300", std::numeric_limits<int>::max() }, { "-1e+300", std::numeric_limits<int>::min() },
                           { "\"inf\"", std::numeric_limits<int>::min() }, { "2.5", 2 }, { "\"nan\"", 2 } };
    for (const auto& c : cases)
    {
        p.liveMessageReceived (juce::JSON::parse (juce::String (R"({"type": "clips", "track": "Vox", "track_index": )") + c.index + "}"));
        EXPECT_EQ (p.getTrackIndex(), c.expected) << c.index;
    }
}

// A clip gain from the link that is not finite is refused like a missing one: the clip plays at 0 dB,
// every sample stays finite (also the silence after the clip) and the state saves 0, not "inf". A
// finite gain beyond what a float's linear gain can hold is bound.
TEST (Processor, AGainThatIsNotFiniteNeverReachesTheOutputOrTheState)
{
    OneClipPlayback s;
    ASSERT_NO_FATAL_FAILURE (s.start());
    s.p.setNonRealtime (true);
    const auto path = juce::JSON::toString ((s.temp / "tone.wav").getFullPathName());

    struct Case { const char* gain; double gainDb; };
    const Case cases[] = { { "inf dB", 0 }, { "1e999 dB", 0 }, { "nan dB", 0 }, { "1e300 dB", durovizi::maxClipGainDb }, { "-3 dB", -3 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.gain);
        s.p.liveMessageReceived (juce::JSON::parse ("{\"type\": \"clips\", \"track\": \"Vox\", \"tempo\": 120, \"clips\": [{\"id\": \"1\", \"file\": "
                                                    + path + ", \"start\": 0, \"end\": 4, \"gain_db\": \"" + c.gain + "\"}]}"));
        ASSERT_EQ (s.p.getClips().size(), 1u);
        EXPECT_EQ (s.p.getClips()[0].gainDb, c.gainDb);

        // The clip lasts 2 s; a quarter of a second after it is rendered too.
        float peak = 0;
        int notFinite = 0;
        for (int block = 0; block < 2.25 * 48000 / 512; ++block)
        {
            s.moveTo (block);
            s.render();
            for (int ch = 0; ch < s.buffer.getNumChannels(); ++ch)
                for (int i = 0; i < s.buffer.getNumSamples(); ++i)
                    notFinite += std::isfinite (s.buffer.getSample (ch, i)) ? 0 : 1;
            peak = juce::jmax (peak, s.buffer.getMagnitude (0, s.buffer.getNumSamples()));
        }
        EXPECT_EQ (notFinite, 0);
        EXPECT_GT (peak, 0.0f);

        const auto saved = stateXml (s.p);
        ASSERT_NE (saved, nullptr);
        EXPECT_EQ (saved->getChildByName ("CLIPS")->getChildByName ("CLIP")->getDoubleAttribute ("gainDb", 1234), c.gainDb);
    }
    s.p.releaseResources();
}

TEST (Processor, ANaNFieldMakesEveryListDiffer)
{
    std::vector<ClipInfo> a (1);
    a[0].id = "x";
    EXPECT_TRUE (DuroViziProcessor::sameClips (a, a));
    a[0].gainDb = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE (DuroViziProcessor::sameClips (a, a));
}

// Files are the same when their full paths are equal without regard to case, as the clips' host
// names them: a list that differs only so is the same list.
TEST (Processor, ClipFilesCompareByFullPathIgnoringCase)
{
    struct Case { const char* a; const char* b; bool same; };
    const Case cases[] = {
        { "/m/a.wav", "/m/a.wav", true },
        { "/m/a.wav", "/M/A.WAV", true },
        { "/Users/Ana/Music/Vox Take.aif", "/users/ana/music/VOX TAKE.AIF", true },
        { "/m/a.wav", "/m/b.wav", false },
        { "/m/a.wav", "/n/a.wav", false },
        { "/m/a.wav", "/m/a.wav.wav", false },
    };

    for (const auto& c : cases)
    {
        std::vector<ClipInfo> a (1), b (1);
        a[0].id = b[0].id = "x";
        a[0].file = juce::File (c.a);
        b[0].file = juce::File (c.b);
        EXPECT_EQ (DuroViziProcessor::sameClips (a, b), c.same) << c.a << " / " << c.b;
    }
}

// A list that differs from the current one in any one field of a clip is installed and heard (the
// slot gets it the same way): a moved start marker, or a new length in the file, must be played.
TEST (Processor, AChangeOfAnyOneFieldOfAClipIsANewList)
{
    const auto before = velk::test::makeClip ("live:1", juce::File ("/m/a.wav"), 1.0, 0.5, 2.0, 2.0, -3.0);
    struct Case { const char* name; std::function<void (ClipInfo&)> change; bool heard; };
    const Case cases[] = {
        { "the same list again", [] (ClipInfo&) {}, false },
        { "id", [] (ClipInfo& c) { c.id = "live:2"; }, true },
        { "file", [] (ClipInfo& c) { c.file = juce::File ("/m/b.wav"); }, true },
        { "start", [] (ClipInfo& c) { c.start = 1.25; }, true },
        { "start marker (offset)", [] (ClipInfo& c) { c.offset = 0.75; }, true },
        { "duration", [] (ClipInfo& c) { c.duration = 2.5; }, true },
        { "length in the file (durationInFile)", [] (ClipInfo& c) { c.durationInFile = 2.5; }, true },
        { "gain", [] (ClipInfo& c) { c.gainDb = 0.0; }, true },
    };

    DuroViziProcessor p;
    RecordingListener listener;
    p.addListener (&listener);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        p.setClips ({ before });
        listener.events.clear();
        auto after = before;
        c.change (after);
        p.setClips ({ after });
        EXPECT_EQ (listener.events, c.heard ? juce::StringArray ("rackChanged") : juce::StringArray());
        ASSERT_EQ (p.getClips().size(), 1u);
        EXPECT_EQ (p.getClips()[0].offset, after.offset);
        EXPECT_EQ (p.getClips()[0].durationInFile, after.durationInFile);
    }
    p.removeListener (&listener);
}

// While replaceSlot holds the lock, a block on the audio thread comes out silent.
TEST (Processor, ABlockDuringASlotSwapIsSilent)
{
    DuroViziProcessor p;
    p.prepareToPlay (48000, 64);
    auto buffer = ramp (2, 64);
    juce::MidiBuffer midi;
    {
        const juce::SpinLock::ScopedLockType lock (DuroViziProcessorTestAccess::slotLock (p));
        p.processBlock (buffer, midi);
    }
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
    p.releaseResources();
}

// With a ready slot and its clips the processor renders the track in place of the input; on the
// steady path (blocks from the ring) processBlock allocates nothing.
TEST (Processor, AReadySlotRendersTheClipsWithoutAllocating)
{
    OneClipPlayback s;
    ASSERT_NO_FATAL_FAILURE (s.start());
    float peak = 0;
    std::size_t allocations = 0;
    for (int block = 0; block < 40; ++block)
    {
        s.moveTo (block);
        velk::test::ScopedAllocationCounter counter;
        s.render();
        if (block >= 20)
            allocations += counter.count();
        peak = juce::jmax (peak, s.buffer.getMagnitude (0, 512));
    }
    EXPECT_GT (peak, 0.0f);
    EXPECT_EQ (allocations, 0u);
    s.p.releaseResources();
}

// A block that the slot's ring already holds passes through processBlock (play head, recorder,
// slot lock, slot) without a system call.
TEST (Processor, ARingHitMakesNoSystemCall)
{
    OneClipPlayback s;
    ASSERT_NO_FATAL_FAILURE (s.start());
    s.moveTo (0);
    s.render();
    velk::test::pumpFor (300); // the worker fills the ring from the first block on

    auto& ahead = durovizi::AraSlotTestAccess::renderAhead (*s.p.getSlot (0));
    int hitsChecked = 0;
    ASSERT_TRUE (velk::test::runOnWatchedThread ([&]
    {
        s.moveTo (1);
        s.render(); // this thread's first block: thread-local state, warm-up
        for (int block = 2; block <= 8; ++block)
        {
            s.moveTo (block);
            const auto before = ahead.ringHits.load();
            const auto calls = velk::test::systemCallsMadeBy ([&] { s.render(); });
            if (ahead.ringHits.load() != before + 1)
                continue; // not served from the ring: not the path under test
            ++hitsChecked;
            EXPECT_TRUE (calls.empty()) << "block " << block << ": " << calls.names();
        }
    }));
    EXPECT_GT (hitsChecked, 0);
    EXPECT_GT (s.buffer.getMagnitude (0, 512), 0.0f);
    s.p.releaseResources();
}

// The recorder hears every block's input at the host's position and playing state, and the output
// only of the blocks that a ready slot rendered: a run without a ready slot records nothing.
TEST (Processor, TheRecorderGetsEachBlockAtItsPositionAndOnlyRenderedOutput)
{
    // The recorder's switch file, present while the processor is made.
    struct RecorderSwitch
    {
        RecorderSwitch() { file.create(); }
        ~RecorderSwitch() { file.deleteFile(); }
        juce::File file = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Velk/grabar");
    } recorderSwitch;
    OneClipPlayback s;
    auto& recorder = s.p.getRecorder();
    ASSERT_TRUE (recorder.isEnabled());

    // Input blocks that differ per channel and per block; the output that each block came back with.
    juce::AudioBuffer<float> inputs (2, 3 * 512), outputs (2, 3 * 512);
    const auto playBlocks = [&] (int first)
    {
        s.head.position.setIsPlaying (true);
        for (int i = 0; i < 3; ++i)
        {
            s.moveTo (first + i);
            s.buffer.makeCopyOf (ramp (2, 512));
            s.buffer.applyGain (0.1f * (float) (i + 1));
            for (int c = 0; c < 2; ++c)
                inputs.copyFrom (c, i * 512, s.buffer, c, 0, 512);
            s.render();
            for (int c = 0; c < 2; ++c)
                outputs.copyFrom (c, i * 512, s.buffer, c, 0, 512);
        }
        s.head.position.setIsPlaying (false);
        s.moveTo (first + 3);
        s.render();
        recorder.timerCallback();   // the run has ended: its files are written now
    };

    // No slot yet: the input passes through and nothing is recorded.
    s.p.prepareToPlay (48000, 512);
    s.p.setPlayHead (&s.head);
    playBlocks (0);
    ASSERT_TRUE (recorder.getBlockListFile().existsAsFile());
    EXPECT_EQ (recorder.getBlockListFile().loadFileAsString(), "");

    ASSERT_NO_FATAL_FAILURE (s.start());
    playBlocks (10);
    EXPECT_EQ (recorder.getBlockListFile().loadFileAsString(), "5120 512 1\r\n5632 512 1\r\n6144 512 1\r\n");

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (recorder.getAudioFile().createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->numChannels, 4u);
    ASSERT_EQ (reader->lengthInSamples, 3 * 512);
    juce::AudioBuffer<float> recorded (4, 3 * 512);
    reader->read (&recorded, 0, 3 * 512, 0, true, true);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3 * 512; ++i)
        {
            ASSERT_EQ (recorded.getSample (c, i), inputs.getSample (c, i)) << "input " << c << " at " << i;
            ASSERT_EQ (recorded.getSample (2 + c, i), outputs.getSample (c, i)) << "output " << c << " at " << i;
        }
    s.p.releaseResources();
}
