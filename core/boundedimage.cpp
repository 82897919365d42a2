/*
 * Decodes image files only after the size in their header passes one shared check. Each function
 * opens its own reader, asks for the size, and stops there if it is refused; otherwise it sets
 * clipping and scaling before read(), because the reader applies them while decoding.
 */
#include "core/boundedimage.h"

#include <QImageReader>
#include <QRect>

namespace {

bool accepted(const QSize &size)
{
    // The product is taken in 64 bits: 100000 x 100000 is 10^10, which would overflow an int.
    return size.isValid() && !size.isEmpty() &&
           qint64(size.width()) * qint64(size.height()) <= BoundedImage::maxPixels;
}

} // namespace

QSize BoundedImage::acceptedSize(const QString &path, bool formatFromContent)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(formatFromContent);
    const QSize size = reader.size();
    return accepted(size) ? size : QSize();
}

QImage BoundedImage::readFitting(const QString &path, int maxSide, QSize *original,
                                 bool formatFromContent)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(formatFromContent);
    const QSize size = reader.size();
    if (original)
        *original = size;
    if (!accepted(size) || maxSide <= 0)
        return {};
    // A very flat picture could round down to nothing: 10000 x 10 fitted to 100 gives 100 x 0,
    // which expandedTo() raises to 100 x 1.
    if (size.width() > maxSide || size.height() > maxSide)
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio).expandedTo({1, 1}));
    return reader.read();
}

QImage BoundedImage::readSquare(const QString &path, int side)
{
    QImageReader reader(path);
    const QSize size = reader.size();
    if (!accepted(size) || side <= 0)
        return {};
    const int w = size.width();
    const int h = size.height();
    if (side < w || side < h) {
        // For 400 x 300 the clip starts at x = 200 - 150 = 50 and is 300 x 300.
        if (w > h)
            reader.setClipRect(QRect(w / 2 - h / 2, 0, h, h));
        else if (h > w)
            reader.setClipRect(QRect(0, h / 2 - w / 2, w, w));
        reader.setScaledSize(QSize(side, side));
    }
    return reader.read();
}
