// The single-shot dispatcher, the fixed error texts and the time limit of long operations.

#include "core/clock.h"
#include "core/translator.h"
#include "requests/dispatch.h"
#include "requests/errortext.h"
#include "requests/germ.h"
#include "requests/timelimit.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

#include <QSqlQuery>

namespace {

// One recorded handler call. recordCall fills it by position, so the fields must keep the order of
// the handler's parameters.
struct Call
{
    RequestHost *host;
    unsigned char clientId;
    bool isInet;
    unsigned char clientPN;
    QByteArray payload;
};
// recordCall is a free function without an object to write to, so its calls are collected here.
// init() empties the list before each test.
QList<Call> calls;

void recordCall(RequestHost *host, unsigned char clientId, bool isInet, unsigned char clientPN,
                const QByteArray &payload)
{
    calls.append({host, clientId, isInet, clientPN, payload});
}

} // namespace

class tst_dispatch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void servedCodes();
    void handlerReceivesTheRequest();
    void unknownCodes_data();
    void unknownCodes();
    void unknownCodeWithoutLogLeavesNoTrace();
    void errorTexts_data();
    void errorTexts();
    void errorTextsTranslated();
    void timeLimit_data();
    void timeLimit();

private:
    LoadedServer f;
    // Gives each load its own name, Dispatch1, Dispatch2 and so on. Qt Test calls init() for every
    // data row, so rows do not share a name either.
    int count = 0;
};

void tst_dispatch::initTestCase()
{
    QVERIFY(f.prepare());
}

// The client is added after loading because it belongs to the loaded server. The tests send as
// client 3, and timeLimit() expects its name, ann, in the log.
void tst_dispatch::init()
{
    QVERIFY(f.load(QStringLiteral("Dispatch%1").arg(++count)));
    calls.clear();
    f.addLanClient(3, QStringLiteral("ann"));
}

// Runs after failed tests too, which is why the shared state is restored here: the clock that
// timeLimit() sets and the handlers, which outlive a single server.
void tst_dispatch::cleanup()
{
    Clock::reset();
    for (int code : SingleShot::codes())
        SingleShot::setHandler(code, nullptr);
    f.stop();
}

// Compares the complete list in its order, so adding or dropping a served code has to be reflected
// here. A code outside the list, such as 13, takes no handler.
void tst_dispatch::servedCodes()
{
    QCOMPARE(SingleShot::codes(),
             (QList<int>{8, 15, 16, 17, 18, 19, 20, 26, 29, 30, 33, 34, 39, 43}));
    QVERIFY(!SingleShot::setHandler(13, &recordCall));
    QVERIFY(!SingleShot::isKnown(7));
}

void tst_dispatch::handlerReceivesTheRequest()
{
    QVERIFY(SingleShot::setHandler(43, &recordCall));
    f.server->processRequest(3, false, 43, 9, "{\"macro\":1}");
    QCOMPARE(calls.size(), 1);
    // QCOMPARE needs both sides to have the same type, and the cast yields the RequestHost address
    // that the handler was given.
    QCOMPARE(calls.at(0).host, static_cast<RequestHost *>(f.server));
    QCOMPARE(calls.at(0).clientId, 3);
    QCOMPARE(calls.at(0).isInet, false);
    QCOMPARE(calls.at(0).clientPN, 9);
    QCOMPARE(calls.at(0).payload, QByteArray("{\"macro\":1}"));
}

void tst_dispatch::unknownCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("13") << 13;
    QTest::newRow("47") << 47;
    QTest::newRow("7") << 7;
    QTest::newRow("negative") << -5;
}

// A handler is installed for 43 to show that an unknown code does not end up with another code's
// handler. The request gets no reply, only a log line with the code and then client 3; the -5 row
// checks that the sign is kept.
void tst_dispatch::unknownCodes()
{
    QFETCH(int, code);
    f.server->setLogEnabled(true);
    QVERIFY(SingleShot::setHandler(43, &recordCall));
    f.server->processRequest(3, false, qint8(code), 1, "x");
    QVERIFY(f.sent.isEmpty());
    QVERIFY(calls.isEmpty());
    QVERIFY(
        f.textLog().contains(QStringLiteral("Germ: UNKNOWN request type %1 3").arg(code).toUtf8()));
}

// Calls Germ::dispatchRequest directly with the log switched off. Together with unknownCodes() it
// shows that the UNKNOWN line depends on the log setting.
void tst_dispatch::unknownCodeWithoutLogLeavesNoTrace()
{
    f.server->setLogEnabled(false);
    Germ::dispatchRequest(f.server, 3, false, 1, 13, "x");
    QVERIFY(!f.textLog().contains("UNKNOWN"));
    QVERIFY(f.sent.isEmpty());
}

// Qt Test runs this before init() of the first row, so the texts are fetched while no server is
// loaded.
void tst_dispatch::errorTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("english");
    QTest::newRow("object") << ErrorText::objectNotFound() << "Object not found";
    QTest::newRow("format") << ErrorText::wrongRequestFormat() << "Wrong request format";
    QTest::newRow("access") << ErrorText::errorAccessingDatabase() << "Error accessing database";
    QTest::newRow("conditions") << ErrorText::wrongConditions() << "Wrong conditions";
    QTest::newRow("operation") << ErrorText::databaseOperationFailed()
                               << "Database operation failed";
    QTest::newRow("final") << ErrorText::wrongConditionsFinal()
                           << "Wrong conditions (Final calculations)";
    QTest::newRow("result") << ErrorText::wrongConditionsResult()
                            << "Wrong conditions (Result fields)";
    QTest::newRow("read") << ErrorText::dataReadError() << "Data read error";
    QTest::newRow("write") << ErrorText::dataWriteError() << "Data write error";
}

void tst_dispatch::errorTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, english);
    QCOMPARE(text, english);
}

// The translator is local to this function. timeLimit() runs later and expects the English notice,
// so the Russian texts must end with it.
void tst_dispatch::errorTextsTranslated()
{
    Translator ru(QStringLiteral("ru"));
    ru.setupLanguages();
    QCOMPARE(ErrorText::wrongRequestFormat(), QStringLiteral("Неверный формат запроса"));
    QVERIFY(TimeLimit::noticeText(16).startsWith(QStringLiteral("18||;Превышено")));
    QVERIFY(TimeLimit::noticeText(16).endsWith(QStringLiteral("16)")));
}

// The limit itself still passes: 3000 ms is allowed and 3001 ms is not. Seconds are cut, not
// rounded, so 7999 ms gives 7.
void tst_dispatch::timeLimit_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<bool>("exceeded");
    QTest::addColumn<int>("seconds");
    QTest::newRow("3000 ms answers normally") << qint64(3000) << false << 0;
    QTest::newRow("3001 ms gives the notice") << qint64(3001) << true << 3;
    QTest::newRow("7999 ms counts 7 seconds") << qint64(7999) << true << 7;
}

void tst_dispatch::timeLimit()
{
    QFETCH(qint64, ms);
    QFETCH(bool, exceeded);
    QFETCH(int, seconds);
    // The clock is set before TimeLimit is created and advanced afterwards, so the measured time
    // is exactly ms and the test does not wait.
    Clock::setNow(QDateTime::currentDateTime());
    const TimeLimit limit;
    Clock::advance(ms);
    QCOMPARE(limit.exceeded(), exceeded);
    // finish() returns the same answer as exceeded(), and when the limit is passed it also sends
    // the notice and writes the log record checked below.
    QCOMPARE(limit.finish(f.server, 3, false, 12, 16, TimeLimit::objectName(f.server, 1)),
             exceeded);
    QSqlQuery q(f.server->dataLogDatabase());
    QVERIFY(q.exec(QStringLiteral("SELECT action, obj, timeout, user FROM log WHERE action = 0")));
    if (!exceeded) {
        QVERIFY(f.sent.isEmpty());
        QVERIFY(!q.next());
        return;
    }
    QCOMPARE(f.sent.size(), 1);
    // The reply goes out under code 3, while the code of the slow operation, 16, appears only
    // inside the text.
    QCOMPARE(f.sent.at(0).code, qint8(3));
    QCOMPARE(f.sent.at(0).clientPN, quint8(12));
    QCOMPARE(QString::fromUtf8(f.sent.at(0).payload),
             QStringLiteral("18||;Allowed operation time exceeded (code 16)"));
    QVERIFY(q.next());
    QCOMPARE(q.value(1).toString(), QStringLiteral("Users"));
    QCOMPARE(q.value(2).toInt(), seconds);
    QCOMPARE(q.value(3).toString(), QStringLiteral("ann"));
    // An object id that is not found gives "?" instead of an empty name.
    QCOMPARE(TimeLimit::objectName(f.server, 99), QStringLiteral("?"));
}

QTEST_GUILESS_MAIN(tst_dispatch)
#include "tst_dispatch.moc"
