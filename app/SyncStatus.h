#pragma once

#include "Installer.h"

// What the settings page's status line says after a sync. Failures reach the user only here:
// errors win over wrappers that wait for Live to quit, which win over the summary of changes.
namespace velk::app
{
struct SyncStatus
{
    juce::String status;  // empty when the sync changed nothing
    bool problem = false; // the report has errors
    bool retry = false;   // wrappers wait for Live to quit: the sync is tried again every 2000 ms
};

SyncStatus syncStatus (const velk::installer::SyncReport& report);
}
