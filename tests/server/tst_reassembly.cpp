// The reassembly of one datagram client's messages on its own: arrival orders, lost and
// repeated parts, packet order, hostile counts and sizes, deadlines and the missing parts, and
// the repeats of the last handled request.

#include "core/types.h"
#include "server/reassembly.h"

#include <QtTest>

namespace {

// One arriving part and what take() is to answer. Its bytes are one letter per part number
// ("a" for part 0), or `length` bytes when that is not negative.
struct Step
{
    int number = 0;
    int count = 1;
    int packetNumber = 0;
    int code = 6;
    // Milliseconds after the row's start, and the ping time written in the part.
    int atMs = 0;
    int pingTime = 40;
    // The send interval written in the part (0 counts as 1 ms).
    int interval = 0;
    Reassembly::Verdict verdict = Reassembly::Verdict::Complete;
    bool delivered = false;
    // The deadline expected after the step, in milliseconds after the start (-1: not checked).
    int deadlineMs = -1;
    int length = -1;
    int abandoned = 0;
};

using V = Reassembly::Verdict;

Step part(int number, int count, V verdict)
{
    Step s;
    s.number = number;
    s.count = count;
    s.verdict = verdict;
    return s;
}

Step numbered(int packetNumber, int code, int count, V verdict, bool delivered)
{
    Step s = part(0, count, verdict);
    s.packetNumber = packetNumber;
    s.code = code;
    s.delivered = delivered;
    return s;
}

Step numberedPart(int packetNumber, int number, int count, V verdict, bool delivered)
{
    Step s = part(number, count, verdict);
    s.packetNumber = packetNumber;
    s.delivered = delivered;
    return s;
}

Step coded(Step s, int code)
{
    s.code = code;
    return s;
}

Step at(Step s, int atMs, int deadlineMs, int pingTime = 40)
{
    s.atMs = atMs;
    s.deadlineMs = deadlineMs;
    s.pingTime = pingTime;
    return s;
}

Step sized(Step s, int length)
{
    s.length = length;
    return s;
}

Step abandoning(Step s, int slotTotal)
{
    s.abandoned = slotTotal;
    return s;
}

QByteArray bytesOf(const Step &s)
{
    return s.length >= 0 ? QByteArray(s.length, 'x') : QByteArray(1, char('a' + s.number % 26));
}

// One whole message and what it is to be taken as: cut into `parts` parts (the last one gets
// the verdict, earlier ones are Waiting), taken against the last packet number `last`;
// `delivered` is the first part's. `whole`: taken as a message that came in one piece.
struct Message
{
    int packetNumber = 0;
    int code = 9;
    int subcode = 0;
    QByteArray data;
    int parts = 1;
    int last = 0;
    Reassembly::Verdict verdict = Reassembly::Verdict::Complete;
    bool delivered = false;
    bool whole = false;
};

Message message(int packetNumber, const QByteArray &data, int last, V verdict, bool delivered,
                int parts = 1)
{
    Message m;
    m.packetNumber = packetNumber;
    m.data = data;
    m.last = last;
    m.verdict = verdict;
    m.delivered = delivered;
    m.parts = parts;
    return m;
}

Message withCodes(Message m, int code, int subcode = 0)
{
    m.code = code;
    m.subcode = subcode;
    return m;
}

Message whole(Message m)
{
    m.whole = true;
    return m;
}

} // namespace

Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Message)
Q_DECLARE_METATYPE(Reassembly::Order)

class tst_reassembly : public QObject
{
    Q_OBJECT
private slots:
    void arrivals_data();
    void arrivals();
    void packetOrder_data();
    void packetOrder();
    void repeats_data();
    void repeats();
    void missingPartsOnlyAfterDeadline();
    void askedSoonAfterThePartsStop_data();
    void askedSoonAfterThePartsStop();
    void refusedPartChangesNothing();
    void resendRequestsBackOff_data();
    void resendRequestsBackOff();
    void singlePartAfterAMessageInProgress_data();
    void singlePartAfterAMessageInProgress();
    void tooManyPartsToldOnce();
    void refusedMessageStaysRefused();
};

void tst_reassembly::arrivals_data()
{
    QTest::addColumn<int>("last");
    QTest::addColumn<QList<Step>>("steps");
    // The message of the last Complete step, and the state after the last step.
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("slotTotal");
    QTest::addColumn<int>("filled");

    // Arrival orders.
    QTest::newRow("single part") << 0 << QList<Step>{part(0, 1, V::Complete)} << QByteArray("a")
                                 << 0 << 0;
    QTest::newRow("three parts in order")
        << 0 << QList<Step>{part(0, 3, V::Waiting), part(1, 3, V::Waiting), part(2, 3, V::Complete)}
        << QByteArray("abc") << 0 << 0;
    QTest::newRow("three parts as 0, 2, 1")
        << 0 << QList<Step>{part(0, 3, V::Waiting), part(2, 3, V::Waiting), part(1, 3, V::Complete)}
        << QByteArray("abc") << 0 << 0;
    QTest::newRow("three parts reversed")
        << 0 << QList<Step>{part(2, 3, V::Waiting), part(1, 3, V::Waiting), part(0, 3, V::Complete)}
        << QByteArray("abc") << 0 << 0;
    QTest::newRow("single part between the parts of a message")
        << 0
        << QList<Step>{part(0, 2, V::Waiting), part(0, 1, V::Complete), part(1, 2, V::Complete)}
        << QByteArray("ab") << 0 << 0;
    QTest::newRow("two messages one after the other")
        << 0
        << QList<Step>{part(1, 2, V::Waiting), part(0, 2, V::Complete), part(0, 3, V::Waiting),
                       part(2, 3, V::Waiting), part(1, 3, V::Complete)}
        << QByteArray("abc") << 0 << 0;

    // Losses and repeats.
    QTest::newRow("part 1 of 3 lost")
        << 0 << QList<Step>{part(0, 3, V::Waiting), part(2, 3, V::Waiting)} << QByteArray() << 3
        << 2;
    QTest::newRow("a part repeated fills its slot once")
        << 0
        << QList<Step>{part(0, 3, V::Waiting), part(0, 3, V::Waiting), part(1, 3, V::Waiting),
                       part(2, 3, V::Complete)}
        << QByteArray("abc") << 0 << 0;
    QTest::newRow("a message of another count restarts")
        << 0
        << QList<Step>{part(0, 3, V::Waiting), part(1, 3, V::Waiting),
                       abandoning(part(3, 4, V::Waiting), 3)}
        << QByteArray() << 4 << 1;
    QTest::newRow("a message of another packet number restarts")
        << 5
        << QList<Step>{numbered(6, 6, 3, V::Waiting, true), numberedPart(6, 2, 3, V::Waiting, true),
                       abandoning(numberedPart(7, 1, 3, V::Waiting, true), 3)}
        << QByteArray() << 3 << 1;
    QTest::newRow("a message of another code restarts")
        << 0 << QList<Step>{part(0, 2, V::Waiting), abandoning(coded(part(1, 2, V::Waiting), 9), 2)}
        << QByteArray() << 2 << 1;
    QTest::newRow("the restarted message completes alone")
        << 0
        << QList<Step>{part(0, 3, V::Waiting), abandoning(part(0, 2, V::Waiting), 3),
                       part(1, 2, V::Complete)}
        << QByteArray("ab") << 0 << 0;

    // Deadlines, ping 40, interval 1: the parts above the highest in at the pace (the interval at
    // the first part, then the mean gap E/R when larger), then 4I + P.
    QTest::newRow("deadlines of four parts")
        << 0
        << QList<Step>{at(part(0, 4, V::Waiting), 0, 3 + 4 + 40),
                       at(part(1, 4, V::Waiting), 30, 30 + 2 * 30 + 44),
                       at(part(2, 4, V::Waiting), 60, 60 + 30 + 44),
                       at(part(2, 4, V::Waiting), 90, 90 + 30 + 44)}
        << QByteArray() << 4 << 3;
    QTest::newRow("deadline of a large ping time")
        << 0
        << QList<Step>{at(part(0, 2, V::Waiting), 0, 1 + 4 + 255, 255),
                       at(part(0, 2, V::Waiting), 1000, 1000 + 1000 + 4 + 255, 255)}
        << QByteArray() << 2 << 1;
    QTest::newRow("deadline of a part that came before lower ones")
        << 0
        << QList<Step>{at(part(3, 4, V::Waiting), 0, 0 + 4 + 40),
                       at(part(0, 4, V::Waiting), 10, 10 + 4 + 40)}
        << QByteArray() << 4 << 2;

    // Hostile counts and sizes.
    QTest::newRow("part count 0") << 0 << QList<Step>{part(0, 0, V::Refused)} << QByteArray() << 0
                                  << 0;
    QTest::newRow("part number equal to the count")
        << 0 << QList<Step>{part(2, 2, V::Refused)} << QByteArray() << 0 << 0;
    QTest::newRow("part number above the count")
        << 0 << QList<Step>{part(65535, 3, V::Refused)} << QByteArray() << 0 << 0;
    QTest::newRow("part of 1001 bytes")
        << 0 << QList<Step>{sized(part(0, 2, V::Refused), 1001)} << QByteArray() << 0 << 0;
    QTest::newRow("single part of 1001 bytes")
        << 0 << QList<Step>{sized(part(0, 1, V::Refused), 1001)} << QByteArray() << 0 << 0;
    QTest::newRow("part of 1000 bytes")
        << 0 << QList<Step>{sized(part(0, 2, V::Waiting), 1000)} << QByteArray() << 2 << 1;
    QTest::newRow("empty part") << 0 << QList<Step>{sized(part(1, 2, V::Waiting), 0)}
                                << QByteArray() << 2 << 1;
    QTest::newRow("16385 parts") << 0 << QList<Step>{part(5, 16385, V::Refused)} << QByteArray()
                                 << 0 << 0;
    QTest::newRow("65535 parts") << 0 << QList<Step>{part(65534, 65535, V::Refused)} << QByteArray()
                                 << 0 << 0;
    QTest::newRow("16384 parts are held")
        << 0 << QList<Step>{part(16383, 16384, V::Waiting)} << QByteArray() << 16384 << 1;
    QTest::newRow("refused part keeps the message in progress")
        << 0
        << QList<Step>{part(0, 2, V::Waiting), part(0, 16385, V::Refused), part(2, 2, V::Refused),
                       part(1, 2, V::Complete)}
        << QByteArray("ab") << 0 << 0;

    // Packet order against the last handled number 5.
    const int ack = Enums::RC_Ack;
    const int resend = Enums::RC_Resend;
    QTest::newRow("older single part dropped")
        << 5 << QList<Step>{numbered(4, 6, 1, V::Duplicate, false)} << QByteArray() << 0 << 0;
    QTest::newRow("older part of a message dropped")
        << 5 << QList<Step>{numbered(4, 6, 2, V::Duplicate, false)} << QByteArray() << 0 << 0;
    QTest::newRow("same number, single acknowledgement dropped")
        << 5 << QList<Step>{numbered(5, ack, 1, V::Duplicate, false)} << QByteArray() << 0 << 0;
    QTest::newRow("same number, multi-part acknowledgement dropped, answer delivered")
        << 5 << QList<Step>{numbered(5, ack, 2, V::Duplicate, true)} << QByteArray() << 0 << 0;
    // Against no last handled request the same number is a request like any other.
    QTest::newRow("same number, request taken")
        << 5 << QList<Step>{numbered(5, 6, 1, V::Complete, false)} << QByteArray("a") << 0 << 0;
    QTest::newRow("newer request, answer delivered")
        << 5 << QList<Step>{numbered(6, 6, 1, V::Complete, true)} << QByteArray("a") << 0 << 0;
    QTest::newRow("newer single resend request keeps the answer")
        << 5 << QList<Step>{numbered(6, resend, 1, V::Complete, false)} << QByteArray("a") << 0
        << 0;
    // A client that lost many parts of a long answer lists them in a request of several parts.
    QTest::newRow("newer multi-part resend request keeps the answer")
        << 5 << QList<Step>{numbered(6, resend, 2, V::Waiting, false)} << QByteArray() << 2 << 1;
    QTest::newRow("newer acknowledgement taken")
        << 5 << QList<Step>{numbered(9, ack, 1, V::Complete, true)} << QByteArray("a") << 0 << 0;
    QTest::newRow("number 0 skips the order")
        << 5 << QList<Step>{numbered(0, ack, 1, V::Complete, false)} << QByteArray("a") << 0 << 0;
    QTest::newRow("1 after 255 taken, answer delivered")
        << 255 << QList<Step>{numbered(1, 6, 1, V::Complete, true)} << QByteArray("a") << 0 << 0;
    QTest::newRow("part of a message numbered 2 after 254 taken")
        << 254 << QList<Step>{numbered(2, 6, 2, V::Waiting, true)} << QByteArray() << 2 << 1;
    QTest::newRow("255 after 2 dropped")
        << 2 << QList<Step>{numbered(255, 6, 1, V::Duplicate, false)} << QByteArray() << 0 << 0;
    QTest::newRow("acknowledgement of 250 after 3 dropped")
        << 3 << QList<Step>{numbered(250, ack, 1, V::Duplicate, false)} << QByteArray() << 0 << 0;
    QTest::newRow("older part leaves the message in progress")
        << 5
        << QList<Step>{numbered(6, 6, 2, V::Waiting, true), numbered(4, 6, 3, V::Duplicate, false)}
        << QByteArray() << 2 << 1;
}

void tst_reassembly::arrivals()
{
    QFETCH(int, last);
    QFETCH(QList<Step>, steps);
    QFETCH(QByteArray, message);
    QFETCH(int, slotTotal);
    QFETCH(int, filled);

    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    Reassembly reassembly;
    QByteArray completed;
    for (int i = 0; i < steps.size(); ++i) {
        const Step &s = steps.at(i);
        Reassembly::Part p;
        p.code = qint8(s.code);
        p.packetNumber = quint8(s.packetNumber);
        p.count = quint16(s.count);
        p.number = quint16(s.number);
        p.data = bytesOf(s);
        p.pingTime = quint8(s.pingTime);
        p.interval = quint8(s.interval);
        const bool wasIdle = reassembly.idle();
        const Reassembly::Outcome outcome =
            reassembly.take(p, quint8(last), start.addMSecs(s.atMs));
        const QByteArray where = "step " + QByteArray::number(i);
        QVERIFY2(outcome.verdict == s.verdict, where);
        QVERIFY2(outcome.answerDelivered == s.delivered, where);
        QVERIFY2(outcome.abandonedSlots == s.abandoned, where);
        QVERIFY2((outcome.refusal == Reassembly::Refusal::None) == (s.verdict != V::Refused),
                 where);
        // A message starts with the first part stored after Idle or after an abandoned one.
        QVERIFY2(outcome.started ==
                     (s.count > 1 && s.verdict == V::Waiting && (wasIdle || s.abandoned > 0)),
                 where);
        if (s.deadlineMs >= 0)
            QCOMPARE(start.msecsTo(reassembly.deadline()), qint64(s.deadlineMs));
        if (outcome.verdict == V::Complete)
            completed = outcome.message;
        else
            QVERIFY2(outcome.message.isEmpty(), where);
    }
    QCOMPARE(completed, message);
    QCOMPARE(reassembly.slotCount(), slotTotal);
    QCOMPARE(reassembly.filledCount(), filled);
    QCOMPARE(reassembly.idle(), slotTotal == 0);
}

void tst_reassembly::repeats_data()
{
    QTest::addColumn<QList<Message>>("messages");
    const int ack = Enums::RC_Ack;
    const int resend = Enums::RC_Resend;
    const int wrapped = Enums::RC_FromClient;

    QTest::newRow("insert repeated after its answer") << QList<Message>{
        message(5, "ins", 4, V::Complete, true), message(5, "ins", 5, V::Repeat, false)};
    QTest::newRow("insert sent three times") << QList<Message>{
        message(5, "ins", 4, V::Complete, true), message(5, "ins", 5, V::Repeat, false),
        message(5, "ins", 5, V::Repeat, false)};
    QTest::newRow("multi-part insert repeated")
        << QList<Message>{message(7, "abcdef", 6, V::Complete, true, 3),
                          message(7, "abcdef", 7, V::Repeat, false, 3)};
    // A ping sets the last number back to 0: every number counts as newer, yet the repeat is
    // told, and its kept answer is not taken for delivered.
    QTest::newRow("repeat after a ping") << QList<Message>{message(5, "ins", 4, V::Complete, true),
                                                           message(5, "ins", 0, V::Repeat, false)};
    QTest::newRow("multi-part repeat after a ping") << QList<Message>{
        message(5, "abcd", 4, V::Complete, true, 2), message(5, "abcd", 0, V::Repeat, false, 2)};
    QTest::newRow("same number, another payload handled, then repeated") << QList<Message>{
        message(5, "ins", 4, V::Complete, true), message(5, "other", 5, V::Complete, false),
        message(5, "other", 5, V::Repeat, false)};
    QTest::newRow("same number, another code handled")
        << QList<Message>{message(5, "x", 4, V::Complete, true),
                          withCodes(message(5, "x", 5, V::Complete, false), 10)};
    QTest::newRow("wrapped request repeated")
        << QList<Message>{withCodes(message(5, "x", 4, V::Complete, true), wrapped, 9),
                          withCodes(message(5, "x", 5, V::Repeat, false), wrapped, 9)};
    QTest::newRow("same number, another wrapped code handled")
        << QList<Message>{withCodes(message(5, "x", 4, V::Complete, true), wrapped, 9),
                          withCodes(message(5, "x", 5, V::Complete, false), wrapped, 10)};
    QTest::newRow("the next request is no repeat") << QList<Message>{
        message(5, "ins", 4, V::Complete, true), message(6, "ins", 5, V::Complete, true)};
    QTest::newRow("an older number stays dropped") << QList<Message>{
        message(5, "ins", 4, V::Complete, true), message(5, "ins", 6, V::Duplicate, false)};
    QTest::newRow("resend requests are answered each time")
        << QList<Message>{withCodes(message(5, "1", 4, V::Complete, false), resend),
                          withCodes(message(5, "1", 5, V::Complete, false), resend)};
    QTest::newRow("a resend request leaves the last handled request")
        << QList<Message>{message(5, "ins", 4, V::Complete, true),
                          withCodes(message(6, "1", 5, V::Complete, false), resend),
                          message(5, "ins", 0, V::Repeat, false)};
    QTest::newRow("newer acknowledgements are no requests")
        << QList<Message>{withCodes(message(6, "110", 5, V::Complete, true), ack),
                          withCodes(message(6, "110", 0, V::Complete, true), ack)};
    QTest::newRow("numberless requests are no repeats") << QList<Message>{
        message(0, "x", 5, V::Complete, false), message(0, "x", 5, V::Complete, false)};
    QTest::newRow("pings are no repeats")
        << QList<Message>{withCodes(message(3, "p", 0, V::Complete, true), Enums::RC_Ping),
                          withCodes(message(3, "p", 0, V::Complete, true), Enums::RC_Ping)};
    // Frames of a stream: no packet order, the same last handled request.
    QTest::newRow("whole message repeated")
        << QList<Message>{whole(withCodes(message(5, "x", 0, V::Complete, false), wrapped, 9)),
                          whole(withCodes(message(5, "x", 0, V::Repeat, false), wrapped, 9)),
                          whole(withCodes(message(5, "y", 0, V::Complete, false), wrapped, 9)),
                          whole(withCodes(message(6, "y", 0, V::Complete, false), wrapped, 9))};
    // The relay's TCP frames keep the packet order of the datagram paths: A (5), B (6), then
    // A again is older than the last handled one.
    QTest::newRow("whole older request dropped after a newer one")
        << QList<Message>{whole(withCodes(message(5, "a", 0, V::Complete, false), wrapped, 9)),
                          whole(withCodes(message(6, "b", 0, V::Complete, false), wrapped, 9)),
                          whole(withCodes(message(5, "a", 0, V::Duplicate, false), wrapped, 9)),
                          whole(withCodes(message(6, "b", 0, V::Repeat, false), wrapped, 9)),
                          whole(withCodes(message(7, "c", 0, V::Complete, false), wrapped, 9))};
    QTest::newRow("whole numbers wrap: 1 after 255 is newer")
        << QList<Message>{whole(withCodes(message(255, "a", 0, V::Complete, false), wrapped, 9)),
                          whole(withCodes(message(1, "b", 0, V::Complete, false), wrapped, 9)),
                          whole(withCodes(message(255, "a", 0, V::Duplicate, false), wrapped, 9))};
    QTest::newRow("whole numberless requests skip the order")
        << QList<Message>{whole(withCodes(message(6, "a", 0, V::Complete, false), wrapped, 9)),
                          whole(withCodes(message(0, "b", 0, V::Complete, false), wrapped, 9))};
    // A late repeat: A (5) handled, B (6) handled, a ping sets the last number back to 0, then
    // A once more is still older than the last handled request, on every transport.
    QTest::newRow("late repeat after a newer request and a ping") << QList<Message>{
        message(5, "a", 4, V::Complete, true), message(6, "b", 5, V::Complete, true),
        message(5, "a", 0, V::Duplicate, false), message(6, "b", 0, V::Repeat, false),
        message(7, "c", 0, V::Complete, true)};
    QTest::newRow("late wrapped repeat after a newer request and a ping")
        << QList<Message>{withCodes(message(5, "a", 4, V::Complete, true), wrapped, 9),
                          withCodes(message(6, "b", 5, V::Complete, true), wrapped, 10),
                          withCodes(message(5, "a", 0, V::Duplicate, false), wrapped, 9)};
    // Numbers wrap from 255 to 1: 1 after 255 is newer, also after a ping, and 255 after 1 late.
    QTest::newRow("late repeat across the wrap") << QList<Message>{
        message(255, "a", 254, V::Complete, true), message(1, "b", 0, V::Complete, true),
        message(255, "a", 0, V::Duplicate, false), message(2, "c", 0, V::Complete, true)};
    // A login is never late: under a number older than the last request it is a new client's
    // (a client sends requests only once its login was answered), taken as under any other
    // number, and the session's owner tells a repeated login from a new one. A login is no
    // repeat of the request before it, and leaves the last handled request as it was.
    QTest::newRow("login under an older number taken")
        << QList<Message>{message(9, "ins", 8, V::Complete, true),
                          withCodes(message(1, "login", 9, V::Complete, false), Enums::RC_Login),
                          message(8, "old", 0, V::Duplicate, false)};
    QTest::newRow("login under an older number taken after a ping")
        << QList<Message>{message(9, "ins", 8, V::Complete, true),
                          withCodes(message(1, "login", 0, V::Complete, false), Enums::RC_Login)};
    QTest::newRow("login before any request taken under any number")
        << QList<Message>{withCodes(message(200, "login", 0, V::Complete, false), Enums::RC_Login),
                          withCodes(message(1, "login", 200, V::Complete, false), Enums::RC_Login)};
    QTest::newRow("login under a newer number taken")
        << QList<Message>{message(9, "ins", 8, V::Complete, true),
                          withCodes(message(10, "login", 9, V::Complete, false), Enums::RC_Login)};
    QTest::newRow("login under the last request's number taken")
        << QList<Message>{message(9, "ins", 8, V::Complete, true),
                          withCodes(message(9, "ins", 9, V::Complete, false), Enums::RC_Login)};
    QTest::newRow("wrapped login under an older number taken") << QList<Message>{
        withCodes(message(9, "ins", 8, V::Complete, true), wrapped, 9),
        withCodes(message(1, "login", 9, V::Complete, false), wrapped, Enums::RC_Login),
        withCodes(message(1, "login", 9, V::Complete, false), wrapped, Enums::RC_Login)};
    QTest::newRow("wrapped login in a frame under an older number taken") << QList<Message>{
        whole(withCodes(message(9, "ins", 0, V::Complete, false), wrapped, 9)),
        whole(withCodes(message(1, "login", 0, V::Complete, false), wrapped, Enums::RC_Login)),
        whole(withCodes(message(10, "login", 0, V::Complete, false), wrapped, Enums::RC_Login)),
        whole(withCodes(message(9, "ins", 0, V::Repeat, false), wrapped, 9))};
    QTest::newRow("whole pings are no repeats") << QList<Message>{
        whole(withCodes(message(4, "p", 0, V::Complete, false), wrapped, Enums::RC_Ping)),
        whole(withCodes(message(4, "p", 0, V::Complete, false), wrapped, Enums::RC_Ping))};
}

void tst_reassembly::repeats()
{
    QFETCH(QList<Message>, messages);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    Reassembly reassembly;
    for (int i = 0; i < messages.size(); ++i) {
        const Message &m = messages.at(i);
        const QByteArray where = "message " + QByteArray::number(i);
        if (m.whole) {
            QVERIFY2(reassembly.takeMessage(quint8(m.packetNumber), qint8(m.code), qint8(m.subcode),
                                            m.data) == m.verdict,
                     where);
            continue;
        }
        const int size = (m.data.size() + m.parts - 1) / m.parts;
        for (int n = 0; n < m.parts; ++n) {
            Reassembly::Part p;
            p.code = qint8(m.code);
            p.subcode = qint8(m.subcode);
            p.packetNumber = quint8(m.packetNumber);
            p.count = quint16(m.parts);
            p.number = quint16(n);
            p.data = m.data.mid(n * size, size);
            const Reassembly::Outcome outcome =
                reassembly.take(p, quint8(m.last), start.addMSecs(10 * i + n));
            const bool lastPart = n == m.parts - 1;
            QVERIFY2(outcome.verdict == (lastPart ? m.verdict : V::Waiting), where);
            if (n == 0)
                QVERIFY2(outcome.answerDelivered == m.delivered, where);
            if (lastPart && (m.verdict == V::Complete || m.verdict == V::Repeat))
                QVERIFY2(outcome.message == m.data, where);
        }
        QVERIFY2(reassembly.idle(), where);
    }
}

void tst_reassembly::packetOrder_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("last");
    QTest::addColumn<Reassembly::Order>("order");
    using O = Reassembly::Order;
    QTest::newRow("equal") << 7 << 7 << O::Same;
    QTest::newRow("one behind") << 6 << 7 << O::Older;
    QTest::newRow("one ahead") << 8 << 7 << O::Newer;
    QTest::newRow("first after the login") << 1 << 0 << O::Newer;
    QTest::newRow("255 after 254") << 255 << 254 << O::Newer;
    // Numbers compare modulo 256: at most 127 behind is older.
    QTest::newRow("1 after 255 is newer") << 1 << 255 << O::Newer;
    QTest::newRow("10 after 255 is newer") << 10 << 255 << O::Newer;
    QTest::newRow("255 after 1 is older") << 255 << 1 << O::Older;
    QTest::newRow("254 after 255 is older") << 254 << 255 << O::Older;
    QTest::newRow("127 behind is older") << 73 << 200 << O::Older;
    QTest::newRow("128 behind is newer") << 72 << 200 << O::Newer;
    QTest::newRow("127 behind across the wrap is older") << 140 << 11 << O::Older;
    QTest::newRow("128 behind across the wrap is newer") << 139 << 11 << O::Newer;
    QTest::newRow("any number after 0 is newer") << 200 << 0 << O::Newer;
    QTest::newRow("255 after 0 is newer") << 255 << 0 << O::Newer;
}

void tst_reassembly::packetOrder()
{
    QFETCH(int, number);
    QFETCH(int, last);
    QFETCH(Reassembly::Order, order);
    QCOMPARE(Reassembly::order(quint8(number), quint8(last)), order);
}

void tst_reassembly::missingPartsOnlyAfterDeadline()
{
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    Reassembly reassembly;
    QVERIFY(reassembly.missingParts(start.addDays(1)).isEmpty());
    Reassembly::Part p;
    p.count = 5;
    p.pingTime = 40;
    p.data = "x";
    for (quint16 n : {quint16(0), quint16(3)}) {
        p.number = n;
        reassembly.take(p, 0, start);
    }
    // Deadline: one part still to come (4) at the pace of 1 ms, then 4I + P: 45 ms after the
    // second part, which came at once.
    QVERIFY(reassembly.missingParts(start.addMSecs(45)).isEmpty());
    QCOMPARE(reassembly.missingParts(start.addMSecs(46)), (QList<quint16>{1, 2, 4}));
    // It does not move on its own: asked again on every later tick.
    QCOMPARE(reassembly.missingParts(start.addSecs(60)), (QList<quint16>{1, 2, 4}));
    reassembly.clear();
    QVERIFY(reassembly.idle());
    QVERIFY(reassembly.missingParts(start.addSecs(60)).isEmpty());
}

void tst_reassembly::askedSoonAfterThePartsStop_data()
{
    // A client sends parts 0..lastSent in order, one every gapMs, with its send interval and ping
    // time in each; part `lost` (-1: none) never comes.
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("ping");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("lastSent");
    QTest::addColumn<int>("lost");
    QTest::addColumn<int>("dueMs"); // after the last part that came, the deadline
    QTest::addColumn<int>("missing");
    QTest::newRow("16384 parts at 16 ms, one lost")
        << 16384 << 16 << 100 << 16 << 16383 << 5000 << 4 * 16 + 100 << 1;
    QTest::newRow("64 s at 16 ms, one held back")
        << 4000 << 16 << 100 << 16 << 3999 << 2000 << 4 * 16 + 100 << 1;
    QTest::newRow("interval 1 sent at 3 ms (a loaded client), one lost")
        << 10487 << 1 << 50 << 3 << 10486 << 10 << 4 + 50 << 1;
    QTest::newRow("the last part lost")
        << 1000 << 16 << 40 << 16 << 998 << -1 << 16 + 4 * 16 + 40 << 1;
    QTest::newRow("three parts, the middle one lost") << 3 << 16 << 40 << 16 << 2 << 1 << 104 << 1;
    QTest::newRow("stops halfway")
        << 2000 << 16 << 40 << 16 << 999 << -1 << 1000 * 16 + 4 * 16 + 40 << 1000;
}

void tst_reassembly::askedSoonAfterThePartsStop()
{
    QFETCH(int, count);
    QFETCH(int, interval);
    QFETCH(int, ping);
    QFETCH(int, gapMs);
    QFETCH(int, lastSent);
    QFETCH(int, lost);
    QFETCH(int, dueMs);
    QFETCH(int, missing);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    Reassembly reassembly;
    Reassembly::Part p;
    p.count = quint16(count);
    p.pingTime = quint8(ping);
    p.interval = quint8(interval);
    p.data = "x";
    QDateTime last;
    for (int n = 0; n <= lastSent; ++n) {
        if (n == lost)
            continue;
        const QDateTime at = start.addMSecs(qint64(n) * gapMs);
        p.number = quint16(n);
        QCOMPARE(reassembly.take(p, 0, at).verdict, V::Waiting);
        last = at;
        // Nothing is asked for while the parts keep coming.
        if (n < lastSent)
            QVERIFY2(reassembly.missingParts(at.addMSecs(gapMs)).isEmpty(),
                     qPrintable(QString::number(n)));
    }
    QCOMPARE(last.msecsTo(reassembly.deadline()), qint64(dueMs));
    QVERIFY(reassembly.missingParts(last.addMSecs(dueMs)).isEmpty());
    const QList<quint16> asked = reassembly.missingParts(last.addMSecs(dueMs + 1));
    QCOMPARE(asked.size(), missing);
    QCOMPARE(int(asked.first()), lost >= 0 ? lost : lastSent + 1);
}

void tst_reassembly::refusedPartChangesNothing()
{
    // The header checks alone, as the readers apply them before a session is known.
    using R = Reassembly::Refusal;
    QCOMPARE(Reassembly::check(1, 0, 1000), R::None);
    QCOMPARE(Reassembly::check(0, 0, 0), R::BadPart);
    QCOMPARE(Reassembly::check(3, 3, 10), R::BadPart);
    QCOMPARE(Reassembly::check(3, 0, 1001), R::BadPart);
    QCOMPARE(Reassembly::check(3, -1, 10), R::BadPart);
    QCOMPARE(Reassembly::check(3, 0, -1), R::BadPart);
    QCOMPARE(Reassembly::check(16384, 16383, 1000), R::None);
    QCOMPARE(Reassembly::check(16385, 0, 10), R::TooManyParts);
    QCOMPARE(Reassembly::check(65535, 65535, 10), R::BadPart);
}

void tst_reassembly::resendRequestsBackOff_data()
{
    // Parts 0 and 3 of 4 came at once, 1 and 2 never (a sender that stopped or has gone); the
    // caller sweeps every 50 ms for 60 s. At `eventMs` (before that tick's sweep) part 1 comes
    // ("new part") or part 0 again ("duplicate"). The requests go out at `askedAt` ms, each wait
    // twice the one before (B = max(50, 4I + P)), at most 8 in a stall, the longest wait 8 s.
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("ping");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("eventMs");
    QTest::addColumn<QList<int>>("askedAt");
    QTest::addColumn<int>("stalled");
    QTest::newRow("stopped, interval 16, ping 40: B 104 ms")
        << 16 << 40 << QString() << 0 << QList<int>{150, 400, 850, 1700, 3400, 6750, 13450, 21500}
        << 8;
    QTest::newRow("stopped, interval 1, ping 0: B the sweep's 50 ms")
        << 1 << 0 << QString() << 0 << QList<int>{50, 200, 450, 900, 1750, 3400, 6650, 13100} << 8;
    QTest::newRow("a new part ends the stall")
        << 16 << 40 << QStringLiteral("new part") << 1000
        << QList<int>{150, 400, 850, 1150, 1400, 1850, 2700, 4400, 7750, 14450, 22500} << 8;
    QTest::newRow("a duplicate part brings no request nearer")
        << 16 << 40 << QStringLiteral("duplicate") << 1000
        << QList<int>{150, 400, 850, 1700, 3400, 6750, 13450, 21500} << 8;
}

void tst_reassembly::resendRequestsBackOff()
{
    QFETCH(int, interval);
    QFETCH(int, ping);
    QFETCH(QString, event);
    QFETCH(int, eventMs);
    QFETCH(QList<int>, askedAt);
    QFETCH(int, stalled);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    Reassembly reassembly;
    Reassembly::Part p;
    p.count = 4;
    p.pingTime = quint8(ping);
    p.interval = quint8(interval);
    p.data = "x";
    for (quint16 n : {quint16(0), quint16(3)}) {
        p.number = n;
        QCOMPARE(reassembly.take(p, 0, start).verdict, V::Waiting);
    }
    QList<int> asked;
    QList<quint16> missing;
    for (int ms = 50; ms <= 60000; ms += 50) {
        const QDateTime now = start.addMSecs(ms);
        if (ms == eventMs && !event.isEmpty()) {
            p.number = event == QStringLiteral("new part") ? 1 : 0;
            QCOMPARE(reassembly.take(p, 0, now).verdict, V::Waiting);
        }
        const QList<quint16> parts = reassembly.askMissing(now);
        if (parts.isEmpty())
            continue;
        asked.append(ms);
        missing = parts;
        // Asked now: not again at once.
        QVERIFY(reassembly.missingParts(now).isEmpty());
    }
    QCOMPARE(asked, askedAt);
    QCOMPARE(missing,
             event == QStringLiteral("new part") ? QList<quint16>{2} : (QList<quint16>{1, 2}));
    // Counted for the line that ends the session; none more in the stall.
    QCOMPARE(reassembly.resendRequests(), askedAt.size());
    QCOMPARE(reassembly.stalledRequests(), stalled);
    QVERIFY(reassembly.askMissing(start.addSecs(3600)).isEmpty());
    QCOMPARE(reassembly.slotCount(), 4);
    // The part that completes the message ends the count with it.
    p.number = 2;
    if (event != QStringLiteral("new part")) {
        p.number = 1;
        QCOMPARE(reassembly.take(p, 0, start.addSecs(3600)).verdict, V::Waiting);
        p.number = 2;
    }
    QCOMPARE(reassembly.take(p, 0, start.addSecs(3600)).verdict, V::Complete);
    QCOMPARE(reassembly.resendRequests(), 0);
}

void tst_reassembly::refusedMessageStaysRefused()
{
    // The caller refused the message its first part began (no room): its later parts change
    // nothing; its part 0 again begins it anew; another message forgets it.
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    Reassembly reassembly;
    Reassembly::Part p;
    p.count = 3;
    p.packetNumber = 7;
    p.code = 6;
    p.data = "x";
    p.number = 1;
    Reassembly::Outcome first = reassembly.take(p, 6, start);
    QVERIFY(first.started);
    reassembly.refuseInProgress();
    QVERIFY(reassembly.idle());
    for (quint16 n : {quint16(1), quint16(2)}) {
        p.number = n;
        const Reassembly::Outcome later = reassembly.take(p, 6, start);
        QCOMPARE(later.verdict, V::Refused);
        QCOMPARE(later.refusal, Reassembly::Refusal::Busy);
        QVERIFY(reassembly.idle());
    }
    QVERIFY(reassembly.askMissing(start.addSecs(10)).isEmpty());
    p.number = 0;
    Reassembly::Outcome again = reassembly.take(p, 6, start);
    QCOMPARE(again.verdict, V::Waiting);
    QVERIFY(again.started);
    reassembly.refuseInProgress();
    // Another message (the next packet number) is taken, and the refused one forgotten.
    p.packetNumber = 8;
    p.number = 2;
    QCOMPARE(reassembly.take(p, 7, start).verdict, V::Waiting);
    p.packetNumber = 7;
    QVERIFY(reassembly.take(p, 7, start).refusal != Reassembly::Refusal::Busy);
}

void tst_reassembly::singlePartAfterAMessageInProgress_data()
{
    // A message of 4 parts under packet number 7 has 2 parts in; then one single-part message.
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("packetNumber");
    QTest::addColumn<bool>("givenUp"); // the message in progress is given up
    QTest::newRow("a request, newer") << 4 << 8 << true;
    QTest::newRow("a request, after the wrap") << 4 << 1 << false; // 1 after 7: older
    QTest::newRow("a request, 127 ahead") << 4 << 134 << true;
    QTest::newRow("a request without a number") << 4 << 0 << false;
    QTest::newRow("a ping") << int(Enums::RC_Ping) << 8 << false;
    QTest::newRow("an acknowledgement") << int(Enums::RC_Ack) << 8 << false;
    QTest::newRow("a resend request") << int(Enums::RC_Resend) << 8 << false;
    QTest::newRow("a request, older") << 4 << 6 << false;
}

void tst_reassembly::singlePartAfterAMessageInProgress()
{
    QFETCH(int, code);
    QFETCH(int, packetNumber);
    QFETCH(bool, givenUp);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    Reassembly reassembly;
    Reassembly::Part p;
    p.count = 4;
    p.packetNumber = 7;
    p.code = 6;
    p.data = "x";
    for (quint16 n : {quint16(0), quint16(1)}) {
        p.number = n;
        QCOMPARE(reassembly.take(p, 6, start).verdict, V::Waiting);
    }
    Reassembly::Part single;
    single.count = 1;
    single.code = qint8(code);
    single.packetNumber = quint8(packetNumber);
    single.data = "|||";
    const Reassembly::Outcome outcome = reassembly.take(single, 7, start);
    QCOMPARE(reassembly.idle(), givenUp);
    QCOMPARE(outcome.abandonedSlots, givenUp ? 4 : 0);
    // The message's later parts: a given-up one's are late (older than the request).
    p.number = 2;
    const Reassembly::Outcome late = reassembly.take(p, 7, start);
    if (givenUp) {
        QCOMPARE(late.verdict, V::Duplicate);
        QVERIFY(reassembly.idle());
    } else {
        QCOMPARE(late.verdict, V::Waiting);
        QVERIFY(late.fresh);
        QCOMPARE(reassembly.filledCount(), 3);
    }
}

void tst_reassembly::tooManyPartsToldOnce()
{
    // A message of more than maxParts parts is refused as TooManyParts at the first of its
    // parts taken, whichever it is, and as a refused message (Busy) at the others; its part 0
    // again (sent again whole) is told again; a message in progress meanwhile is untouched.
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    Reassembly reassembly;
    Reassembly::Part other;
    other.count = 3;
    other.packetNumber = 5;
    other.code = 6;
    other.data = "x";
    QCOMPARE(reassembly.take(other, 4, start).verdict, V::Waiting);
    Reassembly::Part p;
    p.count = Reassembly::maxParts + 1;
    p.packetNumber = 9;
    p.code = 6;
    p.data = "x";
    const QList<quint16> numbers{3, 1, 0, 2};
    QList<Reassembly::Refusal> refusals;
    for (quint16 n : numbers) {
        p.number = n;
        const Reassembly::Outcome outcome = reassembly.take(p, 5, start);
        QCOMPARE(outcome.verdict, V::Refused);
        refusals.append(outcome.refusal);
    }
    QCOMPARE(refusals, (QList<Reassembly::Refusal>{
                           Reassembly::Refusal::TooManyParts, Reassembly::Refusal::Busy,
                           Reassembly::Refusal::TooManyParts, Reassembly::Refusal::Busy}));
    QCOMPARE(reassembly.slotCount(), 3);
    QCOMPARE(reassembly.filledCount(), 1);
}

QTEST_GUILESS_MAIN(tst_reassembly)
#include "tst_reassembly.moc"
