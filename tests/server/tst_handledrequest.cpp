// What a datagram client's repeat of its last handled request gets, from the state of that
// request's answer: sent again, only acknowledged, handled again or told that its answer is gone;
// which answers are kept and stay kept; and which logins repeat the one that opened a session.

#include "server/handledrequest.h"
#include "server/packetudp.h"

#include <QtTest>

class tst_handledrequest : public QObject
{
    Q_OBJECT
private slots:
    void replyToRepeat_data();
    void replyToRepeat();
    void heldAnswers_data();
    void heldAnswers();
    void loginRepeats_data();
    void loginRepeats();
    void answersOfAnEndedSessionNeverCount();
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

    QTest::addColumn<QByteArray>("payload");
    const QByteArray none;
    QTest::newRow("insert answered")
        << 9 << 7 << true << false << int(State::Kept) << int(Reply::ResendAnswer) << none;
    QTest::newRow("insert's answer still leaving")
        << 9 << 7 << true << true << int(State::Kept) << int(Reply::AcknowledgeOnly) << none;
    QTest::newRow("insert's answer still built")
        << 9 << -1 << false << true << int(State::Answering) << int(Reply::AcknowledgeOnly) << none;
    // An unlock has no answer; a refused answer was told.
    QTest::newRow("unlock, which has no answer")
        << 22 << -1 << false << false << int(State::Answering) << int(Reply::AcknowledgeOnly)
        << none;
    QTest::newRow("insert whose answer was given up")
        << 9 << 7 << false << false << int(State::Kept) << int(Reply::AnswerGone) << none;
    QTest::newRow("macro, only another answer kept")
        << 43 << 0 << true << false << int(State::Answering) << int(Reply::AcknowledgeOnly) << none;
    QTest::newRow("read answered")
        << 20 << 7 << true << false << int(State::Kept) << int(Reply::ResendAnswer) << none;
    QTest::newRow("read whose answer was given up")
        << 20 << 7 << false << false << int(State::Kept) << int(Reply::HandleAgain) << none;
    QTest::newRow("read whose answer is still built")
        << 20 << -1 << false << true << int(State::Answering) << int(Reply::AcknowledgeOnly)
        << none;
    QTest::newRow("read answered by an older request's answer")
        << 4 << 6 << true << false << int(State::Answering) << int(Reply::HandleAgain) << none;
    QTest::newRow("file get whose answer was given up")
        << 46 << 7 << false << false << int(State::Kept) << int(Reply::HandleAgain)
        << QByteArray(R"({"code":"1","db":"p","fn":"a.png","objId":"5","rid":"1"})");
    QTest::newRow("existence check whose answer was given up")
        << 46 << 7 << false << false << int(State::Kept) << int(Reply::HandleAgain)
        << QByteArray(R"({"code":"2","db":"p","fn":"a.png:b.png","objId":"5","rid":"1"})");
    QTest::newRow("file store whose answer was given up")
        << 46 << 7 << false << false << int(State::Kept) << int(Reply::AnswerGone)
        << QByteArray(R"({"code":"3","db":"p","fn":"a.png","objId":"5","rid":"1"})");
    QTest::newRow("file request that cannot be read, answer given up")
        << 46 << 7 << false << false << int(State::Kept) << int(Reply::AnswerGone)
        << QByteArray("not json");
}

void tst_handledrequest::replyToRepeat()
{
    QFETCH(int, code);
    QFETCH(int, answerPN);
    QFETCH(bool, stillKept);
    QFETCH(bool, stillLeaving);
    QFETCH(int, state);
    QFETCH(int, reply);
    QFETCH(QByteArray, payload);

    HandledRequest handled;
    QCOMPARE(handled.state(), State::None);
    handled.handled(7, qint8(code), payload);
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

void tst_handledrequest::heldAnswers_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("packetNumber");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("held");

    for (int code : {9, 10, 11, 22, 24, 26, 34, 40, 43, 45})
        QTest::addRow("code %d", code) << code << 7 << QByteArray() << true;
    QTest::newRow("file store") << 46 << 7 << QByteArray(R"({"code":"3"})") << true;
    QTest::newRow("file delete") << 46 << 7 << QByteArray(R"({"code":"4"})") << true;
    QTest::newRow("file get") << 46 << 7 << QByteArray(R"({"code":"1"})") << false;
    QTest::newRow("existence check") << 46 << 7 << QByteArray(R"({"code":"2"})") << false;
    for (int code : {4, 5, 6, 8, 12, 15, 16, 20, 27, 42, 44})
        QTest::addRow("read of code %d", code) << code << 7 << QByteArray() << false;
    QTest::newRow("request without a packet number") << 9 << 0 << QByteArray() << false;
}

void tst_handledrequest::heldAnswers()
{
    QFETCH(int, code);
    QFETCH(int, packetNumber);
    QFETCH(QByteArray, payload);
    QFETCH(bool, held);

    HandledRequest handled;
    handled.handled(quint8(packetNumber), qint8(code), payload);
    QCOMPARE(handled.keepsNewAnswer(quint8(packetNumber), qint8(code)), held);
    // A window message, a change notice, an acknowledgement or a ping echo under the number
    // answers no request.
    for (qint8 message : {qint8(3), qint8(23), qint8(110), qint8(112)})
        QVERIFY(!handled.keepsNewAnswer(quint8(packetNumber), message));
    // Whatever the size of the answer: only its serial is asked.
    const packetUdp answer(qint8(code), 0, quint8(packetNumber), 2, QByteArray(600 * 1024, 'a'));
    handled.answerKept(answer);
    QCOMPARE(handled.holdsKeptAnswer(answer.serial()), held);
    // Another kept answer is never the request's.
    QVERIFY(!handled.holdsKeptAnswer(packetUdp(qint8(code), 0, 0, 2, "notice").serial()));
    // The next request lets it go.
    handled.handled(quint8(packetNumber + 1), qint8(code), payload);
    QVERIFY(!handled.holdsKeptAnswer(answer.serial()));
    handled.forget();
    QCOMPARE(handled.state(), State::None);
}

void tst_handledrequest::loginRepeats_data()
{
    QTest::addColumn<int>("loginPN");
    // A request handled after the login (0: none).
    QTest::addColumn<int>("requestCode");
    QTest::addColumn<int>("repeatPN");
    QTest::addColumn<QByteArray>("repeatPayload");
    QTest::addColumn<bool>("repeats");

    const QByteArray login = R"({"Login":"admin","Password":"a","V":"6.0.6"})";
    QTest::newRow("same number and payload") << 1 << 0 << 1 << login << true;
    QTest::newRow("without a packet number") << 0 << 0 << 0 << login << true;
    QTest::newRow("other credentials")
        << 1 << 0 << 1 << QByteArray(R"({"Login":"ann","Password":"","V":"6.0.6"})") << false;
    QTest::newRow("another number") << 1 << 0 << 2 << login << false;
    QTest::newRow("after a read") << 1 << 20 << 1 << login << false;
    QTest::newRow("after an insert") << 1 << 9 << 1 << login << false;
}

void tst_handledrequest::loginRepeats()
{
    QFETCH(int, loginPN);
    QFETCH(int, requestCode);
    QFETCH(int, repeatPN);
    QFETCH(QByteArray, repeatPayload);
    QFETCH(bool, repeats);

    const QByteArray login = R"({"Login":"admin","Password":"a","V":"6.0.6"})";
    HandledRequest handled;
    handled.loggedIn(quint8(loginPN), login);
    // The accept answer is held for the repeat, as a write's answer is; an acknowledgement under
    // its number (a stream's, under packet number 0) never takes its place.
    QVERIFY(handled.keepsNewAnswer(quint8(loginPN), 2));
    QVERIFY(!handled.keepsNewAnswer(quint8(loginPN), 110));
    const packetUdp accept(2, 0, quint8(loginPN), 3, "{\"CID\":\"3\"}");
    handled.answerKept(accept);
    QVERIFY(handled.holdsKeptAnswer(accept.serial()));
    QCOMPARE(handled.replyToRepeat(accept.serial(), false), Reply::ResendAnswer);
    // Given up: checked again, never a new session.
    QCOMPARE(handled.replyToRepeat(0, false), Reply::HandleAgain);
    if (requestCode != 0)
        handled.handled(2, qint8(requestCode), QByteArray());
    QCOMPARE(handled.repeatsLogin(quint8(repeatPN), repeatPayload), repeats);
}

void tst_handledrequest::answersOfAnEndedSessionNeverCount()
{
    // The answer of an ended session's insert under the same client id (made before this
    // session's login), under the packet number and code of this session's first insert: it
    // is never kept for it, and never answers its repeat.
    const QByteArray login = R"({"Login":"admin","Password":"a","V":"6.0.6"})";
    const packetUdp old(9, 0, 2, 11, "801");
    HandledRequest handled;
    handled.loggedIn(1, login);
    QVERIFY(handled.sessionMark() >= old.serial());
    QVERIFY(!handled.ofSession(old.serial()));
    handled.handled(2, 9, "5||;t5||;1||,Bolts||;||;No 1");
    handled.answerKept(old);
    QCOMPARE(handled.state(), State::Answering);
    QVERIFY(!handled.answeredBy(old.serial()));
    QVERIFY(!handled.holdsKeptAnswer(old.serial()));
    // A write whose answer was never kept: only acknowledged, never the old answer sent.
    QCOMPARE(handled.replyToRepeat(old.serial(), false), Reply::AcknowledgeOnly);
    // Its own answer is.
    const packetUdp own(9, 0, 2, 11, "802");
    QVERIFY(handled.ofSession(own.serial()));
    handled.answerKept(own);
    QCOMPARE(handled.state(), State::Kept);
    QCOMPARE(handled.replyToRepeat(own.serial(), false), Reply::ResendAnswer);
    // A record given a second login moves its mark past every answer of the first session.
    handled.loggedIn(1, login);
    QVERIFY(!handled.ofSession(own.serial()));
    handled.handled(2, 9, "5||;t5||;1||,Bolts||;||;No 1");
    handled.answerKept(own);
    QCOMPARE(handled.state(), State::Answering);
    QCOMPARE(handled.replyToRepeat(own.serial(), false), Reply::AcknowledgeOnly);
}

QTEST_GUILESS_MAIN(tst_handledrequest)
#include "tst_handledrequest.moc"
