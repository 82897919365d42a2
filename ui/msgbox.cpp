/*
 * Builds a two-button box for each call, runs it modally and reduces the outcome to Yes or No.
 */
#include "ui/msgbox.h"

#include <QPushButton>

QMessageBox::StandardButton MsgBox::question(const QString &title, const QString &text,
                                             const QString &yesText, const QString &noText,
                                             bool yesDefault, QWidget *parent)
{
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setText(text);
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // The buttons exist only after setStandardButtons; before it button() returns null, so the
    // texts must be set here.
    box.button(QMessageBox::Yes)->setText(yesText);
    box.button(QMessageBox::No)->setText(noText);
    box.setDefaultButton(yesDefault ? QMessageBox::Yes : QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    const int answer = box.exec();
    return answer == QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::No;
}
