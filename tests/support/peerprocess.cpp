/*
 * Picks loopback ports, either probed and let go at once or kept bound by an object until its
 * release, and ends child processes, by request first and by force after a grace time.
 */
#include "tests/support/peerprocess.h"

#include <QHostAddress>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

quint16 freeLoopbackPort(QString *error)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        if (error)
            *error = probe.errorString();
        return 0;
    }
    return probe.serverPort();
}

RefusingPort::RefusingPort()
{
    // Bound but never listening: connections are refused while the descriptor keeps the number
    // taken.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Port 0 lets the system choose, so the number must be read back after the bind.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    number = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    release();
}

void RefusingPort::release()
{
    if (fd >= 0)
        ::close(fd);
    // Makes the destructor's call harmless after an earlier release.
    fd = -1;
}

void endPeerProcess(QProcess &process, PeerEnd how, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    if (how == PeerEnd::CloseInput)
        process.closeWriteChannel();
    else
        process.terminate();
    // Blocks for at most about graceMs + 3000 ms.
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(3000);
    }
}
