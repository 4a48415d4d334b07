// The engine's fonts: the embedded Work Sans faces, parsed once and shared by every call and thread.
#include "AbletonLook.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace look = durovizi::look;

namespace
{
// One row of the parameter table: the size and weight asked for, and the style name and extra
// kerning factor the resulting font must carry.
struct FontCase
{
    float size;
    bool semiBold;
    const char* style;
    float kerning;
};

// Names each instantiated case by size and weight, for example "12 SemiBold", so that gtest prints
// that instead of a byte dump of the struct.
void PrintTo (const FontCase& c, std::ostream* os) { *os << c.size << (c.semiBold ? " SemiBold" : " Medium"); }

class Font : public ::testing::TestWithParam<FontCase> {};
}

TEST_P (Font, FaceHeightAndKerning)
{
    const auto& c = GetParam();
    const auto font = look::font (c.size, c.semiBold);

    EXPECT_EQ (font.getTypefaceName(), "Work Sans");
    EXPECT_EQ (font.getTypefacePtr()->getStyle(), c.style);
    EXPECT_FLOAT_EQ (font.getHeight(), c.size);
    EXPECT_FLOAT_EQ (font.getExtraKerningFactor(), c.kerning);
}

// Kerning follows the weight alone: both Medium rows expect -0.01 at 13 and 12, and both SemiBold
// rows expect -0.05 at 12 and 20.5.
INSTANTIATE_TEST_SUITE_P (Look, Font, ::testing::Values (FontCase { 13.0f, false, "Medium", -0.01f },
                                                         FontCase { 12.0f, false, "Medium", -0.01f },
                                                         FontCase { 12.0f, true, "SemiBold", -0.05f },
                                                         FontCase { 20.5f, true, "SemiBold", -0.05f }));

// The resources are the package's files, whole.
TEST (Look, TheEmbeddedFilesAreThePackagesFonts)
{
    EXPECT_EQ (BinaryData::WorkSansMedium_ttfSize, 189556);
    EXPECT_EQ (BinaryData::WorkSansSemiBold_ttfSize, 191016);
}

// Every call, from any thread, builds its font over the same two typefaces.
TEST (Look, TypefacesAreSharedAcrossCallsAndThreads)
{
    // Eight slots per weight, one per thread; each thread writes only its own index i.
    std::vector<juce::Typeface*> medium (8), semi (8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < medium.size(); ++i)
        threads.emplace_back ([&, i] {
            medium[i] = look::font (13.0f, false).getTypefacePtr().get();
            semi[i] = look::font (12.0f, true).getTypefacePtr().get();
        });
    for (auto& t : threads)
        t.join();

    // The reference fonts swap the sizes the threads used (12 Medium against 13, 13 SemiBold
    // against 12), so equal pointers show that the typeface depends on weight, not size.
    const auto* m = look::font (12.0f, false).getTypefacePtr().get();
    const auto* s = look::font (13.0f, true).getTypefacePtr().get();
    EXPECT_NE (m, s);
    for (size_t i = 0; i < medium.size(); ++i)
    {
        EXPECT_EQ (medium[i], m);
        EXPECT_EQ (semi[i], s);
    }
}
