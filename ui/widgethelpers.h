#pragma once

// Widget operations of the utility singleton that need Qt Widgets, so they live with the user
// interface rather than in the core. GUI thread only.

#include <QKeySequence>
#include <QList>

class QAbstractButton;
class QPushButton;
class QTableWidget;
class QToolButton;
class QWidget;

class WidgetHelpers
{
public:
    // A shortcut owned by the button, active while its window is active; it clicks the button
    // with a visible press of 100 ms.
    static void addShortcut(QAbstractButton *button, const QKeySequence &keys);

    // On: appends the red "invalid" rule to the widget's own style sheet (once per call).
    // Off: removes every occurrence of it.
    static void markInvalid(QWidget *widget, bool on);

    // On: the widget's style sheet becomes the yellow "highlighted" rule. Off: cleared.
    static void markHighlighted(QWidget *widget, bool on);

    // Gives every button the utility singleton's toolButtonStyle and iconSize, reloads icons
    // that would be drawn too small from the button's "iconSource" property, and with
    // equalWidth gives all of them the width of the widest.
    static void applyToolButtonStyle(const QList<QToolButton *> &buttons, bool equalWidth);

    // The row height of the tables: the utility singleton's, else 24.
    static int rowHeight();

    // Makes the table's last column the 1-pixel filler with an empty header.
    static void setFillerColumn(QTableWidget *table);

    static QString invalidRule();
    static QString highlightedRule();
};
