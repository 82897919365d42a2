#pragma once

// Decoding of image files that come from outside (attached files, resource pictures) with a
// bound on their size. The size an image declares is read from its header before anything is
// decoded; an image larger than maxPixels, or one whose size cannot be read first, is not
// decoded at all, so a small file declaring a huge picture costs neither time nor memory. Images
// within the bound are decoded straight to the size wanted (formats that can scale while decoding
// do so).
//
// Stateless; safe from any thread.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

class BoundedImage
{
public:
    // Largest picture decoded: 50 megapixels.
    static constexpr qint64 maxPixels = 50LL * 1000 * 1000;

    // The size the image file declares; invalid when it is no readable image, when its size
    // cannot be read without decoding it, or when it holds more than maxPixels.
    static QSize acceptedSize(const QString &path, bool formatFromContent = false);

    // The image no larger than maxSide on either side (aspect ratio kept, not enlarged); null
    // when acceptedSize() refuses the file or decoding fails. *original gets the declared size.
    static QImage readFitting(const QString &path, int maxSide, QSize *original = nullptr,
                              bool formatFromContent = false);

    // The centred square of the image scaled to side x side (an image within side x side is
    // returned whole); null as for readFitting.
    static QImage readSquare(const QString &path, int side);
};
