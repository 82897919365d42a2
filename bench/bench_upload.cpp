// The largest request a client may send, uploaded at the protocol's pace beside working clients:
// stand-in clients in a child process (the server's process holds only the server). Three
// working clients log in and each asks for a 10-row list page every 100 ms (answers that do not
// come within 2 s count as lost); after 2 s an uploader sends a record lock padded to 16384
// parts of 1000 bytes, one part every partMs ms, and then one small request more. The project's
// inactivity limit is one minute.
//   BM_UploadBesideWorkingClients/lost:0/partMs:16   every part arrives, at the protocol's pace
//                                                    (some 4.4 minutes)
//   BM_UploadBesideWorkingClients/lost:1/partMs:16   part 8000 is dropped by the uploader the
//                                                    first time (the server must ask for it)
//   BM_UploadBesideWorkingClients/lost:0/partMs:500  at the slowest pace the server keeps a
//                                                    message in progress at (2000 bytes a second:
//                                                    some 2 h 17 min)
// ZIDO_UPLOAD_PARTS=N uploads N parts instead (a shorter run; part 8000 is lost only when there
// is one).
//
// Reported: whether the upload was answered and in how many seconds from its first part, the
// server's resend requests the uploader got, whether its session was kept (its small request
// after the upload answered, and every session still in the server's table at the end), and
// for the working clients during the upload the share of requests answered and the latency
// p50, p99 and max (from sending a request to holding its answer); for the server its longest
// stall (the most its thread went without coming back to its event loop) during the upload.
//
// The project's upload bound beside hostile senders, over LAN TCP, in one process (the clients
// are plain sockets on the server's event loop; figures of room and refusals, not of time):
//   BM_UploadBoundBesideHostileSenders/strangers:S/slow:N
// S connections that never log in each send the length of a 1 MiB login frame and its 8-byte
// head, then nothing, and connect again as soon as the server closes them; N logged-in
// sessions each send the head of a 56 MiB frame and then 1 000 bytes every 500 ms (the slowest
// pace a message in progress is kept at). Beside them a user logs in and tries a 2 MiB upload
// every 2 s (its frame's head, then 20 ms later the rest). The run lasts 30 s
// (ZIDO_HOSTILE_SECONDS=N: N s). Reported: the most the strangers' and the sessions' charges held,
// the most one slow session held, the most connections waiting for their login, the strangers'
// connections made, their refusals, those closed as stalled and pushed out; the user's tries, taken
// and refused as busy.
//   BM_UploadBoundBesideNumberedAheadSenders/senders:N   (below) datagram messages numbered
//                                                        ahead of their senders' requests

#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/packetcodec.h"
#include "server/packettcp.h"
#include "server/tcpclient.h"
#include "server/tcpserver.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/rawstreamclient.h"
#include "tools/zidoclient/clientsession.h"

#include "bench/benchproject.h"
#include "bench/childruns.h"
#include "bench/processfigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int workers = 3;
constexpr int everyMs = 100;
constexpr int beforeMs = 2000;
constexpr int fullParts = 16384;
constexpr int lostPart = 8000;
constexpr int orders = 40;

QStringList databaseStatements()
{
    QStringList s = RecordWritesFixture::databaseStatements();
    QStringList values;
    for (int id = 1; id <= orders; ++id)
        values << QStringLiteral("('order%1', '%1', NULL, 'G%2', '1')").arg(id).arg(id % 3);
    s << QStringLiteral("INSERT INTO t5 (f1, f2, f3, f4, f5) VALUES ") + values.join(',');
    return s;
}

// Bytes that do not compress, so that the request has as many parts as its size says.
QByteArray noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return bytes;
}

long long percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(p * double(values.size()) + 0.999999);
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

// The child: the working clients and the uploader, in one event loop.
int runClients(quint16 port, bool lose, int partMs, int parts)
{
    struct Asked
    {
        qint64 latencyUs = -1;
        QElapsedTimer timer;
    };
    struct Worker
    {
        ClientSession session;
        bool loggedIn = false;
        std::vector<Asked> asked;
        QHash<quint8, size_t> byNumber;
    };
    std::vector<std::unique_ptr<Worker>> working;
    for (int i = 0; i < workers; ++i) {
        working.push_back(std::make_unique<Worker>());
        Worker *w = working.back().get();
        w->session.maxRetransmits = 3;
        QObject::connect(&w->session, &ClientSession::encrypted, &w->session, [w, i] {
            w->session.sendLogin(ClientSession::loginRequest(QStringLiteral("worker%1").arg(i),
                                                             QString(), QStringLiteral("6.0.6")));
        });
        QObject::connect(&w->session, &ClientSession::answerReceived, &w->session,
                         [w](const ClientSession::Answer &a) {
                             if (a.code == 2) {
                                 w->loggedIn = true;
                                 return;
                             }
                             if (a.code != 4 || !w->byNumber.contains(a.clientPN))
                                 return;
                             Asked &one = w->asked[w->byNumber.value(a.clientPN)];
                             if (one.latencyUs < 0 && a.payload.startsWith("SL||;"))
                                 one.latencyUs = one.timer.nsecsElapsed() / 1000;
                         });
        w->session.connectToServer(QHostAddress::LocalHost, port);
    }
    ClientSession uploader;
    uploader.maxRetransmits = 0;
    uploader.sendInterval = partMs;
    bool uploaderIn = false;
    quint8 uploadPN = 0;
    quint8 afterPN = 0;
    qint64 answeredMs = -1;
    bool afterAnswered = false;
    int resendRequests = 0;
    bool dropped = false;
    QObject::connect(&uploader, &ClientSession::encrypted, &uploader, [&] {
        uploader.sendLogin(ClientSession::loginRequest(QStringLiteral("uploader"), QString(),
                                                       QStringLiteral("6.0.6")));
    });
    QElapsedTimer uploadClock;
    QObject::connect(
        &uploader, &ClientSession::answerReceived, &uploader, [&](const ClientSession::Answer &a) {
            if (a.code == 2)
                uploaderIn = true;
            else if (a.code == 99)
                ++resendRequests;
            else if (a.code == 6 && uploadPN != 0 && a.clientPN == uploadPN && answeredMs < 0)
                answeredMs = uploadClock.elapsed();
            else if (a.code == 6 && afterPN != 0 && a.clientPN == afterPN)
                afterAnswered = true;
        });
    uploader.connectToServer(QHostAddress::LocalHost, port);
    const auto allIn = [&] {
        for (const auto &w : working)
            if (!w->loggedIn)
                return false;
        return uploaderIn;
    };
    ProcessFigures::spin(allIn, 20000, 2);
    if (!allIn()) {
        fprintf(stderr, "the clients did not all log in\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    const QByteArray list = "5||;SL||;t5||;5||.0||:5||.1||;1||,1||.order*||;10||,0||;1:0:DESC";
    const QByteArray head = "1||;x||;0||;5||:1";
    // As large as 16384 parts hold once compressed (the compressed form of bytes that do not
    // compress is some 1300 bytes longer).
    QByteArray payload = head + '\0' + noise(parts * 1000 - 2000);
    int compressed = PacketCodec::compress(payload).size();
    // A shorter request has less overhead: padded to its last part.
    if (compressed <= (parts - 1) * 1000) {
        payload =
            head + '\0' + noise(parts * 1000 - 2000 + ((parts - 1) * 1000 - compressed) + 500);
        compressed = PacketCodec::compress(payload).size();
    }
    const int partCount = (compressed + 999) / 1000;
    if (partCount != parts) {
        fprintf(stderr, "the request has %d parts, not %d\n", partCount, parts);
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    bool uploading = false;
    qint64 uploadStartMs = 0;
    qint64 uploadEndMs = -1;
    int tick = 0;
    for (;;) {
        ProcessFigures::spin([&] { return clock.elapsed() >= qint64(tick) * everyMs; }, everyMs * 2,
                             1);
        if (!uploading && clock.elapsed() >= beforeMs) {
            uploading = true;
            uploadStartMs = clock.elapsed();
            uploadClock.start();
            uploadPN = uploader.packetNumber + 1;
            if (lose) {
                // Sent without the part, as if it were lost on the way: it goes out when the
                // server asks for it.
                QList<quint16> all;
                for (int n = 0; n < partCount; ++n)
                    if (n != qMin(lostPart, parts / 2))
                        all.append(quint16(n));
                uploader.packetNumber = uploadPN;
                uploader.sendPacket(packetUdp(6, 0, uploadPN, uploader.clientId, payload), all);
                dropped = true;
            } else {
                uploadPN = uploader.sendRequest(6, payload);
            }
        }
        if (uploading && uploadEndMs < 0 && answeredMs >= 0) {
            uploadEndMs = clock.elapsed();
            afterPN = uploader.sendRequest(6, "1||;x||;0||;5||:2");
        }
        if (uploadEndMs >= 0 && clock.elapsed() > uploadEndMs + 2000)
            break;
        if (uploading && uploadEndMs < 0 &&
            clock.elapsed() > uploadStartMs + qint64(parts) * partMs + 300000)
            break; // never answered
        if (uploading && uploadEndMs < 0)
            for (auto &w : working) {
                Asked one;
                one.timer.start();
                w->asked.push_back(one);
                w->byNumber.insert(w->session.sendRequest(4, list), w->asked.size() - 1);
            }
        ++tick;
    }
    std::vector<qint64> latencies;
    int count = 0;
    for (const auto &w : working)
        for (const Asked &one : w->asked) {
            ++count;
            if (one.latencyUs >= 0)
                latencies.push_back(one.latencyUs);
        }
    printf("upload %d answered %d ms %lld resends %d after %d dropped %d\n", partCount,
           int(answeredMs >= 0), answeredMs, resendRequests, int(afterAnswered), int(dropped));
    printf("work %d answered %d p50 %lld p99 %lld max %lld\n", count, int(latencies.size()),
           percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
    printf("done\n");
    fflush(stdout);
    ProcessFigures::serveUntilInputCloses(10000, 5);
    return 0;
}

void BM_UploadBesideWorkingClients(benchmark::State &state)
{
    const bool lose = state.range(0) == 1;
    const int partMs = int(state.range(1));
    const int parts = qEnvironmentVariableIsSet("ZIDO_UPLOAD_PARTS")
                          ? qBound(3, qEnvironmentVariableIntValue("ZIDO_UPLOAD_PARTS"), fullParts)
                          : fullParts;
    BenchProject project;
    if (!project.open(databaseStatements())) {
        state.SkipWithError("the project's database could not be written");
        return;
    }
    DBManager &server = *project.server;
    // An inactivity limit of one minute: the uploader is kept by its parts alone.
    server.setIdleLimitSeconds(60);
    for (auto _ : state) {
        ChildRuns::Children children;
        const int child =
            children.start({QStringLiteral("--upload"), QString::number(server.datagramPort()),
                            lose ? QStringLiteral("1") : QStringLiteral("0"),
                            QString::number(partMs), QString::number(parts)});
        children.wait([&] { return children.hasLine(child, "ready"); }, 60000);
        children.startTurns();
        children.wait([&] { return children.hasLine(child, "done"); },
                      int(qMin<qint64>(INT_MAX, qint64(parts) * partMs + 400000)));
        children.stopTurns();
        const int sessions = server.lanClientCount();
        children.finish(15000);
        const QMap<QByteArray, qint64> upload = children.figures({"upload"});
        const QMap<QByteArray, qint64> work = children.figures({"work"});
        if (!upload.contains("upload") || !work.contains("work")) {
            fprintf(stderr, "%s", children.output(child).constData());
            state.SkipWithError("the clients did not report");
            break;
        }
        state.counters["upload_parts"] = double(upload.value("upload"));
        state.counters["upload_part_ms"] = double(partMs);
        state.counters["upload_answered"] = double(upload.value("answered"));
        state.counters["upload_s"] = double(upload.value("ms")) / 1000;
        state.counters["upload_resend_requests"] = double(upload.value("resends"));
        state.counters["upload_session_kept"] = double(upload.value("after"));
        state.counters["sessions_at_end"] = double(sessions);
        const double asked = double(work.value("work"));
        state.counters["work_answered_pct"] =
            asked > 0 ? 100 * double(work.value("answered")) / asked : 0;
        state.counters["work_p50_ms"] = double(work.value("p50")) / 1000;
        state.counters["work_p99_ms"] = double(work.value("p99")) / 1000;
        state.counters["work_max_ms"] = double(work.value("max")) / 1000;
        state.counters["server_longest_stall_ms"] = double(children.longestTurnMs);
    }
}
BENCHMARK(BM_UploadBesideWorkingClients)
    ->ArgNames({"lost", "partMs"})
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({0, 500})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One frame's length prefix and head (the bytes after them never come, or come slowly).
QByteArray frameHead(qint8 code, quint8 pn, quint8 id, qint32 length)
{
    QByteArray head = packetTcp(code, 0, pn, id, QByteArray("x")).toFrame().left(12);
    qToBigEndian(length, head.data());
    return head;
}

// The run's length: the environment's `variable` in seconds (at least `least`), else `otherwise`.
int secondsFrom(const char *variable, int least, int otherwise)
{
    return qEnvironmentVariableIsSet(variable) ? qMax(least, qEnvironmentVariableIntValue(variable))
                                               : otherwise;
}

// The project of a run beside hostile senders: any client version, an inactivity limit of one
// minute. False (the run skipped) when its files could not be written.
bool openHostileProject(BenchProject &project, benchmark::State &state)
{
    if (!project.open(databaseStatements())) {
        state.SkipWithError("the project's database could not be written");
        return false;
    }
    project.server->setAcceptedVersions({});
    project.server->setIdleLimitSeconds(60);
    return true;
}

// A logged-in LAN TCP user that tries a 2 MiB upload at each tryUpload: its frame's head, then
// 20 ms later the rest; taken when acknowledged, refused when told (code 3, kind 17).
struct UserUploads
{
    RawStreamClient client;
    quint8 id = 0;
    quint8 pn = 20;
    int tries = 0;
    int taken = 0;
    int refused = 0;

    bool logIn(quint16 port)
    {
        client.receiveBuffer = 64 * 1024;
        if (!client.connectTo(port))
            return false;
        id = client.login(ClientSession::loginRequest(
            QStringLiteral("user"), QString(), QStringLiteral("6.0.6"), QStringLiteral("B")));
        return id != 0;
    }

    void tryUpload(const UploadBudget &budget)
    {
        ++tries;
        const quint8 number = pn++;
        const int acks = client.count(Enums::RC_Ack);
        // Its head first, as over a real link: a frame that came whole at one read is served at
        // once and holds nothing in progress.
        const QByteArray frame = packetTcp(6, 0, number, id, noise(2 * 1024 * 1024)).toFrame();
        client.sendAll(frame.left(12));
        DtlsTestClient::waitFor([] { return false; }, 20);
        client.sendAll(frame.mid(12));
        bool told = false;
        client.readUntil([&] {
            for (const auto &a : client.answers)
                if (a.code == 3 && a.clientPN == number && a.payload.startsWith("17||;"))
                    told = true;
            return told || client.count(Enums::RC_Ack) > acks;
        });
        if (qEnvironmentVariableIsSet("ZIDO_HOSTILE_TRACE"))
            fprintf(stderr, "try %d refused %d acks %d->%d held %lld refusals %llu\n", tries,
                    int(told), acks, client.count(Enums::RC_Ack), (long long)budget.heldBytes(),
                    (unsigned long long)budget.refusals());
        refused += told;
        taken += !told && client.count(Enums::RC_Ack) > acks;
    }

    void report(benchmark::State &state) const
    {
        state.counters["user_tries"] = tries;
        state.counters["user_taken"] = taken;
        state.counters["user_busy"] = refused;
    }
};

void BM_UploadBoundBesideHostileSenders(benchmark::State &state)
{
    const int strangerCount = int(state.range(0));
    const int slowCount = int(state.range(1));
    const int seconds = secondsFrom("ZIDO_HOSTILE_SECONDS", 5, 30);
    BenchProject project;
    if (!openHostileProject(project, state))
        return;
    DBManager &server = *project.server;
    const quint16 port = server.tcpPort();
    const UploadBudget &budget = server.uploadBudget();
    TcpServer *listener = server.tcpListener();
    if (port == 0 || !listener) {
        state.SkipWithError("the TCP listener is not open");
        return;
    }
    const auto loggedIn = [&](RawStreamClient &client, const QString &name) {
        client.receiveBuffer = 64 * 1024;
        if (!client.connectTo(port))
            return quint8(0);
        return client.login(ClientSession::loginRequest(name, QString(), QStringLiteral("6.0.6"),
                                                        QStringLiteral("B")));
    };
    for (auto _ : state) {
        const quint64 refusalsBefore = budget.strangerRefusals();
        const quint64 stalledBefore = listener->stalledCount();
        const quint64 pushedBefore = listener->pushedOutCount();
        struct Slow
        {
            RawStreamClient client;
            quint8 id = 0;
        };
        std::vector<std::unique_ptr<Slow>> slow;
        for (int i = 0; i < slowCount; ++i) {
            slow.push_back(std::make_unique<Slow>());
            slow.back()->id = loggedIn(slow.back()->client, QStringLiteral("slow%1").arg(i));
            if (slow.back()->id == 0 ||
                !slow.back()->client.sendAll(frameHead(6, 9, slow.back()->id, 56 * 1024 * 1024))) {
                state.SkipWithError("a slow session could not begin");
                return;
            }
        }
        UserUploads user;
        if (!user.logIn(port)) {
            state.SkipWithError("the user could not log in");
            return;
        }
        std::vector<std::unique_ptr<RawStreamClient>> strangers;
        int connects = 0;
        const auto connectStranger = [&](std::unique_ptr<RawStreamClient> &s) {
            s = std::make_unique<RawStreamClient>();
            ++connects;
            if (s->connectTo(port))
                s->sendAll(frameHead(Enums::RC_Login, 1, 0, 1024 * 1024));
        };
        strangers.resize(size_t(strangerCount));
        for (auto &s : strangers)
            connectStranger(s);

        qint64 strangersMax = 0;
        qint64 sessionsMax = 0;
        qint64 oneMax = 0;
        int waitingMax = 0;
        QElapsedTimer run;
        run.start();
        qint64 nextPiece = 0;
        qint64 nextTry = 1000;
        while (run.elapsed() < qint64(seconds) * 1000) {
            if (run.elapsed() >= nextPiece) {
                nextPiece += 500;
                for (auto &s : slow)
                    s->client.sendAll(noise(1000));
            }
            if (run.elapsed() >= nextTry) {
                nextTry += 2000;
                user.tryUpload(budget);
            }
            for (auto &s : strangers) {
                s->readNow();
                if (s->serverClosed)
                    connectStranger(s);
            }
            for (TcpClient *c : listener->connections())
                if (c->id != 1)
                    oneMax = qMax(oneMax, c->upload.bytes());
            strangersMax = qMax(strangersMax, budget.strangerHeld());
            sessionsMax = qMax(sessionsMax, budget.heldBytes());
            waitingMax = qMax(waitingMax, listener->waitingCount());
            DtlsTestClient::waitFor([] { return false; }, 50);
        }
        constexpr double MiB = 1024 * 1024;
        state.counters["sessions_held_end_MiB"] = double(budget.heldBytes()) / MiB;
        state.counters["sessions_at_end"] = double(server.tcpClientCount());
        state.counters["strangers"] = strangerCount;
        state.counters["slow_sessions"] = slowCount;
        state.counters["strangers_held_max_MiB"] = double(strangersMax) / MiB;
        state.counters["sessions_held_max_MiB"] = double(sessionsMax) / MiB;
        state.counters["one_session_max_MiB"] = double(oneMax) / MiB;
        state.counters["waiting_max"] = waitingMax;
        state.counters["stranger_connects"] = connects;
        state.counters["stranger_refusals"] = double(budget.strangerRefusals() - refusalsBefore);
        state.counters["stranger_stalled_closed"] =
            double(listener->stalledCount() - stalledBefore);
        state.counters["stranger_pushed_out"] = double(listener->pushedOutCount() - pushedBefore);
        user.report(state);
        strangers.clear();
        slow.clear();
        DtlsTestClient::waitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return budget.heldBytes() == 0 && budget.strangerHeld() == 0;
            },
            10000);
    }
}
BENCHMARK(BM_UploadBoundBesideHostileSenders)
    ->ArgNames({"strangers", "slow"})
    ->Args({224, 0})
    ->Args({300, 0})
    ->Args({0, 2})
    ->Args({0, 4})
    ->Args({300, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Senders whose message is numbered ahead of their requests, beside a user's uploads, over LAN
// DTLS in one process: each of N sessions begins a request of 15 650 parts (the most it may hold:
// 15.65 MB of the bound, 234.75 MB for 15, the whole room beside the reserve) under a packet
// number 100 ahead of its next request, and then every 20 s sends one new part of it and one
// small request (a list page, older than the message, which goes on). Beside them the LAN TCP
// user tries a 2 MiB upload every 2 s. The run lasts 120 s (ZIDO_AHEAD_SECONDS=N: N s).
// Reported: what the senders' messages held at most and at the end, the first second the bound
// held nothing of them again, their sessions left at the end, and the user's tries, taken and
// refused as busy.
void BM_UploadBoundBesideNumberedAheadSenders(benchmark::State &state)
{
    const int senderCount = int(state.range(0));
    const int seconds = secondsFrom("ZIDO_AHEAD_SECONDS", 10, 120);
    constexpr int messageParts = 15650;
    constexpr int partsKept = 16;
    BenchProject project;
    if (!openHostileProject(project, state))
        return;
    DBManager &server = *project.server;
    const UploadBudget &budget = server.uploadBudget();
    const QByteArray list = "5||;SL||;t5||;5||.0||:5||.1||;1||,1||.order*||;10||,0||;1:0:DESC";
    for (auto _ : state) {
        struct Sender
        {
            ClientSession session;
            bool in = false;
            quint8 messagePN = 0;
            // The first parts of its message, as its datagrams (the rest never comes).
            QList<QByteArray> parts;
            int sent = 0;
        };
        std::vector<std::unique_ptr<Sender>> senders;
        for (int i = 0; i < senderCount; ++i) {
            senders.push_back(std::make_unique<Sender>());
            Sender *s = senders.back().get();
            s->session.autoResendParts = false;
            QObject::connect(&s->session, &ClientSession::encrypted, &s->session, [s, i] {
                s->session.sendLogin(ClientSession::loginRequest(
                    QStringLiteral("ahead%1").arg(i), QString(), QStringLiteral("6.0.6")));
            });
            QObject::connect(&s->session, &ClientSession::answerReceived, &s->session,
                             [s](const ClientSession::Answer &a) { s->in |= a.code == 2; });
            s->session.connectToServer(QHostAddress::LocalHost, server.datagramPort());
        }
        const auto allIn = [&] {
            for (const auto &s : senders)
                if (!s->in)
                    return false;
            return true;
        };
        DtlsTestClient::waitFor(allIn, 30000);
        if (!allIn()) {
            state.SkipWithError("the senders did not all log in");
            return;
        }
        UserUploads user;
        if (!user.logIn(server.tcpPort())) {
            state.SkipWithError("the user could not log in");
            return;
        }
        QList<quint16> first;
        for (int n = 0; n < partsKept; ++n)
            first.append(quint16(n));
        // Bytes that do not compress, padded to 15 650 parts once compressed.
        const QByteArray head = QByteArray("1||;x||;0||;5||:1") + '\0';
        QByteArray payload = head + noise(messageParts * 1000 - 2000);
        payload =
            head + noise(messageParts * 1000 - 2000 +
                         (messageParts * 1000 - 500 - int(PacketCodec::compress(payload).size())));
        for (size_t i = 0; i < senders.size(); ++i) {
            Sender &s = *senders[i];
            s.messagePN = quint8(s.session.packetNumber + 100);
            s.parts = packetUdp(6, 0, s.messagePN, s.session.clientId, payload)
                          .toDatagrams(16, 40, first, 1000);
            ClientSession::Part decoded;
            const int count =
                !s.parts.isEmpty() && ClientSession::decodePart(s.parts.first(), decoded)
                    ? decoded.header.partCount
                    : 0;
            if (count != messageParts) {
                fprintf(stderr, "the message has %d parts, not %d\n", count, messageParts);
                state.SkipWithError("the message is not of its size");
                return;
            }
            for (; s.sent < 2; ++s.sent)
                s.session.sendDatagram(s.parts.at(s.sent));
        }

        qint64 heldMax = 0;
        qint64 freedAtMs = -1;
        QElapsedTimer run;
        run.start();
        qint64 nextPiece = 20000;
        qint64 nextTry = 1000;
        while (run.elapsed() < qint64(seconds) * 1000) {
            if (run.elapsed() >= nextPiece) {
                nextPiece += 20000;
                for (auto &s : senders) {
                    if (s->sent < s->parts.size())
                        s->session.sendDatagram(s->parts.at(s->sent++));
                    s->session.sendRequest(4, list);
                }
            }
            if (run.elapsed() >= nextTry) {
                nextTry += 2000;
                user.tryUpload(budget);
            }
            // The user's upload is whole or refused by now: what is held is the senders'.
            const qint64 held = budget.heldBytes();
            heldMax = qMax(heldMax, held);
            if (freedAtMs < 0 && heldMax > 0 && held == 0)
                freedAtMs = run.elapsed();
            DtlsTestClient::waitFor([] { return false; }, 50);
        }
        constexpr double MB = 1000 * 1000;
        int alive = 0;
        for (const auto &s : senders)
            alive += server.lanClientById(s->session.clientId) != nullptr;
        state.counters["ahead_senders"] = senderCount;
        state.counters["ahead_held_max_MB"] = double(heldMax) / MB;
        state.counters["ahead_held_end_MB"] = double(budget.heldBytes()) / MB;
        state.counters["ahead_freed_at_s"] = freedAtMs < 0 ? -1 : double(freedAtMs) / 1000;
        state.counters["ahead_sessions_end"] = alive;
        user.report(state);
        senders.clear();
        DtlsTestClient::waitFor([&] { return budget.heldBytes() == 0; }, 10000);
    }
}
BENCHMARK(BM_UploadBoundBesideNumberedAheadSenders)
    ->ArgNames({"senders"})
    ->Args({15})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    if (argc == 6 && QByteArray(argv[1]) == "--upload")
        return runClients(quint16(QByteArray(argv[2]).toUShort()), QByteArray(argv[3]) == "1",
                          QByteArray(argv[4]).toInt(), QByteArray(argv[5]).toInt());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
