#include "X11Windows.h"

// Kept apart from the framework's headers: Xlib's names (Window, Status, None...) are global.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace velk::x11
{
namespace
{
Display* display = nullptr;
}

bool open()
{
    if (display == nullptr)
        display = XOpenDisplay (nullptr);
    return display != nullptr;
}

void close()
{
    if (display != nullptr)
        XCloseDisplay (display);
    display = nullptr;
}

std::uint64_t parentOf (std::uint64_t window)
{
    if (display == nullptr || window == 0)
        return 0;

    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;

    if (XQueryTree (display, (::Window) window, &root, &parent, &children, &count) == 0)
        return 0;

    if (children != nullptr)
        XFree (children);

    return parent == root ? 0 : (std::uint64_t) parent;
}

bool sendSpace (std::uint64_t window, bool press, bool shift)
{
    if (display == nullptr || window == 0)
        return false;

    XEvent event {};
    auto& key = event.xkey;
    key.type = press ? KeyPress : KeyRelease;
    key.display = display;
    key.window = (::Window) window;
    key.root = DefaultRootWindow (display);
    key.subwindow = 0;
    key.time = CurrentTime;
    key.same_screen = True;
    key.state = shift ? ShiftMask : 0;
    key.keycode = XKeysymToKeycode (display, XK_space);

    const auto sent = XSendEvent (display, (::Window) window, True, press ? KeyPressMask : KeyReleaseMask, &event) != 0;
    XFlush (display);
    return sent;
}
}
