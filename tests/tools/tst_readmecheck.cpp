// The README check (scripts/check-readme.py) on the programs that the README's examples call:
// each must be one that `make run` builds into the build's bin/ or installs into the program
// folder, by the lists this build writes (programs.txt), so that a user who follows the README
// after `make run` has every program it names; and each example is whole shell text as the
// README's source has it, indented. The check runs nothing then (--programs-only).

#include "tests/support/toolrun.h"

#include <QtTest>

#include <QStandardPaths>
#include <QTemporaryDir>

class tst_readmecheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void programsTheExamplesCall_data();
    void programsTheExamplesCall();
    void examplesRunAsTheSourceHasThem_data();
    void examplesRunAsTheSourceHasThem();
    void theReadmeCallsOnlyWhatMakeRunMakes();
    void noProgramList();

private:
    // Runs the check (programs only) on the README with the build folder; its status, and what
    // it said in *output.
    int check(const QString &readme, const QString &build, QByteArray *output);

    QString python;
    QTemporaryDir work;
    int count = 0;
};

namespace {

// A README holding the commands as one example (and what it prints, which is not compared).
QString readmeOf(const QString &kind, const QString &commands)
{
    QString text = QStringLiteral("# A README\n\n<!-- %1: probe -->\n\n").arg(kind);
    for (const QString &line : commands.split(QLatin1Char('\n')))
        text += QStringLiteral("    ") + line + QLatin1Char('\n');
    return text + QStringLiteral("\n<!-- prints: probe -->\n\n    done\n");
}

} // namespace

void tst_readmecheck::initTestCase()
{
    python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("no python3");
    QVERIFY(work.isValid());
    QVERIFY2(
        QFile::exists(qEnvironmentVariable("ZIDO_BINARY_DIR") + QStringLiteral("/programs.txt")),
        "the build writes no programs.txt");
}

int tst_readmecheck::check(const QString &readme, const QString &build, QByteArray *output)
{
    return ToolRun::run(
        python,
        {qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/scripts/check-readme.py"),
         QStringLiteral("--programs-only"), QStringLiteral("--readme"), readme, build},
        output, QProcessEnvironment::systemEnvironment(), 60000);
}

void tst_readmecheck::programsTheExamplesCall_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("commands");
    // What the check must name, empty when it passes.
    QTest::addColumn<QByteArrayList>("named");
    // Whether the example is whole shell text as the README's source has it (indented).
    QTest::addColumn<bool>("whole");

    const QByteArray notBuilt = "which make run does not build";
    const QByteArray notInstalled = "which make install does not put into the program folder";
    QTest::newRow("a tool that only the default target builds")
        << "example"
        << "build/release/bin/zido-structure-summary tools/demo/x.rst"
        << QByteArrayList{"example probe calls build/release/bin/zido-structure-summary, " +
                          notBuilt}
        << true;
    QTest::newRow("the same, run with the manager stopped")
        << "example-stopped"
        << "build/release/bin/zido-make-structure a.json b.rst"
        << QByteArrayList{"calls build/release/bin/zido-make-structure, " + notBuilt} << true;
    QTest::newRow("a built program called from the program folder")
        << "example"
        << "~/ZidoManager/zido-nightly-run --program ~/ZidoManager/ --project A"
        << QByteArrayList{"calls ~/ZidoManager/zido-nightly-run, " + notInstalled} << true;
    QTest::newRow("a program of the folder a cd went into")
        << "example"
        << "cd ~/ZidoManager/ &&\n  ./zido-archive list a.zbase\n  ./zido-view-screenshots x"
        << QByteArrayList{"calls ./zido-view-screenshots, " + notInstalled} << true;
    QTest::newRow("behind a pipe, in a substitution, after assignments")
        << "example"
        << "echo a | build/release/bin/zido-dialog-screenshots out\n"
           "n=$(build/release/bin/zido-view-screenshots out en) &&\n"
           "A=1 B='x y' ~/ZidoManager/zido-structure-summary a.rst || true"
        << QByteArrayList{"calls build/release/bin/zido-dialog-screenshots, " + notBuilt,
                          "calls build/release/bin/zido-view-screenshots, " + notBuilt,
                          "calls ~/ZidoManager/zido-structure-summary, " + notInstalled}
        << true;
    QTest::newRow("a continued line's second part is an argument")
        << "example"
        << "~/ZidoManager/Zodi6_0.exe --project Demo \\\n    build/release/bin/tst_x"
        << QByteArrayList{} << true;
    QTest::newRow("what make run builds and installs; paths as arguments; a here-document")
        << "example"
        << "build/release/bin/zido-nightly-run --program ~/ZidoManager/ --project A &&\n"
           "~/ZidoManager/make_demo_project --out ~/ZidoManager/Project/A > /dev/null\n"
           "sqlite3 ~/ZidoManager/Project/A/Zodi6_0.kdb <<'SQL'\n"
           "~/ZidoManager/zido-structure-summary\n"
           "SQL\n"
           "( cd ~/ZidoManager/ && ./zido-archive check Backup/A.zbase ); ./scripts/x.sh"
        << QByteArrayList{} << false;
}

void tst_readmecheck::programsTheExamplesCall()
{
    QFETCH(QString, kind);
    QFETCH(QString, commands);
    QFETCH(QByteArrayList, named);
    QFETCH(bool, whole);
    const QString readme = work.filePath(QStringLiteral("README-%1.md").arg(++count));
    QVERIFY(ToolRun::writeBytes(readme, readmeOf(kind, commands).toUtf8()));
    QByteArray output;
    const int status = check(readme, qEnvironmentVariable("ZIDO_BINARY_DIR"), &output);
    QVERIFY2(status == (named.isEmpty() && whole ? 0 : 1), output.constData());
    for (const QByteArray &text : named)
        QVERIFY2(output.contains(text), output.constData());
    // Each program is named once, and only those.
    QCOMPARE(output.count(" calls "), named.size());
    QCOMPARE(output.contains("example probe does not run when copied from the README's source"),
             !whole);
    if (named.isEmpty() && whole)
        QVERIFY2(output.contains("call only programs that make run builds or installs"),
                 output.constData());
}

void tst_readmecheck::examplesRunAsTheSourceHasThem_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("commands");
    // What bash says of the example copied with its indentation; empty when it is whole.
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("an indented here-document")
        << "example-stopped"
        << "sqlite3 a.kdb <<'SQL'\nSELECT 1;\nSQL" << QByteArray("delimited by end-of-file");
    QTest::newRow("<<- strips tabs, not the block's blanks")
        << "example"
        << "cat <<-END\nx\nEND" << QByteArray("delimited by end-of-file");
    QTest::newRow("a quote left open") << "example-until-stop"
                                       << "echo 'a\nb" << QByteArray("unexpected EOF");
    QTest::newRow("a substitution left open")
        << "example"
        << "id=$(echo 1 |\n  sed s/1/2/" << QByteArray("unexpected EOF");
    QTest::newRow("the text as a quoted argument over several lines")
        << "example-stopped"
        << "sqlite3 a.kdb \"\nSELECT 'a';\n  SELECT 2;\"" << QByteArray();
    QTest::newRow("continued lines and a subshell")
        << "example"
        << "( cd /tmp &&\n  ls \\\n    -d . )" << QByteArray();
}

// Every example runs as a user copies it from the README's source, indentation and all: one
// that bash reads otherwise so (an indented here-document's end line is never found) fails the
// check, saying what bash says; nothing runs.
void tst_readmecheck::examplesRunAsTheSourceHasThem()
{
    QFETCH(QString, kind);
    QFETCH(QString, commands);
    QFETCH(QByteArray, said);
    const QString readme = work.filePath(QStringLiteral("README-%1.md").arg(++count));
    QVERIFY(ToolRun::writeBytes(readme, readmeOf(kind, commands).toUtf8()));
    QByteArray output;
    const int status = check(readme, qEnvironmentVariable("ZIDO_BINARY_DIR"), &output);
    QVERIFY2(status == (said.isEmpty() ? 0 : 1), output.constData());
    if (said.isEmpty()) {
        QVERIFY2(output.contains("each is whole shell text as the README's source has it"),
                 output.constData());
        return;
    }
    QVERIFY2(output.contains("example probe does not run when copied from the README's source "
                             "as it stands (indented): bash -n says"),
             output.constData());
    QVERIFY2(output.contains(said), output.constData());
}

void tst_readmecheck::theReadmeCallsOnlyWhatMakeRunMakes()
{
    QByteArray output;
    const int status = check(qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/README.md"),
                             qEnvironmentVariable("ZIDO_BINARY_DIR"), &output);
    QVERIFY2(status == 0, output.constData());
}

void tst_readmecheck::noProgramList()
{
    // A build folder that was never configured: the check cannot tell, and fails saying why.
    const QString readme = work.filePath(QStringLiteral("README-plain.md"));
    QVERIFY(ToolRun::writeBytes(
        readme, readmeOf(QStringLiteral("example"), QStringLiteral("echo done")).toUtf8()));
    QByteArray output;
    QCOMPARE(check(readme, work.filePath(QStringLiteral("unconfigured")), &output), 1);
    QVERIFY2(output.contains("no list of the programs that make run builds"), output.constData());
}

QTEST_GUILESS_MAIN(tst_readmecheck)
#include "tst_readmecheck.moc"
