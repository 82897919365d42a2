// Project server: resource files (codes 12 and 44) and attached files (code 46), driven through
// processRequest with the answers captured on their way out.

#include "core/usefulfunctions.h"
#include "server/packettcp.h"
#include "server/packetudp.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"
#include "tests/support/hugepng.h"
#include "tests/support/loadedserver.h"
#include "tests/support/smalltmpfs.h"

#include <QtTest>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

using Captured = SentDatagram;

// The number is fixed at 1. init() passes "Shop", which must stay equal to the folder name that
// projectFolder() builds under the projects root, because the tests put their files there.
dbOwn projectNamed(const QString &name)
{
    dbOwn p;
    p.name = name;
    p.number = 1;
    return p;
}

// The picture is encoded in memory: the QBuffer writes straight into bytes. The format is the
// caller's choice in spite of the name; attachedFileRequests() asks for "jpg".
QByteArray pngBytes(const QImage &image, const char *format = "png")
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Makes missing parent folders first, then replaces the whole content. The helper has to return
// void because QVERIFY leaves the function with a plain return; that return ends the helper alone,
// so after a failed open the calling test runs on, already marked as failed.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A missing or unreadable file reads as an empty array, so a comparison with non-empty content
// also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray request(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The fields in extra are laid down first and then overwritten, so a caller can add "cont64" or
// "th" but of the standard fields can change only "objId". The defaults, object "5" and record
// "7", are found on disk as _files/5/7. Values are sent as strings, the record numbers included.
QJsonObject fileRequest(const QString &code, const QString &db, const QString &fn,
                        const QJsonObject &extra = {})
{
    QJsonObject o = extra;
    o.insert("code", code);
    o.insert("db", db);
    if (!o.contains("objId"))
        o.insert("objId", "5");
    o.insert("rid", "7");
    o.insert("fn", fn);
    return o;
}

// Reads one client-protocol TCP frame from a socket.
bool readTcpFrame(QTcpSocket &socket, packetTcp *packet)
{
    // The length prefix takes 4 bytes and may arrive in pieces, hence a loop and not a single
    // wait. The 3 seconds apply to each wait for more data, not to the whole frame.
    while (socket.bytesAvailable() < 4) {
        if (!socket.waitForReadyRead(3000))
            return false;
    }
    QDataStream in(&socket);
    // The stream version is pinned, so the decoding does not change with the Qt release the test
    // is built against.
    in.setVersion(QDataStream::Qt_5_2);
    qint32 length = 0;
    in >> length;
    // The prefix has been consumed by now, so bytesAvailable() counts the body alone and can be
    // compared with length directly.
    while (socket.bytesAvailable() < length) {
        if (!socket.waitForReadyRead(3000))
            return false;
    }
    in >> *packet;
    // A body too short for the packet's fields leaves the stream in an error status, which makes
    // this false.
    return in.status() == QDataStream::Ok;
}

} // namespace

// Every test gets its own LoadedServer from init(), with one project, "Shop". Answers sent as
// datagrams land in f->sent, where the tests count and compare them; answers over TCP do not show
// there. Id 5 is both a LAN client and an internet client, so the second argument of
// processRequest decides which of the two is asking.
class tst_dbmanagerfiles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resourceThumbnailAndWholeFile();
    // Qt Test calls a slot named after a test plus "_data" to fill a table, then runs that test
    // once per row, with init() and cleanup() around each row.
    void resourceOutsideResourceFolderGetsNoAnswer_data();
    void resourceOutsideResourceFolderGetsNoAnswer();
    void resourceAnswerPaths();
    void resourceAnswersOverTcp();

    void attachedFileRequests();
    void hugePicturesAreNotDecoded();
    void readsCreateNothing();
    void storesOnFullDisk();
    void attachedFilesOfOtherProjectsAreRefused_data();
    void attachedFilesOfOtherProjectsAreRefused();
    void malformedAttachedFileRequestsGetNoAnswer_data();
    void malformedAttachedFileRequestsGetNoAnswer();

private:
    QString projectFolder() const { return root + "/Shop"; }
    QJsonObject answer46(const QJsonObject &object, quint8 pn = 9);

    std::unique_ptr<usefulFunctions> uf;
    // A new program folder per test.
    std::unique_ptr<LoadedServer> f;
    // Folder that holds the projects; "Shop" and "Other" lie in it. Set by init(), so
    // projectFolder() is of use only after that.
    QString root;
    // Comes from f->create(). cleanup() clears it right after dropping f, so no test can reach the
    // server of the one before.
    DBManager *server = nullptr;
};

void tst_dbmanagerfiles::initTestCase()
{
    uf = std::make_unique<usefulFunctions>();
    registerSharedMetaTypes();
}

void tst_dbmanagerfiles::init()
{
    f = std::make_unique<LoadedServer>();
    QVERIFY(f->prepare());
    root = f->projectsRoot();
    QVERIFY(QDir().mkpath(projectFolder() + "/_resource"));
    QVERIFY(QDir().mkpath(root + "/Other"));
    server = f->create(projectNamed("Shop"));
    // The tests write files under root and expect the server to look there. Without this check a
    // server looking elsewhere would pass the tests that expect no answer.
    QCOMPARE(server->projectsFolder(), QDir(root).absolutePath());
    // With the relay in datagram mode, answers to internet clients are captured in f->sent too.
    // resourceAnswersOverTcp() switches this off again.
    server->setRelayOverDtls(true);
    // The same id goes into both client tables on purpose: the LAN entry has an address and port,
    // the internet entry has neither.
    server->addLanClient(5, new VirtClient(5, "127.0.0.1", 40000, server));
    server->addMidClient(5, new VirtClient(5, "", 0, server));
}

// Qt Test runs this after a failed test as well, so the LoadedServer is given up before the next
// init() makes another.
void tst_dbmanagerfiles::cleanup()
{
    f.reset();
    server = nullptr;
    Paths::setProgramDir(QString());
}

// Sends one code-46 request as LAN client 5 and returns the JSON of its answer. Any number of
// datagrams but one gives {"answers": "<count>"}; a datagram with another path, code, packet
// number or client id gives {"wrong path": true}. Neither of these has an "error" key, so the
// absence of an error proves success only together with a second check, of a value or of the disk.
QJsonObject tst_dbmanagerfiles::answer46(const QJsonObject &object, quint8 pn)
{
    // Earlier captures are dropped, so the count below is for this request alone and a test can
    // chain calls without clearing the list itself.
    f->sent.clear();
    server->processRequest(5, false, 46, pn, request(object));
    if (f->sent.size() != 1)
        return QJsonObject{{"answers", QString::number(f->sent.size())}};
    const Captured c = f->sent.first();
    if (c.path != DBManager::DatagramPath::Lan || c.code != 46 || c.clientPN != pn ||
        c.clientId != 5)
        return QJsonObject{{"wrong path", true}};
    return QJsonDocument::fromJson(c.payload).object();
}

// Code 12 answers a picture with a 48 x 48 thumbnail and a file that is no picture with its own
// bytes; code 44 answers the whole file in either case.
void tst_dbmanagerfiles::resourceThumbnailAndWholeFile()
{
    // Blue in the middle, red at both ends: the thumbnail is the centre square.
    QImage picture(200, 100, QImage::Format_RGB32);
    picture.fill(Qt::red);
    // Columns 50 to 149 become blue: exactly the 100 x 100 square in the middle of a 200 x 100
    // picture, with 50 red columns left on each side.
    for (int x = 50; x < 150; ++x)
        for (int y = 0; y < 100; ++y)
            picture.setPixel(x, y, qRgb(0, 0, 255));
    const QByteArray pictureBytes = pngBytes(picture);
    writeFile(projectFolder() + "/_resource/logo.png", pictureBytes);
    writeFile(projectFolder() + "/_resource/readme.txt", "just text");

    server->processRequest(5, false, 12, 21, "logo.png");
    QCOMPARE(f->sent.size(), 1);
    QCOMPARE(f->sent[0].code, qint8(12));
    QCOMPARE(f->sent[0].clientPN, quint8(21));
    const QImage thumb = QImage::fromData(f->sent[0].payload, "png");
    QCOMPARE(thumb.size(), QSize(48, 48));
    // Columns 1 and 46 lie just inside the edges. Had the whole picture been squeezed into 48
    // columns, they would show source columns of about 4 and 192, both red; blue proves that the
    // square was cut out before scaling.
    QCOMPARE(QColor(thumb.pixel(1, 24)), QColor(Qt::blue));
    QCOMPARE(QColor(thumb.pixel(46, 24)), QColor(Qt::blue));

    f->sent.clear();
    server->processRequest(5, false, 12, 22, "readme.txt");
    QCOMPARE(f->sent.size(), 1);
    QCOMPARE(f->sent[0].payload, QByteArray("just text"));

    f->sent.clear();
    server->processRequest(5, false, 44, 23, "logo.png");
    QCOMPARE(f->sent.size(), 1);
    QCOMPARE(f->sent[0].code, qint8(44));
    // The bytes must equal those on disk, so the picture may not be encoded again on its way out.
    QCOMPARE(f->sent[0].payload, pictureBytes);
}

// Names that must not lead to an answer. The test creates the targets of the climbing and
// sub-folder rows, so there the silence comes from a refusal and not from a missing file.
void tst_dbmanagerfiles::resourceOutsideResourceFolderGetsNoAnswer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("withoutProjectFolder");
    QTest::newRow("missing file") << "none.png" << false;
    QTest::newRow("climbing") << "../secret.txt" << false;
    QTest::newRow("sub-folder") << "sub/inner.txt" << false;
    QTest::newRow("backslash") << "..\\secret.txt" << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("folder itself") << "sub" << false;
    // With the "Shop" folder gone, root.png exists solely in a "_resource" folder directly under
    // the projects folder. An answer would mean that the server had fallen back to that one.
    QTest::newRow("no project folder, resource beside it") << "root.png" << true;
}

void tst_dbmanagerfiles::resourceOutsideResourceFolderGetsNoAnswer()
{
    QFETCH(QString, name);
    QFETCH(bool, withoutProjectFolder);
    writeFile(projectFolder() + "/secret.txt", "not a resource");
    writeFile(projectFolder() + "/_resource/sub/inner.txt", "nested");
    writeFile(root + "/_resource/root.png", "projects folder");
    // This has to come after the files are written, because writeFile() would create the project
    // folder again.
    if (withoutProjectFolder)
        QVERIFY(QDir(projectFolder()).removeRecursively());
    // Both resource codes get the same name, so the single count of zero covers the thumbnail and
    // the whole file.
    server->processRequest(5, false, 12, 1, name.toUtf8());
    server->processRequest(5, false, 44, 1, name.toUtf8());
    QCOMPARE(f->sent.size(), 0);
}

// Client 5 is in both tables, so the path here follows from the internet flag of the request and
// not from the id.
void tst_dbmanagerfiles::resourceAnswerPaths()
{
    writeFile(projectFolder() + "/_resource/a.txt", "A");
    // An internet client in datagram mode: through the relay, the real code in the subcode.
    server->processRequest(5, true, 44, 31, "a.txt");
    QCOMPARE(f->sent.size(), 1);
    QCOMPARE(f->sent[0].path, DBManager::DatagramPath::Relay);
    QCOMPARE(f->sent[0].code, qint8(Enums::RC_ToClient));
    QCOMPARE(f->sent[0].subcode, qint8(44));
    QCOMPARE(f->sent[0].clientPN, quint8(31));
    QCOMPARE(f->sent[0].clientId, quint8(5));
    QCOMPARE(f->sent[0].payload, QByteArray("A"));

    // Clients that no table holds get nothing.
    f->sent.clear();
    server->processRequest(9, true, 44, 1, "a.txt");
    server->processRequest(9, false, 44, 1, "a.txt");
    QCOMPARE(f->sent.size(), 0);
}

// The same resource requests with the relay on TCP and the LAN client on a TcpClient. The relay
// gets RC_ToClient with the real code in the subcode, the LAN client gets the real code directly,
// and no datagram leaves.
void tst_dbmanagerfiles::resourceAnswersOverTcp()
{
    writeFile(projectFolder() + "/_resource/a.txt", "A");
    server->setRelayOverDtls(false);
    // Takes out the datagram client that init() added, so that the TCP client added below is the
    // one LAN client with id 5.
    server->takeLanClient(5);

    QTcpServer listener;
    // One listener is the far end of both connections. Each is accepted before the next one is
    // opened, so relayPeer and lanPeer cannot be swapped.
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // The relay connection and a LAN TCP client, both with id 5.
    QTcpSocket relay;
    relay.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(relay.waitForConnected(3000));
    QVERIFY(listener.waitForNewConnection(3000));
    QTcpSocket *relayPeer = listener.nextPendingConnection();
    auto *lan = new TcpClient(server);
    lan->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(lan->waitForConnected(3000));
    QVERIFY(listener.waitForNewConnection(3000));
    QTcpSocket *lanPeer = listener.nextPendingConnection();
    server->setRelaySocket(&relay);
    server->addTcpClient(5, lan);

    server->processRequest(5, true, 12, 40, "a.txt");
    server->processRequest(5, false, 44, 41, "a.txt");
    QCOMPARE(f->sent.size(), 0);

    packetTcp toRelay;
    QVERIFY(readTcpFrame(*relayPeer, &toRelay));
    QCOMPARE(toRelay.code, qint8(Enums::RC_ToClient));
    QCOMPARE(toRelay.subcode, qint8(12));
    QCOMPARE(toRelay.clientId, quint8(5));
    // The request had packet number 40, but a resource answer over TCP carries 0. As a datagram it
    // repeats the number of the request, as resourceAnswerPaths() checks with 31.
    QCOMPARE(toRelay.clientPN, quint8(0));
    QCOMPARE(toRelay.payload, QByteArray("A"));

    packetTcp toLan;
    QVERIFY(readTcpFrame(*lanPeer, &toLan));
    QCOMPARE(toLan.code, qint8(44));
    QCOMPARE(toLan.clientPN, quint8(0));
    QCOMPARE(toLan.payload, QByteArray("A"));
    // Nothing is left after the relay's one frame, so the LAN answer was not sent to the relay as
    // well.
    QCOMPARE(relayPeer->bytesAvailable(), qint64(0));

    // The socket is a local of this test, so the server has to forget it before it is destroyed.
    server->setRelaySocket(nullptr);
}

// Goes through the four request codes on one record: "3" stores, "1" gets, "2" tells which files
// exist, "4" deletes. The steps build on each other: t.txt and a.JPG are stored first, then read,
// then deleted, so they cannot be reordered freely.
void tst_dbmanagerfiles::attachedFileRequests()
{
    const QString record = projectFolder() + "/_files/5/7";
    QImage photo(300, 150, QImage::Format_RGB32);
    photo.fill(Qt::green);

    // Store: the answer says "3"; a picture gets its thumbnail, a gif does not.
    QJsonObject a =
        answer46(fileRequest("3", "Shop", "a.JPG",
                             {{"cont64", QString::fromLatin1(pngBytes(photo, "jpg").toBase64())}}));
    QCOMPARE(a.value("code").toString(), QString("3"));
    QCOMPARE(a.value("objId").toString(), QString("5"));
    QCOMPARE(a.value("rid").toString(), QString("7"));
    QCOMPARE(a.value("fn").toString(), QString("a.JPG"));
    QVERIFY2(!a.contains("error"), qPrintable(a.value("error").toString()));
    // The thumbnail lies beside the file under its name plus "~~". 300 x 150 shrinks to 94 x 47,
    // which keeps the ratio of 2 to 1, and the upper-case extension counts as a picture too.
    QCOMPARE(QImageReader(record + "/a.JPG~~").size(), QSize(94, 47));
    a = answer46(fileRequest("3", "Shop", "b.gif", {{"cont64", "R0lGODlh"}}));
    QVERIFY(!a.contains("error"));
    QVERIFY(QFileInfo::exists(record + "/b.gif"));
    QVERIFY(!QFileInfo::exists(record + "/b.gif~~"));
    // Stores 300 bytes first and 5 under the same name next. If the second store did not cut the
    // file, 295 bytes of 'x' would follow "short" and the comparison below would fail.
    answer46(
        fileRequest("3", "Shop", "t.txt", {{"cont64", QString(QByteArray(300, 'x').toBase64())}}));
    answer46(fileRequest("3", "Shop", "t.txt", {{"cont64", "c2hvcnQ="}}));
    QCOMPARE(readFile(record + "/t.txt"), QByteArray("short"));

    // Get, whole and thumbnail; a missing file answers once with "-1".
    a = answer46(fileRequest("1", "Shop", "t.txt", {{"th", "0"}}));
    QCOMPARE(a.value("code").toString(), QString("1"));
    QCOMPARE(QByteArray::fromBase64(a.value("cont64").toString().toLatin1()), QByteArray("short"));
    a = answer46(fileRequest("1", "Shop", "a.JPG", {{"th", "1"}}));
    // A thumbnail is answered under its own name, with the "~~", and not under the name that was
    // asked for.
    QCOMPARE(a.value("fn").toString(), QString("a.JPG~~"));
    QCOMPARE(QByteArray::fromBase64(a.value("cont64").toString().toLatin1()),
             readFile(record + "/a.JPG~~"));
    a = answer46(fileRequest("1", "Shop", "none.txt", {{"th", "0"}}));
    QCOMPARE(a.value("error").toString(), QString("-1"));
    QVERIFY(!a.contains("cont64"));

    // Which exist, in the "_files" folder itself.
    writeFile(projectFolder() + "/_files/x.png", "x");
    a = answer46(fileRequest("2", "Shop", "x.png::y.png"));
    QCOMPARE(a.value("code").toString(), QString("2"));
    QCOMPARE(a.value("exist").toString(), QString("x.png"));

    // Delete: a missing file answers "-1" and removes nothing; a file without a thumbnail is
    // removed with the system's text for the thumbnail.
    a = answer46(fileRequest("4", "Shop", "none.txt"));
    QCOMPARE(a.value("code").toString(), QString("4"));
    QCOMPARE(a.value("error").toString(), QString("-1"));
    QVERIFY(!a.contains("result"));
    a = answer46(fileRequest("4", "Shop", "t.txt"));
    QCOMPARE(a.value("result").toString(), QString("OK"));
    QVERIFY(!a.value("error").toString().isEmpty());
    QVERIFY(!QFileInfo::exists(record + "/t.txt"));
    // This file has its thumbnail beside it, so both removals succeed and no error text comes
    // along with the "OK", unlike for t.txt above.
    a = answer46(fileRequest("4", "Shop", "a.JPG"));
    QCOMPARE(a.value("result").toString(), QString("OK"));
    QVERIFY(!a.contains("error"));

    // "objId" as a JSON number reads as object 0.
    a = answer46(fileRequest("2", "Shop", "x.png", {{"objId", 5}}));
    QCOMPARE(a.value("objId").toString(), QString("0"));
}

// A small file declaring 30000 x 30000 pixels: a resource thumbnail answers the file's own
// bytes, a code-46 store keeps the file without a thumbnail, all without decoding the picture.
void tst_dbmanagerfiles::hugePicturesAreNotDecoded()
{
    // 30000 x 30000 are 900 million pixels; at 4 bytes each, a decoded picture would take some 3.6
    // GB.
    const QByteArray bomb = hugePng(30000, 30000);
    writeFile(projectFolder() + "/_resource/bomb.png", bomb);
    f->server->processRequest(5, false, 12, 3, "bomb.png");
    QCOMPARE(f->sent.size(), 1);
    QCOMPARE(f->sent[0].code, qint8(12));
    QCOMPARE(f->sent[0].payload, bomb);

    const QString record = projectFolder() + "/_files/5/7";
    QJsonObject a = answer46(
        fileRequest("3", "Shop", "bomb.png", {{"cont64", QString::fromLatin1(bomb.toBase64())}}));
    QCOMPARE(a.value("code").toString(), QString("3"));
    // "-2" does not mean that the store failed: the file is kept in full, as the next line checks,
    // and just the thumbnail is absent.
    QCOMPARE(a.value("error").toString(), QString("-2"));
    QCOMPARE(readFile(record + "/bomb.png"), bomb);
    QVERIFY(!QFileInfo::exists(record + "/bomb.png~~"));
    // Asking for the absent thumbnail gives the same "-2" and does not make the server try to
    // create it.
    a = answer46(fileRequest("1", "Shop", "bomb.png", {{"th", "1"}}));
    QCOMPARE(a.value("error").toString(), QString("-2"));
    QVERIFY(!QFileInfo::exists(record + "/bomb.png~~"));
}

// Gets, look-ups and deletes of missing files make no folder.
void tst_dbmanagerfiles::readsCreateNothing()
{
    QCOMPARE(
        answer46(fileRequest("1", "Shop", "none.txt", {{"th", "0"}})).value("error").toString(),
        QString("-1"));
    QCOMPARE(
        answer46(fileRequest("1", "Shop", "none.png", {{"th", "1"}})).value("error").toString(),
        QString("-1"));
    QCOMPARE(answer46(fileRequest("2", "Shop", "a.txt:5/7/b.txt")).value("exist").toString(),
             QString(""));
    QCOMPARE(answer46(fileRequest("4", "Shop", "none.txt")).value("error").toString(),
             QString("-1"));
    // init() makes no "_files" folder, so one found here could come only from the requests above.
    QVERIFY(!QFileInfo::exists(projectFolder() + "/_files"));
}

// A code-46 store on a full file system answers "-3" and keeps the old content.
void tst_dbmanagerfiles::storesOnFullDisk()
{
    const QString files = projectFolder() + "/_files";
    // The small file system is meant to sit on the "_files" folder itself, so that only attached
    // files run out of room. Where it cannot be mounted the test is skipped, not failed.
    SmallTmpfs disk(files, 64);
    if (!disk.mounted())
        QSKIP(qPrintable("no small file system to fill: " + disk.error()));
    const QString record = files + "/5/7";
    // Stored while there is still room; its content is the "old" that must survive the failed
    // store below.
    QVERIFY(
        !answer46(fileRequest("3", "Shop", "keep.txt", {{"cont64", "b2xk"}})).contains("error"));
    QVERIFY(disk.fill());

    const QString content = QString::fromLatin1(QByteArray(3000, 'n').toBase64());
    // One name is new and one exists already: the first store must leave no file, the second must
    // leave the old one as it was.
    for (const QString fn : {"new.txt", "keep.txt"}) {
        const QJsonObject a = answer46(fileRequest("3", "Shop", fn, {{"cont64", content}}));
        QCOMPARE(a.value("code").toString(), QString("3"));
        QCOMPARE(a.value("error").toString(), QString("-3"));
    }
    QCOMPARE(readFile(record + "/keep.txt"), QByteArray("old"));
    // Hidden entries are listed too, so neither a partly written new.txt nor a left-over temporary
    // file can go unnoticed.
    QCOMPARE(QDir(record).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"keep.txt"});
}

// "Other" exists beside "Shop" and has files of its own, "Shop/../Other" leads to the same folder
// by a detour, ".." is the projects folder itself, and "Nowhere" must not come into being through
// a request.
void tst_dbmanagerfiles::attachedFilesOfOtherProjectsAreRefused_data()
{
    QTest::addColumn<QString>("db");
    QTest::newRow("another project") << "Other";
    QTest::newRow("projects folder") << "..";
    QTest::newRow("separator") << "Shop/../Other";
    QTest::newRow("no such project") << "Nowhere";
    QTest::newRow("empty") << "";
}

// Each code refuses in its own way: get and delete answer "-1", store answers "-3", and the
// look-up answers an empty "exist". The disk is compared afterwards, because an error in the
// answer alone would not show that nothing was written or removed.
void tst_dbmanagerfiles::attachedFilesOfOtherProjectsAreRefused()
{
    QFETCH(QString, db);
    writeFile(root + "/Other/_files/5/7/o.txt", "other");
    // A second copy directly in "_files", because that is where the look-up of code "2" searches
    // for a plain name.
    writeFile(root + "/Other/_files/o.txt", "other");

    QCOMPARE(answer46(fileRequest("1", db, "o.txt", {{"th", "0"}})).value("error").toString(),
             QString("-1"));
    QCOMPARE(
        answer46(fileRequest("3", db, "o.txt", {{"cont64", "eA=="}})).value("error").toString(),
        QString("-3"));
    QCOMPARE(answer46(fileRequest("4", db, "o.txt")).value("error").toString(), QString("-1"));
    QCOMPARE(answer46(fileRequest("2", db, "o.txt")).value("exist").toString(), QString(""));
    QCOMPARE(readFile(root + "/Other/_files/5/7/o.txt"), QByteArray("other"));
    QVERIFY(!QFileInfo::exists(root + "/_files"));
    QVERIFY(!QFileInfo::exists(root + "/Nowhere"));
}

void tst_dbmanagerfiles::malformedAttachedFileRequestsGetNoAnswer_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("not JSON") << QByteArray("code=1");
    QTest::newRow("array") << QByteArray("[1,2]");
    QTest::newRow("unknown code") << request(fileRequest("7", "Shop", "x"));
    // fileRequest() adds no "th" by itself, and a get needs it to choose between the whole file
    // ("0") and the thumbnail ("1").
    QTest::newRow("get without th") << request(fileRequest("1", "Shop", "x"));
    // Spelled out by hand because fileRequest() puts in "fn" in any case.
    QTest::newRow("without fn") << QByteArray(R"({"code":"2","db":"Shop","objId":"1","rid":"1"})");
}

// Sends the bytes as they stand, which answer46() could not do since it takes a JSON object. Not
// even an error may come back.
void tst_dbmanagerfiles::malformedAttachedFileRequestsGetNoAnswer()
{
    QFETCH(QByteArray, payload);
    server->processRequest(5, false, 46, 3, payload);
    QCOMPARE(f->sent.size(), 0);
}

// Runs under a QCoreApplication, so no display is needed. QImage works without a GUI application;
// a QPixmap would not.
QTEST_GUILESS_MAIN(tst_dbmanagerfiles)
#include "tst_dbmanagerfiles.moc"
