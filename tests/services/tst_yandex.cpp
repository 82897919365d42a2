// The WebDAV client against two real servers (Apache httpd with mod_dav and lighttpd with
// mod_webdav, each on 127.0.0.1 with Basic authentication and a fixture tree with blanks,
// Cyrillic, "%" and "#" in its names; the same table runs against both) and against a scripted
// responder for the answers a real server will not give on demand.

#include "services/yandex.h"
#include "tests/support/davpeer.h"
#include "tests/support/peerprocess.h"
#include "tests/support/scriptedhttp.h"

#include "core/paths.h"
#include "core/settings.h"

#include <QFile>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

namespace {

// requestsOnTheWire() compares this byte for byte with what the client sends, so a change to the
// client's PROPFIND text, even in its blanks or quotes, must be repeated here.
const QByteArray propFindBody = "<propfind xmlns='DAV:'><prop><getlastmodified/></prop></propfind>";

// The decoded paths of the DAV: href elements of a multistatus answer, in document order.
QStringList hrefs(const QByteArray &xml)
{
    QStringList out;
    QXmlStreamReader r(xml);
    // Elements are matched by namespace and local name, so the prefix a server picks for DAV: does
    // not matter. A parse error also makes atEnd() true: malformed XML gives the paths read so
    // far, and an empty body gives an empty list. Each path is decoded exactly once:
    // "/Sale%2050%25/" becomes "/Sale 50%/", and "/x%2541y/" becomes "/x%41y/", not "/xAy/".
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.namespaceUri() == QLatin1String("DAV:") &&
            r.name() == QLatin1String("href"))
            out << QUrl::fromPercentEncoding(r.readElementText().toUtf8());
    }
    return out;
}

// The arguments of one Finished signal, in signal order. The status of -1 stays only when no
// signal came in time, which keeps a timeout apart from the 0 that the client reports when there
// was no HTTP answer.
struct Answer
{
    int status = -1;
    QString verb;
    QString fileName;
    QByteArray body;
};

// The next Finished of the client (waits up to 10 s for the network).
Answer nextAnswer(QSignalSpy &spy)
{
    // The spy is looked at before waiting, because wait() looks for a further signal and would
    // time out if the only one had already been recorded. Taking the entry out of the spy lets a
    // test that makes several requests call this once for each.
    if (spy.isEmpty() && !spy.wait(10000))
        return Answer();
    const QList<QVariant> args = spy.takeFirst();
    return Answer{args.at(0).toInt(), args.at(1).toString(), args.at(2).toString(),
                  args.at(3).toByteArray()};
}

} // namespace

// Each test points the client at a peer through the settings, starts one operation and reads the
// outcome from the Finished signal. The scripted responder also shows the request as it was sent,
// while the rows for real servers check what the server answered or stored. The two servers are
// started once and shared by their rows, so a test that writes to them must keep away from the
// folders that listsTheFixtureTree() expects unchanged.
class tst_Yandex : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> program;
    // Indexed by the number of a DavPeer::Server, in step with davSkip. A non-empty davSkip entry
    // means that the server of the same index is not to be used.
    std::unique_ptr<DavPeer> dav[2];
    QString davSkip[2];

    // The tests call this, directly or through realServer(), before they construct the client.
    void pointAt(const QString &baseUrl) { Settings::setValue(QStringLiteral("davUrl"), baseUrl); }
    // The real server of a row ("server" column), with the client pointed at it; null (and the
    // reason in skip) when that server is not installed.
    DavPeer *realServer(int server, QString &skip)
    {
        // The reason is copied first and also overwrites skip with an empty text when the server
        // can be used. The peer is only dereferenced after that check. The returned pointer stays
        // owned by dav, so callers must not delete it.
        skip = davSkip[server];
        if (!skip.isEmpty())
            return nullptr;
        pointAt(dav[server]->baseUrl());
        return dav[server].get();
    }

private slots:
    void initTestCase()
    {
        // There are two outcomes besides success. A returned text is a real failure, and a failed
        // initTestCase() keeps Qt Test from running any test function. A server that is merely not
        // installed leaves its reason in davSkip and skips only its own rows.
        const QString failed = startDavPeers(dav, davSkip);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    // Qt Test calls this before every data row as well as before every plain test, so each row has
    // a program folder of its own. Assigning the new folder destroys the previous QTemporaryDir
    // and with it the files it held.
    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        QVERIFY(program->isValid());
        Paths::setProgramDir(program->path());
    }

    // Runs after each row, so the program folder is unset before the next init() deletes the
    // directory it named.
    void cleanup() { Paths::setProgramDir(QString()); }

    void rootDirOfAccount_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("root");
        QTest::newRow("Docs gets both slashes") << "Docs"
                                                << "/Docs/";
        QTest::newRow("/Docs/ stays") << "/Docs/"
                                      << "/Docs/";
        QTest::newRow("empty is the disk's root") << ""
                                                  << "/";
        QTest::newRow("only the missing slash is added") << "/a/b"
                                                         << "/a/b/";
    }
    // A client without an account has "/" as its root. The setter and the constructor must
    // complete a folder in the same way, with a slash at both ends and none doubled: "/a/b"
    // becomes "/a/b/" and "/Docs/" stays as it is.
    void rootDirOfAccount()
    {
        QFETCH(QString, folder);
        QFETCH(QString, root);
        Yandex client;
        QCOMPARE(client.root(), QStringLiteral("/"));
        client.setAccount(QStringLiteral("u"), QStringLiteral("p"), folder);
        QCOMPARE(client.root(), root);
        QCOMPARE(Yandex(QStringLiteral("u"), QStringLiteral("p"), folder).root(), root);
    }

    // The order matters: the defaults are checked before this test stores any setting of its own.
    // An id that is not made of hex digits is passed over for the built-in one of 32 characters,
    // while a valid id comes back unchanged, with its mix of upper and lower case.
    void configurationDefaults()
    {
        QVERIFY(Yandex::baseUrl().startsWith(QLatin1String("https://")));
        QVERIFY(!Yandex::baseUrl().endsWith(QLatin1Char('/')));
        QVERIFY(Yandex::oauthUrl().startsWith(QLatin1String("https://")));
        QCOMPARE(Yandex::clientId().size(), 32);
        Settings::setValue(QStringLiteral("davClientId"), QStringLiteral("not hex"));
        QCOMPARE(Yandex::clientId().size(), 32);
        QVERIFY(Yandex::clientId() != QLatin1String("not hex"));
        Settings::setValue(QStringLiteral("davClientId"),
                           QStringLiteral("0123456789abcdef0123456789ABCDEF"));
        QCOMPARE(Yandex::clientId(), QStringLiteral("0123456789abcdef0123456789ABCDEF"));
        // The final slash is dropped because the account's root already starts with one: "/dav"
        // and "/Docs/" join to "/dav/Docs/" without a doubled slash.
        Settings::setValue(QStringLiteral("davUrl"), QStringLiteral("http://127.0.0.1:9/dav/"));
        QCOMPARE(Yandex::baseUrl(), QStringLiteral("http://127.0.0.1:9/dav"));
    }

    // An empty result means that there is nothing to follow, either because the answer named no
    // target or because the target equals the previous one, which would otherwise repeat without
    // end.
    void redirectTarget_data()
    {
        QTest::addColumn<QUrl>("possible");
        QTest::addColumn<QUrl>("old");
        QTest::addColumn<QUrl>("result");
        const QUrl a(QStringLiteral("http://127.0.0.1/a"));
        const QUrl b(QStringLiteral("http://127.0.0.1/b"));
        QTest::newRow("a new target is followed") << a << b << a;
        QTest::newRow("the same target again is not") << a << a << QUrl();
        QTest::newRow("no target") << QUrl() << a << QUrl();
    }
    void redirectTarget()
    {
        QFETCH(QUrl, possible);
        QFETCH(QUrl, old);
        QFETCH(QUrl, result);
        QCOMPARE(Yandex::redirectUrl(possible, old), result);
    }

    // What each operation puts on the wire, seen by the scripted responder.
    void requestsOnTheWire_data()
    {
        // The operation is "propfind", "download" or "preview" for the client method of that name;
        // other text goes to request() as the HTTP method itself, and the path is then empty. The
        // columns from "method" on are what the responder must receive.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("base"); // the path part of the configured base address
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("authorised");
        const QByteArray xml = "application/xml; charset=utf-8";
        QTest::newRow("propfind Photos/")
            << "propfind"
            << ""
            << "Photos/" << QByteArray("PROPFIND") << QByteArray("/Docs/Photos/") << propFindBody
            << xml << true;
        QTest::newRow("propfind of a path with a leading slash: one slash between")
            << "propfind"
            << ""
            << "/With Space" << QByteArray("PROPFIND") << QByteArray("/Docs/With%20Space")
            << propFindBody << xml << true;
        // The account's root ends with a slash and this path begins with one, so plain joining
        // would give "/dav/Docs//With%20Space". The client has to merge the two.
        QTest::newRow("propfind below a base path: one slash between")
            << "propfind"
            << "/dav"
            << "/With Space" << QByteArray("PROPFIND") << QByteArray("/dav/Docs/With%20Space")
            << propFindBody << xml << true;
        QTest::newRow("propfind below a base path given with a slash")
            << "propfind"
            << "/dav/"
            << "Photos/" << QByteArray("PROPFIND") << QByteArray("/dav/Docs/Photos/")
            << propFindBody << xml << true;
        // An unescaped "#" would start a fragment and cut the path off at "/Docs/C", and a bare
        // "%" would be read as the start of an escape. They must travel as %23 and %25.
        QTest::newRow("propfind of a name with # and %")
            << "propfind"
            << ""
            << "/C# 100%/" << QByteArray("PROPFIND") << QByteArray("/Docs/C%23%20100%25/")
            << propFindBody << xml << true;
        QTest::newRow("download") << "download"
                                  << ""
                                  << "a.jpg" << QByteArray("GET") << QByteArray("/Docs/a.jpg")
                                  << QByteArray() << QByteArray() << true;
        QTest::newRow("preview") << "preview"
                                 << ""
                                 << "a.jpg" << QByteArray("GET")
                                 << QByteArray("/Docs/a.jpg?preview&size=94x94") << QByteArray()
                                 << QByteArray() << true;
        // The expected headers depend on the verb: MKCOL through request() carries neither
        // Authorization nor Accept, whereas DELETE in the next row carries both.
        QTest::newRow("a method on the root") << "MKCOL"
                                              << ""
                                              << "" << QByteArray("MKCOL") << QByteArray("/Docs/")
                                              << QByteArray() << QByteArray() << false;
        QTest::newRow("delete on the root") << "DELETE"
                                            << ""
                                            << "" << QByteArray("DELETE") << QByteArray("/Docs/")
                                            << QByteArray() << QByteArray() << true;
    }
    void requestsOnTheWire()
    {
        QFETCH(QString, operation);
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, authorised);
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        // Every operation gets the same 207 answer, even GET and DELETE, since the request is what
        // is tested here. The checks on the answer only show that status and body are passed
        // through.
        peer.setScript({ScriptedHttp::answer(207, "Multi-Status", "<x/>")});
        pointAt(peer.baseUrl() + base);
        Yandex client;
        // The "é" shows that the credentials are encoded as UTF-8 before Base64. The colon in the
        // password is allowed because Basic authentication splits at the first colon only. "Docs"
        // without slashes becomes the root "/Docs/" seen in the targets.
        client.setAccount(QStringLiteral("usér"), QStringLiteral("pa:ss"), QStringLiteral("Docs"));
        QSignalSpy spy(&client, &Yandex::Finished);
        if (operation == QLatin1String("propfind"))
            client.propFind(path);
        else if (operation == QLatin1String("download"))
            client.download(path);
        else if (operation == QLatin1String("preview"))
            client.preview(path);
        else
            client.request(operation.toLatin1());
        const Answer a = nextAnswer(spy);
        QCOMPARE(a.status, 207);
        QCOMPARE(a.verb, QString::fromLatin1(method));
        QCOMPARE(a.fileName, path); // as the caller gave it, for matching the answer
        QCOMPARE(a.body, QByteArray("<x/>"));

        // A failed QCOMPARE leaves the function, so first() below is not reached with an empty
        // list.
        QCOMPARE(peer.requests().size(), 1);
        const ScriptedHttp::Request r = peer.requests().first();
        QCOMPARE(r.method, method);
        QCOMPARE(r.target, target);
        // The caller's path also travels in this header, as raw UTF-8 and without percent
        // encoding. For the rows with an empty path a missing header passes as well, because
        // value() then gives an empty array; the same holds for the empty content type below.
        QCOMPARE(r.headers.value("custom_filename"), path.toUtf8());
        QCOMPARE(r.body, body);
        QCOMPARE(r.headers.value("content-type"), contentType);
        // Depth 1 asks for the folder and its direct members. WebDAV lets a server treat a
        // PROPFIND without this header as a request for the whole tree, so its presence is checked
        // apart from its value.
        QCOMPARE(r.headers.contains("depth"), method == "PROPFIND");
        if (method == "PROPFIND")
            QCOMPARE(r.headers.value("depth"), QByteArray("1"));
        QCOMPARE(r.headers.value("authorization"),
                 authorised
                     ? QByteArray("Basic ") + QString::fromUtf8("usér:pa:ss").toUtf8().toBase64()
                     : QByteArray());
        QCOMPARE(r.headers.value("accept"), authorised ? QByteArray("*/*") : QByteArray());
        if (operation == QLatin1String("download") || operation == QLatin1String("preview"))
            QCOMPARE(client.lastDownloadPath(), path);
    }

    void putHeadersFollowTheBody_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty body") << QByteArray();
        // The length is given explicitly because the first byte is NUL and the text would
        // otherwise count as empty. The 7 bytes are 00, 01, the four letters and ff.
        QTest::newRow("binary body") << QByteArray("\x00\x01zido\xff", 7);
    }
    void putHeadersFollowTheBody()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir local;
        const QString file = local.filePath(QStringLiteral("Отчёт 1.bin"));
        {
            // The inner block closes the file, which flushes its bytes to disk before the client
            // opens it.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        peer.setScript({ScriptedHttp::answer(201, "Created", QByteArray())});
        pointAt(peer.baseUrl());
        Yandex client(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("/"));
        QSignalSpy spy(&client, &Yandex::Finished);
        // upload() takes a local path and keeps it whole in lastUploadPath(), while the target and
        // the reported name use only the last part of it, placed below the account's root.
        QVERIFY(client.upload(file));
        QCOMPARE(client.lastUploadPath(), file);
        const Answer a = nextAnswer(spy);
        QCOMPARE(a.status, 201);
        QCOMPARE(a.verb, QStringLiteral("PUT"));
        QCOMPARE(a.fileName, QStringLiteral("Отчёт 1.bin"));
        // value(0) gives a default request when none was recorded, so the comparisons below fail
        // in the normal way instead of reading past the end of the list.
        const ScriptedHttp::Request r = peer.requests().value(0);
        QCOMPARE(r.method, QByteArray("PUT"));
        QCOMPARE(QUrl::fromPercentEncoding(r.target), QStringLiteral("/Отчёт 1.bin"));
        QCOMPARE(r.body, content);
        // An empty body must go without Content-Type and Expect. Content-Length may be missing or
        // "0", so the lookup falls back to "0" and accepts both.
        if (content.isEmpty()) {
            QVERIFY(!r.headers.contains("content-type"));
            QVERIFY(!r.headers.contains("expect"));
            QVERIFY(r.headers.value("content-length", "0") == "0");
        } else {
            QCOMPARE(r.headers.value("content-type"), QByteArray("application/binary"));
            QCOMPARE(r.headers.value("expect"), QByteArray("100-continue"));
            QCOMPARE(r.headers.value("content-length"), QByteArray::number(content.size()));
        }
    }

    void unreadableUploadSendsNothing()
    {
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        pointAt(peer.baseUrl());
        Yandex client;
        QSignalSpy spy(&client, &Yandex::Finished);
        // A file that cannot be opened is reported by the return value alone: no request, no
        // Finished signal, and lastUploadPath() stays empty.
        QVERIFY(!client.upload(program->filePath(QStringLiteral("missing.bin"))));
        QVERIFY(client.lastUploadPath().isEmpty());
        // Network work needs the event loop. Without this pause the two checks below would pass
        // even if a request had been queued, since it could not have reached the peer yet.
        QTest::qWait(100);
        QVERIFY(peer.requests().isEmpty());
        QVERIFY(spy.isEmpty());
    }

    // Redirections and 429 come without file name and body; other answers with both.
    void answersAsReported_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("withBody");
        // The answer has a body and a Location on purpose: the body must not show up in the
        // signal, and the target must not be requested.
        QTest::newRow("302 reported empty")
            << ScriptedHttp::answer(302, "Found", "moved",
                                    {"Location: http://127.0.0.1:9/elsewhere"})
            << 302 << false;
        QTest::newRow("429 reported empty")
            << ScriptedHttp::answer(429, "Too Many Requests", "slow down") << 429 << false;
        QTest::newRow("207 with path and body")
            << ScriptedHttp::answer(207, "Multi-Status", "<d:multistatus xmlns:d=\"DAV:\"/>") << 207
            << true;
        QTest::newRow("404 with path and body")
            << ScriptedHttp::answer(404, "Not Found", "no such folder") << 404 << true;
    }
    void answersAsReported()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(bool, withBody);
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        peer.setScript({reply});
        pointAt(peer.baseUrl());
        Yandex client;
        QSignalSpy spy(&client, &Yandex::Finished);
        client.propFind(QStringLiteral("Photos/"));
        const Answer a = nextAnswer(spy);
        QCOMPARE(a.status, status);
        QCOMPARE(a.verb, QStringLiteral("PROPFIND"));
        // Status and verb are reported in every row; only name and body depend on the kind of
        // answer. A caller that matches answers by file name therefore cannot tell which path a
        // 302 or 429 belongs to.
        QCOMPARE(a.fileName, withBody ? QStringLiteral("Photos/") : QString());
        QCOMPARE(a.body.isEmpty(), !withBody);
        QCOMPARE(peer.requests().size(), 1); // the redirection is not followed
    }

    void noHttpAnswerIsStatusZero()
    {
        // A port of 0 means that none could be found. With nothing listening on the chosen port
        // the connection fails before any HTTP status exists, and the client still reports verb
        // and path, unlike for a redirection or a 429.
        const quint16 closedPort = freeLoopbackPort();
        QVERIFY(closedPort != 0);
        pointAt(QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
        Yandex client;
        QSignalSpy spy(&client, &Yandex::Finished);
        client.propFind(QStringLiteral("a/"));
        const Answer a = nextAnswer(spy);
        QCOMPARE(a.status, 0);
        QCOMPARE(a.verb, QStringLiteral("PROPFIND"));
        QCOMPARE(a.fileName, QStringLiteral("a/"));
    }

    void authorizeAsksTheOAuthEndpoint()
    {
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        peer.setScript({ScriptedHttp::answer(200, "OK", "{}")});
        // The endpoint has a setting of its own, apart from davUrl, and the client appends the
        // query to it. The id must be 32 hex digits, or clientId() would put the built-in one into
        // the target compared below.
        Settings::setValue(QStringLiteral("davOAuthUrl"), peer.baseUrl() + "/authorize");
        Settings::setValue(QStringLiteral("davClientId"),
                           QStringLiteral("00112233445566778899aabbccddeeff"));
        Yandex client(QStringLiteral("u"), QStringLiteral("p"), QString());
        QSignalSpy spy(&client, &Yandex::Finished);
        client.authorize();
        const Answer a = nextAnswer(spy);
        QCOMPARE(a.status, 200);
        // The request is a GET on the wire, but its signal carries neither verb nor file name.
        // That is how a receiver tells this answer from one to a download, which reports "GET" and
        // a path.
        QVERIFY(a.verb.isEmpty());
        QVERIFY(a.fileName.isEmpty());
        const ScriptedHttp::Request r = peer.requests().value(0);
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.target, QByteArray("/authorize?response_type=code&client_id="
                                      "00112233445566778899aabbccddeeff"));
        QCOMPARE(r.headers.value("authorization"),
                 QByteArray("Basic ") + QByteArray("u:p").toBase64());
    }

    // Handled replies are released at once, not kept until the client goes.
    void handledRepliesAreReleased()
    {
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        peer.setScript({ScriptedHttp::answer(207, "Multi-Status", "<x/>")});
        pointAt(peer.baseUrl());
        Yandex client;
        QSignalSpy spy(&client, &Yandex::Finished);
        client.propFindList({QStringLiteral("a/"), QStringLiteral("b/"), QStringLiteral("c/")});
        // All three answers must be in before the replies are counted, as one still under way
        // would rightly still exist.
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 3, 10000);
        // deleteLater() only posts an event. Delivering these events here destroys the handled
        // replies now, so findChildren(), which searches all levels below the client, finds only
        // replies that are still kept.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(client.findChildren<QNetworkReply *>().isEmpty());
        QStringList names;
        for (const QList<QVariant> &args : qAsConst(spy))
            names << args.at(2).toString();
        // The requests may run in parallel and finish in any order, so the names are sorted before
        // they are compared.
        names.sort();
        QCOMPARE(names, QStringList({"a/", "b/", "c/"}));
    }

    void ignoredRepliesAreNotReported()
    {
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        peer.setScript({ScriptedHttp::answer(207, "Multi-Status", "<x/>")});
        pointAt(peer.baseUrl());
        Yandex client;
        QSignalSpy spy(&client, &Yandex::Finished);
        client.propFind(QStringLiteral("a/"));
        // This comes straight after the request, before the event loop has run, so no answer can
        // have been reported yet. The peer must still receive the request: ignoring silences the
        // signal and does not cancel what was started.
        client.ignoreFurtherReplies();
        QVERIFY(client.ignoring());
        QTRY_COMPARE_WITH_TIMEOUT(peer.requests().size(), 1, 10000);
        // The reply is still released once it finishes, unreported.
        QTRY_VERIFY_WITH_TIMEOUT(
            (QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete),
             client.findChildren<QNetworkReply *>().isEmpty()),
            10000);
        QVERIFY(spy.isEmpty());
    }

    // ---- Against the real servers, Apache httpd and lighttpd ----

    // Listings, and the failures a listing meets: a missing folder is 404, a wrong password
    // 401, whatever the server.
    void listsTheFixtureTree_data()
    {
        QTest::addColumn<int>("server");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("password"); // empty: the right one
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("listed");
        const QString deep = QStringLiteral("Deep/Уровень 2/3 #/4 50%/");
        for (const DavPeer::Server server : DavPeer::servers) {
            const QByteArray name = DavPeer::name(server).toUtf8();
            // Names the row after its server and fills the "server" column, then returns the row
            // so that the caller streams the remaining columns, starting with the folder. A row
            // streamed without its folder would put every later value one column too early.
            auto row = [&](const char *what) -> QTestData & {
                return QTest::addRow("%s: %s", name.constData(), what) << int(server);
            };
            // The folder itself has to be the first entry of each list, because the test compares
            // first entries before sorting. The others may stand in any order.
            row("root") << ""
                        << ""
                        << "" << 207
                        << QStringList{"/",          "/Deep/",   "/Docs/",  "/Notes #1/",
                                       "/Sale 50%/", "/top.txt", "/x%41y/", "/Мои файлы/"};
            row("sub-folder") << ""
                              << "Docs/"
                              << "" << 207
                              << QStringList{"/Docs/", "/Docs/Sub dir/", "/Docs/readme.txt",
                                             "/Docs/Мои файлы/"};
            row("as the chooser asks, with a leading slash")
                << ""
                << "/Docs"
                << "" << 207
                << QStringList{"/Docs/", "/Docs/Sub dir/", "/Docs/readme.txt", "/Docs/Мои файлы/"};
            row("empty folder") << ""
                                << "Мои файлы/"
                                << "" << 207 << QStringList{"/Мои файлы/"};
            row("percent name taken literally") << ""
                                                << "x%41y/"
                                                << "" << 207 << QStringList{"/x%41y/"};
            row("hash in a name") << ""
                                  << "Notes #1/"
                                  << "" << 207 << QStringList{"/Notes #1/"};
            // Only direct members are listed: "5/" appears here, while the file inside it shows up
            // only in the next row, where "5/" is the folder asked for.
            row("deep path") << "" << deep << "" << 207
                             << QStringList{"/" + deep, "/" + deep + "5/"};
            // The root "/Deep/Уровень 2/" and the path "3 #/4 50%/5/" join to the deep path plus
            // "5/". The answer names paths from the server's root, not from the account's folder.
            row("deep path below the account's folder")
                << "Deep/Уровень 2"
                << "3 #/4 50%/5/"
                << "" << 207 << QStringList{"/" + deep + "5/", "/" + deep + "5/end.txt"};
            row("folder of the account") << "Docs"
                                         << "Мои файлы/"
                                         << "" << 207 << QStringList{"/Docs/Мои файлы/"};
            row("missing folder is 404") << ""
                                         << "Missing/"
                                         << "" << 404 << QStringList();
            row("missing deep folder is 404") << "" << deep + "6 нет/"
                                              << "" << 404 << QStringList();
            row("wrong password is 401") << ""
                                         << ""
                                         << "wrong" << 401 << QStringList();
            // The password is checked before the path, so a missing folder is not disclosed as 404
            // to someone who failed to log in.
            row("wrong password on a missing folder is 401") << ""
                                                             << "Missing/"
                                                             << "wrong" << 401 << QStringList();
        }
    }
    void listsTheFixtureTree()
    {
        QFETCH(int, server);
        QFETCH(QString, folder);
        QFETCH(QString, path);
        QFETCH(QString, password);
        QFETCH(int, status);
        QFETCH(QStringList, listed);
        QString skip;
        DavPeer *peer = realServer(server, skip);
        if (!peer)
            QSKIP(qPrintable(skip));
        Yandex client(peer->user(), password.isEmpty() ? peer->password() : password, folder);
        QSignalSpy spy(&client, &Yandex::Finished);
        client.propFind(path);
        const Answer a = nextAnswer(spy);
        QCOMPARE(a.status, status);
        QCOMPARE(a.verb, QStringLiteral("PROPFIND"));
        QCOMPARE(a.fileName, path);
        QStringList got = hrefs(a.body);
        // An empty list marks the failure rows. Their body may be an HTML error page or nothing,
        // and neither may yield a DAV: href.
        if (listed.isEmpty()) {
            QVERIFY2(got.isEmpty(), qPrintable(got.join(QLatin1Char('|'))));
            return;
        }
        QVERIFY(!got.isEmpty());
        QCOMPARE(got.first(), listed.first()); // the listed folder itself comes first
        // Servers are free to order the members as they like, so both lists are sorted, but only
        // after the check of the first entry, which depends on document order.
        got.sort();
        listed.sort();
        QCOMPARE(got, listed);
    }

    void uploadThenDownloadGivesTheSameBytes_data()
    {
        QTest::addColumn<int>("server");
        for (const DavPeer::Server server : DavPeer::servers)
            QTest::newRow(DavPeer::name(server).toUtf8().constData()) << int(server);
    }
    void uploadThenDownloadGivesTheSameBytes()
    {
        QFETCH(int, server);
        QString skip;
        DavPeer *peer = realServer(server, skip);
        if (!peer)
            QSKIP(qPrintable(skip));
        QTemporaryDir local;
        const QString file = local.filePath(QStringLiteral("Фото 100% #2.bin"));
        QByteArray content;
        // Multiplying by 7 runs through all 256 byte values in each block of 256, NUL included,
        // and i / 256 shifts each block by one: byte 0 is 0, byte 256 is 1793, stored as 1.
        // Neighbouring blocks thus differ, and a lost or swapped block changes the content.
        for (int i = 0; i < 70000; ++i)
            content.append(char(i * 7 + i / 256));
        Yandex::writeFile(file, content);
        // Into a folder of its own, so that the listings above stay as they are.
        Yandex client(peer->user(), peer->password(), QStringLiteral("Deep/Uploads"));
        QSignalSpy spy(&client, &Yandex::Finished);
        QVERIFY(client.upload(file));
        Answer a = nextAnswer(spy);
        // 201 stands for a newly created file; a PUT over an existing one is normally answered
        // with 204. The name must therefore not be in the fixture tree beforehand.
        QCOMPARE(a.status, 201);
        QCOMPARE(a.verb, QStringLiteral("PUT"));
        QVERIFY(QFile::exists(peer->rootPath() + QStringLiteral("/Deep/Uploads/Фото 100% #2.bin")));

        // The path is relative to the account's folder, so this fetches the file just uploaded to
        // Deep/Uploads. The "%" and "#" in its name must survive the encoding in both directions.
        client.download(QStringLiteral("Фото 100% #2.bin"));
        a = nextAnswer(spy);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.verb, QStringLiteral("GET"));
        QCOMPARE(a.fileName, QStringLiteral("Фото 100% #2.bin"));
        QCOMPARE(a.body, content);

        const QString copy = local.filePath(QStringLiteral("copy.bin"));
        Yandex::writeFile(copy, a.body);
        QFile f(copy);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
    }
};

QTEST_GUILESS_MAIN(tst_Yandex)
#include "tst_yandex.moc"
