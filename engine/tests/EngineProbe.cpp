// A small program that exercises engine code in a process of its own, for what only a fresh process
// shows: the log's one-time creation and cut, and a link whose socket cannot be opened.
//   velk_engine_probe log THREADS LINES TEXT   every thread writes LINES lines "TEXT t<i> n<j>"
//   velk_engine_probe link-without-port MS     a link made while every local port is taken, run MS ms;
//                                              meant for a network namespace of its own with a
//                                              narrow ephemeral port range
#include "AraHostControllers.h"
#include "LiveLink.h"

#include <juce_events/juce_events.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>
#include <thread>
#include <vector>

namespace
{
int writeLog (int threads, int lines, const juce::String& text)
{
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([=] {
            for (int n = 0; n < lines; ++n)
                durovizi::log (text + " t" + juce::String (t) + " n" + juce::String (n));
        });
    for (auto& w : workers)
        w.join();
    return 0;
}

int linkWithoutPort (int milliseconds)
{
    juce::ScopedJuceInitialiser_GUI juce;

    // Take every port that binding to port 0 could hand out, so that the link's bind fails.
    const auto range = juce::StringArray::fromTokens (
        juce::File ("/proc/sys/net/ipv4/ip_local_port_range").loadFileAsString(), true);
    const int first = range[0].getIntValue(), last = range[1].getIntValue();
    if (first <= 0 || last < first || last - first > 16)
    {
        std::cerr << "the ephemeral port range is too wide for this probe\n";
        return 3;
    }

    // Plain sockets without address reuse: the framework's sockets allow sharing a port, which
    // would let the link's bind succeed anyway.
    for (int port = first; port <= last; ++port)
    {
        const int fd = socket (AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (fd < 0 || bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
        {
            std::cerr << "could not take port " << port << "\n";
            return 3;
        }
    }

    juce::DatagramSocket script (false);
    if (! script.bindToPort (durovizi::LiveLink::scriptPort, "127.0.0.1"))
        return 3;

    int calls = 0;
    auto link = std::make_unique<durovizi::LiveLink> (
        "probe0001",
        [&] { ++calls; return juce::String ("Track"); },
        [] { return 1; },
        [] (const juce::var&) {});

    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    const auto port = link->getBoundPort();
    const auto connected = link->isConnected();
    link.reset();

    int datagrams = 0;
    char buffer[65536];
    while (script.waitUntilReady (true, 100) == 1 && script.read (buffer, (int) sizeof (buffer), false) > 0)
        ++datagrams;

    std::cout << "port " << port << " connected " << connected << " calls " << calls
              << " datagrams " << datagrams << std::endl;
    return 0;
}
}

int main (int argc, char** argv)
{
    const juce::StringArray args (argv + 1, argc - 1);

    if (args[0] == "log" && args.size() == 4)
        return writeLog (args[1].getIntValue(), args[2].getIntValue(), args[3]);

    if (args[0] == "link-without-port" && args.size() == 2)
        return linkWithoutPort (args[1].getIntValue());

    std::cerr << "usage: velk_engine_probe log THREADS LINES TEXT | link-without-port MS\n";
    return 2;
}
