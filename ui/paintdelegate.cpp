/*
 * Paints cells that carry a valid background colour by hand and passes the others to the standard
 * delegate. For the former it draws fill, text, picture and grid lines in that order, each over
 * the last, between a save and a restore of the painter.
 */
#include "ui/paintdelegate.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

QString PaintDelegate::shownText(const QFontMetrics &metrics, const QString &text, int width,
                                 Qt::TextElideMode mode)
{
    // Qt's own cells keep a text that fits whole, and cut one that does not with "…".
    if (mode == Qt::ElideNone || metrics.horizontalAdvance(text) <= width)
        return text;
    return metrics.elidedText(text, mode, width);
}

void PaintDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const
{
    const QVariant background = index.data(Qt::BackgroundRole);
    QColor colour;
    if (background.canConvert<QColor>())
        colour = background.value<QColor>();
    if (!background.isValid() || !colour.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }

    painter->save();
    // Moved up one pixel so that neighbouring lines meet. A cell from 20 to 39 is filled from 19
    // to 38 and gets its lines at 19, the last pixel row of the cell above, and at 39.
    const QRect rect = option.rect.translated(0, -1);
    painter->fillRect(rect, (option.state & QStyle::State_Selected) ? QColor(Qt::white) : colour);

    const QVariant display = index.data(Qt::DisplayRole);
    if (display.isValid()) {
        // Where the standard delegate draws the text, cut as it cuts it.
        QStyleOptionViewItem text(option);
        // Fills in the index's font, text and decoration, which the style needs to work out the
        // text area.
        initStyleOption(&text, index);
        const QWidget *widget = option.widget;
        const QStyle *style = widget ? widget->style() : QApplication::style();
        const QRect area =
            style->subElementRect(QStyle::SE_ItemViewItemText, &text, widget).translated(0, -1);
        painter->setFont(text.font);
        painter->drawText(
            area, int(option.displayAlignment),
            shownText(text.fontMetrics, display.toString(), area.width(), option.textElideMode));
    }

    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.isValid() && decoration.canConvert<QPixmap>()) {
        const QPixmap pixmap = decoration.value<QPixmap>();
        // The pixmap is scaled to the cell less 3 pixels on each side, without keeping its
        // proportions.
        if (!pixmap.isNull())
            painter->drawPixmap(option.rect.adjusted(3, 3, -3, -3), pixmap);
    }

    // Qt reads eight digits as alpha first: a grey at 40 percent opacity.
    painter->setPen(QColor(QStringLiteral("#66666666")));
    painter->drawLine(rect.topLeft(), rect.topRight());
    painter->drawLine(rect.topLeft(), QPoint(rect.left(), rect.bottom() + 1));
    painter->drawLine(QPoint(rect.left(), rect.bottom() + 1),
                      QPoint(rect.right(), rect.bottom() + 1));
    painter->restore();
}
