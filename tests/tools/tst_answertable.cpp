// The stand-in client's tables of list answers: headings from the request's column list, rows
// aligned under them, and only the list pieces of a batch.
#include "tools/zidoclient/answertable.h"

#include <QtTest>

// The texts tested here nest their separators: ||| parts the commands of a batch, ||; the fields
// of a piece, ||: its rows or column items, and ||, the cells of a row or the steps of a path. Qt
// Test runs a slot once for each row of the slot with the same name and _data.
class tst_AnswerTable : public QObject
{
    Q_OBJECT
private slots:
    void headings_data()
    {
        QTest::addColumn<QString>("columns");
        QTest::addColumn<QStringList>("headings");
        // Field 9 is not in the structure that headings() passes, so its heading falls back to the
        // number, f9.
        QTest::newRow("plain") << "2||.0||:2||.1||:2||.9" << QStringList{"Id", "Name", "f9"};
        // Each step is a table and a field: 2||.5 gives Manager, 1||.3 gives Full name, and a dot
        // joins them.
        QTest::newRow("path") << "2||.0||:2||.5||,1||.3" << QStringList{"Id", "Manager.Full name"};
        QTest::newRow("empty items dropped") << "||:2||.1||:" << QStringList{"Name"};
        QTest::newRow("malformed step") << "2" << QStringList{"f?"};
    }

    // The names come from the structure that the login answer carries.
    void headings()
    {
        QFETCH(QString, columns);
        QFETCH(QStringList, headings);
        const QByteArray structure =
            R"({"OO":{"OL":[{"id":1,"n":"Users","FF":{"FL":[{"id":3,"n":"Full name"}]}},)"
            R"({"id":2,"n":"Customers","FF":{"FL":[{"id":1,"n":"Name"},{"id":5,"n":"Manager"}]}}]}})";
        const QHash<QString, QString> names = AnswerTable::fieldNames(structure);
        // Three fields over two tables. None has id 0, so the heading Id does not come from this
        // map.
        QCOMPARE(names.size(), 3);
        QCOMPARE(AnswerTable::headings(columns, names), headings);
        QVERIFY(AnswerTable::fieldNames("not json").isEmpty());
    }

    void listAsTable()
    {
        const QStringList lines = AnswerTable::formatList(
            QStringLiteral("L||;800||;12||;1||;1||,North Trading||,Kazan||:2||,Delta||,||;5000"),
            {QStringLiteral("Id"), QStringLiteral("Name"), QStringLiteral("City")});
        // Columns are as wide as their longest text, here the 13 characters of North Trading. The
        // last column is not padded, so Delta's empty city leaves nothing after the bar.
        QCOMPARE(lines,
                 QStringList({"list L: 800 records, 12 pass the filter, page 1, 2 rows shown, "
                              "sums 5000",
                              "Id | Name          | City", "---+---------------+------",
                              "1  | North Trading | Kazan", "2  | Delta         |"}));
    }

    void longCellsAreCut()
    {
        const QStringList lines = AnswerTable::formatList(
            QStringLiteral("SL||;1||;1||;1||;") + QString(50, QLatin1Char('x')), {"f1"}, 10);
        // The limit of 10 includes the dots: 7 characters of the cell and 3 dots.
        QCOMPARE(lines.last(), QStringLiteral("xxxxxxx..."));
    }

    void emptyAndNonListPieces_data()
    {
        QTest::addColumn<QString>("piece");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("empty page") << "L||;0||;0||;1||;"
                                    << QStringList{"list L: 0 records, 0 pass the filter, page 1, "
                                                   "0 rows shown"};
        // The a||:b stands where an L piece has its page number; it is neither shown as a page nor
        // counted as rows.
        QTest::newRow("table kind has no page")
            << "T||;3||;0||;a||:b||;"
            << QStringList{"list T: 3 records, 0 pass the filter, 0 rows shown"};
        QTest::newRow("lock piece") << "||m;0||;" << QStringList();
        QTest::newRow("error text") << "Wrong request format" << QStringList();
    }

    void emptyAndNonListPieces()
    {
        QFETCH(QString, piece);
        QFETCH(QStringList, lines);
        // A heading is passed in, yet a piece without rows gives its summary line alone.
        QCOMPARE(AnswerTable::formatList(piece, {"f0"}), lines);
    }

    // A batch of a record command and a list command: only the list piece becomes a table;
    // an answer that does not hold one result per command, and other codes, give none.
    void batch()
    {
        const QByteArray request = "2||;D||;5||;x|||2||;L||;t2||;2||.0||:2||.1||;||;5||,0||;";
        const QStringList lines =
            AnswerTable::formatBatch(4, request, "D||;5||;rec|||L||;2||;2||;1||;7||,Nova");
        // Summary, headings, rule and one row; the D result adds no line.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.first(), QStringLiteral("list L: 2 records, 2 pass the filter, page 1, "
                                               "1 row shown"));
        QCOMPARE(lines.last(), QStringLiteral("7  | Nova"));
        // One result for two commands cannot be matched up, so nothing is shown.
        QVERIFY(AnswerTable::formatBatch(4, request, "Wrong request format").isEmpty());
        QVERIFY(AnswerTable::formatBatch(6, request, "D||;5||;rec|||L||;2||;2||;1||;7").isEmpty());
    }
};

QTEST_MAIN(tst_AnswerTable)
#include "tst_answertable.moc"
