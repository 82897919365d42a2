#pragma once

// A StreamSocket on the server's side of a loopback connection whose other end is a plain
// blocking POSIX socket, for tests that must choose exactly when the peer reads, half-closes or
// closes. The listener accepts on the event loop; the peer's descriptor is the test's to close.

#include "server/streamsocket.h"
#include "tests/support/dtlstestclient.h"

#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

class StreamSocketListener : public QTcpServer
{
public:
    std::unique_ptr<StreamSocket> accepted;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        accepted = std::make_unique<StreamSocket>();
        if (!accepted->setSocketDescriptor(descriptor))
            accepted.reset();
    }
};

// A blocking connection to 127.0.0.1:port, or -1; with a receive buffer of that many bytes
// (SO_RCVBUF, set before it connects) when above 0.
inline int connectPeerTo(quint16 port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the peer reads until `bytes` holds `size` bytes (the event loop turning meanwhile);
// false when they did not come within `ms`.
inline bool readPeerBytes(int fd, QByteArray &bytes, qint64 size, int ms = 20000)
{
    return DtlsTestClient::waitFor(
        [&] {
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                bytes.append(chunk, int(n));
            }
            return bytes.size() >= size;
        },
        ms);
}
