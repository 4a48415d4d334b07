#include "AbletonLook.h"

#include "BinaryData.h"

namespace durovizi::look
{
juce::Font font (float size, bool semiBold)
{
    // Both faces are made on the first call, whatever weight it asks for; the statics' guarded
    // initialisation makes each exactly once, also when threads race, and they live until the
    // process ends.
    static const juce::Typeface::Ptr medium =
        juce::Typeface::createSystemTypefaceFor (BinaryData::WorkSansMedium_ttf, (size_t) BinaryData::WorkSansMedium_ttfSize);
    static const juce::Typeface::Ptr semi =
        juce::Typeface::createSystemTypefaceFor (BinaryData::WorkSansSemiBold_ttf, (size_t) BinaryData::WorkSansSemiBold_ttfSize);

    return juce::Font (semiBold ? semi : medium)
        .withHeight (size)
        .withExtraKerningFactor (semiBold ? -0.05f : -0.01f);
}
}
