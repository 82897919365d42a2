// Many LAN datagram clients on one project server: 250 stand-in clients (in a child process,
// so that the server's process holds only the server) log in over DTLS, then each sends a ping
// and one small request (a record lock) every second for a few seconds.
//
// Reported: the server process's CPU time per handled request (pings included in the load, not
// in the count) and its resident memory per logged-in client. The pause after each datagram is
// switched off: it is the transport's flow control, not work, and would only stretch the run.

#include "core/paths.h"
#include "core/settings.h"
#include "server/dbmanager.h"
#include "server/dtlsserver.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/projectfixture.h"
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

#include <memory>
#include <vector>

namespace {

constexpr int clientCount = 250;
constexpr int trafficSeconds = 4;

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

// The child: the clients. Prints "ready" once all are logged in, then runs the traffic and
// prints the number of answered requests.
int runClients(quint16 port)
{
    std::vector<std::unique_ptr<ClientSession>> clients;
    int loggedIn = 0;
    int answered = 0;
    for (int i = 0; i < clientCount; ++i) {
        auto client = std::make_unique<ClientSession>();
        ClientSession *c = client.get();
        QObject::connect(c, &ClientSession::encrypted, c, [c] {
            c->sendLogin(ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                                     QStringLiteral("6.0.6")));
        });
        QObject::connect(c, &ClientSession::answerReceived, c,
                         [&loggedIn, &answered](const ClientSession::Answer &a) {
                             if (a.code == 2)
                                 ++loggedIn;
                             else if (a.code == 6)
                                 ++answered;
                         });
        c->connectToServer(QHostAddress::LocalHost, port);
        clients.push_back(std::move(client));
        // A few at a time, as clients of a network would arrive.
        if (i % 10 == 9)
            spin([] { return false; }, 20);
    }
    spin([&] { return loggedIn == clientCount; }, 60000);
    printf("ready %d\n", loggedIn);
    fflush(stdout);

    for (int second = 0; second < trafficSeconds; ++second) {
        QElapsedTimer tick;
        tick.start();
        for (int i = 0; i < clientCount; ++i) {
            ClientSession *c = clients[size_t(i)].get();
            c->sendPing();
            c->sendRequest(6, QStringLiteral("1||;x||;0||;1||:%1").arg(i).toUtf8());
        }
        spin([&] { return tick.elapsed() >= 1000; }, 1000);
    }
    spin([&] { return answered >= clientCount * trafficSeconds; }, 5000);
    printf("answered %d\n", answered);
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
    ProjectFixture::write(dir.filePath(QStringLiteral("Project")), QStringLiteral("Bench"));
    Settings settings;
    dbOwn project;
    project.name = QStringLiteral("Bench");
    project.usersObjId = 1;
    DBManager server(project, fileStorage(), 0, settings);
    server.Load();
    server.setUsersOid(-1);
    server.work();
    server.datagramListener()->pause = [](int) {};

    for (auto _ : state) {
        const qint64 rssBefore = residentKiB();
        QProcess child;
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
        const QList<QByteArray> lines = output.split('\n');
        int answered = 0;
        for (const QByteArray &line : lines)
            if (line.startsWith("answered "))
                answered = line.mid(9).toInt();
        state.counters["sessions"] = sessions;
        state.counters["requests"] = answered;
        state.counters["server_cpu_us_per_request"] =
            answered ? (cpuEnd - cpuStart) * 1e6 / answered : 0;
        state.counters["server_KiB_per_client"] =
            sessions ? double(rssLoggedIn - rssBefore) / sessions : 0;
    }
    server.preparingToDie();
}
BENCHMARK(BM_ClientsOverDtls)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--clients")
        return runClients(quint16(QByteArray(argv[2]).toUShort()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
