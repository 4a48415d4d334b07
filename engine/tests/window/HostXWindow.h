#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::test
{
// A top-level X window of another client, standing in for the host's window: it records the key
// events that reach it. Kept apart from the framework's headers (Xlib's names are global macros).
class HostXWindow
{
public:
    HostXWindow();
    ~HostXWindow();

    bool isOpen() const noexcept { return display != nullptr; }
    std::uint64_t id() const noexcept { return window; }

    // The key events that arrived since the last call: "press" or "release", with "+shift".
    std::vector<std::string> takeKeys();

private:
    void* display = nullptr;
    std::uint64_t window = 0;
};
}
