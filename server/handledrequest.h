#pragma once

// What a datagram client's last handled request got, so that its repeat (Reassembly's Repeat
// verdict: the client missed the acknowledgement or the answer and sent the request again) is
// answered from it and never handled a second time.
//
// States:
//   None       no numbered request handled yet (or the last one had packet number 0)
//   Answering  the request is handled; no answer of it has been kept yet: it is still being
//              built or queued, or the request has no answer at all
//   Kept       an answer of the request (the client's packet number) has been kept as the
//              client's kept answer; `answerSerial` names it
// Transitions:
//   any        -> handled(number, code)                       Answering (None for number 0)
//   Answering  -> answerKept(answer of the request's number)  Kept
//   Kept       -> answerKept(answer of the request's number)  Kept (the newer answer)
//   Answering, Kept -> answerKept(any other answer)           unchanged
//   any        -> forget()                                    None
// The kept answer itself is the client's (VirtClient::lastAnswer): when it has been given up or
// replaced, its serial no longer matches and the request's answer is gone.
//
// What a repeat gets (replyToRepeat):
//   the first answer still being built or leaving          AcknowledgeOnly (it comes once)
//   Kept and the kept answer is still the request's        ResendAnswer (sent again whole)
//   otherwise, a request that changed data                 AcknowledgeOnly (never applied twice)
//   otherwise, a read                                      HandleAgain
//
// The answer of a request that changed data is pinned (pinned()): neither the resend window nor
// the room made for large answers gives it up; the client's next request or the end of its
// session does. Only answers smaller than pinBytes are pinned, so a client holds at most one
// small pinned answer.
//
// Invariants (checkInvariants, debug builds): None has no number and no serial; Answering has a
// number and no serial; Kept has a number and a serial.

#include <QtGlobal>

class packetUdp;

class HandledRequest
{
public:
    enum class State { None, Answering, Kept };
    enum class Reply { AcknowledgeOnly, ResendAnswer, HandleAgain };

    // Largest answer that is pinned.
    static constexpr qint64 pinBytes = 256 * 1024;

    // Whether a request of the code writes to the database or the files, sends mail or runs a
    // macro: inserts, edits and deletions, field updates, recalculations, macros, record
    // unlocks, e-mail now and attached files.
    static bool changesData(qint8 code);

    // The request of the packet number and own code is being handled now.
    void handled(quint8 packetNumber, qint8 code);
    // `answer` has just been kept as the client's kept answer.
    void answerKept(const packetUdp &answer);
    void forget();

    // What a repeat of the request gets; `keptSerial` is the serial of the client's kept answer
    // (0: none), `stillLeaving` whether the first answer is still being built or queued.
    Reply replyToRepeat(quint64 keptSerial, bool stillLeaving) const;
    // Whether the kept answer of that serial is this request's answer.
    bool answeredBy(quint64 keptSerial) const
    {
        return m_state == State::Kept && keptSerial != 0 && keptSerial == m_answerSerial;
    }
    // Whether an answer of the packet number and size, kept as the client's, is pinned: the
    // answer of this request, which changed data, smaller than pinBytes.
    bool pins(quint8 clientPN, qint64 bytes) const
    {
        return m_state != State::None && clientPN == m_packetNumber && changesData(m_code) &&
               bytes < pinBytes;
    }
    // Whether the kept answer of that serial and size must stay kept.
    bool pinned(quint64 keptSerial, qint64 keptBytes) const
    {
        return answeredBy(keptSerial) && pins(m_packetNumber, keptBytes);
    }

    State state() const { return m_state; }
    quint8 packetNumber() const { return m_packetNumber; }
    qint8 code() const { return m_code; }

private:
    void checkInvariants() const;

    State m_state = State::None;
    quint8 m_packetNumber = 0;
    qint8 m_code = 0;
    quint64 m_answerSerial = 0;
};
