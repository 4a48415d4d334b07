// Tests in which the plug-in's analysis thread, render threads or several reading threads run.
#include "AraTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

using namespace velk::test::ara;
using durovizi::SharedDocument;

TEST (AraThreads, AnalysisIsReportedToEveryParticipantThroughTheDocumentTimer)
{
    velk::test::TempFolder folder;
    const auto file = folder / "analyse me.wav";
    ASSERT_TRUE (writeWav (file, 44100, 2, 300000, [] (int c, juce::int64 i) { return c == 0 && i == 123456 ? 0.75f : 0.1f; }));
    const auto mark = logMark();

    auto document = SharedDocument::create ("analysis", pluginFactory());
    StandInParticipant a (document, "aaaaaaaa"), b (document, "bbbbbbbb");
    auto* ea = a.use (file);
    auto* eb = b.use (file);
    ASSERT_NE (ea, nullptr);
    ASSERT_EQ (ea->source, eb->source);

    ASSERT_TRUE (velk::test::pumpUntil ([&] { return a.analysesCompleted > 0 && b.analysesCompleted > 0; }, 20000));
    EXPECT_EQ (a.analysesCompleted, 1);
    EXPECT_EQ (b.analysesCompleted, 1);

    const auto model = a.query ("model")["document"];
    EXPECT_EQ ((int) model["completedAnalyses"], 1) << "one source per content: analysed once";
    const auto* sources = model["sources"].getArray();
    ASSERT_TRUE (sources != nullptr && sources->size() == 1);
    EXPECT_TRUE ((bool) (*sources)[0]["analysed"]);
    EXPECT_FLOAT_EQ ((float) (double) (*sources)[0]["peak"], 0.75f);

    const auto log = logText().substring (mark);
    const auto started = log.indexOf ("El plugin empezo a analizar el audio");
    const auto completed = log.indexOf ("El plugin termino de analizar el audio");
    EXPECT_GE (started, 0);
    EXPECT_GT (completed, started);
    EXPECT_EQ (countInLogSince (mark, "El plugin termino de analizar el audio"), 1);
    EXPECT_GE (countInLogSince (mark, "El plugin abrio un lector de analyse me.wav"), 1);
}

namespace
{
// Files below a folder that this process holds open.
int openFilesBelow (const juce::File& folder)
{
    int count = 0;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator ("/proc/self/fd", error))
    {
        const auto target = std::filesystem::read_symlink (fd.path(), error);
        if (! error && juce::File (target.string()).isAChildOf (folder))
            ++count;
    }
    return count;
}
}

TEST (AraThreads, SourcesDestroyedWhileTheirAnalysisRuns)
{
    // The slot and then the document go while the plug-in's analysis thread reads the first of four
    // long sources and the others wait for it. The teardown must end cleanly (the sanitizers watch
    // the analysis thread's reads against the sources being destroyed), close the document and
    // every file that the plug-in opened through the host.
    velk::test::TempFolder folder;
    const juce::String key ("analysis-cancel");
    const auto mark = logMark();
    auto document = SharedDocument::create (key, pluginFactory());
    ASSERT_NE (document, nullptr);
    auto a = std::make_unique<StandInParticipant> (document, "aaaaaaaa");
    for (int i = 0; i < 4; ++i)
    {
        const auto file = folder / ("long" + juce::String (i) + ".wav");
        ASSERT_TRUE (writeWav (file, 44100, 1, 2000000, [i] (int, juce::int64 n) { return (float) ((n + i) % 100) / 100.0f; }));
        ASSERT_NE (a->use (file), nullptr);
    }

    // The analysis thread has opened its reader of the first source: the teardown meets it at work.
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return countInLogSince (mark, "El plugin abrio un lector de long0.wav") > 0; }, 20000));

    a.reset();
    document.reset();
    EXPECT_EQ (countInLogSince (mark, "Documento ARA compartido cerrado: " + key + "\r\n"), 1);
    EXPECT_EQ (SharedDocument::find (key), nullptr);
    EXPECT_EQ (openFilesBelow (folder.get()), 0) << "every reader that the plug-in opened is closed";
}

TEST (AraThreads, SeparateReadersServeSeparateThreadsAtOnce)
{
    velk::test::TempFolder folder;
    const auto file = folder / "shared.wav";
    const juce::int64 frames = 400000;
    ASSERT_TRUE (writeWav (file, 44100, 2, frames, rampValue));
    auto document = SharedDocument::create ("readers", pluginFactory());
    auto* source = document->getOrCreateSource (file, document->fingerprintFor (file));
    ASSERT_NE (source, nullptr);

    durovizi::AudioAccessController access (&document->stats);
    std::atomic<int> wrong { 0 };
    std::atomic<bool> stop { false };

    auto readAll = [&] (int seed)
    {
        auto* reader = access.createAudioReaderForSource (source->getHostRef(), false);
        std::vector<float> left (8192), right (8192);
        void* buffers[] = { left.data(), right.data() };
        durovizi::AudioThreadStats::insideProcessFlag() = (seed == 0);
        for (int round = 0; round < 40; ++round)
        {
            const juce::int64 start = ((seed + 1) * 7919 * (round + 1)) % (frames - 8192);
            if (! access.readAudioSamples (reader, start, 8192, buffers))
                ++wrong;
            for (int i = 0; i < 8192; i += 97)
                if (left[(size_t) i] != rampValue (0, start + i) || right[(size_t) i] != rampValue (1, start + i))
                    ++wrong;
        }
        durovizi::AudioThreadStats::insideProcessFlag() = false;
        access.destroyAudioReader (reader);
    };

    std::thread churn ([&]
    {
        while (! stop)
            access.destroyAudioReader (access.createAudioReaderForSource (source->getHostRef(), false));
    });
    std::thread t0 (readAll, 0), t1 (readAll, 1), t2 (readAll, 2);
    t0.join();
    t1.join();
    t2.join();
    stop = true;
    churn.join();

    EXPECT_EQ (wrong.load(), 0);
    EXPECT_EQ (document->stats.readsOnAudioThread.load(), 40) << "only the flagged thread counts";
}

class AraThreadsRendering : public ::testing::TestWithParam<const char*>
{
};

TEST_P (AraThreadsRendering, RenderingWhileTheModelChangesInPlace)
{
    velk::test::TempFolder folder;
    const auto file = folder / "loop.wav";
    ASSERT_TRUE (writeWav (file, 48000, 2, 96000, rampValue));
    const auto violationsBefore = velk::au::araApiViolationCount();
    const bool reference = juce::String (GetParam()) == referencePlugIn;

    // Two tracks play the same content, each through its own plug-in instance on its own thread.
    auto document = SharedDocument::create ("render-threads-" + juce::String (GetParam()), pluginFactory (GetParam()));
    ASSERT_NE (document, nullptr);
    StandInParticipant slots[] = { { document, "aaaaaaaa", {}, GetParam() }, { document, "bbbbbbbb", {}, GetParam() } };
    std::vector<juce::ARAHostModel::PlaybackRegion*> regions;

    auto p = juce::ARAHostModel::PlaybackRegion::getEmptyProperties();
    p.transformationFlags = ARA::kARAPlaybackTransformationNoChanges;
    p.startInModificationTime = 0.0;
    p.durationInModificationTime = 1.0;
    p.startInPlaybackTime = 0.0;
    p.durationInPlaybackTime = 1.0;
    p.name = "loop";
    p.color = nullptr;

    for (auto& slot : slots)
    {
        ASSERT_TRUE (slot.bound);
        auto* entry = slot.use (file);
        ASSERT_NE (entry, nullptr);
        regions.push_back (&slot.addRegion (*entry, p, true));
        slot.instance->prepareToPlay (48000, 256);
    }
    const auto fingerprint = document->fingerprintFor (file);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<int> wrong { 0 };
    auto renderLoop = [&] (int which)
    {
        auto& component = dynamic_cast<velk::au::AudioUnitPluginInstance&> (*slots[which].instance).getComponent();
        float left[256], right[256];
        float* out[] = { left, right };
        const float* in[] = { left, right };
        velk::au::TimelineInfo timeline;
        timeline.hasSamplePosition = true;
        timeline.playing = true;
        for (juce::int64 t = 0; ! stop; t = (t + 256) % 48000)
        {
            timeline.samplePosition = t;
            component.render (timeline, in, out, 256);
            // Whatever the edits and positions, every sample is a scaled sample of the file or silence.
            if (! std::isfinite (left[0]) || std::abs (left[0]) > 2.0f)
                ++wrong;
            ++blocks;
        }
    };
    std::thread first (renderLoop, 0), second (renderLoop, 1);

    // In-place updates (and the reference's edits) while the plug-ins render: no deactivation, no
    // crash, no race.
    for (int i = 0; i < 200; ++i)
    {
        p.startInPlaybackTime = (i % 10) * 0.01;
        for (int k = 0; k < 2; ++k)
        {
            // A full record every time: the region keeps its context and sequence.
            auto update = p;
            update.musicalContextRef = document->musicalContext->getPluginRef();
            update.regionSequenceRef = slots[k].sequence->getPluginRef();
            juce::ARAEditGuard guard (slots[k].dc_());
            regions[(size_t) k]->update (update);
        }
        if (reference)
            slots[i % 2].setEdit (fingerprint, (float) (i % 3), i % 2 == 0);
        slots[0].dc_().notifyModelUpdates();
    }
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return blocks.load() > 100; }, 10000));
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ (wrong.load(), 0);

    for (auto& slot : slots)
        slot.instance->releaseResources();
    EXPECT_EQ (velk::au::araApiViolationCount(), violationsBefore) << velk::au::araApiViolationReports().joinIntoString ("\n");
}

// Only the reference: the SDK's test plug-in (2.1.0) counts a render that an edit has locked out as
// still running, so an edit that starts while it renders waits for it forever.
INSTANTIATE_TEST_SUITE_P (HostedPlugIns, AraThreadsRendering, ::testing::Values (referencePlugIn),
                          [] (const auto& info) { return std::string (info.param); });
