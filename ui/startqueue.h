#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

// The window's start queue: loaded projects get their "work" step one at a time, one per tick,
// the first without delay, so that project servers that load together do not all open their
// listeners and dock at the relay server at the same moment.
//
// The queue knows projects by name only. It does not own the timer: it says when ticks are
// wanted (tickingChanged), the owner ticks it every interval() ms (tick) and hands a project
// its "work" step when the queue says it is its turn (turn). Tests tick it by hand.
//
// A project, as the queue sees it:
//   (unknown) -- starting --------------------------------------------------------> loading
//   loading   -- loaded(ok) when no tick is due: its turn at once -----------------> (unknown)
//   loading   -- loaded(ok) while ticking ---------------------------------------> queued
//   loading   -- loaded(failed) or remove -------------------------------------------> (unknown)
//   queued    -- the tick that finds it first in the queue: its turn ----------------> (unknown)
//   queued    -- remove (the project was stopped) -----------------------------------> (unknown)
// Projects that are loading or queued are "outstanding": they are still to get their turn or
// to fail.
//
// The ticks:
//   stopped  -- a load succeeds: that project's turn at once; ticking when others are still
//               outstanding, stopped otherwise. (Loads may be pending while stopped: the next
//               one to succeed gets its turn at once.)
//   ticking  -- a load succeeds: the project joins the queue and waits for its tick
//   ticking  -- tick: the first queued project's turn, or nothing while the queue is empty and
//               loads are pending (so the next project still waits a whole interval)
//   ticking  -- nothing outstanding any more (after a tick, a failed load, remove, clear)
//               -> stopped
// Start-up: the projects that the start-up scan started are awaited (awaitStartup); start-up is
// pending until each of them has reported its load or has been removed.
//
// Invariants: a name is loading or queued, never both, and at most once in the queue; the
// awaited start-up projects are all loading; ticking implies something outstanding; a non-empty
// queue implies ticking (every queued project has a tick coming).
class StartQueue : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultInterval = 999; // ms between two turns

    explicit StartQueue(QObject *parent = nullptr);

    // A server was made for the project; its load report is awaited. Nothing for a project
    // already loading or queued.
    void starting(const QString &name);
    // The start-up scan started these projects (each must be loading): start-up is pending until
    // all of them have reported their load or have been removed.
    void awaitStartup(const QStringList &names);
    // The load report of a loading project (reports of other names are ignored). A project that
    // loaded joins the queue, and gets its turn at once when no tick is due; one that failed
    // leaves.
    void loaded(const QString &name, bool ok);
    // The project was stopped: it leaves the queue, or stops being awaited when still loading.
    void remove(const QString &name);
    // One tick: the first queued project gets its turn.
    void tick();
    // Forgets every project (quitting).
    void clear();

    bool ticking() const { return tickDue; }
    bool startupPending() const { return !startupLoads.isEmpty(); }
    bool isLoading(const QString &name) const { return loadingNames.contains(name); }
    bool isQueued(const QString &name) const { return queue.contains(name); }
    // The loaded projects waiting for their turn, first in line first.
    QStringList queued() const { return queue; }
    int loadingCount() const { return loadingNames.size(); }
    // Turns handed out since the queue was made.
    int turnsTaken() const { return turns; }

    int interval() const { return tickInterval; }
    void setInterval(int ms);

signals:
    // The project's turn: it gets its "work" step now.
    void turn(const QString &name);
    // Ticks are now wanted (the owner starts its timer with interval()) or no longer wanted.
    void tickingChanged(bool ticking);

private:
    // Takes the first queued name, if any, as the next turn.
    QString takeTurn();
    // Ticks stop when nothing is outstanding; with startTicking they start when something is.
    // Emits a change of ticking and the turn (when there is one) once the state is settled.
    void settle(const QString &turnName, bool startTicking = false);
    void checkInvariants() const;

    QSet<QString> loadingNames;
    QStringList queue;
    QSet<QString> startupLoads;
    bool tickDue = false;
    int turns = 0;
    int tickInterval = defaultInterval;
};
