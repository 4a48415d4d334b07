// Stand-in for the macOS tool that loads and unloads per-user agents. There is no launchd here, so
// every request fails with a message that says so; callers that log the outcome log a failure.
#include <cstdio>
#include <string>

int main (int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";

    if (command != "bootout" && command != "bootstrap")
    {
        std::fprintf (stderr, "usage: launchctl bootout <service-target> | bootstrap <domain> <plist>\n");
        return 64;
    }

    if ((command == "bootout" && argc != 3) || (command == "bootstrap" && argc != 4))
    {
        std::fprintf (stderr, "launchctl %s: wrong number of arguments\n", command.c_str());
        return 64;
    }

    std::fprintf (stderr, "launchctl %s %s: no launchd on this system, nothing was %s\n",
                  command.c_str(), argv[2], command == "bootout" ? "unloaded" : "loaded");
    return 125;
}
