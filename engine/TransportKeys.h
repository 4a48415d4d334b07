#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// Routes two keys typed while one of the engine's windows is in front inside the host. The space
// bar, the host's transport key, is handed to the host's own view above the framework's views, so
// that it reaches the host even while the engine's window has the keyboard. Command+Z is offered to
// the hosted plug-in's view as a key equivalent and never travels on to the host: when the plug-in
// does not use it, the registered callback is told. Every other key passes untouched.
//
// The registry and its monitor exist once per loaded copy of the engine code: the editors of one
// wrapper share them, and the registry of another wrapper passes on the events of windows that it
// does not own. Everything runs on the message thread.
namespace durovizi::TransportKeys
{
// Registers component for its lifetime; installs the key monitor with the first entry.
void add (juce::Component& component, std::function<void()> onUnhandledUndo);

// Removes every entry of component and every entry whose component has gone; removes the monitor
// with the last entry.
void remove (juce::Component& component);

//==============================================================================
// The routing works on a small model of the platform's key events, windows and views: what the
// platform's key monitor hands over, and what the routing asks of the window and view hierarchy.
enum class EventType { keyDown, keyUp };

// Device-independent modifier bits. Only Control, Option and Command count for the routing.
constexpr juce::uint32 shiftFlag = 0x20000;
constexpr juce::uint32 controlFlag = 0x40000;
constexpr juce::uint32 optionFlag = 0x80000;
constexpr juce::uint32 commandFlag = 0x100000;

// Key positions (the ANSI layout's hardware codes), whatever character the layout gives them.
constexpr int keyCodeZ = 6;
constexpr int keyCodeSpace = 49;

class Window;

struct Event
{
    int keyCode = 0;
    juce::uint32 modifierFlags = 0;
    EventType type = EventType::keyDown;
    Window* window = nullptr; // null for an event without a window
};

// Whatever can hold the keyboard: a window, a view, a text editor.
class Responder
{
public:
    virtual ~Responder() = default;
    virtual juce::String className() const = 0;
    virtual bool isText() const { return false; } // a text view or a text field's editor
    virtual void keyDown (const Event&) {}
    virtual void keyUp (const Event&) {}
};

class Window : public Responder
{
public:
    virtual Window* parentWindow() const = 0;    // null for a window that hangs from none
    virtual Responder* firstResponder() const = 0; // null when nothing holds the keyboard
};

class View : public Responder
{
public:
    virtual View* superview() const = 0;
    virtual Window* window() const = 0;
    // True when the view or one of its subviews used the key as a shortcut.
    virtual bool performKeyEquivalent (const Event&) = 0;
};

// What the routing needs of the platform besides the model: the view of a component's peer, the
// view that the framework's native-view component embeds, and a monitor that shows the routing
// every key down and key up before any view sees it.
class Platform
{
public:
    virtual ~Platform() = default;

    virtual View* viewOf (juce::ComponentPeer& peer) = 0;

    // True when component is the framework's component that embeds a native view (the hosted
    // plug-in's editor view); view is then that view, possibly null.
    virtual bool embedsNativeView (juce::Component& component, View*& view) = 0;

    // route is called for each key event; true means that the event was consumed.
    virtual void installMonitor (std::function<bool (const Event&)> route) = 0;
    virtual void removeMonitor() = 0;

    // A component registered while the monitor is installed, and one that is removed (or gone).
    virtual void watch (juce::Component&) {}
    virtual void unwatch (juce::Component*) {}
};

// The platform of this build (on Linux fed from the framework's peers and components). Replaced
// by tests through setPlatform; null restores the build's own.
void setPlatform (Platform* platform);

// The monitor's handler for one event: true when the event was consumed.
bool route (const Event& event);
}
