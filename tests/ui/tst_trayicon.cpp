// The tray icon and the window's visibility: closing with and without running servers, with and
// without a desktop tray, the balloon once per run, double and single clicks, the tool tip and
// the tray menu; the window counts a server that is still loading as running.

#include "core/constants.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/projectfixture.h"
#include "tests/support/windowfixture.h"
#include "ui/mainwindow.h"
#include "ui/trayicon.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class tst_TrayIcon : public QObject
{
    Q_OBJECT
    std::unique_ptr<Translator> translator;

    // A new QCloseEvent starts out accepted, so a false result means that handleClose refused the
    // close.
    static void closeWith(TrayIcon &tray, bool running, bool *accepted)
    {
        QCloseEvent event;
        tray.handleClose(&event, running);
        *accepted = event.isAccepted();
    }

private slots:
    void initTestCase()
    {
        // The tests compare English texts, so the language is fixed before the first of them, and
        // the translator is kept in a member for the whole run.
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
    }

    void toolTipAndMenu()
    {
        QWidget window;
        TrayIcon tray(&window);
        QCOMPARE(tray.icon()->toolTip(),
                 Const::programTitle() + QStringLiteral("\nServer projects management"));
        QCOMPARE(tray.icon()->contextMenu(), tray.menu());
        QStringList texts;
        for (QAction *a : tray.menu()->actions())
            texts << a->text();
        QCOMPARE(texts, QStringList({"Open", "Stop all", "Launch all", "Exit"}));
        // Ties the action to its place: the fourth entry, "Exit", must be the very object
        // exitAction() returns.
        QCOMPARE(tray.menu()->actions().at(3), tray.exitAction());
        // "Open" shows a hidden window.
        window.hide();
        tray.openAction()->trigger();
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
    }

    void closing_data()
    {
        // running and trayAvailable are the inputs, the rest is the outcome. hidden and minimised
        // are compared only when the close was refused.
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("minimised");
        QTest::addColumn<int>("balloons");
        QTest::newRow("no server: the program ends")
            << false << true << true << false << false << 0;
        // The window is both minimised and hidden, so the two flags are checked separately.
        QTest::newRow("server, tray: hidden with one balloon")
            << true << true << false << true << true << 1;
        // With no tray icon to bring it back, a hidden window could not be reached, so it is only
        // minimised and no balloon is given.
        QTest::newRow("server, no tray: minimised, reachable")
            << true << false << false << false << true << 0;
    }
    void closing()
    {
        QFETCH(bool, running);
        QFETCH(bool, trayAvailable);
        QFETCH(bool, accepted);
        QFETCH(bool, hidden);
        QFETCH(bool, minimised);
        QFETCH(int, balloons);
        QWidget window;
        // Starting maximised lets the test see that a refused close also clears the maximised
        // flag.
        window.setWindowState(Qt::WindowMaximized);
        window.show();
        TrayIcon tray(&window);
        // Replaces the query for a system tray, so the outcome does not depend on the desktop the
        // test runs on.
        tray.trayAvailable = [trayAvailable] { return trayAvailable; };
        QSignalSpy balloon(&tray, &TrayIcon::balloonShown);
        bool wasAccepted = false;
        closeWith(tray, running, &wasAccepted);
        QCOMPARE(wasAccepted, accepted);
        if (!accepted) {
            QCOMPARE(window.isHidden(), hidden);
            QCOMPARE(window.isMinimized(), minimised);
            QVERIFY(!(window.windowState() & Qt::WindowMaximized));
        }
        QCOMPARE(balloon.size(), balloons);
        if (balloons) {
            // The second argument of the signal carries the balloon's text.
            QCOMPARE(balloon.first().at(1).toString(),
                     QStringLiteral("Manager is now in your system tray"));
            // Reopened and closed again: hidden again, no second balloon.
            tray.showApplication();
            QVERIFY(window.isVisible());
            closeWith(tray, running, &wasAccepted);
            QVERIFY(window.isHidden());
            // The spy has been counting since before the first close, so a size of 1 means the
            // second close added nothing.
            QCOMPARE(balloon.size(), 1);
            QVERIFY(!tray.balloonPending());
        }
    }

    void clicks()
    {
        QWidget window;
        window.show();
        TrayIcon tray(&window);
        // A single click, a middle click and the context request do nothing.
        for (auto reason :
             {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context})
            emit tray.icon()->activated(reason);
        // The clicks are made by emitting the icon's own signal, so no real tray is needed.
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        // Shown: a double click hides; hidden: it shows.
        emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(window.isHidden());
        emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(window.isVisible());
        // Minimised: it restores.
        window.showMinimized();
        QVERIFY(window.isMinimized());
        // A single click must not restore a minimised window either.
        emit tray.icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(window.isMinimized());
        emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
        // Qt counts a minimised window as visible, so this check alone would not prove that it was
        // restored; the next one does.
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
    }

    // The window: without servers a close ends it; a project still loading keeps it alive.
    void windowClose()
    {
        QTemporaryDir config;
        QTemporaryDir program;
        // The configuration folder is redirected before the window is built, which keeps the test
        // away from the user's own settings.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        Paths::setProgramDir(program.path());
        SQLiteCipherDriver::registerDriver();
        KeepAwake::setPreventSleep(false);
        usefulFunctions uf;
        QString root;
        // root receives the projects folder, in which project "A" is then written.
        QVERIFY(writeWindowProgramDir(program.path(), &root));
        ProjectFixture::write(root, QStringLiteral("A"));

        MainWindow w;
        w.projectsDir = root;
        // A fixed amount of free space, 1000000000 bytes, makes the launch independent of the disk
        // of the machine.
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.show();
        // close() returns true only if the close event was accepted, which is the case while no
        // server exists.
        QVERIFY(w.close());

        // Closing did not destroy the window object, so the same one is shown again for the second
        // half.
        w.show();
        w.loadBases(false);
        w.tray()->trayAvailable = [] { return true; };
        QSignalSpy balloon(w.tray(), &TrayIcon::balloonShown);
        w.launchDatabase(QStringLiteral("A"));
        // The case in between: hasServer already counts "A", though servers does not hold it yet.
        // The close must be refused on the strength of the former.
        QVERIFY(w.hasServer(QStringLiteral("A")));
        QVERIFY(!w.servers.contains(QStringLiteral("A"))); // still loading
        QVERIFY(!w.close());
        QVERIFY(w.isHidden());
        QCOMPARE(balloon.size(), 1);
        w.showApplication();
        QVERIFY(w.isVisible());
        // The window is shut down while both temporary folders still exist. They are declared
        // before it and are therefore removed after it is destroyed.
        w.shutdown();
        // The program folder is static state, so it must not go on naming a folder that is about
        // to be deleted.
        Paths::setProgramDir(QString());
    }
};

QTEST_MAIN(tst_TrayIcon)
#include "tst_trayicon.moc"
