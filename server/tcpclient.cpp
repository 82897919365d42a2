#include "server/tcpclient.h"

#include "core/clock.h"
#include "core/constants.h"

#include <QHostAddress>

TcpClient::TcpClient(QObject *parent)
    : StreamSocket(parent)
    , connectedAt(Clock::now())
    , lastRequest(connectedAt)
    , lastByteAt(connectedAt)
    , readTurn(this)
{
    readTurn.setSingleShot(true);
    readTurn.setInterval(0);
    // First of the receivers of readyRead: the bytes' time is set before they are read.
    connect(this, &QIODevice::readyRead, this, [this] { lastByteAt = Clock::now(); });
    // The session is served while its last answer is on the connection (SessionLife).
    connect(this, &StreamSocket::answerSent, this,
            [this](int, qint64 end) { life.markStream(end, sentBytes()); });
}

QString TcpClient::displayName() const
{
    if (!login.isEmpty())
        return login;
    if (!osUser.isEmpty())
        return QStringLiteral("(%1)").arg(osUser);
    return QString();
}

QString TcpClient::accountName() const
{
    if (!login.isEmpty())
        return login;
    if (!osUser.isEmpty())
        return computer + QLatin1Char('\\') + osUser;
    return computer;
}

QString TcpClient::addressText() const
{
    return remoteAddress().toString() + QLatin1Char('|') + QString::number(remotePort());
}

QString TcpClient::deviceText() const
{
    return Util::osTag(os) + QLatin1Char(' ') + computer;
}

void TcpClient::holdReading(bool hold)
{
    if (held == hold)
        return;
    held = hold;
    // A read buffer of one byte: the socket reads no more once it holds anything, and reads on
    // once the limit is lifted.
    setReadBufferSize(hold ? 1 : 0);
    wasHeld = wasHeld || hold;
}
