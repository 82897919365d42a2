#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class tst_MainWindow : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> program;
    QTemporaryDir config;

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit()); }

    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        QVERIFY(program->isValid());
        Paths::setProgramDir(program->path());
    }

    void cleanup()
    {
        Paths::setProgramDir(QString());
        qApp->setStyleSheet(QString());
    }

    void constructionLoadsTheSettings()
    {
        {
            QSettings ini(program->path() + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
            ini.setValue(QStringLiteral("Color"), QStringLiteral("#b0c4de"));
        }
        Translator translator(QStringLiteral("ru"));
        translator.setupLanguages();
        usefulFunctions uf;
        KeepAwake::setPreventSleep(false);
        MainWindow w;
        QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(w.settings.language, QStringLiteral("en"));
        QCOMPARE(translator.currentLanguage(), QStringLiteral("en"));
        QVERIFY(!uf.styleSheet.isEmpty());
        QCOMPARE(qApp->styleSheet(), uf.styleSheet);
        QVERIFY(uf.styleSheet.contains(QLatin1String("_#d7e1ee_#d7e1ee {}")));
        QVERIFY(KeepAwake::preventSleep());
        QVERIFY(w.findChild<QWidget *>(QStringLiteral("workWidget")));
        QVERIFY(!w.dateFormat.isEmpty());
        QCOMPARE(w.dateTimeFormat, w.dateFormat + QStringLiteral(" hh:mm"));
        QVERIFY(w.dateFormat.contains(QLatin1String("yyyy"), Qt::CaseInsensitive));
        QVERIFY(!w.isVisible()); // the entry point shows it
    }

    void firstStartWritesTheLanguage()
    {
        MainWindow w;
        QSettings ini(program->path() + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("Lg")).toString(), QStringLiteral("ru"));
    }

    void initWindowMakesTheProjectsFolder()
    {
        MainWindow w;
        w.show();
        w.initWindow();
        QCOMPARE(w.projectsDir, QDir(program->path() + QStringLiteral("/Project")).absolutePath());
        QVERIFY(QFileInfo(w.projectsDir).isDir());
    }

    void midnightInterval_data()
    {
        QTest::addColumn<QTime>("now");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("midnight") << QTime(0, 0) << qint64(86340 + 60);
        QTest::newRow("one minute before 23:59") << QTime(23, 58) << qint64(120);
        QTest::newRow("at 23:59") << QTime(23, 59) << qint64(60);
        QTest::newRow("after 23:59") << QTime(23, 59, 30) << qint64(30);
    }

    void midnightInterval()
    {
        QFETCH(QTime, now);
        QFETCH(qint64, seconds);
        QCOMPARE(MainWindow::midnightIntervalSeconds(now), seconds);
    }
};

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
