#include "tests/support/peerprocess.h"

#include <QHostAddress>
#include <QTcpServer>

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

void endPeerProcess(QProcess &process, PeerEnd how, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    if (how == PeerEnd::CloseInput)
        process.closeWriteChannel();
    else
        process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(3000);
    }
}
