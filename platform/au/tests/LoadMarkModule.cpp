// A module whose loading alone leaves a mark: its constructor writes a file named after the module's
// own path with ".loaded" added. The tests put it where code must never be loaded from and look for
// the mark. It exports nothing; no factory function is ever reached.

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace
{
__attribute__ ((constructor)) void leaveMark()
{
    Dl_info info {};

    if (dladdr (reinterpret_cast<const void*> (&leaveMark), &info) == 0 || info.dli_fname == nullptr)
        return;

    if (auto* file = std::fopen ((std::string (info.dli_fname) + ".loaded").c_str(), "w"))
    {
        std::fputs ("loaded\n", file);
        std::fclose (file);
    }
}
}
