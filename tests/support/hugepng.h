#pragma once

#include <QByteArray>

// A valid PNG that declares a huge picture in a small file: a 1-bit grey image of width x height
// pixels, all black, whose rows compress to about a thousandth of their size. A decoder that
// trusts the declared size spends width * height / 8 bytes or more on it.
QByteArray hugePng(int width, int height);
