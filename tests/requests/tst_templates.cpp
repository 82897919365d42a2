// Office templates (codes 19 and 20) run in process through the project server's request routing
// on the batch tests' project: the templates of object 3 "Items" lie in the project's folder
// "Items", those of form 1 "Users" in "Users".

#include "requests/germ.h"
#include "requests/templatefolder.h"
#include "tests/requests/batchfixture.h"
#include "tests/requests/hostilecheck.h"

#include <QFile>
#include <QtTest>

namespace {

// The file time expected in every answer; list() and load() compare whole payloads, so the files
// init() writes must carry exactly this time.
const QString stampText = QStringLiteral("20260301100000");

// Keeps the payload as sent, since decoding it to a QString would change bytes that are not valid
// UTF-8.
struct RawAnswer
{
    int code;
    QByteArray bytes;
};

} // namespace

class tst_templates : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void list_data();
    void list();
    void load_data();
    void load();
    void logRowOfASentTemplate();
    void hostile_data();
    void hostile();

private:
    QList<RawAnswer> run(int code, const QString &payload);

    BatchFixture f;
    QList<RawAnswer> raw;
    QList<int> pauses; // the answers already sent at each pause
};

void tst_templates::init()
{
    QVERIFY(f.setUp());
    // Set once setUp() has run, because it needs f.server. Each datagram goes into raw for byte
    // comparisons and, decoded, into f.answers in the fixture's own form.
    f.server->setDatagramTap([this](DBManager::DatagramPath, const packetUdp &p, const QString &,
                                    quint16, quint8, const QList<quint16> &) {
        raw.append({p.code, p.payload});
        f.answers.append({p.code, p.clientPN, QString::fromUtf8(p.payload)});
    });
    // Records how many answers were out when the pause came, which lets list() check the order. A
    // failing QCOMPARE here leaves only the lambda: the test is marked failed, but the request
    // goes on.
    TemplateFolder::setPause([this](int ms) {
        QCOMPARE(ms, 5);
        pauses << raw.size();
    });
    const QDir project(f.server->projectFolder());
    QVERIFY(project.exists());
    QVERIFY(writeTemplate(project.filePath("Items/a.dotx"), "template a"));
    QVERIFY(writeTemplate(project.filePath("Items/notes.txt"), "not a template"));
    QVERIFY(writeTemplate(project.filePath("Items/Sub/b.ott"), "template b"));
    QVERIFY(writeTemplate(project.filePath("Items/Sub/C.xltx"), "template C"));
    QVERIFY(writeTemplate(project.filePath("Users/u.dot"), "template u"));
    // A real file one level above "Items", so the ".." rows cannot go unanswered merely because
    // their target is missing.
    QVERIFY(writeTemplate(project.filePath("secret.dotx"), "outside the template folders"));
    QVERIFY(project.mkpath("Empty"));
}

void tst_templates::cleanup()
{
    // The hook is set through a static call and captures this test object, so it is taken out here
    // and not left to the fixture's teardown.
    TemplateFolder::setPause(nullptr);
    f.tearDown();
    raw.clear();
    pauses.clear();
}

QList<RawAnswer> tst_templates::run(int code, const QString &payload)
{
    // Both lists start empty, so the result holds this request's answers alone and the counts in
    // pauses start from 0.
    raw.clear();
    pauses.clear();
    f.run(code, payload);
    return raw;
}

void tst_templates::list_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("answer");
    const QString t = stampText;
    // The answer is the id, "||;", then entries parted by "||:", each name:time with the
    // sub-folder as a third part if there is one. b.ott before C.xltx shows that the order ignores
    // case.
    QTest::newRow("three entries, the sub-folder's first, no other files")
        << "3"
        << "3||;b.ott:" + t + ":Sub||:C.xltx:" + t + ":Sub||:a.dotx:" + t;
    QTest::newRow("a form's templates") << "1"
                                        << "1||;u.dot:" + t;
    QTest::newRow("an id of no form or object") << "9"
                                                << "9||;";
    // Unlike id 4, whose folder exists but is empty, id 2 has no folder at all; the answer has the
    // same form.
    QTest::newRow("no template folder") << "2"
                                        << "2||;";
    QTest::newRow("an empty folder") << "4"
                                     << "4||;";
    // The answer carries the number that was read, 0, not the text "x3" that was sent.
    QTest::newRow("an id that is no number reads as 0") << "x3"
                                                        << "0||;";
}

void tst_templates::list()
{
    QFETCH(QString, payload);
    QFETCH(QString, answer);
    const QList<RawAnswer> got = run(19, payload);
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().code, 19);
    QCOMPARE(QString::fromUtf8(got.first().bytes), answer);
    // One pause, before the answer.
    QCOMPARE(pauses, QList<int>{0});
}

void tst_templates::load_data()
{
    QTest::addColumn<QString>("payload");
    // False means that no datagram at all is sent, which differs from an answer with an empty
    // payload as for id 9; bytes is then not compared.
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray t = stampText.toUtf8();
    // The fields are id, sub-folder, file name and record key. The answer is sub-folder:name, the
    // time and the file's content, parted by "|||".
    QTest::newRow("an empty sub-folder: the answer starts with \":\"")
        << "3||;||;a.dotx||;7" << true << ":a.dotx|||" + t + "|||template a";
    QTest::newRow("a template of a sub-folder")
        << "3||;Sub||;C.xltx||;7" << true << "Sub:C.xltx|||" + t + "|||template C";
    QTest::newRow("an id of no form or object: no bytes")
        << "9||;||;a.dotx||;7" << true << QByteArray();
    QTest::newRow("three fields: no answer") << "3||;||;a.dotx" << false << QByteArray();
    QTest::newRow("five fields: no answer") << "3||;||;a.dotx||;7||;" << false << QByteArray();
    QTest::newRow("\"..\" as the sub-folder")
        << "3||;..||;secret.dotx||;7" << false << QByteArray();
    QTest::newRow("\"..\" in the file name")
        << "3||;||;../secret.dotx||;7" << false << QByteArray();
    // "Sub/.." leads back to "Items", where a.dotx does exist; the separator alone is enough for
    // the request to go unanswered.
    QTest::newRow("a separator in the sub-folder")
        << "3||;Sub/..||;a.dotx||;7" << false << QByteArray();
    QTest::newRow("a back-slash in the file name")
        << "3||;||;Sub\\b.ott||;7" << false << QByteArray();
    QTest::newRow("the file name \"..\"") << "3||;Sub||;..||;7" << false << QByteArray();
    QTest::newRow("a missing sub-folder") << "3||;Other||;a.dotx||;7" << false << QByteArray();
    // b.ott lies only in "Sub": with an empty sub-folder field the sub-folders are not searched.
    QTest::newRow("a missing file") << "3||;||;b.ott||;7" << false << QByteArray();
    QTest::newRow("a sub-folder as the file") << "3||;||;Sub||;7" << false << QByteArray();
    QTest::newRow("no template folder") << "2||;||;a.dotx||;7" << false << QByteArray();
}

void tst_templates::load()
{
    QFETCH(QString, payload);
    QFETCH(bool, answered);
    QFETCH(QByteArray, bytes);
    const QList<RawAnswer> got = run(20, payload);
    // Return before got.first(), which must not be called on an empty list.
    if (!answered) {
        QCOMPARE(got.size(), 0);
        return;
    }
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().code, 20);
    QCOMPARE(got.first().bytes, bytes);
}

void tst_templates::logRowOfASentTemplate()
{
    // Bytes that are no UTF-8 arrive as they are stored.
    QByteArray binary;
    // Unsigned arithmetic may wrap, so the pattern is well defined over all 3 MiB. For i = 1, 2, 3
    // the bytes are 0xDD, 0xBB, 0x99; the last is a continuation byte with no lead byte, hence not
    // UTF-8.
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        binary.append(char((quint32(i) * 7919u) >> 3));
    const QDir project(f.server->projectFolder());
    QVERIFY(writeTemplate(project.filePath("Items/Sub/big.xltm"), binary));
    const QList<RawAnswer> got = run(20, "3||;Sub||;big.xltm||;3||:17");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().bytes, "Sub:big.xltm|||" + stampText.toUtf8() + "|||" + binary);

    QSqlQuery log(f.server->dataLogDatabase());
    // Expects a single row: the request code, the object's name, the record key with its "||:"
    // intact, and the file name without its sub-folder.
    QVERIFY(log.exec("SELECT action, obj, recKey, doc, timeout FROM log"));
    QVERIFY(log.next());
    QCOMPARE(log.value(0).toInt(), 20);
    QCOMPARE(log.value(1).toString(), QStringLiteral("Items"));
    QCOMPARE(log.value(2).toString(), QStringLiteral("3||:17"));
    QCOMPARE(log.value(3).toString(), QStringLiteral("big.xltm"));
    QCOMPARE(log.value(4).toInt(), 0);
    QVERIFY(!log.next());
}

void tst_templates::hostile_data()
{
    // b.ott in "Sub" is written by init(), so the fields given for code 20 name a template that
    // exists.
    addHostileRows({{19, {"3"}, {}}, {20, {"3", "Sub", "b.ott", "7"}, {}}});
}

void tst_templates::hostile()
{
    QFETCH(HostileRequest, request);
    QFETCH(QString, hostile);
    checkHostileRequest(f, request, hostile);
}

QTEST_GUILESS_MAIN(tst_templates)
#include "tst_templates.moc"
