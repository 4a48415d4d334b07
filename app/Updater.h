#pragma once

// The program's whole contact with program updates: four free functions over one updater
// controller, created by whichever of them is called first and kept until the process ends. All
// four run on the message thread.
namespace velk::updater
{
// Creates the controller when there is none; nothing else.
void start();

// Asks for a check now, as the user's own request; the outcome is the updater's to show.
void checkNow();

// The updater's automatic-check flag.
bool automaticChecks();

// Sets the automatic-check flag; automaticChecks() then returns on.
void setAutomaticChecks (bool on);
}
