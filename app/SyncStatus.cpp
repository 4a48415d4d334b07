/*
 * Chooses the status text from one branch, then sets the problem and retry flags straight from the
 * errors and waiting lists, apart from that choice, so one report can show errors and still ask
 * for a retry.
 */
#include "SyncStatus.h"

namespace velk::app
{
SyncStatus syncStatus (const velk::installer::SyncReport& report)
{
    SyncStatus result;

    if (! report.errors.isEmpty())
    {
        result.status = "Something went wrong: " + report.errors.joinIntoString ("; ");
    }
    else if (! report.waiting.isEmpty())
    {
        result.status = "Close Live to finish updating " + report.waiting.joinIntoString (", ") + ". It will finish on its own.";
    }
    else
    {
        // Each non-empty list adds one clause in the fixed order created, updated, removed; for
        // example created {A} and removed {C, D} give "Done: created A; removed C, D" followed by
        // the restart hint.
        juce::StringArray parts;

        if (! report.created.isEmpty())
            parts.add ("created " + report.created.joinIntoString (", "));

        if (! report.updated.isEmpty())
            parts.add ("updated " + report.updated.joinIntoString (", "));

        if (! report.removed.isEmpty())
            parts.add ("removed " + report.removed.joinIntoString (", "));

        if (! parts.isEmpty())
            result.status = "Done: " + parts.joinIntoString ("; ") + ". If Live is open, restart it to see the changes.";
    }

    result.problem = ! report.errors.isEmpty();
    // Errors do not stop the retries: the waiting wrappers are finished once Live has quit.
    result.retry = ! report.waiting.isEmpty();
    return result;
}
}
