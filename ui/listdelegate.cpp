/*
 * Draws the items through the base class and then adds the border lines on top, deciding from the
 * row number and the model's row count.
 */
#include "ui/listdelegate.h"

#include <QPainter>

void ListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                         const QModelIndex &index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    const int rows = index.model() ? index.model()->rowCount(index.parent()) : 0;
    if (rows == 1)
        return;
    static const QColor lineColour(QStringLiteral("#66666666"));
    const QRect r = option.rect;
    const auto line = [&](int y) {
        // The clip keeps the line inside this item, and save/restore hands the shared painter back
        // unchanged.
        painter->save();
        painter->setClipRect(r);
        painter->setPen(QPen(lineColour, 1));
        painter->drawLine(r.left() + 1, y, r.right() - 1, y);
        painter->restore();
    };
    if (index.row() == 0)
        line(r.top());
    if (index.row() == rows - 1)
        line(r.bottom());
}
