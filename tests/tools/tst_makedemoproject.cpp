// make_demo_project run as a user runs it: a folder that holds a project is left as it is, with
// a line that says so, unless --replace is given.

#include "tests/support/demoproject.h"
#include "tests/support/toolrun.h"

#include <QtTest>

using ToolRun::fileBytes;

#include <QProcess>
#include <QTemporaryDir>

class tst_makedemoproject : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void projectFolderIsLeftAlone_data();
    void projectFolderIsLeftAlone();

private:
    // Runs the tool with --fixtures and the arguments; its exit status and what it printed.
    int run(const QStringList &arguments, QByteArray *output);
};

void tst_makedemoproject::init()
{
    if (DemoProject::makerPath().isEmpty())
        QSKIP("make_demo_project is not built");
}

int tst_makedemoproject::run(const QStringList &arguments, QByteArray *output)
{
    return ToolRun::run(
        DemoProject::makerPath(),
        QStringList{QStringLiteral("--fixtures"),
                    qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/tools/demo")} +
            arguments,
        output);
}

void tst_makedemoproject::projectFolderIsLeftAlone_data()
{
    QTest::addColumn<QString>("held"); // a file the folder holds before, or "" for none
    QTest::addColumn<bool>("refused");
    QTest::newRow("no folder") << QString() << false;
    QTest::newRow("an empty folder") << QStringLiteral("-") << false;
    QTest::newRow("a folder of other files") << QStringLiteral("notes.txt") << false;
    QTest::newRow("a database") << QStringLiteral("Zodi6_0.kdb") << true;
    QTest::newRow("a structure") << QStringLiteral("Zodi6_0.rst") << true;
    QTest::newRow("a settings file") << QStringLiteral("Zodi6_0.ini") << true;
}

void tst_makedemoproject::projectFolderIsLeftAlone()
{
    QFETCH(QString, held);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Project/Shop"));
    const QString kept = QDir(folder).filePath(held);
    if (!held.isEmpty()) {
        QVERIFY(QDir().mkpath(folder));
        if (held != QLatin1String("-")) {
            QFile file(kept);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("the user's data") == 15);
        }
    }

    QByteArray output;
    const QStringList make{QStringLiteral("--out"), folder, QStringLiteral("--orders"),
                           QStringLiteral("10")};
    QCOMPARE(run(make, &output), refused ? 3 : 0);
    const QString database = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    if (refused) {
        QVERIFY2(output.contains(QDir::toNativeSeparators(folder).toUtf8() + " holds a project (" +
                                 held.toUtf8() + "): left as it is; --replace"),
                 output.constData());
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{held});
        QCOMPARE(fileBytes(kept), QByteArray("the user's data"));
    } else {
        QVERIFY2(output.isEmpty(), output.constData());
        QVERIFY(QFileInfo(database).size() > 0);
    }

    // With --replace the demo takes its place; a second run without it is refused.
    QCOMPARE(run(make + QStringList{QStringLiteral("--replace")}, &output), 0);
    QVERIFY(QFileInfo(database).size() > 0);
    QVERIFY(fileBytes(database).startsWith("SQLite format 3"));
    QCOMPARE(run(make, &output), 3);
}

QTEST_MAIN(tst_makedemoproject)
#include "tst_makedemoproject.moc"
