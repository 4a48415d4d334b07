// The routing of Command+Z and the space bar, driven through the key-event model with real
// components on the display (the registry asks their peers which window is theirs), and once
// through the Linux feed: the framework's key handling of a real window and a real X window of
// "the host" that receives the space bar.
#include "TransportKeys.h"

#include "AraTestSupport.h" // the engine log
#include "HostXWindow.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <map>

namespace keys = durovizi::TransportKeys;
using keys::EventType;

namespace
{
//==============================================================================
// The model as the platform would give it.
struct FakeResponder : keys::Responder
{
    explicit FakeResponder (juce::String n, bool text = false) : name (std::move (n)), typing (text) {}
    juce::String className() const override { return name; }
    bool isText() const override { return typing; }
    void keyDown (const keys::Event&) override { received.add ("keyDown"); }
    void keyUp (const keys::Event&) override { received.add ("keyUp"); }

    juce::String name;
    bool typing;
    juce::StringArray received;
};

struct FakeWindow : keys::Window
{
    explicit FakeWindow (juce::String n, FakeWindow* p = nullptr) : name (std::move (n)), parent (p) {}
    juce::String className() const override { return name; }
    keys::Window* parentWindow() const override { return parent; }
    keys::Responder* firstResponder() const override { return focus; }
    void keyDown (const keys::Event&) override { received.add ("keyDown"); }
    void keyUp (const keys::Event&) override { received.add ("keyUp"); }

    juce::String name;
    FakeWindow* parent;
    keys::Responder* focus = nullptr;
    juce::StringArray received;
};

struct FakeView : keys::View
{
    FakeView (juce::String n, FakeView* s, FakeWindow* w) : name (std::move (n)), super (s), win (w) {}
    juce::String className() const override { return name; }
    keys::View* superview() const override { return super; }
    keys::Window* window() const override { return win; }
    bool performKeyEquivalent (const keys::Event&) override { ++offered; return usesKey; }
    void keyDown (const keys::Event&) override { received.add ("keyDown"); }
    void keyUp (const keys::Event&) override { received.add ("keyUp"); }

    juce::String name;
    FakeView* super;
    FakeWindow* win;
    bool usesKey = false;
    int offered = 0;
    juce::StringArray received;
};

// The platform of the tests: components on the display get the view that the test gives them; a
// component named "plugin view" stands for the framework's native-view component.
struct FakePlatform : keys::Platform
{
    keys::View* viewOf (juce::ComponentPeer& peer) override
    {
        auto it = peerViews.find (&peer.getComponent());
        return it != peerViews.end() ? it->second : nullptr;
    }

    bool embedsNativeView (juce::Component& c, keys::View*& view) override
    {
        if (c.getName() != "plugin view")
            return false;
        view = pluginView;
        return true;
    }

    void installMonitor (std::function<bool (const keys::Event&)>) override { ++installs; }
    void removeMonitor() override { ++removals; }

    std::map<juce::Component*, keys::View*> peerViews;
    keys::View* pluginView = nullptr;
    int installs = 0, removals = 0;
};

struct ScopedPlatform
{
    explicit ScopedPlatform (keys::Platform& p) { keys::setPlatform (&p); }
    ~ScopedPlatform() { keys::setPlatform (nullptr); }
};

// A component on the display, so that it has a peer.
struct OnScreen : juce::Component
{
    OnScreen()
    {
        setSize (200, 100);
        addToDesktop (0);
        setVisible (true);
    }
};

//==============================================================================
// The scene of the routing cases: the host's window holds a view of the host's, inside it two
// views of the framework and the editor's peer view; the editor's window has a child window; the
// editor holds the hosted plug-in's view.
struct Scene
{
    Scene()
    {
        editor.addAndMakeVisible (pluginHolder);
        pluginHolder.setName ("plugin view");
        platform.peerViews[&editor] = &peerView;
        platform.pluginView = &pluginView;
        hostWindow.focus = &hostWindow;
        editorWindow.focus = &peerView;
    }

    ~Scene()
    {
        keys::remove (editor);
    }

    FakePlatform platform;
    ScopedPlatform scoped { platform };

    FakeWindow hostWindow { "HostWindow" };
    FakeWindow editorWindow { "EditorWindow", &hostWindow };
    FakeWindow childWindow { "PopupWindow", &editorWindow };
    FakeWindow grandChild { "MenuWindow", &childWindow };
    FakeView hostView { "HostView", nullptr, &hostWindow };
    FakeView juceOuter { "JUCEWrapperView", &hostView, &hostWindow };
    FakeView juceInner { "JUCEInnerView", &juceOuter, &hostWindow };
    FakeView peerView { "JUCEView", &juceInner, &editorWindow };
    FakeView pluginView { "PluginCocoaView", &peerView, &editorWindow };
    FakeResponder textField { "FieldEditor", true };

    OnScreen editor;
    juce::Component pluginHolder;
    int undoCalls = 0;
};

enum class Where { editorWindow, childWindow, grandChild, hostWindow, noWindow };
enum class PluginView { usesKey, ignoresKey, none };
enum class Outcome { passed, consumed };

struct RouteCase
{
    const char* name;
    int keyCode;
    juce::uint32 flags;
    EventType type;
    Where where;
    PluginView view;
    bool typing;
    Outcome outcome;
    int undoCalls;
    juce::StringArray logLines;  // in order, after the mark
    juce::StringArray hostViewGot; // what the host's view received
};

void PrintTo (const RouteCase& c, std::ostream* os) { *os << c.name; }

constexpr auto cmd = keys::commandFlag;
constexpr auto shift = keys::shiftFlag;
constexpr auto ctrl = keys::controlFlag;
constexpr auto opt = keys::optionFlag;
constexpr auto down = EventType::keyDown;
constexpr auto up = EventType::keyUp;

const juce::String offered = "Cmd+Z: vista del plugin PluginCocoaView, foco";
const juce::String used = "Cmd+Z: el plugin lo uso como atajo";
const juce::String notUsed = "Cmd+Z: el plugin no lo uso; no se le pasa a Live";
const juce::String noView = "Cmd+Z: no encontre la vista del plugin en nuestra ventana; sigue su camino normal";

const RouteCase routeCases[] = {
    { "CmdZUsedByThePlugin", keys::keyCodeZ, cmd, down, Where::editorWindow, PluginView::usesKey, false, Outcome::consumed, 0,
      { offered + " JUCEView", used }, {} },
    { "CmdZNotUsedTellsTheEditor", keys::keyCodeZ, cmd, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::consumed, 1,
      { offered + " JUCEView", notUsed }, {} },
    { "ShiftCmdZIsCmdZ", keys::keyCodeZ, cmd | shift, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::consumed, 1,
      { offered + " JUCEView", notUsed }, {} },
    { "CmdZInAGrandChildWindowIsOurs", keys::keyCodeZ, cmd, down, Where::grandChild, PluginView::ignoresKey, false, Outcome::consumed, 1,
      { offered, notUsed }, {} },
    { "CmdZWithoutAPluginViewPasses", keys::keyCodeZ, cmd, down, Where::editorWindow, PluginView::none, false, Outcome::passed, 0,
      { noView }, {} },
    { "CmdZInTheHostsWindowPasses", keys::keyCodeZ, cmd, down, Where::hostWindow, PluginView::ignoresKey, false, Outcome::passed, 0,
      { "Cmd+Z en una ventana que no es nuestra: HostWindow (padre: ninguno, foco: HostWindow)" }, {} },
    { "CmdZWithoutAWindowPasses", keys::keyCodeZ, cmd, down, Where::noWindow, PluginView::ignoresKey, false, Outcome::passed, 0,
      { "Cmd+Z en una ventana que no es nuestra: ninguna" }, {} },
    { "OptionCmdZPasses", keys::keyCodeZ, cmd | opt, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
    { "CtrlCmdZPasses", keys::keyCodeZ, cmd | ctrl, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
    { "ZAlonePasses", keys::keyCodeZ, 0, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
    { "KeyUpOfCmdZPasses", keys::keyCodeZ, cmd, up, Where::editorWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
    { "CmdXPasses", 7, cmd, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
    { "SpaceDownGoesToTheHostsView", keys::keyCodeSpace, 0, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::consumed, 0, {}, { "keyDown" } },
    { "SpaceUpGoesToTheHostsView", keys::keyCodeSpace, 0, up, Where::editorWindow, PluginView::ignoresKey, false, Outcome::consumed, 0, {}, { "keyUp" } },
    { "ShiftSpaceIsResent", keys::keyCodeSpace, shift, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::consumed, 0, {}, { "keyDown" } },
    { "SpaceInAChildWindowIsResent", keys::keyCodeSpace, 0, down, Where::childWindow, PluginView::ignoresKey, false, Outcome::consumed, 0, {}, { "keyDown" } },
    { "SpaceWhileTypingPasses", keys::keyCodeSpace, 0, down, Where::editorWindow, PluginView::ignoresKey, true, Outcome::passed, 0, {}, {} },
    { "CmdSpacePasses", keys::keyCodeSpace, cmd, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
    { "CtrlSpacePasses", keys::keyCodeSpace, ctrl, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
    { "OptionSpacePasses", keys::keyCodeSpace, opt, down, Where::editorWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
    { "SpaceInTheHostsWindowPasses", keys::keyCodeSpace, 0, down, Where::hostWindow, PluginView::ignoresKey, false, Outcome::passed, 0, {}, {} },
};

class Routing : public ::testing::TestWithParam<RouteCase> {};

// The routing's lines of the engine log since the mark (the log opens with a banner of its own).
juce::StringArray logLinesSince (int mark)
{
    juce::StringArray lines;
    for (auto line : juce::StringArray::fromLines (velk::test::ara::logText().substring (mark)))
        if (auto message = line.fromFirstOccurrenceOf ("  ", false, false).trimEnd(); message.startsWith ("Cmd+Z"))
            lines.add (message);
    return lines;
}
}

TEST_P (Routing, Event)
{
    const auto& c = GetParam();
    Scene scene;
    keys::add (scene.editor, [&] { ++scene.undoCalls; });

    if (c.view == PluginView::none)
        scene.pluginHolder.setName ({});
    scene.pluginView.usesKey = c.view == PluginView::usesKey;
    if (c.typing)
        scene.editorWindow.focus = &scene.textField;

    keys::Window* window = nullptr;
    switch (c.where)
    {
        case Where::editorWindow: window = &scene.editorWindow; break;
        case Where::childWindow:  window = &scene.childWindow; break;
        case Where::grandChild:   window = &scene.grandChild; break;
        case Where::hostWindow:   window = &scene.hostWindow; break;
        case Where::noWindow:     break;
    }

    const auto mark = velk::test::ara::logMark();
    const auto consumed = keys::route ({ c.keyCode, c.flags, c.type, window });

    EXPECT_EQ (consumed, c.outcome == Outcome::consumed);
    EXPECT_EQ (scene.undoCalls, c.undoCalls);
    EXPECT_EQ (scene.hostView.received, c.hostViewGot);
    // Nothing else hears the space bar: neither the framework's views nor the windows.
    EXPECT_TRUE (scene.juceOuter.received.isEmpty() && scene.juceInner.received.isEmpty() && scene.peerView.received.isEmpty());
    EXPECT_TRUE (scene.hostWindow.received.isEmpty() && scene.editorWindow.received.isEmpty());

    const auto lines = logLinesSince (mark);
    ASSERT_EQ (lines.size(), c.logLines.size()) << lines.joinIntoString ("\n");
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_TRUE (lines[i].startsWith (c.logLines[i])) << lines[i];
}

INSTANTIATE_TEST_SUITE_P (TransportKeys, Routing, ::testing::ValuesIn (routeCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// Without a view of the host's above the framework's, the space bar goes to the editor's window.
TEST (TransportKeys, SpaceGoesToTheWindowWhenEveryAncestorIsTheFrameworks)
{
    Scene scene;
    scene.hostView.name = "JUCEHostView";
    keys::add (scene.editor, {});

    EXPECT_TRUE (keys::route ({ keys::keyCodeSpace, 0, EventType::keyDown, &scene.editorWindow }));
    EXPECT_TRUE (keys::route ({ keys::keyCodeSpace, 0, EventType::keyUp, &scene.editorWindow }));
    EXPECT_EQ (scene.editorWindow.received, juce::StringArray ({ "keyDown", "keyUp" }));
    EXPECT_TRUE (scene.hostView.received.isEmpty());
}

// A component that has gone owns nothing, and its callback is never called; a component without a
// peer owns no window.
TEST (TransportKeys, GoneOrHiddenComponentsOwnNoWindow)
{
    Scene scene;
    int goneCalls = 0;
    {
        OnScreen gone;
        scene.platform.peerViews[&gone] = &scene.peerView;
        keys::add (gone, [&] { ++goneCalls; });
    }
    juce::Component offScreen;
    keys::add (offScreen, [&] { ++goneCalls; });

    EXPECT_FALSE (keys::route ({ keys::keyCodeZ, keys::commandFlag, EventType::keyDown, &scene.editorWindow }));
    EXPECT_EQ (goneCalls, 0);
    keys::remove (offScreen);
}

// One monitor while the registry has entries: the first add installs it, the last remove (which
// also clears entries of components that have gone) removes it.
TEST (TransportKeys, TheMonitorFollowsTheRegistry)
{
    FakePlatform platform;
    ScopedPlatform scoped (platform);
    juce::Component a, b;

    keys::add (a, {});
    keys::add (b, {});
    EXPECT_EQ (platform.installs, 1);
    keys::remove (a);
    EXPECT_EQ (platform.removals, 0);
    keys::remove (b);
    EXPECT_EQ (platform.removals, 1);

    // The same component twice: two entries, one remove clears both.
    keys::add (a, {});
    keys::add (a, {});
    keys::remove (a);
    EXPECT_EQ (platform.installs, 2);
    EXPECT_EQ (platform.removals, 2);

    // A component that went without its remove is cleared by the remove of another.
    {
        juce::Component gone;
        keys::add (gone, {});
    }
    keys::add (b, {});
    keys::remove (b);
    EXPECT_EQ (platform.installs, 3);
    EXPECT_EQ (platform.removals, 3);
}

//==============================================================================
// The Linux feed: a Command+Z that the framework delivers to the registered component's window is
// routed (the hosted view's component interface carries no keys, so it counts as not used), and the
// space bar reaches the X window that the editor hangs from, as the host's window would get it.
namespace
{
using velk::test::HostXWindow;
using Keys = std::vector<std::string>;

struct EmbeddedEditor : juce::Component
{
    explicit EmbeddedEditor (std::uint64_t parent)
    {
        addAndMakeVisible (embed);
        setSize (200, 100);
        embed.setBounds (getLocalBounds());
        addToDesktop (0, (void*) (juce::pointer_sized_uint) parent);
        setVisible (true);
        setWantsKeyboardFocus (true);
    }

    juce::XEmbedComponent embed { true, false };
};
}

TEST (TransportKeysOnLinux, TheFrameworksKeysAreRouted)
{
    HostXWindow host;
    ASSERT_TRUE (host.isOpen()) << "needs a display";
    EmbeddedEditor editor (host.id());
    int undoCalls = 0;
    keys::add (editor, [&] { ++undoCalls; });
    velk::test::pumpFor (100);
    host.takeKeys();

    auto* peer = editor.getPeer();
    ASSERT_NE (peer, nullptr);

    const auto mark = velk::test::ara::logMark();
    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress ('z', juce::ModifierKeys::commandModifier, 'z')));
    EXPECT_EQ (undoCalls, 1);
    EXPECT_TRUE (velk::test::ara::logText().substring (mark).contains ("Cmd+Z: vista del plugin X11Window, foco "));

    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::shiftModifier, ' ')));
    EXPECT_FALSE (peer->handleKeyPress (juce::KeyPress ('x', juce::ModifierKeys::commandModifier, 'x')));
    EXPECT_EQ (host.takeKeys(), Keys { "press+shift" });

    keys::remove (editor);
    // Without a registry nothing is routed any more.
    EXPECT_FALSE (peer->handleKeyPress (juce::KeyPress ('z', juce::ModifierKeys::commandModifier, 'z')));
    EXPECT_EQ (undoCalls, 1);
}

//==============================================================================
// Two wrappers loaded side by side: each copy of the engine code has its own registry and monitor.
namespace
{
struct KeysModule
{
    explicit KeysModule (const juce::File& file) : handle (dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL))
    {
        if (handle != nullptr)
        {
            add = reinterpret_cast<int (*) (int)> (dlsym (handle, "velkKeysProbeAdd"));
            remove = reinterpret_cast<int (*) (int)> (dlsym (handle, "velkKeysProbeRemove"));
        }
    }
    ~KeysModule()
    {
        if (handle != nullptr)
            dlclose (handle);
    }

    void* handle;
    int (*add) (int) = nullptr;
    int (*remove) (int) = nullptr;
};
}

TEST (TransportKeys, EachLoadedCopyHasItsOwnRegistry)
{
    velk::test::TempFolder temp;
    const juce::File probe (VELK_KEYS_PROBE);
    ASSERT_TRUE (probe.copyFileTo (temp / "first.so") && probe.copyFileTo (temp / "second.so"));
    KeysModule first (temp / "first.so"), second (temp / "second.so");
    ASSERT_TRUE (first.add != nullptr && second.add != nullptr) << dlerror();

    EXPECT_EQ (first.add (0), 1);
    EXPECT_EQ (first.add (1), 1);  // the second editor of one wrapper shares its monitor
    EXPECT_EQ (second.add (0), 1); // the other wrapper installs its own
    EXPECT_EQ (first.remove (0), 0);
    EXPECT_EQ (first.remove (1), 1);
    EXPECT_EQ (second.remove (0), 1);
}
