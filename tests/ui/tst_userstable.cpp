// The users table and the operator's notices: two real project servers in the test process with
// stand-in clients logged in over DTLS, the table built from the servers' snapshots, messages and
// farewells the clients receive, and the delayed disconnect of the chosen sessions only.

#include "core/translator.h"
#include "server/dbmanager.h"
#include "server/dtlsserver.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"
#include "ui/clientnotices.h"
#include "ui/serverwatcher.h"
#include "ui/userstable.h"

#include <QHash>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QToolButton>
#include <QtTest>

namespace {
using Clients = QList<QPair<quint8, bool>>;

// Records the slots the window invokes on a project server by name.
class RecordingServer : public QObject
{
    Q_OBJECT
public:
    QStringList calls;
public slots:
    void send(uchar clientId, bool isInet, uchar clientPN, Enums::RCode code, QString text)
    {
        calls << QStringLiteral("send %1 %2 %3 %4 %5")
                     .arg(clientId)
                     .arg(isInet)
                     .arg(clientPN)
                     .arg(int(code))
                     .arg(text);
    }
    void cleanLANClients(QList<quint8> ids, bool informMiddler)
    {
        calls << QStringLiteral("lan %1 %2").arg(join(ids)).arg(informMiddler);
    }
    void cleanMidClients(QList<quint8> ids, bool informMiddler)
    {
        calls << QStringLiteral("mid %1 %2").arg(join(ids)).arg(informMiddler);
    }

private:
    static QString join(const QList<quint8> &ids)
    {
        QStringList parts;
        for (quint8 id : ids)
            parts << QString::number(id);
        return parts.join(QLatin1Char(','));
    }
};

ClientState client(quint8 id, bool internet, const QDateTime &at, bool tcp = false)
{
    ClientState c;
    c.id = id;
    c.internet = internet;
    c.tcp = tcp;
    c.device = QStringLiteral("[W] PC%1").arg(id);
    c.name = QStringLiteral("user%1").arg(id);
    c.address =
        tcp ? QStringLiteral("10.0.0.%1|5%1").arg(id) : QStringLiteral("10.0.0.%1:5%1").arg(id);
    c.connectedAt = at;
    c.version = QStringLiteral("6.0.6");
    c.pingTime = 100;
    c.sendInterval = 16;
    return c;
}

ServerState stateOf(const QList<ClientState> &clients, bool datagramMode = true)
{
    ServerState s;
    s.name = QStringLiteral("Hand");
    s.datagramMode = datagramMode;
    s.clientList = clients;
    s.clients = clients.size();
    return s;
}
} // namespace

class tst_UsersTable : public QObject
{
    Q_OBJECT

    LoadedServer f; // project "Alpha"
    DBManager *beta = nullptr;
    std::unique_ptr<Translator> translator;

    // The users tab as the window lays it out: eight columns, the tab at index 1, two buttons.
    QTableWidget table{0, 8};
    QTabWidget tabs;
    QToolButton messageAll;
    QToolButton disconnectAll;
    std::unique_ptr<UsersTable> users;

    QObject *serverOf(const QString &name) const
    {
        if (name == QLatin1String("Alpha"))
            return f.server;
        if (name == QLatin1String("Beta"))
            return beta;
        return nullptr;
    }

    // The snapshot as the server's watcher takes it.
    static ServerState snapshotOf(DBManager *server)
    {
        ServerWatcher watcher(server, 1);
        return watcher.take();
    }

    bool logIn(DtlsTestClient &c, DBManager *server, const QString &computer)
    {
        ClientSession::Answer answer;
        return c.connectAndWait(server->datagramPort()) &&
               c.login(ClientSession::loginRequest(computer, QString(), QStringLiteral("6.0.6"),
                                                   computer),
                       answer) &&
               answer.code == 2;
    }

    // The n-th notice (code 3, packet number 0) a client received, counted from 1.
    static QByteArray noticeOf(DtlsTestClient &c, int n = 1)
    {
        QList<QByteArray> notices;
        DtlsTestClient::waitFor(
            [&] {
                notices.clear();
                for (const auto &a : qAsConst(c.answers))
                    if (a.code == 3 && a.clientPN == 0)
                        notices << a.payload;
                return notices.size() >= n;
            },
            3000);
        return notices.size() >= n ? notices.at(n - 1) : QByteArray("(none)");
    }

private slots:
    void initTestCase()
    {
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        QVERIFY(f.prepare());
        QVERIFY(f.load(QStringLiteral("Alpha")));
        QVERIFY(f.serve());

        // The second project in the same projects folder, served the same way.
        const QString folder = ProjectFixture::write(f.projectsRoot(), QStringLiteral("Beta"));
        QVERIFY(!folder.isEmpty());
        beta = new DBManager(LoadedServer::projectNamed(QStringLiteral("Beta")), fileStorage(), 0,
                             f.settings);
        beta->Load();
        QVERIFY(beta->databaseLoaded());
        beta->setUsersOid(-1);
        beta->work();
        QVERIFY(beta->datagramListener() && beta->datagramPort() != 0);
        beta->datagramQueue()->paced = false;

        tabs.addTab(new QWidget, QStringLiteral("Monitor"));
        tabs.addTab(new QWidget, QStringLiteral("Users"));
        users = std::make_unique<UsersTable>(&table, &tabs, 1,
                                             QList<QAbstractButton *>{&messageAll, &disconnectAll});
        // The Russian window's "dd.MM.yyyy hh:mm".
        users->setLocale(WindowLocale(QStringLiteral("ru")));
    }

    void cleanupTestCase()
    {
        users.reset();
        if (beta) {
            beta->preparingToDie();
            delete beta;
        }
        f.stop();
    }

    void noClients()
    {
        users->show(snapshotOf(f.server));
        QCOMPARE(table.rowCount(), 0);
        QCOMPARE(tabs.tabText(1), QStringLiteral("Users"));
        QVERIFY(!messageAll.isEnabled());
        QVERIFY(!disconnectAll.isEnabled());
    }

    // Three LAN clients over DTLS and one internet client: four rows, the internet one with the
    // icon and its flag, ping/send for all, every cell with the client id.
    void lanAndInternetClients()
    {
        DtlsTestClient c1, c2, c3;
        QVERIFY(logIn(c1, f.server, QStringLiteral("PC-1")));
        QVERIFY(logIn(c2, f.server, QStringLiteral("PC-2")));
        QVERIFY(logIn(c3, f.server, QStringLiteral("PC-3")));
        auto *inet = new VirtClient(c1.clientId, QStringLiteral("192.0.2.7"), 4777, f.server);
        inet->login = QStringLiteral("far");
        inet->connectedAt = QDateTime::currentDateTime().addDays(-1);
        f.server->addMidClient(c1.clientId, inet);

        const ServerState state = snapshotOf(f.server);
        QCOMPARE(state.clients, 4);
        users->show(state);
        QCOMPARE(table.rowCount(), 4);
        QCOMPARE(tabs.tabText(1), QStringLiteral("Users (4)"));
        QVERIFY(messageAll.isEnabled() && disconnectAll.isEnabled());

        int internetRows = 0;
        QStringList names;
        for (int r = 0; r < 4; ++r) {
            const bool internet = table.item(r, 0)->data(UsersTable::InternetRole).toBool();
            internetRows += internet;
            QCOMPARE(!table.item(r, 0)->icon().isNull(), internet);
            names << table.item(r, 2)->text();
            QVERIFY(table.item(r, 6));
            QCOMPARE(table.item(r, 6)->text(),
                     internet ? QStringLiteral("100/16")
                              : QStringLiteral("%1/%2").arg(c1.pingTime).arg(16));
            for (int c = 0; c < 7; ++c)
                QCOMPARE(table.item(r, c)->data(Qt::UserRole).toInt(),
                         int(table.item(r, 0)->data(Qt::UserRole).toInt()));
            QVERIFY(!table.item(r, 7));
            if (!internet)
                QVERIFY(table.item(r, 3)->text().startsWith(QLatin1String("127.0.0.1:")));
        }
        QCOMPARE(internetRows, 1);
        // The internet client connected a day earlier: the last row of the newest-first order.
        QCOMPARE(names.last(), QStringLiteral("far"));
        QCOMPARE(table.item(3, 3)->text(), QStringLiteral("192.0.2.7:4777"));
        QStringList devices;
        for (int r = 0; r < 4; ++r)
            devices << table.item(r, 1)->text();
        QVERIFY(devices.contains(QStringLiteral("[L] PC-2")));

        // Every client, internet ones first.
        const Clients all = UsersTable::allClients(state);
        QCOMPARE(all.size(), 4);
        QCOMPARE(all.first(), qMakePair(c1.clientId, true));

        // A LAN and an internet client with the same id: only the row of the matching flag.
        users->updateOne(true, c1.clientId, true, 32, 90);
        for (int r = 0; r < 4; ++r) {
            const QTableWidgetItem *flag = table.item(r, 0);
            if (flag->data(Qt::UserRole).toInt() != c1.clientId)
                continue;
            QCOMPARE(table.item(r, 6)->text(), flag->data(UsersTable::InternetRole).toBool()
                                                   ? QStringLiteral("%1/90/32").arg(c1.clientId)
                                                   : QStringLiteral("%1/16").arg(c1.pingTime));
        }
        // In TCP mode nothing changes.
        users->updateOne(false, c2.clientId, false, 64, 1);
        for (int r = 0; r < 4; ++r)
            QVERIFY(!table.item(r, 6)->text().endsWith(QLatin1String("/1/64")));

        // The selected row gives its client and flag.
        table.setSelectionBehavior(QAbstractItemView::SelectRows);
        table.setSelectionMode(QAbstractItemView::SingleSelection);
        table.selectRow(3);
        QCOMPARE(users->selectedClients(), Clients({qMakePair(c1.clientId, true)}));

        f.server->cleanMidClients({c1.clientId}, false);
        users->show(snapshotOf(f.server));
        QCOMPARE(table.rowCount(), 3);
        c1.close();
        c2.close();
        c3.close();
        f.server->cleanLANClients({c1.clientId, c2.clientId, c3.clientId}, true);
        users->show(snapshotOf(f.server));
        QCOMPARE(table.rowCount(), 0);
        QCOMPARE(tabs.tabText(1), QStringLiteral("Users"));
    }

    // A server in TCP mode: its LAN rows come from the TCP table, with the "address|port" form
    // and no ping/send cell, while internet rows keep theirs.
    void tcpModeRows()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        auto *tcp = new TcpClient(f.server);
        tcp->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(tcp->waitForConnected(3000));
        QVERIFY(listener.waitForNewConnection(3000));
        tcp->login = QStringLiteral("tess");
        tcp->connectedAt = QDateTime::currentDateTime();
        f.server->addTcpClient(9, tcp);
        auto *inet = new VirtClient(9, QStringLiteral("192.0.2.9"), 4999, f.server);
        f.server->addMidClient(9, inet);
        f.server->setRelayOverDtls(false);

        const ServerState state = snapshotOf(f.server);
        f.server->setRelayOverDtls(true);
        QVERIFY(!state.datagramMode);
        users->show(state);
        QCOMPARE(table.rowCount(), 2);
        for (int r = 0; r < 2; ++r) {
            const bool internet = table.item(r, 0)->data(UsersTable::InternetRole).toBool();
            QCOMPARE(bool(table.item(r, 6)), internet);
            if (!internet) {
                QCOMPARE(table.item(r, 2)->text(), QStringLiteral("tess"));
                QCOMPARE(table.item(r, 3)->text(),
                         QStringLiteral("127.0.0.1|%1").arg(listener.serverPort()));
            }
        }
        f.server->cleanMidClients({9}, false);
        f.server->cleanLANClients({9}, false);
        QCOMPARE(f.server->tcpClientCount(), 0);
    }

    // A ping reaches the window as a header-only snapshot with the client's new values: the shown
    // row is rewritten in place, and the kept full snapshot, given the values, builds the table
    // again as a full snapshot of the server now would.
    void pingUpdatesShownRow()
    {
        DtlsTestClient c1, c2;
        QVERIFY(logIn(c1, f.server, QStringLiteral("PING-1")));
        QVERIFY(logIn(c2, f.server, QStringLiteral("PING-2")));
        ServerWatcher watcher(f.server, 7);
        ServerState kept = watcher.take();
        users->show(kept);
        QCOMPARE(table.rowCount(), 2);

        ServerSnapshot header;
        int reports = 0;
        quint8 id = 0, sendInterval = 0, pingTime = 0;
        bool internet = true;
        connect(&watcher, &ServerWatcher::clientParamsChanged, this,
                [&](ServerSnapshot h, uchar i, bool inet, uchar send, uchar ping) {
                    header = h;
                    id = i;
                    internet = inet;
                    sendInterval = send;
                    pingTime = ping;
                    ++reports;
                });
        c1.pingTime = 55;
        c1.sendPing();
        QVERIFY(DtlsTestClient::waitFor([&] { return reports > 0; }, 3000));
        QCOMPARE(reports, 1);
        QCOMPARE(header.name, QStringLiteral("Alpha"));
        QCOMPARE(header.serial, quint64(7));
        QCOMPARE(header.clients, 2);
        QVERIFY(header.datagramMode);
        QVERIFY(header.clientList.isEmpty());
        QCOMPARE(id, c1.clientId);
        QVERIFY(!internet);
        QCOMPARE(pingTime, quint8(55));
        QCOMPARE(sendInterval, quint8(16));

        auto textOf = [this](quint8 client) {
            for (int r = 0; r < table.rowCount(); ++r)
                if (table.item(r, 0)->data(UsersTable::ClientIdRole).toInt() == client)
                    return table.item(r, 6)->text();
            return QStringLiteral("(no row)");
        };
        const QString other = textOf(c2.clientId);
        users->updateOne(header.datagramMode, id, internet, sendInterval, pingTime);
        QCOMPARE(textOf(c1.clientId), QStringLiteral("%1/55/16").arg(c1.clientId));
        QCOMPARE(textOf(c2.clientId), other);

        kept.setClientParams(id, internet, sendInterval, pingTime);
        const ServerState now = watcher.take();
        QCOMPARE(kept.clientList.size(), now.clientList.size());
        for (int k = 0; k < now.clientList.size(); ++k) {
            QCOMPARE(kept.clientList.at(k).pingTime, now.clientList.at(k).pingTime);
            QCOMPARE(kept.clientList.at(k).sendInterval, now.clientList.at(k).sendInterval);
        }
        users->show(kept);
        QCOMPARE(textOf(c1.clientId), QStringLiteral("55/16"));
        QCOMPARE(textOf(c2.clientId), other);

        c1.close();
        c2.close();
        f.server->cleanLANClients({c1.clientId, c2.clientId}, true);
        users->clear();
    }

    // Clients pinging without pause: the window gets the latest values of each client now and
    // then, not one report a ping that it could never work off.
    void pingFloodReportsLatestValues()
    {
        DtlsTestClient c1, c2;
        QVERIFY(logIn(c1, f.server, QStringLiteral("FLOOD-1")));
        QVERIFY(logIn(c2, f.server, QStringLiteral("FLOOD-2")));
        ServerWatcher watcher(f.server, 7);
        QHash<uchar, int> reports;
        QHash<uchar, uchar> pingTimes;
        connect(&watcher, &ServerWatcher::clientParamsChanged, this,
                [&](ServerSnapshot, uchar id, bool, uchar, uchar ping) {
                    ++reports[id];
                    pingTimes[id] = ping;
                });
        const int pings = 100;
        for (int i = 1; i <= pings; ++i) {
            c1.pingTime = i;
            c1.sendPing();
            c2.pingTime = 200 - i;
            c2.sendPing();
            QCoreApplication::processEvents();
        }
        QVERIFY(DtlsTestClient::waitFor(
            [&] { return c1.count(112) == pings && c2.count(112) == pings; }, 10000));
        QVERIFY(DtlsTestClient::waitFor(
            [&] {
                return pingTimes.value(c1.clientId) == pings && pingTimes.value(c2.clientId) == 100;
            },
            3000));
        QVERIFY2(reports.value(c1.clientId) < pings / 4,
                 qPrintable(QString::number(reports.value(c1.clientId))));
        QVERIFY(reports.value(c2.clientId) < pings / 4);

        c1.close();
        c2.close();
        f.server->cleanLANClients({c1.clientId, c2.clientId}, true);
    }

    // Values of a client still waiting for their report when it leaves are forgotten with it:
    // the next client given its id does not show them.
    void watcherForgetsClientsThatLeft_data()
    {
        QTest::addColumn<bool>("leaves");
        QTest::newRow("the client stays") << false;
        QTest::newRow("the client leaves, the next one takes its id") << true;
    }
    void watcherForgetsClientsThatLeft()
    {
        QFETCH(bool, leaves);
        DtlsTestClient c1, c2;
        QVERIFY(logIn(c1, f.server, QStringLiteral("LEFT-1")));
        const quint8 id = c1.clientId;
        ServerWatcher watcher(f.server, 7);
        QList<QPair<uchar, uchar>> reports; // client id, ping time
        connect(&watcher, &ServerWatcher::clientParamsChanged, this,
                [&](ServerSnapshot, uchar i, bool, uchar, uchar ping) {
                    reports.append({i, ping});
                });
        // A ping's new values, and the client's end before they are reported.
        emit f.server->ClientParamsChanged(f.server->projectName(), id, false, 16, 55);
        if (leaves) {
            f.server->cleanLANClients({id}, true);
            QVERIFY(logIn(c2, f.server, QStringLiteral("LEFT-2")));
            QCOMPARE(c2.clientId, id);
        }
        DtlsTestClient::waitFor([] { return false; }, ServerWatcher::paramsReportMs + 100);
        if (leaves)
            QVERIFY(!reports.contains(qMakePair(uchar(id), uchar(55))));
        else
            QCOMPARE(reports, (QList<QPair<uchar, uchar>>{{id, 55}}));
        c1.close();
        c2.close();
        f.server->cleanLANClients({c1.clientId, c2.clientId}, true);
    }

    // Column 4 sorts by the connection time, not by its text: in "dd.MM.yyyy" the text of
    // 10.12.2025 sorts after that of 05.01.2026.
    void sortsByConnectionTime()
    {
        const QDateTime december(QDate(2025, 12, 10), QTime(9, 0));
        const QDateTime january(QDate(2026, 1, 5), QTime(8, 0));
        const QDateTime januaryLater(QDate(2026, 1, 5), QTime(18, 30));
        users->show(stateOf({client(2, false, december), client(3, false, januaryLater),
                             client(4, true, january)}));
        QCOMPARE(table.item(0, 4)->text(), QStringLiteral("05.01.2026 18:30"));
        QCOMPARE(table.item(1, 4)->text(), QStringLiteral("05.01.2026 08:00"));
        QCOMPARE(table.item(2, 4)->text(), QStringLiteral("10.12.2025 09:00"));
        QCOMPARE(table.item(2, 0)->data(Qt::UserRole).toInt(), 2);
        users->clear();
        QCOMPARE(table.rowCount(), 0);
        QVERIFY(!messageAll.isEnabled());
    }

    void noticeText_data()
    {
        QTest::addColumn<bool>("clean");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("notice");
        QTest::newRow("message") << false << "Hello"
                                 << "17||;Hello";
        QTest::newRow("disconnect") << true << "Bye"
                                    << "16||;Bye";
        QTest::newRow("empty farewell") << true << ""
                                        << "16||;";
        QTest::newRow("text with separators") << false << "a||;b %1"
                                              << "17||;a||;b %1";
    }
    void noticeText()
    {
        QFETCH(bool, clean);
        QFETCH(QString, text);
        QFETCH(QString, notice);
        QCOMPARE(ClientNotices::noticeText(clean, text), notice);
    }

    // What goes to the server: one send per client in order, then after the delay the clean
    // invocations split by table, the relay told only by the last one.
    void invocations_data()
    {
        QTest::addColumn<Clients>("clients");
        QTest::addColumn<bool>("clean");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("message to one LAN client")
            << Clients{{5, false}} << false << QStringList{"send 5 0 0 3 17||;T"};
        QTest::newRow("message to nobody") << Clients{} << false << QStringList{};
        QTest::newRow("disconnect two LAN, one internet")
            << Clients{{2, false}, {7, true}, {3, false}} << true
            << QStringList{"send 2 0 0 3 16||;T", "send 7 1 0 3 16||;T", "send 3 0 0 3 16||;T",
                           "lan 2,3 0", "mid 7 0"};
        QTest::newRow("disconnect LAN only")
            << Clients{{4, false}, {6, false}} << true
            << QStringList{"send 4 0 0 3 16||;T", "send 6 0 0 3 16||;T", "lan 4,6 1"};
        QTest::newRow("disconnect internet only")
            << Clients{{8, true}} << true << QStringList{"send 8 1 0 3 16||;T", "mid 8 1"};
    }
    void invocations()
    {
        QFETCH(Clients, clients);
        QFETCH(bool, clean);
        QFETCH(QStringList, calls);
        RecordingServer server;
        ClientNotices notices([&server](const QString &name) -> QObject * {
            return name == QLatin1String("P") ? &server : nullptr;
        });
        QCOMPARE(notices.cleanDelayMs, 1000);
        notices.cleanDelayMs = 20;
        notices.send(QStringLiteral("P"), clients, QStringLiteral("T"), clean);
        QCOMPARE(notices.pendingCleans(), clean ? 1 : 0);
        QTRY_COMPARE_WITH_TIMEOUT(notices.pendingCleans(), 0, 2000);
        QCOMPARE(server.calls, calls);

        // A project without a running server gets nothing and nothing is pending.
        server.calls.clear();
        notices.send(QStringLiteral("Stopped"), clients, QStringLiteral("T"), clean);
        QCOMPARE(notices.pendingCleans(), 0);
        QVERIFY(server.calls.isEmpty());
    }

    // A disconnect whose server was replaced (stopped and started again) within the delay
    // drops nobody of the new server.
    void disconnectAfterRestartDropsNobody()
    {
        RecordingServer first;
        RecordingServer second;
        QObject *current = &first;
        ClientNotices notices([&current](const QString &) { return current; });
        notices.cleanDelayMs = 20;
        notices.send(QStringLiteral("P"), {{2, false}}, QStringLiteral("Bye"), true);
        current = &second;
        QTRY_COMPARE_WITH_TIMEOUT(notices.pendingCleans(), 0, 2000);
        QCOMPARE(first.calls, QStringList{"send 2 0 0 3 16||;Bye"});
        QVERIFY(second.calls.isEmpty());
    }

    // Real clients: Hello reaches the two chosen clients of Alpha and not the third; Bye ends
    // the chosen sessions after the delay, and a disconnect asked for Alpha while Beta's clients
    // (holding the same ids) are shown drops nobody of Beta.
    void messagesAndDisconnects()
    {
        DtlsTestClient a1, a2, a3, b1, b2;
        QVERIFY(logIn(a1, f.server, QStringLiteral("A-1")));
        QVERIFY(logIn(a2, f.server, QStringLiteral("A-2")));
        QVERIFY(logIn(a3, f.server, QStringLiteral("A-3")));
        QVERIFY(logIn(b1, beta, QStringLiteral("B-1")));
        QVERIFY(logIn(b2, beta, QStringLiteral("B-2")));
        QCOMPARE(f.server->lanClientCount(), 3);
        QCOMPARE(beta->lanClientCount(), 2);
        QCOMPARE(b1.clientId, a1.clientId); // the id ranges of the servers overlap

        ClientNotices notices([this](const QString &name) { return serverOf(name); });
        const Clients chosen{{a1.clientId, false}, {a2.clientId, false}};
        notices.send(QStringLiteral("Alpha"), chosen, QStringLiteral("Hello"), false);
        QCOMPARE(noticeOf(a1), QByteArray("17||;Hello"));
        QCOMPARE(noticeOf(a2), QByteArray("17||;Hello"));
        QVERIFY(!DtlsTestClient::waitFor([&] { return a3.count(3) > 0; }, 200));
        QCOMPARE(f.server->lanClientCount(), 3);

        notices.cleanDelayMs = 150;
        notices.send(QStringLiteral("Alpha"), chosen, QStringLiteral("Bye"), true);
        QCOMPARE(noticeOf(a1, 2), QByteArray("16||;Bye"));
        QCOMPARE(noticeOf(a2, 2), QByteArray("16||;Bye"));
        // The sessions stay until the delay is over, so the farewell can arrive.
        QCOMPARE(f.server->lanClientCount(), 3);
        // Meanwhile the window shows Beta; its clients 2 and 3 are not touched.
        users->show(snapshotOf(beta));
        QTRY_COMPARE_WITH_TIMEOUT(f.server->lanClientCount(), 1, 3000);
        QCOMPARE(notices.pendingCleans(), 0);
        QCOMPARE(beta->lanClientCount(), 2);
        QCOMPARE(snapshotOf(f.server).clientList.first().id, a3.clientId);
        QCOMPARE(table.rowCount(), 2);

        for (DtlsTestClient *c : {&a1, &a2, &a3, &b1, &b2})
            c->close();
        f.server->cleanLANClients({a3.clientId}, true);
        beta->cleanLANClients({b1.clientId, b2.clientId}, true);
    }
};

QTEST_MAIN(tst_UsersTable)
#include "tst_userstable.moc"
