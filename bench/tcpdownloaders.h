#pragma once

// The child of the benchmarks in which TCP clients fetch one large template each: `count`
// sessions speaking TCP frames to 127.0.0.1:port (the project's LAN TCP port, or a relay's
// client port) log in, and at "go" each asks for `templateName` and reads its answer as it
// comes, comparing the file's bytes with `digest`. Prints "whole <n> wrong <n> last_ms <ms>"
// once every one has its answer, or at `limitMs` (last_ms is then the limit); then says goodbye.

#include "bench/processfigures.h"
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
