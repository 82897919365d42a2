// What a datagram client's repeat of its last handled request gets, from the state of that
// request's answer: sent again, only acknowledged, or handled again; and which kept answers stay.

#include "server/handledrequest.h"
#include "server/packetudp.h"

#include <QtTest>

class tst_handledrequest : public QObject
{
    Q_OBJECT
private slots:
    void replyToRepeat_data();
    void replyToRepeat();
    void pinnedAnswers_data();
    void pinnedAnswers();
};

namespace {
using Reply = HandledRequest::Reply;
using State = HandledRequest::State;
} // namespace

void tst_handledrequest::replyToRepeat_data()
{
    QTest::addColumn<int>("code");
    // The answer kept after the request: none (-1), the request's own (its packet number), or
    // one of another packet number (a notice, the answer of an older request).
    QTest::addColumn<int>("answerPN");
    // Whether the kept answer is still the one the request got (false: given up since).
    QTest::addColumn<bool>("stillKept");
    QTest::addColumn<bool>("stillLeaving");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("reply");

    QTest::newRow("insert answered")
        << 9 << 7 << true << false << int(State::Kept) << int(Reply::ResendAnswer);
    QTest::newRow("insert's answer still leaving")
        << 9 << 7 << true << true << int(State::Kept) << int(Reply::AcknowledgeOnly);
    QTest::newRow("insert's answer still built")
        << 9 << -1 << false << true << int(State::Answering) << int(Reply::AcknowledgeOnly);
    QTest::newRow("insert without a kept answer")
        << 9 << -1 << false << false << int(State::Answering) << int(Reply::AcknowledgeOnly);
    QTest::newRow("insert whose answer was given up")
        << 9 << 7 << false << false << int(State::Kept) << int(Reply::AcknowledgeOnly);
    QTest::newRow("macro whose answer was replaced by another")
        << 43 << 0 << true << false << int(State::Answering) << int(Reply::AcknowledgeOnly);
    QTest::newRow("read answered")
        << 20 << 7 << true << false << int(State::Kept) << int(Reply::ResendAnswer);
    QTest::newRow("read whose answer was given up")
        << 20 << 7 << false << false << int(State::Kept) << int(Reply::HandleAgain);
    QTest::newRow("read whose answer is still built")
        << 20 << -1 << false << true << int(State::Answering) << int(Reply::AcknowledgeOnly);
    QTest::newRow("read answered by an older request's answer")
        << 4 << 6 << true << false << int(State::Answering) << int(Reply::HandleAgain);
}

void tst_handledrequest::replyToRepeat()
{
    QFETCH(int, code);
    QFETCH(int, answerPN);
    QFETCH(bool, stillKept);
    QFETCH(bool, stillLeaving);
    QFETCH(int, state);
    QFETCH(int, reply);

    HandledRequest handled;
    QCOMPARE(handled.state(), State::None);
    handled.handled(7, qint8(code));
    QCOMPARE(handled.state(), State::Answering);
    quint64 kept = 0;
    if (answerPN >= 0) {
        const packetUdp answer(qint8(code), 0, quint8(answerPN), 2, "1");
        handled.answerKept(answer);
        if (stillKept)
            kept = answer.serial();
    }
    if (!stillKept && answerPN >= 0)
        kept = packetUdp(qint8(code), 0, 0, 2, "a later message").serial();
    QCOMPARE(int(handled.state()), state);
    QCOMPARE(int(handled.replyToRepeat(kept, stillLeaving)), reply);
}

void tst_handledrequest::pinnedAnswers_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("packetNumber");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("pinned");

    for (int code : {9, 10, 11, 22, 24, 26, 34, 40, 43, 45, 46})
        QTest::addRow("code %d", code) << code << 7 << qint64(40) << true;
    for (int code : {4, 5, 6, 8, 12, 15, 16, 20, 27, 42, 44})
        QTest::addRow("read of code %d", code) << code << 7 << qint64(40) << false;
    QTest::newRow("large answer of an insert") << 9 << 7 << HandledRequest::pinBytes << false;
    QTest::newRow("request without a packet number") << 9 << 0 << qint64(40) << false;
}

void tst_handledrequest::pinnedAnswers()
{
    QFETCH(int, code);
    QFETCH(int, packetNumber);
    QFETCH(qint64, bytes);
    QFETCH(bool, pinned);

    HandledRequest handled;
    handled.handled(quint8(packetNumber), qint8(code));
    const packetUdp answer(qint8(code), 0, quint8(packetNumber), 2, "1");
    handled.answerKept(answer);
    QCOMPARE(handled.pinned(answer.serial(), bytes), pinned);
    // Another kept answer is never the request's.
    QVERIFY(!handled.pinned(packetUdp(qint8(code), 0, 0, 2, "notice").serial(), bytes));
    // The next request lets it go.
    handled.handled(quint8(packetNumber + 1), qint8(code));
    QVERIFY(!handled.pinned(answer.serial(), bytes));
    handled.forget();
    QCOMPARE(handled.state(), State::None);
}

QTEST_GUILESS_MAIN(tst_handledrequest)
#include "tst_handledrequest.moc"
