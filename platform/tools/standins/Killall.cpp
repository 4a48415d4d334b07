// Stand-in for the macOS tool that signals processes by name: "killall -<signal> <name>...".
// A process matches when the file name of its first command-line argument equals the name (the
// kernel's short command name is cut to 15 characters, too short for the names asked for here).
// Like the original it fails when no process of the calling user matched.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;

int main (int argc, char** argv)
{
    int signalNumber = SIGTERM;
    std::vector<std::string> names;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);

        if (arg.size() > 1 && arg[0] == '-' && names.empty())
        {
            char* end = nullptr;
            const long value = std::strtol (arg.c_str() + 1, &end, 10);

            if (*end != 0 || value <= 0 || value >= NSIG)
            {
                std::fprintf (stderr, "killall: unknown signal %s\n", arg.c_str() + 1);
                return 2;
            }

            signalNumber = (int) value;
        }
        else
        {
            names.push_back (arg);
        }
    }

    if (names.empty())
    {
        std::fprintf (stderr, "usage: killall [-signal] procname ...\n");
        return 2;
    }

    const pid_t self = getpid();
    int matched = 0;
    std::error_code error;

    for (fs::directory_iterator it ("/proc", error), end; ! error && it != end; it.increment (error))
    {
        const auto pidText = it->path().filename().string();

        if (pidText.find_first_not_of ("0123456789") != std::string::npos)
            continue;

        const auto pid = (pid_t) std::atol (pidText.c_str());

        if (pid == self)
            continue;

        std::ifstream cmdline (it->path() / "cmdline", std::ios::binary);
        std::string first;
        std::getline (cmdline, first, '\0');

        if (first.empty())
            continue;

        const auto base = fs::path (first).filename().string();

        for (const auto& name : names)
            if (base == name && kill (pid, signalNumber) == 0)
                ++matched;
    }

    if (matched == 0)
    {
        std::fprintf (stderr, "No matching processes belonging to you were found\n");
        return 1;
    }

    return 0;
}
