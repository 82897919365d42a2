// The termination signals as a stop request: each one reaches the event loop as stopRequested
// and the destructor puts the earlier action back; in a child process, a second signal ends
// the process at once, and a stop that overruns its deadline ends it with a line even while
// its main thread is blocked.

#include "platform/terminationsignals.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ChildOutcome
{
    int status = -1;   // as waitpid gives it
    QByteArray errors; // what the child wrote to standard error
};

// Runs body in a forked child whose standard error goes into a pipe; the child ends with
// status 99 if body returns.
ChildOutcome inChild(const std::function<void()> &body)
{
    ChildOutcome outcome;
    int fds[2];
    if (pipe(fds) != 0)
        return outcome;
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

    // A hang-up or an interrupt that the starter set to be ignored (nohup, a shell's background
    // job) stays ignored, and stays so after the object is gone; SIGTERM is handled even then.
    void ignoredSignalsStayIgnored_data()
    {
        QTest::addColumn<QList<int>>("ignored");
        QTest::addColumn<QList<int>>("handled");
        QTest::newRow("SIGHUP ignored (nohup)")
            << QList<int>{SIGHUP} << QList<int>{SIGTERM, SIGINT};
        QTest::newRow("SIGINT ignored (background job)")
            << QList<int>{SIGINT} << QList<int>{SIGTERM, SIGHUP};
        QTest::newRow("both ignored") << QList<int>{SIGHUP, SIGINT} << QList<int>{SIGTERM};
        QTest::newRow("SIGTERM ignored: handled all the same")
            << QList<int>{SIGTERM} << QList<int>{SIGTERM, SIGINT, SIGHUP};
    }

    void ignoredSignalsStayIgnored()
    {
        QFETCH(QList<int>, ignored);
        QFETCH(QList<int>, handled);
        const QList<int> all = TerminationSignals::signalNumbers();
        QList<struct sigaction> saved;
        for (int signalNumber : all) {
            struct sigaction before = {};
            sigaction(signalNumber, nullptr, &before);
            saved.append(before);
        }
        for (int signalNumber : ignored)
            signal(signalNumber, SIG_IGN);
        {
            TerminationSignals termination;
            QVERIFY(termination.install());
            for (int signalNumber : all)
                QCOMPARE(termination.handles(signalNumber), handled.contains(signalNumber));
            QSignalSpy requested(&termination, &TerminationSignals::stopRequested);
            // An ignored signal reaches nobody: the process goes on and nothing is requested.
            for (int signalNumber : ignored)
                if (!handled.contains(signalNumber))
                    raise(signalNumber);
            QVERIFY(!requested.wait(200));
            raise(SIGTERM);
            QVERIFY(requested.wait(5000));
            QCOMPARE(requested.size(), 1);
            QCOMPARE(requested.first().first().toInt(), int(SIGTERM));
        }
        for (int i = 0; i < all.size(); ++i) {
            struct sigaction after = {};
            sigaction(all[i], nullptr, &after);
            const bool wasIgnored = ignored.contains(all[i]);
            QCOMPARE(after.sa_handler == SIG_IGN, wasIgnored);
            sigaction(all[i], &saved[i], nullptr);
        }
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
    // thread still ends, with the line and the exit status given, before the stop itself would
    // have ended (with status 97).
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
    }
};

QTEST_GUILESS_MAIN(tst_TerminationSignals)
#include "tst_terminationsignals.moc"
