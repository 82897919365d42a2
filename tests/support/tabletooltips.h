#pragma once

// The tooltips a table shows where the mouse rests: over a cell and over a header section.
// Header-only, for the tests of the window's tables.

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QTableWidget>
#include <QTest>
#include <QToolTip>

// Sends the tooltip event to the widget at pos; the tooltip shown, empty for none.
inline QString toolTipAt(QWidget *widget, const QPoint &pos)
{
    // A tooltip lingers a moment after it is hidden.
    QToolTip::hideText();
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000))
        return QStringLiteral("(a tooltip that does not go)");
    QHelpEvent help(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
    QApplication::sendEvent(widget, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// The tooltip a hover over the cell shows; empty for none.
inline QString cellToolTip(QTableWidget *t, int row, int column)
{
    return toolTipAt(t->viewport(), t->visualRect(t->model()->index(row, column)).center());
}

// The tooltip a hover over the column's header shows; empty for none.
inline QString headerToolTip(QTableWidget *t, int column)
{
    QHeaderView *h = t->horizontalHeader();
    return toolTipAt(
        h->viewport(),
        QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2));
}
