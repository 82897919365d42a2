#pragma once

#include <QList>
#include <QObject>

#include <thread>

class QSocketNotifier;

// The termination signals (SIGTERM, SIGINT, SIGHUP: what a service manager, a container runtime,
// a system shutdown, kill, Ctrl+C or a closed terminal send) as a request to stop, delivered in
// the thread that made the object. SIGINT and SIGHUP that the starter set to be ignored (nohup,
// a shell's background jobs) stay ignored: install() leaves them alone. SIGTERM is always
// handled.
//
// The handler only writes the signal's number to two pipes (async-signal-safe): a
// QSocketNotifier on the first pipe's read end emits stopRequested from the event loop, and a
// watchdog thread reading the second one starts the stop deadline at once, whatever the event
// loop is doing. When the deadline passes before the object is destroyed, the watchdog writes
// one line to standard error and ends the process with deadlineExitCode.
//
// States:
//   idle      made; no handler installed (install not called, or it failed)
//   watching  install() succeeded: handlers in place (for every signal not left ignored), no
//             signal yet
//   stopping  one signal arrived: stopRequested is on its way (or emitted) and the deadline
//             runs; the next termination signal restores the default action and raises
//             itself again in the handler, so the process ends at once
// The destructor stops the watchdog, restores the actions in force before install (of the
// signals it handled) and closes the pipes (a zero byte on the second pipe tells the watchdog to
// end). One installed object per process. Invariants (checkInvariants, debug builds): installed
// exactly when both pipes and the notifier exist; the watchdog runs only while installed; a signal
// is handled only while installed, and SIGTERM whenever installed.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    // SIGTERM, SIGINT and SIGHUP.
    static QList<int> signalNumbers();
    // Whether install() put the handler on this signal (false for one that was left ignored).
    bool handles(int signalNumber) const;

    // The time a stop may take after the first signal, and the exit status when it overruns.
    // Read by the watchdog when the signal arrives; set them before install.
    int deadlineMs = 15000;
    int deadlineExitCode = 1;

    // Installs the handlers; false (and idle) when a pipe or a handler cannot be set up, or
    // another object is installed.
    bool install();
    bool isInstalled() const { return installed; }

signals:
    // The first termination signal of the process, by number.
    void stopRequested(int signalNumber);

private:
    void readPipe();
    void watch();
    void uninstall();
    void checkInvariants() const;

    bool installed = false;
    int notifyPipe[2] = {-1, -1};
    int watchPipe[2] = {-1, -1};
    QSocketNotifier *notifier = nullptr;
    bool requested = false;
    std::thread watchdog;
};
