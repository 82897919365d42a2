/*
 * Checks the order in which the program folder is chosen: an override beats ZIDO_PROGRAM_DIR,
 * which beats the executable's own folder.
 */
#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

class tst_Paths : public QObject
{
    Q_OBJECT
private slots:
    void cleanup()
    {
        Paths::setProgramDir(QString());
        qunsetenv("ZIDO_PROGRAM_DIR");
    }

    void programFolderIsTheExecutablesByDefault()
    {
        QCOMPARE(Paths::programDir(), QCoreApplication::applicationDirPath());
    }

    void environmentThenOverride()
    {
        QTemporaryDir a, b;
        qputenv("ZIDO_PROGRAM_DIR", a.path().toLocal8Bit());
        QCOMPARE(Paths::programDir(), QDir(a.path()).absolutePath());
        // The slash at the end tests that the override is normalised, since the expected path has
        // none.
        Paths::setProgramDir(b.path() + QStringLiteral("/"));
        QCOMPARE(Paths::programDir(), QDir(b.path()).absolutePath());
        QCOMPARE(Paths::inProgramDir(QStringLiteral("Zodi6_0.ini")),
                 QDir(b.path()).absolutePath() + QStringLiteral("/Zodi6_0.ini"));
        // An empty override brings back the environment variable, which is still set here.
        Paths::setProgramDir(QString());
        QCOMPARE(Paths::programDir(), QDir(a.path()).absolutePath());
    }
};

QTEST_GUILESS_MAIN(tst_Paths)
#include "tst_paths.moc"
