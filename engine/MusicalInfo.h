#pragma once

// The musical timing that the engine publishes to the hosted plug-in: tempo in beats per minute
// and time signature. Default 120 and 4/4.
struct MusicalInfo
{
    double tempo = 120.0;
    int numerator = 4;
    int denominator = 4;
};
