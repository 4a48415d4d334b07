// The engine's editor in a real window on the display, over a real processor whose slot hosts the
// reference plug-in's bundles: its size, what it draws (compared at chosen pixels with the palette),
// its notices, the hosted editor across slot changes and rebuilds, and the Command+Z it stops.
#include "PluginEditor.h"

#include "AbletonLook.h"
#include "CountingKeysPlatform.h"
#include "ProcessorTestSupport.h"

using namespace velk::test::processor;
using velk::test::ara::countInLogSince;
using velk::test::ara::logMark;

struct DuroViziEditorTestAccess
{
    static juce::AudioProcessorEditor* hosted (DuroViziEditor& e) { return e.pluginEditor.get(); }
    static const juce::String& currentNotice (DuroViziEditor& e) { return e.currentNotice; }
};

namespace
{
using Access = DuroViziEditorTestAccess;

const auto ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");

// The editor as the host shows it: the content of a window on the display.
struct EditorWindow
{
    explicit EditorWindow (DuroViziProcessor& p)
    {
        editor = dynamic_cast<DuroViziEditor*> (p.createEditorIfNeeded());
        window.setUsingNativeTitleBar (false);
        window.setTitleBarHeight (0);
        window.setContentNonOwned (editor, true);
        window.setTopLeftPosition (40, 40);
        window.setVisible (true);
    }

    ~EditorWindow()
    {
        window.clearContentComponent();
        delete editor;
    }

    juce::DocumentWindow window { "Velk", juce::Colours::black, 0 };
    DuroViziEditor* editor = nullptr;
};

void loadSlot (DuroViziProcessor& p, const char* subtype, const juce::String& clips = "<CLIPS/>")
{
    const auto bytes = stateBytes ("<DUROVIZI>" + slotXml (subtype) + clips + "</DUROVIZI>");
    p.setStateInformation (bytes.getData(), (int) bytes.getSize());
}

bool waitForStatus (DuroViziProcessor& p, int status)
{
    return velk::test::pumpUntil ([&] { auto* s = p.getSlot (0); return s != nullptr && s->status.load() == status; }, 20000);
}

// The darkest pixel of an area: where the text's strokes are.
juce::Colour darkest (const juce::Image& image, juce::Rectangle<int> area)
{
    juce::Colour result = juce::Colours::white;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt (x, y).getPerceivedBrightness() < result.getPerceivedBrightness())
                result = image.getPixelAt (x, y);
    return result;
}

bool near (juce::Colour a, juce::Colour b, int tolerance = 24)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance = 0)
{
    const auto actual = image.getPixelAt (x, y);
    if (near (actual, expected, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << actual.toDisplayString (false)
                                         << ", expected " << expected.toDisplayString (false);
}

// The text alone on the background, in the text colour and the look's Medium face, fitted into box
// as the editor is meant to draw it: what its own drawing must match pixel for pixel.
juce::Image textAlone (juce::Rectangle<int> bounds, const juce::String& text, float size, juce::Rectangle<int> box,
                       juce::Justification justification, int lines)
{
    juce::Image image (juce::Image::ARGB, bounds.getWidth(), bounds.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (durovizi::look::background);
    g.setColour (durovizi::look::text);
    g.setFont (durovizi::look::font (size, false));
    g.drawFittedText (text, box, justification, lines);
    return image;
}

::testing::AssertionResult sameIn (const juce::Image& actual, const juce::Image& expected, juce::Rectangle<int> area)
{
    int differing = 0;
    juce::String first;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (! near (actual.getPixelAt (x, y), expected.getPixelAt (x, y), 8) && differing++ == 0)
                first << "(" << x << ", " << y << ") is " << actual.getPixelAt (x, y).toDisplayString (false)
                      << ", expected " << expected.getPixelAt (x, y).toDisplayString (false);
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " pixels differ, the first at " << first;
}

// What the editor draws itself.
juce::Image snapshot (DuroViziEditor& e) { return e.createComponentSnapshot (e.getLocalBounds(), true, 1.0f); }

// What the display shows: the X server's picture of the whole screen, as a user would see it.
juce::Image screen()
{
    velk::test::pumpFor (200);
    velk::test::TempFolder temp;
    const auto file = temp / "screen.png";
    juce::ChildProcess import;
    if (! import.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() })
        || ! import.waitForProcessToFinish (velk::test::childProgramBoundMs))
        return {};
    return juce::ImageFileFormat::loadFrom (file);
}

constexpr juce::uint32 referenceEditorColour = 0xff2f4f4f; // the reference plug-in's view (dark slate grey)

struct ShownCase
{
    const char* name;
    const char* subtype; // null: no slot
    int status;
    bool hosted;       // the hosted plug-in's editor shows
    juce::String text; // the centre text; empty for the slot's failure text
};

void PrintTo (const ShownCase& c, std::ostream* os) { *os << c.name; }

class Shown : public ::testing::TestWithParam<ShownCase> {};
}

TEST_P (Shown, SizeAndDrawing)
{
    const auto& c = GetParam();
    useTestComponents();
    DuroViziProcessor p;
    EditorWindow w (p);
    auto& e = *w.editor;

    // The slot comes while the window is open, as the first slot of a wrapper does; the checks of
    // a loading slot follow at once, before it can become ready.
    if (c.subtype != nullptr)
    {
        loadSlot (p, c.subtype);
        ASSERT_TRUE (waitForStatus (p, c.status));
    }
    if (c.status != durovizi::AraSlot::loading)
        velk::test::pumpFor (100);

    if (! c.hosted)
    {
        EXPECT_EQ (Access::hosted (e), nullptr);
        EXPECT_EQ (e.getWidth(), 520);
        EXPECT_EQ (e.getHeight(), 160);
        if (c.text.isNotEmpty())
            EXPECT_EQ (e.fullMessage(), c.text);
        else
            EXPECT_TRUE (e.fullMessage() == p.getSlot (0)->statusMessage && e.fullMessage().startsWith ("Could not")) << e.fullMessage();

        const auto image = snapshot (e);
        EXPECT_TRUE (pixelIs (image, 1, 1, durovizi::look::background));
        EXPECT_TRUE (pixelIs (image, 518, 158, durovizi::look::background));
        // Text only in the middle, in the text colour; none in the 28 px margin.
        EXPECT_TRUE (near (darkest (image, { 28, 28, 464, 104 }), durovizi::look::text, 40))
            << darkest (image, { 28, 28, 464, 104 }).toDisplayString (false);
        EXPECT_EQ (darkest (image, { 0, 0, 520, 27 }), durovizi::look::background);
        EXPECT_EQ (darkest (image, { 0, 133, 520, 27 }), durovizi::look::background);
        // 13 px, centred in the bounds less 28 px on every side, in at most three lines.
        EXPECT_TRUE (sameIn (image, textAlone (e.getLocalBounds(), e.fullMessage(), 13.0f, { 28, 28, 464, 104 }, juce::Justification::centred, 3),
                             e.getLocalBounds()));
    }
    else
    {
        ASSERT_NE (Access::hosted (e), nullptr);
        EXPECT_EQ (e.getWidth(), 320);
        EXPECT_EQ (e.getHeight(), 120);
        EXPECT_EQ (Access::hosted (e)->getPosition(), juce::Point<int> (0, 0));

        // The hosted plug-in's own view is on the display, where the editor is.
        const auto shot = screen();
        ASSERT_TRUE (shot.isValid());
        const auto at = e.getScreenPosition();
        EXPECT_TRUE (velk::test::pumpUntil ([&] { return near (screen().getPixelAt (at.x + 160, at.y + 100), juce::Colour (referenceEditorColour), 8); }, 5000));
    }
}

INSTANTIATE_TEST_SUITE_P (Editor, Shown, ::testing::Values (
    ShownCase { "NoTarget", nullptr, 0, false, "This plugin has no ARA plugin assigned. Open the Velk for Live app." },
    ShownCase { "Loading", "Rfsl", durovizi::AraSlot::loading, false, "Loading Reference Rfsl" + ellipsis },
    ShownCase { "Failed", "Rfnd", durovizi::AraSlot::failed, false, "" },
    ShownCase { "ReadyWithoutEditor", "Rfne", durovizi::AraSlot::ready, false, "Reference Rfne has no editor window." },
    ShownCase { "Ready", "Rfar", durovizi::AraSlot::ready, true, "" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
namespace
{
juce::var emptyClipsMessage()
{
    return juce::JSON::parse (R"({"type": "clips", "track": "Vox", "track_index": 1, "tempo": 120.0, "clips": []})");
}

const juce::String duplicateNotice = "Another track has the same name. Rename one so each follows its own clips.";
const juce::String scriptNotice = juce::String::fromUTF8 ("Enable Velk in Live: Settings \xe2\x86\x92 Tempo & MIDI \xe2\x86\x92 Control Surface \xe2\x86\x92 Velk");

// The editor looks at its notice once a second on the message thread, which a loaded machine under
// the sanitizer build holds up for seconds at a time: the bound is for a notice that never comes.
bool waitForNotice (DuroViziEditor& e, const juce::String& text, int timeoutMs = 30000)
{
    return velk::test::pumpUntil ([&] { return Access::currentNotice (e) == text; }, timeoutMs);
}

juce::uint32 ageMs (const DuroViziProcessor& p) { return juce::Time::getMillisecondCounter() - p.createdAtMs; }
}

// A notice comes with its cause and goes with it: the editor grows by the bar, the hosted editor
// moves below it, and the bar draws the circle, the mark and the text in the palette's colours.
TEST (Editor, TheNoticeBarComesAndGoesWithItsCause)
{
    useTestComponents();
    DuroViziProcessor p;
    loadSlot (p, "Rfar");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));
    EditorWindow w (p);
    auto& e = *w.editor;
    ASSERT_NE (Access::hosted (e), nullptr);
    EXPECT_EQ (Access::currentNotice (e), "");

    p.liveMessageReceived (juce::JSON::parse (R"({"type": "ambiguous", "track": "Vox"})"));
    ASSERT_TRUE (waitForNotice (e, duplicateNotice));
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 320, 146));
    EXPECT_EQ (Access::hosted (e)->getBounds(), juce::Rectangle<int> (0, 26, 320, 120));

    const auto image = snapshot (e);
    EXPECT_TRUE (pixelIs (image, 3, 3, durovizi::look::background));
    EXPECT_TRUE (pixelIs (image, 10, 13, durovizi::look::infoYellow));  // the circle, beside the mark
    EXPECT_TRUE (pixelIs (image, 15, 15, durovizi::look::infoGlyph, 8)); // the stem of the i
    EXPECT_TRUE (pixelIs (image, 15, 7, durovizi::look::infoYellow));   // above the dot
    EXPECT_TRUE (near (darkest (image, { 30, 0, 280, 26 }), durovizi::look::text, 40));
    EXPECT_EQ (darkest (image, { 310, 0, 10, 26 }), durovizi::look::background); // the right margin
    // The text: 12 px, left-aligned and vertically centred from 30 px to 10 px before the right edge,
    // in one line (here squeezed to fit); compared right of the icon's slot.
    EXPECT_TRUE (sameIn (image, textAlone (e.getLocalBounds(), duplicateNotice, 12.0f, { 30, 0, 280, 26 }, juce::Justification::centredLeft, 1),
                         { 22, 0, 298, 26 }));

    // On the display the hosted plug-in's own view moved below the bar with its editor.
    const auto at = e.getScreenPosition();
    EXPECT_TRUE (velk::test::pumpUntil ([&] {
        const auto shot = screen();
        return near (shot.getPixelAt (at.x + 3, at.y + 3), durovizi::look::background, 8)
            && near (shot.getPixelAt (at.x + 160, at.y + 26 + 117), juce::Colour (referenceEditorColour), 8);
    }, 5000)) << "at the bar " << screen().getPixelAt (at.x + 3, at.y + 3).toDisplayString (false)
              << ", at the bottom " << screen().getPixelAt (at.x + 160, at.y + 143).toDisplayString (false);

    // The next message from the script clears it.
    p.liveMessageReceived (emptyClipsMessage());
    ASSERT_TRUE (waitForNotice (e, ""));
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 320, 120));
    EXPECT_EQ (Access::hosted (e)->getPosition(), juce::Point<int> (0, 0));

    // In a wide window the text fits as it is and starts at the text area's left edge.
    Access::hosted (e)->setSize (800, 120);
    p.liveMessageReceived (juce::JSON::parse (R"({"type": "ambiguous", "track": "Vox"})"));
    ASSERT_TRUE (waitForNotice (e, duplicateNotice));
    ASSERT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 800, 146));
    EXPECT_TRUE (sameIn (snapshot (e), textAlone (e.getLocalBounds(), duplicateNotice, 12.0f, { 30, 0, 760, 26 }, juce::Justification::centredLeft, 1),
                         { 22, 0, 778, 26 }));
    EXPECT_LT (ageMs (p), 5000u) << "the script's grace ran out during the test: the checks above saw the wrong notice";
}

// A plug-in without time-stretch and a warped clip: its notice; an unwarped clip clears it. A
// duplicate track name takes precedence.
TEST (Editor, TheTimeStretchNoticeFollowsTheClips)
{
    useTestComponents();
    velk::test::TempFolder temp;
    const auto file = temp / "tone.wav";
    ASSERT_TRUE (velk::test::ara::writeWav (file, 48000, 2, 96000, velk::test::ara::rampValue));

    DuroViziProcessor p;
    loadSlot (p, "Rfns");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));
    EditorWindow w (p);
    auto& e = *w.editor;

    std::vector<ClipInfo> clips (1);
    clips[0] = { "live:1", file, 0.0, 0.0, 2.0, 1.0, 0.0 }; // two seconds on the timeline from one of the file
    p.setClips (clips);
    ASSERT_TRUE (waitForNotice (e, "Reference Rfns doesn't support Warp: warped clips on this track play at their original speed."));
    EXPECT_EQ (e.getHeight(), 146);

    p.liveMessageReceived (juce::JSON::parse (R"({"type": "ambiguous", "track": "Vox"})"));
    ASSERT_TRUE (waitForNotice (e, duplicateNotice));
    p.duplicateTrackName = false;

    clips[0].durationInFile = 2.0;
    p.setClips (clips);
    ASSERT_TRUE (waitForNotice (e, ""));
    EXPECT_EQ (e.getHeight(), 120);
    EXPECT_LT (ageMs (p), 5000u) << "the script's grace ran out during the test";
}

// Without the script the notice asks the user to enable it, but only after the processor's first
// five seconds; a duplicate name takes precedence over it.
TEST (Editor, TheScriptNoticeWaitsForItsGrace)
{
    useTestComponents();
    DuroViziProcessor p;
    loadSlot (p, "Rfar");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));
    EditorWindow w (p);
    auto& e = *w.editor;

    ASSERT_TRUE (velk::test::pumpUntil ([&] { return Access::currentNotice (e).isNotEmpty(); }, 10000));
    EXPECT_EQ (Access::currentNotice (e), scriptNotice);
    EXPECT_GE (ageMs (p), 5000u);
    EXPECT_EQ (e.getHeight(), 146);

    p.liveMessageReceived (juce::JSON::parse (R"({"type": "ambiguous", "track": "Vox"})"));
    EXPECT_TRUE (waitForNotice (e, duplicateNotice));
}

// A loading or failed slot has no notice even for a duplicate name; a temporary notice is given
// whatever the state, but only drawn above a hosted editor.
TEST (Editor, NoticesNeedAReadySlotExceptTheTemporaryOne)
{
    useTestComponents();
    DuroViziProcessor p;
    EditorWindow w (p);
    auto& e = *w.editor;

    e.showUndoNotHandled(); // without a slot: nothing
    EXPECT_EQ (e.notice(), "");

    loadSlot (p, "Rfnd");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::failed));
    p.liveMessageReceived (juce::JSON::parse (R"({"type": "ambiguous", "track": "Vox"})"));
    EXPECT_EQ (e.notice(), "");

    e.showUndoNotHandled();
    EXPECT_EQ (e.notice(), juce::String::fromUTF8 ("Reference Rfnd has nothing to undo with \xe2\x8c\x98Z (or uses its own Undo button). Live wasn't changed."));
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 520, 160));
    const auto image = snapshot (e);
    EXPECT_EQ (darkest (image, { 0, 0, 520, 27 }), durovizi::look::background); // no bar
    EXPECT_TRUE (near (darkest (image, { 28, 28, 464, 104 }), durovizi::look::text, 40)); // the failure text
}

// The temporary notice lasts 4000 ms and goes with the first timer tick after them.
TEST (Editor, TheTemporaryNoticeExpires)
{
    useTestComponents();
    DuroViziProcessor p;
    loadSlot (p, "Rfar");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));
    p.liveMessageReceived (juce::JSON::parse (R"({"type": "ambiguous", "track": "Vox"})"));
    EditorWindow w (p);
    auto& e = *w.editor;

    const auto shownAt = juce::Time::getMillisecondCounter();
    e.showUndoNotHandled();
    EXPECT_TRUE (Access::currentNotice (e).startsWith ("Reference Rfar has nothing to undo"));
    EXPECT_EQ (e.getHeight(), 146);

    ASSERT_TRUE (waitForNotice (e, duplicateNotice)); // the notice underneath comes back
    const auto shownFor = juce::Time::getMillisecondCounter() - shownAt;
    EXPECT_GE (shownFor, 4000u);
    EXPECT_LE (shownFor, 5500u);
}

// Command+Z with any other modifiers reaches the listener on the top-level component and stops
// there; other keys go on. The transport keys see the same key first in the editor's window.
TEST (Editor, CommandZThatReachesTheWindowIsStopped)
{
    useTestComponents();
    DuroViziProcessor p;
    loadSlot (p, "Rfar");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));
    EditorWindow w (p);
    auto& e = *w.editor;

    struct KeyCase { juce::KeyPress key; bool stopped; };
    const KeyCase cases[] = {
        { juce::KeyPress ('z', juce::ModifierKeys::commandModifier, 'z'), true },
        { juce::KeyPress ('Z', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 'Z'), true },
        { juce::KeyPress ('z', juce::ModifierKeys::commandModifier | juce::ModifierKeys::altModifier, 'z'), true },
        { juce::KeyPress ('z', juce::ModifierKeys::noModifiers, 'z'), false },
        { juce::KeyPress ('x', juce::ModifierKeys::commandModifier, 'x'), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key.getTextDescription());
        const auto mark = logMark();
        EXPECT_EQ (e.keyPressed (c.key, &e), c.stopped);
        EXPECT_EQ (countInLogSince (mark, "Cmd+Z que el plugin le paso al host: frenado antes de Live"), c.stopped ? 1 : 0);
    }
    EXPECT_TRUE (Access::currentNotice (e).startsWith ("Reference Rfar has nothing to undo"));

    // Through the window's peer: the editor listens on the outermost component.
    auto* peer = w.window.getPeer();
    ASSERT_NE (peer, nullptr);
    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress ('z', juce::ModifierKeys::commandModifier, 'z')));
    EXPECT_FALSE (peer->handleKeyPress (juce::KeyPress ('q', juce::ModifierKeys::noModifiers, 'q')));
}

// A state loaded while the window is open: the old hosted editor goes before the old slot, the new
// slot's editor comes once that slot is ready.
TEST (Editor, AReplacedSlotTakesItsEditorAlong)
{
    useTestComponents();
    DuroViziProcessor p;
    loadSlot (p, "Rfar");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));

    // Registered before the editor, so that the processor's listener list (which calls the latest
    // first) tells the editor first.
    struct Watcher : DuroViziProcessor::Listener
    {
        void slotWillChange (int) override { hostedWhenTold = editor != nullptr && Access::hosted (*editor) != nullptr; ++told; }
        DuroViziEditor* editor = nullptr;
        bool hostedWhenTold = true;
        int told = 0;
    } watcher;
    p.addListener (&watcher);

    EditorWindow w (p);
    auto& e = *w.editor;
    watcher.editor = &e;
    auto* oldSlot = p.getSlot (0);
    ASSERT_NE (Access::hosted (e), nullptr);

    loadSlot (p, "Rfsl");
    EXPECT_EQ (watcher.told, 1);
    EXPECT_FALSE (watcher.hostedWhenTold);
    EXPECT_NE (p.getSlot (0), oldSlot);
    EXPECT_EQ (Access::hosted (e), nullptr);
    EXPECT_EQ (e.fullMessage(), "Loading Reference Rfsl" + ellipsis);
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 520, 160));

    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return Access::hosted (e) != nullptr; }));
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 320, 120));
    p.removeListener (&watcher);
}

// After an analysis the hosted editor is made again 100 ms later; until then the editor says that
// there is none. Without a hosted editor nothing happens.
TEST (Editor, TheHostedEditorIsRebuiltAfterAnAnalysis)
{
    useTestComponents();
    DuroViziProcessor p;
    EditorWindow w (p);
    auto& e = *w.editor;

    auto mark = logMark();
    e.pluginViewNeedsRebuild();
    EXPECT_EQ (countInLogSince (mark, "Recreando la ventana"), 0);

    loadSlot (p, "Rfar");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));
    ASSERT_TRUE (velk::test::pumpUntil ([&] { return Access::hosted (e) != nullptr; }));

    mark = logMark();
    e.pluginViewNeedsRebuild();
    EXPECT_EQ (countInLogSince (mark, "Recreando la ventana del plugin tras el analisis"), 1);
    EXPECT_EQ (Access::hosted (e), nullptr);
    EXPECT_EQ (e.fullMessage(), "Reference Rfar has no editor window.");
    e.refresh(); // a refresh while the rebuild waits makes no editor
    EXPECT_EQ (Access::hosted (e), nullptr);
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 520, 160));

    EXPECT_TRUE (velk::test::pumpUntil ([&] { return Access::hosted (e) != nullptr; }, 2000));
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 320, 120));
}

// The editor follows the hosted editor's size, not its moves; a notice adds the bar's height.
TEST (Editor, ItFollowsTheHostedEditorsSize)
{
    useTestComponents();
    DuroViziProcessor p;
    loadSlot (p, "Rfar");
    ASSERT_TRUE (waitForStatus (p, durovizi::AraSlot::ready));
    EditorWindow w (p);
    auto& e = *w.editor;
    auto* hosted = Access::hosted (e);
    ASSERT_NE (hosted, nullptr);

    hosted->setSize (400, 300);
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 400, 300));
    e.showUndoNotHandled();
    hosted->setSize (410, 310);
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 410, 336));
    hosted->setTopLeftPosition (5, 40);
    EXPECT_EQ (e.getLocalBounds(), juce::Rectangle<int> (0, 0, 410, 336));
    EXPECT_EQ (w.window.getContentComponent()->getBounds().getHeight(), 336);
}

// The editor registers with the transport keys for its lifetime: the key monitor comes with it and
// goes with it.
TEST (Editor, ItLeavesTheTransportKeysWhenItGoes)
{
    useTestComponents();
    velk::test::CountingKeysPlatform keysPlatform;
    durovizi::TransportKeys::setPlatform (&keysPlatform);
    {
        DuroViziProcessor p;
        EditorWindow w (p);
        EXPECT_EQ (keysPlatform.installs, 1);
        EXPECT_EQ (keysPlatform.removals, 0);
    }
    EXPECT_EQ (keysPlatform.removals, 1);
    durovizi::TransportKeys::setPlatform (nullptr);
}
