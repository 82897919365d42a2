// The round trip of small requests one after the other, as one client meets it: a client logs
// in and sends a request for a page of 5 orders, the next one as soon as the previous one is
// answered, `requests` times; reported are the round trips from sending a request to holding its
// whole answer (p50, p99, max) and the answers that were not the page asked for. The client runs
// in a child process (the server's process holds only the server), on its own event loop.
//
// BM_SmallRequestRoundTrip with the transport: 0 LAN TCP (a frame each way, the acknowledgement
// frame before the answer's), 1 LAN DTLS (a fresh session: the protocol's pacing on, its send
// interval coming down as it asks), 2 the TCP relay (the project docked at the stand-in relay,
// in a child of its own, over its TCP transport; the client speaks TCP frames to the relay's
// client port). BM_SmallFileRoundTrip: the file server (in its thread, as the program runs it)
// asked for a 2 KiB file attached to a record, one request after the other.
//
// No wait of either side's TCP for the acknowledgement of an earlier segment may show here: a
// round trip at the floor of the machine is some hundreds of microseconds, a wait for a delayed
// acknowledgement some 40 ms.

#include "platform/localtimezone.h"
#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/filethread.h"
#include "server/relayconnection.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/fileserverclient.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tools/zidoclient/clientsession.h"
#include "tools/zidoclient/tcpsession.h"

#include "bench/benchproject.h"
#include "bench/childruns.h"
#include "bench/processfigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>

#include <cstdio>

namespace {

constexpr int requests = 300;
constexpr int lateMs = 20;
constexpr int limitMs = 120000;
constexpr int fileBytes = 2048;

// Names "order1*", by id descending, 5 a page.
const QByteArray pageRequest = "5||;SL||;t5||;5||.0||:5||.1||;1||,1||.order1*||;5||,0||;1:0:DESC";

QStringList orderStatements()
{
    QStringList s = RecordWritesFixture::databaseStatements();
    QStringList values;
    for (int id = 1; id <= 200; ++id)
        values << QStringLiteral("('order%1', '%1', NULL, 'G%2', '1')").arg(id).arg(id % 3);
    s << QStringLiteral("INSERT INTO t5 (f1, f2, f3, f4, f5) VALUES ") + values.join(',');
    return s;
}

// The requests of one client: `send` sends the next and gives back its packet number; each
// answer of code 4 with that number is handed to `answered`. Prints the "trips" line.
struct Sequence
{
    ChildRuns::RoundTrips trips;
    QElapsedTimer sent;
    quint8 pn = 0;
    int count = 0;
    int wrong = 0;

    template<typename Send> void next(Send send)
    {
        if (count >= requests)
            return;
        ++count;
        sent.start();
        pn = send();
    }
    template<typename Send> void answered(const ClientSession::Answer &a, Send send)
    {
        if (a.code != 4 || a.clientPN != pn || count == 0)
            return;
        trips.us.push_back(sent.nsecsElapsed() / 1000);
        wrong += !a.payload.startsWith("SL||;200||;");
        next(send);
    }
    bool done() const { return int(trips.us.size()) >= requests; }
    void print()
    {
        printf("wrong %d\n", wrong);
        trips.print("trip", count, lateMs);
    }
};

// Logs in, then asks for the page one request after the other and prints the figures. `ready`
// is the session's signal that it can send its login, `goodbye` ends the session politely.
template<typename Session, typename Ready, typename Goodbye>
int runClient(Session &session, Ready ready, quint16 port, const char *kind, Goodbye goodbye)
{
    bool loggedIn = false;
    Sequence sequence;
    auto send = [&session] { return session.sendRequest(4, pageRequest); };
    QObject::connect(&session, ready, &session, [&session] {
        session.sendLogin(ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                                      QStringLiteral("6.0.6")));
    });
    QObject::connect(&session, &Session::answerReceived, &session,
                     [&](const ClientSession::Answer &a) {
                         if (a.code == 2)
                             loggedIn = true;
                         else
                             sequence.answered(a, send);
                     });
    session.connectToServer(QHostAddress::LocalHost, port);
    ProcessFigures::spin([&] { return loggedIn; }, 30000, 5);
    if (!loggedIn) {
        fprintf(stderr, "the %s session did not log in\n", kind);
        return 1;
    }
    sequence.next(send);
    ProcessFigures::spin([&] { return sequence.done(); }, limitMs, 5);
    sequence.print();
    goodbye();
    return 0;
}

// The child of a stream client (the project's LAN TCP port, or the relay's client port).
int runStreamClient(quint16 port)
{
    TcpSession session;
    return runClient(session, &TcpSession::connected, port, "TCP", [&session] {
        session.sendGoodbye();
        session.finish(200);
    });
}

// The child of a LAN datagram client.
int runDatagramClient(quint16 port)
{
    ClientSession session;
    return runClient(session, &ClientSession::encrypted, port, "datagram", [&session] {
        session.sendPacket(packetUdp(105, 0, 0, session.clientId, {}));
        ProcessFigures::spin([] { return false; }, 200, 5);
    });
}

// The child of the stand-in relay: DTLS (the hello and dock), TCP and client ports on 127.0.0.1.
int runRelay()
{
    StandInRelay relay;
    const QHostAddress local(QStringLiteral("127.0.0.1"));
    if (!relay.listenDtls({local}) || !relay.listenTcp({local}) || !relay.listenClients(local))
        return 1;
    printf("relay 0 dtls %d tcp %d clients %d\n", relay.dtlsPort(), relay.tcpPort(),
           relay.clientPort());
    fflush(stdout);
    ProcessFigures::serveUntilInputCloses(limitMs + 60000, 5);
    return 0;
}

// The child of a file server client: a request for the file, the next once it is answered.
int runFileClient(quint16 port)
{
    FileServerClient client;
    if (!client.connectTo(port))
        return 1;
    ChildRuns::RoundTrips trips;
    int wrong = 0;
    const QJsonObject request = FileServerClient::getRequest(QStringLiteral("Bench"), 5, 1,
                                                             QStringLiteral("small.txt"), false);
    for (int i = 0; i < requests; ++i) {
        QElapsedTimer sent;
        sent.start();
        const QJsonObject answer = client.request(request);
        trips.us.push_back(sent.nsecsElapsed() / 1000);
        wrong +=
            QByteArray::fromBase64(answer.value(QStringLiteral("cont64")).toString().toLatin1())
                .size() != fileBytes;
    }
    printf("wrong %d\n", wrong);
    trips.print("trip", requests, lateMs);
    return 0;
}

void report(benchmark::State &state, const QMap<QByteArray, qint64> &figures)
{
    state.counters["requests"] = double(figures.value("sent"));
    state.counters["answered"] = double(figures.value("trips"));
    state.counters["wrong_answers"] = double(figures.value("wrong"));
    state.counters["over_20ms_or_lost"] = double(figures.value("late"));
    state.counters["round_trip_p50_ms"] = double(figures.value("trip50")) / 1000;
    state.counters["round_trip_p99_ms"] = double(figures.value("trip99")) / 1000;
    state.counters["round_trip_max_ms"] = double(figures.value("tripmax")) / 1000;
}

enum class Transport { LanTcp, LanDtls, RelayTcp };

void BM_SmallRequestRoundTrip(benchmark::State &state)
{
    const auto transport = Transport(state.range(0));
    for (auto _ : state) {
        ChildRuns::Children children;
        BenchProject project;
        if (transport == Transport::RelayTcp) {
            const int relayChild = children.start({QStringLiteral("--relay")});
            children.wait([&] { return children.hasLine(relayChild, "relay"); }, 20000);
            const QMap<QByteArray, qint64> ports = children.figures({"relay"});
            if (ports.value("tcp") == 0 || ports.value("clients") == 0) {
                state.SkipWithError("no stand-in relay");
                return;
            }
            project.settings.relayDtls = QStringList{QStringLiteral("127.0.0.1")};
            project.settings.relayTcp = QStringList{QStringLiteral("127.0.0.1")};
            project.settings.udp = quint16(ports.value("dtls"));
            project.settings.relayTcpPort = quint16(ports.value("tcp"));
            project.settings.tcp = true;
            project.settings.wait = 2;
        }
        if (!project.open(orderStatements())) {
            state.SkipWithError("the project's database could not be written");
            return;
        }
        DBManager &server = *project.server;
        QStringList arguments;
        if (transport == Transport::RelayTcp) {
            children.wait([&] { return server.relayConnection()->status() == 1; }, 20000);
            if (server.relayConnection()->status() != 1) {
                state.SkipWithError("the project did not dock");
                return;
            }
            arguments = QStringList{QStringLiteral("--stream"),
                                    QString::number(children.figures({"relay"}).value("clients"))};
        } else if (transport == Transport::LanTcp) {
            arguments = QStringList{QStringLiteral("--stream"), QString::number(server.tcpPort())};
        } else {
            arguments =
                QStringList{QStringLiteral("--datagrams"), QString::number(server.datagramPort())};
        }
        const int client = children.start(arguments);
        children.wait([&] { return children.hasLine(client, "trips"); }, limitMs + 30000);
        children.finish(20000);
        report(state, children.figures({"trips", "wrong"}));
    }
}
BENCHMARK(BM_SmallRequestRoundTrip)
    ->ArgName("transport")
    ->Arg(int(Transport::LanTcp))
    ->Arg(int(Transport::LanDtls))
    ->Arg(int(Transport::RelayTcp))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_SmallFileRoundTrip(benchmark::State &state)
{
    for (auto _ : state) {
        BenchProject project;
        if (!project.open(orderStatements())) {
            state.SkipWithError("the project's database could not be written");
            return;
        }
        // The file of record 1 of the orders, where the file server looks for it.
        const QString root = project.dir.filePath(QStringLiteral("Project"));
        const QString records = root + QStringLiteral("/Bench/_files/5/1");
        QFile file(records + QStringLiteral("/small.txt"));
        if (!QDir().mkpath(records) || !file.open(QIODevice::WriteOnly) ||
            file.write(QByteArray(fileBytes, 'x')) != fileBytes) {
            state.SkipWithError("the file could not be written");
            return;
        }
        file.close();
        FileThread files(root);
        files.setProjectServed(QStringLiteral("Bench"), true);
        if (!files.waitForListening(10000) || files.port() == 0) {
            state.SkipWithError("the file server does not listen");
            return;
        }
        ChildRuns::Children children;
        const int client =
            children.start({QStringLiteral("--files"), QString::number(files.port())});
        children.wait([&] { return children.hasLine(client, "trips"); }, limitMs + 30000);
        children.finish(20000);
        report(state, children.figures({"trips", "wrong"}));
    }
}
BENCHMARK(BM_SmallFileRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    LocalTimeZone::readZoneOnce();
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (argc == 2 && mode == "--relay")
        return runRelay();
    if (argc == 3 && mode == "--stream")
        return runStreamClient(quint16(QByteArray(argv[2]).toUShort()));
    if (argc == 3 && mode == "--datagrams")
        return runDatagramClient(quint16(QByteArray(argv[2]).toUShort()));
    if (argc == 3 && mode == "--files")
        return runFileClient(quint16(QByteArray(argv[2]).toUShort()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
