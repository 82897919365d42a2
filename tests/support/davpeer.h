#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real WebDAV server for the tests, one of two from the distribution: Apache httpd with
// mod_dav, or lighttpd with mod_webdav. Either runs in the foreground on 127.0.0.1 on a port
// picked here, with a generated configuration of its own in a temporary folder (no system
// configuration or service is used), Basic authentication of one user from an htpasswd file
// made here, and a fixture tree whose names hold spaces, Cyrillic letters, "%" and "#". It runs
// under tests/support/dav_server.py, which stops it when the test ends, even by a crash. Run as
// root, the server drops to "nobody", which is given the temporary folder.
//
// Fixture tree (below the served root):
//   Deep/Uploads/, Deep/Уровень 2/3 #/4 50%/5/end.txt ("end\n"), Docs/readme.txt ("Read me\n"),
//   Docs/Sub dir/, Docs/Мои файлы/, "Notes #1/", "Sale 50%/", "x%41y/", Мои файлы/,
//   top.txt ("top\n"). The folders Deep/Uploads, Docs/Sub dir, Docs/Мои файлы, Notes #1,
//   Sale 50%, x%41y and Мои файлы are empty (Deep/Uploads is there for uploads).
class DavPeer
{
public:
    enum class Server { Apache, Lighttpd };
    // Every server, for tests that run against each.
    static constexpr Server servers[] = {Server::Apache, Server::Lighttpd};

    explicit DavPeer(Server server = Server::Apache);
    ~DavPeer();
    DavPeer(const DavPeer &) = delete;
    DavPeer &operator=(const DavPeer &) = delete;

    // Empty when the server, its modules and python3 are present; otherwise why not.
    static QString missing(Server server);
    static QString name(Server server);

    bool start();
    Server server() const { return kind; }
    quint16 port() const { return listenPort; }
    QString baseUrl() const;
    QString user() const { return QStringLiteral("alice"); }
    QString password() const { return QStringLiteral("s3cret pass"); }
    // The served folder on the local disk.
    QString rootPath() const;
    QString errors() const { return errorText; }

private:
    static QString httpdBinary();
    static QString modulesDir();
    static QString lighttpdBinary();
    static QString lighttpdModulesDir();
    bool writeTree();
    bool writeUsers();
    bool writeApacheConfig();
    bool writeLighttpdConfig();
    QStringList command() const;

    const Server kind;
    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
    QString errorText;
};

// Starts one server of each kind that is installed, `peers[int(server)]`, and gives in
// `skipped[int(server)]` why a kind is not there. Empty when every installed one started,
// otherwise the errors of the one that did not.
QString startDavPeers(std::unique_ptr<DavPeer> (&peers)[2], QString (&skipped)[2]);
