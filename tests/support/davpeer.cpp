/*
 * Runs a real Apache httpd or lighttpd as a child process on the loopback address, serving a
 * generated folder over WebDAV. start() does the work in a fixed order: it picks the port, writes
 * the tree, the password file and one configuration, hands the files over when run as root,
 * launches the server through a Python script and polls the port until it answers. The temporary
 * folder, the port and the error text are the state these steps share. The lookups of programs and
 * modules serve both the check for what is missing and the configuration and command line, so a
 * server should pass that check before it is started.
 */
#include "davpeer.h"
#include "tests/support/peerprocess.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {
// Names without "mod_" and ".so": missing() and the configuration add both, so "dav_fs" becomes
// mod_dav_fs.so.
const char *const modules[] = {"mpm_event",  "authn_core", "authn_file", "authz_core",
                               "authz_user", "auth_basic", "dav",        "dav_fs"};
// Whole module names, unlike the Apache list. lighttpd calls modules in the order listed, so
// mod_auth stands before mod_webdav to check the login first.
const char *const lighttpdModules[] = {"mod_auth", "mod_authn_file", "mod_webdav"};

QString findProgram(const char *name)
{
    // With folders given, findExecutable ignores PATH, which for ordinary users often lacks
    // /usr/sbin.
    return QStandardPaths::findExecutable(
        QString::fromLatin1(name), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Gives a path to the unprivileged user that a server started by root runs as.
void handOver(const QString &path, uid_t uid, gid_t gid)
{
    // A failure only warns and start() goes on.
    if (::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        qWarning("chown %s failed", qPrintable(path));
}
} // namespace

DavPeer::DavPeer(Server server)
    : kind(server)
{}

DavPeer::~DavPeer()
{
    // Runs before the members are destroyed, so the process is dealt with before QTemporaryDir
    // removes the folder it works in.
    endPeerProcess(process, PeerEnd::CloseInput, 5000);
}

QString DavPeer::name(Server server)
{
    return server == Server::Apache ? QStringLiteral("Apache") : QStringLiteral("lighttpd");
}

QString DavPeer::httpdBinary()
{
    // Debian calls the program apache2, Fedora and its relatives httpd; the first one found wins.
    for (const char *name : {"apache2", "httpd"}) {
        const QString found = findProgram(name);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

QString DavPeer::modulesDir()
{
    for (const char *dir :
         {"/usr/lib/apache2/modules", "/usr/lib64/httpd/modules", "/usr/lib/httpd/modules"}) {
        // A folder counts only when mod_dav.so is in it, so an existing folder without WebDAV does
        // not hide a later one.
        if (QFile::exists(QString::fromLatin1(dir) + QStringLiteral("/mod_dav.so")))
            return QString::fromLatin1(dir);
    }
    return QString();
}

QString DavPeer::lighttpdBinary()
{
    return findProgram("lighttpd");
}

QString DavPeer::lighttpdModulesDir()
{
    for (const char *dir : {"/usr/lib/lighttpd", "/usr/lib64/lighttpd"}) {
        if (QFile::exists(QString::fromLatin1(dir) + QStringLiteral("/mod_webdav.so")))
            return QString::fromLatin1(dir);
    }
    return QString();
}

// Checks the program, its modules folder, each module and then Python, and returns at the first
// gap, so the text names one missing thing even when several are.
QString DavPeer::missing(Server server)
{
    if (server == Server::Apache) {
        if (httpdBinary().isEmpty())
            return QStringLiteral("Apache httpd is not installed (install apache2)");
        const QString dir = modulesDir();
        if (dir.isEmpty())
            return QStringLiteral("the Apache modules folder with mod_dav is missing");
        for (const char *m : modules) {
            if (!QFile::exists(dir + QStringLiteral("/mod_%1.so").arg(QLatin1String(m))))
                return QStringLiteral("the Apache module mod_%1 is missing").arg(QLatin1String(m));
        }
    } else {
        if (lighttpdBinary().isEmpty())
            return QStringLiteral("lighttpd is not installed (install lighttpd)");
        const QString dir = lighttpdModulesDir();
        if (dir.isEmpty())
            return QStringLiteral("lighttpd's mod_webdav is missing (install lighttpd-mod-webdav)");
        for (const char *m : lighttpdModules) {
            if (!QFile::exists(dir + QStringLiteral("/%1.so").arg(QLatin1String(m))))
                return QStringLiteral("the lighttpd module %1 is missing").arg(QLatin1String(m));
        }
    }
    // The fixed path, because start() launches exactly this one.
    if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
        return QStringLiteral("/usr/bin/python3 is not installed");
    return QString();
}

QString DavPeer::baseUrl() const
{
    // The port is 0 until start() has picked one, so the address is of use only after that. It
    // ends without a slash.
    return QStringLiteral("http://127.0.0.1:%1").arg(listenPort);
}

QString DavPeer::rootPath() const
{
    return dir.filePath(QStringLiteral("root"));
}

bool DavPeer::writeTree()
{
    const QDir root(rootPath());
    const QStringList folders{
        QStringLiteral("Deep/Uploads"), QStringLiteral("Deep/Уровень 2/3 #/4 50%/5"),
        QStringLiteral("Docs/Sub dir"), QStringLiteral("Docs/Мои файлы"),
        QStringLiteral("Notes #1"),     QStringLiteral("Sale 50%"),
        QStringLiteral("x%41y"),        QStringLiteral("Мои файлы")};
    // mkpath makes the parents too: "Deep/Уровень 2/3 #/4 50%/5" gives five nested folders.
    // "x%41y" is a literal name whose URL form is x%2541y; a client that decodes once too often
    // asks for "xAy".
    for (const QString &f : folders) {
        if (!QDir().mkpath(root.filePath(f)))
            return false;
    }
    // The server's own working folders, outside the served tree.
    for (const char *f : {"lock", "upload"}) {
        if (!QDir().mkpath(dir.filePath(QString::fromLatin1(f))))
            return false;
    }
    return writeBytes(root.filePath(QStringLiteral("Deep/Уровень 2/3 #/4 50%/5/end.txt")),
                      "end\n") &&
           writeBytes(root.filePath(QStringLiteral("Docs/readme.txt")), "Read me\n") &&
           writeBytes(root.filePath(QStringLiteral("top.txt")), "top\n");
}

bool DavPeer::writeUsers()
{
    // The {SHA} form, which both servers read.
    const QByteArray sha =
        QCryptographicHash::hash(password().toUtf8(), QCryptographicHash::Sha1).toBase64();
    // Gives one line, "alice:{SHA}" and the Base64 of the 20-byte digest, 28 characters long.
    return writeBytes(dir.filePath(QStringLiteral("htpasswd")),
                      user().toUtf8() + ":{SHA}" + sha + "\n");
}

bool DavPeer::writeApacheConfig()
{
    const QString d = dir.path();
    QString conf;
    conf += QStringLiteral("ServerRoot \"%1\"\n").arg(d);
    conf += QStringLiteral("Listen 127.0.0.1:%1\n").arg(listenPort);
    conf += QStringLiteral("ServerName 127.0.0.1\n");
    conf += QStringLiteral("PidFile \"%1/httpd.pid\"\n").arg(d);
    conf += QStringLiteral("ErrorLog \"%1/error.log\"\nLogLevel warn\n").arg(d);
    conf += QStringLiteral("Mutex file:%1 default\n").arg(d);
    // One child with 8 threads; MaxRequestWorkers may not exceed ServerLimit times
    // ThreadsPerChild, here 1 * 8.
    conf += QStringLiteral("StartServers 1\nServerLimit 1\nThreadsPerChild 8\n"
                           "MaxRequestWorkers 8\n");
    // Only root can switch users. The names must match the pair start() hands the files to.
    if (::geteuid() == 0)
        conf += QStringLiteral("User nobody\nGroup nogroup\n");
    // "dav" gives LoadModule dav_module with mod_dav.so. Both values go into one arg() call, so a
    // "%1" inside the path would not be replaced in turn.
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

bool DavPeer::writeLighttpdConfig()
{
    const QString d = dir.path();
    QString conf;
    conf += QStringLiteral("server.bind = \"127.0.0.1\"\nserver.port = %1\n").arg(listenPort);
    conf += QStringLiteral("server.document-root = \"%1\"\n").arg(rootPath());
    conf += QStringLiteral("server.modules-path = \"%1\"\n").arg(lighttpdModulesDir());
    QStringList loaded;
    for (const char *m : lighttpdModules)
        loaded << QStringLiteral("\"%1\"").arg(QLatin1String(m));
    conf += QStringLiteral("server.modules = (%1)\n").arg(loaded.join(QStringLiteral(", ")));
    conf += QStringLiteral("server.errorlog = \"%1/error.log\"\n").arg(d);
    conf += QStringLiteral("server.pid-file = \"%1/lighttpd.pid\"\n").arg(d);
    conf += QStringLiteral("server.upload-dirs = (\"%1/upload\")\n").arg(d);
    if (::geteuid() == 0)
        conf += QStringLiteral("server.username = \"nobody\"\nserver.groupname = \"nogroup\"\n");
    // The empty prefix matches every path, so the whole tree asks for the login.
    conf += QStringLiteral("auth.backend = \"htpasswd\"\n"
                           "auth.backend.htpasswd.userfile = \"%1/htpasswd\"\n"
                           "auth.require = (\"\" => (\"method\" => \"basic\", \"realm\" => "
                           "\"dav\", \"require\" => \"valid-user\"))\n")
                .arg(d);
    conf += QStringLiteral("webdav.activate = \"enable\"\n");
    return writeBytes(dir.filePath(QStringLiteral("lighttpd.conf")), conf.toUtf8());
}

// The server's own command line, passed to the Python script as arguments. -DFOREGROUND and -D
// keep the server from detaching into the background.
QStringList DavPeer::command() const
{
    if (kind == Server::Apache)
        return {httpdBinary(), QStringLiteral("-f"), dir.filePath(QStringLiteral("httpd.conf")),
                QStringLiteral("-DFOREGROUND")};
    return {lighttpdBinary(), QStringLiteral("-D"), QStringLiteral("-f"),
            dir.filePath(QStringLiteral("lighttpd.conf"))};
}

bool DavPeer::start()
{
    if (!dir.isValid()) {
        errorText = QStringLiteral("no temporary folder");
        return false;
    }
    // Comes before the configurations are written, since both contain the port.
    listenPort = freeLoopbackPort(&errorText);
    if (listenPort == 0)
        return false;
    const bool written = writeTree() && writeUsers() &&
                         (kind == Server::Apache ? writeApacheConfig() : writeLighttpdConfig());
    if (!written) {
        errorText = QStringLiteral("cannot write the server's files");
        return false;
    }
    if (::geteuid() == 0) {
        // The server refuses to serve as root (or is told not to); it runs as nobody and needs
        // the tree.
        const passwd *pw = ::getpwnam("nobody");
        const group *gr = ::getgrnam("nogroup");
        if (!pw || !gr) {
            errorText = QStringLiteral("running as root, but there is no user nobody:nogroup");
            return false;
        }
        // QTemporaryDir makes its folder for the owner alone, so nobody could not even enter it.
        // The iterator below lists only the contents, hence this separate call, and it runs after
        // all files are written so that none is missed.
        handOver(dir.path(), pw->pw_uid, gr->gr_gid);
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            handOver(it.next(), pw->pw_uid, gr->gr_gid);
    }
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{qEnvironmentVariable("ZIDO_SOURCE_DIR") +
                              QStringLiteral("/tests/support/dav_server.py")} +
                      command());
    // Tells only that Python started; whether the server came up is seen by the probes below.
    if (!process.waitForStarted(10000)) {
        errorText = process.errorString();
        return false;
    }
    // Ready once the port accepts connections.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (process.state() == QProcess::NotRunning)
            break;
        // A fresh socket for each try; it sends no request and closes at the end of the round.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, listenPort);
        if (probe.waitForConnected(200))
            return true;
        // A refused connection returns at once, so without this pause the loop would spin.
        QThread::msleep(50);
    }
    // If the server wrote no log, the text after the colon stays empty.
    QFile log(dir.filePath(QStringLiteral("error.log")));
    log.open(QIODevice::ReadOnly);
    errorText =
        name(kind) + QStringLiteral(" did not come up: ") + QString::fromUtf8(log.readAll());
    return false;
}

QString startDavPeers(std::unique_ptr<DavPeer> (&peers)[2], QString (&skipped)[2])
{
    for (const DavPeer::Server server : DavPeer::servers) {
        // Apache is 0 and Lighttpd 1, the order of the enum, which the two-element arrays rely on.
        const int i = int(server);
        skipped[i] = DavPeer::missing(server);
        if (!skipped[i].isEmpty())
            continue;
        peers[i] = std::make_unique<DavPeer>(server);
        // Returns at the first failure: later kinds are not tried, and the failed peer stays in
        // its slot.
        if (!peers[i]->start())
            return peers[i]->errors();
    }
    return QString();
}
