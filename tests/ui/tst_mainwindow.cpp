#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "ui/mainwindow.h"
#include "ui/midnighttimer.h"

#include "core/projectsettings.h"
#include "ui/lineediticon.h"
#include "ui/paintdelegate.h"
#include "ui/zidostyle.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

// Catches the URLs the window asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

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

    void writeLanguage(const QString &language)
    {
        QSettings ini(program->path() + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Lg"), language);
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
        QVERIFY(w.findChild<QWidget *>(QStringLiteral("splitter")));
        QCOMPARE(w.windowTitle(), QStringLiteral("Zido manager 6.0.6"));
        // Under the application style sheet lies the program's own style.
        qApp->setStyleSheet(QString());
        QVERIFY(dynamic_cast<ZidoStyle *>(QApplication::style()));
        QVERIFY(!w.findChild<QAction *>(QStringLiteral("actionEmailAccounts"))->isEnabled());
        QVERIFY(qobject_cast<PaintDelegate *>(
            w.findChild<QTableWidget *>(QStringLiteral("tbl_Log"))->itemDelegate()));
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
        w.hasNetworkAddress = [] { return true; };
        w.show();
        w.initWindow();
        QCOMPARE(w.projectsDir, QDir(program->path() + QStringLiteral("/Project")).absolutePath());
        QVERIFY(QFileInfo(w.projectsDir).isDir());
    }

    // The folder button opens the program folder (above the projects folder) as a local file
    // URL, whatever characters its path holds.
    void explorerOpensTheProgramFolder()
    {
        const QString folder = program->path() + QStringLiteral("/my #1 folder?");
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/Project")));
        MainWindow w;
        w.projectsDir = folder + QStringLiteral("/Project");
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        QVERIFY(QMetaObject::invokeMethod(&w, "btnExplorerClicked"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls.size(), 1);
        const QUrl url = catcher.urls.first();
        QCOMPARE(url.toLocalFile(), QDir(folder).absolutePath());
        QCOMPARE(url, QUrl::fromLocalFile(QDir(folder).absolutePath()));
        QVERIFY2(!url.toString().startsWith(QLatin1String("file:////")),
                 qPrintable(url.toString()));
        QVERIFY(url.fragment().isEmpty() && url.query().isEmpty());
    }

    // A machine without any network address: the error, and nothing is started.
    void initWindowWithoutNetworkStartsNothing()
    {
        MainWindow w;
        w.hasNetworkAddress = [] { return false; };
        w.show();
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Cannot retrieve network configuration data\\.\n"
                                                "Probably computer name contains inconsistent "
                                                "symbols\\.$"));
        w.initWindow();
        QVERIFY(w.projectsDir.isEmpty());
        QVERIFY(!w.fileServer);
        QVERIFY(!QFileInfo::exists(program->path() + QStringLiteral("/Project")));
    }

    void formTextsAreTranslated()
    {
        writeLanguage(QStringLiteral("ru"));
        Translator translator(QStringLiteral("ru"));
        translator.setupLanguages();
        MainWindow w;
        auto *projects = w.findChild<QTableWidget *>(QStringLiteral("tbl_Projects"));
        const QString host = Translator::tr(QStringLiteral("Host server"));
        QVERIFY(host != QLatin1String("Host server"));
        QCOMPARE(projects->horizontalHeaderItem(1)->text(), host.left(1));
        QCOMPARE(projects->horizontalHeaderItem(1)->toolTip(), host);
        QCOMPARE(projects->horizontalHeaderItem(0)->toolTip(),
                 Translator::tr(QStringLiteral("Database")));
        QVERIFY(projects->horizontalHeaderItem(4)->text().isEmpty());
        auto *lists = w.findChild<QTabWidget *>(QStringLiteral("tabWidget_Lists"));
        QCOMPARE(lists->tabText(0), Translator::tr(QStringLiteral("Monitor")));
        QCOMPARE(w.findChild<QMenu *>(QStringLiteral("menuControl"))->title(),
                 Translator::tr(QStringLiteral("Control")));
        auto *users = w.findChild<QTableWidget *>(QStringLiteral("tbl_Users"));
        QCOMPARE(users->horizontalHeaderItem(0)->text(), QStringLiteral("I"));
        QCOMPARE(users->horizontalHeaderItem(0)->toolTip(),
                 Translator::tr(QStringLiteral("Internet client")));
    }

    // Ctrl+Alt+I shows and hides the hidden columns; other modifiers, and other tables, do
    // nothing. The key still reaches the table.
    void hiddenColumnsKey()
    {
        MainWindow w;
        w.hasNetworkAddress = [] { return true; };
        w.show();
        w.initWindow();
        auto *users = w.findChild<QTableWidget *>(QStringLiteral("tbl_Users"));
        auto *log = w.findChild<QTableWidget *>(QStringLiteral("tbl_Log"));
        auto *monitor = w.findChild<QTableWidget *>(QStringLiteral("tbl_Monitor"));
        auto *projects = w.findChild<QTableWidget *>(QStringLiteral("tbl_Projects"));
        QVERIFY(users->isColumnHidden(6));
        QVERIFY(log->isColumnHidden(8) && log->isColumnHidden(9));
        QVERIFY(monitor->isColumnHidden(1));
        QTest::keyClick(users, Qt::Key_I,
                        Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
        QVERIFY(users->isColumnHidden(6));
        QTest::keyClick(users, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!users->isColumnHidden(6));
        QTest::keyClick(users, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(users->isColumnHidden(6));
        QTest::keyClick(log, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!log->isColumnHidden(8) && !log->isColumnHidden(9));
        QTest::keyClick(monitor, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!monitor->isColumnHidden(1));
        const int hidden = [projects] {
            int n = 0;
            for (int c = 0; c < projects->columnCount(); ++c)
                n += projects->isColumnHidden(c);
            return n;
        }();
        QTest::keyClick(projects, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        int after = 0;
        for (int c = 0; c < projects->columnCount(); ++c)
            after += projects->isColumnHidden(c);
        QCOMPARE(after, hidden);
    }

    void storageByName()
    {
        MainWindow w;
        fileStorage disk;
        disk.name = QStringLiteral("Disk");
        disk.type = 2;
        w.settings.storages = {disk};
        QCOMPARE(w.storageByName(QStringLiteral("Disk")).type, 2);
        for (const QString &name : {QString(), QStringLiteral("Gone")}) {
            const fileStorage none = w.storageByName(name);
            QCOMPARE(none.type, 1);
            QCOMPARE(none.ftpPort, quint16(21));
            QVERIFY(none.name.isEmpty() && none.login.isEmpty() && none.dir.isEmpty());
        }
    }

    // A missing project folder is no folder at all (not the projects folder itself).
    void projectDirOfAMissingProject()
    {
        MainWindow w;
        w.projectsDir = program->path();
        QVERIFY(!w.projectDir(QStringLiteral("Nope"), false));
        QVERIFY(!w.projectDir(QStringLiteral(".."), true));
        QVERIFY(!w.projectDir(QStringLiteral("a/b"), true));
        const std::optional<QDir> made = w.projectDir(QStringLiteral("New"), true);
        QVERIFY(made);
        QCOMPARE(made->absolutePath(),
                 QDir(program->path() + QStringLiteral("/New")).absolutePath());
        QVERIFY(w.projectDir(QStringLiteral("New"), false));
        // Reading the properties of a missing project gives the defaults and writes nothing.
        const dbOwn d = w.readProperties(QStringLiteral("Nope"));
        QCOMPARE(d.type, 0);
        QCOMPARE(d.name, QStringLiteral("Nope"));
        QVERIFY(!QFile::exists(program->path() + QStringLiteral("/Zodi6_0.ini")) ||
                !QSettings(program->path() + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat)
                     .childGroups()
                     .contains(QStringLiteral("Properties")));
    }

    void readProperties_data()
    {
        QTest::addColumn<QVariant>("inactivity");
        QTest::addColumn<int>("minutes");
        QTest::newRow("0") << QVariant(QStringLiteral("0")) << 1;
        QTest::newRow("721") << QVariant(QStringLiteral("721")) << 720;
        QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << 1;
        QTest::newRow("15") << QVariant(15) << 15;
        QTest::newRow("missing") << QVariant() << 60;
    }

    void readProperties()
    {
        QFETCH(QVariant, inactivity);
        QFETCH(int, minutes);
        QDir(program->path()).mkpath(QStringLiteral("P"));
        {
            QSettings ini(program->path() + QStringLiteral("/P/Zodi6_0.ini"), QSettings::IniFormat);
            ini.beginGroup(QStringLiteral("Properties"));
            ini.setValue(QStringLiteral("Type"), 2);
            if (inactivity.isValid())
                ini.setValue(QStringLiteral("Inactivity"), inactivity);
        }
        MainWindow w;
        w.projectsDir = program->path();
        const dbOwn d = w.readProperties(QStringLiteral("P"));
        QCOMPARE(int(d.inactivity), minutes);
        QCOMPARE(d.type, 2);
        QVERIFY(d.chat);
        QCOMPARE(d.usersObjId, -1);
        QCOMPARE(d.pageSize, 500);
        QVERIFY(d.storageName.isEmpty());
        QCOMPARE(d.port, 0);
    }

    // A save writes the group (the password protected, never in clear), keeps the project's
    // number and shows the new values.
    void saveProperties()
    {
        QDir(program->path()).mkpath(QStringLiteral("Project/P"));
        {
            QSettings ini(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/Type"), 2);
        }
        MainWindow w;
        w.projectsDir = program->path() + QStringLiteral("/Project");
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.hasNetworkAddress = [] { return true; };
        w.loadBases(false);
        QCOMPARE(w.selectedProject, QStringLiteral("P"));
        QCOMPARE(w.projectProps.value(QStringLiteral("P")).number, quint8(1));
        dbOwn d;
        d.name = QStringLiteral("P");
        d.inactivity = 42;
        d.usersObjId = 3;
        d.usersObjName = QStringLiteral("Staff");
        d.login = QStringLiteral("admin");
        d.password = QStringLiteral("s3cret-pass");
        d.chat = false;
        d.storageName = QStringLiteral("Cloud");
        d.port = 4000;
        QVERIFY(QMetaObject::invokeMethod(&w, "saveBaseProperties", Q_ARG(dbOwn, d)));
        QFile file(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains("s3cret-pass"));
        const dbOwn back = w.readProperties(QStringLiteral("P"));
        QCOMPARE(back.password, d.password);
        QCOMPARE(int(back.inactivity), 42);
        QCOMPARE(back.usersObjId, 3);
        QCOMPARE(back.storageName, QStringLiteral("Cloud"));
        QCOMPARE(back.port, 4000);
        QVERIFY(!back.chat);
        QCOMPARE(back.type, 2); // left alone
        QCOMPARE(w.projectProps.value(QStringLiteral("P")).number, quint8(1));
        QCOMPARE(w.findChild<QLineEdit *>(QStringLiteral("lineIdleTimeout"))->text(),
                 QStringLiteral("42"));
        QCOMPARE(w.storageField()->text(), QStringLiteral("Cloud"));
    }

    // Settings and About of the Tools menu and the Edit button open their dialogs; a save from
    // the properties dialog reaches the project's file (password protected) and the panel.
    void dialogOpeners()
    {
        writeLanguage(QStringLiteral("en"));
        QDir(program->path()).mkpath(QStringLiteral("Project/P"));
        {
            QSettings ini(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/Type"), 2);
        }
        MainWindow w;
        w.projectsDir = program->path() + QStringLiteral("/Project");
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.hasNetworkAddress = [] { return true; };
        w.loadBases(false);
        QCOMPARE(w.selectedProject, QStringLiteral("P"));

        // Runs the opener and closes the modal dialog it shows (edit may fill it first);
        // gives the dialog's object name, empty when none opened.
        auto open = [](const std::function<void()> &opener,
                       const std::function<void(QWidget *)> &edit = {}) {
            QString name;
            // Polls: the dialog's own size restore runs pending events before it is shown.
            QTimer poll;
            poll.setInterval(10);
            QObject::connect(&poll, &QTimer::timeout, [&] {
                QWidget *dialog = QApplication::activeModalWidget();
                if (!dialog || !dialog->isVisible())
                    return;
                poll.stop();
                name = dialog->objectName();
                if (edit)
                    edit(dialog);
                else
                    QMetaObject::invokeMethod(dialog, "reject");
            });
            poll.start();
            opener();
            return name;
        };
        QCOMPARE(open([&] { QMetaObject::invokeMethod(&w, "openSettings"); }),
                 QStringLiteral("modalOptions"));
        QCOMPARE(open([&] { QMetaObject::invokeMethod(&w, "openAbout"); }),
                 QStringLiteral("modalAbout"));
        const QString edited = open(
            [&] { QMetaObject::invokeMethod(&w, "btnEditClicked"); },
            [](QWidget *dialog) {
                dialog->findChild<QLineEdit *>(QStringLiteral("editLogin"))
                    ->setText(QStringLiteral(" op "));
                dialog->findChild<QLineEdit *>(QStringLiteral("editPass"))
                    ->setText(QStringLiteral("pw-secret-1"));
                dialog->findChild<QSpinBox *>(QStringLiteral("spinClientInactivity"))->setValue(33);
                QMetaObject::invokeMethod(dialog, "save");
            });
        QCOMPARE(edited, QStringLiteral("modalBaseProperties"));
        QFile file(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains("pw-secret-1"));
        const dbOwn back = w.readProperties(QStringLiteral("P"));
        QCOMPARE(back.login, QStringLiteral("op"));
        QCOMPARE(back.password, QStringLiteral("pw-secret-1"));
        QCOMPARE(int(back.inactivity), 33);
        QCOMPARE(w.findChild<QLineEdit *>(QStringLiteral("lineIdleTimeout"))->text(),
                 QStringLiteral("33"));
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
        QCOMPARE(MidnightTimer::firstIntervalSeconds(now), seconds);
    }
};

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
