#include "ui/paintdelegate.h"

#include <QPainter>
#include <QPixmap>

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
    const QRect rect = option.rect.translated(0, -1);
    painter->fillRect(rect, (option.state & QStyle::State_Selected) ? QColor(Qt::white) : colour);

    const QVariant display = index.data(Qt::DisplayRole);
    if (display.isValid())
        painter->drawText(rect.adjusted(4, 0, -4, 0), int(option.displayAlignment),
                          display.toString());

    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.isValid() && decoration.canConvert<QPixmap>()) {
        const QPixmap pixmap = decoration.value<QPixmap>();
        if (!pixmap.isNull())
            painter->drawPixmap(option.rect.adjusted(3, 3, -3, -3), pixmap);
    }

    painter->setPen(QColor(QStringLiteral("#66666666")));
    painter->drawLine(rect.topLeft(), rect.topRight());
    painter->drawLine(rect.topLeft(), QPoint(rect.left(), rect.bottom() + 1));
    painter->drawLine(QPoint(rect.left(), rect.bottom() + 1),
                      QPoint(rect.right(), rect.bottom() + 1));
    painter->restore();
}
