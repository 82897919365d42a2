#include "server/handledrequest.h"

#include "core/types.h"
#include "server/packetudp.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QByteArray digestOf(const QByteArray &payload)
{
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha256);
}

} // namespace

bool HandledRequest::changesData(qint8 code, const QByteArray &payload)
{
    switch (code) {
    case 9:  // insert
    case 10: // edit
    case 11: // deletion of records
    case 22: // unlock of a record
    case 24: // deletion of a record
    case 26: // recalculation of sums
    case 34: // recalculation of text fields
    case 40: // field updates
    case 43: // macro
    case 45: // e-mail now
        return true;
    case 46: { // attached files: get 1, which exist 2, store 3, delete 4
        const QString kind =
            QJsonDocument::fromJson(payload).object().value(QStringLiteral("code")).toString();
        // A request that cannot be read is taken for a write: it is never applied twice.
        return kind != QLatin1String("1") && kind != QLatin1String("2");
    }
    default:
        return false;
    }
}

void HandledRequest::handled(quint8 packetNumber, qint8 code, const QByteArray &payload)
{
    checkInvariants();
    m_state = packetNumber == 0 ? State::None : State::Answering;
    m_packetNumber = packetNumber;
    m_code = packetNumber == 0 ? qint8(0) : code;
    m_keepsAnswer = packetNumber != 0 && changesData(code, payload);
    m_answerSerial = 0;
    m_loginDigest.clear();
    checkInvariants();
}

void HandledRequest::loggedIn(quint8 packetNumber, const QByteArray &payload)
{
    m_sessionMark = packetUdp::lastSerialGiven();
    m_state = State::Answering;
    m_packetNumber = packetNumber;
    m_code = Enums::RC_Login;
    m_keepsAnswer = true;
    m_answerSerial = 0;
    m_loginDigest = digestOf(payload);
    checkInvariants();
}

void HandledRequest::answerKept(const packetUdp &answer)
{
    if (m_state == State::None || answer.clientPN != m_packetNumber || answer.serial() == 0 ||
        !ofSession(answer.serial()))
        return;
    m_state = State::Kept;
    m_answerSerial = answer.serial();
    checkInvariants();
}

void HandledRequest::forget()
{
    m_state = State::None;
    m_packetNumber = 0;
    m_code = 0;
    m_keepsAnswer = false;
    m_answerSerial = 0;
    m_loginDigest.clear();
}

HandledRequest::Reply HandledRequest::replyToRepeat(quint64 keptSerial, bool stillLeaving) const
{
    if (stillLeaving)
        return Reply::AcknowledgeOnly;
    if (answeredBy(keptSerial))
        return Reply::ResendAnswer;
    if (m_code == Enums::RC_Login || !m_keepsAnswer)
        return Reply::HandleAgain;
    // Never kept: the request has no answer (an unlock), or its answer could not be sent, which
    // the client is told once (refused answers end the session with a notice). Kept and gone
    // since: it can no longer be given.
    return m_state == State::Kept ? Reply::AnswerGone : Reply::AcknowledgeOnly;
}

bool HandledRequest::repeatsLogin(quint8 packetNumber, const QByteArray &payload) const
{
    return m_state != State::None && m_code == Enums::RC_Login && packetNumber == m_packetNumber &&
           !m_loginDigest.isEmpty() && digestOf(payload) == m_loginDigest;
}

void HandledRequest::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    switch (m_state) {
    case State::None:
        Q_ASSERT(m_packetNumber == 0 && m_code == 0 && m_answerSerial == 0);
        break;
    case State::Answering:
        Q_ASSERT((m_packetNumber != 0 || m_code == Enums::RC_Login) && m_answerSerial == 0);
        break;
    case State::Kept:
        Q_ASSERT(m_answerSerial != 0 && ofSession(m_answerSerial));
        break;
    }
#endif
}
