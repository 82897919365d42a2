#pragma once

// The stand-in client's session (tools/zidoclient) as an in-process test peer, with waits that
// spin the event loop. Header-only: only tests that link zido_clientsession include it.

#include "tools/zidoclient/clientsession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTimer>

#include <functional>

class DtlsTestClient : public ClientSession
{
public:
    DtlsTestClient()
    {
        QObject::connect(this, &ClientSession::answerReceived, this,
                         [this](const ClientSession::Answer &a) { answers.append(a); });
        QObject::connect(this, &ClientSession::datagramReceived, this,
                         [this](const QByteArray &d) { raw.append(d); });
    }

    // Runs the event loop until the condition holds or the wait ends. What came while a busy
    // machine kept this thread away past the end is still handled before the last look.
    // Between looks the thread sleeps until an event comes (at the latest the tick, for what
    // other threads change): a waiting test leaves the processors to what it waits for.
    static bool waitFor(const std::function<bool()> &condition, int ms = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        QTimer tick;
        tick.start(5);
        while (!condition()) {
            if (timer.elapsed() > ms) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                return condition();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    bool connectAndWait(quint16 port, int ms = 5000)
    {
        if (!connectToServer(QHostAddress::LocalHost, port))
            return false;
        return waitFor([this] { return state() != State::Handshaking; }, ms) &&
               state() == State::Encrypted;
    }

    // The first answer of the code with the packet number (any number when pn < 0) received
    // from index `from` on, waiting for it.
    bool waitAnswer(qint8 code, int pn, ClientSession::Answer &answer, int ms = 5000, int from = 0)
    {
        return waitFor(
            [&] {
                for (int i = from; i < answers.size(); ++i)
                    if (answers.at(i).code == code && (pn < 0 || answers.at(i).clientPN == pn)) {
                        answer = answers.at(i);
                        return true;
                    }
                return false;
            },
            ms);
    }

    // Sends the request and waits for its answer of answerCode (the same packet number).
    bool ask(qint8 code, const QByteArray &payload, qint8 answerCode, ClientSession::Answer &answer,
             int ms = 5000)
    {
        const int from = answers.size();
        const quint8 pn = sendRequest(code, payload);
        return waitAnswer(answerCode, pn, answer, ms, from);
    }

    // The login answer (code 2, -100, -101 or -103) of a login request.
    bool login(const QJsonObject &request, ClientSession::Answer &answer, int ms = 5000)
    {
        const int from = answers.size();
        const quint8 pn = sendLogin(request);
        return waitFor(
            [&] {
                for (int i = from; i < answers.size(); ++i) {
                    const auto &a = answers.at(i);
                    if (a.clientPN == pn && a.code != 110) {
                        answer = a;
                        return true;
                    }
                }
                return false;
            },
            ms);
    }

    // Connects to the port on 127.0.0.1 and logs in with client version 6.0.6; true when the
    // server accepted the login (code 2).
    bool connectAndLogIn(quint16 port, const QString &user, const QString &password,
                         const QString &computer)
    {
        ClientSession::Answer answer;
        return connectAndWait(port) &&
               login(ClientSession::loginRequest(user, password, QStringLiteral("6.0.6"), computer),
                     answer) &&
               answer.code == 2;
    }

    int count(qint8 code) const
    {
        int n = 0;
        for (const auto &a : answers)
            n += a.code == code;
        return n;
    }

    QList<ClientSession::Answer> answers;
    QList<QByteArray> raw;
};
