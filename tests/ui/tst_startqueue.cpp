// The start queue driven tick by tick: each row is a script of events and, per event, the
// signals it gives and the queue's state after it.

#include "ui/startqueue.h"

#include <QtTest>

#include <algorithm>

namespace {
// "T" while ticks are wanted, "-" when not; the queue in order; the loading projects sorted;
// "up" while start-up is pending.
QString stateText(const StartQueue &q, const QStringList &known)
{
    // The queue is only asked name by name, so a loading project missing from known would not show
    // in the text.
    QStringList loading;
    for (const QString &name : known)
        if (q.isLoading(name))
            loading << name;
    // Sorting makes the text independent of the order of known, so an expectation can list the
    // names alphabetically.
    std::sort(loading.begin(), loading.end());
    // One arg call with three strings fills all the markers in a single pass, so inserted text is
    // not searched for markers again. Empty lists leave their labels standing: an idle queue reads
    // "- q= l=".
    QString text = QStringLiteral("%1 q=%2 l=%3")
                       .arg(q.ticking() ? QStringLiteral("T") : QStringLiteral("-"),
                            q.queued().join(QLatin1Char(',')), loading.join(QLatin1Char(',')));
    if (q.startupPending())
        text += QStringLiteral(" up");
    return text;
}
} // namespace

// A single data-driven test: script_data holds the event scripts and script replays each one on a
// fresh queue, so no row depends on another.
class tst_StartQueue : public QObject
{
    Q_OBJECT

private slots:
    // Steps: "start A" (a server was made), "startup A,B" (the start-up scan started them),
    // "load A" / "fail A" (load reports), "stop A", "tick", "clear". Each expectation is the
    // signals of its step ("on" / "off" for ticking, a name for a turn) and, after "/", the
    // state.
    void script_data()
    {
        // steps and expected run in parallel, one entry each per event; turns is the total the
        // queue itself must report at the end of the row.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("turns");

        // A gets its turn inside its own load report because no ticks are running yet; B and C,
        // loading later, queue up behind it. "up" goes with the last report of the awaited three,
        // not with the last turn. The tick that empties the queue gives "off" before the name,
        // hence "off C".
        QTest::newRow("three load together: first at once, one per tick, then stopped")
            << QStringList{"start A", "start B", "start C", "startup A,B,C", "load A",
                           "load B",  "load C",  "tick",    "tick",          "tick"}
            << QStringList{"/ - q= l=A",        "/ - q= l=A,B",         "/ - q= l=A,B,C",
                           "/ - q= l=A,B,C up", "on A / T q= l=B,C up", "/ T q=B l=C up",
                           "/ T q=B,C l=",      "B / T q=C l=",         "off C / - q= l=",
                           "/ - q= l="}
            << 3;

        // With the queue empty, ticks go on as long as B is loading. When B arrives it is queued
        // and not served at once, because ticking is still on; the next tick serves it and stops.
        QTest::newRow("a later load waits a whole tick, idle ticks included")
            << QStringList{"start A", "start B", "load A", "tick", "tick", "load B", "tick"}
            << QStringList{"/ - q= l=A", "/ - q= l=A,B", "on A / T q= l=B", "/ T q= l=B",
                           "/ T q= l=B", "/ T q=B l=",   "off B / - q= l="}
            << 2;

        // Nothing else is loading or queued when A arrives, so the turn comes without an "on", and
        // the later tick has no effect.
        QTest::newRow("a lone project gets its turn and no tick follows")
            << QStringList{"start A", "startup A", "load A", "tick"}
            << QStringList{"/ - q= l=A", "/ - q= l=A up", "A / - q= l=", "/ - q= l="} << 1;

        // After "off" the queue starts over: C, loading alone, gets an immediate turn without
        // ticks, while D finds E still loading and switches the ticks on again. Five projects
        // load, which gives five turns.
        QTest::newRow("manual launches after the start-up complete the queue")
            << QStringList{"start A", "start B", "startup A,B", "load A", "load B",
                           "tick",    "tick",    "start C",     "load C", "start D",
                           "start E", "load D",  "load E",      "tick",   "tick"}
            << QStringList{"/ - q= l=A",         "/ - q= l=A,B",    "/ - q= l=A,B up",
                           "on A / T q= l=B up", "/ T q=B l=",      "off B / - q= l=",
                           "/ - q= l=",          "/ - q= l=C",      "C / - q= l=",
                           "/ - q= l=D",         "/ - q= l=D,E",    "on D / T q= l=E",
                           "/ T q=E l=",         "off E / - q= l=", "/ - q= l="}
            << 5;

        // A failure takes B out of the loading set without queueing it. The ticks survive it
        // because C is still loading, and C is then served by the first tick: two turns for three
        // starts.
        QTest::newRow("a failed start-up load: the queue stops after the second project")
            << QStringList{"start A", "start B", "start C", "startup A,B,C", "load A",
                           "fail B",  "load C",  "tick",    "tick"}
            << QStringList{"/ - q= l=A",        "/ - q= l=A,B",         "/ - q= l=A,B,C",
                           "/ - q= l=A,B,C up", "on A / T q= l=B,C up", "/ T q= l=C up",
                           "/ T q=C l=",        "off C / - q= l=",      "/ - q= l="}
            << 2;

        // Failures count as reports for the start-up: "up" stays after A fails and goes once B has
        // failed too.
        QTest::newRow("every start-up load fails: no turn, no tick")
            << QStringList{"start A", "start B", "startup A,B", "fail A", "fail B", "tick"}
            << QStringList{"/ - q= l=A",    "/ - q= l=A,B", "/ - q= l=A,B up",
                           "/ - q= l=B up", "/ - q= l=",    "/ - q= l="}
            << 0;

        // Here the failure itself switches the ticks off, without waiting for the next tick, since
        // nothing is queued and nothing is loading any more.
        QTest::newRow("the last outstanding load fails while ticking")
            << QStringList{"start A", "start B", "load A", "fail B", "tick"}
            << QStringList{"/ - q= l=A", "/ - q= l=A,B", "on A / T q= l=B",
                           "off / - q= l=", "/ - q= l="}
            << 1;

        // B leaves from the front of the queue "B,C" with no signal, and the next tick goes
        // straight to C. B never had a turn, so the count is two.
        QTest::newRow("stop while queued: the others keep their ticks")
            << QStringList{"start A", "start B", "start C", "load A",
                           "load B",  "load C",  "stop B",  "tick"}
            << QStringList{"/ - q= l=A",  "/ - q= l=A,B", "/ - q= l=A,B,C", "on A / T q= l=B,C",
                           "/ T q=B l=C", "/ T q=B,C l=", "/ T q=C l=",     "off C / - q= l="}
            << 2;

        // Removing B leaves nothing to wait for, so "off" comes from the stop itself. B can be
        // started afresh afterwards and, with ticking off, gets its turn directly on loading.
        QTest::newRow("stop of the last queued project stops the ticks")
            << QStringList{"start A", "start B", "load A",  "load B",
                           "stop B",  "tick",    "start B", "load B"}
            << QStringList{"/ - q= l=A",    "/ - q= l=A,B", "on A / T q= l=B", "/ T q=B l=",
                           "off / - q= l=", "/ - q= l=",    "/ - q= l=B",      "B / - q= l="}
            << 2;

        // Stopping B stands in for its missing report and ends both the start-up and the ticks.
        // The late "load B" is ignored because B is no longer among the loading projects.
        QTest::newRow("stop while loading during start-up ends the start-up")
            << QStringList{"start A", "start B", "startup A,B", "load A", "stop B", "load B"}
            << QStringList{"/ - q= l=A",         "/ - q= l=A,B",  "/ - q= l=A,B up",
                           "on A / T q= l=B up", "off / - q= l=", "/ - q= l="}
            << 1;

        // Only a report for a project that is loading counts: B was never started and the second
        // "load A" comes after A was settled. Starting A again makes it loading once more, so its
        // failure is accepted, silently.
        QTest::newRow("repeated and stray reports change nothing")
            << QStringList{"start A", "start A", "load B", "load A",
                           "load A",  "start A", "fail A", "stop C"}
            << QStringList{"/ - q= l=A", "/ - q= l=A", "/ - q= l=A", "A / - q= l=",
                           "/ - q= l=",  "/ - q= l=A", "/ - q= l=",  "/ - q= l="}
            << 1;

        // clear drops the queue, the loading set and the pending start-up together, so C's late
        // report gives no turn. The count of turns is not reset: A's turn is still reported at the
        // end.
        QTest::newRow("clear while ticking")
            << QStringList{"start A", "start B", "start C", "startup A,B,C", "load A",
                           "load B",  "clear",   "tick",    "load C"}
            << QStringList{"/ - q= l=A",
                           "/ - q= l=A,B",
                           "/ - q= l=A,B,C",
                           "/ - q= l=A,B,C up",
                           "on A / T q= l=B,C up",
                           "/ T q=B l=C up",
                           "off / - q= l=",
                           "/ - q= l=",
                           "/ - q= l="}
            << 1;
    }

    void script()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        QFETCH(int, turns);
        // Checked first because the loop reads expected by the index of steps, and at() must not
        // be called beyond the end.
        QCOMPARE(steps.size(), expected.size());

        StartQueue q;
        QStringList emitted;
        // Both signals are written to one list, which keeps their order relative to each other:
        // "off C" and "C off" would be different results. Sender and receiver share a thread, so
        // the entries are there when the call returns.
        connect(&q, &StartQueue::turn, this, [&emitted](const QString &name) { emitted << name; });
        connect(&q, &StartQueue::tickingChanged, this, [&emitted](bool on) {
            emitted << (on ? QStringLiteral("on") : QStringLiteral("off"));
        });
        // Must hold each project name used in the scripts, or stateText would leave it out of the
        // loading list.
        const QStringList known{"A", "B", "C", "D", "E"};

        for (int i = 0; i < steps.size(); ++i) {
            // value() gives an empty string for a missing word, so "tick" and "clear" need no
            // argument.
            const QStringList words = steps.at(i).split(QLatin1Char(' '));
            const QString verb = words.value(0);
            const QString arg = words.value(1);
            // Emptied per step, so that an expectation holds the signals of its own step only.
            emitted.clear();
            if (verb == QLatin1String("start"))
                q.starting(arg);
            else if (verb == QLatin1String("startup"))
                q.awaitStartup(arg.split(QLatin1Char(',')));
            else if (verb == QLatin1String("load"))
                q.loaded(arg, true);
            else if (verb == QLatin1String("fail"))
                q.loaded(arg, false);
            else if (verb == QLatin1String("stop"))
                q.remove(arg);
            else if (verb == QLatin1String("tick"))
                q.tick();
            else if (verb == QLatin1String("clear"))
                q.clear();
            else
                QFAIL(qPrintable(QStringLiteral("unknown step ") + steps.at(i)));

            // Trimming removes the leading space when there was no signal: nothing becomes "/",
            // while "on" and "A" become "on A /". The state follows after one space, as in "on A /
            // T q= l=B".
            const QString got = (emitted.join(QLatin1Char(' ')) + QStringLiteral(" / ")).trimmed() +
                                QLatin1Char(' ') + stateText(q, known);
            // The step is put before both sides so that a mismatch names the event that caused it.
            QCOMPARE(QString(steps.at(i) + QStringLiteral(" -> ") + got),
                     QString(steps.at(i) + QStringLiteral(" -> ") + expected.at(i)));
        }
        QCOMPARE(q.turnsTaken(), turns);
    }
};

QTEST_GUILESS_MAIN(tst_StartQueue)
#include "tst_startqueue.moc"
