#pragma once

#include <QString>

// The application style sheet: a fixed template whose placeholders %1..%20 are filled from the
// font, the "Color" setting and the "Density" setting. h is the font's pixel height, d the
// density, light the "Color" colour mixed with white.
//
//   %1 colour text        %2 h+2d            %3 floor(1.5h)+2d   %4 h+2d+4
//   %5 floor(0.6h)+2d     %6 0               %7 font family      %8 font size
//   %9 font size - 1      %10 d              %11 d+1             %12 d+2
//   %13 d+3               %14 d+4            %15 d+6             %16 0
//   %17 h+2d+3            %18 0              %19 light colour    %20 light colour
QString buildStyleSheet(const QString &fontFamily, int fontSize, const QString &color, int h, int d,
                        const QString &light1, const QString &light2);

// The template itself (exposed for tests).
QString styleSheetTemplate();
