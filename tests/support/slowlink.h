#pragma once

// A slow TCP link, for tests: it listens on 127.0.0.1, connects each connection it takes to a
// target port on 127.0.0.1 and forwards both ways; what the connecting side sends reaches the
// target at no more than bytesPerSecond (read in ticks of tickMs, the rest left in the system's
// buffers, so that the sender meets a peer that takes its bytes slowly), what the target sends
// goes back at once. A relay behind it is a relay on a slow line. Header-only.
//
// States of one pair: connecting (the target not connected yet: nothing is read from the near
// side) -> forwarding -> either side closes: the other is closed once what it was given has
// left -> gone.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <vector>

class SlowLink : public QObject
{
public:
    SlowLink(quint16 targetPort, qint64 bytesPerSecond, QObject *parent = nullptr)
        : QObject(parent)
        , target(targetPort)
        , rate(bytesPerSecond)
    {
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
        QObject::connect(&ticker, &QTimer::timeout, this, [this] { tick(); });
        ticker.start(tickMs);
        clock.start();
    }

    ~SlowLink() override
    {
        ticker.stop();
        for (auto &p : pairs) {
            p->nearSide->disconnect(this);
            p->farSide->disconnect(this);
            p->nearSide->abort();
            p->farSide->abort();
        }
    }

    bool listen() { return server.listen(QHostAddress(QStringLiteral("127.0.0.1"))); }
    quint16 port() const { return server.serverPort(); }
    // Bytes forwarded toward the target; while paused nothing is taken from the connecting side.
    qint64 forwarded = 0;
    bool paused = false;
    static constexpr int tickMs = 20;

private:
    struct Pair
    {
        std::unique_ptr<QTcpSocket> nearSide;
        std::unique_ptr<QTcpSocket> farSide;
        bool ready = false;
        double allowance = 0;
    };

    void accept()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto pair = std::make_unique<Pair>();
            pair->nearSide.reset(socket);
            socket->setParent(nullptr);
            // Qt takes no more from the system than one tick's share: the sender's bytes wait
            // in the system's buffers, and its window closes.
            socket->setReadBufferSize(qMax<qint64>(1024, rate * tickMs / 1000));
            pair->farSide = std::make_unique<QTcpSocket>();
            Pair *p = pair.get();
            QObject::connect(p->farSide.get(), &QTcpSocket::connected, this,
                             [p] { p->ready = true; });
            QObject::connect(p->farSide.get(), &QTcpSocket::readyRead, this,
                             [p] { p->nearSide->write(p->farSide->readAll()); });
            QObject::connect(p->farSide.get(), &QTcpSocket::disconnected, this,
                             [p] { p->nearSide->disconnectFromHost(); });
            QObject::connect(p->nearSide.get(), &QTcpSocket::disconnected, this, [this, p] {
                tick();
                p->farSide->disconnectFromHost();
            });
            p->farSide->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), target);
            pairs.push_back(std::move(pair));
        }
    }

    void tick()
    {
        const qint64 now = clock.elapsed();
        const double earned = double(now - last) * double(rate) / 1000.0;
        last = now;
        if (paused)
            return;
        for (auto &p : pairs) {
            if (!p->ready || p->farSide->state() != QAbstractSocket::ConnectedState)
                continue;
            // At most two ticks' worth at once (a late tick catches up only that much).
            p->allowance = qMin(p->allowance + earned, double(2 * rate * tickMs / 1000 + 1));
            const qint64 n = qMin<qint64>(qint64(p->allowance), p->nearSide->bytesAvailable());
            if (n <= 0)
                continue;
            const QByteArray bytes = p->nearSide->read(n);
            p->allowance -= double(bytes.size());
            forwarded += bytes.size();
            p->farSide->write(bytes);
        }
    }

    QTcpServer server;
    QTimer ticker;
    QElapsedTimer clock;
    qint64 last = 0;
    quint16 target;
    qint64 rate;
    std::vector<std::unique_ptr<Pair>> pairs;
};
