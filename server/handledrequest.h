#pragma once

// What a datagram client's last handled request got, so that its repeat (Reassembly's Repeat
// verdict: the client missed the acknowledgement or the answer and sent the request again) is
// answered from it and never handled a second time. The login that opened the session counts
// as its first handled request: a repeat of it, before any other request, gets the same accept
// answer and the same session.
//
// States:
//   None       no numbered request handled yet (or the last one had packet number 0)
//   Answering  the request is handled; no answer of it has been kept yet: it is still being
//              built or queued, or the request has no answer at all
//   Kept       an answer of the request (the client's packet number) has been kept as the
//              client's kept answer; `answerSerial` names it
// Transitions:
//   any        -> handled(number, code, payload)              Answering (None for number 0)
//   None       -> loggedIn(number, payload)                    Answering (also for number 0)
//   Answering  -> answerKept(answer of the request's number)  Kept
//   Kept       -> answerKept(answer of the request's number)  Kept (the newer answer)
//   Answering, Kept -> answerKept(any other answer)           unchanged
//   any        -> forget()                                    None
// The kept answer itself is the client's (VirtClient::lastAnswer): when it has been given up or
// replaced, its serial no longer matches and the request's answer is gone.
//
// Sessions. The record is its session's: keyed by the session's generation, the serial mark
// that loggedIn takes (packetUdp::lastSerialGiven when the login is accepted; packet serials only
// grow). An answer is this session's only when it was made after that mark (ofSession): one made
// before, for an ended session that had the same client id (still on its way, or kept), is never
// kept for a request of this session nor answers its repeat, whatever its packet number, code or
// payload, and whatever order the end of the old session cleared things in. A new login that is
// no repeat of the accepted one always opens a new record (the project server makes a new
// session for it), and even a record given a second login would move its mark past every answer
// of the first.
//
// What a repeat gets (replyToRepeat):
//   the first answer still being built or leaving          AcknowledgeOnly (it comes once)
//   Kept and the kept answer is still the request's        ResendAnswer (sent again whole)
//   a request that changed data, its answer kept and gone  AnswerGone (an error answer says
//                                                          so; never applied twice)
//   a request that changed data, no answer kept            AcknowledgeOnly (it has none, as an
//                                                          unlock, or its answer was refused,
//                                                          which the client was told)
//   otherwise, a read or the login                         HandleAgain (the login is checked
//                                                          again and answered in its session)
//
// Two questions about answers. keepsNewAnswer: is an answer now being sent, of that packet
// number, the one a repeat needs, so that it must become the kept answer (on every path, the
// relay's TCP connection too) and nothing else sent meanwhile (notices, echoes, messages) may
// take its place? holdsKeptAnswer: must the answer kept now stay, so that neither the resend
// window nor the room made for large answers gives it up? Both hold for the answer of a
// request that changed data and of the login, whatever its size (it is charged to the
// project's answer budget as its held bytes, as any kept answer); the client's next request
// or the end of its session lets it go.
//
// Invariants (checkInvariants, debug builds): None has no number, no code and no serial;
// Answering has no serial, and a number unless it is the login; Kept has a serial of the
// session's (above its mark).

#include <QByteArray>
#include <QtGlobal>

class packetUdp;

class HandledRequest
{
public:
    enum class State { None, Answering, Kept };
    enum class Reply { AcknowledgeOnly, ResendAnswer, HandleAgain, AnswerGone };

    // Whether a request of the code and payload writes to the database or the files, sends
    // mail or runs a macro: inserts, edits and deletions, field updates, recalculations,
    // macros, record unlocks, e-mail now, and the store and delete of attached files (code 46
    // with "code" "3" or "4"; its get and existence check only read).
    static bool changesData(qint8 code, const QByteArray &payload);

    // The request of the packet number, own code and payload is being handled now.
    void handled(quint8 packetNumber, qint8 code, const QByteArray &payload);
    // The login of the packet number and payload opened the session: its generation is the
    // serial mark of now.
    void loggedIn(quint8 packetNumber, const QByteArray &payload);
    // `answer` has just been kept as the client's kept answer (ignored when it is not of the
    // session).
    void answerKept(const packetUdp &answer);
    // Whether the packet of the serial was made in this session (after its login's mark).
    bool ofSession(quint64 serial) const { return serial > m_sessionMark; }
    quint64 sessionMark() const { return m_sessionMark; }
    void forget();

    // What a repeat of the request gets; `keptSerial` is the serial of the client's kept answer
    // (0: none), `stillLeaving` whether the first answer is still being built or queued.
    Reply replyToRepeat(quint64 keptSerial, bool stillLeaving) const;
    // Whether a login of the packet number and payload is the login that opened the session
    // again, with no other request handled since.
    bool repeatsLogin(quint8 packetNumber, const QByteArray &payload) const;
    // Whether the kept answer of that serial is this request's answer.
    bool answeredBy(quint64 keptSerial) const
    {
        return m_state == State::Kept && keptSerial != 0 && keptSerial == m_answerSerial &&
               ofSession(keptSerial);
    }
    // Whether a message of the packet number and own code, being sent now, is the answer that
    // must become the kept answer. A window message (3), a change notice (23), a ping's echo
    // (112) and an acknowledgement (110, which a stream sends under packet number 0 for every
    // frame, so also after a login under number 0) answer no request.
    bool keepsNewAnswer(quint8 clientPN, qint8 code) const
    {
        return m_state != State::None && clientPN == m_packetNumber && m_keepsAnswer && code != 3 &&
               code != 23 && code != 110 && code != 112;
    }
    // Whether the kept answer of that serial must stay kept.
    bool holdsKeptAnswer(quint64 keptSerial) const
    {
        return answeredBy(keptSerial) && m_keepsAnswer;
    }

    State state() const { return m_state; }
    quint8 packetNumber() const { return m_packetNumber; }
    qint8 code() const { return m_code; }

private:
    void checkInvariants() const;

    State m_state = State::None;
    quint8 m_packetNumber = 0;
    qint8 m_code = 0;
    // The answer is kept for the repeat until the next request: a write's, the login's.
    bool m_keepsAnswer = false;
    quint64 m_answerSerial = 0;
    // The session's generation: the last packet serial given before its login was accepted.
    quint64 m_sessionMark = 0;
    // The login's payload digest, while the login is the last handled request.
    QByteArray m_loginDigest;
};
