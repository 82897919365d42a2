#pragma once

#include <QStyledItemDelegate>

// Paints list items as the base delegate does, with a thin line above the first and below the
// last entry when the list holds more than one.
class ListDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
};
