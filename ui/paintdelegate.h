#pragma once

#include <QStyledItemDelegate>

// Item delegate of the activity-log table: cells with a background colour (the rows of the
// coloured actions) are filled with it (white when selected) and get grid lines on their top,
// left and bottom, and their text is cut with "…" where it does not fit, as the standard
// delegate cuts it; every other cell is painted by the standard delegate.
class PaintDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    // The text a cell `width` pixels wide shows: the whole text when it fits, else cut by the
    // mode (with "…"); the whole text for Qt::ElideNone.
    static QString shownText(const QFontMetrics &metrics, const QString &text, int width,
                             Qt::TextElideMode mode);
};
