// The cloud folder chooser against real WebDAV servers (Apache httpd with mod_dav and lighttpd
// with mod_webdav on 127.0.0.1) and, for answers a real server does not give on demand, a
// scripted responder.

#include "core/paths.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "resources/resources.h"
#include "tests/support/davpeer.h"
#include "tests/support/modalboxes.h"
#include "tests/support/peerprocess.h"
#include "tests/support/scriptedhttp.h"
#include "ui/listdelegate.h"
#include "ui/modalyandexdirslist.h"

#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {

// Builds a WebDAV listing that holds nothing but an href for each entry, so a folder can be told
// from a file only by the slash at its end. The hrefs go in as given: a caller writes them already
// percent-encoded and free of XML special characters. Prefix and namespace can be changed
// separately to try a parser that looks at the wrong one.
QByteArray multistatus(const QStringList &hrefs, const QByteArray &prefix = "d",
                       const QByteArray &ns = "DAV:")
{
    QByteArray body =
        "<?xml version=\"1.0\"?><" + prefix + ":multistatus xmlns:" + prefix + "=\"" + ns + "\">";
    for (const QString &h : hrefs)
        body += "<" + prefix + ":response><" + prefix + ":href>" + h.toUtf8() + "</" + prefix +
                ":href></" + prefix + ":response>";
    return body + "</" + prefix + ":multistatus>";
}

// Wraps a listing into a complete HTTP answer with status 207, ready for a script.
QByteArray listing(const QStringList &hrefs)
{
    return ScriptedHttp::answer(207, "Multi-Status", multistatus(hrefs));
}

// Returns the entries in the order displayed, ".." included, so a test can check both order and
// content.
QStringList shown(modalYandexDirsList *d)
{
    QStringList out;
    auto *list = d->findChild<QListWidget *>(QStringLiteral("listWidget"));
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

} // namespace

class tst_ModalYandexDirsList : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    std::unique_ptr<QTemporaryDir> program;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<Translator> translator;
    // Both arrays are indexed by the number of the server. An entry has either a running peer or a
    // reason for skipping, and the reason has to be looked at first.
    std::unique_ptr<DavPeer> dav[2];
    QString davSkip[2];
    QWidget main;

    // Adds one row for each known server, so that a test using it runs once against each. Rows are
    // added for servers that are not installed too; the test then skips with the reason.
    static void addServerColumn()
    {
        QTest::addColumn<int>("server");
        for (const DavPeer::Server server : DavPeer::servers)
            QTest::newRow(DavPeer::name(server).toUtf8().constData()) << int(server);
    }
    // Opens the chooser on a real server's account (null when that server is not installed).
    modalYandexDirsList *openReal(int server = int(DavPeer::Server::Apache),
                                  const QString &password = QString())
    {
        // Checked before the peer is dereferenced, as there may be none for this server.
        if (!davSkip[server].isEmpty())
            return nullptr;
        DavPeer &peer = *dav[server];
        Settings::setValue(QStringLiteral("davUrl"), peer.baseUrl());
        // An empty password argument stands for the account's own, so a login with an empty
        // password cannot be tried through this helper.
        auto *d = new modalYandexDirsList(&main, peer.user(),
                                          password.isEmpty() ? peer.password() : password);
        d->show();
        return d;
    }
    modalYandexDirsList *openScripted(ScriptedHttp &peer)
    {
        // The address goes in before the chooser is made, because the chooser asks for its first
        // listing without further prompting.
        Settings::setValue(QStringLiteral("davUrl"), peer.baseUrl());
        auto *d = new modalYandexDirsList(&main, QStringLiteral("u"), QStringLiteral("p"));
        d->show();
        return d;
    }
    // Waits up to 10 seconds for the listing in progress and tells whether it ended. qWait() keeps
    // the event loop running; a plain sleep would hold up the very reply it waits for. With no
    // listing under way it returns true at once, so it has to be called after the action that
    // starts one.
    static bool waitIdle(modalYandexDirsList *d)
    {
        QDeadlineTimer deadline(10000);
        while (d->isListing() && !deadline.hasExpired())
            QTest::qWait(10);
        return !d->isListing();
    }
    static QListWidgetItem *item(modalYandexDirsList *d, const QString &text)
    {
        auto *list = d->findChild<QListWidget *>(QStringLiteral("listWidget"));
        // Matches the whole text, so "Docs" does not find a longer name. Gives null when there is
        // no such entry.
        const QList<QListWidgetItem *> found = list->findItems(text, Qt::MatchExactly);
        return found.value(0);
    }
    // Enters a folder as a user would. Returns false when the entry is not shown, so the caller's
    // QVERIFY reports a missing folder and nothing crashes.
    static bool doubleClick(modalYandexDirsList *d, const QString &text)
    {
        QListWidgetItem *it = item(d, text);
        if (!it)
            return false;
        QListWidget *list = it->listWidget();
        // visualItemRect() is in viewport coordinates, which is why the clicks go to the viewport
        // and not to the list widget.
        const QPoint at = list->visualItemRect(it).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        return true;
    }
    // Select with the given entry selected (none: empty), and the path sent.
    static QString select(modalYandexDirsList *d, const QString &selected)
    {
        auto *list = d->findChild<QListWidget *>(QStringLiteral("listWidget"));
        // Walking through folders can leave an entry selected, and a selection changes the path
        // that is sent.
        list->clearSelection();
        if (!selected.isEmpty())
            item(d, selected)->setSelected(true);
        // Spy and guard are set up before the click, since the dialog goes away because of it.
        QSignalSpy spy(d, &modalYandexDirsList::SelectDir);
        QPointer<modalYandexDirsList> guard(d);
        QTest::mouseClick(d->findChild<QToolButton *>(QStringLiteral("ctrl_Ok")), Qt::LeftButton);
        // Failures come back as texts in angle brackets that match no expected path, so the
        // caller's comparison prints what went wrong.
        if (spy.size() != 1)
            return QStringLiteral("<no SelectDir>");
        // The chooser deletes itself after the choice, and the guard turns null when it has.
        // Running the event loop lets a deferred deletion happen. A caller must not use d after
        // this, so tests that end with select() do not close the dialog.
        QDeadlineTimer deadline(5000);
        while (!guard.isNull() && !deadline.hasExpired())
            QTest::qWait(10);
        if (!guard.isNull())
            return QStringLiteral("<still open>");
        // The spy keeps copies of the arguments, so the path can be read with its sender gone.
        return spy.first().first().toString();
    }

private slots:
    void initTestCase()
    {
        zidoInitResources();
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        uf = std::make_unique<usefulFunctions>();
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        main.setGeometry(100, 50, 1000, 700);
        // A server that is not installed only leaves a reason in davSkip. A text returned here
        // means that starting failed, and that fails the run.
        const QString failed = startDavPeers(dav, davSkip);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    // Gives each test a settings folder of its own, so the davUrl stored by one does not reach the
    // next.
    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        Paths::setProgramDir(program->path());
    }

    void cleanup() { Paths::setProgramDir(QString()); }

    void rootAndWalking_data() { addServerColumn(); }
    void rootAndWalking()
    {
        QFETCH(int, server);
        ModalBoxes boxes; // an error box would otherwise wait for a click
        auto *d = openReal(server);
        if (!d)
            QSKIP(qPrintable(davSkip[server]));
        QCOMPARE(d->windowTitle(), QStringLiteral("Work folder"));
        // The first listing is under way as soon as the chooser is open, and its result comes
        // later through the event loop.
        QVERIFY(d->isListing());
        QVERIFY(waitIdle(d));
        QCOMPARE(boxes.seen, QStringList());
        QVERIFY(d->atRoot());
        // Servers list a folder in an order of their own, so the names are sorted before
        // comparing.
        QStringList root = shown(d);
        root.sort();
        // Names with blanks, "%", "#" and Cyrillic letters come decoded; the file is left out.
        QCOMPARE(root, QStringList({"Deep", "Docs", "Notes #1", "Sale 50%", "x%41y", "Мои файлы"}));

        QVERIFY(doubleClick(d, QStringLiteral("Docs")));
        QVERIFY(waitIdle(d));
        QCOMPARE(d->folderStack(), QStringList{"Docs"});
        QStringList docs = shown(d);
        // The place of ".." is checked before sorting, as it has to come first whatever order the
        // server uses.
        QCOMPARE(docs.value(0), QStringLiteral(".."));
        docs.sort();
        QCOMPARE(docs, QStringList({"..", "Sub dir", "Мои файлы"}));

        QVERIFY(doubleClick(d, QStringLiteral("..")));
        QVERIFY(waitIdle(d));
        QVERIFY(d->atRoot());
        QStringList again = shown(d);
        again.sort();
        // Going up shows the same root as at the start.
        QCOMPARE(again, root);

        // A "%" in a name is a "%": the folder is found, not "xAy".
        QVERIFY(doubleClick(d, QStringLiteral("x%41y")));
        QVERIFY(waitIdle(d));
        // The stack keeps names decoded. To reach this folder the request has to carry "x%2541y";
        // sent as it stands, "%41" would be decoded by the server to "A".
        QCOMPARE(d->folderStack(), QStringList{"x%41y"});
        QCOMPARE(shown(d), QStringList{".."});

        // Down a deep path and back up one level.
        QVERIFY(doubleClick(d, QStringLiteral("..")));
        QVERIFY(waitIdle(d));
        // Each level has to be listed before the next double click, because the next name is
        // looked up in the list shown. The names mix Cyrillic letters, "#" and "%", so each step
        // down adds one more part to encode.
        for (const QString &folder : {QStringLiteral("Deep"), QStringLiteral("Уровень 2"),
                                      QStringLiteral("3 #"), QStringLiteral("4 50%")}) {
            QVERIFY2(doubleClick(d, folder), qPrintable(folder));
            QVERIFY(waitIdle(d));
        }
        QCOMPARE(d->folderStack(), QStringList({"Deep", "Уровень 2", "3 #", "4 50%"}));
        QCOMPARE(shown(d), QStringList({"..", "5"}));
        QVERIFY(doubleClick(d, QStringLiteral("..")));
        QVERIFY(waitIdle(d));
        // One level up from four deep is the third level, where "4 50%" is an entry again. The
        // path is shortened by one name and not reset to the root.
        QCOMPARE(shown(d), QStringList({"..", "4 50%"}));
        QCOMPARE(boxes.seen, QStringList());
        d->close();
    }

    // With nothing selected the path is the current folder with a slash at its end, "Docs/"; a
    // selected folder is appended without one, "Docs/Мои файлы". Selecting ".." drops the last
    // name: from Docs/Sub dir it gives "Docs/", and from Docs the root, which is the empty text.
    void selectedPath_data()
    {
        QTest::addColumn<QStringList>("walk");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("path");
        QTest::newRow("root, nothing selected") << QStringList() << ""
                                                << "";
        QTest::newRow("root, a folder selected") << QStringList() << "Docs"
                                                 << "Docs";
        QTest::newRow("level 1, nothing selected") << QStringList{"Docs"} << ""
                                                   << "Docs/";
        QTest::newRow("level 1, a folder selected") << QStringList{"Docs"} << "Мои файлы"
                                                    << "Docs/Мои файлы";
        QTest::newRow("level 1, .. is the root") << QStringList{"Docs"} << ".."
                                                 << "";
        QTest::newRow("level 2, .. is the parent") << QStringList{"Docs", "Sub dir"} << ".."
                                                   << "Docs/";
    }
    void selectedPath()
    {
        QFETCH(QStringList, walk);
        QFETCH(QString, selected);
        QFETCH(QString, path);
        auto *d = openReal();
        if (!d)
            QSKIP(qPrintable(davSkip[int(DavPeer::Server::Apache)]));
        QVERIFY(waitIdle(d));
        // qAsConst keeps the range loop from detaching the shared list.
        for (const QString &folder : qAsConst(walk)) {
            QVERIFY(doubleClick(d, folder));
            QVERIFY(waitIdle(d));
        }
        // Makes sure that the walk arrived, so a wrong path below is the fault of the choice and
        // not of the way there.
        QCOMPARE(d->folderStack(), walk);
        QCOMPARE(select(d, selected), path);
    }

    void wrongPasswordShowsTheStatus_data() { addServerColumn(); }
    void wrongPasswordShowsTheStatus()
    {
        QFETCH(int, server);
        ModalBoxes boxes;
        auto *d = openReal(server, QStringLiteral("wrong"));
        if (!d)
            QSKIP(qPrintable(davSkip[server]));
        QVERIFY(waitIdle(d));
        // Waited for, since the box may come up after the listing already counts as ended.
        // ModalBoxes records it as title, "|" and text.
        QTRY_COMPARE(boxes.seen, QStringList{"Error|Request error(401)"});
        // With no folder listed there is not even a ".." to click.
        QVERIFY(shown(d).isEmpty());
        d->close();
    }

    // A listing that never answers times out; the folder shown stays the current one, and a
    // double click afterwards lists again, timed again.
    void timeoutKeepsTheFolder()
    {
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        // Answers are used up in order: the root, then an empty one that leaves the request
        // hanging, then Docs for the second attempt. "/top.txt" has no slash at its end and must
        // not be shown.
        peer.setScript({listing({"/", "/Docs/", "/top.txt"}), QByteArray(),
                        listing({"/Docs/", "/Docs/Sub/"})});
        ModalBoxes boxes;
        auto *d = openScripted(peer);
        auto *timer = d->findChild<QTimer *>(QStringLiteral("listingTimer"));
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 10000);
        QVERIFY(waitIdle(d));
        // A timer left running after a finished listing would later report a timeout that never
        // was.
        QVERIFY(!timer->isActive());
        QCOMPARE(shown(d), QStringList{"Docs"});
        QCOMPARE(peer.requests().value(0).target, QByteArray("/"));

        QVERIFY(doubleClick(d, QStringLiteral("Docs")));
        // The silent answer has to be taken by this request before the timeout is forced; the next
        // answer is then left for the retry.
        QTRY_COMPARE(peer.requests().size(), 2);
        QCOMPARE(peer.requests().value(1).target, QByteArray("/Docs"));
        QVERIFY(d->isListing());
        QVERIFY(timer->isActive()); // every listing is timed
        // The slot is called by hand to save the real 10 seconds. Stopping the timer first keeps
        // it from firing as well and raising a second box.
        timer->stop();
        QMetaObject::invokeMethod(d, "yandexTimeout");
        QTRY_COMPARE(boxes.seen, QStringList{"Error|Request timeout"});
        QVERIFY(!d->isListing());
        // Docs is not on the stack although it was double-clicked: a folder is entered only when
        // its listing has arrived.
        QVERIFY(d->atRoot());
        QCOMPARE(shown(d), QStringList{"Docs"});

        QVERIFY(doubleClick(d, QStringLiteral("Docs")));
        QVERIFY(timer->isActive());
        QVERIFY(waitIdle(d));
        QCOMPARE(d->folderStack(), QStringList{"Docs"});
        QCOMPARE(shown(d), QStringList({"..", "Sub"}));
        QCOMPARE(select(d, QString()), QStringLiteral("Docs/"));
    }

    void dotDotAsksTheRoot()
    {
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        // Three answers for three requests: the way back up is asked from the server again and not
        // taken from memory.
        peer.setScript(
            {listing({"/", "/Docs/"}), listing({"/Docs/", "/Docs/In/"}), listing({"/", "/Docs/"})});
        auto *d = openScripted(peer);
        QVERIFY(waitIdle(d));
        QVERIFY(doubleClick(d, QStringLiteral("Docs")));
        QVERIFY(waitIdle(d));
        QCOMPARE(shown(d), QStringList({"..", "In"}));
        QVERIFY(doubleClick(d, QStringLiteral("..")));
        QVERIFY(waitIdle(d));
        QCOMPARE(peer.requests().size(), 3);
        // The parent is worked out from the stack, so the request names "/" and not something like
        // "/Docs/..".
        QCOMPARE(peer.requests().at(2).target, QByteArray("/"));
        // The path asked for goes along in this header too, and it has to agree with the request
        // target.
        QCOMPARE(peer.requests().at(2).headers.value("custom_filename"), QByteArray("/"));
        QVERIFY(d->atRoot());
        QCOMPARE(shown(d), QStringList{"Docs"});
        d->close();
    }

    // Failed listings after a double click leave the folder shown and the stack as they were.
    void failedListingKeepsTheFolder_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << ScriptedHttp::answer(404, "Not Found", "gone")
                             << "Error|Request error(404)";
        // The message has to show 302 itself: had the redirect been followed, the status of
        // another address would be reported.
        QTest::newRow("302 comes empty")
            << ScriptedHttp::answer(302, "Found", "", {"Location: http://127.0.0.1:9/"})
            << "Error|Request error(302)";
        QTest::newRow("429 comes empty")
            << ScriptedHttp::answer(429, "Too Many Requests", "") << "Error|Request error(429)";
    }
    // The first answer fills the root and the second one fails. Afterwards the chooser has to be
    // usable as before, which the final select() tests.
    void failedListingKeepsTheFolder()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, message);
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        peer.setScript({listing({"/", "/Docs/", "/Photos/"}), reply});
        ModalBoxes boxes;
        auto *d = openScripted(peer);
        QVERIFY(waitIdle(d));
        QVERIFY(doubleClick(d, QStringLiteral("Docs")));
        QVERIFY(waitIdle(d));
        QTRY_COMPARE(boxes.seen, QStringList{message});
        QVERIFY(d->atRoot());
        QCOMPARE(shown(d), QStringList({"Docs", "Photos"}));
        // Nothing selected at the root gives the empty path. Had the failed step stayed on the
        // stack, it would be "Docs/".
        QCOMPARE(select(d, QString()), QString());
    }

    void connectionRefusedIsAnError()
    {
        // A port with no listener, so the connection is turned down before any HTTP is spoken.
        // There is no status then, and the message shows 0.
        const quint16 closedPort = freeLoopbackPort();
        QVERIFY(closedPort != 0);
        Settings::setValue(QStringLiteral("davUrl"),
                           QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
        ModalBoxes boxes;
        auto *d = new modalYandexDirsList(&main, QStringLiteral("u"), QStringLiteral("p"));
        d->show();
        QVERIFY(waitIdle(d));
        QTRY_COMPARE(boxes.seen, QStringList{"Error|Request error(0)"});
        d->close();
    }

    // Each row gives a reply body, the folder it was asked for as a stack, the path part of the
    // service address, and the names expected from them.
    void namesOfAReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("stack");
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QStringList>("names");
        // "/" is the listed folder itself and is left out, "/a.txt" lacks the slash of a folder,
        // and b stays before a because nothing is sorted.
        QTest::newRow("two folders and a file, in reply order")
            << multistatus({"/", "/b/", "/a.txt", "/a/"}) << QStringList() << ""
            << QStringList({"b", "a"});
        // An element counts by its namespace and not by its prefix: "lp1" bound to DAV: is read,
        // while the next row has the familiar "d" bound elsewhere and yields nothing.
        QTest::newRow("another prefix of the DAV namespace")
            << multistatus({"/", "/b/"}, "lp1") << QStringList() << "" << QStringList{"b"};
        QTest::newRow("prefix d of another namespace")
            << multistatus({"/", "/b/"}, "d", "urn:other") << QStringList() << "" << QStringList();
        // Decoding happens exactly once: "%2541" becomes "%41". A second pass would turn it into
        // "A".
        QTest::newRow("encoded UTF-8 and blanks")
            << multistatus({"/Docs/", "/Docs/%D0%9C%D0%BE%D0%B8%20a%2541/"}) << QStringList{"Docs"}
            << "" << QStringList{"Мои a%41"};
        // From "/a/xa/a/" only the leading "/a/" goes, which leaves "xa/a" once the last slash is
        // cut. Removing "a/" wherever it occurs would ruin the rest.
        QTest::newRow("current folder stripped at the start only")
            << multistatus({"/a/", "/a/xa/a/"}) << QStringList{"a"} << "" << QStringList{"xa/a"};
        // "/dav" is taken off first and then the current folder: "/dav/Docs/dav/" becomes
        // "/Docs/dav/" and then "dav". A folder named like the base path survives.
        QTest::newRow("base path of the service")
            << multistatus({"/dav/Docs/", "/dav/Docs/dav/"}) << QStringList{"Docs"} << "/dav"
            << QStringList{"dav"};
        // Only the path of a full address counts; host and port are dropped.
        QTest::newRow("full address in href") << multistatus({"/", "http://127.0.0.1:9/Pics/"})
                                              << QStringList() << "" << QStringList{"Pics"};
        // A body that cannot be parsed gives no names and no error, the same as an empty one.
        QTest::newRow("not XML") << QByteArray("<<< nope") << QStringList() << "" << QStringList();
        QTest::newRow("empty") << QByteArray() << QStringList() << "" << QStringList();
    }
    // folderNamesOf() is static and works on its arguments alone, so neither a dialog nor a server
    // is needed.
    void namesOfAReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, stack);
        QFETCH(QString, basePath);
        QFETCH(QStringList, names);
        QCOMPARE(modalYandexDirsList::folderNamesOf(body, stack, basePath), names);
    }

    // With a single entry the row is first and last at once and still gets no line, so the
    // delegate has to look at the row count as well as the row.
    void linesAboveFirstAndBelowLast_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("top");
        QTest::addColumn<bool>("bottom");
        QTest::newRow("one entry: no line") << 1 << 0 << false << false;
        QTest::newRow("first of three: above") << 3 << 0 << true << false;
        QTest::newRow("middle: none") << 3 << 1 << false << false;
        QTest::newRow("last of three: below") << 3 << 2 << false << true;
    }
    void linesAboveFirstAndBelowLast()
    {
        QFETCH(int, rows);
        QFETCH(int, row);
        QFETCH(bool, top);
        QFETCH(bool, bottom);
        // The delegate learns the number of rows through the index, so a bare model of the right
        // size will do; its entries have no text.
        QStandardItemModel model(rows, 1);
        ListDelegate delegate;
        QImage image(40, 20, QImage::Format_ARGB32);
        // A new QImage has undefined pixels, so it needs a known background before anything is
        // looked for on it.
        image.fill(Qt::white);
        {
            // The painter ends with this block, before the image is read.
            QPainter p(&image);
            QStyleOptionViewItem option;
            option.rect = QRect(0, 0, 40, 20);
            delegate.paint(&p, option, model.index(row, 0));
        }
        // Any pixel that is no longer white counts as a line, so the test does not depend on its
        // colour. Column 20 is the middle of the 40 pixel width.
        const auto marked = [&](int y) { return image.pixel(20, y) != qRgb(255, 255, 255); };
        QCOMPARE(marked(0), top);
        // The entry covers all 20 pixel rows, so its top edge is y = 0 and its bottom edge y = 19.
        QCOMPARE(marked(19), bottom);
        QVERIFY(!marked(10));
    }
};

// Supplies main() and the application object for the widgets. The moc output is included below
// because the test class is declared in this .cpp.
QTEST_MAIN(tst_ModalYandexDirsList)
#include "tst_modalyandexdirslist.moc"
