#pragma once

#include <cstdint>

// The few questions that the key routing asks of the X server about windows that may belong to
// another program or to another copy of the framework in the same process (the host's window that
// an editor is embedded in). Its own connection, open between open() and close(); every function
// answers 0 or false while it is closed. Message thread only.
namespace velk::x11
{
bool open();
void close();

// The window's parent, 0 for a top-level window (whose parent is the root) or on failure.
std::uint64_t parentOf (std::uint64_t window);

// Sends the window a synthetic press or release of the space bar, with Shift when asked.
bool sendSpace (std::uint64_t window, bool press, bool shift);
}
