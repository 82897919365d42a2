// Many LAN datagram clients on one project server: 250 stand-in clients (in a child process,
// so that the server's process holds only the server) log in over DTLS, then for a few seconds
// each sends a ping and one request every half second, going through a mix a client of a
// working project sends: list pages of the orders (filtered, ordered, paged), record reads, an
// edit of its own order now and then, and locks on its own orders (a client owns two and locks
// them in turn, so that every lock is granted). A client sends its next request only once the
// previous one is answered, as the real client does.
//
// Every answer is checked against the answer its request must get; an error answer, a refused
// lock or a request left unanswered fails the run. Reported: the server process's CPU time per
// answered request (pings included in the load, not in the count), the answer latency seen by
// the clients (p50 and p99, from sending a request to holding its whole answer) and the server's
// resident memory per logged-in client. The pause after each datagram is switched off: it is the
// transport's flow control, not work, and would only stretch the run.

#include "core/paths.h"
#include "core/settings.h"
#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/dtlsserver.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/requests/recordwritesfixture.h"
#include "tools/zidoclient/clientsession.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int clientCount = 250;
// Rounds of the traffic, one every roundMs: a client goes through its whole mix once.
constexpr int rounds = 8;
constexpr int roundMs = 500;
// The moments of a round at which clients send.
constexpr int sendMoments = 50;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

void spin(const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    // Waits in the event loop (not a busy loop), so that the process's CPU time is its work.
    while (!done() && timer.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// The orders of the project: client i owns orders 2i + 1 and 2i + 2; all belong to customer 1.
QStringList databaseStatements()
{
    QStringList s = RecordWritesFixture::databaseStatements();
    QStringList values;
    for (int id = 1; id <= 2 * clientCount; ++id)
        values << QStringLiteral("('order%1', '%1', NULL, 'G%2', '1')").arg(id).arg(id % 3);
    s << QStringLiteral("INSERT INTO t5 (f1, f2, f3, f4, f5) VALUES ") + values.join(',');
    return s;
}

// One request of the mix and the answer it must get (whole, or its beginning).
struct MixRequest
{
    qint8 code = 0;
    QByteArray payload;
    QByteArray answer;
    bool wholeAnswer = false;
    // The end of the answer, when only its beginning is given.
    QByteArray answerEnd;
};

// Step k (0..rounds - 1) of client i's mix: two list pages, three record reads, two locks (one
// of each of its orders, so each takes a record nobody holds) and one edit of its first order.
MixRequest mixRequest(int client, int round, int k)
{
    const QByteArray first = QByteArray::number(2 * client + 1);
    const QByteArray second = QByteArray::number(2 * client + 2);
    const QByteArray total = QByteArray::number(2 * clientCount);
    switch (k) {
    case 0:
        // Names "order1*", by id descending, 20 a page; the page moves with the client.
        // Kind "SL" does not make the client a viewer of the list, so that the edits of others
        // are not told to everyone: the run measures the requests, not change notices.
        return {4,
                "5||;SL||;t5||;5||.0||:5||.1||;1||,1||.order1*||;20||," +
                    QByteArray::number(client % 5 * 20) + "||;1:0:DESC",
                "SL||;" + total + "||;", false};
    case 4:
        // The first page of the orders of one group, by name.
        return {4, "5||;SL||;t5||;5||.0||:5||.1||:5||.4||;1||,4||.G1||;50||,0||;1:1:ASC",
                "SL||;" + total + "||;", false};
    case 1:
    case 5:
        // The name of one of its orders (edited or not yet) and its customer's name.
        return {4, "5||;D||;" + (k == 1 ? first : second) + "||;5||.1||:5||.5||,6||.1",
                "D||;order" + (k == 1 ? first : second), false, "||,Acme"};
    case 7:
        // Someone else's order.
        return {4,
                "5||;D||;" + QByteArray::number((2 * client + 7) % (2 * clientCount) + 1) +
                    "||;5||.1||:5||.5||,6||.1",
                QByteArray("D||;order"), false, "||,Acme"};
    case 2:
    case 6:
        return {6, "5||;t5||;0||;5||:" + (k == 2 ? first : second), "||m;0||;", true};
    default:
        // The edit of its first order (which also releases the lock it holds on it).
        return {10,
                "5||;t5||;1||,order" + first + "-" + QByteArray::number(round) + "||;||;No " +
                    first + "||;" + first,
                first, true};
    }
}

// The child: the clients. Prints "ready" once all are logged in, then runs the traffic and
// prints what it measured.
int runClients(quint16 port)
{
    struct Client
    {
        std::unique_ptr<ClientSession> session;
        bool waiting = false;
        quint8 pn = 0;
        MixRequest request;
        QElapsedTimer sent;
    };
    std::vector<Client> clients(clientCount);
    int loggedIn = 0;
    int answered = 0;
    int errors = 0;
    int skipped = 0;
    std::vector<qint64> latenciesUs;
    latenciesUs.reserve(clientCount * rounds);
    for (int i = 0; i < clientCount; ++i) {
        Client &client = clients[size_t(i)];
        client.session = std::make_unique<ClientSession>();
        ClientSession *c = client.session.get();
        QObject::connect(c, &ClientSession::encrypted, c, [c] {
            c->sendLogin(ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                                     QStringLiteral("6.0.6")));
        });
        QObject::connect(c, &ClientSession::answerReceived, c,
                         [&, i](const ClientSession::Answer &a) {
                             Client &me = clients[size_t(i)];
                             if (a.code == 2) {
                                 ++loggedIn;
                                 return;
                             }
                             if (!me.waiting || a.code != me.request.code || a.clientPN != me.pn)
                                 return;
                             latenciesUs.push_back(me.sent.nsecsElapsed() / 1000);
                             me.waiting = false;
                             ++answered;
                             const bool right = me.request.wholeAnswer
                                                    ? a.payload == me.request.answer
                                                    : a.payload.startsWith(me.request.answer) &&
                                                          a.payload.endsWith(me.request.answerEnd);
                             if (!right) {
                                 if (errors == 0)
                                     fprintf(stderr, "client %d, code %d: \"%s\" answered \"%s\"\n",
                                             i, int(a.code), me.request.payload.constData(),
                                             a.payload.left(200).constData());
                                 ++errors;
                             }
                         });
        c->connectToServer(QHostAddress::LocalHost, port);
        // A few at a time, as clients of a network would arrive.
        if (i % 10 == 9)
            spin([] { return false; }, 20);
    }
    spin([&] { return loggedIn == clientCount; }, 60000);
    printf("ready %d\n", loggedIn);
    fflush(stdout);

    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer tick;
        tick.start();
        // Each client at its own moment of the round, as independent clients send: sent all at
        // once, 500 datagrams overflow the server socket's receive buffer and the lost ones wait
        // for the client's retransmission.
        for (int slot = 0; slot < sendMoments; ++slot) {
            for (int i = slot * clientCount / sendMoments;
                 i < (slot + 1) * clientCount / sendMoments; ++i) {
                Client &client = clients[size_t(i)];
                client.session->sendPing();
                if (client.waiting) {
                    ++skipped;
                    continue;
                }
                client.request = mixRequest(i, round, (round + i) % rounds);
                client.waiting = true;
                client.sent.start();
                client.pn =
                    client.session->sendRequest(client.request.code, client.request.payload);
            }
            spin([&] { return tick.elapsed() >= (slot + 1) * roundMs / sendMoments; }, roundMs);
        }
    }
    spin(
        [&] {
            return std::none_of(clients.begin(), clients.end(),
                                [](const Client &c) { return c.waiting; });
        },
        5000);
    const int unanswered = int(
        std::count_if(clients.begin(), clients.end(), [](const Client &c) { return c.waiting; }));
    std::sort(latenciesUs.begin(), latenciesUs.end());
    auto percentile = [&](double p) -> qint64 {
        if (latenciesUs.empty())
            return 0;
        const size_t rank = size_t(p * double(latenciesUs.size()) + 0.999999);
        return latenciesUs[std::min(latenciesUs.size(), std::max<size_t>(rank, 1)) - 1];
    };
    printf("answered %d errors %d unanswered %d skipped %d p50 %lld p99 %lld\n", answered, errors,
           unanswered, skipped, static_cast<long long>(percentile(0.50)),
           static_cast<long long>(percentile(0.99)));
    fflush(stdout);
    return 0;
}

void BM_ClientsOverDtls(benchmark::State &state)
{
    QTemporaryDir dir;
    Paths::setProgramDir(dir.path());
    QDir(dir.path()).mkdir(QStringLiteral("Project"));
    SQLiteCipherDriver::registerDriver();
    registerSharedMetaTypes();
    const QString folder =
        ProjectFixture::write(dir.filePath(QStringLiteral("Project")), QStringLiteral("Bench"),
                              RecordWritesFixture::structureJson(), false);
    if (!ProjectFixture::writeDatabase(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")),
                                       databaseStatements())) {
        state.SkipWithError("the project's database could not be written");
        return;
    }
    Settings settings;
    dbOwn project;
    project.name = QStringLiteral("Bench");
    project.usersObjId = 1;
    DBManager server(project, fileStorage(), 0, settings);
    server.Load();
    server.setUsersOid(-1);
    server.work();
    server.datagramQueue()->paced = false;

    for (auto _ : state) {
        const qint64 rssBefore = residentKiB();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--clients"), QString::number(server.datagramPort())});
        QByteArray output;
        auto readLine = [&](const char *prefix) {
            spin(
                [&] {
                    output += child.readAllStandardOutput();
                    return output.contains(prefix) && output.endsWith('\n');
                },
                120000);
        };
        readLine("ready");
        const qint64 rssLoggedIn = residentKiB();
        const int sessions = server.lanClientCount();
        const double cpuStart = cpuSeconds();
        readLine("answered");
        const double cpuEnd = cpuSeconds();
        child.waitForFinished(10000);
        QMap<QByteArray, qint64> figures;
        for (const QByteArray &line : output.split('\n'))
            if (line.startsWith("answered ")) {
                const QList<QByteArray> words = line.split(' ');
                for (int w = 0; w + 1 < words.size(); w += 2)
                    figures.insert(words.at(w), words.at(w + 1).toLongLong());
            }
        const qint64 answered = figures.value("answered");
        state.counters["sessions"] = sessions;
        state.counters["requests"] = double(answered);
        state.counters["server_cpu_us_per_request"] =
            answered ? (cpuEnd - cpuStart) * 1e6 / double(answered) : 0;
        state.counters["latency_p50_ms"] = double(figures.value("p50")) / 1000;
        state.counters["latency_p99_ms"] = double(figures.value("p99")) / 1000;
        state.counters["server_KiB_per_client"] = double(rssLoggedIn - rssBefore) / clientCount;
        if (sessions < clientCount || figures.value("errors") || figures.value("unanswered") ||
            figures.value("skipped") || answered != clientCount * rounds) {
            state.SkipWithError(QStringLiteral("%1 sessions; %2 answered, %3 error answers, %4 "
                                               "unanswered, %5 not sent (the previous unanswered)")
                                    .arg(sessions)
                                    .arg(answered)
                                    .arg(figures.value("errors"))
                                    .arg(figures.value("unanswered"))
                                    .arg(figures.value("skipped"))
                                    .toUtf8()
                                    .constData());
            break;
        }
    }
    server.preparingToDie();
}
BENCHMARK(BM_ClientsOverDtls)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--clients")
        return runClients(quint16(QByteArray(argv[2]).toUShort()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
