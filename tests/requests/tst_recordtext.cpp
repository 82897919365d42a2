// The record text of batch command 42: a template field of the notes fixture filled with the
// display values of one record, also through links; password fields never show.

#include "core/usefulfunctions.h"
#include "tests/requests/recordtextfixture.h"
#include "tests/requests/statementtrace.h"

#include <QtTest>

// Fills templates through batch command 42 and compares the answer texts, with one project loaded
// once and shared by all the tests. Each test goes through run(), which plays a single command as
// client 3 and returns what was sent back. The table-driven test checks the resulting text, while
// the last two trace the SQL behind it, to see how often a table is read and which columns are
// left alone.
class tst_recordtext : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void texts_data();
    void texts();
    void ownFieldsReadOnce();
    void passwordsAreNotRead();

private:
    QStringList run(const QString &command);
    LoadedServer f;
    std::unique_ptr<usefulFunctions> functions;
};

// Answers come back as "code:payload", so command 42 on object 20 starts with "42:20||;". The
// inner scope destroys the batch before the captured packets are read.
QStringList tst_recordtext::run(const QString &command)
{
    f.sent.clear();
    {
        Germ batch(f.server, 3, false, 7, 42, {command}, {}, -1);
    }
    return answerTexts(answersOf(f.sent));
}

void tst_recordtext::initTestCase()
{
    functions = std::make_unique<usefulFunctions>();
    QVERIFY(f.prepare());
    QVERIFY(
        f.load("RecordText", RecordTextFixture::structureJson(), RecordTextFixture::statements()));
    // Must be the same id 3 that run() passes to its batch.
    f.addLanClient(3, QStringLiteral("ann"));
}

void tst_recordtext::cleanupTestCase()
{
    f.stop();
}

void tst_recordtext::texts_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("number display, a linked field, a reference twice, an unknown name")
        << "20||;5||;1" << QStringList{"42:20||;12.50 for Acme, n1 and n1 [Nope]"};
    // Only the names vanish and the template's own characters stay, which leaves the two spaces
    // after the comma. [Nope] resolves to nothing and is kept in its brackets.
    QTest::newRow("a missing record: every resolved name empty")
        << "20||;5||;99" << QStringList{"42:20||; for ,  and  [Nope]"};
    QTest::newRow("a record id that is no number reads record 0")
        << "20||;5||;x" << QStringList{"42:20||; for ,  and  [Nope]"};
    QTest::newRow("two links away") << "20||;8||;1" << QStringList{"42:20||;North"};
    QTest::newRow("a linked number shows its own decimals")
        << "20||;9||;1" << QStringList{"42:20||;12.50/3.00"};
    QTest::newRow("a linked empty value") << "20||;9||;2" << QStringList{"42:20||;3.00/"};
    QTest::newRow("a hint field; a password through a link is empty, its own stays as written")
        << "20||;6||;1" << QStringList{"42:20||;Ann::[Secret]"};
    QTest::newRow("a link with no record") << "20||;6||;2" << QStringList{"42:20||;::[Secret]"};
    QTest::newRow("a field without a template") << "20||;1||;1" << QStringList{"42:20||;"};
    QTest::newRow("no such field") << "20||;77||;1" << QStringList{"42:20||;"};
    QTest::newRow("an object that is not loaded") << "99||;5||;1" << QStringList{"42:99||;"};
    // The bare "42:" lacks even the echoed object id, unlike the rows above, where an unknown
    // field or object still gives "id||;".
    QTest::newRow("two fields: no piece, no error") << "20||;5" << QStringList{"42:"};
    QTest::newRow("four fields: no piece, no error") << "20||;5||;1||;" << QStringList{"42:"};
}

void tst_recordtext::texts()
{
    QFETCH(QString, command);
    QFETCH(QStringList, answers);
    QCOMPARE(run(command), answers);
}

void tst_recordtext::ownFieldsReadOnce()
{
    // The trace has to exist before run() so that it sees the command's statements.
    StatementTrace trace(f.server->database());
    QCOMPARE(run("20||;5||;1"), QStringList{"42:20||;12.50 for Acme, n1 and n1 [Nope]"});
    QStringList own;
    for (const QString &text : trace.texts) {
        if (text.contains("FROM t20"))
            own << text;
    }
    // Amount and Title together; the customer link's step of the linked name on its own.
    QCOMPARE(own.size(), 2);
    QVERIFY2(own.first().contains("t20.f1, t20.f2"), qPrintable(own.first()));
    // The record id 1 must not appear as a literal comparison in any statement text.
    for (const QString &text : trace.texts)
        QVERIFY2(!text.contains("== 1") && !text.contains("==1"), qPrintable(text));
}

void tst_recordtext::passwordsAreNotRead()
{
    StatementTrace trace(f.server->database());
    run("20||;6||;1");
    for (const QString &text : trace.texts) {
        QVERIFY2(!text.contains("t20.f7") && !text.contains("f7 FROM"), qPrintable(text));
        // The space after t1 keeps tables such as t10 from matching.
        QVERIFY2(!text.contains("f2 FROM t1 "), qPrintable(text));
    }
}

QTEST_GUILESS_MAIN(tst_recordtext)
#include "tst_recordtext.moc"
