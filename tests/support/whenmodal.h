#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// Runs `act` once on the first modal widget named `objectName` that becomes active, so a test
// can drive a dialog that the code under test runs with exec(). The watch ends after `act`.
inline void whenModal(const QString &objectName, std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, objectName, act] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || w->objectName() != objectName)
            return;
        timer->stop();
        timer->deleteLater();
        act(w);
    });
    timer->start();
}
