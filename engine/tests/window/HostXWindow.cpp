#include "HostXWindow.h"

#include <X11/Xlib.h>

namespace velk::test
{
namespace
{
// The framework sets an X error handler only in stand-alone applications, and without a window
// manager (a virtual display) some atoms that it asks for do not exist: without a handler of its
// own Xlib would end the test program on the first such error.
const bool xErrorsIgnored = [] {
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    return true;
}();
}

HostXWindow::HostXWindow()
{
    auto* d = XOpenDisplay (nullptr);
    if (d == nullptr)
        return;
    display = d;
    window = XCreateSimpleWindow (d, DefaultRootWindow (d), 0, 0, 400, 300, 0, 0, 0);
    XSelectInput (d, (::Window) window, KeyPressMask | KeyReleaseMask);
    XMapWindow (d, (::Window) window);
    XSync (d, False);
}

HostXWindow::~HostXWindow()
{
    if (auto* d = static_cast<Display*> (display))
    {
        XDestroyWindow (d, (::Window) window);
        XCloseDisplay (d);
    }
}

std::vector<std::string> HostXWindow::takeKeys()
{
    std::vector<std::string> keys;
    auto* d = static_cast<Display*> (display);
    if (d == nullptr)
        return keys;

    XSync (d, False);
    while (XPending (d) > 0)
    {
        XEvent e;
        XNextEvent (d, &e);
        if (e.type == KeyPress || e.type == KeyRelease)
            keys.push_back (std::string (e.type == KeyPress ? "press" : "release") + ((e.xkey.state & ShiftMask) != 0 ? "+shift" : ""));
    }
    return keys;
}
}
