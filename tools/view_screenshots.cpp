// Saves pictures of the manager's window serving the demo project: as it opens
// ("screenshot.png"), on its users table ("window-users.png") and on its activity log
// ("window-log.png"), the activity log with the calendar of its first date open
// ("calendar.png"), and those two tabs again with the projects pane dragged wider
// ("window-users-wide-pane.png", "window-log-wide-pane.png"), in the output folder:
//
//   zido-view-screenshots <output folder> [language]
//
// It copies the build's demo project (Project/Demo beside this program) into a throwaway
// program folder, starts a stand-in relay on 127.0.0.1 and 127.0.0.2 (the manager's default
// relay endpoints) and starts the window as the program does, at the size it opens with. Once
// the project is docked at the relay, the window is taken as it then stands, as a start shows
// it ("screenshot.png"). Then the demo user "clerk" logs in over DTLS and "admin" through the
// relay, each as the stand-in client program does (computer "standin"), and each lists a page
// of the customers; the other pictures show those sessions and the log rows they made.
// The clock starts at a fixed date and time (pictureTime) and runs from there, so the dates and
// times the pictures show are the same at every run. Run it under a display server
// (tools/screenshot_window.sh runs it under xvfb-run).

#include "core/clock.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/settingsedit.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "resources/resources.h"
#include "server/dbmanager.h"
#include "server/relayconnection.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tools/zidoclient/tcpsession.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QSettings>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {
const char project[] = "Demo";
// The width of the projects pane in the pictures "window-users-wide-pane.png" and
// "window-log-wide-pane.png".
const int widePane = 282;
// The local time the pictures are taken at.
const QDateTime pictureTime(QDate(2026, 12, 16), QTime(10, 30));

// Runs the program's clock from a fixed start at the pace of real time, in a thread of its own
// so that it runs on while the GUI thread waits.
class RunningClock
{
public:
    explicit RunningClock(const QDateTime &start)
    {
        Clock::setNow(start);
        ticker = std::thread([this] {
            auto last = std::chrono::steady_clock::now();
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const auto now = std::chrono::steady_clock::now();
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                if (ms > 0) {
                    Clock::advance(ms);
                    last += std::chrono::milliseconds(ms);
                }
            }
        });
    }
    ~RunningClock()
    {
        stop = true;
        ticker.join();
        Clock::reset();
    }

private:
    std::atomic<bool> stop{false};
    std::thread ticker;
};
// A list command (code 4) for the first page of the demo's customers.
const QByteArray customersPage = QByteArrayLiteral("2||;L||;t2||;2||.0||:2||.1||;||;10||,0||;");

bool copyFolder(const QString &from, const QString &to)
{
    const QDir source(from);
    if (!source.exists() || !QDir().mkpath(to))
        return false;
    for (const QString &file : source.entryList(QDir::Files))
        if (!QFile::copy(source.filePath(file), QDir(to).filePath(file)))
            return false;
    return true;
}

bool grabTo(QWidget &window, QTabWidget *tabs, int tab, const QString &path)
{
    if (tab >= 0)
        tabs->setCurrentIndex(tab);
    DtlsTestClient::waitFor([] { return false; }, 500); // laid out and painted
    const bool saved = window.grab().save(path, "PNG");
    std::printf("view screenshots: %s %s (%d x %d)\n", saved ? "saved" : "could not save",
                qPrintable(path), window.width(), window.height());
    return saved;
}

// The window with the calendar of edit open over it, as the screen shows the two.
bool grabCalendar(QWidget &window, QDateEdit *edit, const QString &path)
{
    QCalendarWidget *calendar = edit ? edit->calendarWidget() : nullptr;
    if (!calendar) {
        std::fprintf(stderr, "view screenshots: no date filter with a calendar\n");
        return false;
    }
    const QPoint arrow(edit->width() - 4, edit->height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, arrow, edit->mapToGlobal(arrow), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, arrow, edit->mapToGlobal(arrow), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(edit, &press);
    QApplication::sendEvent(edit, &release);
    DtlsTestClient::waitFor([&] { return calendar->isVisible(); }, 3000);
    if (!calendar->isVisible()) {
        std::fprintf(stderr, "view screenshots: the calendar did not open\n");
        return false;
    }
    DtlsTestClient::waitFor([] { return false; }, 500); // laid out and painted
    QWidget *popup = calendar->window();
    QPixmap picture = window.grab();
    {
        QPainter painter(&picture);
        painter.drawPixmap(popup->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)),
                           popup->grab());
    }
    popup->close();
    const bool saved = picture.save(path, "PNG");
    std::printf("view screenshots: %s %s (%d x %d, the calendar %d x %d)\n",
                saved ? "saved" : "could not save", qPrintable(path), window.width(),
                window.height(), popup->width(), popup->height());
    return saved;
}

int fail(const char *text)
{
    std::fprintf(stderr, "view screenshots: %s\n", text);
    return 1;
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    zidoInitResources();
    const QStringList args = QCoreApplication::arguments();
    if ((args.size() != 2 && args.size() != 3) || !QDir().mkpath(args.at(1))) {
        std::fprintf(stderr, "usage: zido-view-screenshots <output folder> [language]\n");
        return 2;
    }
    const QDir out(args.at(1));
    const QString language = args.size() == 3 ? args.at(2) : QStringLiteral("en");
    const QString suffix =
        language == QLatin1String("en") ? QString() : QLatin1Char('-') + language;
    const QString demo = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("Project/") + QLatin1String(project));

    QTemporaryDir program;
    if (!program.isValid())
        return 1;
    const QString projects = program.filePath(QStringLiteral("Project"));
    if (!copyFolder(demo, QDir(projects).filePath(QLatin1String(project))))
        return fail("no demo project beside this program (build the target demo_project)");
    Paths::setProgramDir(program.path());
    qputenv("XDG_CONFIG_HOME", program.filePath(QStringLiteral("config")).toLocal8Bit());
    SQLiteCipherDriver::registerDriver();
    KeepAwake::setPreventSleep(false);
    RunningClock clock(pictureTime);

    StandInRelay relay;
    if (!relay.listenDtls({QHostAddress(QStringLiteral("127.0.0.1")),
                           QHostAddress(QStringLiteral("127.0.0.2"))}) ||
        !relay.listenClients(QHostAddress(QStringLiteral("127.0.0.1"))))
        return fail("the stand-in relay cannot listen on loopback");
    QString why;
    if (!SettingsEdit::write(
            program.filePath(QStringLiteral("Zodi6_0.ini")),
            {{QStringLiteral("Lg"), language}, {QStringLiteral("udp"), relay.dtlsPort()}}, &why))
        return fail(qPrintable(why));

    auto translator = std::make_unique<Translator>(Settings::folderLanguage());
    translator->setupLanguages();
    auto useful = std::make_unique<usefulFunctions>();

    int code = 0;
    {
        // As the program's entry point starts it.
        MainWindow window;
        window.show();
        window.initWindow();
        DBManager *server = nullptr;
        if (!DtlsTestClient::waitFor(
                [&] { return (server = window.servers.value(QLatin1String(project))) != nullptr; },
                30000))
            return fail("the demo project did not load");
        quint16 port = 0;
        int status = 0;
        DtlsTestClient::waitFor(
            [&] {
                QMetaObject::invokeMethod(
                    server,
                    [&] {
                        port = server->datagramPort();
                        status =
                            server->relayConnection() ? server->relayConnection()->status() : 0;
                    },
                    Qt::BlockingQueuedConnection);
                return port != 0 && status == 1 && relay.docked();
            },
            20000);
        if (port == 0 || status != 1)
            return fail("the demo project was not docked at the relay");
        auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget_Lists"));
        // As the window stands once the start is over: no session yet.
        if (!grabTo(window, tabs, -1, out.filePath(QStringLiteral("screenshot%1.png").arg(suffix))))
            code = 1;

        DtlsTestClient lan;
        ClientSession::Answer answer;
        if (!lan.connectAndLogIn(port, QStringLiteral("clerk"), QStringLiteral("clerk-demo-2"),
                                 QStringLiteral("standin")) ||
            !lan.ask(4, customersPage, 4, answer))
            return fail("the LAN client could not log in and list the customers");
        TcpSession internet;
        internet.connectToServer(QHostAddress::LocalHost, relay.clientPort());
        int internetAnswers = 0;
        QObject::connect(&internet, &TcpSession::answerReceived,
                         [&](const ClientSession::Answer &a) { internetAnswers += a.code == 4; });
        if (!DtlsTestClient::waitFor([&] { return internet.isConnected(); }))
            return fail("the relay's client port does not answer");
        internet.sendLogin(
            ClientSession::loginRequest(QStringLiteral("admin"), QStringLiteral("admin-demo-1"),
                                        QStringLiteral("6.0.6"), QStringLiteral("standin")));
        if (!DtlsTestClient::waitFor([&] { return internet.clientId != 0; }))
            return fail("the internet client could not log in through the relay");
        internet.sendRequest(4, customersPage);
        if (!DtlsTestClient::waitFor([&] { return internetAnswers > 0; }))
            return fail("the internet client got no list");

        auto *users = window.findChild<QTableWidget *>(QStringLiteral("tbl_Users"));
        DtlsTestClient::waitFor([&] { return users->rowCount() == 2; }, 5000);
        if (!grabTo(window, tabs, 1,
                    out.filePath(QStringLiteral("window-users%1.png").arg(suffix))))
            code = 1;
        QMetaObject::invokeMethod(&window, "refreshLog");
        auto *log = window.findChild<QTableWidget *>(QStringLiteral("tbl_Log"));
        DtlsTestClient::waitFor([&] { return log->rowCount() > 0; }, 5000);
        if (!grabTo(window, tabs, 2, out.filePath(QStringLiteral("window-log%1.png").arg(suffix))))
            code = 1;
        // The log's first date filter with its calendar open, as a click on its arrow opens
        // it: the pop-up is a window of its own, drawn over the window where it shows.
        if (!grabCalendar(window, window.findChild<QDateEdit *>(QStringLiteral("filterDate1")),
                          out.filePath(QStringLiteral("calendar%1.png").arg(suffix))))
            code = 1;
        // The same tabs with the projects pane widened, as a user may drag it: the lower tables
        // have less room and share it by what their columns hold.
        auto *splitter = window.findChild<QSplitter *>(QStringLiteral("splitter"));
        const QList<int> panes = splitter->sizes();
        const int room = panes.value(0) + panes.value(1);
        splitter->setSizes({widePane, room - widePane});
        std::printf("view screenshots: the projects pane %d pixels wide\n",
                    splitter->sizes().at(0));
        if (!grabTo(window, tabs, 1,
                    out.filePath(QStringLiteral("window-users-wide-pane%1.png").arg(suffix))))
            code = 1;
        if (!grabTo(window, tabs, 2,
                    out.filePath(QStringLiteral("window-log-wide-pane%1.png").arg(suffix))))
            code = 1;
        splitter->setSizes(panes);

        internet.sendGoodbye();
        internet.finish(1000);
        lan.sendPacket(packetUdp(Enums::RC_ClientGoodbye, 0, 0, lan.clientId, {}));
        DtlsTestClient::waitFor([&] { return users->rowCount() == 0; }, 3000);
        lan.close();
        window.shutdown();
    }
    Paths::setProgramDir(QString());
    return code;
}
