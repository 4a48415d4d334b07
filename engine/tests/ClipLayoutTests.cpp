/*
 * Tests the single-lane clip layout with a table of cases and two order tests. In these cases,
 * layoutClips brings clips into start order, groups clips that continue one another in the same
 * file at the same rate, and returns one region per group, widened by a pre-roll, plus one piece
 * per clip. Each LayoutCase holds the expected regions and pieces, and expectMatches compares them
 * field by field. The file-length callback fails any test that calls it. The last two tests feed
 * every input order, and a tie of starts, through layoutClips.
 */
#include "ClipLayout.h"
#include "ClipFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

using durovizi::ClipLayoutSettings;
using durovizi::LaidOutClip;
using durovizi::layoutClips;
using velk::test::makeClip;

namespace
{
// Only the path identifies a file here; nothing is read from disk, and the case test compares
// these paths without regard to letter case.
const juce::File fileA ("/media/a.wav");
const juce::File fileB ("/media/b.wav");

// One expected LaidOutClip. The fields follow makeClip's order, so start, offset and duration are
// timeline seconds, and durationInFile is the span read from the file (twice duration at rate 2).
struct Expected
{
    const char* id;
    double start, offset, duration, durationInFile, gainDb, fadeIn, fadeOut;
    bool joinedBefore, joinedAfter;
};

// One table row: the input clips in any order, and the expected regions and pieces in output
// order.
struct LayoutCase
{
    const char* name;
    std::vector<ClipInfo> clips;
    std::vector<Expected> regions;
    std::vector<Expected> pieces;
};

// Lets gtest print a case by its name in failure messages instead of dumping the vectors.
void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Callback handed to layoutClips. It reports a failure if called, so each case also checks that a
// single lane never needs a file length.
double noFileLength (const juce::File&)
{
    ADD_FAILURE() << "the layout for one lane never asks for a file's length";
    return 0;
}

// Sizes are asserted first, so an element-wise loop never indexes past the shorter list. Times get
// a 1e-9 tolerance and fades 1e-12, while gain must match exactly because the layout copies it
// from a member unchanged.
void expectMatches (const std::vector<LaidOutClip>& actual, const std::vector<Expected>& expected, const char* what)
{
    ASSERT_EQ (actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
    {
        SCOPED_TRACE (juce::String (what) + " " + juce::String ((int) i));
        const auto& a = actual[i];
        const auto& e = expected[i];
        EXPECT_EQ (a.id, juce::String (e.id));
        EXPECT_NEAR (a.start, e.start, 1e-9);
        EXPECT_NEAR (a.offset, e.offset, 1e-9);
        EXPECT_NEAR (a.duration, e.duration, 1e-9);
        EXPECT_NEAR (a.durationInFile, e.durationInFile, 1e-9);
        EXPECT_EQ (a.gainDb, e.gainDb);
        EXPECT_NEAR (a.fadeIn, e.fadeIn, 1e-12);
        EXPECT_NEAR (a.fadeOut, e.fadeOut, 1e-12);
        EXPECT_EQ (a.joinedBefore, e.joinedBefore);
        EXPECT_EQ (a.joinedAfter, e.joinedAfter);
        // Every clip here lands on lane 0.
        EXPECT_EQ (a.lane, 0);
    }
}

// Pre-roll is 0.15 timeline seconds before a group's first clip: 1.0 becomes 0.85 and the file
// offset 2.0 becomes 1.85. It is limited by the timeline start, the file head room and any gap
// after the previous group, and it is skipped on overlap. Regions get a 0.004 s fade at each end,
// or a quarter of a 10 ms group. Pieces inside a group lose their inner fades.
const std::vector<LayoutCase> layoutCases = {
    { "worked example: B continues A, given in reverse order",
      { makeClip ("B", fileA, 3.0, 4.0, 1.0, 1.0, 0), makeClip ("A", fileA, 1.0, 2.0, 2.0, 2.0, -6) },
      { { "A", 0.85, 1.85, 3.15, 3.15, -6, 0.004, 0.004, false, false } },
      { { "A", 1.0, 2.0, 2.0, 2.0, -6, 0.004, 0, false, false },
        { "B", 3.0, 4.0, 1.0, 1.0, 0, 0, 0.004, false, false } } },

    { "empty list", {}, {}, {} },

    { "same file with a different case of its path continues the group",
      { makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0), makeClip ("B", juce::File ("/MEDIA/A.WAV"), 2.0, 3.0, 1.0, 1.0) },
      { { "A", 0.85, 1.85, 2.15, 2.15, 0, 0.004, 0.004, false, false } },
      { { "A", 1.0, 2.0, 1.0, 1.0, 0, 0.004, 0, false, false },
        { "B", 2.0, 3.0, 1.0, 1.0, 0, 0, 0.004, false, false } } },

    { "file position jumps: two joined groups, the second without pre-roll",
      { makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0), makeClip ("B", fileA, 2.0, 3.002, 1.0, 1.0) },
      { { "A", 0.85, 1.85, 1.15, 1.15, 0, 0.004, 0.004, false, true },
        { "B", 2.0, 3.002, 1.0, 1.0, 0, 0.004, 0.004, true, false } },
      { { "A", 1.0, 2.0, 1.0, 1.0, 0, 0.004, 0.004, false, true },
        { "B", 2.0, 3.002, 1.0, 1.0, 0, 0.004, 0.004, true, false } } },

    { "rates 1.0 and 1.01 are two groups although positions continue",
      { makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0), makeClip ("B", fileA, 2.0, 3.0, 1.0, 1.01) },
      { { "A", 0.85, 1.85, 1.15, 1.15, 0, 0.004, 0.004, false, true },
        { "B", 2.0, 3.0, 1.0, 1.01, 0, 0.004, 0.004, true, false } },
      { { "A", 1.0, 2.0, 1.0, 1.0, 0, 0.004, 0.004, false, true },
        { "B", 2.0, 3.0, 1.0, 1.01, 0, 0.004, 0.004, true, false } } },

    { "another file at the previous end is a new, joined group",
      { makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0), makeClip ("B", fileB, 2.0, 3.0, 1.0, 1.0) },
      { { "A", 0.85, 1.85, 1.15, 1.15, 0, 0.004, 0.004, false, true },
        { "B", 2.0, 3.0, 1.0, 1.0, 0, 0.004, 0.004, true, false } },
      { { "A", 1.0, 2.0, 1.0, 1.0, 0, 0.004, 0.004, false, true },
        { "B", 2.0, 3.0, 1.0, 1.0, 0, 0.004, 0.004, true, false } } },

    { "first group at timeline 0: no pre-roll",
      { makeClip ("A", fileA, 0.0, 5.0, 1.0, 1.0) },
      { { "A", 0.0, 5.0, 1.0, 1.0, 0, 0.004, 0.004, false, false } },
      { { "A", 0.0, 5.0, 1.0, 1.0, 0, 0.004, 0.004, false, false } } },

    { "first group at file offset 0: no pre-roll",
      { makeClip ("A", fileA, 2.0, 0.0, 1.0, 1.0) },
      { { "A", 2.0, 0.0, 1.0, 1.0, 0, 0.004, 0.004, false, false } },
      { { "A", 2.0, 0.0, 1.0, 1.0, 0, 0.004, 0.004, false, false } } },

    { "pre-roll limited by the timeline start",
      { makeClip ("A", fileA, 0.1, 5.0, 1.0, 1.0) },
      { { "A", 0.0, 4.9, 1.1, 1.1, 0, 0.004, 0.004, false, false } },
      { { "A", 0.1, 5.0, 1.0, 1.0, 0, 0.004, 0.004, false, false } } },

    { "pre-roll limited by the head room in the file",
      { makeClip ("A", fileA, 2.0, 0.05, 1.0, 1.0) },
      { { "A", 1.95, 0.0, 1.05, 1.05, 0, 0.004, 0.004, false, false } },
      { { "A", 2.0, 0.05, 1.0, 1.0, 0, 0.004, 0.004, false, false } } },

    { "rate 2: full pre-roll reaches 0.3 file seconds back",
      { makeClip ("A", fileA, 2.0, 1.0, 1.0, 2.0) },
      { { "A", 1.85, 0.7, 1.15, 2.3, 0, 0.004, 0.004, false, false } },
      { { "A", 2.0, 1.0, 1.0, 2.0, 0, 0.004, 0.004, false, false } } },

    { "a gap of 0.1 s limits the next pre-roll to 0.1 s",
      { makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0), makeClip ("B", fileB, 2.1, 5.0, 1.0, 1.0) },
      { { "A", 0.85, 1.85, 1.15, 1.15, 0, 0.004, 0.004, false, false },
        { "B", 2.0, 4.9, 1.1, 1.1, 0, 0.004, 0.004, false, false } },
      { { "A", 1.0, 2.0, 1.0, 1.0, 0, 0.004, 0.004, false, false },
        { "B", 2.1, 5.0, 1.0, 1.0, 0, 0.004, 0.004, false, false } } },

    { "a gap of 0.5 ms joins the groups and limits the pre-roll to it",
      { makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0), makeClip ("B", fileB, 2.0005, 5.0, 1.0, 1.0) },
      { { "A", 0.85, 1.85, 1.15, 1.15, 0, 0.004, 0.004, false, true },
        { "B", 2.0, 4.9995, 1.0005, 1.0005, 0, 0.004, 0.004, true, false } },
      { { "A", 1.0, 2.0, 1.0, 1.0, 0, 0.004, 0.004, false, true },
        { "B", 2.0005, 5.0, 1.0, 1.0, 0, 0.004, 0.004, true, false } } },

    { "an overlap of 2 ms neither joins nor pre-rolls",
      { makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0), makeClip ("B", fileB, 1.998, 5.0, 1.0, 1.0) },
      { { "A", 0.85, 1.85, 1.15, 1.15, 0, 0.004, 0.004, false, false },
        { "B", 1.998, 5.0, 1.0, 1.0, 0, 0.004, 0.004, false, false } },
      { { "A", 1.0, 2.0, 1.0, 1.0, 0, 0.004, 0.004, false, false },
        { "B", 1.998, 5.0, 1.0, 1.0, 0, 0.004, 0.004, false, false } } },

    { "a group of 10 ms fades over a quarter of its length",
      { makeClip ("A", fileA, 1.0, 0.0, 0.01, 0.01) },
      { { "A", 1.0, 0.0, 0.01, 0.01, 0, 0.0025, 0.0025, false, false } },
      { { "A", 1.0, 0.0, 0.01, 0.01, 0, 0.0025, 0.0025, false, false } } },

    { "three members: the region has the first member's id and gain, the middle piece no fades",
      { makeClip ("C", fileA, 3.0, 4.0, 1.0, 1.0, -3), makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0, -6),
        makeClip ("B", fileA, 2.0, 3.0, 1.0, 1.0, -100) },
      { { "A", 0.85, 1.85, 3.15, 3.15, -6, 0.004, 0.004, false, false } },
      { { "A", 1.0, 2.0, 1.0, 1.0, -6, 0.004, 0, false, false },
        { "B", 2.0, 3.0, 1.0, 1.0, -100, 0, 0, false, false },
        { "C", 3.0, 4.0, 1.0, 1.0, -3, 0, 0.004, false, false } } },
};
}

class ClipLayoutCases : public ::testing::TestWithParam<LayoutCase> {};

TEST_P (ClipLayoutCases, RegionsAndPieces)
{
    const auto& c = GetParam();
    // A copy of the inputs, so the file check below compares against exactly what layoutClips
    // received.
    const auto input = c.clips;
    const auto layout = layoutClips (input, ClipLayoutSettings{}, noFileLength);
    expectMatches (layout.regions, c.regions, "region");
    expectMatches (layout.pieces, c.pieces, "piece");

    // Files travel unchanged: regions carry the first member's file, pieces their own.
    for (const auto& piece : layout.pieces)
        EXPECT_TRUE (std::any_of (input.begin(), input.end(), [&] (const ClipInfo& i) { return i.id == piece.id && i.file == piece.file; }));
}

// gtest allows only letters, digits and underscores in parameter names, and they must be unique.
// Each run of letters and digits is kept, with its first character capitalised, and everything
// else is dropped: "rates 1.0 and 1.01 ..." becomes "Rates10And101...".
INSTANTIATE_TEST_SUITE_P (Table, ClipLayoutCases, ::testing::ValuesIn (layoutCases),
                          [] (const ::testing::TestParamInfo<LayoutCase>& info)
                          {
                              // "worked example: B continues A" -> "WorkedExampleBContinuesA"
                              std::string name;
                              bool upper = true;
                              for (const char* c = info.param.name; *c != 0; ++c)
                              {
                                  if (std::isalnum ((unsigned char) *c))
                                  {
                                      name += upper ? (char) std::toupper ((unsigned char) *c) : *c;
                                      upper = false;
                                  }
                                  else
                                  {
                                      upper = true;
                                  }
                              }
                              // A name with no letters or digits would be empty and could clash
                              // with another, so the index makes it unique.
                              return name.empty() ? "Empty" + std::to_string (info.index) : name;
                          });

// A+B share fileA and continue one another. C follows on fileB. D+E continue at rate 2 (13 = 9 + 4
// file seconds). That gives 3 regions and 5 pieces.
TEST (ClipLayout, SameResultForEveryInputOrder)
{
    std::vector<ClipInfo> clips = {
        makeClip ("A", fileA, 1.0, 2.0, 1.0, 1.0, -6), makeClip ("B", fileA, 2.0, 3.0, 1.0, 1.0),
        makeClip ("C", fileB, 3.0, 0.5, 0.5, 0.5), makeClip ("D", fileB, 5.0, 9.0, 2.0, 4.0, -2),
        makeClip ("E", fileB, 7.0, 13.0, 1.0, 2.0, 1),
    };
    // next_permutation only visits every order when it starts from the sorted one, so all 120
    // orders of the five clips are covered.
    std::sort (clips.begin(), clips.end(), [] (const ClipInfo& a, const ClipInfo& b) { return a.id < b.id; });
    const auto reference = layoutClips (clips, ClipLayoutSettings{}, noFileLength);
    ASSERT_EQ (reference.regions.size(), 3u);
    ASSERT_EQ (reference.pieces.size(), 5u);

    // Compares what order could change: id, times to 9 digits and join flags. durationInFile and
    // gain are left out.
    auto key = [] (const LaidOutClip& c)
    {
        return c.id + " " + juce::String (c.start, 9) + " " + juce::String (c.offset, 9) + " " + juce::String (c.duration, 9)
             + " " + juce::String (c.fadeIn, 9) + " " + juce::String (c.fadeOut, 9) + (c.joinedBefore ? " jb" : "") + (c.joinedAfter ? " ja" : "");
    };
    do
    {
        const auto layout = layoutClips (clips, ClipLayoutSettings{}, noFileLength);
        ASSERT_EQ (layout.regions.size(), reference.regions.size());
        ASSERT_EQ (layout.pieces.size(), reference.pieces.size());
        for (size_t i = 0; i < layout.regions.size(); ++i)
            EXPECT_EQ (key (layout.regions[i]), key (reference.regions[i]));
        for (size_t i = 0; i < layout.pieces.size(); ++i)
            EXPECT_EQ (key (layout.pieces[i]), key (reference.pieces[i]));
    } while (std::next_permutation (clips.begin(), clips.end(), [] (const ClipInfo& a, const ClipInfo& b) { return a.id < b.id; }));
}

// X and Y both start at 1.0 and neither continues the other, so the layout may put either one
// first.
TEST (ClipLayout, EqualStartsComeOutInEitherOrder)
{
    // Two clips of different files at the same start: either may come first, nothing else varies.
    const std::vector<ClipInfo> clips = { makeClip ("X", fileA, 1.0, 2.0, 1.0, 1.0), makeClip ("Y", fileB, 1.0, 2.0, 2.0, 2.0) };
    const auto layout = layoutClips (clips, ClipLayoutSettings{}, noFileLength);
    ASSERT_EQ (layout.regions.size(), 2u);
    ASSERT_EQ (layout.pieces.size(), 2u);
    // The one that comes first gets the pre-roll; the other overlaps it and gets none.
    EXPECT_DOUBLE_EQ (layout.regions[0].start, 0.85);
    EXPECT_DOUBLE_EQ (layout.regions[1].start, 1.0);
    EXPECT_NE (layout.regions[0].id, layout.regions[1].id);
    for (size_t i = 0; i < 2; ++i)
    {
        // Each clip forms its own group here, so pieces follow the same order as regions, one for
        // one.
        EXPECT_EQ (layout.pieces[i].id, layout.regions[i].id);
        EXPECT_FALSE (layout.regions[i].joinedBefore || layout.regions[i].joinedAfter);
    }
}
