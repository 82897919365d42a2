// The termination signals as a stop request: each one reaches the event loop as stopRequested
// and the destructor puts the earlier action back; in a child process, a second signal ends
// the process at once, and a stop that overruns its deadline ends it with a line even while
// its main thread is blocked.

#include "platform/terminationsignals.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ChildOutcome
{
    int status = -1;    // as waitpid gives it
    QByteArray errors;  // what the child wrote to standard error
    qint64 elapsed = 0; // ms until it ended
};

// Runs body in a forked child whose standard error goes into a pipe; the child ends with
// status 99 if body returns.
ChildOutcome inChild(const std::function<void()> &body)
{
    ChildOutcome outcome;
    int fds[2];
    if (pipe(fds) != 0)
        return outcome;
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        body();
        _exit(99);
    }
    close(fds[1]);
    char buffer[256];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        outcome.errors.append(buffer, int(n));
    }
    close(fds[0]);
    if (pid > 0)
        while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
        }
    outcome.elapsed = timer.elapsed();
    return outcome;
}

} // namespace

class tst_TerminationSignals : public QObject
{
    Q_OBJECT
private slots:
    void signalReachesTheEventLoop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void signalReachesTheEventLoop()
    {
        QFETCH(int, signalNumber);
        QCOMPARE(TerminationSignals::signalNumbers(), (QList<int>{SIGTERM, SIGINT, SIGHUP}));
        struct sigaction before = {};
        sigaction(signalNumber, nullptr, &before);
        {
            TerminationSignals termination;
            QVERIFY(termination.install());
            QVERIFY(termination.isInstalled());
            // One object per process.
            TerminationSignals other;
            QVERIFY(!other.install());
            QSignalSpy requested(&termination, &TerminationSignals::stopRequested);
            raise(signalNumber);
            QVERIFY(requested.wait(5000));
            QCOMPARE(requested.size(), 1);
            QCOMPARE(requested.first().first().toInt(), signalNumber);
        }
        struct sigaction after = {};
        sigaction(signalNumber, nullptr, &after);
        QCOMPARE(reinterpret_cast<void *>(after.sa_handler),
                 reinterpret_cast<void *>(before.sa_handler));
    }

    // The first signal only asks; a second one, of any of the three, ends the process by its
    // default action before anything else runs.
    void secondSignalEndsTheProcessAtOnce()
    {
        const ChildOutcome outcome = inChild([] {
            TerminationSignals termination;
            if (!termination.install())
                _exit(98);
            raise(SIGTERM);
            raise(SIGINT);
            _exit(97);
        });
        QVERIFY2(WIFSIGNALED(outcome.status), qPrintable(QString::number(outcome.status)));
        QCOMPARE(WTERMSIG(outcome.status), int(SIGINT));
    }

    // The deadline runs from the signal in a thread of its own: a stop that hangs the main
    // thread still ends, with the line and the exit status given.
    void overrunStopEndsWithALine()
    {
        const ChildOutcome outcome = inChild([] {
            TerminationSignals termination;
            termination.deadlineMs = 100;
            termination.deadlineExitCode = 3;
            if (!termination.install())
                _exit(98);
            raise(SIGHUP);
            // A stop that never finishes (bounded, in case the watchdog failed).
            sleep(10);
            _exit(97);
        });
        QVERIFY2(WIFEXITED(outcome.status), qPrintable(QString::number(outcome.status)));
        QCOMPARE(WEXITSTATUS(outcome.status), 3);
        QCOMPARE(outcome.errors,
                 QByteArray("Stop after signal 1 not finished within 100 ms: the process ends "
                            "now\n"));
        QVERIFY2(outcome.elapsed < 5000, qPrintable(QString::number(outcome.elapsed)));
    }
};

QTEST_GUILESS_MAIN(tst_TerminationSignals)
#include "tst_terminationsignals.moc"
