#pragma once

// Peers that start DTLS handshakes with a server and never finish them: each echoes the
// server's cookie (so that the server starts a session for it) and then falls silent, as a
// flood of half-open handshakes does. With `finish`, each completes its handshake and then
// falls silent, as a flood of sessions that never log in does. Header-only.

#include "server/dtlspsk.h"

#include <QDtls>
#include <QHostAddress>
#include <QObject>
#include <QSslPreSharedKeyAuthenticator>
#include <QUdpSocket>

#include <memory>
#include <vector>

class HalfOpenHandshakes : public QObject
{
public:
    // Starts `count` handshakes from the address `from` (a port of its own each) to the port
    // on 127.0.0.1; false when a socket cannot be bound.
    bool start(const QHostAddress &from, quint16 serverPort, int count, bool finish = false)
    {
        for (int i = 0; i < count; ++i) {
            auto one = std::make_unique<One>();
            one->finish = finish;
            if (!one->socket.bind(from, 0))
                return false;
            one->dtls.setPeer(QHostAddress(QHostAddress::LocalHost), serverPort);
            one->dtls.setDtlsConfiguration(DtlsPsk::configuration());
            One *raw = one.get();
            connect(&one->socket, &QUdpSocket::readyRead, this, [this, raw] { read(*raw); });
            connect(&one->dtls, &QDtls::pskRequired, this, [](QSslPreSharedKeyAuthenticator *a) {
                a->setIdentity(QByteArrayLiteral("Client_identity"));
                a->setPreSharedKey(DtlsPsk::key());
            });
            if (!one->dtls.doHandshake(&one->socket))
                return false;
            handshakes.push_back(std::move(one));
        }
        return true;
    }

    // Handshakes whose cookie went back to the server.
    int echoed() const { return countIf(&One::echoed); }
    // Handshakes the server answered after the cookie (its ServerHello): it holds a session.
    int answered() const { return countIf(&One::answered); }
    // Handshakes completed (with `finish`).
    int encrypted() const
    {
        int n = 0;
        for (const auto &one : handshakes)
            n += one->dtls.isConnectionEncrypted();
        return n;
    }

private:
    struct One
    {
        QUdpSocket socket;
        QDtls dtls{QSslSocket::SslClientMode};
        bool echoed = false;
        bool answered = false;
        bool finish = false;
    };

    void read(One &one)
    {
        while (one.socket.hasPendingDatagrams()) {
            QByteArray datagram(int(qMax<qint64>(one.socket.pendingDatagramSize(), 1)),
                                Qt::Uninitialized);
            const qint64 n = one.socket.readDatagram(datagram.data(), datagram.size());
            if (n <= 0)
                continue;
            datagram.resize(int(n));
            if (!one.echoed) {
                // The cookie request: QDtls sends the hello again with the cookie.
                one.echoed = one.dtls.doHandshake(&one.socket, datagram);
            } else if (one.finish) {
                one.answered = true;
                if (one.dtls.handshakeState() == QDtls::HandshakeInProgress)
                    one.dtls.doHandshake(&one.socket, datagram);
            } else {
                one.answered = true; // and silence from here on
            }
        }
    }

    int countIf(bool One::*flag) const
    {
        int n = 0;
        for (const auto &one : handshakes)
            n += one.get()->*flag;
        return n;
    }

    std::vector<std::unique_ptr<One>> handshakes;
};
