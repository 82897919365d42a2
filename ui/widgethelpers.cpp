/*
 * Adjusts existing widgets in place: warning colours through their style sheets, shortcuts for
 * buttons, table sizes and a shared look for tool buttons. The methods keep no state of their own.
 * Sizes and styles are read from the usefulFunctions singleton at each call, so a change there
 * shows only after another call.
 */
#include "ui/widgethelpers.h"

#include "core/usefulfunctions.h"

#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QToolButton>

QString WidgetHelpers::invalidRule()
{
    return QStringLiteral(" QWidget { background: rgb(255, 170, 170);}");
}

QString WidgetHelpers::highlightedRule()
{
    return QStringLiteral(" QWidget { background: rgb(255, 248, 153);}");
}

int WidgetHelpers::rowHeight()
{
    const usefulFunctions *uf = usefulFunctions::instance();
    // A missing singleton or a height of 0 or less gives 24; a height of 30 is returned as it is.
    return uf && uf->rowHeight > 0 ? uf->rowHeight : 24;
}

void WidgetHelpers::setFillerColumn(QTableWidget *table)
{
    const int last = table->columnCount() - 1;
    if (QTableWidgetItem *h = table->horizontalHeaderItem(last))
        h->setText(QString());
    else
        table->setHorizontalHeaderItem(last, new QTableWidgetItem(QString()));
    table->setColumnWidth(last, 1);
}

void WidgetHelpers::addShortcut(QAbstractButton *button, const QKeySequence &keys)
{
    if (!button)
        return;
    auto *shortcut = new QShortcut(keys, button);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button,
                     [button] { button->animateClick(100); });
}

void WidgetHelpers::markInvalid(QWidget *widget, bool on)
{
    if (!widget)
        return;
    QString sheet = widget->styleSheet();
    // Removal matches the exact text of invalidRule(), so other rules in the sheet survive.
    if (on)
        sheet += invalidRule();
    else
        sheet.remove(invalidRule());
    widget->setStyleSheet(sheet);
}

void WidgetHelpers::markHighlighted(QWidget *widget, bool on)
{
    // Replaces the whole sheet either way, so a mark set by markInvalid is lost too.
    if (widget)
        widget->setStyleSheet(on ? highlightedRule() : QString());
}

void WidgetHelpers::applyToolButtonStyle(const QList<QToolButton *> &buttons, bool equalWidth)
{
    const usefulFunctions *uf = usefulFunctions::instance();
    if (!uf)
        return;
    int widest = 0;
    for (QToolButton *button : buttons) {
        if (!button)
            continue;
        button->setToolButtonStyle(Qt::ToolButtonStyle(uf->toolButtonStyle));
        button->setIconSize(uf->iconSize);
        const QSize actual = button->icon().actualSize(uf->iconSize, QIcon::Normal, QIcon::Off);
        // With an iconSize of 24 by 24, an icon that yields only 16 by 16 is reloaded. A missing
        // property or an unreadable image leaves the icon as it was.
        if (actual.height() < uf->iconSize.height()) {
            const QString source = button->property("iconSource").toString();
            const QPixmap pixmap(source);
            if (!source.isEmpty() && !pixmap.isNull())
                button->setIcon(
                    QIcon(pixmap.scaledToWidth(uf->iconSize.height(), Qt::SmoothTransformation)));
        }
        if (equalWidth) {
            button->adjustSize();
            widest = qMax(widest, button->width());
        }
    }
    if (!equalWidth)
        return;
    // Needs its own pass, because the widest button is known only after all have been measured.
    for (QToolButton *button : buttons) {
        if (button)
            button->setFixedWidth(widest);
    }
}
