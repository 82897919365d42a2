/*
 * Runs the smtp-sink program as a child process on a loopback port and reads back the messages it
 * leaves as files. start() has to succeed before port() and dumpFiles() mean anything, since it
 * picks the port, hands the temporary folder to the program and waits until a connection succeeds.
 * The dumps are then listed by dumpFiles(), loaded by read() and searched by sinkField(). The
 * destructor ends the process while the folder still exists.
 */
#include "tests/support/smtpsink.h"
#include "tests/support/peerprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <unistd.h>

SmtpSink::SmtpSink() = default;

SmtpSink::~SmtpSink()
{
    endPeerProcess(process, PeerEnd::Terminate);
}

QString SmtpSink::program()
{
    return QStringLiteral("/usr/sbin/smtp-sink");
}

QString SmtpSink::missing()
{
    if (!QFileInfo(program()).isExecutable())
        return program() + QStringLiteral(" is not installed (install postfix)");
    return QString();
}

bool SmtpSink::start(const QStringList &options)
{
    if (!dir.isValid()) {
        errorText = QStringLiteral("no temporary folder");
        return false;
    }
    // A free port of the loopback, handed to the sink.
    listenPort = freeLoopbackPort(&errorText);
    if (listenPort == 0)
        return false;
    QStringList args;
    // smtp-sink refuses to run with super-user rights unless told whose rights to take; that
    // user then writes the dumps.
    if (::geteuid() == 0) {
        args << QStringLiteral("-u") << QStringLiteral("nobody");
        // The temporary folder is its owner's alone by default, so the user named above could not
        // create files in it without these rights for others.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::WriteOther | QFileDevice::ExeOther);
    }
    args << QStringLiteral("-a") << QStringLiteral("-t") << QStringLiteral("10")
         << QStringLiteral("-d") << dir.filePath(QStringLiteral("msg.")) << options
         << QStringLiteral("127.0.0.1:%1").arg(listenPort) << QStringLiteral("16");
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program(), args);
    if (!process.waitForStarted(10000)) {
        errorText = process.errorString();
        return false;
    }
    QDeadlineTimer deadline(10000);
    // A sink that exits early ends the loop at once, so a refused option does not cost the whole
    // ten seconds; its merged output then becomes the error text.
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, listenPort);
        if (socket.waitForConnected(500)) {
            // Read the greeting, so that the probe is a whole session for the sink.
            socket.waitForReadyRead(2000);
            socket.write("QUIT\r\n");
            socket.waitForBytesWritten(1000);
            socket.waitForReadyRead(1000);
            return true;
        }
        QThread::msleep(20);
    }
    errorText = QString::fromLocal8Bit(process.readAll());
    return false;
}

QStringList SmtpSink::dumpFiles() const
{
    QStringList paths;
    QFileInfoList files =
        QDir(dir.path()).entryInfoList({QStringLiteral("msg.*")}, QDir::Files, QDir::Time);
    // QDir::Time sorts the newest first, so the list is turned round.
    std::reverse(files.begin(), files.end());
    for (const QFileInfo &info : files)
        paths << info.absoluteFilePath();
    return paths;
}

QByteArray SmtpSink::read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray SmtpSink::sinkField(const QByteArray &dump, const QByteArray &name)
{
    for (const QByteArray &line : dump.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2);
        // The search ends at the sink's own Received line, so that a header of the message itself
        // with the same name is not taken for the sink's.
        if (line.startsWith("Received:"))
            break;
    }
    return QByteArray();
}
