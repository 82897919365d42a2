// Saves pictures of the manager's window with its users table filled and with its activity
// log, as "window-users.png" and "window-log.png" in the output folder:
//
//   zido-view-screenshots <output folder>
//
// It makes a throwaway program folder with one project ("Demo", the test fixture's small
// structure), lets the window start its server, logs three stand-in clients in over DTLS on
// loopback, disconnects one of them (so the log shows logins and a removal) and grabs the
// window on the "Users" and "Log" tabs. Run it under a display server (xvfb-run).

#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "resources/resources.h"
#include "server/dbmanager.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/projectfixture.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {
bool grabTo(MainWindow &window, int tab, const QString &path)
{
    window.findChild<QTabWidget *>(QStringLiteral("tabWidget_Lists"))->setCurrentIndex(tab);
    DtlsTestClient::waitFor([] { return false; }, 400); // laid out and painted
    const bool saved = window.grab().save(path, "PNG");
    std::printf("view screenshots: %s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    zidoInitResources();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2 || !QDir().mkpath(args.at(1))) {
        std::fprintf(stderr, "usage: zido-view-screenshots <output folder>\n");
        return 2;
    }
    const QDir out(args.at(1));

    QTemporaryDir program;
    if (!program.isValid())
        return 1;
    Paths::setProgramDir(program.path());
    qputenv("XDG_CONFIG_HOME", program.filePath(QStringLiteral("config")).toLocal8Bit());
    SQLiteCipherDriver::registerDriver();
    KeepAwake::setPreventSleep(false);
    {
        QSettings ini(program.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
    }
    QDir(program.path()).mkdir(QStringLiteral("Project"));
    const QString root = program.filePath(QStringLiteral("Project"));
    ProjectFixture::write(root, QStringLiteral("Demo"));

    auto translator = std::make_unique<Translator>(QStringLiteral("en"));
    translator->setupLanguages();
    auto useful = std::make_unique<usefulFunctions>();

    int code = 0;
    {
        MainWindow window;
        window.resize(1000, 700);
        window.projectsDir = root;
        window.freeSpace = [](const QString &) { return qint64(1000000000); };
        window.show();
        window.loadBases(true);
        if (!DtlsTestClient::waitFor([&] { return window.servers.contains("Demo"); }, 20000)) {
            std::fprintf(stderr, "view screenshots: the project did not load\n");
            return 1;
        }
        DBManager *server = window.servers.value(QStringLiteral("Demo"));
        quint16 port = 0;
        DtlsTestClient::waitFor(
            [&] {
                QMetaObject::invokeMethod(
                    server, [&] { port = server->datagramPort(); }, Qt::BlockingQueuedConnection);
                return port != 0;
            },
            5000);
        QMetaObject::invokeMethod(
            server, [server] { server->setUsersOid(-1); }, Qt::BlockingQueuedConnection);

        DtlsTestClient clients[3];
        const char *computers[] = {"OFFICE-1", "OFFICE-2", "LAPTOP-7"};
        for (int i = 0; i < 3; ++i) {
            ClientSession::Answer answer;
            if (!clients[i].connectAndWait(port) ||
                !clients[i].login(ClientSession::loginRequest(QString::fromLatin1(computers[i]),
                                                              QString(), QStringLiteral("6.0.6"),
                                                              QString::fromLatin1(computers[i]),
                                                              i == 2 ? 4 : 1),
                                  answer)) {
                std::fprintf(stderr, "view screenshots: a client could not log in\n");
                return 1;
            }
        }
        QTableWidget *users = window.findChild<QTableWidget *>(QStringLiteral("tbl_Users"));
        DtlsTestClient::waitFor([&] { return users->rowCount() == 3; }, 5000);
        if (!grabTo(window, 1, out.filePath(QStringLiteral("window-users.png"))))
            code = 1;

        QMetaObject::invokeMethod(server, "cleanLANClients",
                                  Q_ARG(QList<quint8>, {clients[2].clientId}), Q_ARG(bool, true));
        DtlsTestClient::waitFor([&] { return users->rowCount() == 2; }, 5000);
        QMetaObject::invokeMethod(&window, "refreshLog");
        QTableWidget *log = window.findChild<QTableWidget *>(QStringLiteral("tbl_Log"));
        DtlsTestClient::waitFor([&] { return log->rowCount() > 0; }, 5000);
        if (!grabTo(window, 2, out.filePath(QStringLiteral("window-log.png"))))
            code = 1;
        for (auto &c : clients)
            c.close();
        window.shutdown();
    }
    Paths::setProgramDir(QString());
    return code;
}
