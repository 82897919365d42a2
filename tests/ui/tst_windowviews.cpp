// The window's users tab with two real project servers in their threads and stand-in clients
// over DTLS: the table follows the servers' snapshots, a message typed in the dialog reaches the
// chosen client, and a disconnect asked for one project drops only its clients even when the
// selection moves to the other project within the delay. Refresh shows the project of the
// first row in every panel.

#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "server/dbmanager.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/projectfixture.h"
#include "tests/support/windowfixture.h"
#include "ui/clientnotices.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

class tst_WindowViews : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    QTemporaryDir program;
    QString root; // the projects folder
    std::unique_ptr<Translator> translator;
    std::unique_ptr<usefulFunctions> uf;

    template<typename T> static T *child(MainWindow &w, const char *name)
    {
        return w.findChild<T *>(QString::fromLatin1(name));
    }

    static quint16 portOf(DBManager *server)
    {
        quint16 port = 0;
        DtlsTestClient::waitFor(
            [&] {
                inServerThread(server, [&] { port = server->datagramPort(); });
                return port != 0;
            },
            10000);
        inServerThread(server, [server] { server->setUsersOid(-1); });
        return port;
    }

    // Starts every project of the projects folder in the window, with room on the disk, and
    // returns once `count` servers run.
    static void startProjects(MainWindow &w, const QString &projects, int count)
    {
        w.projectsDir = projects;
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.setStartInterval(50);
        w.loadBases(true);
        QTRY_COMPARE_WITH_TIMEOUT(w.servers.size(), count, 20000);
    }

    static QList<QByteArray> notices(const DtlsTestClient &c)
    {
        QList<QByteArray> list;
        for (const auto &a : c.answers)
            if (a.code == 3 && a.clientPN == 0)
                list << a.payload;
        return list;
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        Paths::setProgramDir(program.path());
        QVERIFY(writeWindowProgramDir(program.path(), &root));
        SQLiteCipherDriver::registerDriver();
        KeepAwake::setPreventSleep(false);
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        uf = std::make_unique<usefulFunctions>();
    }

    void usersOfTwoProjects()
    {
        ProjectFixture::write(root, QStringLiteral("A"));
        ProjectFixture::write(root, QStringLiteral("B"));
        MainWindow w;
        startProjects(w, root, 2);
        if (QTest::currentTestFailed())
            return;
        const quint16 portA = portOf(w.servers.value(QStringLiteral("A")));
        const quint16 portB = portOf(w.servers.value(QStringLiteral("B")));
        QVERIFY(portA && portB);

        QTableWidget *users = child<QTableWidget>(w, "tbl_Users");
        QTabWidget *lists = child<QTabWidget>(w, "tabWidget_Lists");
        QCOMPARE(w.selectedProject, QStringLiteral("A"));
        QCOMPARE(lists->tabText(1), QStringLiteral("Users"));
        QVERIFY(!child<QToolButton>(w, "btn_MessageToAll")->isEnabled());

        DtlsTestClient a1, a2, b1;
        QVERIFY(a1.connectAndLogIn(portA, QStringLiteral("A-1"), QString(), QStringLiteral("A-1")));
        QVERIFY(a2.connectAndLogIn(portA, QStringLiteral("A-2"), QString(), QStringLiteral("A-2")));
        QVERIFY(b1.connectAndLogIn(portB, QStringLiteral("B-1"), QString(), QStringLiteral("B-1")));
        QTRY_COMPARE_WITH_TIMEOUT(users->rowCount(), 2, 5000);
        QCOMPARE(lists->tabText(1), QStringLiteral("Users (2)"));
        QVERIFY(child<QToolButton>(w, "btn_DisconnectAll")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(w.serverState(QStringLiteral("B")).clients, 1, 5000);

        // The message dialog for the selected row: the typed text reaches that client only.
        int row = -1;
        for (int r = 0; r < users->rowCount(); ++r)
            if (users->item(r, 0)->data(Qt::UserRole).toInt() == a2.clientId)
                row = r;
        QVERIFY(row >= 0);
        users->selectRow(row);
        bool typed = false;
        auto typeInDialog = [&typed](const QString &text) {
            typed = false;
            QTimer::singleShot(0, [&typed, text] {
                QWidget *dialog = QApplication::activeModalWidget();
                if (!dialog)
                    return;
                dialog->findChild<QPlainTextEdit *>(QStringLiteral("editMessage"))
                    ->setPlainText(text);
                dialog->findChild<QToolButton *>(QStringLiteral("ctrl_Ok"))->click();
                typed = true;
            });
        };
        typeInDialog(QStringLiteral("Hello"));
        w.userSendMessage(false);
        QVERIFY(typed);
        QVERIFY(DtlsTestClient::waitFor([&] { return notices(a2).size() == 1; }, 3000));
        QCOMPARE(notices(a2).first(), QByteArray("17||;Hello"));
        QVERIFY(notices(a1).isEmpty());

        // "Message to all": every client of A, none of B.
        typeInDialog(QStringLiteral("All"));
        w.messageToAll();
        QVERIFY(typed);
        QVERIFY(DtlsTestClient::waitFor(
            [&] { return notices(a1).size() == 1 && notices(a2).size() == 2; }, 3000));
        QCOMPARE(notices(a1).first(), QByteArray("17||;All"));
        QVERIFY(notices(b1).isEmpty());

        // Disconnect all of A, then B is selected within the delay: A's clients go, B's stays
        // (it holds the same id as one of A's).
        QCOMPARE(b1.clientId, a1.clientId);
        w.clientNotices()->cleanDelayMs = 200;
        w.sendMessageReally({{a1.clientId, false}, {a2.clientId, false}}, QStringLiteral("Bye"),
                            true);
        QTableWidget *projects = child<QTableWidget>(w, "tbl_Projects");
        projects->selectRow(1);
        // What the table's selection signal runs once the menus are connected (start-up).
        QMetaObject::invokeMethod(&w, "basesSelectionChanged");
        QCOMPARE(w.selectedProject, QStringLiteral("B"));
        QTRY_COMPARE_WITH_TIMEOUT(w.serverState(QStringLiteral("A")).clients, 0, 5000);
        QCOMPARE(w.clientNotices()->pendingCleans(), 0);
        QVERIFY(DtlsTestClient::waitFor([&] { return notices(a1).size() == 2; }, 3000));
        QCOMPARE(notices(a1).last(), QByteArray("16||;Bye"));
        QVERIFY(notices(b1).isEmpty());
        QCOMPARE(w.serverState(QStringLiteral("B")).clients, 1);
        QCOMPARE(users->rowCount(), 1);
        QCOMPARE(lists->tabText(1), QStringLiteral("Users (1)"));

        // Stopping A while B is shown leaves B's table as it is.
        w.stopDatabase(QStringLiteral("A"));
        QCOMPARE(users->rowCount(), 1);
        for (DtlsTestClient *c : {&a1, &a2, &b1})
            c->close();
        w.shutdown();
    }

    // Refresh selects the first row with the table's signals blocked: the detail panel, the
    // monitor and the users tab all follow it, and all are empty once no row is left.
    void refreshShowsTheFirstRowEverywhere()
    {
        // A program folder of its own: its projects folder holds only what this test writes.
        QTemporaryDir ownProgram;
        QString demoRoot;
        Paths::setProgramDir(ownProgram.path());
        const auto restore = qScopeGuard([this] { Paths::setProgramDir(program.path()); });
        QVERIFY(writeWindowProgramDir(ownProgram.path(), &demoRoot));
        ProjectFixture::write(demoRoot, QStringLiteral("Demo"));
        MainWindow w;
        startProjects(w, demoRoot, 1);
        if (QTest::currentTestFailed())
            return;
        const quint16 port = portOf(w.servers.value(QStringLiteral("Demo")));
        QVERIFY(port);

        QTableWidget *projectsTable = child<QTableWidget>(w, "tbl_Projects");
        QTableWidget *users = child<QTableWidget>(w, "tbl_Users");
        QTableWidget *monitor = child<QTableWidget>(w, "tbl_Monitor");
        QTabWidget *lists = child<QTabWidget>(w, "tabWidget_Lists");
        auto *name = child<QLineEdit>(w, "lineName");
        auto *messageToAll = child<QToolButton>(w, "btn_MessageToAll");
        DtlsTestClient client;
        QVERIFY(
            client.connectAndLogIn(port, QStringLiteral("D-1"), QString(), QStringLiteral("D-1")));
        QTRY_COMPARE_WITH_TIMEOUT(users->rowCount(), 1, 5000);
        QCOMPARE(lists->tabText(1), QStringLiteral("Users (1)"));
        QVERIFY(messageToAll->isEnabled());
        QVERIFY(monitor->rowCount() > 0);
        QCOMPARE(name->text(), QStringLiteral("Demo"));

        // A second project sorts first: after Refresh every panel shows it.
        ProjectFixture::write(demoRoot, QStringLiteral("Alpha"));
        QVERIFY(QMetaObject::invokeMethod(&w, "btnRefreshClicked"));
        QCOMPARE(projectsTable->rowCount(), 2);
        QCOMPARE(w.selectedProject, QStringLiteral("Alpha"));
        QCOMPARE(projectsTable->selectedItems().first()->row(), 0);
        QCOMPARE(name->text(), QStringLiteral("Alpha"));
        QCOMPARE(monitor->rowCount(), w.monitorLists.value(QStringLiteral("Alpha")).size());
        QCOMPARE(users->rowCount(), 0);
        QCOMPARE(lists->tabText(1), QStringLiteral("Users"));
        QVERIFY(!messageToAll->isEnabled());

        // Back on Demo, its client and records are there again.
        projectsTable->selectRow(1);
        QVERIFY(QMetaObject::invokeMethod(&w, "basesSelectionChanged"));
        QCOMPARE(users->rowCount(), 1);
        QCOMPARE(lists->tabText(1), QStringLiteral("Users (1)"));
        QCOMPARE(monitor->rowCount(), w.monitorLists.value(QStringLiteral("Demo")).size());

        // Neither folder is a project any more: the served Demo alone keeps its row, marked,
        // and every panel shows it with its client.
        for (const QString &folder : {QStringLiteral("Alpha"), QStringLiteral("Demo")}) {
            QSettings ini(QDir(demoRoot).filePath(folder + QStringLiteral("/Zodi6_0.ini")),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/Type"), 1);
        }
        QVERIFY(QMetaObject::invokeMethod(&w, "btnRefreshClicked"));
        QCOMPARE(projectsTable->rowCount(), 1);
        QCOMPARE(projectsTable->item(0, 3)->text(), QStringLiteral("Demo (folder gone)"));
        QCOMPARE(w.selectedProject, QStringLiteral("Demo"));
        QCOMPARE(name->text(), QStringLiteral("Demo"));
        QCOMPARE(users->rowCount(), 1);
        QCOMPARE(monitor->rowCount(), w.monitorLists.value(QStringLiteral("Demo")).size());

        // Stopped, it leaves the table at the next Refresh: no row, nothing shown.
        w.stopDatabase(QStringLiteral("Demo"));
        QVERIFY(QMetaObject::invokeMethod(&w, "btnRefreshClicked"));
        QCOMPARE(projectsTable->rowCount(), 0);
        QVERIFY(w.selectedProject.isEmpty());
        QVERIFY(name->text().isEmpty());
        QCOMPARE(monitor->rowCount(), 0);
        QCOMPARE(users->rowCount(), 0);
        QCOMPARE(lists->tabText(1), QStringLiteral("Users"));
        QVERIFY(!messageToAll->isEnabled());
        client.close();
        w.shutdown();
    }
};

QTEST_MAIN(tst_WindowViews)
#include "tst_windowviews.moc"
