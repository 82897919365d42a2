// Many LAN datagram clients on one project server: stand-in clients (in a child process, so
// that the server's process holds only the server) log in over DTLS, then for a few seconds
// each sends a ping and one request every half second, going through a mix a client of a
// working project sends: list pages of the orders (filtered, ordered, paged), record reads, an
// edit of its own order now and then, and locks on its own orders (a client owns two and locks
// them in turn, so that every lock is granted). A client sends its next request only once the
// previous one is answered, as the real client does.
//
// Every answer is checked against the answer its request must get; an error answer, a refused
// lock or a request left unanswered fails the run. Reported: the server process's CPU time per
// answered request (pings included in the load, not in the count), the answer latency seen by
// the clients (p50 and p99, from sending a request to holding its whole answer), the same
// latency less the answer's own pacing and over it (the pacing: its datagram count times its
// send interval, what the protocol makes a client wait whatever the load), the round trip from
// the moment the request left the client (answer_p50/p99: its datagram waits out the client's
// own pause behind the ping sent just before it, which the latency includes), the times the
// server's process woke up per answered request (its voluntary context switches: each datagram
// that arrives alone and each paced send is one), and the server's resident memory per
// logged-in client. While the CPU time is measured the server's process
// does nothing but serve (its resident memory is read only where it is reported).
//
// The datagrams are paced as the protocol has it. BM_ClientsOverDtls/fresh: sessions as they
// start, at 16 ms between datagrams, 100 or 250 of them. BM_ClientsOverDtls/warmed: each client
// first sends 85 record reads, so its interval has come down to 1 ms. BM_ClientsOverDtls/unpaced:
// pacing off (every datagram at once), for comparison only: it measures the work, not what a user
// meets.
// BM_LargeAnswerBesideOthers: one client fetches a 3 MiB template (some 3 000 datagrams, paced
// at 16 ms: close to a minute) while 50 others run the same rounds; reported are the others'
// latencies and their p99 over their own pacing.
// BM_HeavyDownloadsBesideOthers: 6 clients each ask for a large template, one at a time, the
// next once the last has arrived: 3 MiB and 24 MiB incompressible and 32 MiB of text in turn
// (while the text one comes, a resend request of two of its parts), so that the project's send
// queue fills and the text is compressed while 50 others run the rounds. Reported: the others'
// answered count and latencies (an ended session leaves its requests unanswered), their ping
// round trips, the heavy clients' templates received and sessions that the server ended, and
// the server's peak resident memory and what it holds once every client has said goodbye.

#include "platform/localtimezone.h"
#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/dtlsserver.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/noise.h"
#include "tools/zidoclient/clientsession.h"

#include "bench/benchproject.h"
#include "bench/processfigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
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
// Record reads of the warm-up: past four halvings of the send interval (16 ms to 1 ms).
constexpr int warmupRequests = 85;
// The template of BM_LargeAnswerBesideOthers and the number of clients served beside it.
constexpr int largeTemplateBytes = 3 * 1024 * 1024;
constexpr int othersBesideLarge = 50;
// BM_HeavyDownloadsBesideOthers: the heavy clients, their templates and how often they ask.
constexpr int heavyClients = 6;
constexpr int heavyLargeBytes = 24 * 1024 * 1024;
constexpr int heavyTextBytes = 32 * 1024 * 1024;
// Its rounds: long enough for the heavy answers to fill the queue.
constexpr int heavyRounds = 30;

using ProcessFigures::cpuSeconds;
using ProcessFigures::residentKiB;

void spin(const std::function<bool()> &done, int ms)
{
    ProcessFigures::spin(done, ms, 5);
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

// The child: the clients. Prints "ready" once all are logged in, then (after the warm-up, when
// asked) runs the traffic and prints what it measured. With a large request, client 0 sends it
// once before the rounds and takes no part in them; the figures are the others'.
int runClients(quint16 port, int count, bool warmup, const QByteArray &largeRequest, int heavy)
{
    const int clientCount = count;
    const int first = heavy > 0 ? heavy : largeRequest.isEmpty() ? 0 : 1;
    const int roundCount = heavy > 0 ? heavyRounds : rounds;
    struct Client
    {
        std::unique_ptr<ClientSession> session;
        bool waiting = false;
        quint8 pn = 0;
        MixRequest request;
        QElapsedTimer sent;
        bool warming = false;
        int warmupLeft = 0;
        // The next record read of the warm-up.
        void sendWarmup(int i)
        {
            request = mixRequest(i, 0, 1 + 4 * (warmupLeft % 2));
            waiting = true;
            sent.start();
            pn = session->sendRequest(request.code, request.payload);
        }
    };
    std::vector<Client> clients(clientCount);
    int loggedIn = 0;
    int answered = 0;
    int errors = 0;
    int skipped = 0;
    int warmupLeft = 0;
    std::vector<qint64> latenciesUs;
    // Ping round trips of the clients measured, and the heavy clients' templates received.
    std::vector<qint64> pingsUs;
    int heavyAnswers = 0;
    QElapsedTimer pingClock;
    pingClock.start();
    // Latency less the answer's own pacing, and latency over the pacing (per mille).
    std::vector<qint64> beyondPacingUs;
    std::vector<qint64> overPacing;
    // From the moment the request's last datagram left the client to its whole answer.
    std::vector<qint64> answerUs;
    latenciesUs.reserve(size_t(clientCount * roundCount));
    // Sessions the server ended by a notice of kind 16 ("the session is ended"): of the clients
    // measured, and of the others (the heavy clients).
    int endedByServer = 0;
    int endedOthers = 0;
    for (int i = 0; i < clientCount; ++i) {
        Client &client = clients[size_t(i)];
        client.session = std::make_unique<ClientSession>();
        ClientSession *c = client.session.get();
        QObject::connect(c, &ClientSession::encrypted, c, [c] {
            c->sendLogin(ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                                     QStringLiteral("6.0.6")));
        });
        QObject::connect(
            c, &ClientSession::answerReceived, c, [&, i](const ClientSession::Answer &a) {
                Client &me = clients[size_t(i)];
                if (a.code == 2) {
                    ++loggedIn;
                    return;
                }
                if (a.code == 3 && a.payload.startsWith("16||;")) {
                    ++(i < first ? endedOthers : endedByServer);
                    return;
                }
                if (a.code == 112 && i >= first && a.payload.startsWith("t")) {
                    pingsUs.push_back(pingClock.nsecsElapsed() / 1000 -
                                      a.payload.mid(1).toLongLong());
                    return;
                }
                if (!me.waiting || a.code != me.request.code || a.clientPN != me.pn)
                    return;
                const qint64 latency = me.sent.nsecsElapsed() / 1000;
                const qint64 sinceLeft = me.session->nsSinceRequestLeft();
                me.waiting = false;
                if (me.warming) {
                    if (--me.warmupLeft > 0)
                        me.sendWarmup(i);
                    else
                        --warmupLeft;
                    return;
                }
                // Every part at the answer's interval.
                const qint64 pacing = qMax<qint64>(1, qint64(a.partCount) * a.sendInterval * 1000);
                latenciesUs.push_back(latency);
                answerUs.push_back(sinceLeft < 0 ? latency : qMin(latency, sinceLeft / 1000));
                beyondPacingUs.push_back(latency - pacing);
                overPacing.push_back(latency * 1000 / pacing);
                ++answered;
                const bool right = me.request.wholeAnswer
                                       ? a.payload == me.request.answer
                                       : a.payload.startsWith(me.request.answer) &&
                                             a.payload.endsWith(me.request.answerEnd);
                if (!right) {
                    if (errors == 0)
                        fprintf(stderr, "client %d, code %d: \"%s\" answered \"%s\"\n", i,
                                int(a.code), me.request.payload.constData(),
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
    if (warmup) {
        for (int i = first; i < clientCount; ++i) {
            Client &client = clients[size_t(i)];
            client.warming = true;
            client.warmupLeft = warmupRequests;
            ++warmupLeft;
            client.sendWarmup(i);
        }
        spin([&] { return warmupLeft == 0; }, 120000);
        for (Client &client : clients)
            client.warming = false;
    }
    printf("ready %d\n", loggedIn);
    fflush(stdout);
    int largeParts = 0;
    if (heavy > 0) {
        // The heavy clients ask for the templates in turn, each the next once the last arrived.
        static const QByteArray templates[] = {"5||;||;large.docx||;1", "5||;||;large24.docx||;1",
                                               "5||;||;text32.docx||;1"};
        auto ask = [&clients](int i, int k) {
            Client &me = clients[size_t(i)];
            me.request.code = 20;
            me.request.payload = templates[k % 3];
            me.pn = me.session->sendRequest(20, me.request.payload);
        };
        for (int i = 0; i < heavy; ++i) {
            ClientSession *c = clients[size_t(i)].session.get();
            QObject::connect(
                c, &ClientSession::datagramReceived, c, [&largeParts](const QByteArray &plain) {
                    ClientSession::Part part;
                    if (ClientSession::decodePart(plain, part) && part.header.code == 20)
                        ++largeParts;
                });
            auto asked = std::make_shared<int>(i);
            auto resent = std::make_shared<bool>(false);
            // While the text template comes: a resend request of two of its parts, as a client
            // that missed them sends (the answer is kept for it from its first datagram on).
            QObject::connect(c, &ClientSession::datagramReceived, c,
                             [c, asked, resent](const QByteArray &plain) {
                                 ClientSession::Part part;
                                 if (*asked % 3 == 2 && !*resent &&
                                     ClientSession::decodePart(plain, part) &&
                                     part.header.code == 20 && part.partNumber >= 10) {
                                     *resent = true;
                                     c->sendPacket(packetUdp(99, 0, 0, c->clientId, "1,2"));
                                 }
                             });
            QObject::connect(c, &ClientSession::answerReceived, c,
                             [&, i, asked, resent](const ClientSession::Answer &a) {
                                 if (a.code != 20 || a.clientPN != clients[size_t(i)].pn)
                                     return;
                                 ++heavyAnswers;
                                 *resent = false;
                                 ask(i, ++*asked);
                             });
            ask(i, i);
        }
    }
    if (heavy == 0 && !largeRequest.isEmpty()) {
        // Not whole within the run: the large answer is still going out at its end.
        QObject::connect(clients[0].session.get(), &ClientSession::datagramReceived,
                         clients[0].session.get(), [&largeParts](const QByteArray &plain) {
                             ClientSession::Part part;
                             if (ClientSession::decodePart(plain, part) && part.header.code == 20)
                                 ++largeParts;
                         });
        clients[0].session->sendRequest(20, largeRequest);
    }

    for (int round = 0; round < roundCount; ++round) {
        QElapsedTimer tick;
        tick.start();
        // Each client at its own moment of the round, spread evenly over it, as independent
        // clients send: sent all at once, 500 datagrams overflow the server socket's receive
        // buffer and the lost ones wait for the client's retransmission; sent in groups, each
        // group's last request waits for the others' work, which clients that do not know of
        // each other never cause together.
        const int sendMoments = clientCount;
        for (int slot = 0; slot < sendMoments; ++slot) {
            for (int i = qMax(first, slot * clientCount / sendMoments);
                 i < (slot + 1) * clientCount / sendMoments; ++i) {
                Client &client = clients[size_t(i)];
                client.session->sendPing("t" + QByteArray::number(pingClock.nsecsElapsed() / 1000));
                if (client.waiting) {
                    ++skipped;
                    continue;
                }
                client.request = mixRequest(i, round % rounds, (round + i) % rounds);
                client.waiting = true;
                client.sent.start();
                client.pn =
                    client.session->sendRequest(client.request.code, client.request.payload);
            }
            // In slices of a millisecond: the moments are 2 ms apart with 250 clients.
            ProcessFigures::spin(
                [&] {
                    return tick.nsecsElapsed() >= (slot + 1) * roundMs * 1000000LL / sendMoments;
                },
                roundMs, 1);
        }
    }
    spin(
        [&] {
            return std::none_of(clients.begin() + first, clients.end(),
                                [](const Client &c) { return c.waiting; });
        },
        5000);
    const int unanswered = int(std::count_if(clients.begin() + first, clients.end(),
                                             [](const Client &c) { return c.waiting; }));
    auto percentile = [](std::vector<qint64> values, double p) -> long long {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        const size_t rank = size_t(p * double(values.size()) + 0.999999);
        return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
    };
    printf("answered %d errors %d unanswered %d skipped %d p50 %lld p99 %lld beyond50 %lld "
           "beyond99 %lld over50 %lld over99 %lld large_parts %d ended %d ended_heavy %d "
           "ping50 %lld ping99 %lld pingmax %lld heavy_answers %d answer50 %lld answer99 %lld\n",
           answered, errors, unanswered, skipped, percentile(latenciesUs, 0.50),
           percentile(latenciesUs, 0.99), percentile(beyondPacingUs, 0.50),
           percentile(beyondPacingUs, 0.99), percentile(overPacing, 0.50),
           percentile(overPacing, 0.99), largeParts, endedByServer, endedOthers,
           percentile(pingsUs, 0.50), percentile(pingsUs, 0.99), percentile(pingsUs, 1.0),
           heavyAnswers, percentile(answerUs, 0.50), percentile(answerUs, 0.99));
    fflush(stdout);
    // Every session says goodbye, so that the server drops what it still holds for them.
    for (Client &client : clients)
        client.session->sendPacket(packetUdp(105, 0, 0, client.session->clientId, {}));
    spin([] { return false; }, 300);
    return 0;
}

enum class Mode { Fresh, Warmed, Unpaced, LargeBeside, HeavyBeside };

void runServer(benchmark::State &state, Mode mode, int clients = clientCount)
{
    const int count = mode == Mode::LargeBeside   ? othersBesideLarge + 1
                      : mode == Mode::HeavyBeside ? othersBesideLarge + heavyClients
                                                  : clients;
    BenchProject project;
    if (!project.open(databaseStatements())) {
        state.SkipWithError("the project's database could not be written");
        return;
    }
    DBManager &server = *project.server;
    server.datagramQueue()->paced = mode != Mode::Unpaced;
    QByteArray largeRequest;
    if (mode == Mode::LargeBeside || mode == Mode::HeavyBeside) {
        // A template of the orders' object: incompressible, so that it is as large on the wire.
        const QString templates = project.templateFolder(5); // the orders
        QFile file(templates + QStringLiteral("/large.docx"));
        const QByteArray bytes = incompressibleBytes(largeTemplateBytes);
        if (templates.isEmpty() || !file.open(QIODevice::WriteOnly) ||
            file.write(bytes) != bytes.size()) {
            state.SkipWithError("the template could not be written");
            return;
        }
        file.close();
        largeRequest = "5||;||;large.docx||;1";
        QFile larger(templates + QStringLiteral("/large24.docx"));
        if (mode == Mode::HeavyBeside &&
            (!larger.open(QIODevice::WriteOnly) ||
             larger.write(incompressibleBytes(heavyLargeBytes)) != heavyLargeBytes)) {
            state.SkipWithError("the template could not be written");
            return;
        }
        // Text of customers' orders: it compresses some tenfold, and costs the compressor time.
        QFile text(templates + QStringLiteral("/text32.docx"));
        if (mode == Mode::HeavyBeside) {
            QByteArray lines;
            lines.reserve(heavyTextBytes);
            for (int line = 0; lines.size() < heavyTextBytes; ++line)
                lines += "Customer " + QByteArray::number(line % 9973) + ", order " +
                         QByteArray::number(line) + ", amount " +
                         QByteArray::number(line * 7919 % 100000) + "\n";
            lines.truncate(heavyTextBytes);
            if (!text.open(QIODevice::WriteOnly) || text.write(lines) != lines.size()) {
                state.SkipWithError("the template could not be written");
                return;
            }
        }
    }

    for (auto _ : state) {
        const qint64 rssBefore = residentKiB();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--clients"), QString::number(server.datagramPort()),
                     QString::number(count), mode == Mode::Warmed ? "1" : "0",
                     QString::fromLatin1(largeRequest),
                     QString::number(mode == Mode::HeavyBeside ? heavyClients : 0)});
        QByteArray output;
        qint64 peakQueued = 0;
        qint64 peakResident = 0;
        // The queue and /proc are sampled every 5 ms only where their peaks are reported:
        // elsewhere the benchmark wakes only when the child writes, so that neither its own
        // wake-ups nor the reading of /proc are counted in the server's CPU time.
        const bool watchResident = mode == Mode::HeavyBeside;
        const bool watchQueue = mode == Mode::LargeBeside || mode == Mode::HeavyBeside;
        auto readLine = [&](const char *prefix) {
            auto done = [&] {
                if (watchQueue)
                    peakQueued = qMax(peakQueued, server.datagramQueue()->totalBytes());
                if (watchResident)
                    peakResident = qMax(peakResident, residentKiB());
                output += child.readAllStandardOutput();
                return output.contains(prefix) && output.endsWith('\n');
            };
            if (watchQueue) {
                spin(done, 120000);
                return;
            }
            QElapsedTimer waited;
            waited.start();
            while (!done() && waited.elapsed() < 120000) {
                QEventLoop loop;
                QObject::connect(&child, &QProcess::readyReadStandardOutput, &loop,
                                 &QEventLoop::quit);
                QObject::connect(&child, &QProcess::stateChanged, &loop, &QEventLoop::quit);
                QTimer::singleShot(1000, &loop, &QEventLoop::quit);
                loop.exec();
            }
        };
        readLine("ready");
        const qint64 rssLoggedIn = residentKiB();
        const int sessions = server.lanClientCount();
        const double cpuStart = cpuSeconds();
        const long switchesStart = ProcessFigures::voluntarySwitches();
        readLine("answered");
        const double cpuEnd = cpuSeconds();
        const long switchesEnd = ProcessFigures::voluntarySwitches();
        spin([&] { return child.state() == QProcess::NotRunning; }, 10000);
        // The goodbyes are in: what the server still holds after a short while.
        spin([&] { return server.lanClientCount() == 0; }, 5000);
        spin([] { return false; }, 2000);
        const qint64 rssSettled = residentKiB();
        const QMap<QByteArray, qint64> figures = ProcessFigures::figuresOf(output, {"answered"});
        const qint64 answered = figures.value("answered");
        state.counters["sessions"] = sessions;
        state.counters["requests"] = double(answered);
        state.counters["server_cpu_us_per_request"] =
            answered ? (cpuEnd - cpuStart) * 1e6 / double(answered) : 0;
        state.counters["server_wakeups_per_request"] =
            answered ? double(switchesEnd - switchesStart) / double(answered) : 0;
        state.counters["latency_p50_ms"] = double(figures.value("p50")) / 1000;
        state.counters["latency_p99_ms"] = double(figures.value("p99")) / 1000;
        state.counters["answer_p50_ms"] = double(figures.value("answer50")) / 1000;
        state.counters["answer_p99_ms"] = double(figures.value("answer99")) / 1000;
        state.counters["beyond_pacing_p50_ms"] = double(figures.value("beyond50")) / 1000;
        state.counters["beyond_pacing_p99_ms"] = double(figures.value("beyond99")) / 1000;
        state.counters["over_pacing_p50"] = double(figures.value("over50")) / 1000;
        state.counters["over_pacing_p99"] = double(figures.value("over99")) / 1000;
        state.counters["server_KiB_per_client"] = double(rssLoggedIn - rssBefore) / count;
        const int measured = mode == Mode::LargeBeside   ? count - 1
                             : mode == Mode::HeavyBeside ? count - heavyClients
                                                         : count;
        // How late the paced datagrams left (the queue's timer behind its deadline).
        const SendQueue::Lateness &late = server.datagramQueue()->lateness();
        state.counters["paced_late_mean_ms"] =
            late.count ? double(late.totalUs) / double(late.count) / 1000 : 0;
        state.counters["paced_late_max_ms"] = double(late.maxUs) / 1000;
        // The most the send queue held at once while the clients ran.
        if (watchQueue)
            state.counters["queue_peak_KiB"] = double(peakQueued) / 1024;
        if (mode == Mode::LargeBeside || mode == Mode::HeavyBeside)
            state.counters["large_answer_parts_received"] = double(figures.value("large_parts"));
        if (mode == Mode::HeavyBeside) {
            // Here the figures are the result: a run in which the others go unanswered is
            // reported, not refused.
            state.counters["others_asked"] = double(measured * heavyRounds);
            state.counters["others_unanswered"] = double(figures.value("unanswered"));
            state.counters["others_not_sent"] = double(figures.value("skipped"));
            state.counters["others_ended_by_server"] = double(figures.value("ended"));
            state.counters["heavy_ended_by_server"] = double(figures.value("ended_heavy"));
            state.counters["heavy_templates_received"] = double(figures.value("heavy_answers"));
            state.counters["others_ping_p50_ms"] = double(figures.value("ping50")) / 1000;
            state.counters["others_ping_p99_ms"] = double(figures.value("ping99")) / 1000;
            state.counters["others_ping_max_ms"] = double(figures.value("pingmax")) / 1000;
            state.counters["server_peak_MiB"] = double(peakResident) / 1024;
            state.counters["server_settled_MiB"] = double(rssSettled) / 1024;
            state.counters["server_before_MiB"] = double(rssBefore) / 1024;
            // Error answers here are requests that the client sent again after 400 ms without
            // an answer, a lock among them refused as held (by the client itself).
            state.counters["others_error_answers"] = double(figures.value("errors"));
            continue;
        }
        if (sessions < count || figures.value("errors") || figures.value("unanswered") ||
            figures.value("skipped") || answered != measured * rounds) {
            fprintf(stderr, "%sserver_cpu_us_per_request %.0f\n", output.constData(),
                    state.counters["server_cpu_us_per_request"].value);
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
}

void BM_ClientsOverDtls(benchmark::State &state)
{
    runServer(state, Mode(state.range(0)), int(state.range(1)));
}
BENCHMARK(BM_ClientsOverDtls)
    ->ArgNames({"mode", "clients"})
    ->Args({int(Mode::Fresh), 100})
    ->Args({int(Mode::Fresh), clientCount})
    ->Args({int(Mode::Warmed), clientCount})
    ->Args({int(Mode::Unpaced), clientCount})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_LargeAnswerBesideOthers(benchmark::State &state)
{
    runServer(state, Mode::LargeBeside);
}
BENCHMARK(BM_LargeAnswerBesideOthers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeavyDownloadsBesideOthers(benchmark::State &state)
{
    runServer(state, Mode::HeavyBeside);
}
BENCHMARK(BM_HeavyDownloadsBesideOthers)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    LocalTimeZone::readZoneOnce();
    QCoreApplication app(argc, argv);
    if (argc == 7 && QByteArray(argv[1]) == "--clients")
        return runClients(quint16(QByteArray(argv[2]).toUShort()), QByteArray(argv[3]).toInt(),
                          QByteArray(argv[4]) == "1", QByteArray(argv[5]),
                          QByteArray(argv[6]).toInt());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
