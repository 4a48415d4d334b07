#include "Updater.h"

#include <memory>

namespace velk::updater
{
namespace
{
// No software-update framework exists on this platform, so the controller only keeps the
// automatic-check flag (in memory: without a framework there is nothing to check or to keep it
// for between runs). A check asked for now finds nothing to offer.
struct Controller
{
    bool automaticallyChecksForUpdates = true;

    void checkForUpdates() {}
};

// Created on first use and never released: it lives until the process ends.
Controller* controller = nullptr;

Controller& theController()
{
    if (controller == nullptr)
        controller = new Controller();

    return *controller;
}
}

void start()
{
    theController();
}

void checkNow()
{
    theController().checkForUpdates();
}

bool automaticChecks()
{
    return theController().automaticallyChecksForUpdates;
}

void setAutomaticChecks (bool on)
{
    theController().automaticallyChecksForUpdates = on;
}
}
