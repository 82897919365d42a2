#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <algorithm>

// Answers the message boxes a dialog under test opens modally: while it lives, every message
// box that becomes the active modal widget is recorded ("title|text") and answered by clicking
// the button at `buttonIndex` in the box's button list (or the only one).
class ModalBoxes
{
public:
    explicit ModalBoxes(int buttonIndex = 0)
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this, buttonIndex] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->property("answered").toBool())
                return;
            box->setProperty("answered", true);
            seen << box->windowTitle() + QLatin1Char('|') + box->text();
            QList<QAbstractButton *> buttons = box->buttons();
            std::sort(buttons.begin(), buttons.end(),
                      [box](QAbstractButton *a, QAbstractButton *b) {
                          return box->buttonRole(a) < box->buttonRole(b);
                      });
            if (!buttons.isEmpty())
                buttons.value(buttonIndex, buttons.first())->click();
        });
        timer.start();
    }
    QStringList seen;

private:
    QTimer timer;
};
