// The login of a client: the request's fields, the checks (version, credentials, form rights),
// the accept answer and the LAN client ids. The login request holds the password: it is never
// written to a log, and the password is kept only while the login is checked.

#include "server/dbmanager.h"

#include "core/constants.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "server/compactjson.h"
#include "server/dtlsserver.h"
#include "server/packetudp.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>

namespace {

// A JSON value as the login reads it: a string, else empty.
QString stringOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// A string that holds a decimal integer; anything else (a JSON number included) counts as 0.
int integerOf(const QJsonObject &object, const char *key)
{
    return stringOf(object, key).toInt();
}

} // namespace

bool DBManager::parseLogin(const QByteArray &payload, LoginFields &fields)
{
    const QJsonObject request = QJsonDocument::fromJson(payload).object();
    if (request.isEmpty())
        return false;
    fields.login = stringOf(request, "Login");
    fields.password = stringOf(request, "Password");
    fields.authEmpty = integerOf(request, "AuthEmpty");
    fields.version = stringOf(request, "V");
    fields.os = integerOf(request, "OS");
    const QString comp = stringOf(request, "Comp");
    fields.computer.clear();
    fields.osUser.clear();
    if (fields.os == 1 || fields.os == 4) {
        const int slash = comp.indexOf(QLatin1Char('\\'));
        if (slash >= 0) {
            fields.computer = comp.left(slash);
            fields.osUser = comp.mid(slash + 1);
        }
    } else {
        fields.computer = comp;
    }
    return true;
}

int DBManager::loginVerdict(LoginFields &fields, QString &allowedForms, QString &userDataText)
{
    allowedForms.clear();
    userDataText.clear();
    if (!acceptedVersions.isEmpty() && !acceptedVersions.contains(fields.version))
        return -103;
    if (usersOid == -1) {
        fields.login.clear();
        allowedForms = objectSeq.join(QLatin1Char(','));
        return Enums::RC_Login;
    }
    if (fields.login.isEmpty() && fields.password.isEmpty() && fields.authEmpty == 0)
        return -100;
    // A statement of the checks that fails is the server's fault (a full or read-only disk, an
    // I/O error): the login is not refused as if the client's credentials or rights were wrong.
    loginStatementFailed = false;
    if (!authUser(fields.login, fields.password)) {
        if (loginStatementFailed) {
            log(QStringLiteral("clientSockRR auth not checked %1: the database failed")
                    .arg(fields.login));
            return databaseFailedCode;
        }
        log(QStringLiteral("clientSockRR auth Fail %1").arg(fields.login));
        return -100;
    }
    log(QStringLiteral("clientSockRR auth OK %1").arg(fields.login));
    userDataText = userData(fields.login, fields.password);
    const QStringList forms =
        rightsTableExists() ? allowedFormsOf(fields.login, fields.password) : QStringList();
    if (loginStatementFailed)
        return databaseFailedCode;
    if (forms.isEmpty())
        return -101;
    allowedForms = forms.join(QLatin1Char(','));
    return Enums::RC_Login;
}

void DBManager::loginLanClient(const packetUdp &packet, const QString &address, quint16 port)
{
    LoginFields fields;
    if (!parseLogin(packet.payload, fields))
        return; // not a JSON object: ignored, nothing is answered
    // A login from the address and port of a session. The session's accepted login repeated
    // before any other request (its answer went missing): answered in that session, with its
    // id. Any other login there is a new client's (a client sends requests only once its login
    // was answered, and DTLS brings no late copy of an old one): the session ends through the
    // one end path, told, its DTLS session kept for the new one, and the login is answered on
    // its own below (accept or refusal). A login from another peer leaves the session alone.
    if (VirtClient *session = lanClients.value(lanClientAt(address, port))) {
        if (answerLoginRepeat(session, false, packet.clientPN, packet.payload))
            return;
        log(QStringLiteral("login (packet %1) from %2:%3 replaces the session of client %4")
                .arg(QString::number(packet.clientPN), address, QString::number(port),
                     QString::number(session->id)));
        endLanSession(session->id, false, true, false, EndReason::Replaced);
        answerLanLogin(packet, fields, address, port);
        // Not accepted (refused, or held): the relay hears the client list without the session.
        if (!lanClientAt(address, port))
            sendClientList();
        return;
    }
    answerLanLogin(packet, fields, address, port);
}

void DBManager::answerLanLogin(const packetUdp &packet, LoginFields &fields, const QString &address,
                               quint16 port)
{
    if (loginThrottle.waitFor(address) > 0) {
        // Too many failed logins from the address: the attempt is checked and answered later,
        // whatever it holds, so that guessing without awaiting the answers gains nothing.
        int held = 0;
        if (loginThrottle.hold(address, port, packet, &held))
            monitor(Translator::tr(QStringLiteral("Repeated failed logins from %1: logins delayed"))
                        .arg(address),
                    Translator::tr(QStringLiteral("%1 failed, %2 held since the last report"))
                        .arg(loginThrottle.failures(address))
                        .arg(held));
        // The earliest held attempt of any address sets the timer.
        armLoginThrottleTimer(qMax<qint64>(0, loginThrottle.nextDueIn()));
        return;
    }
    const quint8 id = nextClientId();
    if (id == 0) {
        // Every LAN id is held: the client is told the server is full, and no record is made.
        monitor(Translator::tr(QStringLiteral("Server full: login from %1 refused"))
                    .arg(QStringLiteral("%1:%2").arg(address, QString::number(port))),
                Translator::tr(QStringLiteral("all 254 client ids are in use")));
        log(QStringLiteral("Server full, login refused %1:%2").arg(address, QString::number(port)));
        sendError(0, serverFullCode, packet.clientPN,
                  QByteArrayLiteral("Server full: all 254 client ids are in use"), address, port);
        return;
    }

    QString forms;
    QString data;
    const int verdict = loginVerdict(fields, forms, data);
    // The password is needed no longer than the checks.
    fields.password.clear();
    if (verdict == -103) {
        sendError(packet.clientId, -103, packet.clientPN,
                  acceptedVersions.join(QLatin1Char(',')).toUtf8(), address, port);
        return;
    }
    if (verdict == databaseFailedCode) {
        // Not the client's failure: not counted against its address.
        sendError(id, databaseFailedCode, packet.clientPN, databaseFailedText(), address, port);
        return;
    }
    if (verdict != Enums::RC_Login) {
        if (verdict == -100)
            loginThrottle.failed(address);
        sendError(id, qint8(verdict), packet.clientPN, QByteArray::number(verdict), address, port);
        return;
    }
    loginThrottle.succeeded(address);
    // A session opened at the peer meanwhile (a held login released behind another): replaced.
    if (const quint8 previous = lanClientAt(address, port))
        endLanSession(previous, false, true, false, EndReason::Replaced);

    auto *client = new VirtClient(id, address, port, this);
    client->login = fields.login;
    client->version = fields.version;
    client->os = fields.os;
    client->computer = fields.computer;
    client->osUser = fields.osUser;

    client->handled.loggedIn(packet.clientPN, packet.payload);
    acknowledgeLogin(packet.clientPN, id, address, port);
    lanClients.insert(id, client);
    logger.logSession(client->deviceText(), client->displayName(), client->addressText(), 2);
    sendLoginAccepted(id, false, packet.clientPN, forms, data);
    emit ClientEnter(name);
    sendClientList();
}

void DBManager::acknowledgeLogin(quint8 clientPN, quint8 clientId, const QString &address,
                                 quint16 port)
{
    // The acknowledgement of a login names the client's id.
    resendToLanClient(
        packetUdp(Enums::RC_Ack, Enums::RC_Ack, clientPN, clientId, QByteArrayLiteral("110")),
        address, port, 1, {});
}

void DBManager::releaseHeldLogins()
{
    if (stopping)
        return;
    const QList<LoginThrottle::Held> due = loginThrottle.takeDue();
    for (const LoginThrottle::Held &held : due) {
        // A session that ended while its login was held starts over with a new login.
        if (dtlsServer && !dtlsServer->isEncrypted(held.address, held.port))
            continue;
        loginLanClient(held.packet, held.address, held.port);
    }
    qint64 next = loginThrottle.nextDueIn();
    const qint64 nextTcp = releaseHeldTcpLogins();
    if (nextTcp >= 0 && (next < 0 || nextTcp < next))
        next = nextTcp;
    if (next >= 0 && loginThrottleTimer)
        loginThrottleTimer->start(int(next));
}

void DBManager::armLoginThrottleTimer(qint64 ms)
{
    if (!loginThrottleTimer) {
        loginThrottleTimer = new QTimer(this);
        loginThrottleTimer->setSingleShot(true);
        connect(loginThrottleTimer, &QTimer::timeout, this, &DBManager::releaseHeldLogins);
    }
    // Never later than an earlier due attempt.
    if (!loginThrottleTimer->isActive() || loginThrottleTimer->remainingTime() > ms)
        loginThrottleTimer->start(int(ms));
}

quint8 DBManager::nextClientId() const
{
    for (int id = 2; id <= 255; ++id)
        if (!lanClients.contains(quint8(id)) && !tcpClients.contains(quint8(id)))
            return quint8(id);
    return 0;
}

VirtClient *DBManager::lanClientById(quint8 id) const
{
    return lanClients.value(id);
}

quint8 DBManager::lanClientAt(const QString &address, quint16 port) const
{
    return lanClients.idAt(address, port);
}

namespace {

// The condition on the users table: login and password equal, an empty one also matching NULL.
QString credentials(int loginFieldId, int passwordFieldId, const QString &login,
                    const QString &password)
{
    const QString l = QStringLiteral("f%1").arg(loginFieldId);
    const QString p = QStringLiteral("f%1").arg(passwordFieldId);
    const QString lc = login.isEmpty() ? QStringLiteral("(%1 = ? OR %1 IS NULL)").arg(l)
                                       : QStringLiteral("%1 = ?").arg(l);
    const QString pc = password.isEmpty() ? QStringLiteral("(%1 = ? OR %1 IS NULL)").arg(p)
                                          : QStringLiteral("%1 = ?").arg(p);
    return lc + QStringLiteral(" AND ") + pc;
}

} // namespace

bool DBManager::authUser(const QString &login, const QString &password)
{
    log(QStringLiteral("authUser %1/%2").arg(loginFieldId).arg(passwordFieldId));
    if (loginFieldId == -1 || passwordFieldId == -1 || usersOid == -1)
        return false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT count(*) FROM t%1 WHERE %2")
                  .arg(usersOid)
                  .arg(credentials(loginFieldId, passwordFieldId, login, password)));
    q.addBindValue(login);
    q.addBindValue(password);
    if (!q.exec()) {
        loginQueryFailed();
        log(QStringLiteral("!q.exec"));
        return false;
    }
    return q.next() && q.value(0).toInt() > 0;
}

void DBManager::loginQueryFailed()
{
    // Told first: the system's reason is read from the connection before anything else runs.
    databaseFailed(false);
    loginStatementFailed = true;
}

QByteArray DBManager::databaseFailedText()
{
    return Translator::tr(QStringLiteral("Database operation failed")).toUtf8();
}

bool DBManager::rightsTableExists()
{
    if (usersOid == -1)
        return false;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE tbl_name = 't0_%1' AND "
                               "type = 'table'")
                    .arg(usersOid))) {
        loginQueryFailed();
        return false;
    }
    return q.next() && q.value(0).toInt() > 0;
}

int DBManager::userRecordId(const QString &login, const QString &password)
{
    if (loginFieldId == -1 || passwordFieldId == -1 || usersOid == -1)
        return -1;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT f0 FROM t%1 WHERE %2")
                  .arg(usersOid)
                  .arg(credentials(loginFieldId, passwordFieldId, login, password)));
    q.addBindValue(login);
    q.addBindValue(password);
    if (!q.exec()) {
        loginQueryFailed();
        return -1;
    }
    if (!q.next())
        return -1;
    bool ok = false;
    const int id = q.value(0).toInt(&ok);
    return ok ? id : -1;
}

QStringList DBManager::allowedFormsOf(const QString &login, const QString &password)
{
    QStringList forms;
    const int userId = userRecordId(login, password);
    if (userId < 0)
        return forms;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT f1 from t0_%1 WHERE f2==%2").arg(usersOid).arg(userId))) {
        loginQueryFailed();
        return forms;
    }
    while (q.next())
        forms.append(q.value(0).toString());
    return forms;
}

QString DBManager::userData(const QString &login, const QString &password)
{
    if (userFieldPaths.size() <= 1 || loginFieldId == -1 || passwordFieldId == -1)
        return QString();

    // Each path: steps of (object id, field id), all integers.
    QList<QList<QPair<int, int>>> paths;
    for (const QString &path : qAsConst(userFieldPaths)) {
        const QStringList steps = path.split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (steps.isEmpty())
            return QString();
        QList<QPair<int, int>> walk;
        for (const QString &step : steps) {
            const QStringList ids = step.split(Str::sepDot(), Qt::SkipEmptyParts);
            bool okObject = false;
            bool okField = false;
            const int objectId = ids.size() == 2 ? ids.at(0).toInt(&okObject) : 0;
            const int fieldId = ids.size() == 2 ? ids.at(1).toInt(&okField) : 0;
            if (!okObject || !okField || objectId < 0 || fieldId < 0)
                return QString();
            walk.append(qMakePair(objectId, fieldId));
        }
        paths.append(walk);
    }

    // Paths of one step are read together from the user's own record.
    QStringList columns{QStringLiteral("f0")};
    QList<int> singleIndex;
    for (int i = 0; i < paths.size(); ++i) {
        if (paths.at(i).size() == 1) {
            singleIndex.append(i);
            columns.append(QStringLiteral("f%1").arg(paths.at(i).first().second));
        }
    }
    QVector<QString> values(paths.size());
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT %1 FROM t%2 WHERE %3")
                  .arg(columns.join(QLatin1Char(',')), QString::number(usersOid),
                       credentials(loginFieldId, passwordFieldId, login, password)));
    q.addBindValue(login);
    q.addBindValue(password);
    // A failing statement here leaves the user data empty; a failure of the file system is
    // still told, and the checks that follow meet it too.
    if (!q.exec()) {
        databaseFailed(false);
        return QString();
    }
    if (!q.next())
        return QString();
    const QString userId = q.value(0).toString();
    for (int k = 0; k < singleIndex.size(); ++k)
        values[singleIndex.at(k)] = q.value(k + 1).toString();

    // Longer paths are walked step by step from the user's record.
    for (int i = 0; i < paths.size(); ++i) {
        if (paths.at(i).size() == 1)
            continue;
        QString current = userId;
        for (const auto &step : paths.at(i)) {
            QSqlQuery walk(db);
            walk.prepare(QStringLiteral("SELECT f%1 FROM t%2 WHERE f0 = ?")
                             .arg(step.second)
                             .arg(step.first));
            walk.addBindValue(current);
            const bool ran = walk.exec();
            if (!ran)
                databaseFailed(false);
            if (ran && walk.next())
                current = walk.value(0).toString();
            else
                current.clear();
        }
        values[i] = current;
    }

    QMap<QString, QString> byCaption;
    for (int i = 0; i < paths.size() && i < userFieldNames.size(); ++i)
        if (userFieldNames.at(i) != QLatin1String("~f0"))
            byCaption.insert(userFieldNames.at(i), values.at(i));
    QStringList entries;
    for (auto it = byCaption.constBegin(); it != byCaption.constEnd(); ++it)
        entries.append(it.key() + Str::sepColumn() + it.value());
    return entries.join(Str::sepRow());
}

QString DBManager::storageText() const
{
    QJsonObject object;
    object.insert(QStringLiteral("n"), storage.name);
    object.insert(QStringLiteral("t"), storage.type);
    if (storage.type == 2) {
        object.insert(QStringLiteral("yu"), relayCloudUser);
        object.insert(QStringLiteral("ya"), relayCloudAccess);
        object.insert(QStringLiteral("yd"), storage.dir);
    }
    return QString::fromLatin1(
        qCompress(QJsonDocument(object).toJson(QJsonDocument::Compact)).toBase64());
}

QString DBManager::promoPage() const
{
    QFile file(projectDir(name, false).filePath(QStringLiteral("promo.html")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(qCompress(file.readAll(), 9).toBase64());
}

void DBManager::sendLoginAccepted(quint8 clientId, bool isInet, quint8 clientPN,
                                  const QString &allowedForms, const QString &userDataText)
{
    QStringList resourceEntries;
    for (auto it = resources.constBegin(); it != resources.constEnd(); ++it)
        resourceEntries.append(it.key() + Str::sepColumn() + it.value());

    QVariantMap accept;
    accept.insert(QStringLiteral("CID"), QString::number(clientId));
    accept.insert(QStringLiteral("PageSize"), QString::number(pageRows));
    accept.insert(QStringLiteral("Storage"), storageText());
    accept.insert(QStringLiteral("AllowedForms"), allowedForms);
    accept.insert(QStringLiteral("Struct"), Util::toBase64(structureText));
    accept.insert(QStringLiteral("Templates"), templateIds.join(QLatin1Char(',')));
    accept.insert(QStringLiteral("Resources"), Util::toBase64(resourceEntries.join(Str::sepRow())));
    accept.insert(QStringLiteral("UserData"), userDataText);
    accept.insert(QStringLiteral("Chat"), project.chat ? QStringLiteral("1") : QStringLiteral("0"));
    accept.insert(QStringLiteral("V"), QStringLiteral("6.0"));
    if (sendPromo)
        accept.insert(QStringLiteral("P"), promoPage());
    const QByteArray json = compactJson(accept);

    // A LAN client is answered on the transport it came by (the table that holds it); an
    // internet client on the relay's path of the transport mode.
    if (!isInet) {
        send(clientId, false, clientPN, Enums::RC_Login, json);
        return;
    }
    if (relayOverDtls) {
        if (VirtClient *client = midClients.value(clientId))
            sendToMidClient(Enums::RC_ToClient, Enums::RC_Login, clientPN, clientId, json,
                            client->sendInterval);
    } else if (VirtClient *client = midClients.value(clientId)) {
        sendTcpSocket(currentRelaySocket, Enums::RC_ToClient, Enums::RC_Login, clientId, json);
        // Kept for a repeat of the login, as the datagram paths keep it.
        if (client->handled.keepsNewAnswer(clientPN, Enums::RC_Login))
            keepAnswer(client, true,
                       packetUdp(Enums::RC_ToClient, Enums::RC_Login, clientPN, clientId, json));
    }
}
