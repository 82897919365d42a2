/*
 * Stands between a caller and a real host: calls go on with their arguments unchanged, and results
 * come back as the wrapped host gave them. The one answer decided here is databaseLoaded, which a
 * public flag can force to false. Apart from that flag the wrapper keeps no state, so locks,
 * subscriptions and table totals live in the wrapped host and outlast the wrapper.
 */
#pragma once

// A RequestHost that passes every call to another host (a loaded project server, say), except
// what a test changes: withoutDatabase makes the request processor see no loaded database.
// Header-only, for tests that link the request processor.

#include "requests/requesthost.h"

class ForwardingHost : public RequestHost
{
public:
    // The host is borrowed, not owned: it must not be null and must outlive this object, since the
    // calls use it unchecked.
    explicit ForwardingHost(RequestHost *inner)
        : inner(inner)
    {}

    // Read at each databaseLoaded call, so a test can switch it between two requests on the same
    // host.
    bool withoutDatabase = false;

    QString projectName() const override { return inner->projectName(); }
    QString projectFolder() const override { return inner->projectFolder(); }
    // Not affected by withoutDatabase: the connection handed out is still that of the wrapped
    // host.
    QSqlDatabase database() const override { return inner->database(); }
    // With the flag set the result is false without asking the wrapped host; otherwise its own
    // answer counts. Calls the wrapped host makes on itself do not pass through here and still see
    // its real state.
    bool databaseLoaded() const override { return !withoutDatabase && inner->databaseLoaded(); }
    bool logEnabled() const override { return inner->logEnabled(); }
    QString statementHead(const QString &key) const override { return inner->statementHead(key); }
    int pageSize() const override { return inner->pageSize(); }
    int usersObjectId() const override { return inner->usersObjectId(); }
    const omObject *objectById(int id) const override { return inner->objectById(id); }
    // Hands on a reference to the wrapped host's list, so it follows later changes there and is
    // valid no longer than that list.
    const QList<omObject *> &loadedObjects() const override { return inner->loadedObjects(); }
    const omForm *formById(int id) const override { return inner->formById(id); }
    QList<omForm *> formsOfTypeForObject(int objectId, int formType) const override
    {
        return inner->formsOfTypeForObject(objectId, formType);
    }
    void answer(quint8 clientId, bool isInet, quint8 clientPN, int code,
                const QString &text) override
    {
        inner->answer(clientId, isInet, clientPN, code, text);
    }
    void answerBytes(quint8 clientId, bool isInet, quint8 clientPN, int code,
                     const QByteArray &bytes) override
    {
        inner->answerBytes(clientId, isInet, clientPN, code, bytes);
    }
    QString clientName(quint8 clientId, bool isInet, bool accountForm) const override
    {
        return inner->clientName(clientId, isInet, accountForm);
    }
    QString clientDevice(quint8 clientId, bool isInet) const override
    {
        return inner->clientDevice(clientId, isInet);
    }
    QString clientAddress(quint8 clientId, bool isInet) const override
    {
        return inner->clientAddress(clientId, isInet);
    }
    void subscribe(quint8 clientId, bool isInet, int objectId) override
    {
        inner->subscribe(clientId, isInet, objectId);
    }
    const QHash<ClientKey, int> &subscriptions() const override { return inner->subscriptions(); }
    QString lockRecord(quint8 clientId, bool isInet, const QString &text) override
    {
        return inner->lockRecord(clientId, isInet, text);
    }
    void unlockRecord(quint8 clientId, bool isInet, const QString &text) override
    {
        inner->unlockRecord(clientId, isInet, text);
    }
    bool lockHolder(const QString &key, QString &holder) override
    {
        // The wrapped host fills in holder through the reference.
        return inner->lockHolder(key, holder);
    }
    void logAction(quint8 clientId, bool isInet, int action, const QString &obj,
                   const QString &recKey, const QString &doc, int timeout) override
    {
        inner->logAction(clientId, isInet, action, obj, recKey, doc, timeout);
    }
    void UpdateEmailNotifRecords(int objectId) override
    {
        inner->UpdateEmailNotifRecords(objectId);
    }
    bool tableTotal(const QString &alias, qlonglong *total) const override
    {
        return inner->tableTotal(alias, total);
    }
    void setTableTotal(const QString &alias, qlonglong total) override
    {
        // Changes the wrapped host's totals, so a test that shares this host between cases carries
        // them over.
        inner->setTableTotal(alias, total);
    }
    void forgetTableTotals() override { inner->forgetTableTotals(); }

private:
    RequestHost *inner;
};
