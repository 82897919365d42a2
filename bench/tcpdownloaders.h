#pragma once

// The child of the benchmarks in which TCP clients fetch one large template each: `count`
// sessions speaking TCP frames to 127.0.0.1:port (the project's LAN TCP port, or a relay's
// client port) log in, and at "go" each asks for `templateName` and reads its answer as it
// comes, comparing the file's bytes with `digest`. Prints "whole <n> wrong <n> last_ms <ms>"
// once every one has its answer, or at `limitMs` (last_ms is then the limit); then says goodbye.
//
// runSlowTcpDownloaders does the same with each client reading at most bytesPerSecond, steadily,
// on a socket of a small receive buffer (as a slow link would); runTcpBurst is one client that
// sends `count` requests of `code` at "go" and reads nothing for holdMs, then reads every answer
// and prints "burst answered <n> inorder <n> last_ms <ms>".

#include "bench/processfigures.h"
#include "tests/support/rawstreamclient.h"
#include "tools/zidoclient/clientsession.h"
#include "tools/zidoclient/tcpsession.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>

#include <cstdio>
#include <memory>
#include <vector>

inline int runTcpDownloaders(quint16 port, const QByteArray &digest, int count, int fileBytes,
                             const QByteArray &templateName, int limitMs)
{
    std::vector<std::unique_ptr<TcpSession>> sessions;
    int loggedIn = 0;
    int whole = 0;
    int wrong = 0;
    std::vector<quint8> asked(size_t(count), 0);
    QElapsedTimer clock;
    qint64 lastWholeMs = 0;
    for (int i = 0; i < count; ++i) {
        sessions.push_back(std::make_unique<TcpSession>());
        TcpSession *s = sessions.back().get();
        QObject::connect(s, &TcpSession::connected, s, [s] {
            s->sendLogin(ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                                     QStringLiteral("6.0.6")));
        });
        QObject::connect(s, &TcpSession::answerReceived, s, [&, i](const ClientSession::Answer &a) {
            if (a.code == 2) {
                ++loggedIn;
            } else if (a.code == 20 && asked[size_t(i)] != 0 && a.clientPN == asked[size_t(i)]) {
                // The answer's header, then the file.
                const QByteArray got = QCryptographicHash::hash(a.payload.right(fileBytes),
                                                                QCryptographicHash::Sha256);
                ++(got == digest ? whole : wrong);
                lastWholeMs = clock.elapsed();
            }
        });
        s->connectToServer(QHostAddress::LocalHost, port);
    }
    ProcessFigures::spin([&] { return loggedIn == count; }, 60000, 5);
    if (loggedIn != count) {
        fprintf(stderr, "%d of %d TCP sessions logged in\n", loggedIn, count);
        return 1;
    }
    ProcessFigures::waitForGo(loggedIn);
    clock.start();
    for (int i = 0; i < count; ++i)
        asked[size_t(i)] = sessions[size_t(i)]->sendRequest(20, "5||;||;" + templateName + "||;1");
    ProcessFigures::spin([&] { return whole + wrong >= count; }, limitMs, 5);
    printf("whole %d wrong %d last_ms %lld\n", whole, wrong,
           whole + wrong >= count ? lastWholeMs : qint64(limitMs));
    fflush(stdout);
    for (auto &session : sessions) {
        session->sendGoodbye();
        session->finish(200);
    }
    return 0;
}

inline int runSlowTcpDownloaders(quint16 port, const QByteArray &digest, int count, int fileBytes,
                                 const QByteArray &templateName, qint64 bytesPerSecond, int limitMs)
{
    std::vector<std::unique_ptr<RawStreamClient>> clients;
    std::vector<quint8> ids;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawStreamClient>());
        RawStreamClient &c = *clients.back();
        c.receiveBuffer = 64 * 1024;
        if (!c.connectTo(port))
            return 1;
        const quint8 id = c.login(ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                                              QStringLiteral("6.0.6"),
                                                              QStringLiteral("PC-%1").arg(i)));
        if (id == 0) {
            fprintf(stderr, "TCP session %d did not log in\n", i);
            return 1;
        }
        ids.push_back(id);
    }
    ProcessFigures::waitForGo(count);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        clients[size_t(i)]->bytesPerSecond = bytesPerSecond;
        clients[size_t(i)]->sendAll(
            TcpSession::frameOf(20, 0, 1, ids[size_t(i)], "5||;||;" + templateName + "||;1"));
    }
    int whole = 0;
    int wrong = 0;
    std::vector<bool> done(size_t(count), false);
    qint64 lastWholeMs = 0;
    ProcessFigures::spin(
        [&] {
            for (int i = 0; i < count; ++i) {
                RawStreamClient &c = *clients[size_t(i)];
                c.readNow();
                if (done[size_t(i)])
                    continue;
                for (const ClientSession::Answer &a : qAsConst(c.answers))
                    if (a.code == 20) {
                        const QByteArray got = QCryptographicHash::hash(a.payload.right(fileBytes),
                                                                        QCryptographicHash::Sha256);
                        ++(got == digest ? whole : wrong);
                        done[size_t(i)] = true;
                        lastWholeMs = clock.elapsed();
                        c.answers.clear();
                        break;
                    }
            }
            return whole + wrong >= count;
        },
        limitMs, 1);
    printf("whole %d wrong %d last_ms %lld\n", whole, wrong,
           whole + wrong >= count ? lastWholeMs : qint64(limitMs));
    fflush(stdout);
    return 0;
}

inline int runTcpBurst(quint16 port, int count, qint8 code, const QByteArray &request, int holdMs,
                       int limitMs)
{
    RawStreamClient c;
    c.receiveBuffer = 64 * 1024;
    if (!c.connectTo(port))
        return 1;
    const quint8 id = c.login(ClientSession::loginRequest(
        QStringLiteral("bench"), QString(), QStringLiteral("6.0.6"), QStringLiteral("PC-BURST")));
    if (id == 0)
        return 1;
    c.answers.clear();
    ProcessFigures::waitForGo(1);
    QElapsedTimer clock;
    clock.start();
    QByteArray frames;
    for (int i = 0; i < count; ++i)
        frames += TcpSession::frameOf(code, 0, quint8(i % 255 + 1), id, request);
    // Sends what the server takes, reading nothing for holdMs; then reads, sending the rest.
    qint64 at = 0;
    ProcessFigures::spin(
        [&] {
            at = c.sendNow(frames, at);
            return false;
        },
        holdMs, 5);
    const qint64 sentBeforeReading = at;
    int answered = 0;
    int inOrder = 0;
    qint64 answerBytes = 0;
    // In 1 ms slices, not a busy loop: the child must not take the machine from the server.
    ProcessFigures::spin(
        [&] {
            at = c.sendNow(frames, at);
            c.readNow();
            for (const ClientSession::Answer &a : qAsConst(c.answers))
                if (a.code == code) {
                    answerBytes += a.payload.size();
                    inOrder += a.clientPN == quint8(answered % 255 + 1);
                    ++answered;
                }
            c.answers.clear();
            return answered >= count;
        },
        limitMs, 1);
    printf("burst 1 answered %d inorder %d unread_sent %lld answer_bytes %lld last_ms %lld\n",
           answered, inOrder, sentBeforeReading / (frames.size() / count), answerBytes,
           clock.elapsed());
    fflush(stdout);
    return 0;
}
