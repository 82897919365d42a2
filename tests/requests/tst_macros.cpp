// Macro requests (code 43), run in process through the project server's request routing on the
// batch tests' project: Items (t3) 1..60 named "item<i>", department (f3) (i % 3) + 1. Item 9 is
// deleted, item 4's price (f4) is NULL and item 6's is empty; object 4 "Empty" has no record.

#include "requests/germ.h"
#include "tests/requests/batchfixture.h"
#include "tests/requests/statementtrace.h"

#include <QtTest>

namespace {

// Compact form without blanks. QJsonObject keeps its keys sorted, so equal objects give equal
// texts.
QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The id is a QJsonValue so that rows can also pass fractions and numbers beyond 64 bits.
QJsonObject predecessorOf(const QJsonValue &recId, int sourceFid = 1)
{
    return {{"type", 6}, {"tname", "t3"}, {"recId", recId}, {"sourceFid", sourceFid}};
}

// The object is taken by value, so shared constants such as lastOfGroup stay as they are. A key
// that is already there gets the new value.
QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

// Removes the member altogether, which is another case than a member set to 0.
QJsonObject without(QJsonObject object, const QString &key)
{
    object.remove(key);
    return object;
}

// The last of group 2 (department 2: items 1, 4, ..., 58).
const QJsonObject lastOfGroup{{"type", 6},      {"tname", "t3"}, {"recId", -1},
                              {"sourceFid", 1}, {"depFid", 3},   {"depFidVal", "2"}};

// The bare text, without a reason from the database; noSuchColumn builds the longer form.
const QString failed = QStringLiteral("{\"error\":\"Database operation failed\"}");
const QString wrongFormat = QStringLiteral("{\"error\":\"Wrong request format\"}");

// A failed value read: the database's text for a column its table lacks, as the connection gives
// it (SQLite's message, then the driver's).
QString noSuchColumn(const QString &column)
{
    return QStringLiteral("{\"error\":\"Database operation failed no such column: %1 Unable to "
                          "execute statement\"}")
        .arg(column);
}

} // namespace

// The tests send JSON through answer() and compare the reply exactly. They share one project, so a
// test that changes it has to put it back, as failingValueStatement does with the column it drops,
// and a test that depends on the log sets it itself.
class tst_macros : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void macros_data();
    void macros();
    void failingValueStatement();
    void textLog_data();
    void textLog();
    void databaseNotReady();
    void hostile_data();
    void hostile();

private:
    QString answer(const QByteArray &payload);
    BatchFixture f;
};

// One project for every test: the requests only read it.
void tst_macros::initTestCase()
{
    QVERIFY(f.setUp());
    QSqlQuery q(f.server->database());
    // The gap makes 8 the predecessor of 10, which tells the nearest stored record from the id
    // minus one.
    QVERIFY(q.exec("DELETE FROM t3 WHERE f0 = 9"));
    // NULL here and the empty text in item 6 are two different stored values that must give the
    // same answer.
    QVERIFY(q.exec("UPDATE t3 SET f4 = NULL WHERE f0 = 4"));
    QVERIFY(q.exec("UPDATE t3 SET f4 = '' WHERE f0 = 6"));
}

void tst_macros::cleanupTestCase()
{
    f.tearDown();
}

// The one answer of a request: code 43 with the request's packet number.
QString tst_macros::answer(const QByteArray &payload)
{
    const QList<Answer> got = f.run(43, QString::fromUtf8(payload));
    // QVERIFY cannot be used in a function that returns a value, so a wrong count, code or packet
    // number becomes a text that equals no expected JSON and fails the caller's comparison.
    if (got.size() != 1 || got.at(0).code != 43 || got.at(0).clientPN != 7)
        return QStringLiteral("<%1 answers>").arg(got.size());
    return got.at(0).text;
}

void tst_macros::macros_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("expected");

    // Turns a request object into a payload. Payloads that are not JSON objects are added without
    // it.
    const auto row = [](const char *name, const QJsonObject &request, const QString &expected) {
        QTest::newRow(name) << json(request).toUtf8() << expected;
    };
    row("the record stored before", predecessorOf(3), R"({"value":"item02"})");
    // No predecessor is no error: the value is the text 0.
    row("the first record has no predecessor: 0", predecessorOf(1), R"({"value":"0"})");
    row("a deleted record is skipped", predecessorOf(10), R"({"value":"item08"})");
    // Item 9 is deleted, so the answer is 8, given as text and not as a number.
    row("field 0 is the predecessor's id", predecessorOf(10, 0), R"({"value":"8"})");
    // The field is read from the predecessor: item 4 for record 5, and item 6 for record 7 in the
    // next row.
    row("a NULL field gives the empty text", predecessorOf(5, 4), R"({"value":""})");
    row("an empty field gives the empty text", predecessorOf(7, 4), R"({"value":""})");
    row("recId -1: the table's last record", predecessorOf(-1), R"({"value":"item60"})");
    // Department 2 has the items with i % 3 = 1, and the highest of them up to 60 is 58.
    row("recId -1 with a group: the group's last record", lastOfGroup, R"({"value":"item58"})");
    row("recId -1 with an empty group: 0", with(lastOfGroup, "depFidVal", "9"), R"({"value":"0"})");
    row("recId -1 on an empty table: 0", with(predecessorOf(-1), "tname", "t4"),
        R"({"value":"0"})");
    // Item 11 belongs to department 3. If the group counted, the answer would be item10, the
    // nearest earlier item of department 2.
    row("a stored recId ignores the group", with(lastOfGroup, "recId", 12),
        R"({"value":"item11"})");
    // The group field is sent as text and so becomes field 0, the record id. The group value 2
    // then selects record 2 itself.
    row("a group field of another type counts as field 0", with(lastOfGroup, "depFid", "3"),
        R"({"value":"item02"})");
    row("a group field 0 compares record ids",
        with(with(lastOfGroup, "depFid", 0), "depFidVal", "7"), R"({"value":"item07"})");
    // The fraction is not cut to 3. Field 0 with the value 7 selects record 7, as in the row
    // before.
    row("a fractional group field counts as 0",
        with(with(lastOfGroup, "depFid", 3.5), "depFidVal", "7"), R"({"value":"item07"})");
    // The echo keeps its JSON type: a number here, a text in the next row.
    row("resultFid 17 echoed as a number", with(predecessorOf(3), "resultFid", 17),
        R"({"resultFid":17,"value":"item02"})");
    row("resultFid text echoed as text", with(predecessorOf(3), "resultFid", "17"),
        R"({"resultFid":"17","value":"item02"})");
    row("resultFid of any type echoed unchanged",
        with(predecessorOf(3), "resultFid", QJsonArray{1.5, "a", QJsonValue()}),
        R"({"resultFid":[1.5,"a",null],"value":"item02"})");
    // A failed request answers with the error alone, even though resultFid was sent.
    row("no echo on an error", with(predecessorOf(999), "resultFid", 17), failed);

    // Only the number 6 is handled. Any other type, the text "6" and 6.5 included, gives an empty
    // object and no error.
    row("type 5 gives {}", with(predecessorOf(3), "type", 5), "{}");
    row("no type gives {}", without(predecessorOf(3), "type"), "{}");
    row("a type of text gives {}", with(predecessorOf(3), "type", "6"), "{}");
    row("a fractional type gives {}", with(predecessorOf(3), "type", 6.5), "{}");
    QTest::newRow("a payload that is no JSON gives {}") << QByteArray("type=6") << "{}";
    QTest::newRow("a JSON array gives {}") << QByteArray("[6]") << "{}";

    row("an absent recId: Database operation failed", without(predecessorOf(3), "recId"), failed);
    row("a recId that names no record", predecessorOf(999), failed);
    // Cutting 3.5 to 3 would have given item02.
    row("a fractional recId counts as absent", predecessorOf(3.5), failed);
    // 1e30 is far above the largest 64-bit integer, about 9.2e18.
    row("a recId beyond 64 bits counts as absent", predecessorOf(1e30), failed);
    // The name is well formed but unknown, so this is a failed operation. The names further down
    // break the form and get the other error.
    row("a table outside the model", with(predecessorOf(3), "tname", "t77"), failed);
    row("a source field outside the model: the database's text", predecessorOf(3, 77),
        noSuchColumn("f77"));
    // Record 1 has no predecessor, yet the answer is the column error and not 0.
    row("a source field outside the model without a predecessor", predecessorOf(1, 77),
        noSuchColumn("f77"));
    row("a negative source field reads as the column f", predecessorOf(3, -5), noSuchColumn("f"));
    // The record is missing as well as the field, and the answer is then the bare text without the
    // column.
    row("a source field outside the model of no stored record", predecessorOf(999, 77), failed);
    row("a group field outside the model", with(lastOfGroup, "depFid", 77), failed);

    // A table name is t with one id or with two joined by an underscore; the rows from here on
    // each break that form in one way.
    row("a table of another form", with(predecessorOf(3), "tname", "x3"), wrongFormat);
    row("no table", without(predecessorOf(3), "tname"), wrongFormat);
    row("a table named by a number", with(predecessorOf(3), "tname", 3), wrongFormat);
    row("t alone", with(predecessorOf(3), "tname", "t"), wrongFormat);
    row("three ids", with(predecessorOf(3), "tname", "t3_1_2"), wrongFormat);
    row("an empty second id", with(predecessorOf(3), "tname", "t3_"), wrongFormat);
    row("a blank in the table", with(predecessorOf(3), "tname", "t 3"), wrongFormat);
    row("SQL after the id", with(predecessorOf(3), "tname", "t3 WHERE 1"), wrongFormat);
}

void tst_macros::macros()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);
    // The digest is taken before and after, because a macro request may only read.
    const QByteArray before = f.databaseDigest();
    QCOMPARE(answer(payload), expected);
    QCOMPARE(f.databaseDigest(), before);
}

void tst_macros::failingValueStatement()
{
    // Object 4's table lost its column: the value statement fails in the database.
    QSqlQuery q(f.server->database());
    // The table has no records, but SQLite checks column names when it prepares a statement, so
    // the read fails all the same.
    QVERIFY(q.exec("ALTER TABLE t4 DROP COLUMN f1"));
    f.server->setLogEnabled(true);
    // Only text added after this point is examined, as earlier requests may have written to the
    // same log.
    const QByteArray logBefore = f.loaded.textLog();
    const QString got = answer(json(with(predecessorOf(-1), "tname", "t4")).toUtf8());
    const QJsonObject object = QJsonDocument::fromJson(got.toUtf8()).object();
    QCOMPARE(object.keys(), QStringList{"error"});
    const QString error = object.value("error").toString();
    QVERIFY2(error.startsWith("Database operation failed "), qPrintable(error));
    QVERIFY2(error.contains("no such column: f1"), qPrintable(error));
    // A failed value read is reported in the answer and writes no MacroGerm line, unlike the
    // missing record in textLog.
    QVERIFY(!f.loaded.textLog().mid(logBefore.size()).contains("MacroGerm"));
    // A field the model does not hold is answered with the same text, no statement naming it.
    StatementTrace trace(f.server->database());
    const QString outside =
        answer(json(with(with(predecessorOf(-1), "tname", "t4"), "sourceFid", 77)).toUtf8());
    // The two answers may differ only in the name of the column, so f1 is exchanged for f77 before
    // comparing.
    QCOMPARE(outside, QString(got).replace("f1", "f77"));
    for (const QString &text : qAsConst(trace.texts))
        QVERIFY2(!text.contains("f77"), qPrintable(text));
    // The later tests use the same project and need the column back.
    QVERIFY(q.exec("ALTER TABLE t4 ADD COLUMN f1 TEXT"));
}

void tst_macros::textLog_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("logOn");
    QTest::addColumn<QString>("line");
    const QByteArray missing = json(predecessorOf(999)).toUtf8();
    QTest::newRow("no such record") << missing << true << "MacroGerm - !select rowid";
    QTest::newRow("no such record, log off") << missing << false << QString();
}

void tst_macros::textLog()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, logOn);
    QFETCH(QString, line);
    // Set for every row, since the project is shared and an earlier test may have left the log on.
    f.server->setLogEnabled(logOn);
    const QByteArray before = f.loaded.textLog();
    QCOMPARE(answer(payload), failed);
    const QByteArray added = f.loaded.textLog().mid(before.size());
    // With the log off the request may add no MacroGerm line; with it on, the added text must
    // contain the expected one.
    if (line.isEmpty())
        QVERIFY(!added.contains("MacroGerm"));
    else
        QVERIFY2(added.contains(line.toUtf8()), added.constData());
}

void tst_macros::databaseNotReady()
{
    const QList<Answer> got = f.runWithoutDatabase(43, json(predecessorOf(3)));
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.at(0).code, 43);
    // Without a database the one answer is the same bare error that a missing record gives.
    QCOMPARE(got.at(0).text, failed);
}

void tst_macros::hostile_data()
{
    QTest::addColumn<QJsonObject>("harmless");
    QTest::addColumn<QString>("hostile");
    // A stored id and the id -1 lead to different reads, so each text is tried on both requests.
    // This one also carries resultFid, which adds the echo to the members that are tried.
    const QJsonObject stored = with(with(lastOfGroup, "recId", 12), "resultFid", 5);
    for (const auto &hostile : hostileTexts()) {
        QTest::addRow("stored record: %s", qPrintable(hostile.first)) << stored << hostile.second;
        QTest::addRow("group: %s", qPrintable(hostile.first)) << lastOfGroup << hostile.second;
    }
}

void tst_macros::hostile()
{
    QFETCH(QJsonObject, harmless);
    QFETCH(QString, hostile);
    const QStringList keys = harmless.keys();
    // The statements of the harmless request, and of it with each member 0 or left out.
    QSet<QString> statements;
    {
        // The block ends this trace before the requests with hostile texts are traced on their
        // own.
        StatementTrace trace(f.server->database());
        answer(json(harmless).toUtf8());
        // A member of the wrong type may count as 0 or as absent, and either can lead to other
        // statements, so both forms belong to the permitted set.
        for (const QString &key : keys) {
            answer(json(with(harmless, key, 0)).toUtf8());
            answer(json(without(harmless, key)).toUtf8());
        }
        statements = QSet<QString>(trace.texts.cbegin(), trace.texts.cend());
    }
    // Taken once, so that every request in the loop is compared with the state before the first.
    const QByteArray before = f.databaseDigest();
    for (const QString &key : keys) {
        const QJsonObject request = with(harmless, key, hostile);
        StatementTrace trace(f.server->database());
        const QString got = answer(json(request).toUtf8());
        // A text sent by the client may travel as a bound value but may not change a statement, so
        // each one must already be in the set.
        for (const QString &text : qAsConst(trace.texts))
            QVERIFY2(statements.contains(text), qPrintable(key + ": " + text.left(200)));
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(got.toUtf8(), &error).object();
        // The reply must still parse as a JSON object, so quotes or control characters in the text
        // may not break it.
        QVERIFY2(error.error == QJsonParseError::NoError && got.startsWith(QLatin1Char('{')),
                 qPrintable(key + ": " + got.left(200)));
        if (key == QLatin1String("type"))
            QCOMPARE(got, QStringLiteral("{}"));
        // The echo must give back exactly the text that was sent.
        if (key == QLatin1String("resultFid"))
            QCOMPARE(object.value(key).toString(), hostile);
        if (key == QLatin1String("tname"))
            QCOMPARE(got, wrongFormat);
        // Applies only to the request with id -1, where the group is used. No item has such a
        // department, so the group is empty and the value is 0.
        if (key == QLatin1String("depFidVal") && harmless.value("recId").toInt() == -1)
            QCOMPARE(got, QStringLiteral("{\"value\":\"0\"}"));
        QCOMPARE(f.databaseDigest(), before);
    }
}

QTEST_GUILESS_MAIN(tst_macros)
#include "tst_macros.moc"
