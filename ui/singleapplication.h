#pragma once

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
    // Asks the running instance to come to the front; false when none runs.
    bool sendMessage(const QString &message);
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
