#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real WebDAV server for the tests: Apache httpd with mod_dav from the distribution, run in
// the foreground on 127.0.0.1 on a port picked here, with a generated configuration in a
// temporary folder, Basic authentication of one user and a fixture tree whose names hold
// spaces, Cyrillic letters and "%". It runs under tests/support/dav_server.py, which stops it
// when the test ends, even by a crash. Run as root, the server drops to "nobody", which is given
// the temporary folder.
//
// Fixture tree (below the served root):
//   Docs/readme.txt ("Read me\n"), Docs/Sub dir/, Docs/Мои файлы/, "Sale 50%/",
//   "x%41y/", Мои файлы/, top.txt ("top\n")
class DavPeer
{
public:
    DavPeer();
    ~DavPeer();
    DavPeer(const DavPeer &) = delete;
    DavPeer &operator=(const DavPeer &) = delete;

    // Empty when httpd and the needed modules are present; otherwise why not.
    static QString httpdMissing();

    bool start();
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
    bool writeTree();
    bool writeConfig();

    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
    QString errorText;
};
