// zido-nightly-run writes the project's text log in the language of the program folder's
// settings, as the manager does: Russian where they say so or say nothing (the manager's first
// start writes Russian), English where they say English. Its exit status tells whether the
// job's backup was written, was not due, or failed, and whether the day's date could be saved,
// as its help names them.

#include "tests/support/demoproject.h"
#include "tests/support/immutablefile.h"
#include "tests/support/smalltmpfs.h"
#include "tests/support/toolrun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

class tst_NightlyRun : public QObject
{
    Q_OBJECT

private slots:
    void logInTheFoldersLanguage_data()
    {
        QTest::addColumn<QString>("language"); // empty: no such key; "-": no settings file
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("notWritten");
        const QString russian = QStringLiteral("Резервная копия записана: ");
        const QString english = QStringLiteral("Auto backup written: ");
        QTest::newRow("Lg=ru") << "ru" << russian << english;
        QTest::newRow("Lg=en") << "en" << english << russian;
        QTest::newRow("no language") << "" << russian << english;
        QTest::newRow("no settings file") << "-" << russian << english;
    }

    void logInTheFoldersLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, written);
        QFETCH(QString, notWritten);
        const QString runner = nightlyRun();
        if (runner.isEmpty())
            QSKIP("make_demo_project and zido-nightly-run have not been built");
        QTemporaryDir program;
        QVERIFY(program.isValid());
        const QDir dir(program.path());
        QVERIFY(makeStore(dir, true));
        const QString settings = dir.filePath(QStringLiteral("Zodi6_0.ini"));
        if (language != QLatin1String("-")) {
            QSettings ini(settings, QSettings::IniFormat);
            ini.setValue(QStringLiteral("relayDtls"), QString());
            if (!language.isEmpty())
                ini.setValue(QStringLiteral("Lg"), language);
        }
        QByteArray output;
        const int status = runStore(runner, program.path(), QStringLiteral("2026-12-16"), &output);
        QVERIFY2(status == 0, output.constData());
        QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("Backup/Store_2026-12-16.zbase"))));
        QFile log(dir.filePath(QStringLiteral("Store.log")));
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(written), qPrintable(text));
        QVERIFY2(!text.contains(notWritten), qPrintable(text));
        // The tool reads the settings and leaves them as they were.
        QCOMPARE(QFileInfo::exists(settings), language != QLatin1String("-"));
    }

    // A backup that fails is told in the folder's language throughout, the system's reason
    // included, in the text log and on standard error, naming the folder it could not make (a
    // file where the backup folder should be, which stops root as well).
    void failureToldInTheFoldersLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("told"); // %1: the backup folder
        QTest::addColumn<QString>("prefix");
        QTest::newRow("ru") << "ru"
                            << QStringLiteral("Ошибка автоматического резервного копирования: Не "
                                              "удается создать папку резервных копий %1: Это не "
                                              "каталог")
                            << QStringLiteral("Ошибка: ");
        QTest::newRow("en") << "en"
                            << QStringLiteral("Auto backup failed: Cannot make the backup folder "
                                              "%1: Not a directory")
                            << QStringLiteral("Error: ");
    }

    void failureToldInTheFoldersLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, told);
        QFETCH(QString, prefix);
        const QString runner = nightlyRun();
        if (runner.isEmpty())
            QSKIP("make_demo_project and zido-nightly-run have not been built");
        QTemporaryDir program;
        QVERIFY(program.isValid());
        const QDir dir(program.path());
        QVERIFY(makeStoreIn(dir, language));
        const QString backup = dir.filePath(QStringLiteral("Backup"));
        QVERIFY(ToolRun::writeBytes(backup, "a file"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        QByteArray output;
        QCOMPARE(runStore(runner, program.path(), QStringLiteral("2026-12-16"), &output, env), 4);
        const QString line = told.arg(QDir::toNativeSeparators(backup));
        QVERIFY2(QString::fromUtf8(output).contains(prefix + line + QLatin1Char('\n')),
                 output.constData());
        QFile log(dir.filePath(QStringLiteral("Store.log")));
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(QStringLiteral("  ") + line + QStringLiteral("\r\n")),
                 qPrintable(text));
        if (language == QLatin1String("ru")) {
            // Nothing of English in the Russian line but the path.
            QString words = line;
            words.remove(QDir::toNativeSeparators(backup));
            QVERIFY2(!words.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))),
                     qPrintable(line));
        }
    }

    void statusTellsTheBackup_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("status");
        QTest::newRow("written") << "on" << 0;
        QTest::newRow("backups off") << "off" << 3;
        QTest::newRow("today's archive already there") << "there" << 3;
        QTest::newRow("failed") << "failing" << 4;
    }

    void statusTellsTheBackup()
    {
        QFETCH(QString, state);
        QFETCH(int, status);
        const QString runner = nightlyRun();
        if (runner.isEmpty())
            QSKIP("make_demo_project and zido-nightly-run have not been built");
        QByteArray output;
        QCOMPARE(ToolRun::run(runner, {QStringLiteral("--help")}, &output), 0);
        for (const char *said :
             {"0 today's backup written", "1 the project did not load", "2 usage",
              "3 no backup due", "4 the backup failed", "5 the backup was stopped",
              "6 the day's date td could not be saved"})
            QVERIFY2(output.contains(said), output.constData());

        QTemporaryDir program;
        QVERIFY(program.isValid());
        const QDir dir(program.path());
        QVERIFY(makeStore(dir, state != QLatin1String("off")));
        const QString project = dir.filePath(QStringLiteral("Project/Store"));
        const QString archive = dir.filePath(QStringLiteral("Backup/Store_2026-12-16.zbase"));
        if (state == QLatin1String("there"))
            QVERIFY(ToolRun::writeBytes(archive, "last run's archive"));
        // A file where the backup folder should be: the backup cannot be written.
        if (state == QLatin1String("failing"))
            QVERIFY(ToolRun::writeBytes(dir.filePath(QStringLiteral("Backup")), "a file"));
        QCOMPARE(runStore(runner, program.path(), QStringLiteral("2026-12-16"), &output), status);
        QCOMPARE(QFileInfo(archive).isFile(),
                 state == QLatin1String("on") || state == QLatin1String("there"));
        if (state == QLatin1String("there"))
            QCOMPARE(ToolRun::fileBytes(archive), QByteArray("last run's archive"));
        // A project that does not load.
        QVERIFY(QFile::remove(QDir(project).filePath(QStringLiteral("Zodi6_0.kdb"))));
        QVERIFY(ToolRun::writeBytes(QDir(project).filePath(QStringLiteral("Zodi6_0.kdb")),
                                    "no database"));
        QCOMPARE(runStore(runner, program.path(), QStringLiteral("2026-12-17"), &output), 1);
    }

    // A termination signal while the backup runs stops it as the manager's stop does: status 5,
    // no archive under the day's name, and the project's text log names the archive and says
    // the next start of the day makes it.
    void terminationSignalStopsTheBackup()
    {
        const QString runner = nightlyRun();
        if (runner.isEmpty())
            QSKIP("make_demo_project and zido-nightly-run have not been built");
        QTemporaryDir program;
        QVERIFY(program.isValid());
        const QDir dir(program.path());
        QVERIFY(makeStoreIn(dir, QStringLiteral("en")));
        // A file that does not compress, so that the writing takes a while.
        QByteArray noise(96 * 1024 * 1024, Qt::Uninitialized);
        quint32 seed = 2463534242u;
        for (char &c : noise) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            c = char(seed);
        }
        QVERIFY(ToolRun::writeBytes(dir.filePath(QStringLiteral("Project/Store/docs/noise.bin")),
                                    noise));
        noise.clear();
        const QString archive = dir.filePath(QStringLiteral("Backup/Store_2026-12-16.zbase"));
        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(runner, {QStringLiteral("--program"), program.path(), QStringLiteral("--project"),
                           QStringLiteral("Store"), QStringLiteral("--today"),
                           QStringLiteral("2026-12-16")});
        QVERIFY(run.waitForStarted());
        // The backup runs once its work folder is there.
        const QDir backups(dir.filePath(QStringLiteral("Backup")));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !backups
                            .entryList({QStringLiteral(".Store_2026-12-16.zbase.parts-*")},
                                       QDir::Dirs | QDir::Hidden)
                            .isEmpty() ||
                       run.state() == QProcess::NotRunning;
            },
            120000));
        QCOMPARE(run.state(), QProcess::Running);
        QCOMPARE(::kill(pid_t(run.processId()), SIGTERM), 0);
        QVERIFY(run.waitForFinished(60000));
        const QByteArray output = run.readAll();
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QVERIFY2(run.exitCode() == 5, output.constData());
        QVERIFY(!QFileInfo::exists(archive));
        QFile log(dir.filePath(QStringLiteral("Store.log")));
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(QStringLiteral("Auto backup stopped before its archive %1 was "
                                              "written; the project's next start today makes it")
                                   .arg(QDir::toNativeSeparators(archive))),
                 qPrintable(text));
    }

    // The day's date td cannot be saved in the project's settings file (a file that may not
    // be changed, or one on a full or a read-only disk: the settings file a link to a file on
    // a small file system of its own): status 6 in place of 0 or 3, a failed backup said
    // first (4); standard error names the file and the system's reason, and the recalculation
    // ran (the next run of the day recalculates again, with the same status).
    void statusTellsTheUnsavedStamp_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("backup"); // "off", "on", "failing"
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        QTest::newRow("immutable, backups off") << "immutable"
                                                << "off" << 6 << "Operation not permitted";
        QTest::newRow("immutable, backup written") << "immutable"
                                                   << "on" << 6 << "Operation not permitted";
        QTest::newRow("immutable, backup failed") << "immutable"
                                                  << "failing" << 4 << "Operation not permitted";
        QTest::newRow("full disk, backups off") << "full"
                                                << "off" << 6 << "No space left on device";
        QTest::newRow("read-only disk, backup written") << "read-only"
                                                        << "on" << 6 << "Read-only file system";
    }

    void statusTellsTheUnsavedStamp()
    {
        QFETCH(QString, how);
        QFETCH(QString, backup);
        QFETCH(int, status);
        QFETCH(QString, reason);
        const QString runner = nightlyRun();
        if (runner.isEmpty())
            QSKIP("make_demo_project and zido-nightly-run have not been built");
        QTemporaryDir program;
        QVERIFY(program.isValid());
        const QDir dir(program.path());
        QVERIFY(makeStore(dir, backup != QLatin1String("off")));
        {
            QSettings ini(dir.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
            ini.setValue(QStringLiteral("relayDtls"), QString());
            ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
        }
        if (backup == QLatin1String("failing"))
            QVERIFY(ToolRun::writeBytes(dir.filePath(QStringLiteral("Backup")), "a file"));
        const QString settings = dir.filePath(QStringLiteral("Project/Store/Zodi6_0.ini"));
        QString file = settings; // the file the edit writes
        std::unique_ptr<ImmutableFile> fixed;
        std::unique_ptr<SmallTmpfs> disk;
        if (how == QLatin1String("immutable")) {
            fixed = std::make_unique<ImmutableFile>(settings);
            if (!fixed->isSet())
                QSKIP(qPrintable(fixed->error()));
        } else {
            const QString small = dir.filePath(QStringLiteral("small"));
            disk = std::make_unique<SmallTmpfs>(small, 256);
            if (!disk->mounted())
                QSKIP(qPrintable(disk->error()));
            file = QDir(small).filePath(QStringLiteral("Zodi6_0.ini"));
            QVERIFY(QFile::rename(settings, file) && QFile::link(file, settings));
            QVERIFY(how == QLatin1String("full") ? disk->fill() : disk->setReadOnly(true));
        }
        auto restore = qScopeGuard([&] {
            fixed.reset();
            disk.reset();
        });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        const QString told =
            QStringLiteral("Error: The day's recalculation ran, but its date (td) is not saved: "
                           "Cannot write the settings file %1: ")
                .arg(how == QLatin1String("immutable")
                         // The rename over the file is refused: the file is named; on a full
                         // or read-only disk its folder refuses the new file beside it.
                         ? QDir::toNativeSeparators(file)
                         : QStringLiteral("Zodi6_0.ini into its folder %1")
                               .arg(QDir::toNativeSeparators(QFileInfo(file).absolutePath())));
        for (int run = 0; run < 2; ++run) {
            QByteArray output;
            QCOMPARE(runStore(runner, program.path(), QStringLiteral("2026-12-16"), &output, env),
                     status);
            const QString said = QString::fromUtf8(output);
            QCOMPARE(said.count(told), 1);
            const QString line = said.mid(said.indexOf(told)).section(QLatin1Char('\n'), 0, 0);
            QVERIFY2(line.contains(reason), qPrintable(line));
            QVERIFY2(line.endsWith(QStringLiteral(". Until it is, every start of the project "
                                                  "today recalculates again: free space on the "
                                                  "file's disk or let the manager write the "
                                                  "file.")),
                     qPrintable(line));
            QCOMPARE(QSettings(settings, QSettings::IniFormat)
                         .value(QStringLiteral("Properties/td"))
                         .toString(),
                     QString());
        }
        QCOMPARE(QFileInfo::exists(dir.filePath(QStringLiteral("Backup/Store_2026-12-16.zbase"))),
                 backup == QLatin1String("on"));
    }

private:
    // The built zido-nightly-run; empty when it or make_demo_project has not been built.
    static QString nightlyRun()
    {
        const QString runner = ToolRun::builtProgram(QStringLiteral("zido-nightly-run"));
        return DemoProject::makerPath().isEmpty() || !QFileInfo::exists(runner) ? QString()
                                                                                : runner;
    }

    // The demo project "Store" in the program folder, its nightly backups on or off.
    static bool makeStore(const QDir &program, bool backups)
    {
        const QString project = program.filePath(QStringLiteral("Project/Store"));
        if (!DemoProject::build(project, 20))
            return false;
        if (backups) {
            QSettings ini(QDir(project).filePath(QStringLiteral("Zodi6_0.ini")),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/AutoArchive"), 1);
        }
        return true;
    }

    // Store with backups on, in a program folder whose settings say the language and no relay.
    static bool makeStoreIn(const QDir &program, const QString &language)
    {
        if (!makeStore(program, true))
            return false;
        QSettings ini(program.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("relayDtls"), QString());
        ini.setValue(QStringLiteral("Lg"), language);
        ini.sync();
        return ini.status() == QSettings::NoError;
    }

    // zido-nightly-run on Store for the date; its exit status.
    static int runStore(const QString &runner, const QString &program, const QString &today,
                        QByteArray *output,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        return ToolRun::run(runner,
                            {QStringLiteral("--program"), program, QStringLiteral("--project"),
                             QStringLiteral("Store"), QStringLiteral("--today"), today},
                            output, env);
    }
};

QTEST_MAIN(tst_NightlyRun)
#include "tst_nightlyrun.moc"
