#pragma once

#include <juce_core/juce_core.h>

#include "ChildProcesses.h"

#include <cstring>
#include <vector>

// Helpers shared by the property-list and bundle tests.
namespace velk::test
{
// A typed, order-keeping text form of a value, the same one the Python side prints, so that two
// implementations can be compared exactly: D{key:value,...} A[...] S<utf-8 hex> I<decimal>
// R<IEEE bits hex> B1/B0 X<data hex>. Keys are hex too.
inline juce::String canonical (const juce::var& v)
{
    const auto hexOf = [] (const void* data, size_t size) { return juce::String::toHexString (data, (int) size, 0); };
    const auto hexText = [&] (const juce::String& s) { return hexOf (s.toRawUTF8(), s.getNumBytesAsUTF8()); };

    if (v.isBool())
        return static_cast<bool> (v) ? "B1" : "B0";
    if (v.isInt() || v.isInt64())
        return "I" + juce::String (static_cast<juce::int64> (v));
    if (v.isDouble())
    {
        const double d = v;
        unsigned char bytes[8];
        std::memcpy (bytes, &d, 8);
        unsigned char bigEndian[8];
        for (int k = 0; k < 8; ++k)
            bigEndian[k] = bytes[7 - k];
        return "R" + hexOf (bigEndian, 8);
    }
    if (v.isString())
        return "S" + hexText (v.toString());
    if (const auto* block = v.getBinaryData())
        return "X" + hexOf (block->getData(), block->getSize());
    if (const auto* items = v.getArray())
    {
        juce::StringArray parts;
        for (const auto& item : *items)
            parts.add (canonical (item));
        return "A[" + parts.joinIntoString (",") + "]";
    }
    if (auto* object = v.getDynamicObject())
    {
        juce::StringArray parts;
        for (const auto& property : object->getProperties())
            parts.add (hexText (property.name.toString()) + ":" + canonical (property.value));
        return "D{" + parts.joinIntoString (",") + "}";
    }
    return "?";
}

// Python side of the same form (plistlib: an independent property-list implementation). Dates
// print as T<ISO 8601> since the C++ side maps them to strings.
inline const char* pythonCanonical = R"PY(
import plistlib, struct, datetime
def canon(v):
    if isinstance(v, bool): return 'B1' if v else 'B0'
    if isinstance(v, int): return 'I%d' % v
    if isinstance(v, float): return 'R' + struct.pack('>d', v).hex()
    if isinstance(v, str): return 'S' + v.encode('utf-8').hex()
    if isinstance(v, bytes): return 'X' + v.hex()
    if isinstance(v, datetime.datetime): return 'T' + v.strftime('%Y-%m-%dT%H:%M:%SZ')
    if isinstance(v, list): return 'A[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict): return 'D{' + ','.join(k.encode('utf-8').hex() + ':' + canon(x) for k, x in v.items()) + '}'
    raise TypeError(type(v))
)PY";

struct ProcessResult
{
    bool started = false;
    int exitCode = -1;
    juce::String output;
};

// Runs python3 with a script and arguments, waiting for it to finish.
inline ProcessResult runPython (const juce::String& script, const juce::StringArray& args = {})
{
    juce::StringArray command { "python3", "-c", script };
    command.addArray (args);

    ProcessResult result;
    juce::ChildProcess process;
    result.started = process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
    if (! result.started)
        return result;
    result.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (velk::test::childProgramBoundMs);
    result.exitCode = (int) process.getExitCode();
    return result;
}

// A dictionary built in order.
inline juce::var dict (std::initializer_list<std::pair<const char*, juce::var>> entries)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : entries)
        object->setProperty (juce::Identifier (key), value);
    return juce::var (object);
}
}
