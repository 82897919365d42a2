/*
 * Settles by one claim of the shared segment whether this start is the owner or a later one. The
 * owner writes '0' and polls; a later start sends '1' through sendMessage and waits for the '0'
 * that checkForMessage writes back after it has gone through the windows.
 */
#include "ui/singleapplication.h"

#include <QTimer>
#include <QWidget>

SingleApplication::SingleApplication(int &argc, char *argv[], const QString &uniqueKey)
    : QApplication(argc, argv)
    , memory(uniqueKey)
{
    const SingleInstanceLock::State state = memory.claim();
    // A claim that gives neither Other nor Owner leaves running false and starts no polling, so
    // sendMessage then answers NotReached at once.
    running = state == SingleInstanceLock::Other;
    if (state != SingleInstanceLock::Owner)
        return;
    memory.write(QByteArray("0"));
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &SingleApplication::checkForMessage);
    timer->start(1000);
}

SingleApplication::~SingleApplication() = default;

Startup::HandOver SingleApplication::sendMessage(const QString &message, int waitMs)
{
    if (!running)
        return Startup::HandOver::NotReached;
    QByteArray bytes("1");
    bytes += message.toUtf8();
    bytes += '\0';
    switch (memory.request(bytes, '0', waitMs)) {
    case SingleInstanceLock::Request::Taken:
        return Startup::HandOver::BroughtToFront;
    case SingleInstanceLock::Request::NotTaken:
        return Startup::HandOver::NoAnswer;
    case SingleInstanceLock::Request::Unreachable:
        break;
    }
    return Startup::HandOver::NotReached;
}

void SingleApplication::checkForMessage()
{
    const QByteArray content = memory.read();
    if (content.isEmpty() || content.at(0) == '0')
        return;
    // The text after the first byte is not used (a one-byte segment carries none).
    const QString text = QString::fromUtf8(content.mid(1));
    Q_UNUSED(text);
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (w->objectName() == windowObjectName()) {
            w->setWindowState((w->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized)) |
                              Qt::WindowActive);
            w->showNormal();
            w->activateWindow();
            w->raise();
        }
    }
    // Written last: this '0' is the answer sendMessage waits for, and it keeps the next poll from
    // raising the window again.
    memory.write(QByteArray("0"));
}
