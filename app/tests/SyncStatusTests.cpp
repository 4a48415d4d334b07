/*
 * Runs a table-driven check of syncStatus: each row holds a report and the exact status, problem
 * and retry it must produce, and one parameterised test runs every row, naming each case after its
 * row.
 */
#include "SyncStatus.h"

#include <gtest/gtest.h>

namespace
{
// Holds the tail shared by every summary status; the rows append it, so a change to that wording
// is made in one place.
const juce::String restart = ". If Live is open, restart it to see the changes.";

struct StatusCase
{
    const char* name;
    velk::installer::SyncReport report;
    juce::String status;
    bool problem;
    bool retry;
};

// Lets GoogleTest print a failing row by its name rather than as the raw bytes of the struct.
void PrintTo (const StatusCase& c, std::ostream* os) { *os << c.name; }

// Fills the report by position in brace initialisation, so the argument order must match the order
// of SyncReport's members.
velk::installer::SyncReport report (juce::StringArray created, juce::StringArray updated, juce::StringArray removed,
                                    juce::StringArray errors, juce::StringArray waiting)
{
    return { created, updated, removed, errors, waiting };
}

const juce::StringArray none;

// Each row lists the report's lists in the order created, updated, removed, errors, waiting.
const StatusCase statusCases[] = {
    { "NothingChanged", report (none, none, none, none, none), "", false, false },
    { "CreatedAndRemoved", report ({ "A Velk", "B Velk" }, none, { "C Velk" }, none, none),
      "Done: created A Velk, B Velk; removed C Velk" + restart, false, false },
    { "UpdatedAlone", report (none, { "A Velk", "B Velk" }, none, none, none),
      "Done: updated A Velk, B Velk" + restart, false, false },
    { "EveryChangeInItsOrder", report ({ "A Velk" }, { "B Velk" }, { "C Velk", "D Velk" }, none, none),
      "Done: created A Velk; updated B Velk; removed C Velk, D Velk" + restart, false, false },
    { "WaitingWinsOverChanges", report ({ "A Velk" }, none, none, none, { "B Velk", "C Velk" }),
      "Close Live to finish updating B Velk, C Velk. It will finish on its own.", false, true },
    { "ErrorsAlone", report (none, none, none, { "Engine not found inside the app: /Applications/Velk for Live.app/Contents/Resources/Velk Engine.component" }, none),
      "Something went wrong: Engine not found inside the app: /Applications/Velk for Live.app/Contents/Resources/Velk Engine.component", true, false },
    // Errors win the status, yet the waiting wrappers are still retried.
    { "ErrorsWinOverWaitingWhichStillRetries", report ({ "A Velk" }, none, none, { "B Velk: no space", "C Velk: denied" }, { "D Velk" }),
      "Something went wrong: B Velk: no space; C Velk: denied", true, true },
};

class SyncStatusCases : public ::testing::TestWithParam<StatusCase> {};
}

// Checks the three outputs one by one, so a failing row reports each mismatch separately.
TEST_P (SyncStatusCases, StatusProblemAndRetry)
{
    const auto& c = GetParam();
    const auto result = velk::app::syncStatus (c.report);
    EXPECT_EQ (result.status, c.status);
    EXPECT_EQ (result.problem, c.problem);
    EXPECT_EQ (result.retry, c.retry);
}

// Makes each row's name the test's suffix, so names must stay unique and usable as GoogleTest
// identifiers.
INSTANTIATE_TEST_SUITE_P (Table, SyncStatusCases, ::testing::ValuesIn (statusCases),
                          [] (const auto& info) { return std::string (info.param.name); });
