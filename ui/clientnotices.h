#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>

// Operator notices to the clients of one project: a message (kind 17) or a farewell before the
// clients are disconnected (kind 16), each sent as a packet of code 3 with packet number 0 by a
// queued "send" on the project's server; after a farewell the server is asked to drop those
// clients a moment later (cleanDelayMs, 1000 ms), so that the notice reaches them first.
//
// Each disconnect is a pending entry of its own: (project, the server that got the farewell,
// the clients), with its own single-shot timer. When the timer fires, the entry's clients are
// dropped by that same server if it still runs the project, whatever project the window shows
// by then; a later disconnect, of this project or another, never replaces an earlier one.
// Invariant: an entry lives from its farewell to its timer's shot, never longer.
class ClientNotices : public QObject
{
    Q_OBJECT
public:
    using Clients = QList<QPair<quint8, bool>>; // (client id, internet client)

    // The running server of a project, null when none runs.
    explicit ClientNotices(std::function<QObject *(const QString &project)> serverOf,
                           QObject *parent = nullptr);

    // The notice text: the kind (16 disconnect, 17 message), "||;", then the typed text.
    static QString noticeText(bool clean, const QString &text);

    // Sends the notice to each client in order; nothing when the project has no running server.
    void send(const QString &project, const Clients &clients, const QString &text, bool clean);

    int pendingCleans() const { return pending.size(); }
    int cleanDelayMs = 1000;

private:
    struct PendingClean
    {
        quint64 serial;
        QString project;
        QPointer<QObject> server;
        Clients clients;
    };
    void cleanNow(quint64 serial);
    void checkInvariants() const;

    std::function<QObject *(const QString &)> serverOf;
    QList<PendingClean> pending;
    quint64 nextSerial = 1;
};
