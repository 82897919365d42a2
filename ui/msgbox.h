#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Modal message boxes of the GUI thread.
class MsgBox
{
public:
    // A yes-or-no question with the caller's button texts. yesDefault makes the yes button the
    // default (Enter); otherwise no is. Escape and the window's close button answer no.
    // Returns QMessageBox::Yes or QMessageBox::No.
    static QMessageBox::StandardButton question(const QString &title, const QString &text,
                                                const QString &yesText, const QString &noText,
                                                bool yesDefault, QWidget *parent);
};
