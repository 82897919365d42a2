/*
 * Gives a line edit a pale grey picture at its left: setIconFile() loads and fades the image and
 * reserves text margin for it, and paintEvent() draws the stored fieldIcon over the base widget at
 * a size taken from the current height.
 */
#include "ui/lineediticon.h"

#include "core/usefulfunctions.h"

#include <QPainter>
#include <QPixmap>

QImage LineEditIcon::fadedImage(const QImage &source)
{
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            // The weights add up to 32, so shifting by 5 divides by their sum: white stays 255,
            // pure red gives 2805 >> 5 = 87.
            const int grey = (11 * qRed(p) + 16 * qGreen(p) + 5 * qBlue(p)) >> 5;
            line[x] = qRgba(grey, grey, grey, qAlpha(p) / 3);
        }
    }
    return image;
}

void LineEditIcon::setIconFile(const QString &path)
{
    QPixmap pixmap;
    if (path.isEmpty() || !pixmap.load(path)) {
        setTextMargins(1, 1, 1, 1);
        fieldIcon = QIcon();
        update();
        return;
    }
    const int left = usefulFunctions::instance() ? usefulFunctions::instance()->iconSize.width()
                                                 : pixmap.width();
    setTextMargins(left, 1, 1, 1);
    fieldIcon = QIcon(QPixmap::fromImage(fadedImage(pixmap.toImage())));
    update();
}

void LineEditIcon::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event);
    if (fieldIcon.isNull())
        return;
    const int m = (usefulFunctions::instance() ? usefulFunctions::instance()->rowHeight : 0) / 3;
    // With a row height of 24 and a height of 24, m is 8 and the icon is 16 square at (5, 5).
    const int side = height() - m;
    if (side <= 0)
        return;
    const QPixmap pm = fieldIcon.pixmap(QSize(side, side), QIcon::Normal, QIcon::Off);
    QPainter painter(this);
    painter.drawPixmap(m / 2 + 1, m / 2 + 1, pm);
}
