#pragma once

#include <QStyledItemDelegate>

// Item delegate of the activity-log table: cells with a background colour (the rows of the
// coloured actions) are filled with it (white when selected) and get grid lines on their top,
// left and bottom; every other cell is painted by the standard delegate.
class PaintDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
};
