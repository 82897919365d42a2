/*
 * Runs a Python mail server as a child process and reads back what it left in the temporary folder
 * dir. startReal() and startFake() prepare the arguments, the latter also a script file; start()
 * launches the process and waits until it prints its port. From then on results come through
 * files: messages(), commands() and received() read the folder afresh on each call, so what they
 * return depends on how far the server has got. The step builders and script() make the JSON that
 * startFake() takes.
 */
#include "tests/support/smtppeer.h"
#include "tests/support/peerprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

SmtpPeer::SmtpPeer() = default;

QJsonArray SmtpPeer::stepsToTheFinalDot(const QString &name)
{
    const auto send = [](const QString &line) { return QJsonObject{{"send", QJsonArray{line}}}; };
    const QJsonObject recv{{"recv", 1}};
    // Four commands are awaited before the message: the greeting, MAIL, RCPT and DATA, which fits
    // a mail with one recipient and no login. The greeting gets a single 250 line, so no
    // extensions are offered.
    return QJsonArray{send(QStringLiteral("220 %1 ESMTP\r\n").arg(name)),
                      recv,
                      send(QStringLiteral("250 %1\r\n").arg(name)),
                      recv,
                      send(QStringLiteral("250 OK\r\n")),
                      recv,
                      send(QStringLiteral("250 OK\r\n")),
                      recv,
                      send(QStringLiteral("354 go ahead\r\n")),
                      QJsonObject{{"recv_data", 1}}};
}

QJsonArray SmtpPeer::acceptingSteps(const QString &name, const QString &dataEndReply)
{
    QJsonArray steps = stepsToTheFinalDot(name);
    // The reply goes in as given, so a test can accept, defer or refuse the message here; like the
    // other lines it brings its own line end.
    steps.append(QJsonObject{{"send", QJsonArray{dataEndReply}}});
    steps.append(QJsonObject{{"recv", 1}});
    steps.append(QJsonObject{{"send", QJsonArray{QStringLiteral("221 bye\r\n")}}});
    return steps;
}

QByteArray SmtpPeer::script(const QJsonArray &steps)
{
    return QJsonDocument(steps).toJson(QJsonDocument::Compact);
}

SmtpPeer::~SmtpPeer()
{
    endPeerProcess(process, PeerEnd::CloseInput);
}

QString SmtpPeer::python()
{
    return QStringLiteral("/usr/bin/python3");
}

QString SmtpPeer::supportDir()
{
    return qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/tests/support");
}

QString SmtpPeer::fixtureDir()
{
    return qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/tests/fixtures/smtp");
}

QString SmtpPeer::aiosmtpdMissing()
{
    // A missing interpreter is told apart first, since a probe that cannot start would have no
    // error text to show.
    if (!QFile::exists(python()))
        return python() + QStringLiteral(" is not installed");
    QProcess probe;
    probe.start(python(), {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")});
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0) {
        return QStringLiteral("aiosmtpd cannot be imported by %1 (install python3-aiosmtpd): %2")
            .arg(python(), QString::fromLocal8Bit(probe.readAllStandardError()).trimmed());
    }
    return QString();
}

bool SmtpPeer::start(const QStringList &args)
{
    if (!dir.isValid()) {
        errorText = QStringLiteral("no temporary folder");
        return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps Python from writing __pycache__ folders next to the scripts in the source tree.
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // Python otherwise holds back output to a pipe in blocks, and the PORT line might not arrive
    // while the server waits for clients.
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.start(python(), args);
    if (!process.waitForStarted(10000)) {
        errorText = process.errorString();
        return false;
    }
    QDeadlineTimer deadline(20000);
    QByteArray out;
    while (!deadline.hasExpired()) {
        // A line already in the buffer is taken first, as waitForReadyRead() waits for new data.
        if (process.canReadLine() || process.waitForReadyRead(int(deadline.remainingTime()))) {
            out += process.readLine();
            // readLine() may return part of a line, so the pieces are joined: "PORT 40" and
            // "123\n" give 40123. As out is tested from its start, the PORT line has to be the
            // first thing the server prints. Text that is no number gives 0 and so false.
            if (out.startsWith("PORT ") && out.endsWith('\n')) {
                listenPort = quint16(out.mid(5).trimmed().toUInt());
                return listenPort != 0;
            }
        } else if (process.state() == QProcess::NotRunning) {
            break;
        }
    }
    errorText = QString::fromLocal8Bit(out + process.readAllStandardError());
    return false;
}

bool SmtpPeer::startReal(const QString &mode, const QStringList &mechanisms, const QString &user,
                         const QString &password, const QString &certName,
                         const QStringList &extraArgs)
{
    QStringList args{supportDir() + QStringLiteral("/smtp_server.py"),
                     QStringLiteral("--mode"),
                     mode,
                     QStringLiteral("--mechanisms"),
                     mechanisms.join(QLatin1Char(',')),
                     QStringLiteral("--user"),
                     user,
                     QStringLiteral("--password"),
                     password,
                     QStringLiteral("--outdir"),
                     dir.path(),
                     QStringLiteral("--cert"),
                     fixtureDir() + QLatin1Char('/') + certName + QStringLiteral(".crt"),
                     QStringLiteral("--key"),
                     fixtureDir() + QLatin1Char('/') + certName + QStringLiteral(".key")};
    return start(args + extraArgs);
}

bool SmtpPeer::startFake(const QByteArray &scriptJson, quint16 port)
{
    const QString scriptPath = dir.filePath(QStringLiteral("script.json"));
    QFile file(scriptPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(scriptJson) != scriptJson.size())
        return false;
    file.close();
    return start({supportDir() + QStringLiteral("/smtp_fake_server.py"), scriptPath, dir.path(),
                  QString::number(port)});
}

QList<QJsonObject> SmtpPeer::messages() const
{
    QList<QJsonObject> list;
    const QStringList metas =
        QDir(dir.path()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : metas) {
        // startFake() puts its script in the same folder; it is not a message.
        if (name == QLatin1String("script.json"))
            continue;
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QJsonObject entry;
        entry.insert(QStringLiteral("meta"), QJsonDocument::fromJson(file.readAll()).object());
        QString eml = dir.filePath(name);
        // Taking off four letters leaves the dot: 0001.json becomes "0001." and then 0001.eml.
        eml.chop(4);
        entry.insert(QStringLiteral("eml"), eml + QStringLiteral("eml"));
        list.append(entry);
    }
    return list;
}

QStringList SmtpPeer::commands() const
{
    QFile file(dir.filePath(QStringLiteral("commands.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray SmtpPeer::received() const
{
    QFile file(dir.filePath(QStringLiteral("received.txt")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList SmtpPeer::receivedLines() const
{
    QStringList lines;
    // "A\r\nB\r\n" splits into "A\r", "B\r" and an empty piece; the loop takes off each \r and the
    // last step the empty piece, which leaves A and B. Only one empty piece goes, so blank lines
    // before it are kept.
    const QList<QByteArray> parts = received().split('\n');
    for (QByteArray line : parts) {
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(QString::fromUtf8(line));
    }
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool SmtpPeer::waitForEnd(int ms)
{
    // waitForFinished() returns false for a process that has already ended, hence the state is
    // asked first.
    return process.state() == QProcess::NotRunning || process.waitForFinished(ms);
}

QJsonObject SmtpPeer::parseMail(const QString &emlPath)
{
    QProcess parser;
    parser.start(python(), {supportDir() + QStringLiteral("/parse_mail.py"), emlPath});
    // A parser that fails or hangs gives an empty object, so the caller sees missing keys and no
    // separate error.
    if (!parser.waitForFinished(20000) || parser.exitCode() != 0)
        return QJsonObject();
    return QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
}
