/*
 * Tests a file server at three levels: the frame reader on a fake device, the request helpers
 * called directly, and the whole server over loopback TCP. QTest runs init before each test, which
 * builds a fresh temporary project tree and a server thread on it, and cleanup takes them down
 * again in the opposite order. Most tests plant or read files straight on disk and compare them
 * with the JSON answers a client gets. The error texts carry the verdict: "-1" for a file not
 * found or a refused name, "-2" for a thumbnail that could not be made, "-3" for a file that was
 * not written.
 */
#include "core/paths.h"
#include "core/usefulfunctions.h"
#include "server/attachedfiles.h"
#include "server/fileframe.h"
#include "server/fileserver.h"
#include "server/filethread.h"

#include "tests/support/fileserverclient.h"
#include "tests/support/hugepng.h"
#include "tests/support/lowdelay.h"
#include "tests/support/smalltmpfs.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// A sequential device fed piece by piece, as a socket's buffer fills.
class PipeDevice : public QIODevice
{
public:
    // Opened at once because QIODevice refuses reads on a closed device.
    PipeDevice() { open(QIODevice::ReadOnly); }
    void feed(const QByteArray &bytes) { data += bytes; }
    bool isSequential() const override { return true; }
    // QIODevice may have pulled bytes into its own buffer through readData that the reader has not
    // taken yet. Those are gone from data, so the base class count must be added or they would
    // seem lost.
    qint64 bytesAvailable() const override { return data.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 n = qMin<qint64>(max, data.size());
        // On a sequential device 0 means nothing to read yet, while -1 would mean the end of the
        // data. A reader between two feeds must see the first.
        if (n <= 0)
            return 0;
        memcpy(out, data.constData(), size_t(n));
        data.remove(0, int(n));
        return n;
    }
    // Pure virtual in QIODevice, so it must be defined. The device is open for reading alone, and
    // -1 reports failure.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
};

// Encodes a picture of one colour in memory, so the tests need no image files. The format name
// picks the Qt image plugin, as in "png" or "jpg".
QByteArray imageBytes(int w, int h, const char *format, QRgb colour = qRgb(200, 30, 30))
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A file that is missing or cannot be opened gives an empty array too. A match with non-empty
// bytes therefore also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Plants a file behind the server's back, making its folders first. The QFile closes when the
// function ends, so the bytes are written out before the caller sends its request. A failing
// QVERIFY leaves this helper alone, and the calling test goes on, already marked as failed.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Decodes the file content of an answer. Without the key "cont64" the result is empty, so tests
// that expect empty content check the key or the error apart from this.
QByteArray content(const QJsonObject &answer)
{
    return QByteArray::fromBase64(answer.value("cont64").toString().toLatin1());
}

} // namespace

// The file server is driven over loopback by the stand-in client, which writes its frames
// without the server's code.
class tst_fileserver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // QTest calls init and cleanup around each test function and, for tests with a data table,
    // around each row. No row sees files or served projects left by another.
    void init();
    void cleanup();

    void portIsPublishedAndThreadStops();
    void readerHandlesEverySplit();
    void readerDropsFramesWhoseLengthsDisagree();
    void readerRefusesOversizedCount();
    // QTest pairs a function with the one of the same name ending in _data, runs that first and
    // then calls the test once for each row. Renaming one of them means renaming both.
    void parseRequest_data();
    void parseRequest();
    void contentBoundCheckedBeforeDecoding();

    void getWholeFile();
    void getThumbnail();
    void storeWritesFileAndThumbnail_data();
    void storeWritesFileAndThumbnail();
    void storeReplacesContentAndThumbnail();
    void hugePictureStoredWithoutThumbnail();
    void storesOnFullDisk();
    void whichExist();
    void deleteAnswers();
    void storeAndDeleteAreLogged();
    void refusedNames_data();
    void refusedNames();
    void onlyServedProjectsAreAnswered();
    void readsCreateNothing();

    void frameSplitAtEveryBytePosition();
    void severalFramesInOneWrite();
    void badRequestsGetNoAnswer();
    void oversizedFrameClosesConnection();
    void bufferedBytesAreBounded();
    void everyConnectionSendsWithoutDelay();

private:
    // Mirrors the layout on disk: project folder, "_files", object id, record id. Object 5, record
    // 7 of Shop lie in root/Shop/_files/5/7.
    QString recordDir(int objId, int rid, const QString &db = QStringLiteral("Shop")) const
    {
        return root + "/" + db + "/_files/" + QString::number(objId) + "/" + QString::number(rid);
    }
    // The server listens in its own thread, so its port can be asked for only after
    // waitForListening has returned true. As in writeFile, a failure here ends the helper and not
    // the test that called it.
    void connectClient(FileServerClient &client)
    {
        QVERIFY(thread->waitForListening(5000));
        QVERIFY(client.connectTo(thread->port()));
    }

    // Made once in initTestCase and kept for the whole run, while tmp and thread are replaced for
    // each test.
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<QTemporaryDir> tmp;
    QString root;
    // Declared after tmp, so it is destroyed before it: members go in reverse order, and the
    // thread must end before its folder is deleted.
    std::unique_ptr<FileThread> thread;
};

void tst_fileserver::initTestCase()
{
    uf = std::make_unique<usefulFunctions>();
}

void tst_fileserver::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    // The log goes to the program folder, so pointing it at the temporary folder gives each test
    // its own FileServer.log, which storeAndDeleteAreLogged reads back.
    Paths::setProgramDir(tmp->path());
    root = tmp->path() + "/Project";
    // Only the bare project folders are made. "_files" is left out on purpose of the tests that
    // check which requests create it, such as readsCreateNothing.
    QVERIFY(QDir().mkpath(root + "/Shop"));
    QVERIFY(QDir().mkpath(root + "/Other"));
    thread = std::make_unique<FileThread>(root);
    // Other has a folder but is not served, which lets tests tell a project that is refused from
    // one that is missing.
    thread->setProjectServed("Shop", true);
}

void tst_fileserver::cleanup()
{
    // The thread goes first, since it still works in the temporary folder that tmp.reset deletes.
    // QTest calls cleanup after a failed test as well, so nothing leaks into the next one.
    thread.reset();
    Paths::setProgramDir(QString());
    tmp.reset();
}

void tst_fileserver::portIsPublishedAndThreadStops()
{
    QVERIFY(thread->waitForListening(5000));
    QVERIFY(thread->hasTriedListening());
    // Copied now because the last check needs the number after the server has stopped.
    const quint16 port = thread->port();
    QVERIFY(port != 0);
    QVERIFY(thread->isRunning());

    FileServerClient client;
    QVERIFY(client.connectTo(port));
    // Nothing was planted for this record, so "-1" is the right answer. It shows that the thread
    // not only accepts connections but also handles requests.
    QCOMPARE(client.request(FileServerClient::getRequest("Shop", 1, 1, "x", false))
                 .value("error")
                 .toString(),
             QString("-1"));

    // Stopping ends the thread and the connections it served; a second stop is harmless.
    thread->stop();
    QVERIFY(thread->isFinished());
    QVERIFY(client.waitForDisconnected());
    thread->stop();
    // A fresh socket must be refused, which shows that the listening port itself was closed and
    // not just the connections.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(1000));
}

void tst_fileserver::readerHandlesEverySplit()
{
    const QByteArray one = FileServerClient::frame(QByteArray("{\"code\":\"2\"}"));
    const QByteArray two = FileServerClient::frame(QByteArray("{}"));
    const QByteArray stream = one + two;
    // The split runs from 0 to the full size, both included, so one of the two feeds may be empty.
    // Cuts inside the count, inside the length, inside a body and between the two frames are all
    // covered.
    for (int split = 0; split <= stream.size(); ++split) {
        PipeDevice device;
        FileFrame::Reader reader;
        QList<QByteArray> got;
        QByteArray json;
        device.feed(stream.left(split));
        // Drains whatever is complete after the first feed. The loop ends on any result other than
        // Frame, normally NeedMore, and the reader must remember how far it got for the second
        // loop to carry on.
        while (reader.next(&device, &json) == FileFrame::Reader::Frame)
            got << json;
        device.feed(stream.mid(split));
        while (reader.next(&device, &json) == FileFrame::Reader::Frame)
            got << json;
        QCOMPARE(got, (QList<QByteArray>{"{\"code\":\"2\"}", "{}"}));
        // After the last frame the reader must be back at the start of a header. Otherwise it
        // would take the next bytes for the rest of a body.
        QVERIFY(!reader.waitingForBody());
    }
}

void tst_fileserver::readerDropsFramesWhoseLengthsDisagree()
{
    QByteArray bad;
    QDataStream out(&bad, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);
    // A frame is a 64-bit count, a 32-bit length and the body, all big-endian. Here the count says
    // 5 and the length 2. The reader has to skip by the count, for after skipping 2 bytes "cde"
    // would be read as the start of the next header.
    out << quint64(5) << quint32(2);
    bad += "abcde";
    QByteArray null;
    // No byte order is set here, as big-endian is the default of QDataStream. The length
    // 0xFFFFFFFF is how QDataStream writes a null QByteArray, so with a count of 0 the frame has
    // no body, yet the two numbers disagree.
    QDataStream out2(&null, QIODevice::WriteOnly);
    out2 << quint64(0) << quint32(0xFFFFFFFF);

    PipeDevice device;
    device.feed(bad + null + FileServerClient::frame(QByteArray("{}")));
    FileFrame::Reader reader;
    QByteArray json;
    // Each bad frame is reported by a call of its own, and the good frame behind them still comes
    // out whole. This proves that the reader stayed in step with the stream.
    QCOMPARE(reader.next(&device, &json), FileFrame::Reader::Dropped);
    QCOMPARE(reader.next(&device, &json), FileFrame::Reader::Dropped);
    QCOMPARE(reader.next(&device, &json), FileFrame::Reader::Frame);
    QCOMPARE(json, QByteArray("{}"));
    QCOMPARE(reader.next(&device, &json), FileFrame::Reader::NeedMore);
}

void tst_fileserver::readerRefusesOversizedCount()
{
    // One value lies just past the limit. The other is the largest 64-bit number, which would turn
    // into -1 if it were stored as signed and wrap round if anything were added to it.
    for (const quint64 count : {quint64(FileFrame::maxBodySize) + 1, ~quint64(0)}) {
        QByteArray header;
        QDataStream out(&header, QIODevice::WriteOnly);
        out << count;
        PipeDevice device;
        // Just the 8 bytes of the count are fed, so the refusal has to come from the count alone,
        // before the length or any body arrives.
        device.feed(header);
        FileFrame::Reader reader;
        QByteArray json;
        QCOMPARE(reader.next(&device, &json), FileFrame::Reader::TooLarge);
    }
    // The limit itself is a frame to wait for.
    QByteArray header;
    QDataStream out(&header, QIODevice::WriteOnly);
    out << quint64(FileFrame::maxBodySize);
    PipeDevice device;
    device.feed(header);
    FileFrame::Reader reader;
    QByteArray json;
    QCOMPARE(reader.next(&device, &json), FileFrame::Reader::NeedMore);
    // The count has been read and accepted, so the reader already waits for the body although the
    // 32-bit length has not come either.
    QVERIFY(reader.waitingForBody());
}

void tst_fileserver::parseRequest_data()
{
    // For rows with answered false the remaining columns are fillers that parseRequest does not
    // compare.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("objId");
    QTest::addColumn<bool>("thumbnail");

    QTest::newRow("get") << QByteArray(R"({"code":"1","db":"d","objId":"5","rid":"6","fn":"f",)"
                                       R"("th":"1"})")
                         << true << 1 << 5 << true;
    // Code 1, a get, must say whether it wants the thumbnail, so the request is refused without
    // "th". Code 3 in the next row does without it.
    QTest::newRow("get without th")
        << QByteArray(R"({"code":"1","db":"d","objId":"5","rid":"6","fn":"f"})") << false << 0 << 0
        << false;
    QTest::newRow("store without th")
        << QByteArray(R"({"code":"3","db":"d","objId":"5","rid":"6","fn":"f"})") << true << 3 << 5
        << false;
    QTest::newRow("no fn") << QByteArray(R"({"code":"2","db":"d","objId":"5","rid":"6"})") << false
                           << 0 << 0 << false;
    QTest::newRow("no db") << QByteArray(R"({"code":"2","objId":"5","rid":"6","fn":"f"})") << false
                           << 0 << 0 << false;
    // The known codes are 1 for get, 2 for exist, 3 for store and 4 for delete.
    QTest::newRow("unknown code") << QByteArray(
                                         R"({"code":"5","db":"d","objId":"5","rid":"6","fn":"f"})")
                                  << false << 0 << 0 << false;
    // Numbers travel as JSON strings in this protocol. A real JSON number is not refused but
    // counts as 0, and the request is still answered.
    QTest::newRow("objId as a JSON number is object 0")
        << QByteArray(R"({"code":"2","db":"d","objId":5,"rid":"6","fn":"f"})") << true << 2 << 0
        << false;
    // Text that is no decimal number becomes 0 as well. The id ends up as a folder name, so "../5"
    // must never reach the path as text.
    QTest::newRow("objId not decimal is object 0")
        << QByteArray(R"({"code":"2","db":"d","objId":"../5","rid":"6","fn":"f"})") << true << 2
        << 0 << false;
    QTest::newRow("array") << QByteArray(R"(["code","db"])") << false << 0 << 0 << false;
    QTest::newRow("not JSON") << QByteArray("code=1") << false << 0 << 0 << false;
}

void tst_fileserver::parseRequest()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, answered);
    AttachedFiles::Request request;
    QCOMPARE(AttachedFiles::parseRequest(json, &request), answered);
    // A refused request fills in nothing that the test relies on, so the fields are compared for
    // accepted ones alone.
    if (answered) {
        QTEST(request.code, "code");
        QTEST(request.objId, "objId");
        QTEST(request.thumbnail, "thumbnail");
    }
}

void tst_fileserver::contentBoundCheckedBeforeDecoding()
{
    QByteArray decoded;
    // The limit counts decoded bytes: 8 Base64 characters make 6 bytes, which is exactly the limit
    // and still accepted.
    QVERIFY(AttachedFiles::decodeContent("QUJDREVG", &decoded, 6));
    QCOMPARE(decoded, QByteArray("ABCDEF"));
    // 12 characters with two of padding make 9 - 2 = 7 bytes, one too many. The output must also
    // be cleared, or the ABCDEF of the call before would pass for the refused content.
    QVERIFY(!AttachedFiles::decodeContent("QUJDREVGRw==", &decoded, 6));
    QVERIFY(decoded.isEmpty());
    QVERIFY(AttachedFiles::decodeContent(QString(), &decoded));
    QVERIFY(decoded.isEmpty());
    // The largest content, in Base64 and with room for the other keys, fits in one frame.
    QVERIFY(AttachedFiles::maxBase64Size(AttachedFiles::maxContentSize) + 1024 * 1024 <=
            qint64(FileFrame::maxBodySize));

    // Refused content is answered as a failed write and nothing is written.
    const QVariantMap answer =
        AttachedFiles::store(root + "/Shop/_files", 1, 2, "big.bin", QByteArray(), false,
                             AttachedFiles::Flavour::FileServer);
    QCOMPARE(answer.value("error").toString(), QString("-3"));
    QVERIFY(!QFileInfo::exists(recordDir(1, 2) + "/big.bin"));
}

void tst_fileserver::getWholeFile()
{
    // Planted straight on disk, so the test does not depend on the store request working.
    writeFile(recordDir(5, 7) + "/doc.txt", "attached text\n");
    FileServerClient client;
    connectClient(client);

    const QJsonObject answer =
        client.request(FileServerClient::getRequest("Shop", 5, 7, "doc.txt", false));
    QCOMPARE(answer.value("code").toString(), QString("1"));
    QCOMPARE(answer.value("objId").toString(), QString("5"));
    QCOMPARE(answer.value("rid").toString(), QString("7"));
    QCOMPARE(answer.value("fn").toString(), QString("doc.txt"));
    QVERIFY(!answer.contains("error"));
    QCOMPARE(content(answer), QByteArray("attached text\n"));
    // Compact JSON, every value a string.
    QVERIFY(!client.rawBodies.last().contains(' '));

    const QJsonObject missing =
        client.request(FileServerClient::getRequest("Shop", 5, 7, "nothing.txt", false));
    // The missing file still gets a full answer with its name, so the client can match it to the
    // request. It carries an error in place of "cont64".
    QCOMPARE(missing.value("error").toString(), QString("-1"));
    QCOMPARE(missing.value("fn").toString(), QString("nothing.txt"));
    QVERIFY(!missing.contains("cont64"));
    // Each request must have exactly one answer, and a second one would show up here.
    QVERIFY(client.noAnswerWithin(150));

    // A file too large for one answer is answered as unreadable (a sparse file: nothing read).
    QFile big(recordDir(5, 7) + "/big.bin");
    QVERIFY(big.open(QIODevice::WriteOnly));
    // One byte past the limit. Extending the file by resize spares the test from writing that much
    // data.
    QVERIFY(big.resize(AttachedFiles::maxContentSize + 1));
    big.close();
    const QJsonObject tooBig =
        client.request(FileServerClient::getRequest("Shop", 5, 7, "big.bin", false));
    // The client sees an empty content without an error, which is a different answer from the "-1"
    // for a missing file.
    QVERIFY(!tooBig.contains("error"));
    QCOMPARE(tooBig.value("cont64").toString(), QString(""));
}

void tst_fileserver::getThumbnail()
{
    writeFile(recordDir(3, 4) + "/photo.png", imageBytes(200, 100, "png"));
    writeFile(recordDir(3, 4) + "/notes.txt", "not an image");
    FileServerClient client;
    connectClient(client);

    // No thumbnail exists yet, so this request makes the server build one. It is saved beside the
    // picture under the same name with "~~" added, and the answer carries that name and not the
    // one asked for.
    const QJsonObject answer =
        client.request(FileServerClient::getRequest("Shop", 3, 4, "photo.png", true));
    QCOMPARE(answer.value("fn").toString(), QString("photo.png~~"));
    QVERIFY(!answer.contains("error"));
    const QString thumbPath = recordDir(3, 4) + "/photo.png~~";
    QVERIFY(QFileInfo::exists(thumbPath));
    QCOMPARE(content(answer), readFile(thumbPath));
    // The suffix "png~~" tells QImageReader nothing, so it recognises the format from the content.
    QImageReader reader(thumbPath);
    QCOMPARE(reader.format(), QByteArray("png"));
    // The longer side is brought to 94 pixels and the ratio kept: 200 x 100 times 0.47 gives 94 x
    // 47.
    QCOMPARE(reader.size(), QSize(94, 47));

    // A thumbnail that exists is served as it is.
    writeFile(thumbPath, "kept");
    QCOMPARE(content(client.request(FileServerClient::getRequest("Shop", 3, 4, "photo.png", true))),
             QByteArray("kept"));

    // The file is there but is no picture, hence "-2". The request after it names a missing file
    // and gets "-1", as a plain get would.
    QCOMPARE(client.request(FileServerClient::getRequest("Shop", 3, 4, "notes.txt", true))
                 .value("error")
                 .toString(),
             QString("-2"));
    QCOMPARE(client.request(FileServerClient::getRequest("Shop", 3, 4, "gone.png", true))
                 .value("error")
                 .toString(),
             QString("-1"));
}

void tst_fileserver::storeWritesFileAndThumbnail_data()
{
    QTest::addColumn<QString>("fn");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("thumbnail");
    // The upper-case suffix checks that the choice of files to get a thumbnail ignores case. At
    // 300 x 120 the picture is also large enough to need scaling.
    QTest::newRow("jpeg with upper-case suffix") << "a.JPG" << imageBytes(300, 120, "jpg") << true;
    // Already within 94 x 94, so it needs no scaling.
    QTest::newRow("small png copied as thumbnail") << "s.png" << imageBytes(40, 30, "png") << true;
    // These bytes are no valid picture, and the store must still succeed without an error. No
    // thumbnail is tried for this kind of file.
    QTest::newRow("gif gets no thumbnail") << "b.gif" << QByteArray("GIF89a....") << false;
    QTest::newRow("text") << "c.txt" << QByteArray("plain") << false;
    QTest::newRow("empty content") << "empty.bin" << QByteArray() << false;
}

void tst_fileserver::storeWritesFileAndThumbnail()
{
    QFETCH(QString, fn);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, thumbnail);
    FileServerClient client;
    connectClient(client);

    // No folder exists for this record, so the store has to make the whole path below the project.
    const QJsonObject answer =
        client.request(FileServerClient::storeRequest("Shop", 9, 12, fn, bytes));
    // A store is sent with code 3 but answered with code 1, the same as a get.
    QCOMPARE(answer.value("code").toString(), QString("1"));
    QCOMPARE(answer.value("fn").toString(), fn);
    QCOMPARE(answer.value("objId").toString(), QString("9"));
    QCOMPARE(answer.value("rid").toString(), QString("12"));
    QVERIFY2(!answer.contains("error"), qPrintable(answer.value("error").toString()));
    QCOMPARE(readFile(recordDir(9, 12) + "/" + fn), bytes);
    const QString thumb = recordDir(9, 12) + "/" + fn + "~~";
    QCOMPARE(QFileInfo::exists(thumb), thumbnail);
    if (thumbnail) {
        const QSize size = QImageReader(thumb).size();
        // An invalid size is -1 x -1 in Qt and would pass the limit below, so it has to be ruled
        // out first.
        QVERIFY(size.isValid());
        QVERIFY(qMax(size.width(), size.height()) <= 94);
    }
}

void tst_fileserver::storeReplacesContentAndThumbnail()
{
    FileServerClient client;
    connectClient(client);
    const QString dir = recordDir(1, 1);

    // The second store is much shorter, 5 bytes after 500. If the old file were overwritten in
    // place without being cut, a tail of L would remain.
    client.request(FileServerClient::storeRequest("Shop", 1, 1, "t.txt", QByteArray(500, 'L')));
    QVERIFY(!client.request(FileServerClient::storeRequest("Shop", 1, 1, "t.txt", "short"))
                 .contains("error"));
    QCOMPARE(readFile(dir + "/t.txt"), QByteArray("short"));

    // A new picture under the same name gets its own thumbnail, not the old one.
    client.request(
        FileServerClient::storeRequest("Shop", 1, 1, "p.png", imageBytes(200, 100, "png")));
    // This first thumbnail must exist for the next store to prove anything. getThumbnail shows
    // that an existing one is served as it is, so a store has to replace it itself.
    QCOMPARE(QImageReader(dir + "/p.png~~").size(), QSize(94, 47));
    const QJsonObject again = client.request(
        FileServerClient::storeRequest("Shop", 1, 1, "p.png", imageBytes(50, 20, "png")));
    QVERIFY2(!again.contains("error"), qPrintable(again.value("error").toString()));
    // A picture smaller than 94 pixels keeps its size and is not blown up.
    QCOMPARE(QImageReader(dir + "/p.png~~").size(), QSize(50, 20));
}

// A small file declaring 30000 x 30000 pixels is stored as it is, but never decoded: the store
// and a later thumbnail request answer "-2" at once.
void tst_fileserver::hugePictureStoredWithoutThumbnail()
{
    // At 4 bytes for each pixel, decoding this picture would take 30000 x 30000 x 4 bytes, about
    // 3.6 GB.
    const QByteArray bomb = hugePng(30000, 30000);
    FileServerClient client;
    connectClient(client);

    const QJsonObject stored =
        client.request(FileServerClient::storeRequest("Shop", 2, 3, "bomb.png", bomb));
    QCOMPARE(stored.value("code").toString(), QString("1"));
    // On a store "-2" concerns the thumbnail alone. The file itself has been written, as the next
    // check shows, so a client must not read it as a failed store.
    QCOMPARE(stored.value("error").toString(), QString("-2"));
    QCOMPARE(readFile(recordDir(2, 3) + "/bomb.png"), bomb);
    QVERIFY(!QFileInfo::exists(recordDir(2, 3) + "/bomb.png~~"));

    const QJsonObject thumb =
        client.request(FileServerClient::getRequest("Shop", 2, 3, "bomb.png", true));
    QCOMPARE(thumb.value("error").toString(), QString("-2"));
    QVERIFY(!QFileInfo::exists(recordDir(2, 3) + "/bomb.png~~"));
    // The missing thumbnail must not stop the file from being served whole.
    QCOMPARE(content(client.request(FileServerClient::getRequest("Shop", 2, 3, "bomb.png", false))),
             bomb);
}

// On a full file system a store answers "-3", leaves no new or temporary file and keeps the
// old content of a file it was to replace; with room again the same store succeeds.
void tst_fileserver::storesOnFullDisk()
{
    const QString files = root + "/Shop/_files";
    // Mounted over the "_files" folder before the first store, so that everything the server
    // writes for Shop lands on it.
    SmallTmpfs disk(files, 64);
    if (!disk.mounted())
        QSKIP(qPrintable("no small file system to fill: " + disk.error()));
    FileServerClient client;
    connectClient(client);
    const QByteArray old("old content");
    // Stored while there is room. It gives the replacement below something to lose and also makes
    // the record folder, so the later failures come from writing and not from making folders.
    QVERIFY(!client.request(FileServerClient::storeRequest("Shop", 1, 2, "keep.txt", old))
                 .contains("error"));
    QVERIFY(disk.fill());

    const QByteArray bytes(3000, 'n');
    // Three cases: a new file, the replacement of an existing one, and a picture. For the picture
    // the answer must be "-3" and not "-2", since the file itself could not be written.
    for (const QString fn : {"new.txt", "keep.txt", "pic.png"}) {
        const QByteArray content = fn == "pic.png" ? imageBytes(300, 200, "png") : bytes;
        const QJsonObject answer =
            client.request(FileServerClient::storeRequest("Shop", 1, 2, fn, content));
        QCOMPARE(answer.value("code").toString(), QString("1"));
        QCOMPARE(answer.value("error").toString(), QString("-3"));
    }
    QCOMPARE(readFile(recordDir(1, 2) + "/keep.txt"), old);
    // Hidden entries are listed too, so a leftover temporary file with a leading dot would be
    // found, as would a thumbnail for pic.png.
    QCOMPARE(
        QDir(recordDir(1, 2)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{"keep.txt"});

    // Deletes the file that takes up the space, which makes room for the last store.
    QVERIFY(QFile::remove(files + "/filler"));
    QVERIFY(!client.request(FileServerClient::storeRequest("Shop", 1, 2, "keep.txt", bytes))
                 .contains("error"));
    QCOMPARE(readFile(recordDir(1, 2) + "/keep.txt"), bytes);
}

void tst_fileserver::whichExist()
{
    // Names in an exist request are looked up from the project's "_files" folder, not from the
    // folder of the record. So x.png and sub/y.txt can be found, while deep.txt lies in 8/9 and is
    // missed under its bare name.
    writeFile(root + "/Shop/_files/x.png", "x");
    writeFile(root + "/Shop/_files/sub/y.txt", "y");
    writeFile(root + "/Shop/_files/8/9/deep.txt", "d");
    // From Shop/_files the path ../../Other/_files/z.txt leads exactly here. The file has to
    // exist, or leaving it out of the answer would prove nothing.
    writeFile(root + "/Other/_files/z.txt", "z");
    FileServerClient client;
    connectClient(client);

    // The names are joined by colons. The empty one, the missing y.png, the climbing path and the
    // absolute path must all be dropped in silence.
    const QJsonObject answer = client.request(FileServerClient::existRequest(
        "Shop", 8, 9, "x.png::y.png:sub/y.txt:deep.txt:../../Other/_files/z.txt:/etc/hostname"));
    QCOMPARE(answer.value("code").toString(), QString("2"));
    QCOMPARE(answer.value("objId").toString(), QString("8"));
    QCOMPARE(answer.value("rid").toString(), QString("9"));
    // The names found keep the order of the request and are joined by colons again.
    QCOMPARE(answer.value("exist").toString(), QString("x.png:sub/y.txt"));
    QVERIFY(!answer.contains("fn"));

    QCOMPARE(client.request(FileServerClient::existRequest("Shop", 8, 9, "none"))
                 .value("exist")
                 .toString(),
             QString(""));
}

void tst_fileserver::deleteAnswers()
{
    FileServerClient client;
    connectClient(client);

    // No record folder: nothing is created.
    const QJsonObject noFolder =
        client.request(FileServerClient::deleteRequest("Shop", 40, 41, "a.txt"));
    QCOMPARE(noFolder.value("code").toString(), QString("4"));
    QCOMPARE(noFolder.value("fn").toString(), QString("a.txt"));
    QCOMPARE(noFolder.value("error").toString(), QString("-1"));
    QVERIFY(!noFolder.contains("result"));
    QVERIFY(!QFileInfo::exists(root + "/Shop/_files/40"));

    // A file without a thumbnail: removed, with the system's text for the missing thumbnail.
    writeFile(recordDir(2, 3) + "/plain.txt", "p");
    const QJsonObject plain =
        client.request(FileServerClient::deleteRequest("Shop", 2, 3, "plain.txt"));
    // The result tells whether the file went. An error text can stand next to "OK", so a client
    // that looked at the error alone would misread this answer.
    QCOMPARE(plain.value("result").toString(), QString("OK"));
    QVERIFY(!plain.value("error").toString().isEmpty());
    QVERIFY(!QFileInfo::exists(recordDir(2, 3) + "/plain.txt"));

    // A read-only file and its thumbnail: both removed, no error.
    writeFile(recordDir(2, 3) + "/ro.png", "r");
    writeFile(recordDir(2, 3) + "/ro.png~~", "t");
    // On some systems a read-only file cannot be deleted until its permissions are changed, and
    // the server has to cope with that.
    QFile::setPermissions(recordDir(2, 3) + "/ro.png", QFileDevice::ReadOwner);
    const QJsonObject both =
        client.request(FileServerClient::deleteRequest("Shop", 2, 3, "ro.png"));
    QCOMPARE(both.value("result").toString(), QString("OK"));
    QVERIFY(!both.contains("error"));
    QVERIFY(!QFileInfo::exists(recordDir(2, 3) + "/ro.png"));
    QVERIFY(!QFileInfo::exists(recordDir(2, 3) + "/ro.png~~"));

    // Neither exists: both failures reported, nothing removed.
    const QJsonObject none =
        client.request(FileServerClient::deleteRequest("Shop", 2, 3, "ro.png"));
    QVERIFY(!none.contains("result"));
    // The text for the file and the text for the thumbnail are joined by a comma and a space.
    QVERIFY(none.value("error").toString().contains(", "));
}

void tst_fileserver::storeAndDeleteAreLogged()
{
    FileServerClient client;
    connectClient(client);
    client.request(FileServerClient::storeRequest("Shop", 6, 1, "log.txt", "x"));
    client.request(FileServerClient::deleteRequest("Shop", 6, 1, "log.txt"));
    // Refused because of the project name. The line break in the file name would split the log
    // entry in two if it were written as it is.
    client.request(FileServerClient::storeRequest("..", 6, 1, "evil\r\nline", "x"));

    // Read straight after the last answer, so the test needs each entry to be on disk by the time
    // its answer arrives.
    const QString log = QString::fromUtf8(readFile(tmp->path() + "/FileServer.log"));
    const QStringList lines = log.split("\r\n", Qt::SkipEmptyParts);
    // Checked before the lines are indexed. An unescaped line break would give four lines here
    // instead of three.
    QCOMPARE(lines.size(), 3);
    // Searched for and not compared whole, because the line also holds the client's port, which
    // changes from run to run.
    QVERIFY2(lines[0].contains("Store Shop 6/1/log.txt from 127.0.0.1:"), qPrintable(lines[0]));
    QVERIFY(lines[0].endsWith(": OK"));
    QVERIFY2(lines[1].contains("Delete Shop 6/1/log.txt from 127.0.0.1:"), qPrintable(lines[1]));
    // A refused store is logged too, on one line.
    QVERIFY2(lines[2].contains("Store .. 6/1/evil??line from 127.0.0.1:"), qPrintable(lines[2]));
    QVERIFY(lines[2].endsWith(": -3"));
}

void tst_fileserver::refusedNames_data()
{
    QTest::addColumn<QString>("db");
    QTest::addColumn<QString>("fn");
    QTest::newRow("db ..") << ".."
                           << "f.txt";
    // A dot stands for the projects folder itself, as an empty name would. If it were let through,
    // a store would make root/_files, which the test checks for at the end.
    QTest::newRow("db .") << "."
                          << "f.txt";
    // Starts with the name of a served project but resolves to one that is not served.
    QTest::newRow("db with slash") << "Shop/../Other"
                                   << "f.txt";
    QTest::newRow("db with backslash") << "Shop\\x"
                                       << "f.txt";
    QTest::newRow("db empty") << ""
                              << "f.txt";
    // The folder exists and holds a file, so the refusal can come only from the list of served
    // projects.
    QTest::newRow("db not served") << "Other"
                                   << "f.txt";
    QTest::newRow("db served without folder") << "Gone"
                                              << "f.txt";
    QTest::newRow("fn ..") << "Shop"
                           << "..";
    QTest::newRow("fn climbing") << "Shop"
                                 << "../../../Other/f.txt";
    QTest::newRow("fn with backslash") << "Shop"
                                       << "..\\f.txt";
    QTest::newRow("fn empty") << "Shop"
                              << "";
}

void tst_fileserver::refusedNames()
{
    QFETCH(QString, db);
    QFETCH(QString, fn);
    // Served without a folder on disk, for the row named after it. The server must not make the
    // project folder itself.
    thread->setProjectServed("Gone", true);
    writeFile(root + "/Other/_files/f.txt", "other project");
    FileServerClient client;
    connectClient(client);

    QCOMPARE(
        client.request(FileServerClient::getRequest(db, 1, 2, fn, false)).value("error").toString(),
        QString("-1"));
    QCOMPARE(
        client.request(FileServerClient::getRequest(db, 1, 2, fn, true)).value("error").toString(),
        QString("-1"));
    // A refused name gives a store the same answer as a failed write.
    QCOMPARE(
        client.request(FileServerClient::storeRequest(db, 1, 2, fn, "x")).value("error").toString(),
        QString("-3"));
    QCOMPARE(
        client.request(FileServerClient::deleteRequest(db, 0, 0, fn)).value("error").toString(),
        QString("-1"));
    // An exist request has no error for a refusal, so a refused project looks like one in which
    // nothing was found. In the rows for Shop, f.txt is simply not there.
    QCOMPARE(client.request(FileServerClient::existRequest(db, 1, 2, "f.txt:" + fn))
                 .value("exist")
                 .toString(),
             QString(""));

    // Nothing was made or touched anywhere: not under the projects folder itself, not in the
    // other project, not a folder for the missing project.
    QVERIFY(!QFileInfo::exists(root + "/_files"));
    QVERIFY(!QFileInfo::exists(root + "/Gone"));
    QVERIFY(!QFileInfo::exists(root + "/Shop/_files/1"));
    QVERIFY(!QFileInfo::exists(root + "/Other/_files/1"));
    QCOMPARE(readFile(root + "/Other/_files/f.txt"), QByteArray("other project"));
    QVERIFY(!QFileInfo::exists(tmp->path() + "/f.txt"));
}

void tst_fileserver::onlyServedProjectsAreAnswered()
{
    writeFile(root + "/Other/_files/1/1/o.txt", "o");
    FileServerClient client;
    connectClient(client);
    const QJsonObject get = FileServerClient::getRequest("Other", 1, 1, "o.txt", false);

    // The file is present, so "-1" here is due to the project not being served.
    QCOMPARE(client.request(get).value("error").toString(), QString("-1"));
    // Called from the test's thread while the server runs in its own. It must count from the next
    // request on, even on a connection that is already open.
    thread->setProjectServed("Other", true);
    // Shop was added first, so the list comes back sorted and not in the order of adding.
    QCOMPARE(thread->servedProjects(), (QStringList{"Other", "Shop"}));
    QCOMPARE(content(client.request(get)), QByteArray("o"));
    thread->setProjectServed("Other", false);
    QCOMPARE(client.request(get).value("error").toString(), QString("-1"));
}

// Reads and look-ups of missing files make no folder: a thousand of them leave the project
// folder as empty as it was; the first store makes the record's folders.
void tst_fileserver::readsCreateNothing()
{
    FileServerClient client;
    connectClient(client);
    QByteArray frames;
    for (int i = 0; i < 1000; ++i) {
        const QJsonObject request =
            i % 4 == 3 ? FileServerClient::existRequest("Shop", i, i + 1, "a.txt:1/2/b.txt")
                       : FileServerClient::getRequest("Shop", i, i + 1, "none.txt", i % 2 == 1);
        frames += FileServerClient::frame(request);
    }
    client.sendRaw(frames);
    // All requests are sent before any answer is read, so this also checks that the server keeps
    // up with a full queue.
    const QList<QJsonObject> answers = client.takeAnswers(1000, 20000);
    QCOMPARE(answers.size(), 1000);
    for (int i = 0; i < 1000; ++i) {
        // The answers carry no number of their own in this test, so the match by index relies on
        // the server answering in the order of the requests.
        if (i % 4 == 3)
            QCOMPARE(answers[i].value("exist").toString(), QString(""));
        else
            QCOMPARE(answers[i].value("error").toString(), QString("-1"));
    }
    // The folder must be quite empty, without even "_files" or a hidden file.
    QCOMPARE(QDir(root + "/Shop").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());

    QVERIFY(!client.request(FileServerClient::storeRequest("Shop", 4, 5, "made.txt", "m"))
                 .contains("error"));
    QCOMPARE(readFile(recordDir(4, 5) + "/made.txt"), QByteArray("m"));
}

void tst_fileserver::frameSplitAtEveryBytePosition()
{
    writeFile(recordDir(1, 1) + "/s.txt", "split");
    FileServerClient client;
    connectClient(client);
    const QByteArray frame =
        FileServerClient::frame(FileServerClient::getRequest("Shop", 1, 1, "s.txt", false));

    // Runs from 1 to one short of the size, so both pieces hold at least one byte. The same
    // connection is used for all splits, so a reader that kept old state after a frame would spoil
    // the next round.
    for (int split = 1; split < frame.size(); ++split) {
        client.sendRaw(frame.left(split));
        // An answer now would mean that the server acted on part of a frame. The short wait also
        // helps the two pieces to arrive apart.
        QVERIFY2(client.noAnswerWithin(1), qPrintable(QString::number(split)));
        client.sendRaw(frame.mid(split));
        const QList<QJsonObject> answers = client.takeAnswers(1);
        QCOMPARE(answers.size(), 1);
        QCOMPARE(content(answers.first()), QByteArray("split"));
    }
    QVERIFY(client.noAnswerWithin(100));
}

void tst_fileserver::severalFramesInOneWrite()
{
    FileServerClient client;
    connectClient(client);
    // The same file is read, stored and read again in a single write. The answers come out right
    // only if the server handles the frames strictly one after the other.
    client.sendRaw(
        FileServerClient::frame(FileServerClient::getRequest("Shop", 1, 5, "m.txt", false)) +
        FileServerClient::frame(FileServerClient::storeRequest("Shop", 1, 5, "m.txt", "made")) +
        FileServerClient::frame(FileServerClient::getRequest("Shop", 1, 5, "m.txt", false)));
    const QList<QJsonObject> answers = client.takeAnswers(3);
    QCOMPARE(answers.size(), 3);
    QCOMPARE(answers[0].value("error").toString(), QString("-1"));
    QCOMPARE(answers[1].value("code").toString(), QString("1"));
    QVERIFY(!answers[1].contains("error"));
    QCOMPARE(content(answers[2]), QByteArray("made"));
    QVERIFY(client.noAnswerWithin(100));
}

void tst_fileserver::badRequestsGetNoAnswer()
{
    FileServerClient client;
    connectClient(client);

    QByteArray disagreeing;
    QDataStream out(&disagreeing, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);
    // The body holds 8 bytes but the length says 3. Skipping just 3 would leave 5 bytes to be
    // taken for the next header.
    out << quint64(8) << quint32(3);
    disagreeing += "{}{}{}{}";

    // Five bad frames come first: no JSON, a get without "th", an unknown code, lengths that
    // disagree and an empty body. The valid request at the end shows that the stream stayed in
    // step.
    client.sendRaw(FileServerClient::frame(QByteArray("not json")) +
                   FileServerClient::frame(QByteArray(R"({"code":"1","db":"Shop","objId":"1",)"
                                                      R"("rid":"1","fn":"x"})")) +
                   FileServerClient::frame(QByteArray(R"({"code":"9","db":"Shop","objId":"1",)"
                                                      R"("rid":"1","fn":"x"})")) +
                   disagreeing + FileServerClient::frame(QByteArray()) +
                   FileServerClient::frame(FileServerClient::existRequest("Shop", 1, 1, "q")));
    const QList<QJsonObject> answers = client.takeAnswers(1);
    QCOMPARE(answers.size(), 1);
    // The first answer to arrive belongs to the last frame, which proves that none of the five
    // before it was answered.
    QCOMPARE(answers.first().value("code").toString(), QString("2"));
    QVERIFY(client.noAnswerWithin(150));
    // Bad requests are dropped but do not cost the client its connection, unlike the oversized
    // frame in the next test.
    QVERIFY(client.isConnected());
}

void tst_fileserver::oversizedFrameClosesConnection()
{
    FileServerClient client;
    connectClient(client);
    QByteArray header;
    QDataStream out(&header, QIODevice::WriteOnly);
    // Both numbers agree, so the size is the sole reason to refuse the frame.
    out << quint64(FileFrame::maxBodySize + 1) << quint32(FileFrame::maxBodySize + 1);
    client.sendRaw(header + QByteArray(64, 'x'));
    QVERIFY(client.waitForDisconnected());

    // Other connections go on.
    FileServerClient other;
    connectClient(other);
    QCOMPARE(
        other.request(FileServerClient::existRequest("Shop", 1, 1, "q")).value("code").toString(),
        QString("2"));
}

// Eight connections each announce a frame of 63 MiB, send 60 MiB of it and hold: the server
// keeps what fits in its bound and closes the rest; closing the held ones frees everything.
void tst_fileserver::bufferedBytesAreBounded()
{
    QVERIFY(thread->waitForListening(5000));
    const quint64 announced = 63 * 1024 * 1024;
    QByteArray header;
    QDataStream out(&header, QIODevice::WriteOnly);
    // The count takes 8 bytes and the length 4. The reader takes the count off first, so what
    // stays buffered for a connection is the 4 bytes of the length plus the body, hence the "+ 4"
    // in the checks below.
    out << quint64(announced) << quint32(announced);
    // Three MiB short of what is announced, so that no frame is ever completed and its bytes stay
    // in the buffer.
    const QByteArray body(60 * 1024 * 1024, 'x');

    std::vector<std::unique_ptr<FileServerClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<FileServerClient>());
        connectClient(*clients.back());
        clients.back()->queueRaw(header);
        clients.back()->queueRaw(body);
    }
    // Counts the clients in the vector that are still connected. The separate client further down
    // is not among them.
    const auto held = [&] {
        return int(std::count_if(clients.begin(), clients.end(),
                                 [](const auto &c) { return c->isConnected(); }));
    };
    // Four frames of 63 MiB fit in 256 MiB, a fifth does not; the held ones are read whole.
    QTRY_VERIFY_WITH_TIMEOUT(held() == 4 && thread->bufferedBytes() == 4 * (body.size() + 4),
                             60000);
    // The peak also catches a moment in which the bound was passed and then met again, which the
    // current value would miss.
    QVERIFY(thread->peakBufferedBytes() <= FileServer::maxBufferedBytes);

    // The server still answers others meanwhile.
    FileServerClient other;
    // The four held frames take up 4 x 63 = 252 MiB of the bound, which leaves room for a small
    // request.
    connectClient(other);
    QCOMPARE(
        other.request(FileServerClient::existRequest("Shop", 1, 1, "q")).value("code").toString(),
        QString("2"));

    // Closed connections give their bytes back: four new frames of 63 MiB are taken again.
    clients.clear();
    // The server notices closed connections in its own thread, so the count falls to zero with
    // some delay. Going on before that could get the new frames refused.
    QTRY_COMPARE_WITH_TIMEOUT(thread->bufferedBytes(), qint64(0), 10000);
    const QByteArray part(1024 * 1024, 'y');
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<FileServerClient>());
        connectClient(*clients.back());
        // The full 63 MiB are announced again although just 1 MiB follows. All four can stay only
        // if the space taken by the first round was really given back.
        clients.back()->queueRaw(header + part);
    }
    QTRY_VERIFY_WITH_TIMEOUT(thread->bufferedBytes() == 4 * (part.size() + 4), 10000);
    QCOMPARE(held(), 4);
    QVERIFY(thread->peakBufferedBytes() <= FileServer::maxBufferedBytes);
}

// Every accepted connection sends with the low-delay option: an answer leaves as it is written.
void tst_fileserver::everyConnectionSendsWithoutDelay()
{
    // A server of its own in the test's thread, so that its sockets can be reached as child
    // objects. The function passed in accepts all project names.
    FileServer server(root, [](const QString &) { return true; });
    // Without a port number the system picks a free one, which serverPort reports.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<FileServerClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<FileServerClient>());
        QVERIFY(clients.back()->connectTo(server.serverPort()));
    }
    // The server accepts connections in this thread's event loop, so the test must keep that loop
    // running, as QTRY_COMPARE does, until all three sockets exist.
    QTRY_COMPARE(server.findChildren<QTcpSocket *>().size(), 3);
    for (const QTcpSocket *connection : server.findChildren<QTcpSocket *>())
        QVERIFY(sendsWithoutDelay(connection->socketDescriptor()));
}

// Runs with a plain QCoreApplication. QImage works without a display, so the tests can run on a
// machine that has none. The include below it brings in the code that moc generates, which a
// Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(tst_fileserver)
#include "tst_fileserver.moc"
