// A stand-in for a wrapper's executable: a loadable module carrying the engine code that reports the
// target it reads for itself.
#include "PluginTarget.h"

#include <cstring>

// Writes identifier, name and manufacturer separated by newlines (UTF-8, zero-terminated) and returns
// the length of the full text.
extern "C" __attribute__ ((visibility ("default"))) int velkProbeReadOwnTarget (char* out, int capacity)
{
    const auto target = durovizi::readOwnPluginTarget();
    const auto text = target.identifier + "\n" + target.name + "\n" + target.manufacturer;
    const auto length = (int) text.getNumBytesAsUTF8();
    if (out != nullptr && capacity > length)
        std::memcpy (out, text.toRawUTF8(), (size_t) length + 1);
    return length;
}
