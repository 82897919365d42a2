#include "server/virtclient.h"

#include "core/clock.h"
#include "core/constants.h"
#include "server/dbmanager.h"

VirtClient::VirtClient(quint8 id, const QString &address, quint16 port, DBManager *parent)
    : QObject(parent)
    , id(id)
    , address(QString(address).remove(QStringLiteral("::ffff:")))
    , port(port)
    , lastPacket(Clock::now())
    , lastRequest(lastPacket)
    , connectedAt(lastPacket)
{}

QString VirtClient::displayName() const
{
    if (!login.isEmpty())
        return login;
    if (!osUser.isEmpty())
        return QStringLiteral("(%1)").arg(osUser);
    return QString();
}

QString VirtClient::accountName() const
{
    if (!login.isEmpty())
        return login;
    if (!osUser.isEmpty())
        return computer + QLatin1Char('\\') + osUser;
    return computer;
}

QString VirtClient::addressText() const
{
    return address + QLatin1Char(':') + QString::number(port);
}

QString VirtClient::deviceText() const
{
    return Util::osTag(os) + QLatin1Char(' ') + computer;
}

QList<quint16> VirtClient::keptParts(const QList<quint16> &wanted) const
{
    if (wanted.isEmpty() || lastAnswer.isEmpty())
        return {};
    // The compressed form the count is read from stays with the kept answer for its resend.
    const std::shared_ptr<const DatagramSource> parts =
        lastAnswer.datagramSource(sendInterval, pingTime);
    if (!parts)
        return {};
    return packetUdp::selectParts(parts->count(), wanted);
}
