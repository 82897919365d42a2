// Reads of one record and its linked records, run in process through the project server's
// request routing: the record read (kind "D") and the linked rows (kind "C") of codes 4, 5 and
// 41, and the path field reads of sub-request subtypes 8 and 9.

#include "requests/germ.h"
#include "tests/requests/batchfixture.h"
#include "tests/requests/statementtrace.h"

#include <QtTest>

namespace {

// A list page of one Items row (record `id`, in id order): makes it the current record.
QString listOne(int id)
{
    // The page takes one row after skipping id - 1 rows: for item 7 it is "1||,6". This relies on
    // the item ids running from 1 without gaps.
    return commandText(
        {"3", "L", "t3", "3||.0||:3||.1", "", QStringLiteral("1||,%1").arg(id - 1), "1:0:ASC"});
}

// The matching answer for listOne(). The first arg() fills both places of %1 with the plain id,
// the second pads the name's number to two digits: for 7 the text ends in 7||;7||,item07. Both
// counts are 60, the number of items.
QString listOneAnswer(int id)
{
    return QStringLiteral("L||;60||;60||;%1||;%1||,item%2")
        .arg(id)
        .arg(id, 2, 10, QLatin1Char('0'));
}

} // namespace

// The tests send whole batches and compare the complete list of answers, because an error can come
// as an answer of its own, followed by the closing answer of the batch. The kinds use the same
// separators differently: a record read writes a path as 3||.3||,2||.1, while linked rows and path
// fields write the same path as 3||+3||.2||+1. A payload cannot be moved from one kind to another
// unchanged.
class tst_recordreads : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void recordRead_data();
    void recordRead();
    void recordReadWithoutDatabase();
    void oneTextForEveryRecord_data();
    void oneTextForEveryRecord();
    void linkedRows_data();
    void linkedRows();
    void pathFields_data();
    void pathFields();
    void pathFieldsWithoutDatabase();
    void hostile_data();
    void hostile();

private:
    BatchFixture f;
};

void tst_recordreads::init()
{
    QVERIFY(f.setUp());
    QSqlQuery q(f.server->database());
    // Item 5 links to a missing department, item 6 has no department.
    QVERIFY(q.exec("UPDATE t3 SET f3 = '99' WHERE f0 = 5"));
    // NULL and the missing record 99 are two different ways for a link to lead nowhere, and both
    // must read as empty. Item 5 would otherwise link to department 3 and item 6 to department 1.
    QVERIFY(q.exec("UPDATE t3 SET f3 = NULL WHERE f0 = 6"));
}

void tst_recordreads::cleanup()
{
    f.tearDown();
}

// An item that starts at another object reads that object's record of the same id: for record 1,
// 1||.1 gives "ann" and 2||.1 gives "beta", while 3||.3||,2||.1 follows the link of item 1 to
// department 2 and gives "Alpha".
void tst_recordreads::recordRead_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QStringList>("answers");

    // The second command names no record of its own; -1 takes the 7 that the list left behind.
    // Both results come back in one answer, joined by "|||".
    QTest::newRow("the current record inherited from a list")
        << 4 << listOne(7) + "|||" + commandText({"3", "D", "-1", "3||.1||:3||.2"})
        << QStringList{"4:" + listOneAnswer(7) + "|||D||;item07||,7"};
    QTest::newRow("-1 without a current record: an empty piece, no answer of its own")
        << 4 << commandText({"3", "D", "-1", "3||.1"}) << QStringList{"4:"};
    // The second command's "x" is no record id, so it too falls back on the current record, here
    // the 2 set by the command before it.
    QTest::newRow("the record id becomes the current record of later commands")
        << 4
        << commandText({"3", "D", "2", "3||.1"}) + "|||" + commandText({"3", "D", "x", "3||.2"})
        << QStringList{"4:D||;item02|||D||;2"};
    // Three objects and a path: the values in the order of the items.
    QTest::newRow("value order follows the items")
        << 4 << commandText({"3", "D", "1", "3||.3||,2||.1||:3||.1||:1||.1||:3||.2||:2||.1"})
        << QStringList{"4:D||;Alpha||,item01||,ann||,1||,beta"};
    QTest::newRow("the same field twice")
        << 4 << commandText({"3", "D", "1", "3||.1||:3||.1||:3||.2"})
        << QStringList{"4:D||;item01||,item01||,1"};
    // The step 2||.0 reads the department's own id, so the second link leads from department 2 to
    // itself and ends at "Alpha".
    QTest::newRow("a path of two links")
        << 4 << commandText({"3", "D", "1", "3||.3||,2||.0||,2||.1"}) << QStringList{"4:D||;Alpha"};
    // The other value of the same record is still returned, so the order and number of values stay
    // as requested.
    QTest::newRow("a link to a missing record gives an empty value")
        << 4 << commandText({"3", "D", "5", "3||.3||,2||.1||:3||.1"})
        << QStringList{"4:D||;||,item05"};
    QTest::newRow("an empty link gives an empty value")
        << 4 << commandText({"3", "D", "6", "3||.3||,2||.1||:3||.1"})
        << QStringList{"4:D||;||,item06"};
    QTest::newRow("a missing record gives empty values")
        << 4 << commandText({"3", "D", "600", "3||.1||:3||.3||,2||.1"}) << QStringList{"4:D||;||,"};
    // Four items fail in different ways: an unknown field, an unknown object, an unknown object
    // after a link, and a link that is no number. Each leaves one empty value, and the fifth is
    // still read.
    QTest::newRow("names outside the model read nothing")
        << 4
        << commandText({"3", "D", "1", "3||.77||:77||.1||:3||.3||,77||.1||:3||.x||,2||.1||:3||.1"})
        << QStringList{"4:D||;||,||,||,||,item01"};
    // The error goes out at once as its own answer. The failed command then leaves an empty piece
    // in the closing answer, which is why that begins with "|||".
    QTest::newRow("separators only: Data read error, the batch goes on")
        << 4
        << commandText({"3", "D", "1", "3||.1||:||,||,"}) + "|||" +
               commandText({"3", "D", "1", "3||.1"})
        << QStringList{"4:Data read error", "4:|||D||;item01"};
    // The closing answer is still sent, with nothing in it. Errors and closing answers both keep
    // the code of the request, here 5 and in the next row 41.
    QTest::newRow("one step without ||.: Wrong request format")
        << 5 << commandText({"3", "D", "1", "3||.1||:31"})
        << QStringList{"5:Wrong request format", "5:"};
    QTest::newRow("a path step without ||.: Wrong request format")
        << 41 << commandText({"3", "D", "1", "3||.3||,21"})
        << QStringList{"41:Wrong request format", "41:"};
    QTest::newRow("the kind echoed")
        << 4 << commandText({"3", "Dx", "3", "3||.1"}) << QStringList{"4:Dx||;item03"};
    // Too few fields stop everything: the valid second command is not run, and no closing answer
    // follows the error.
    QTest::newRow("three fields end the batch")
        << 4 << commandText({"3", "D", "1"}) + "|||" + commandText({"3", "D", "1", "3||.1"})
        << QStringList{"4:Wrong request format"};
}

void tst_recordreads::recordRead()
{
    QFETCH(int, code);
    QFETCH(QString, batch);
    QFETCH(QStringList, answers);
    QCOMPARE(answerTexts(f.run(code, batch)), answers);
}

// The batch is closed as usual even without a database, so the error is followed by an empty
// answer.
void tst_recordreads::recordReadWithoutDatabase()
{
    const QStringList answers =
        answerTexts(f.runWithoutDatabase(4, commandText({"3", "D", "1", "3||.1"})));
    QCOMPARE(answers, (QStringList{"4:Error accessing database", "4:"}));
}

void tst_recordreads::oneTextForEveryRecord_data()
{
    QTest::addColumn<QString>("fields");
    QTest::newRow("fields of the record") << QStringLiteral("3||.1||:3||.2");
    QTest::newRow("and a linked record's field") << QStringLiteral("3||.1||:3||.3||,2||.1");
}

// The record is bound, not written into the statement: reading other records runs the same
// texts, so that the connection's prepared statements serve them all.
void tst_recordreads::oneTextForEveryRecord()
{
    QFETCH(QString, fields);
    QStringList first;
    // Items 5 and 6, whose links init() has changed, are not among these records, so each path
    // runs through to a department.
    for (int record : {1, 2, 7, 9}) {
        StatementTrace trace(f.server->database());
        const QStringList answers =
            answerTexts(f.run(4, commandText({"3", "D", QString::number(record), fields})));
        // Failed reads could also run equal statements, so the answer must hold an item before the
        // texts are compared.
        QVERIFY2(answers.value(0).startsWith(QStringLiteral("4:D||;item")),
                 qPrintable(answers.join(' ')));
        if (record == 1)
            first = trace.texts;
        // Two empty lists would compare equal, so at least one statement must have been traced.
        QVERIFY(!trace.texts.isEmpty());
        QCOMPARE(trace.texts, first);
    }
}

void tst_recordreads::linkedRows_data()
{
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QStringList>("answers");

    // Builds a linked rows command. Each list is a tag, an object, the field that must equal the
    // value, and then the columns, joined with "||,". With the value 1, U||,1||,4||,1||+1 asks for
    // the names of the users whose field 4 is 1.
    auto linked = [](const QString &value, const QString &lists) {
        return commandText({"3", "C", value, lists});
    };
    QTest::newRow("no matching record: the tag alone")
        << linked("77", "A||,3||,3||,3||+0") << QStringList{"4:C||;A"};
    // Both lists are searched with the same value but each in its own field: users by field 4,
    // departments by field 0, the record id.
    QTest::newRow("two lists joined by ||:")
        << linked("1", "U||,1||,4||,1||+0||,1||+1||:D||,2||,0||,2||+1")
        << QStringList{"4:C||;U||,1||.ann||:D||,beta"};
    // The user's field 4 holds 1, which the path takes as a department id, giving "beta".
    QTest::newRow("a path column through a link")
        << linked("1", "U||,1||,4||,1||+0||,1||+4||.2||+1") << QStringList{"4:C||;U||,1||.beta"};
    QTest::newRow("an empty link gives an empty cell")
        << linked("item06", "I||,3||,1||,3||+0||,3||+3||.2||+1") << QStringList{"4:C||;I||,6||."};
    QTest::newRow("a link to a missing record gives an empty cell")
        << linked("item05", "I||,3||,1||,3||+0||,3||+3||.2||+1") << QStringList{"4:C||;I||,5||."};
    // The id column need not come first: it is found in second place and starts the path, while
    // the cells keep the requested order.
    QTest::newRow("record ids from the plain column of field 0")
        << linked("item07", "I||,3||,1||,3||+1||,3||+0||,3||+3||.2||+1")
        << QStringList{"4:C||;I||,item07||.7||.Alpha"};
    // No column asks for field 0 here, yet the path is still followed from the matching record.
    QTest::newRow("path columns alone")
        << linked("1", "U||,1||,4||,1||+4||.2||+1") << QStringList{"4:C||;U||,beta"};
    QTest::newRow("a list of another object")
        << linked("Alpha", "T||,2||,1||,2||+0||,2||+1") << QStringList{"4:C||;T||,2||.Alpha"};
    // One list without columns empties the whole piece, including the valid list before it, and
    // this is the one malformed case here that reports no error.
    QTest::newRow("a 3-part spec: an empty piece and no error")
        << linked("1", "U||,1||,4||,1||+0||:X||,1||,4") << QStringList{"4:"};
    QTest::newRow("a column spec without a step: Wrong request format")
        << linked("1", "U||,1||,4||,||.") << QStringList{"4:Wrong request format", "4:"};
    // The parts of a broken spec are told apart by their text: a missing "||+" gives "Data read
    // error", while an empty step or an id that is no integer gives "Wrong request format".
    QTest::newRow("a path step without ||+: Data read error")
        << linked("1", "U||,1||,4||,1||+4||.21") << QStringList{"4:Data read error", "4:"};
    QTest::newRow("a one-step column without ||+: Data read error")
        << linked("1", "U||,1||,4||,14") << QStringList{"4:Data read error", "4:"};
    // The same step ||.21 that is an error above passes here, because with no matching rows the
    // path is never followed. A check of all specs up front would change this answer.
    QTest::newRow("malformed path steps of lists without rows are not read: the tags alone")
        << linked("77", "U||,1||,4||,1||+0||,1||+4||.21||:V||,1||,4||,1||+4||.2||+x||:W||,1||,4||,"
                        "14")
        << QStringList{"4:C||;U||:V||:W"};
    QTest::newRow("an object id that is no integer: Wrong request format")
        << linked("1", "U||,x||,4||,1||+0") << QStringList{"4:Wrong request format", "4:"};
    QTest::newRow("a field id that is no integer: Wrong request format")
        << linked("1", "U||,1||,4||,1||+x") << QStringList{"4:Wrong request format", "4:"};
    QTest::newRow("names outside the model: the tag alone")
        << linked("1", "U||,77||,4||,1||+0||:V||,1||,77||,1||+0||:W||,1||,4||,1||+77")
        << QStringList{"4:C||;U||:V||:W"};
    // An empty list field is no error either: the kind is echoed with nothing behind it.
    QTest::newRow("the kind echoed, the batch goes on")
        << linked("1", "U||,1||,4||,1||+1") + "|||" + commandText({"3", "Cz", "1", ""})
        << QStringList{"4:C||;U||,ann|||Cz||;"};
}

void tst_recordreads::linkedRows()
{
    QFETCH(QString, batch);
    QFETCH(QStringList, answers);
    QCOMPARE(answerTexts(f.run(4, batch)), answers);
}

void tst_recordreads::pathFields_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QStringList>("answers");

    // Builds a sub-request on t3. Its data is a tag, a record id and then pairs of answer id and
    // path, joined with "||:".
    auto paths = [](const QString &subtype, const QString &data) {
        return commandText({"3", "t3", subtype, data});
    };
    // For item 7, answer id 5 reads the item's own name and answer id 6 follows field 3 to
    // department 2, so the answers are "item07" and "Alpha".
    const QString example = "A||:7||:5||,3||+1||:6||,3||+3||.2||+1";
    QTest::newRow("subtype 8: a direct value and a link path")
        << 6 << paths("8", example) << QStringList{"6:||m;8||;A||:5||,item07||:6||,Alpha"};
    QTest::newRow("subtype 9 reads alike")
        << 25 << paths("9", example) << QStringList{"25:||m;9||;A||:5||,item07||:6||,Alpha"};
    // The receiver gets each answer id it asked for, so it can clear the old values.
    QTest::newRow("a missing record: every answer id with an empty value")
        << 6 << paths("8", "A||:600||:5||,3||+1||:6||,3||+3||.2||+1")
        << QStringList{"6:||m;8||;A||:5||,||:6||,"};
    QTest::newRow("an item without ||, is skipped")
        << 6 << paths("8", "A||:7||:5||,3||+1||:junk") << QStringList{"6:||m;8||;A||:5||,item07"};
    QTest::newRow("a non-numeric answer id reads 0")
        << 6 << paths("8", "A||:7||:x||,3||+1") << QStringList{"6:||m;8||;A||:0||,item07"};
    // The error takes the place of the result inside the closing answer, not an answer of its own
    // as the errors of malformed paths do further down.
    QTest::newRow("a non-numeric record id: the error piece, nothing sent")
        << 6 << paths("8", "A||:x||:5||,3||+1") << QStringList{"6:Wrong request format||m;"};
    QTest::newRow("no record id: the error piece")
        << 6 << paths("8", "A") << QStringList{"6:Wrong request format||m;"};
    QTest::newRow("a NULL first link gives empty")
        << 6 << paths("8", "A||:6||:6||,3||+3||.2||+1") << QStringList{"6:||m;8||;A||:6||,"};
    QTest::newRow("the same field twice") << 6 << paths("8", "A||:7||:5||,3||+1||:6||,3||+1")
                                          << QStringList{"6:||m;8||;A||:5||,item07||:6||,item07"};
    // Field 1 exists in both objects and the record id is 2 in both. Reading 2||+1 as a field of
    // Items would give "item02" twice in place of "Alpha" first.
    QTest::newRow("the same field in two objects: the earlier one read in its own object")
        << 6 << paths("8", "A||:2||:5||,2||+1||:6||,3||+1||:7||,3||+2")
        << QStringList{"6:||m;8||;A||:5||,Alpha||:6||,item02||:7||,2"};
    QTest::newRow("a field outside the model reads empty")
        << 6 << paths("8", "A||:7||:5||,3||+77||:6||,3||+2")
        << QStringList{"6:||m;8||;A||:5||,||:6||,7"};
    // The request came with code 25, but the error is sent under 6; only the closing answer
    // carries 25.
    QTest::newRow("a path without a step: Data read error with code 6")
        << 25 << paths("8", "A||:7||:5||,||.") << QStringList{"6:Data read error", "25:"};
    QTest::newRow("a link step that is no integer: Wrong request format")
        << 6 << paths("8", "A||:7||:5||,3||+3||.2||+x")
        << QStringList{"6:Wrong request format", "6:"};
    QTest::newRow("a one-step path that is no integer: Wrong request format")
        << 6 << paths("8", "A||:7||:5||,3||+x") << QStringList{"6:Wrong request format", "6:"};
}

void tst_recordreads::pathFields()
{
    QFETCH(int, code);
    QFETCH(QString, batch);
    QFETCH(QStringList, answers);
    QCOMPARE(answerTexts(f.run(code, batch)), answers);
}

// The database error follows the same rule as a malformed path: code 6 for the error, 25 for the
// empty closing answer.
void tst_recordreads::pathFieldsWithoutDatabase()
{
    const QStringList answers =
        answerTexts(f.runWithoutDatabase(25, commandText({"3", "t3", "8", "A||:7||:5||,3||+1"})));
    QCOMPARE(answers, (QStringList{"6:Error accessing database", "25:"}));
}

void tst_recordreads::hostile_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("harmless");
    QTest::addColumn<QStringList>("places");
    QTest::addColumn<QString>("hostile");

    // A harmless request of each kind, and the places inside its last field ("@") where a
    // hostile text stands in for a record id, an object id, a field id or a tag; the hostile
    // text also replaces each whole field in turn.
    struct Request
    {
        int code;
        QStringList fields;
        QStringList places;
    };
    // The requests cover the record read, the linked rows and the path fields. A place may be a
    // shorter form of the harmless field, cut down to the part under test, so that no other column
    // affects the outcome. All have four fields, and variants() relies on that when it fills the
    // places into the last one.
    const QList<Request> requests{
        {4,
         {"3", "D", "1", "3||.1||:3||.3||,2||.1"},
         {"3||.@", "@||.1", "3||.3||,@||.1", "3||.3||,2||.@"}},
        {4,
         {"3", "C", "1", "U||,1||,4||,1||+0||,1||+4||.2||+1"},
         {"U||,@||,4||,1||+0", "U||,1||,@||,1||+0", "U||,1||,4||,1||+@", "U||,1||,4||,@||+0",
          "U||,1||,4||,1||+4||.2||+@", "U||,1||,4||,1||+4||.@||+1", "@||,1||,4||,1||+0"}},
        {6,
         {"3", "t3", "8", "A||:7||:5||,3||+1||:6||,3||+3||.2||+1"},
         {"A||:@||:5||,3||+1", "A||:7||:@||,3||+1", "A||:7||:5||,3||+@", "A||:7||:5||,@||+1",
          "A||:7||:6||,3||+3||.2||+@", "A||:7||:6||,3||+3||.@||+1", "@||:7||:5||,3||+1"}},
    };
    for (const Request &request : requests) {
        for (const auto &hostile : hostileTexts())
            QTest::addRow("%s: %s", qPrintable(request.fields.at(1)), qPrintable(hostile.first))
                << request.code << request.fields << request.places << hostile.second;
    }
}

// The request with `text` in each field and each place in turn.
static QList<QStringList> variants(const QStringList &fields, const QStringList &places,
                                   const QString &text)
{
    // The list holds one request for each field and one for each place; for the record read that
    // is four and four, eight in all.
    QList<QStringList> list;
    for (int i = 0; i < fields.size(); ++i) {
        QStringList changed = fields;
        changed[i] = text;
        list << changed;
    }
    for (const QString &place : places) {
        QStringList changed = fields;
        // The place is copied first because replace() changes the text it is called on. Index 3 is
        // the last field, where all the places belong.
        changed[3] = QString(place).replace(QLatin1Char('@'), text);
        list << changed;
    }
    return list;
}

void tst_recordreads::hostile()
{
    QFETCH(int, code);
    QFETCH(QStringList, harmless);
    QFETCH(QStringList, places);
    QFETCH(QString, hostile);
    // Taken before the harmless runs as well, since none of these requests may write anything.
    const QByteArray before = f.databaseDigest();
    // The statements of the harmless request, and of it with a harmless id in each place.
    QSet<QString> statements;
    {
        StatementTrace trace(f.server->database());
        f.run(code, commandText(harmless));
        // A harmless "1" in each position collects the statements that a changed id may lead to.
        // Without these runs, a hostile text read as some other number or dropped could lead to a
        // statement that looks new.
        for (const QStringList &fields : variants(harmless, places, QStringLiteral("1")))
            f.run(code, commandText(fields));
        statements = QSet<QString>(trace.texts.cbegin(), trace.texts.cend());
    }
    for (const QStringList &fields : variants(harmless, places, hostile)) {
        // Each variant is traced alone, and each text it ran must already be among the harmless
        // ones: a hostile text may cause fewer statements, but not a different one.
        StatementTrace trace(f.server->database());
        f.run(code, commandText(fields));
        for (const QString &text : qAsConst(trace.texts))
            QVERIFY2(statements.contains(text), qPrintable(text.left(200)));
    }
    // Compared once after all variants, so a difference tells that one of them wrote, not which.
    QCOMPARE(f.databaseDigest(), before);
}

QTEST_GUILESS_MAIN(tst_recordreads)
#include "tst_recordreads.moc"
