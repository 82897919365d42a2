#include "server/handledrequest.h"

#include "server/packetudp.h"

bool HandledRequest::changesData(qint8 code)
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
    case 46: // attached files (store, delete)
        return true;
    default:
        return false;
    }
}

void HandledRequest::handled(quint8 packetNumber, qint8 code)
{
    checkInvariants();
    m_state = packetNumber == 0 ? State::None : State::Answering;
    m_packetNumber = packetNumber;
    m_code = packetNumber == 0 ? qint8(0) : code;
    m_answerSerial = 0;
    checkInvariants();
}

void HandledRequest::answerKept(const packetUdp &answer)
{
    if (m_state == State::None || answer.clientPN != m_packetNumber || answer.serial() == 0)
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
    m_answerSerial = 0;
}

HandledRequest::Reply HandledRequest::replyToRepeat(quint64 keptSerial, bool stillLeaving) const
{
    if (stillLeaving)
        return Reply::AcknowledgeOnly;
    if (answeredBy(keptSerial))
        return Reply::ResendAnswer;
    return changesData(m_code) ? Reply::AcknowledgeOnly : Reply::HandleAgain;
}

void HandledRequest::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    switch (m_state) {
    case State::None:
        Q_ASSERT(m_packetNumber == 0 && m_answerSerial == 0);
        break;
    case State::Answering:
        Q_ASSERT(m_packetNumber != 0 && m_answerSerial == 0);
        break;
    case State::Kept:
        Q_ASSERT(m_packetNumber != 0 && m_answerSerial != 0);
        break;
    }
#endif
}
