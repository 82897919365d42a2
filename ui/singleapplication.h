#pragma once

#include "core/startup.h"
#include "platform/singleinstancelock.h"

#include <QApplication>
#include <QString>

// The application object of the manager, which also keeps the single-instance flag: a one-byte
// shared segment named by the key holds "0" while the owner is idle and "1" once a later start
// asked it to come to the front. The owner polls the byte every second.
class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    SingleApplication(int &argc, char *argv[], const QString &uniqueKey);
    ~SingleApplication() override;

    // True when another instance held the key when this one started.
    bool isRunning() const { return running; }
    // How long a later start waits for the running instance to take its request (the owner
    // polls every second).
    static constexpr int handOverWaitMs = Startup::handOverWaitSeconds * 1000;
    // Asks the running instance to come to the front and waits, at most waitMs, for it to take
    // the request: what the hand-over gave (NotReached also when none runs).
    Startup::HandOver sendMessage(const QString &message, int waitMs = handOverWaitMs);
    // True when this process owns the segment (and polls it).
    bool ownsSegment() const { return memory.state() == SingleInstanceLock::Owner; }

    // The object name of the window a hand-over brings to the front.
    static QString windowObjectName() { return QStringLiteral("MainWindow"); }

public slots:
    void checkForMessage();

private:
    bool running = false;
    SingleInstanceLock memory;
};
