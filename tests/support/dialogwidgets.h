#pragma once

// Reaching and using the widgets of a dialog's form in the dialog tests. Header-only: only tests
// that link the window include it.

#include "ui/widgethelpers.h"

#include <QLineEdit>
#include <QObject>
#include <QtTest>

// A widget of a dialog's form by its object name.
template<typename T> T *child(QObject *dialog, const char *name)
{
    T *w = dialog->findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

// Whether the widget shows the mark of an invalid entry.
inline bool marked(QWidget *w)
{
    return w->styleSheet().contains(WidgetHelpers::invalidRule());
}

// Types into a line edit as the user does (textEdited fires); empty text clears it.
inline void type(QLineEdit *edit, const QString &text)
{
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    if (!text.isEmpty())
        QTest::keyClicks(edit, text);
}
