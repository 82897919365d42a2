#include "davpeer.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {
const char *const modules[] = {"mpm_event",  "authn_core", "authn_file", "authz_core",
                               "authz_user", "auth_basic", "dav",        "dav_fs"};

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Gives a path to the unprivileged user that a server started by root runs as.
void handOver(const QString &path, uid_t uid, gid_t gid)
{
    if (::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        qWarning("chown %s failed", qPrintable(path));
}
} // namespace

DavPeer::DavPeer() = default;

DavPeer::~DavPeer()
{
    if (process.state() != QProcess::NotRunning) {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
}

QString DavPeer::httpdBinary()
{
    for (const char *name : {"apache2", "httpd"}) {
        const QString found = QStandardPaths::findExecutable(
            QString::fromLatin1(name), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

QString DavPeer::modulesDir()
{
    for (const char *dir :
         {"/usr/lib/apache2/modules", "/usr/lib64/httpd/modules", "/usr/lib/httpd/modules"}) {
        if (QFile::exists(QString::fromLatin1(dir) + QStringLiteral("/mod_dav.so")))
            return QString::fromLatin1(dir);
    }
    return QString();
}

QString DavPeer::httpdMissing()
{
    if (httpdBinary().isEmpty())
        return QStringLiteral("Apache httpd is not installed (install apache2)");
    const QString dir = modulesDir();
    if (dir.isEmpty())
        return QStringLiteral("the Apache modules folder with mod_dav is missing");
    for (const char *m : modules) {
        if (!QFile::exists(dir + QStringLiteral("/mod_%1.so").arg(QLatin1String(m))))
            return QStringLiteral("the Apache module mod_%1 is missing").arg(QLatin1String(m));
    }
    if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
        return QStringLiteral("/usr/bin/python3 is not installed");
    return QString();
}

QString DavPeer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(listenPort);
}

QString DavPeer::rootPath() const
{
    return dir.filePath(QStringLiteral("root"));
}

bool DavPeer::writeTree()
{
    const QDir root(rootPath());
    const QStringList folders{QStringLiteral("Docs/Sub dir"), QStringLiteral("Docs/Мои файлы"),
                              QStringLiteral("Sale 50%"),     QStringLiteral("x%41y"),
                              QStringLiteral("Мои файлы"),    QStringLiteral("lock")};
    for (const QString &f : folders) {
        if (!QDir().mkpath(root.filePath(f)))
            return false;
    }
    QDir(rootPath()).rmdir(QStringLiteral("lock"));
    QDir().mkpath(dir.filePath(QStringLiteral("lock")));
    return writeBytes(root.filePath(QStringLiteral("Docs/readme.txt")), "Read me\n") &&
           writeBytes(root.filePath(QStringLiteral("top.txt")), "top\n");
}

bool DavPeer::writeConfig()
{
    const QByteArray sha =
        QCryptographicHash::hash(password().toUtf8(), QCryptographicHash::Sha1).toBase64();
    if (!writeBytes(dir.filePath(QStringLiteral("htpasswd")),
                    user().toUtf8() + ":{SHA}" + sha + "\n"))
        return false;

    const QString d = dir.path();
    QString conf;
    conf += QStringLiteral("ServerRoot \"%1\"\n").arg(d);
    conf += QStringLiteral("Listen 127.0.0.1:%1\n").arg(listenPort);
    conf += QStringLiteral("ServerName 127.0.0.1\n");
    conf += QStringLiteral("PidFile \"%1/httpd.pid\"\n").arg(d);
    conf += QStringLiteral("ErrorLog \"%1/error.log\"\nLogLevel warn\n").arg(d);
    conf += QStringLiteral("Mutex file:%1 default\n").arg(d);
    conf += QStringLiteral("StartServers 1\nServerLimit 1\nThreadsPerChild 8\n"
                           "MaxRequestWorkers 8\n");
    if (::geteuid() == 0)
        conf += QStringLiteral("User nobody\nGroup nogroup\n");
    for (const char *m : modules)
        conf += QStringLiteral("LoadModule %1_module \"%2/mod_%1.so\"\n")
                    .arg(QLatin1String(m), modulesDir());
    conf += QStringLiteral("DavLockDB \"%1/lock/DavLock\"\n").arg(d);
    conf += QStringLiteral("DocumentRoot \"%1\"\n").arg(rootPath());
    conf += QStringLiteral("<Directory \"%1\">\n  Dav On\n  AuthType Basic\n  AuthName dav\n"
                           "  AuthBasicProvider file\n  AuthUserFile \"%2/htpasswd\"\n"
                           "  Require valid-user\n</Directory>\n")
                .arg(rootPath(), d);
    return writeBytes(dir.filePath(QStringLiteral("httpd.conf")), conf.toUtf8());
}

bool DavPeer::start()
{
    if (!dir.isValid()) {
        errorText = QStringLiteral("no temporary folder");
        return false;
    }
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            errorText = probe.errorString();
            return false;
        }
        listenPort = probe.serverPort();
    }
    if (!writeTree() || !writeConfig()) {
        errorText = QStringLiteral("cannot write the server's files");
        return false;
    }
    if (::geteuid() == 0) {
        // The server refuses to serve as root; its workers run as nobody and need the tree.
        const passwd *pw = ::getpwnam("nobody");
        const group *gr = ::getgrnam("nogroup");
        if (!pw || !gr) {
            errorText = QStringLiteral("running as root, but there is no user nobody:nogroup");
            return false;
        }
        handOver(dir.path(), pw->pw_uid, gr->gr_gid);
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            handOver(it.next(), pw->pw_uid, gr->gr_gid);
    }
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(
        QStringLiteral("/usr/bin/python3"),
        {qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/tests/support/dav_server.py"),
         httpdBinary(), dir.filePath(QStringLiteral("httpd.conf"))});
    if (!process.waitForStarted(10000)) {
        errorText = process.errorString();
        return false;
    }
    // Ready once the port accepts connections.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (process.state() == QProcess::NotRunning)
            break;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, listenPort);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    QFile log(dir.filePath(QStringLiteral("error.log")));
    log.open(QIODevice::ReadOnly);
    errorText = QStringLiteral("httpd did not come up: ") + QString::fromUtf8(log.readAll());
    return false;
}
