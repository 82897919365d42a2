#pragma once

// A client of a length-prefixed frame stream on a plain POSIX socket, for the ends of a
// connection that QTcpSocket cannot make: a close right after a burst of frames, and a
// half-close (shutdown(SHUT_WR)) after which it still reads until the server closes. It never
// blocks the thread: the server under test runs on the same event loop, which turns while the
// client waits. Loopback only.

#include "server/framereader.h"
#include "server/packettcp.h"
#include "tests/support/dtlstestclient.h"
#include "tools/zidoclient/clientsession.h"

#include <QBuffer>
#include <QDataStream>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

class RawStreamClient
{
public:
    using Answer = ClientSession::Answer;

    RawStreamClient() = default;
    ~RawStreamClient() { closeNow(); }
    RawStreamClient(const RawStreamClient &) = delete;
    RawStreamClient &operator=(const RawStreamClient &) = delete;

    // Connects to 127.0.0.1:port (the accept is the server's, on the event loop).
    bool connectTo(quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS)
            return false;
        return DtlsTestClient::waitFor([this] {
            int error = 0;
            socklen_t length = sizeof error;
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                   ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0;
        });
    }

    // Writes every byte (the server reads meanwhile); false on an error or after ms.
    bool sendAll(const QByteArray &bytes, int ms = 10000)
    {
        qint64 sent = 0;
        const bool done = DtlsTestClient::waitFor(
            [&] {
                while (sent < bytes.size()) {
                    const ssize_t n = ::send(fd, bytes.constData() + sent,
                                             size_t(bytes.size() - sent), MSG_NOSIGNAL);
                    if (n > 0) {
                        sent += n;
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EINTR))
                        return false;
                    failed = true;
                    return true;
                }
                return true;
            },
            ms);
        return done && !failed;
    }

    // Writes what the system takes now of `bytes` from `from` on, without waiting; returns where
    // the next write goes on.
    qint64 sendNow(const QByteArray &bytes, qint64 from)
    {
        while (from < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.constData() + from, size_t(bytes.size() - from),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                break;
            from += n;
        }
        return from;
    }

    // Ends the sending side: the server reads its end of stream, the client still reads.
    void shutdownWrite() { ::shutdown(fd, SHUT_WR); }

    // Closes at once. With the server's answers unread, the kernel resets the connection.
    void closeNow()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Reads frames while the event loop turns, until the condition holds or the server has
    // closed; false when neither happened within ms.
    bool readUntil(const std::function<bool()> &condition, int ms = 10000)
    {
        return DtlsTestClient::waitFor(
            [&] {
                readAvailable();
                return condition() || serverClosed;
            },
            ms);
    }

    // Reads what has come, without waiting.
    void readNow() { readAvailable(); }

    // The login request as the first frame of a connection; returns the accepted client id
    // (0 when refused or not answered within ms).
    quint8 login(const QJsonObject &request, int ms = 5000)
    {
        const int from = answers.size();
        if (!sendAll(packetTcp(Enums::RC_Login, 0, 0, 0,
                               QJsonDocument(request).toJson(QJsonDocument::Compact))
                         .toFrame()))
            return 0;
        quint8 id = 0;
        readUntil(
            [&] {
                for (int i = from; i < answers.size(); ++i)
                    if (answers.at(i).code == Enums::RC_Login) {
                        id = ClientSession::acceptedClientId(answers.at(i).payload);
                        return true;
                    }
                return false;
            },
            ms);
        return id;
    }

    int count(qint8 code) const
    {
        int n = 0;
        for (const Answer &a : answers)
            n += a.code == code;
        return n;
    }

    // The socket's receive buffer (SO_RCVBUF) when above 0, set before it connects: a client
    // that does not read holds back the server sooner.
    int receiveBuffer = 0;
    // When above 0, reads take no more than this many bytes a second, steadily, counted from the
    // first read.
    qint64 bytesPerSecond = 0;
    qint64 receivedBytes = 0;
    QList<Answer> answers;
    bool serverClosed = false;
    // The connection was reset, or a send failed.
    bool failed = false;

private:
    void readAvailable()
    {
        if (fd < 0 || serverClosed)
            return;
        char chunk[65536];
        if (bytesPerSecond > 0 && !rateClock.isValid())
            rateClock.start();
        for (;;) {
            qint64 room = qint64(sizeof chunk);
            if (bytesPerSecond > 0)
                room = qMin(room, rateClock.elapsed() * bytesPerSecond / 1000 - receivedBytes);
            if (room <= 0)
                break;
            const ssize_t n = ::recv(fd, chunk, size_t(room), 0);
            if (n > 0) {
                received.append(chunk, int(n));
                receivedBytes += n;
                continue;
            }
            if (n == 0) {
                serverClosed = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                failed = true;
                serverClosed = true;
            }
            break;
        }
        QBuffer buffer(&received);
        buffer.open(QIODevice::ReadOnly);
        QByteArray body;
        while (FrameReader::readFrame(buffer, pendingLength, body) == FrameReader::Status::Frame) {
            QDataStream in(body);
            packetTcp packet;
            in >> packet;
            Answer answer;
            answer.code = packet.code;
            answer.subcode = packet.subcode;
            answer.clientPN = packet.clientPN;
            answer.clientId = packet.clientId;
            answer.payload = packet.payload;
            answers.append(answer);
        }
        received.remove(0, int(buffer.pos()));
    }

    int fd = -1;
    QElapsedTimer rateClock;
    QByteArray received;
    qint32 pendingLength = 0;
};
