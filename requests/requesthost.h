#pragma once

// What the request processor needs of the server that hosts it: the project's database and
// loaded model, the statement heads, the answer path, record locks, the clients' names, the data
// log, the record totals of tables and the "log" setting. The project server implements it; the
// request processor (Germ, the single-shot handlers, TimeLimit) reaches the server only through
// it, so requests/ depends on no server or window code and tests can stand in a host of their own.
//
// Thread: every method is called in the project server's thread, the one that runs the request;
// none blocks on another thread. Time is read from core's Clock, not through the host.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QString>

class omForm;
class omObject;

class RequestHost
{
public:
    // A client as the request processor names it: its id and whether it is an internet client.
    using ClientKey = QPair<quint8, bool>;

    virtual ~RequestHost() = default;

    // --- The project ----------------------------------------------------------------------
    // The project's name (its folder's name, and the name of its text log).
    virtual QString projectName() const = 0;
    // The absolute path of the project's own folder; empty when that folder does not exist.
    virtual QString projectFolder() const = 0;
    // The project's database; valid while databaseLoaded() is true.
    virtual QSqlDatabase database() const = 0;
    // Whether the database is open and held: requests that read or write it fail without it.
    virtual bool databaseLoaded() const = 0;
    // The project's "log" setting: details of requests go to the text log when it is on.
    virtual bool logEnabled() const = 0;
    // The statement head of a key of Str (keySS1, keySSC, keySI, keySU, keySD1, ...); empty
    // for an unknown key.
    virtual QString statementHead(const QString &key) const = 0;
    // The rows of a list page the project serves when the client names none.
    virtual int pageSize() const = 0;
    // The id of the project's users object; -1 when the project has none.
    virtual int usersObjectId() const = 0;

    // --- The database's file system -------------------------------------------------------
    // A statement or commit on the project's database failed (write: a write or its commit).
    // Called at once, before anything else runs on the connection, since the system's reason is
    // read from it. The host tells a failure of the file system (full, read-only, an I/O error)
    // once per episode; the request still answers as it does for any failed statement.
    virtual void databaseFailed(bool write) { Q_UNUSED(write); }
    // A write was committed: an episode of failures of the file system has ended.
    virtual void databaseWritten() {}

    // --- The loaded model -----------------------------------------------------------------
    virtual const omObject *objectById(int id) const = 0;
    // Every loaded object and link object, in loading order.
    virtual const QList<omObject *> &loadedObjects() const = 0;
    virtual const omForm *formById(int id) const = 0;
    // The forms of the type (Enums form types) that show the object.
    virtual QList<omForm *> formsOfTypeForObject(int objectId, int formType) const = 0;

    // --- Answers --------------------------------------------------------------------------
    // Sends text (UTF-8) to the client with the request's code and packet number, on the path of
    // the client's kind; an unknown client gets nothing.
    virtual void answer(quint8 clientId, bool isInet, quint8 clientPN, int code,
                        const QString &text) = 0;
    // Sends bytes as they stand (a file's contents, say) on the same path as answer().
    virtual void answerBytes(quint8 clientId, bool isInet, quint8 clientPN, int code,
                             const QByteArray &bytes) = 0;
    // Sends `header` followed by the bytes of the file at `path` (at most `fileSize`, its size
    // when asked) on the same path as answer(); a file that cannot be read sends nothing. Here it
    // is read at once; a server may read it elsewhere than in its thread and send the answer once
    // ready, still in the order of the client's requests.
    virtual void answerFile(quint8 clientId, bool isInet, quint8 clientPN, int code,
                            const QByteArray &header, const QString &path, qint64 fileSize)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        QByteArray answer = header;
        answer.resize(header.size() + int(fileSize));
        const qint64 read = file.read(answer.data() + header.size(), fileSize);
        if (read < 0)
            return;
        answer.resize(header.size() + int(read));
        answerBytes(clientId, isInet, clientPN, code, answer);
    }

    // --- The clients ----------------------------------------------------------------------
    // Account name (accountForm) or display name of a client; "" for an unknown client.
    virtual QString clientName(quint8 clientId, bool isInet, bool accountForm) const = 0;
    virtual QString clientDevice(quint8 clientId, bool isInet) const = 0;
    virtual QString clientAddress(quint8 clientId, bool isInet) const = 0;
    // The client now views the object's list (one object per client); change notifications of
    // that object go to it.
    virtual void subscribe(quint8 clientId, bool isInet, int objectId) = 0;
    // Client -> the object whose list it views.
    virtual const QHash<ClientKey, int> &subscriptions() const = 0;

    // --- Record locks ---------------------------------------------------------------------
    // Locks the record a lock request names ("objId||:recId"); "" when granted, else the text
    // of the refusal.
    virtual QString lockRecord(quint8 clientId, bool isInet, const QString &text) = 0;
    // Releases the client's lock of the record the text names.
    virtual void unlockRecord(quint8 clientId, bool isInet, const QString &text) = 0;
    // Whether key ("objId:recId") is locked; holder = the holder's account name when it is.
    virtual bool lockHolder(const QString &key, QString &holder) = 0;

    // --- The data log and follow-ups of writes --------------------------------------------
    // One data event in the project's log table (timeout in seconds).
    virtual void logAction(quint8 clientId, bool isInet, int action, const QString &obj,
                           const QString &recKey, const QString &doc, int timeout) = 0;
    // The object's records changed: its pending e-mail notification records are rebuilt.
    virtual void UpdateEmailNotifRecords(int objectId) = 0;

    // --- Record totals of tables ----------------------------------------------------------
    // The count of a table's rows without a filter, kept between list pages since the server
    // holds its database alone. Whatever inserts or deletes rows calls forgetTableTotals().
    virtual bool tableTotal(const QString &alias, qlonglong *total) const = 0;
    virtual void setTableTotal(const QString &alias, qlonglong total) = 0;
    virtual void forgetTableTotals() = 0;
};
