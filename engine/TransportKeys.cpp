/*
 * Routes two keys that arrive in registered editor windows. Command+Z goes to the hosted plug-in's
 * native view, and if the plug-in does not use it, to the editor's callback; either way the host
 * never sees it. Space, when nobody is typing, is handed to the first host view above the
 * framework's own views. Editors live in a registry of weak references. The platform monitor is
 * installed with the first `add` and removed once the registry empties. The Linux platform models
 * each X window id as a cached window and view, listens for keys on every registered component,
 * and forwards space through the X11 helpers; `setPlatform` lets a test substitute its own
 * platform.
 */
#include "TransportKeys.h"

#include "AraHostControllers.h" // durovizi::log
#include "X11Windows.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cxxabi.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace durovizi::TransportKeys
{
namespace
{
// The weak reference reads null once the editor component is deleted.
struct Registered
{
    juce::WeakReference<juce::Component> component;
    std::function<void()> onUnhandledUndo;
};

// Statics of this copy of the engine code: each wrapper module has its own.
std::vector<Registered>& editors()
{
    static std::vector<Registered> registry;
    return registry;
}

// Lets the monitor be installed only once, on the first `add`, and removed with the last entry.
bool monitorInstalled = false;
// When set, `platform()` returns it instead of the Linux platform.
Platform* testPlatform = nullptr;
Platform& platform();

juce::String classNameOf (const Responder* responder)
{
    return responder != nullptr ? responder->className() : juce::String();
}

Registered* ownerOf (Window* window)
{
    auto& registry = editors();

    // An event with no window, or an empty registry, matches nothing.
    if (window == nullptr || registry.empty())
        return nullptr;

    for (auto& entry : registry)
    {
        auto* component = entry.component.get();
        // Entries whose component is gone or has no peer cannot own a window.
        auto* peer = component != nullptr ? component->getPeer() : nullptr;
        if (peer == nullptr)
            continue;

        auto* view = platform().viewOf (*peer);
        auto* editorWindow = view != nullptr ? view->window() : nullptr;
        if (editorWindow == nullptr)
            continue;

        // The editor's own window and every window hanging from it, at any depth.
        for (auto* w = window; w != nullptr; w = w->parentWindow())
            if (w == editorWindow)
                return &entry;
    }

    // No registered editor's window is the event window or any of its ancestors.
    return nullptr;
}

View* hostedPluginView (juce::Component* component)
{
    if (component == nullptr)
        return nullptr;

    View* view = nullptr;
    // A true answer ends the search even with `view` left null, so an embedding component without
    // a host window yields null instead of searching its children.
    if (platform().embedsNativeView (*component, view))
        return view;

    // Depth-first in child order: the first embedded view found wins.
    for (auto* child : component->getChildren())
        if (auto* found = hostedPluginView (child))
            return found;

    return nullptr;
}

// Used only for log messages.
juce::String describe (Window* window)
{
    if (window == nullptr)
        return "ninguna";

    auto* parent = window->parentWindow();
    return window->className() + " (padre: " + (parent != nullptr ? parent->className() : juce::String ("ninguno"))
         + ", foco: " + classNameOf (window->firstResponder()) + ")";
}

bool routeUndo (const Event& event)
{
    auto* owner = ownerOf (event.window);

    if (owner == nullptr)
    {
        log ("Cmd+Z en una ventana que no es nuestra: " + describe (event.window));
        return false;
    }

    // Copies: the plug-in's view or the callback may change the registry.
    const auto component = owner->component;
    const auto onUnhandledUndo = owner->onUnhandledUndo;
    // A component deleted meanwhile gives null here and falls through to the null-view case.
    auto* view = hostedPluginView (component.get());

    if (view == nullptr)
    {
        log ("Cmd+Z: no encontre la vista del plugin en nuestra ventana; sigue su camino normal");
        return false;
    }

    log ("Cmd+Z: vista del plugin " + view->className() + ", foco " + classNameOf (event.window->firstResponder()));

    // Both branches return true: the key is consumed whether the plug-in uses it or not.
    if (view->performKeyEquivalent (event))
    {
        log ("Cmd+Z: el plugin lo uso como atajo");
    }
    else
    {
        log ("Cmd+Z: el plugin no lo uso; no se le pasa a Live");
        // The callback runs only while the editor still exists.
        if (component.get() != nullptr && onUnhandledUndo)
            onUnhandledUndo();
    }

    return true;
}

bool routeSpace (const Event& event)
{
    // Returning false leaves the space bar on its normal path so text fields still receive it.
    if (event.window != nullptr)
        if (auto* focus = event.window->firstResponder(); focus != nullptr && focus->isText())
            return false; // the user is typing

    auto* owner = ownerOf (event.window);
    if (owner == nullptr)
        return false;

    auto* peer = owner->component.get()->getPeer(); // ownerOf only answers entries that have one
    auto* peerView = platform().viewOf (*peer);
    if (peerView == nullptr)
        return false;

    // The first view above the framework's own views is the host's.
    View* above = peerView->superview();
    // Our own windows report class names starting with "JUCE", so the walk stops at the first
    // window that is not ours.
    while (above != nullptr && above->className().startsWith ("JUCE"))
        above = above->superview();

    Responder* target = above;
    // Without a host view above, the key goes to our own window.
    if (target == nullptr)
        target = peerView->window();
    if (target == nullptr)
        return false;

    if (event.type == EventType::keyDown)
        target->keyDown (event);
    else
        target->keyUp (event);

    // True tells the caller the key was consumed.
    return true;
}
}

bool route (const Event& event)
{
    // Shift is masked out: Command+Shift+Z still leaves `flags == commandFlag` and goes to the
    // undo route.
    const auto flags = event.modifierFlags & (controlFlag | optionFlag | commandFlag);

    if (event.keyCode == keyCodeZ && event.type == EventType::keyDown && flags == commandFlag)
        return routeUndo (event);

    // Space with Shift still qualifies and is routed on both press and release.
    if (event.keyCode == keyCodeSpace && flags == 0)
        return routeSpace (event);

    return false;
}

void add (juce::Component& component, std::function<void()> onUnhandledUndo)
{
    // Adding the same component twice creates two entries; `remove` erases them all.
    editors().push_back ({ &component, std::move (onUnhandledUndo) });

    if (! monitorInstalled)
    {
        platform().installMonitor ([] (const Event& e) { return route (e); });
        monitorInstalled = true;
    }

    // Every added component is watched, not only the first.
    platform().watch (component);
}

void remove (juce::Component& component)
{
    auto& registry = editors();
    // Stops listening before the entries are erased.
    platform().unwatch (&component);

    for (auto it = registry.begin(); it != registry.end();)
    {
        auto* c = it->component.get();
        // Also prunes entries whose component has already been deleted.
        if (c == &component || c == nullptr)
            it = registry.erase (it);
        else
            ++it;
    }

    // On Linux, removing the monitor also drops the cached windows and views and closes the X11
    // helpers.
    if (registry.empty() && monitorInstalled)
    {
        platform().removeMonitor();
        monitorInstalled = false;
    }
}

// Passing null returns `platform()` to the Linux platform.
void setPlatform (Platform* p)
{
    testPlatform = p;
}

//==============================================================================
// On Linux the model is fed from the framework: each X window of this process's displays is a
// window and a view at once (the framework gives every peer a window of its own, and an editor
// inside a host hangs as a child window from the host's). The monitor is a key listener on every
// registered component, which sees the keys of its window before the framework passes them up.
namespace
{
juce::String demangled (const std::type_info& type)
{
    int status = 0;
    // The demangler allocates with malloc, freed here with `std::free`; a nonzero status falls
    // back to the raw type name.
    std::unique_ptr<char, void (*) (void*)> name (abi::__cxa_demangle (type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name != nullptr ? juce::String (name.get()) : juce::String (type.name());
}

juce::ComponentPeer* ourPeerFor (juce::uint64 xid)
{
    // Scans every peer of the process for a native handle equal to `xid`; a foreign window gives
    // null.
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer (i); (juce::uint64) (juce::pointer_sized_uint) peer->getNativeHandle() == xid)
            return peer;
    return nullptr;
}

juce::uint64 xidOf (juce::ComponentPeer& peer)
{
    return (juce::uint64) (juce::pointer_sized_uint) peer.getNativeHandle();
}

class LinuxPlatform;

// A focused component of one of our windows.
class ComponentResponder final : public Responder
{
public:
    explicit ComponentResponder (juce::Component& c) : component (&c) {}
    juce::String className() const override { return component != nullptr ? demangled (typeid (*component)) : juce::String(); }
    // True for any `TextEditor` subclass, which makes `routeSpace` leave the key to typing.
    bool isText() const override { return dynamic_cast<juce::TextEditor*> (component.get()) != nullptr; }

    juce::WeakReference<juce::Component> component;
};

class XWindow final : public Window
{
public:
    XWindow (LinuxPlatform& p, juce::uint64 id) : owner (p), xid (id) {}
    // This name appears only in log messages.
    juce::String className() const override { return ourPeerFor (xid) != nullptr ? "JUCEWindow" : "X11Window"; }
    Window* parentWindow() const override;
    Responder* firstResponder() const override;

    LinuxPlatform& owner;
    const juce::uint64 xid;
    // Mutable so the const `firstResponder` can cache the responder of the focused component.
    mutable std::unique_ptr<ComponentResponder> focus;
};

class XView final : public View
{
public:
    XView (LinuxPlatform& p, juce::uint64 id) : owner (p), xid (id) {}
    // The "JUCE" prefix is what lets `routeSpace` skip our own windows when climbing to the
    // host's.
    juce::String className() const override { return ourPeerFor (xid) != nullptr ? "JUCEView" : "X11Window"; }
    View* superview() const override;
    Window* window() const override;

    // The hosted plug-in's view lives behind the component interface, which carries no keys: it
    // never reports a key equivalent as used.
    bool performKeyEquivalent (const Event&) override { return false; }

    void keyDown (const Event& e) override { send (e, true); }
    void keyUp (const Event& e) override { send (e, false); }

    LinuxPlatform& owner;
    const juce::uint64 xid;

private:
    void send (const Event& e, bool press)
    {
        // Only space is forwarded, with Shift preserved; any other key is dropped.
        if (e.keyCode == keyCodeSpace)
            velk::x11::sendSpace (xid, press, (e.modifierFlags & shiftFlag) != 0);
    }
};

class LinuxPlatform final : public Platform, private juce::KeyListener
{
public:
    View* viewOf (juce::ComponentPeer& peer) override { return view (xidOf (peer)); }

    bool embedsNativeView (juce::Component& component, View*& result) override
    {
        // Only an XEmbed component counts as embedding a native view.
        auto* embed = dynamic_cast<juce::XEmbedComponent*> (&component);
        if (embed == nullptr)
            return false;

        const auto host = (juce::uint64) embed->getHostWindowID();
        // A host window id of 0 still answers true, with a null view.
        result = host != 0 ? view (host) : nullptr;
        return true;
    }

    void installMonitor (std::function<bool (const Event&)> r) override
    {
        // The X11 helpers are opened on install and closed on removal.
        velk::x11::open();
        routeEvent = std::move (r);
    }

    void removeMonitor() override
    {
        routeEvent = nullptr;
        // Clearing the caches means no window or view objects outlive the monitor.
        views.clear();
        windows.clear();
        velk::x11::close();
    }

    void watch (juce::Component& c) override { c.addKeyListener (this); }
    void unwatch (juce::Component* c) override
    {
        if (c != nullptr)
            c->removeKeyListener (this);
    }

    View* view (juce::uint64 xid)
    {
        if (xid == 0)
            return nullptr;
        // `operator[]` adds an empty slot that is filled lazily; objects persist until
        // `removeMonitor`, so returned pointers stay valid between calls.
        auto& v = views[xid];
        if (v == nullptr)
            v = std::make_unique<XView> (*this, xid);
        return v.get();
    }

    Window* window (juce::uint64 xid)
    {
        if (xid == 0)
            return nullptr;
        auto& w = windows[xid];
        if (w == nullptr)
            w = std::make_unique<XWindow> (*this, xid);
        return w.get();
    }

private:
    static int keyCodeOf (const juce::KeyPress& key)
    {
        if (key.getKeyCode() == juce::KeyPress::spaceKey)
            return keyCodeSpace;
        // Case-insensitive: a 'z' key code maps to `keyCodeZ` just as 'Z' does.
        if (juce::CharacterFunctions::toUpperCase ((juce::juce_wchar) key.getKeyCode()) == 'Z')
            return keyCodeZ;
        return -1; // no other key is routed
    }

    // Command is the framework's command modifier (Ctrl here), Option its Alt.
    static juce::uint32 flagsOf (juce::ModifierKeys m)
    {
        // Ctrl+Z sets `commandFlag` alone, so it takes the undo route.
        return (m.isShiftDown() ? shiftFlag : 0u) | (m.isCommandDown() ? commandFlag : 0u) | (m.isAltDown() ? optionFlag : 0u);
    }

    Event eventFor (int keyCode, juce::ModifierKeys modifiers, EventType type, juce::Component* origin)
    {
        auto* peer = origin != nullptr ? origin->getPeer() : nullptr;
        // With no origin or no peer, the event window is null and `ownerOf` matches nothing.
        return { keyCode, flagsOf (modifiers), type, peer != nullptr ? window (xidOf (*peer)) : nullptr };
    }

    bool keyPressed (const juce::KeyPress& key, juce::Component* origin) override
    {
        const auto code = keyCodeOf (key);
        // Set before routing, so the later release can be recognised even if this press was not
        // consumed.
        if (code == keyCodeSpace)
            spaceDown = true;
        // Codes of -1 are never routed; returning true consumes the key.
        return routeEvent != nullptr && code >= 0 && routeEvent (eventFor (code, key.getModifiers(), EventType::keyDown, origin));
    }

    // The framework reports releases without the key: the space bar's is the one after its press.
    bool keyStateChanged (bool isKeyDown, juce::Component* origin) override
    {
        // Acts only on a release after a space press, once space is no longer down; the modifiers
        // are those held at release.
        if (isKeyDown || ! spaceDown || juce::KeyPress::isKeyCurrentlyDown (juce::KeyPress::spaceKey))
            return false;
        spaceDown = false;
        return routeEvent != nullptr
            && routeEvent (eventFor (keyCodeSpace, juce::ModifierKeys::currentModifiers, EventType::keyUp, origin));
    }

    std::function<bool (const Event&)> routeEvent;
    std::map<juce::uint64, std::unique_ptr<XView>> views;
    std::map<juce::uint64, std::unique_ptr<XWindow>> windows;
    bool spaceDown = false;
};

// `parentOf` gives an xid; 0 yields a null window, which ends the parent walk in `ownerOf`.
Window* XWindow::parentWindow() const { return owner.window (velk::x11::parentOf (xid)); }

Responder* XWindow::firstResponder() const
{
    auto* peer = ourPeerFor (xid);
    if (peer == nullptr)
        return nullptr;

    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    // When focus is in another window or nowhere, the window's own view stands in as responder.
    if (focused == nullptr || focused->getPeer() != peer)
        return owner.view (xid);

    // The responder is rebuilt only when the focused component changes.
    if (focus == nullptr || focus->component.get() != focused)
        focus = std::make_unique<ComponentResponder> (*focused);
    return focus.get();
}

View* XView::superview() const { return owner.view (velk::x11::parentOf (xid)); }
Window* XView::window() const { return owner.window (xid); }

Platform& platform()
{
    if (testPlatform != nullptr)
        return *testPlatform;
    // Built on first use and kept for the process's lifetime.
    static LinuxPlatform own;
    return own;
}
}
}
