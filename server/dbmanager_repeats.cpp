// A datagram client's repeat of its last handled request (Reassembly's Repeat verdict): the
// client missed the acknowledgement or the answer and sent the same request again. It is
// answered from what the first one got (server/handledrequest.h) and never handled twice, on
// the LAN datagram listener and on both relay transports. A repeat of the login that opened
// a session, before any other request, gets the same accept answer in the same session; any
// other login under the session is a new client's, which the logins answer after the session's
// end (dbmanager_login.cpp, dbmanager_internet.cpp, dbmanager_tcp.cpp). What a session keeps
// for its repeats is its own record's, and only answers made after its login count there
// (HandledRequest's session mark): a new session under the same id never meets them.

#include "server/dbmanager.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/translator.h"
#include "server/handledrequest.h"
#include "server/packetudp.h"
#include "server/virtclient.h"

void DBManager::noteHandled(VirtClient *client, bool isInet, quint8 clientPN, qint8 code,
                            const QByteArray &payload)
{
    if (keptAnswerHeld(client))
        releaseAnswer(client, isInet);
    client->handled.handled(clientPN, code, payload);
}

bool DBManager::keptAnswerHeld(const VirtClient *client)
{
    return client->handled.holdsKeptAnswer(client->lastAnswer.serial());
}

bool DBManager::answerRepeat(VirtClient *client, bool isInet, bool acknowledge, quint8 clientPN)
{
    const quint64 kept = client->lastAnswer.serial();
    const bool overTcp = isInet && !relayOverDtls;
    // The first answer still on its way: in the answer builder, or its datagrams (its frames on
    // the relay's connection) still waiting.
    const bool leaving =
        answers.isWaiting({client->id, isInet}) ||
        (client->handled.answeredBy(kept) &&
         (overTcp ? relayLanes.laneBytes(client->id) > 0 : queuedDatagramsOf(client, isInet) > 0));
    const HandledRequest::Reply reply = client->handled.replyToRepeat(kept, leaving);
    const QString what = QStringLiteral("repeat of request %1 (packet %2) of client %3")
                             .arg(client->handled.code())
                             .arg(clientPN)
                             .arg(client->id);
    if (reply == HandledRequest::Reply::HandleAgain) {
        log(what + QStringLiteral(": its answer is gone, handled again"));
        return false;
    }
    client->lastPacket = Clock::nowUtc();
    client->lastPacketNumber = clientPN;
    if (acknowledge) {
        const packetUdp ack(Enums::RC_Ack, 0, clientPN, 0, QByteArrayLiteral("110"));
        if (isInet)
            resendToRelay(ack, 1, {}, client->id);
        else
            resendToLanClient(ack, client->address, client->port, 1, {});
    }
    if (reply == HandledRequest::Reply::AcknowledgeOnly) {
        log(what + QStringLiteral(": acknowledged, its answer is on its way"));
        return true;
    }
    if (reply == HandledRequest::Reply::AnswerGone) {
        // Applied once already: it is not applied again, and the client is told that its
        // answer can no longer be given, under the request's packet number.
        Logger::write(name, what + QStringLiteral(": its answer is gone, an error answer sent"));
        const QByteArray notice =
            QStringLiteral("16||;%1")
                .arg(Translator::tr("Your last request was carried out, but its answer can no "
                                    "longer be sent"))
                .toUtf8();
        send(client->id, isInet, clientPN, Enums::RCode(3), notice);
        return true;
    }
    log(what + QStringLiteral(": answered again from the kept answer"));
    client->lastAnswerActive = Clock::elapsed();
    if (overTcp) {
        // In the client's lane of the relay's connection, as its answers go.
        writeToRelayStream(client->id, client->lastAnswer);
        return true;
    }
    if (isInet) {
        resendToRelay(client->lastAnswer, client->sendInterval, {});
    } else {
        resendToLanClient(client->lastAnswer, client->address, client->port, client->sendInterval,
                          {});
    }
    // The resend made the compressed form: the kept answer holds more now.
    if ((isInet ? midClients : lanClients).value(client->id) == client)
        chargeKeptAnswer(client, isInet);
    return true;
}

bool DBManager::answerLoginRepeat(VirtClient *client, bool isInet, quint8 clientPN,
                                  const QByteArray &payload)
{
    if (!client->handled.repeatsLogin(clientPN, payload))
        return false;
    // Over the LAN listener its acknowledgement names the id once more (the relay acknowledges
    // an internet client's datagrams itself).
    if (!isInet)
        acknowledgeLogin(clientPN, client->id, client->address, client->port);
    if (answerRepeat(client, isInet, false, clientPN))
        return true;
    // Its accept answer was given up: the login is checked again and answered in its session.
    LoginFields fields;
    if (!parseLogin(payload, fields))
        return false;
    QString forms;
    QString data;
    const int verdict = loginVerdict(fields, forms, data);
    fields.password.clear();
    // Refused now (the user's rights changed meanwhile): a new login, which ends the session.
    if (verdict != Enums::RC_Login)
        return false;
    client->lastPacket = Clock::nowUtc();
    sendLoginAccepted(client->id, isInet, clientPN, forms, data);
    return true;
}
