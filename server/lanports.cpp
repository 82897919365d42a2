/*
 * Writes the ports line and finds it again in a log: fromLogFile() reads the file's tail and hands
 * candidate lines to parseLine(), whose pattern must keep the wording of logLine().
 */
#include "server/lanports.h"

#include <QFile>
#include <QRegularExpression>

namespace LanPorts {

namespace {
// A text log never grows much past 1 MiB before it is started afresh.
const qint64 maxLogRead = 4 * 1024 * 1024;

const QRegularExpression &linePattern()
{
    // Text before the words must end in two spaces; the trailing blanks allowed take in a carriage
    // return.
    static const QRegularExpression pattern(
        QStringLiteral("(?:^|  )LAN ports: datagram (\\d{1,5}), TCP (\\d{1,5})\\s*$"));
    return pattern;
}
} // namespace

QString logLine(const Ports &ports)
{
    return QStringLiteral("LAN ports: datagram %1, TCP %2").arg(ports.datagram).arg(ports.tcp);
}

bool parseLine(const QString &line, Ports &ports)
{
    const QRegularExpressionMatch match = linePattern().match(line);
    if (!match.hasMatch())
        return false;
    const uint datagram = match.captured(1).toUInt();
    const uint tcp = match.captured(2).toUInt();
    // Five digits reach 99999; without this check 70000 would be cut to 4464 by the cast.
    if (datagram > 65535 || tcp > 65535)
        return false;
    ports.datagram = quint16(datagram);
    ports.tcp = quint16(tcp);
    return true;
}

bool fromLogFile(const QString &path, Ports &ports)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (file.size() > maxLogRead)
        file.seek(file.size() - maxLogRead);
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        // The byte search spares other lines the decoding and the pattern.
        if (it->contains("LAN ports: ") && parseLine(QString::fromUtf8(*it), ports))
            return true;
    }
    return false;
}

} // namespace LanPorts
