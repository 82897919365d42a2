// The long run a maintainer makes before a release: a project server in the benchmark's process
// serves clients of every transport for a set number of minutes, while they come and go as real
// clients do, and the run reports what the server did not end, answer or give back.
//
// Children: the stand-in relay (its DTLS or its TCP variant, the project docked at it), and the
// clients: LAN DTLS sessions, LAN TCP connections, and internet clients speaking TCP frames to
// the relay's client port. A project docks at one relay transport, so the benchmark runs twice,
// relay_tcp:0 (docked over DTLS) and relay_tcp:1 (over TCP), each for half the minutes; the LAN
// clients work in both. Every client cycles: it logs in, lists the orders with the kind that
// makes it a viewer (so that every insert pushes a change notice to it), works for a random
// while (list pages, record reads, inserts; the next request once the last is answered), and
// then leaves in one of the ways of its transport:
//   goodbye   the goodbye, then its socket closed (every transport)
//   vanish    a datagram client drops its socket without a word
//   close     a TCP client closes its connection without a goodbye
//   frozen    a TCP client keeps its connection open and reads and writes nothing, as one whose
//             machine froze (LAN and internet)
//   relogin   a new client's login on the same session or connection, under the id the client
//             has (over the relay: the id the relay gives it), numbered 1 as a new client's
//             first request; its old session is to end and the login to be answered
// and a new client logs in in its place. Each leave is told to the parent 50 ms before it
// happens, so that the parent picks the server's session under that id before it can end; the
// parent then watches the server's tables (DBManager's accessors) until the session is gone.
// A session counts as ended within its limit when it was gone no later than the inactivity
// limit, one second (the server counts the silence in whole seconds and ends it once more than
// the limit have passed) and one idle-cleaning tick (the one in force at its leave or at its end,
// whichever is longer, and 5 % of it for the timer's coarseness) plus 500 ms after its client
// left; late when later, never when still there once the run has waited twice the limit and a tick
// after the last leave. Every session not ended within its limit is printed on a line of its own.
//
// Every answer is checked: a list page and a list start with their kind and name orders, a
// record read is the order's name and its customer, an insert's answer is a new record id, never
// given before; an answer of another code under the request's number is wrong. A request
// without its answer within 30 s counts as unanswered (the client goes on), and so does every
// request still waiting when the run ends; a login without an answer within 20 s counts as a
// login unanswered (that client is dropped and replaced), and so does a relogin whose connection
// the server closes instead of answering it; each printed on a line of its own.
// Inserts answered are compared with the rows the database holds at the end (rows lost: answered,
// not stored).
//
// Reported besides: the server's open descriptors (/proc/self/fd), threads (/proc/self/status)
// and resident memory once the project has docked and once every client has gone (and the
// server's clients left then), its peak resident memory, the change notices the clients
// received and the sessions the server ended while their client was working.
//
// Length: ZIDO_LONGRUN_MINUTES or --minutes=N (default 10), --short for a 1-minute smoke run.
// The project's inactivity limit: ZIDO_LONGRUN_LIMIT_SECONDS, by default 60 s (20 s for runs
// under 4 minutes, so that the frozen clients of a short run are judged within it). Loopback
// only; the run stops by itself.

#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/relayconnection.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tools/zidoclient/clientsession.h"
#include "tools/zidoclient/tcpsession.h"

#include "bench/benchproject.h"
#include "bench/childruns.h"
#include "bench/processfigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QSqlQuery>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

// The orders the clients read (their names "order<id>", customer 1 "Acme").
constexpr int orderCount = 400;
// Clients at once, per transport.
constexpr int clientsPerTransport = 8;
// A client works this long (uniform, ms) before it leaves, with this pause between requests.
constexpr int workMinMs = 3000;
constexpr int workMaxMs = 30000;
constexpr int pauseMinMs = 20;
constexpr int pauseMaxMs = 250;
constexpr int answerLimitMs = 30000;
constexpr int loginLimitMs = 20000;
// How long before a leave its line goes out.
constexpr int leaveNoticeMs = 50;
constexpr int samplingMarginMs = 500;

// The first list page of the orders of one group, by name, with the kind that makes the client a
// viewer of the orders.
const QByteArray viewerList = "5||;L||;t5||;5||.0||:5||.1||:5||.4||;1||,4||.G1||;50||,0||;1:1:ASC";

int minutes = 10;
int limitSecondsWanted = 0;

qint64 monotonicMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

int limitSeconds()
{
    if (limitSecondsWanted > 0)
        return limitSecondsWanted;
    return minutes >= 4 ? 60 : 20;
}

QStringList databaseStatements()
{
    QStringList s = RecordWritesFixture::databaseStatements();
    QStringList values;
    for (int id = 1; id <= orderCount; ++id)
        values << QStringLiteral("('order%1', '%1', NULL, 'G%2', '1')").arg(id).arg(id % 3);
    s << QStringLiteral("INSERT INTO t5 (f1, f2, f3, f4, f5) VALUES ") + values.join(',');
    return s;
}

// ---- The relay child ------------------------------------------------------------------------

int runRelay(bool overTcp)
{
    StandInRelay relay;
    const QHostAddress local(QStringLiteral("127.0.0.1"));
    const bool listening = overTcp ? relay.listenTcp({local}) : relay.listenDtls({local});
    if (!listening || !relay.listenClients(local))
        return 1;
    printf("relay 0 port %d clients %d\n", overTcp ? relay.tcpPort() : relay.dtlsPort(),
           relay.clientPort());
    fflush(stdout);
    ProcessFigures::serveUntilInputCloses(24 * 3600 * 1000, 20);
    return 0;
}

// ---- The clients child ----------------------------------------------------------------------

enum class Transport { Dtls, Tcp, Inet };
const char *transportName(Transport t)
{
    return t == Transport::Dtls ? "dtls" : t == Transport::Tcp ? "tcp" : "inet";
}

class Clients
{
public:
    Clients(quint16 dtlsPort, quint16 tcpPort, quint16 inetPort, int workSeconds)
        : dtlsPort(dtlsPort)
        , tcpPort(tcpPort)
        , inetPort(inetPort)
        , random(20261217)
    {
        clock.start();
        workEnd = qint64(workSeconds) * 1000;
        for (Transport t : {Transport::Dtls, Transport::Tcp, Transport::Inet})
            for (int i = 0; i < clientsPerTransport; ++i) {
                seats.push_back(std::make_unique<Client>());
                seats.back()->transport = t;
            }
        QObject::connect(&tick, &QTimer::timeout, &tick, [this] { turn(); });
        tick.start(10);
    }

    // Serves until every slot is done and the summary is out, then until standard input
    // closes (the frozen connections stay open until then).
    int run()
    {
        ProcessFigures::spin([this] { return summaryOut; }, int(workEnd) + 120000, 5);
        if (!summaryOut)
            summary();
        ProcessFigures::serveUntilInputCloses(24 * 3600 * 1000, 20);
        tick.stop();
        for (auto &f : frozen)
            f->tcp->close();
        return 0;
    }

private:
    enum class State { Idle, LoggingIn, Working, Leaving, Done, Dead };
    enum class Leave { Goodbye, Vanish, Close, Frozen, Relogin };
    struct Request
    {
        qint8 code = 0;
        QByteArray payload;
        int kind = 0; // 0 list, 1 page, 2 read, 3 insert
        int order = 0;
    };
    struct Client
    {
        Transport transport = Transport::Dtls;
        State state = State::Idle;
        std::unique_ptr<ClientSession> dtls;
        std::unique_ptr<TcpSession> tcp;
        quint8 id = 0;
        qint64 loginAt = 0;
        qint64 workUntil = 0;
        qint64 nextAt = 0;
        qint64 pingAt = 0;
        bool waiting = false;
        quint8 pn = 0;
        qint64 sentAt = 0;
        Request request;
        Leave leave = Leave::Goodbye;
        qint64 leaveAt = 0;
        qint64 closeAt = 0;
        bool subscribed = false;
        bool relogin = false; // the login under way is a relogin
    };

    qint64 now() const { return clock.elapsed(); }
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    static QJsonObject loginJson()
    {
        return ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                           QStringLiteral("6.0.6"), QStringLiteral("PC-L"));
    }

    void start(Client &c)
    {
        c.state = State::LoggingIn;
        c.id = 0;
        c.waiting = false;
        c.subscribed = false;
        c.relogin = false;
        c.loginAt = now();
        ++logins;
        const QJsonObject login = loginJson();
        Client *me = &c;
        if (c.transport == Transport::Dtls) {
            c.dtls = std::make_unique<ClientSession>();
            ClientSession *s = c.dtls.get();
            s->maxRetransmits = 10;
            QObject::connect(s, &ClientSession::encrypted, s, [s, login] { s->sendLogin(login); });
            QObject::connect(s, &ClientSession::answerReceived, s,
                             [this, me](const ClientSession::Answer &a) { answer(*me, a); });
            QObject::connect(s, &ClientSession::closedByServer, s, [this, me] { lost(*me); });
            QObject::connect(s, &ClientSession::failed, s, [this, me] { lost(*me); });
            s->connectToServer(QHostAddress::LocalHost, dtlsPort);
            return;
        }
        c.tcp = std::make_unique<TcpSession>();
        TcpSession *s = c.tcp.get();
        QObject::connect(s, &TcpSession::connected, s, [s, login] { s->sendLogin(login); });
        QObject::connect(s, &TcpSession::answerReceived, s,
                         [this, me](const ClientSession::Answer &a) { answer(*me, a); });
        QObject::connect(s, &TcpSession::closed, s, [this, me] { lost(*me); });
        QObject::connect(s, &TcpSession::failed, s, [this, me] { lost(*me); });
        s->connectToServer(QHostAddress::LocalHost,
                           c.transport == Transport::Tcp ? tcpPort : inetPort);
    }

    // The connection ended from the other side.
    void lost(Client &c)
    {
        if (c.state == State::LoggingIn && c.relogin) {
            // The old session ended with its connection, and the login with it.
            printf("login unanswered: relogin %s client (id %d before), its connection closed\n",
                   transportName(c.transport), c.id);
            fflush(stdout);
            ++loginsUnanswered;
            ++reloginsUnanswered;
            c.state = State::Dead;
            return;
        }
        endedByServer(c);
    }

    // The server ended the session of a client that was working or logging in: its request
    // waiting, if any, stays unanswered.
    void endedByServer(Client &c)
    {
        if (c.state != State::Working && c.state != State::LoggingIn)
            return;
        ++endedWhileWorking;
        if (c.waiting)
            ++unanswered;
        c.waiting = false;
        c.state = State::Dead;
    }

    void answer(Client &c, const ClientSession::Answer &a)
    {
        if (a.code == 23) {
            ++notices;
            return;
        }
        if (a.code == 110 || a.code == 112)
            return;
        if (c.state == State::LoggingIn && a.code == 2) {
            const quint8 id = ClientSession::acceptedClientId(a.payload);
            if (id == 0) {
                printf("login refused: %s%s client (id %d before)\n", c.relogin ? "relogin " : "",
                       transportName(c.transport), c.id);
                fflush(stdout);
                ++loginsRefused;
                c.state = State::Dead;
                return;
            }
            c.id = id;
            c.state = State::Working;
            c.relogin = false;
            c.workUntil = now() + uniform(workMinMs, workMaxMs);
            c.nextAt = now();
            c.pingAt = now() + 1000;
            return;
        }
        if (a.code == 3 && a.clientPN == 0 && a.payload.startsWith("16||;")) {
            // The old session's end, told before the relogin's answer.
            if (c.state == State::LoggingIn && c.relogin) {
                ++reloginsTold;
                return;
            }
            // The server ended the session.
            endedByServer(c);
            return;
        }
        if (!c.waiting || a.clientPN != c.pn)
            return;
        c.waiting = false;
        ++answered;
        c.nextAt = now() + uniform(pauseMinMs, pauseMaxMs);
        if (a.code != c.request.code || !right(c.request, a.payload)) {
            if (wrong < 5)
                fprintf(stderr, "longrun: %s client %d, code %d \"%s\" answered %d \"%s\"\n",
                        transportName(c.transport), c.id, int(c.request.code),
                        c.request.payload.constData(), int(a.code),
                        a.payload.left(200).constData());
            ++wrong;
            return;
        }
        if (c.request.kind == 3)
            ++insertsAnswered;
        if (c.request.kind == 0)
            c.subscribed = true;
    }

    bool right(const Request &r, const QByteArray &payload)
    {
        switch (r.kind) {
        case 0:
            return payload.startsWith("L||;") && payload.contains("order");
        case 1:
            return payload.startsWith("SL||;") && payload.contains("order");
        case 2:
            return payload.startsWith("D||;order" + QByteArray::number(r.order) + "||") &&
                   payload.endsWith("||,Acme");
        default: {
            bool ok = false;
            const qlonglong id = payload.toLongLong(&ok);
            if (!ok || id <= orderCount || insertedIds.contains(id))
                return false;
            insertedIds.insert(id);
            return true;
        }
        }
    }

    Request nextRequest(const Client &c)
    {
        Request r;
        r.code = 4;
        if (!c.subscribed) {
            r.payload = viewerList;
            return r;
        }
        const int dice = uniform(0, 99);
        if (dice < 20) {
            r.kind = 3;
            r.code = 9;
            const QByteArray name = "lr" + QByteArray::number(++insertNumber);
            r.payload = "5||;t5||;1||," + name + "||;||;No " + name;
        } else if (dice < 40) {
            r.kind = 1;
            r.payload = "5||;SL||;t5||;5||.0||:5||.1||:5||.4||;1||,4||.G1||;50||," +
                        QByteArray::number(uniform(0, 2) * 50) + "||;1:1:ASC";
        } else if (dice < 50) {
            r.payload = viewerList;
        } else {
            r.kind = 2;
            r.order = uniform(1, orderCount);
            r.payload = "5||;D||;" + QByteArray::number(r.order) + "||;5||.1||:5||.5||,6||.1";
        }
        return r;
    }

    void send(Client &c)
    {
        c.request = nextRequest(c);
        c.waiting = true;
        c.sentAt = now();
        ++sent;
        c.pn = c.dtls ? c.dtls->sendRequest(c.request.code, c.request.payload)
                      : c.tcp->sendRequest(c.request.code, c.request.payload);
    }

    void chooseLeave(Client &c)
    {
        const int dice = uniform(0, 99);
        if (now() >= workEnd)
            c.leave = Leave::Goodbye;
        else if (dice >= 80)
            c.leave = Leave::Relogin;
        else if (c.transport == Transport::Dtls)
            c.leave = dice < 40 ? Leave::Goodbye : Leave::Vanish;
        else
            c.leave = dice < 25 ? Leave::Goodbye : dice < 50 ? Leave::Close : Leave::Frozen;
        static const char *const names[] = {"goodbye", "vanish", "close", "frozen", "relogin"};
        c.state = State::Leaving;
        c.leaveAt = now() + leaveNoticeMs;
        printf("leave %s %s id %d at %lld\n", names[int(c.leave)], transportName(c.transport), c.id,
               monotonicMs() + leaveNoticeMs);
        fflush(stdout);
    }

    void performLeave(Client &c)
    {
        switch (c.leave) {
        case Leave::Goodbye:
            if (c.dtls)
                c.dtls->sendPacket(packetUdp(105, 0, 0, c.dtls->clientId, {}));
            else
                c.tcp->sendGoodbye();
            // The socket closes a moment later, once the goodbye has left.
            c.state = State::Done;
            c.closeAt = now() + 300;
            break;
        case Leave::Vanish:
            c.dtls->abandon();
            c.state = State::Dead;
            break;
        case Leave::Close:
            c.tcp->close();
            c.state = State::Dead;
            break;
        case Leave::Relogin:
            // A new client's first request, on the session the old one had.
            c.state = State::LoggingIn;
            c.relogin = true;
            c.subscribed = false;
            c.loginAt = now();
            ++logins;
            ++relogins;
            if (c.dtls) {
                c.dtls->packetNumber = 0;
                c.dtls->sendLogin(loginJson());
            } else {
                c.tcp->clientId = 0;
                c.tcp->sendFrame(2, 0, 1, 0,
                                 QJsonDocument(loginJson()).toJson(QJsonDocument::Compact));
                c.tcp->packetNumber = 1;
            }
            break;
        case Leave::Frozen:
            c.tcp->freeze();
            auto kept = std::make_unique<Client>();
            kept->tcp = std::move(c.tcp);
            kept->tcp->disconnect();
            // Kept until the end of the run, so that a session the server never ends shows as
            // never ended (one connection a frozen leave: bounded by the run's length).
            frozen.push_back(std::move(kept));
            c.state = State::Dead;
            break;
        }
    }

    void drop(Client &c)
    {
        if (c.dtls) {
            c.dtls->disconnect();
            c.dtls->abandon();
        }
        if (c.tcp) {
            c.tcp->disconnect();
            c.tcp->close();
        }
        c.dtls.reset();
        c.tcp.reset();
    }

    void turn()
    {
        const qint64 t = now();
        const bool ending = t >= workEnd;
        bool allDone = true;
        for (auto &slot : seats) {
            Client &c = *slot;
            switch (c.state) {
            case State::Idle:
                if (!ending)
                    start(c);
                break;
            case State::LoggingIn:
                if (t - c.loginAt > loginLimitMs) {
                    printf("login unanswered: %s%s client (id %d before)\n",
                           c.relogin ? "relogin " : "", transportName(c.transport), c.id);
                    fflush(stdout);
                    ++loginsUnanswered;
                    if (c.relogin)
                        ++reloginsUnanswered;
                    drop(c);
                    c.state = ending ? State::Idle : State::Dead;
                }
                break;
            case State::Working:
                if (c.dtls && t >= c.pingAt) {
                    c.dtls->sendPing();
                    c.pingAt = t + 1000;
                }
                if (c.waiting && t - c.sentAt > answerLimitMs) {
                    ++unanswered;
                    c.waiting = false;
                    c.nextAt = t;
                }
                if (c.waiting || t < c.nextAt)
                    break;
                if (t >= c.workUntil || ending)
                    chooseLeave(c);
                else
                    send(c);
                break;
            case State::Leaving:
                if (t >= c.leaveAt)
                    performLeave(c);
                break;
            case State::Done:
                if (t >= c.closeAt) {
                    drop(c);
                    c.state = State::Dead;
                }
                break;
            case State::Dead:
                drop(c);
                c.state = State::Idle;
                break;
            }
            if (c.state != State::Idle)
                allDone = false;
        }
        if (ending && allDone && !summaryOut)
            summary();
    }

    void summary()
    {
        for (auto &slot : seats)
            if (slot->waiting)
                ++unanswered;
        printf("requests %lld answered %lld unanswered %lld wrong %lld inserts_answered %lld "
               "logins %lld logins_unanswered %lld logins_refused %lld notices %lld "
               "ended_working %lld relogins %lld relogins_unanswered %lld relogins_told %lld\n",
               sent, answered, unanswered, wrong, insertsAnswered, logins, loginsUnanswered,
               loginsRefused, notices, endedWhileWorking, relogins, reloginsUnanswered,
               reloginsTold);
        fflush(stdout);
        summaryOut = true;
    }

    quint16 dtlsPort;
    quint16 tcpPort;
    quint16 inetPort;
    std::mt19937 random;
    QElapsedTimer clock;
    qint64 workEnd = 0;
    QTimer tick;
    std::vector<std::unique_ptr<Client>> seats;
    std::vector<std::unique_ptr<Client>> frozen;
    QSet<qlonglong> insertedIds;
    qint64 insertNumber = 0;
    bool summaryOut = false;
    qint64 sent = 0, answered = 0, unanswered = 0, wrong = 0, insertsAnswered = 0;
    qint64 logins = 0, loginsUnanswered = 0, loginsRefused = 0, notices = 0;
    qint64 endedWhileWorking = 0, relogins = 0, reloginsUnanswered = 0, reloginsTold = 0;
};

// ---- The parent: the server and its sessions ------------------------------------------------

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

int threads()
{
    return int(ProcessFigures::statusKiB("Threads:"));
}

// One session whose client left, as the parent watches it.
struct Watched
{
    QByteArray kind;
    QByteArray transport;
    quint8 id = 0;
    qint64 leftAt = 0; // monotonic ms
    QPointer<QObject> session;
    int tickMs = 0;
    qint64 endedAt = -1;
    bool missing = false; // not in the server's table when its leave was told
    // A LAN TCP connection carries the next session after a relogin on it (under the same id,
    // may be): the start of the session watched, which the next one sets anew.
    QDateTime tcpSince;
};

QObject *sessionOf(DBManager &server, const QByteArray &transport, quint8 id)
{
    if (transport == "dtls")
        return server.lanClientById(id);
    if (transport == "tcp")
        return server.tcpClientById(id);
    return server.midClientById(id);
}

// Whether the session watched is gone from the server: its object gone, another under its id,
// or (a LAN TCP connection) the connection carrying a session begun since.
bool sessionGone(DBManager &server, const Watched &w)
{
    if (!w.session || sessionOf(server, w.transport, w.id) != w.session.data())
        return true;
    if (w.transport != "tcp" || !w.tcpSince.isValid())
        return false;
    return static_cast<const TcpClient *>(w.session.data())->connectedAt != w.tcpSince;
}

void BM_LongRun(benchmark::State &state)
{
    const bool relayTcp = state.range(0) != 0;
    const int workSeconds = minutes * 60 / 2;
    const int limitS = limitSeconds();
    for (auto _ : state) {
        ChildRuns::Children children;
        const int relayChild = children.start(
            {QStringLiteral("--relay"), QString::fromLatin1(relayTcp ? "tcp" : "dtls")});
        children.wait([&] { return children.hasLine(relayChild, "relay"); }, 20000);
        const QMap<QByteArray, qint64> ports = children.figures({"relay"});
        if (ports.value("port") == 0 || ports.value("clients") == 0) {
            state.SkipWithError("no stand-in relay");
            return;
        }
        BenchProject project;
        project.settings.wait = 2;
        if (relayTcp) {
            project.settings.tcp = true;
            project.settings.relayDtls.clear();
            project.settings.relayTcp = QStringList{QStringLiteral("127.0.0.1")};
            project.settings.relayTcpPort = quint16(ports.value("port"));
        } else {
            project.settings.tcp = false;
            project.settings.relayDtls = QStringList{QStringLiteral("127.0.0.1")};
            project.settings.relayTcp.clear();
            project.settings.udp = quint16(ports.value("port"));
        }
        if (!project.open(databaseStatements())) {
            state.SkipWithError("the project's database could not be written");
            return;
        }
        DBManager &server = *project.server;
        server.setIdleLimitSeconds(limitS);
        children.wait([&] { return server.relayConnection()->status() == 1; }, 20000);
        if (server.relayConnection()->status() != 1) {
            state.SkipWithError("the project did not dock");
            return;
        }
        if (server.datagramPort() == 0 || server.tcpPort() == 0) {
            state.SkipWithError("the LAN listeners are not both bound");
            return;
        }
        children.wait([] { return false; }, 1000);
        const int fdsStart = openDescriptors();
        const int threadsStart = threads();
        const qint64 rssStart = children.resetPeak();

        std::vector<Watched> watched;
        int parsedTo = 0;
        int clientsChild = -1;
        qint64 lastLeave = 0;
        int longestTickMs = 0;
        children.sample = [&] {
            const int tickMs = server.idleCleaningInterval();
            longestTickMs = qMax(longestTickMs, tickMs);
            if (clientsChild < 0)
                return;
            // Each "leave" line as it comes.
            const QByteArray &out = children.output(clientsChild);
            int end;
            while ((end = out.indexOf('\n', parsedTo)) >= 0) {
                const QList<QByteArray> words = out.mid(parsedTo, end - parsedTo).split(' ');
                parsedTo = end + 1;
                if (words.size() != 7 || words.at(0) != "leave")
                    continue;
                Watched w;
                w.kind = words.at(1);
                w.transport = words.at(2);
                w.id = quint8(words.at(4).toInt());
                w.leftAt = words.at(6).toLongLong();
                w.tickMs = tickMs;
                w.session = sessionOf(server, w.transport, w.id);
                if (w.session && w.transport == "tcp")
                    w.tcpSince = static_cast<const TcpClient *>(w.session.data())->connectedAt;
                w.missing = !w.session;
                if (w.missing)
                    w.endedAt = w.leftAt;
                lastLeave = qMax(lastLeave, w.leftAt);
                watched.push_back(w);
            }
            const qint64 nowMs = monotonicMs();
            for (Watched &w : watched)
                if (w.endedAt < 0 && sessionGone(server, w)) {
                    w.endedAt = nowMs;
                    w.tickMs = qMax(w.tickMs, tickMs);
                }
        };
        clientsChild =
            children.start({QStringLiteral("--clients"), QString::number(server.datagramPort()),
                            QString::number(server.tcpPort()),
                            QString::number(ports.value("clients")), QString::number(workSeconds)});
        children.wait([&] { return children.hasLine(clientsChild, "requests"); },
                      (workSeconds + 150) * 1000);
        // The sessions of the last leaves get their limit, twice over.
        auto unresolved = [&] {
            return std::count_if(watched.begin(), watched.end(),
                                 [](const Watched &w) { return w.endedAt < 0; });
        };
        const qint64 drainUntil = lastLeave + 2 * qint64(limitS) * 1000 + longestTickMs + 1000;
        children.wait([&] { return unresolved() == 0 || monotonicMs() > drainUntil; },
                      int(qMax<qint64>(0, drainUntil - monotonicMs())) + 1000);
        const QMap<QByteArray, qint64> figures = children.figures({"requests"});
        // The clients go (the frozen connections close), then what the server holds.
        children.child(clientsChild).closeWriteChannel();
        children.wait([&] { return children.child(clientsChild).state() == QProcess::NotRunning; },
                      20000);
        children.sample = nullptr;
        children.wait([] { return false; }, 3000);
        const int fdsEnd = openDescriptors();
        const int threadsEnd = threads();
        const qint64 rssEnd = ProcessFigures::residentKiB();
        const qint64 rssPeak = qMax(children.peakResidentKiB, ProcessFigures::peakResidentKiB());
        const int sessionsLeft =
            server.lanClientCount() + server.tcpClientCount() + server.midClientCount();
        qlonglong rowsStored = 0;
        {
            QSqlQuery q(server.database());
            if (q.exec(QStringLiteral("SELECT COUNT(*) FROM t5 WHERE f1 LIKE 'lr%'")) && q.next())
                rowsStored = q.value(0).toLongLong();
        }
        children.finish(20000);

        // The sessions, by how their client left.
        static const char *const combos[] = {"goodbye_dtls", "vanish_dtls",  "relogin_dtls",
                                             "goodbye_tcp",  "close_tcp",    "frozen_tcp",
                                             "relogin_tcp",  "goodbye_inet", "close_inet",
                                             "frozen_inet",  "relogin_inet"};
        QMap<QByteArray, int> count, late, never, missing;
        QMap<QByteArray, qint64> longest;
        for (const Watched &w : watched) {
            const QByteArray combo = w.kind + '_' + w.transport;
            ++count[combo];
            if (w.missing) {
                ++missing[combo];
                printf("not served when its client left: %s client %d (left at %+.1f s)\n",
                       combo.constData(), w.id, double(w.leftAt - watched.front().leftAt) / 1000);
                continue;
            }
            const qint64 bound =
                (qint64(limitS) + 1) * 1000 + w.tickMs * 21 / 20 + samplingMarginMs;
            if (w.endedAt < 0) {
                ++never[combo];
                printf("not ended: %s client %d (left at %+.1f s), still served after %.1f s\n",
                       combo.constData(), w.id, double(w.leftAt - watched.front().leftAt) / 1000,
                       double(monotonicMs() - w.leftAt) / 1000);
                continue;
            }
            const qint64 delay = w.endedAt - w.leftAt;
            longest[combo] = qMax(longest.value(combo), delay);
            if (delay > bound) {
                ++late[combo];
                printf("ended late: %s client %d (left at %+.1f s), ended after %.1f s, its limit "
                       "%.1f s\n",
                       combo.constData(), w.id, double(w.leftAt - watched.front().leftAt) / 1000,
                       double(delay) / 1000, double(bound) / 1000);
            }
        }
        // The clients' own lines of what went wrong.
        for (const QByteArray &line : children.output(clientsChild).split('\n'))
            if (line.startsWith("login "))
                printf("%s\n", line.constData());
        fflush(stdout);
        for (const char *combo : combos) {
            state.counters[std::string(combo)] = count.value(combo);
            state.counters[std::string(combo) + "_late"] = late.value(combo);
            state.counters[std::string(combo) + "_never"] = never.value(combo);
            state.counters[std::string(combo) + "_max_s"] = double(longest.value(combo)) / 1000;
        }
        int missingAll = 0;
        for (int m : missing)
            missingAll += m;
        state.counters["sessions_missing_at_leave"] = missingAll;
        state.counters["requests_sent"] = double(figures.value("requests"));
        state.counters["requests_answered"] = double(figures.value("answered"));
        state.counters["requests_unanswered"] = double(figures.value("unanswered"));
        state.counters["answers_wrong"] = double(figures.value("wrong"));
        state.counters["logins"] = double(figures.value("logins"));
        state.counters["logins_unanswered"] = double(figures.value("logins_unanswered"));
        state.counters["logins_refused"] = double(figures.value("logins_refused"));
        state.counters["relogins"] = double(figures.value("relogins"));
        state.counters["relogins_unanswered"] = double(figures.value("relogins_unanswered"));
        state.counters["relogins_old_session_told"] = double(figures.value("relogins_told"));
        state.counters["notices_received"] = double(figures.value("notices"));
        state.counters["sessions_ended_while_working"] = double(figures.value("ended_working"));
        state.counters["inserts_answered"] = double(figures.value("inserts_answered"));
        state.counters["rows_stored"] = double(rowsStored);
        state.counters["rows_lost"] =
            double(qMax<qint64>(0, figures.value("inserts_answered") - rowsStored));
        state.counters["fds_start"] = fdsStart;
        state.counters["fds_end"] = fdsEnd;
        state.counters["threads_start"] = threadsStart;
        state.counters["threads_end"] = threadsEnd;
        state.counters["rss_start_MiB"] = double(rssStart) / 1024;
        state.counters["rss_end_MiB"] = double(rssEnd) / 1024;
        state.counters["rss_peak_MiB"] = double(rssPeak) / 1024;
        state.counters["sessions_left_at_end"] = sessionsLeft;
        state.counters["limit_s"] = limitS;
        state.counters["tick_max_s"] = double(longestTickMs) / 1000;
        state.counters["work_s"] = workSeconds;
    }
}
BENCHMARK(BM_LongRun)
    ->ArgNames({"relay_tcp"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--relay")
        return runRelay(QByteArray(argv[2]) == "tcp");
    if (argc == 6 && QByteArray(argv[1]) == "--clients")
        return Clients(quint16(QByteArray(argv[2]).toUShort()),
                       quint16(QByteArray(argv[3]).toUShort()),
                       quint16(QByteArray(argv[4]).toUShort()), QByteArray(argv[5]).toInt())
            .run();
    if (const char *env = std::getenv("ZIDO_LONGRUN_MINUTES"); env && std::atoi(env) > 0)
        minutes = std::atoi(env);
    if (const char *env = std::getenv("ZIDO_LONGRUN_LIMIT_SECONDS"); env && std::atoi(env) > 0)
        limitSecondsWanted = std::atoi(env);
    // Our own arguments, taken out before Google Benchmark reads the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--short")
            minutes = 1;
        else if (arg.startsWith("--minutes=") && arg.mid(10).toInt() > 0)
            minutes = arg.mid(10).toInt();
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
