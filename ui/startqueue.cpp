/*
 * Hands out turns to loaded names one at a time. The steps that move a name end in settle, which
 * decides whether ticks are wanted, checks the invariants and emits. With A and B loading, A's
 * load gives A its turn and starts the ticks; B's load queues it, and the next tick gives B its
 * turn and stops them.
 */
#include "ui/startqueue.h"

StartQueue::StartQueue(QObject *parent)
    : QObject(parent)
{}

void StartQueue::starting(const QString &name)
{
    if (loadingNames.contains(name) || queue.contains(name))
        return;
    loadingNames.insert(name);
    settle(QString());
}

void StartQueue::awaitStartup(const QStringList &names)
{
    for (const QString &name : names) {
        Q_ASSERT(loadingNames.contains(name));
        if (loadingNames.contains(name))
            startupLoads.insert(name);
    }
    checkInvariants();
}

void StartQueue::loaded(const QString &name, bool ok)
{
    // A late report of a removed name ends here, so a stopped project gets no turn.
    if (!loadingNames.remove(name))
        return;
    startupLoads.remove(name);
    QString next;
    bool startTicking = false;
    if (ok) {
        queue.append(name);
        // No tick is due, so the queue held nothing else: this project's turn comes at once,
        // and the next one waits for a tick.
        if (!tickDue) {
            next = takeTurn();
            startTicking = true;
        }
    }
    settle(next, startTicking);
}

void StartQueue::remove(const QString &name)
{
    loadingNames.remove(name);
    startupLoads.remove(name);
    queue.removeAll(name);
    settle(QString());
}

void StartQueue::tick()
{
    settle(takeTurn());
}

void StartQueue::clear()
{
    loadingNames.clear();
    startupLoads.clear();
    queue.clear();
    settle(QString());
}

void StartQueue::setInterval(int ms)
{
    tickInterval = qMax(1, ms);
}

QString StartQueue::takeTurn()
{
    if (queue.isEmpty())
        return QString();
    ++turns;
    return queue.takeFirst();
}

void StartQueue::settle(const QString &turnName, bool startTicking)
{
    const bool outstanding = !loadingNames.isEmpty() || !queue.isEmpty();
    // Without startTicking, ticks can stop here but not start. A project that loaded alone has
    // left the queue by now, so nothing is outstanding and ticking stays off.
    const bool wanted = outstanding && (tickDue || startTicking);
    const bool changed = wanted != tickDue;
    tickDue = wanted;
    checkInvariants();
    // Signals follow the finished state, since a directly connected slot may call back into the
    // queue.
    if (changed)
        emit tickingChanged(tickDue);
    if (!turnName.isEmpty())
        emit turn(turnName);
}

void StartQueue::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    for (int i = 0; i < queue.size(); ++i) {
        Q_ASSERT(!loadingNames.contains(queue.at(i)));
        Q_ASSERT(queue.indexOf(queue.at(i), i + 1) < 0);
    }
    for (const QString &name : startupLoads)
        Q_ASSERT(loadingNames.contains(name));
    Q_ASSERT(!tickDue || !loadingNames.isEmpty() || !queue.isEmpty());
    Q_ASSERT(queue.isEmpty() || tickDue);
    Q_ASSERT(turns >= 0);
#endif
}
