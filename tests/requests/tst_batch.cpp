// Batches of commands: the loop and its endings, sub-requests of codes 6 and 25 with record
// locks, hostile request texts, a batch far longer than any stack could recurse, and the split
// of a command into its fields.

#include "requests/germ.h"
#include "tests/requests/batchfixture.h"

#include <QtTest>

class tst_batch : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void subRequests_data();
    void subRequests();
    void subRequestErrors();
    void recordLocks();
    void batchEndings_data();
    void batchEndings();
    void hostileInputs_data();
    void hostileInputs();
    void longBatch();
    void fieldSplit_data();
    void fieldSplit();

private:
    // One fixture serves all tests, so what a run leaves in f.server and f.answers must not reach
    // the next one; QtTest calls init() before and cleanup() after each data row for that.
    BatchFixture f;
};

void tst_batch::init()
{
    QVERIFY(f.setUp());
}

void tst_batch::cleanup()
{
    f.tearDown();
}

// Table, subtype and data fill the last three fields of a command whose first field is 3; piece is
// the whole answer text. A successful piece starts with ||m; and the subtype, while a failed one
// puts the error text in front of ||m; and names no subtype.
void tst_batch::subRequests_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("subtype");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("piece");

    QTest::newRow("1 record fields") << "t3" << 1 << "7||:1||:2"
                                     << "||m;1||;1||+item07||:2||+7";
    // A record that does not exist is no error: both field ids come back with nothing after ||+.
    QTest::newRow("1 missing record") << "t3" << 1 << "700||:1||:2"
                                      << "||m;1||;1||+||:2||+";
    QTest::newRow("1 record id not a number") << "t3" << 1 << "x||:1"
                                              << "Data read error||m;";
    // One unknown field id empties the whole piece, field 1 included, although field 1 alone is
    // readable.
    QTest::newRow("1 unknown field: no columns") << "t3" << 1 << "7||:1||:99"
                                                 << "||m;1||;";
    QTest::newRow("4 strict") << "t3" << 4 << "8||:4"
                              << "||m;4||;4||+12";
    QTest::newRow("4 record id not a number") << "t3" << 4 << "x||:1"
                                              << "Wrong request format||m;";
    // The data is field, mode and number of decimals: field 2, mode 1 (next number) and 2 decimals
    // give 61 written as 61.00. Mode 2 asks for the last inserted value instead, and mode 3 is
    // refused.
    QTest::newRow("2 next number") << "t3" << 2 << "2||,1||,2"
                                   << "||m;2||;2||;61.00";
    QTest::newRow("2 next number in a group") << "t3" << 2 << "2||,1||,0||,3||,2"
                                              << "||m;2||;2||;59";
    QTest::newRow("2 empty table") << "t4" << 2 << "1||,1||,2"
                                   << "||m;2||;1||;1.00";
    QTest::newRow("2 last inserted") << "t3" << 2 << "4||,2||,1"
                                     << "||m;2||;4||;90.0";
    QTest::newRow("2 last inserted, empty table") << "t4" << 2 << "1||,2||,2"
                                                  << "||m;2||;1||;0.00";
    QTest::newRow("2 unknown mode") << "t3" << 2 << "2||,3||,0"
                                    << "Wrong request format||m;";
    // The object is named inside the data here, so the table field stays empty: 5 is echoed, then
    // object 3, field 1, record 9 gives item09.
    QTest::newRow("3 field values") << "" << 3 << "5||,3||,1||,9"
                                    << "||m;3||;5||;item09";
    QTest::newRow("3 three parts") << "" << 3 << "5||,3||,1"
                                   << "Wrong request format||m;";
    // The outer parts a and b come back unchanged. Between them stand object 3, the field to
    // return (1), the field to search (2) and the key 12, which finds item12.
    QTest::newRow("5 lookup") << "" << 5 << "a||:3||:1||:2||:12||:b"
                              << "||m;5||;a||:item12||:b";
    QTest::newRow("5 empty key") << "" << 5 << "a||:3||:1||:2||:||:b"
                                 << "||m;5||;a||:||:b";
    QTest::newRow("6 distinct") << "" << 6 << "3||:3"
                                << "||m;6||;3||:1||,2||,3";
    QTest::newRow("6 one part") << "" << 6 << "3"
                                << "Wrong request format||m;";
    QTest::newRow("7 taken by another record") << "" << 7 << "5||:1||,item04"
                                               << "||m;7||;1";
    QTest::newRow("7 own record") << "" << 7 << "4||:1||,item04"
                                  << "||m;7||;";
    QTest::newRow("7 malformed item") << "" << 7 << "4||:1"
                                      << "Wrong request format||m;";
    // Each step is an object and a field, and steps are split by ||. here: field 3 of record 5 in
    // object 3 leads to object 2, whose field 1 holds Gamma.
    QTest::newRow("12 link path") << "" << 12 << "9||:3||+3||.2||+1||:5"
                                  << "||m;12||;9||;Gamma";
    QTest::newRow("15 link path") << "" << 15 << "9||:3||+3||.2||+1||:5"
                                  << "||m;15||;9||;Gamma";
    QTest::newRow("12 no steps") << "" << 12 << "9||:||.||:5"
                                 << "Data read error||m;";
    QTest::newRow("12 bad step") << "" << 12 << "9||:3||+3||+1||:5"
                                 << "Wrong request format||m;";
    QTest::newRow("13 link path fields") << "" << 13 << "3||+3||,2||+1||:6||:x||:echo"
                                         << "||m;13||;1||:beta||:echo";
    // Each item is checked on its own: abc is free and comes back as it is, while 5 is taken and
    // is replaced by 61, the next number of field 2.
    QTest::newRow("14 free value") << "t3" << 14 << "2||,abc||,-1||,||:2||,5||,-1||,"
                                   << "||m;2||,abc||:2||,61";
    QTest::newRow("14 three parts") << "t3" << 14 << "2||,5||,-1"
                                    << "Wrong request format||m;";
}

void tst_batch::subRequests()
{
    QFETCH(QString, table);
    QFETCH(int, subtype);
    QFETCH(QString, data);
    QFETCH(QString, piece);
    // Both codes must give the same piece, and the answer must carry the code that was asked with.
    for (int code : {6, 25}) {
        const QList<Answer> a =
            f.run(code, QStringLiteral("3||;%1||;%2||;%3").arg(table).arg(subtype).arg(data));
        QCOMPARE(a.size(), 1);
        QCOMPARE(a.first().code, code);
        QCOMPARE(a.first().text, piece);
    }
}

void tst_batch::subRequestErrors()
{
    // Subtypes without a handler: the error with code 6, the batch goes on.
    for (int subtype : {10, 11, 16, -1}) {
        // The second command asks for field 1 of record 2 in object 3, so item02 in its answer
        // shows that the command after the refused one still ran.
        const QList<Answer> a =
            f.run(25, QStringLiteral("3||;t3||;%1||;x|||3||;||;3||;1||,3||,1||,2").arg(subtype));
        QCOMPARE(a.size(), 2);
        QCOMPARE(a.at(0).code, 6);
        QCOMPARE(a.at(0).text, QStringLiteral("Wrong request format"));
        QCOMPARE(a.at(1).code, 25);
        // The leading ||| is the separator between the answers of the two commands; the first put
        // nothing before it, and the piece itself starts with the following ||m;.
        QCOMPARE(a.at(1).text, QStringLiteral("|||||m;3||;1||;item02"));
    }
    // Subtype not a number: the batch ends without any answer.
    QVERIFY(f.run(6, "3||;t3||;x||;1||:1|||3||;t3||;1||;1||:1").isEmpty());
    // No database: "Error accessing database" with code 6, also for code 25.
    const QList<Answer> a = f.runWithoutDatabase(25, "3||;t3||;1||;1||:1");
    QCOMPARE(a.size(), 2);
    QCOMPARE(a.at(0).code, 6);
    QCOMPARE(a.at(0).text, QStringLiteral("Error accessing database"));
    QCOMPARE(a.at(1).text, QString());
}

void tst_batch::recordLocks()
{
    // Granted: a lock piece without text; the batch goes on.
    QList<Answer> a = f.run(6, "3||;t3||;0||;3||:9|||3||;t3||;1||;9||:1");
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().text, QStringLiteral("||m;0||;|||||m;1||;1||+item09"));
    QCOMPARE(f.server->recordLocks().value(QStringLiteral("3:9")), qMakePair(quint8(3), false));
    // Refused: the lock piece alone with the holder's name; nothing after it runs.
    f.server->setLogEnabled(true);
    // The last argument 4 runs the batch as someone other than the holder, so the lock taken above
    // is in the way.
    a = f.run(25, "3||;t3||;1||;9||:1|||3||;t3||;0||;3||:9|||3||;t3||;0||;3||:10", 4);
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().code, 25);
    // The first command's piece with item09 is not in the answer either: the refusal stands in for
    // everything the batch had gathered.
    QCOMPARE(a.first().text, QStringLiteral("||m;0||;Record is locked by ann"));
    QVERIFY(!f.server->recordLocks().contains(QStringLiteral("3:10")));
    // A malformed lock text ends the batch the same way.
    a = f.run(6, "3||;t3||;0||;3|||3||;t3||;0||;3||:11", 4);
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().text, QStringLiteral("||m;0||;Wrong request format"));
}

void tst_batch::batchEndings_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("answers");

    // This is a complete list command of seven fields, the last one empty. The closing ||; is what
    // makes it seven; without it the command has six and is refused, as a row below shows.
    const QString list = "3||;L||;t3||;3||.0||;||;1||,0||;";
    QTest::newRow("second command's object id not a number")
        << 5 << list + "|||x||;L" << QStringList{"Object not found"};
    QTest::newRow("one field") << 5 << list + "|||3" << QStringList{"Wrong request format"};
    QTest::newRow("list of six fields")
        << 5 << "3||;L||;t3||;3||.0||;||;1||,0" << QStringList{"Wrong request format"};
    QTest::newRow("unknown kind: silent end")
        << 5 << list + "|||3||;Q||;a||;b||;c||;d||;e" << QStringList();
    QTest::newRow("record kind needs four fields")
        << 41 << "3||;D||;1||;x||;y" << QStringList{"Wrong request format"};
    // Record id -1 means the record of the list before it. The list puts record 1 first, so the D
    // command reads field 1 of record 1 in object 3 and gives item01.
    QTest::newRow("record kind keeps the list's record")
        << 41 << list + "|||3||;D||;-1||;3||.1" << QStringList{"L||;60||;60||;1||;1|||D||;item01"};
    QTest::newRow("sub-request of three fields")
        << 6 << "3||;t3||;1" << QStringList{"Wrong request format"};
    // Here the paging 0||,0 is refused without ending the batch: the error goes out as an answer
    // of its own, and the second list is joined after an empty first piece, hence the leading |||.
    QTest::newRow("error then joined answer")
        << 5 << "3||;L||;t3||;3||.0||;||;0||,0||;|||" + list
        << QStringList{"Wrong request format", "|||L||;60||;60||;1||;1"};
    QTest::newRow("empty batch") << 4 << "|||" << QStringList{""};
}

void tst_batch::batchEndings()
{
    QFETCH(int, code);
    QFETCH(QString, payload);
    QFETCH(QStringList, answers);
    const QList<Answer> a = f.run(code, payload);
    QStringList texts;
    for (const Answer &answer : a) {
        QCOMPARE(answer.code, code);
        QCOMPARE(answer.clientPN, 7);
        texts << answer.text;
    }
    // An empty list and a list holding one empty text differ here, which keeps a silent end apart
    // from an answer without text.
    QCOMPARE(texts, answers);
}

void tst_batch::hostileInputs_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("answers");

    const QStringList hostile{
        QStringLiteral("'; DROP TABLE t3; --"),
        QStringLiteral("\" OR 1=1 --"),
        QStringLiteral("--"),
        QStringLiteral("1); DELETE FROM t3; SELECT (1"),
        QStringLiteral("a") + QChar(0) + QStringLiteral("b"),
        QString(100000, QLatin1Char('\'')),
        QStringLiteral("%_%"),
    };
    const QString wrong = QStringLiteral("Wrong request format");
    // The numbers are 60 records in the table, 0 that match and page 1; no record id follows.
    const QString rowsNone = QStringLiteral("L||;60||;0||;1||;");
    int n = 0;
    for (const QString &h : hostile) {
        const QString tag = QString::number(++n);
        auto row = [&](const char *name, int code, const QString &command,
                       const QStringList &answers) {
            QTest::addRow("%s %s", name, qPrintable(tag)) << code << command << answers;
        };
        const QString cols = "3||.0||:3||.1";
        // Two answers are expected: the error, then the batch's own empty one, since this kind of
        // error does not stop the loop.
        row("list table", 5, "3||;L||;" + h + "||;" + cols + "||;||;1||,0||;", {wrong, ""});
        row("list columns", 5, "3||;L||;t3||;3||." + h + "||;||;1||,0||;", {wrong, ""});
        row("list text filter", 5, "3||;L||;t3||;" + cols + "||;1||,1||." + h + "||;1||,0||;",
            // "%" and "_" keep their LIKE meaning: they match every name.
            {h == QLatin1String("%_%") ? "L||;60||;60||;1||;1||,item01" : rowsNone});
        row("list equality filter", 5, "3||;L||;t3||;" + cols + "||;8||,1||." + h + "||;1||,0||;",
            {rowsNone});
        row("list filter field", 5, "3||;L||;t3||;" + cols + "||;1||," + h + "||.x||;1||,0||;",
            {rowsNone});
        row("list id list", 5, "3||;L||;t3||;" + cols + "||;102||," + h + "||.||;1||,0||;",
            {rowsNone});
        row("list paging", 5, "3||;L||;t3||;" + cols + "||;||;" + h + "||,0||;", {wrong, ""});
        // A refused filter or order gives a list without records instead of the error that bad
        // columns or paging give.
        row("list order direction", 5, "3||;L||;t3||;" + cols + "||;||;1||,0||;0:1:" + h,
            {rowsNone});
        row("list sums", 5, "3||;L||;t3||;" + cols + "||;||;1||,0||;||;" + h + ":x", {wrong, ""});
        row("table value list", 41, "3||;T||;t2||;2||.0||;102||,1||.||;||;2:1:" + h,
            {"T||;3||;1||;||;1"});
        row("sub-request table", 6, "3||;" + h + "||;1||;1||:1", {"||m;1||;"});
        row("sub-request lookup value", 6, "3||;||;5||;a||:3||:1||:2||:" + h + "||:b",
            {"||m;5||;a||:||:b"});
        row("sub-request record id", 6, "3||;t3||;4||;" + h + "||:1", {wrong + "||m;"});
        // The text is free as a value of field 1, so it comes back. indexOf() gives -1 when there
        // is no zero character, and left(-1) returns the whole text; of a, zero, b only a is left.
        row("sub-request unique value", 6, "3||;t3||;14||;1||," + h + "||,-1||,",
            // The answer's text ends at a zero character on its way to the client.
            {"||m;1||," + h.left(h.indexOf(QChar(0)))});
    }
}

void tst_batch::hostileInputs()
{
    QFETCH(int, code);
    QFETCH(QString, command);
    QFETCH(QStringList, answers);
    const QByteArray before = f.databaseDigest();
    // Straight into the batch (a zero character included), as the routing would hand it over.
    f.answers.clear();
    {
        Germ batch(f.server, 3, false, 7, code, {command}, {}, -1);
    }
    QStringList texts;
    for (const Answer &a : qAsConst(f.answers))
        texts << a.text;
    QCOMPARE(texts, answers);
    QCOMPARE(f.databaseDigest(), before);
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec("SELECT COUNT(*) FROM t3") && q.next());
    QCOMPARE(q.value(0).toInt(), 60);
}

void tst_batch::longBatch()
{
    // 100 000 commands in one batch: a loop, not a chain of nested calls.
    QStringList commands;
    commands.reserve(100000);
    // Even commands name their own record and odd ones pass -1, which keeps the record before it.
    // The last one named is therefore 99998, and command 99999 leaves recId there.
    for (int i = 0; i < 100000; ++i)
        commands << QStringLiteral("3||;D||;%1||;").arg(i % 2 ? -1 : i);
    f.answers.clear();
    Germ batch(f.server, 3, false, 7, 41, commands, {}, -1);
    QCOMPARE(f.answers.size(), 1);
    // No command names a field to read, so its piece is just D||;. 100000 pieces need 99999
    // separators, so the last piece is added without one.
    QCOMPARE(f.answers.first().text, QStringLiteral("D||;|||").repeated(99999) + "D||;");
    QCOMPARE(batch.recId, 99998);
}

// The split that lets the longest field keep the command's buffer gives exactly what
// QString::split gives, and leaves a text shared with someone else untouched.
void tst_batch::fieldSplit_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("no separator") << "abc";
    QTest::newRow("separator only") << "||;";
    QTest::newRow("separators only") << "||;||;||;";
    QTest::newRow("longest first") << "abcdef||;b||;c";
    QTest::newRow("longest in the middle") << "a||;bcdefg||;||;c";
    QTest::newRow("longest last") << "a||;b||;cdefgh";
    QTest::newRow("ties take the first") << "ab||;cd||;ef";
    // Extra pipes belong to the fields: the separator is found at its first match from the left,
    // giving |, a||, an empty field and |.
    QTest::newRow("pipes around separators") << "|||;a||||;||;|";
    QTest::newRow("trailing part of a separator") << "a||;b||";
    QTest::newRow("characters beyond Latin-1") << QString::fromUtf8("ä||;日本語テキスト||;€");
}

void tst_batch::fieldSplit()
{
    QFETCH(QString, text);
    const QStringList expected = text.split(QStringLiteral("||;"), Qt::KeepEmptyParts);
    QString own = QString(text.constData(), text.size()); // not shared
    QCOMPARE(Germ::splitTakingLongest(std::move(own), QStringLiteral("||;")), expected);
    const QString shared = text;
    // Copying a QString only shares the buffer, so this call gets a text that shared and text
    // still use, and it must come to the same fields.
    QString copy = shared;
    QCOMPARE(Germ::splitTakingLongest(std::move(copy), QStringLiteral("||;")), expected);
    QCOMPARE(shared, text);
}

QTEST_GUILESS_MAIN(tst_batch)
#include "tst_batch.moc"
