#pragma once

// A property through which a component that gets ready asynchronously (it loads a plug-in of its
// own, it waits for what it plays) tells a host how far it is, so that a host that must not play
// too early (an offline render, a test) polls it instead of sleeping. Components without it are
// ready as soon as they exist: getProperty answers statusUnknownProperty.

#include "ComponentInterface.h"

#include <cstdint>

namespace velk::au
{
// propertyReadiness ('Rdy?'), global scope, out data a ReadinessRecord (16 bytes).
constexpr std::uint32_t propertyReadiness = 0x5264793f;

enum ReadinessState : std::int32_t
{
    readinessLoading = 0,   // still getting ready
    readinessReady = 1,     // plays what it should
    readinessFailed = 2,    // will not get ready; the component plays its fallback (for example pass-through)
};

struct ReadinessRecord
{
    std::int32_t state = readinessLoading;
    std::int32_t items = 0;          // how many items of its material the component has (the engine: clips)
    std::int32_t latencySamples = 0;
    std::int32_t connected = 0;      // 1 once the component has heard from the outside source of its items
                                     // (the engine: a clips message of the control-surface script)
};

static_assert (sizeof (ReadinessRecord) == 16);
}
