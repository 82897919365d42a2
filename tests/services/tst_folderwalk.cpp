// The walk of a project folder for its backup, on a real folder: each entry taken for what its
// own type says (a named pipe, a socket, a device node, links to outside the folder, names that
// are no UTF-8, a folder that cannot be read, files too large for the archive or whose
// compressed form no record holds, a file replaced by a pipe between the listing and the open).
// Each backup ends with its archive written and whole, every entry it lacks named with its
// reason in the notes beside it and in its warnings, a file nothing touches restored byte for
// byte, and nothing outside the folder in the archive.

#include "services/folderwalk.h"
#include "services/lockkeepingfile.h"
#include "services/projectbackup.h"
#include "services/zidozip.h"
#include "sqlitecipher/codec.h"
#include "tests/support/foldertree.h"

#include <QDirIterator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QByteArray secret("SECRET held outside the project folder");

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

// A file by its name as bytes (which no QString may hold), in the folder (its path as bytes).
bool writeRaw(const QByteArray &folder, const QByteArray &name, const QByteArray &bytes)
{
    const int at = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0)
        return false;
    const int fd = ::openat(at, name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::close(at);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok;
}

QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        c = char(seed);
    }
    return bytes;
}

bool makeDatabase(const QString &path)
{
    sqlite3 *db = nullptr;
    const bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES ('a row')", nullptr,
                                 nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

} // namespace

class tst_folderwalk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void eachEntryForWhatItIs_data();
    void eachEntryForWhatItIs();
    void namesAsBytes_data();
    void namesAsBytes();
    void ownDatabaseThatIsNoFile_data();
    void ownDatabaseThatIsNoFile();
    void pipesWhereSqliteLooks_data();
    void pipesWhereSqliteLooks();
    void deepFolderUnderALowFileLimit();
    void backToAFolderWhoseSubfolderMoved();

private:
    QString folder() const { return dir->filePath(QStringLiteral("Project/Shop")); }
    QString outside() const { return dir->filePath(QStringLiteral("outside")); }
    QString archive() const
    {
        return dir->filePath(QStringLiteral("Backup/Shop_2026-12-18.zbase"));
    }
    std::unique_ptr<QTemporaryDir> dir;
    QByteArray deepFolder;
    QByteArray deepName;
};

void tst_folderwalk::initTestCase()
{
    QVERIFY(codecRegisterVfs());
}

void tst_folderwalk::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir().mkpath(folder() + QStringLiteral("/docs")));
    QVERIFY(QDir().mkpath(QFileInfo(archive()).path()));
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb"))));
    QVERIFY(writeBytes(QDir(folder()).filePath(QStringLiteral("docs/still.bin")),
                       noise(3 * int(zidoZip::pieceBytes) + 5, 88172645u)));
    // What lies outside the folder, which no link may bring into the archive.
    QVERIFY(writeBytes(QDir(outside()).filePath(QStringLiteral("secret.txt")), secret));
    QVERIFY(writeBytes(QDir(outside()).filePath(QStringLiteral("dir/inner.txt")), secret));
}

void tst_folderwalk::cleanup()
{
    LockKeepingFile::setOpenHook({});
    FolderWalk::setFolderOpenHook({});
    zidoZip::setEntryLimit(0);
    // A folder a row made unreadable goes with the temporary folder, and so does a file whose
    // path is too long for the system's calls (removed from its folder).
    if (!deepFolder.isEmpty()) {
        const int at = ::open(deepFolder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::unlinkat(at, deepName.constData(), 0);
        ::close(at);
        deepFolder.clear();
    }
    ::chmod(QFile::encodeName(folder() + QStringLiteral("/docs/locked")).constData(), 0700);
    // Names that are no UTF-8 go by their bytes (QDir cannot name them).
    ::nftw(
        QFile::encodeName(dir->path()).constData(),
        [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    dir.reset();
}

void tst_folderwalk::eachEntryForWhatItIs_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("entry"); // as named in the notes, relative, "/" between folders
    QTest::addColumn<QString>("why");

    QTest::newRow("a named pipe") << "pipe"
                                  << "docs/pipe"
                                  << "it is a named pipe";
    QTest::newRow("a socket") << "socket"
                              << "docs/sock"
                              << "it is a socket";
    QTest::newRow("a device node") << "device"
                                   << "docs/null"
                                   << "it is a character device";
    QTest::newRow("a link to a file outside") << "link file"
                                              << "docs/secret.lnk"
                                              << "it is a symbolic link to";
    QTest::newRow("a link to a folder outside") << "link folder"
                                                << "docs/outdir"
                                                << "it is a symbolic link to";
    QTest::newRow("a broken link") << "link broken"
                                   << "docs/broken"
                                   << "it is a symbolic link to";
    QTest::newRow("a link loop") << "link loop"
                                 << "docs/loop"
                                 << "it is a symbolic link to";
    QTest::newRow("a folder that cannot be read") << "unreadable folder"
                                                  << "docs/locked"
                                                  << "it is a folder that cannot be read";
    QTest::newRow("a sparse file over the limit") << "sparse"
                                                  << "docs/video.bin"
                                                  << "more than the 2147483646";
    QTest::newRow("a compressed form over a record's limit")
        << "compressed"
        << "docs/photos.zip"
        << "its compressed form is larger than 1048576 bytes";
    QTest::newRow("a path too long for the archive") << "long path 100"
                                                     << "<long>"
                                                     << "its path is longer than 4096 bytes";
    // Within the archive's limit, but the folder's own path before it passes what the system
    // takes in one path: a restore there could not write it.
    QTest::newRow("a path too long for the system") << "long path 60"
                                                    << "<long>"
                                                    << "a restore could not write it";
    // Replaced after the listing: at the look for a database's header (the worker's listing),
    // or at the writer's open (the worker's writing).
    QTest::newRow("replaced by a pipe before its first open") << "swap 1"
                                                              << "docs/swap.txt"
                                                              << "it is a named pipe now";
    QTest::newRow("replaced by a pipe before the writer opens it") << "swap 2"
                                                                   << "docs/swap.txt"
                                                                   << "it is a named pipe now";
    QTest::newRow("replaced by a link to outside before the writer opens it")
        << "swap link"
        << "docs/swap.txt"
        << "it is a symbolic link now";
    QTest::newRow("its folder replaced by a link to outside before the writer opens it")
        << "swap folder"
        << "docs/sub/inner.txt"
        << "its folder docs/sub is no folder now";
    // Between the listing of docs and the open of docs/sub, by rename: the folder opened is
    // another than the one listed.
    QTest::newRow("a folder replaced by a folder from outside after the listing")
        << "swap listed folder"
        << "docs/sub"
        << "it was replaced by another folder after it was listed";
}

void tst_folderwalk::eachEntryForWhatItIs()
{
    QFETCH(QString, how);
    QFETCH(QString, entry);
    QFETCH(QString, why);
    const QString docs = QDir(folder()).filePath(QStringLiteral("docs"));
    const QString path = QDir(folder()).filePath(entry);
    QString expectedEntry = entry;

    if (how == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (how == QLatin1String("socket")) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(s >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        QCOMPARE(::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(s);
    } else if (how == QLatin1String("device")) {
        if (::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("no device node can be made here (not root); the pipe and socket rows cover "
                  "special files");
    } else if (how == QLatin1String("link file")) {
        QVERIFY(QFile::link(QDir(outside()).filePath(QStringLiteral("secret.txt")), path));
    } else if (how == QLatin1String("link folder")) {
        QVERIFY(QFile::link(QDir(outside()).filePath(QStringLiteral("dir")), path));
    } else if (how == QLatin1String("link broken")) {
        QVERIFY(QFile::link(QDir(outside()).filePath(QStringLiteral("nothing")), path));
    } else if (how == QLatin1String("link loop")) {
        QCOMPARE(::symlink("loop", QFile::encodeName(path).constData()), 0);
    } else if (how == QLatin1String("unreadable folder")) {
        QVERIFY(writeBytes(QDir(path).filePath(QStringLiteral("inside.txt")), "inside"));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0), 0);
        // Permissions do not stop root: the walk is then told the open failed as it would.
        if (::access(QFile::encodeName(path).constData(), R_OK) == 0)
            FolderWalk::setFolderOpenHook(
                [entry](const QString &shown) { return shown == entry ? EACCES : 0; });
    } else if (how == QLatin1String("sparse")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(8) * 1024 * 1024 * 1024));
    } else if (how == QLatin1String("compressed")) {
        // Random bytes compress to more than themselves; a record holds 1 MiB here, more than
        // the other files need.
        zidoZip::setEntryLimit(1048576);
        QVERIFY(writeBytes(path, noise(1200000, 2463534242u)));
    } else if (how.startsWith(QLatin1String("long path"))) {
        // 16 folders of 250 bytes, then a file: 4121 bytes in the project with a name of 100,
        // 4081 with one of 60 (its path on disk longer than the system takes).
        const QString part(250, QLatin1Char('d'));
        QString deep = docs;
        QStringList parts{QStringLiteral("docs")};
        for (int i = 0; i < 16; ++i) {
            deep += QLatin1Char('/') + part;
            parts << part;
        }
        QVERIFY(QDir().mkpath(deep));
        const QByteArray name(how.mid(10).toInt(), 'f');
        QVERIFY(writeRaw(QFile::encodeName(deep), name, "deep"));
        deepFolder = QFile::encodeName(deep);
        deepName = name;
        expectedEntry = parts.join(QLatin1Char('/')) + QLatin1Char('/') + QString::fromLatin1(name);
    } else if (how == QLatin1String("swap listed folder")) {
        QVERIFY(writeBytes(QDir(path).filePath(QStringLiteral("inner.txt")), "inside"));
        const QString target = QDir(outside()).filePath(QStringLiteral("dir"));
        FolderWalk::setFolderOpenHook([=](const QString &shown) {
            if (shown == entry && !QFileInfo::exists(path + QStringLiteral(".old"))) {
                QDir().rename(path, path + QStringLiteral(".old"));
                QDir().rename(target, path);
            }
            return 0;
        });
    } else if (how == QLatin1String("swap folder")) {
        // The folder outside holds a file of the same name.
        QVERIFY(writeBytes(path, "the file before its folder was replaced"));
        auto opens = std::make_shared<int>(0);
        const QString sub = QDir(folder()).filePath(QStringLiteral("docs/sub"));
        const QString target = QDir(outside()).filePath(QStringLiteral("dir"));
        LockKeepingFile::setOpenHook([=](const QString &opened) {
            if (opened != path || ++*opens != 2)
                return;
            QDir().rename(sub, sub + QStringLiteral(".old"));
            QFile::link(target, sub);
        });
    } else if (how.startsWith(QLatin1String("swap"))) {
        QVERIFY(writeBytes(path, "the file before it was replaced"));
        // The first open looks for a database's header (in the listing), the second is the
        // writer's.
        const int at = how == QLatin1String("swap 1") ? 1 : 2;
        const bool link = how == QLatin1String("swap link");
        auto opens = std::make_shared<int>(0);
        const QString target = QDir(outside()).filePath(QStringLiteral("secret.txt"));
        LockKeepingFile::setOpenHook([=](const QString &opened) {
            if (opened != path || ++*opens != at)
                return;
            QFile::remove(path);
            if (link)
                QFile::link(target, path);
            else
                ::mkfifo(QFile::encodeName(path).constData(), 0600);
        });
    }

    ProjectBackup backup;
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY2(backup.start(folder(), archive(), QStringLiteral("Shop")),
             qPrintable(backup.errorString()));
    QVERIFY(finished.wait(60000));
    QVERIFY2(finished.first().first().toBool(), qPrintable(backup.errorString()));

    // The archive is written and whole.
    QString errorText;
    const QString restored = dir->filePath(QStringLiteral("restored"));
    QVERIFY(QDir().mkpath(restored));
    QVERIFY2(zidoZip::unpack(archive(), restored, &errorText), qPrintable(errorText));

    // The entry is named with its reason in the notes beside the archive, in the backup's own
    // account of them and in its warnings (the text log and the Monitor).
    QList<zidoZip::Note> notes;
    QVERIFY2(zidoZip::readNotes(archive(), &notes, &errorText), qPrintable(errorText));
    QVERIFY(!notes.isEmpty());
    bool named = false;
    for (const zidoZip::Note &note : qAsConst(notes))
        named = named || (note.path == expectedEntry && note.kind == zidoZip::Note::Kind::LeftOut &&
                          note.why.contains(why));
    QVERIFY2(named, qPrintable(zidoZip::noteLine(notes.first())));
    QCOMPARE(backup.archiveNotes().size(), notes.size());
    const QString shown = QDir::toNativeSeparators(QDir(folder()).filePath(expectedEntry));
    bool warned = false;
    for (const QString &line : backup.warnings())
        warned = warned || (line.contains(shown) && line.contains(why));
    QVERIFY2(warned, qPrintable(backup.warnings().join(QLatin1Char('\n'))));

    // A file nothing touches is restored byte for byte, the project's database with it; nothing
    // from outside the folder, nor the entry itself, is in the archive.
    const QMap<QString, QByteArray> contents = FolderTree::contents(restored);
    QCOMPARE(contents.value(QStringLiteral("docs/still.bin")),
             noise(3 * int(zidoZip::pieceBytes) + 5, 88172645u));
    QVERIFY(contents.contains(QStringLiteral("Zodi6_0.kdb")));
    QVERIFY(!contents.contains(expectedEntry));
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        QVERIFY2(!it.value().contains(secret), qPrintable(it.key()));
}

void tst_folderwalk::namesAsBytes_data()
{
    QTest::addColumn<QByteArray>("folderName"); // empty: the file is in docs
    QTest::addColumn<QByteArray>("fileName");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("why");
    QTest::newRow("a file named in no encoding")
        << QByteArray() << QByteArray("\xff\xfe.txt") << "docs/\\xFF\\xFE.txt"
        << "its name is not UTF-8";
    QTest::newRow("a Latin-1 name")
        << QByteArray() << QByteArray("caf\xe9.txt") << "docs/caf\\xE9.txt"
        << "its name is not UTF-8";
    QTest::newRow("a folder named in no encoding, with its files")
        << QByteArray("dir\xff") << QByteArray("inside.txt") << "docs/dir\\xFF"
        << "it is a folder whose name is not UTF-8";
    // UTF-8 in every script is packed as it is.
    QTest::newRow("a UTF-8 name is packed")
        << QByteArray() << QString::fromUtf8("отчёт.txt").toUtf8() << QString() << QString();
}

void tst_folderwalk::namesAsBytes()
{
    QFETCH(QByteArray, folderName);
    QFETCH(QByteArray, fileName);
    QFETCH(QString, entry);
    QFETCH(QString, why);
    QByteArray where = QFile::encodeName(QDir(folder()).filePath(QStringLiteral("docs")));
    if (!folderName.isEmpty()) {
        where += '/' + folderName;
        QCOMPARE(::mkdir(where.constData(), 0700), 0);
        QVERIFY(writeRaw(where, fileName, "x"));
    } else {
        QVERIFY(writeRaw(where, fileName, "content of the file"));
    }

    ProjectBackup backup;
    zidoZip zip;
    QVERIFY2(backup.runNow(zip, folder(), archive(), QStringLiteral("Shop")),
             qPrintable(backup.errorString()));
    QList<zidoZip::Note> notes;
    QString errorText;
    QVERIFY2(zidoZip::readNotes(archive(), &notes, &errorText), qPrintable(errorText));
    if (entry.isEmpty()) {
        QVERIFY(notes.isEmpty());
        QVERIFY(zip.files.contains(QStringLiteral("docs\\") + QString::fromUtf8(fileName)));
        return;
    }
    QCOMPARE(notes.size(), 1);
    QCOMPARE(notes.first().path, entry);
    QVERIFY2(notes.first().why.contains(why), qPrintable(notes.first().why));
    QCOMPARE(zip.files, (QStringList{"Zodi6_0.kdb", "docs\\still.bin"}));
}

void tst_folderwalk::ownDatabaseThatIsNoFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("why");
    QTest::newRow("a named pipe") << "pipe"
                                  << "it is a named pipe";
    QTest::newRow("a link to a database outside") << "link"
                                                  << "it is a symbolic link to";
    QTest::newRow("replaced by a pipe after the listing") << "swap"
                                                          << "Cannot copy database";
    QTest::newRow("its compressed form over a record's limit")
        << "compressed"
        << "its file Zodi6_0.kdb cannot be packed: its compressed form is larger";
}

void tst_folderwalk::ownDatabaseThatIsNoFile()
{
    // The project's own database is what a backup is for: not one that can be copied fails it,
    // with the database named, and nothing waits on it.
    QFETCH(QString, how);
    QFETCH(QString, why);
    const QString database = QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb"));
    QVERIFY(QFile::remove(database));
    if (how == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(QFile::encodeName(database).constData(), 0600), 0);
    } else if (how == QLatin1String("link")) {
        const QString there = QDir(outside()).filePath(QStringLiteral("other.kdb"));
        QVERIFY(makeDatabase(there));
        QVERIFY(QFile::link(there, database));
    } else if (how == QLatin1String("compressed")) {
        // A record holds 64 bytes here, less than any database's copy compresses to.
        QVERIFY(makeDatabase(database));
        zidoZip::setEntryLimit(64);
    } else {
        QVERIFY(makeDatabase(database));
        LockKeepingFile::setOpenHook([database](const QString &opened) {
            if (opened == database && QFileInfo(database).isFile() &&
                !QFileInfo(database).isSymLink() && QFile::remove(database))
                ::mkfifo(QFile::encodeName(database).constData(), 0600);
        });
    }
    ProjectBackup backup;
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    if (backup.start(folder(), archive(), QStringLiteral("Shop"))) {
        QVERIFY(finished.wait(60000));
        QVERIFY(!finished.first().first().toBool());
    }
    QCOMPARE(backup.state(), ProjectBackup::State::Failed);
    // The database named by its path, or (its copy packed) by its path in the project beside
    // the archive's.
    const bool named = how == QLatin1String("compressed")
                           ? backup.errorString().contains(archive())
                           : backup.errorString().contains(QDir::toNativeSeparators(database));
    QVERIFY2(named && backup.errorString().contains(why), qPrintable(backup.errorString()));
    QVERIFY(!QFileInfo::exists(archive()));
}

void tst_folderwalk::pipesWhereSqliteLooks_data()
{
    QTest::addColumn<QString>("pipe");
    QTest::newRow("the project database's journal") << "Zodi6_0.kdb-journal";
    QTest::newRow("the journal of another database") << "docs/other.db-journal";
    QTest::newRow("the log of another database") << "docs/other.db-wal";
}

void tst_folderwalk::pipesWhereSqliteLooks()
{
    // SQLite looks for a database's journal and log by their names; a named pipe there makes
    // its read fail, never wait, and the backup is written.
    QFETCH(QString, pipe);
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("docs/other.db"))));
    QCOMPARE(::mkfifo(QFile::encodeName(QDir(folder()).filePath(pipe)).constData(), 0600), 0);
    ProjectBackup backup;
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY2(backup.start(folder(), archive(), QStringLiteral("Shop")),
             qPrintable(backup.errorString()));
    QVERIFY(finished.wait(60000));
    if (pipe.startsWith(QLatin1String("Zodi6_0"))) {
        // The own database: written when SQLite reads it past the pipe, else failed and named.
        QVERIFY2(finished.first().first().toBool() ||
                     backup.errorString().contains(QStringLiteral("Zodi6_0.kdb")),
                 qPrintable(backup.errorString()));
        return;
    }
    QVERIFY2(finished.first().first().toBool(), qPrintable(backup.errorString()));
    const QString restored = dir->filePath(QStringLiteral("restored"));
    QString errorText;
    QVERIFY(QDir().mkpath(restored));
    QVERIFY2(zidoZip::unpack(archive(), restored, &errorText), qPrintable(errorText));
    QCOMPARE(FolderTree::contents(restored).value(QStringLiteral("docs/still.bin")),
             noise(3 * int(zidoZip::pieceBytes) + 5, 88172645u));
}

void tst_folderwalk::deepFolderUnderALowFileLimit()
{
    // 1500 nested folders (a path of some 3000 bytes, within every limit), a file at every
    // hundredth level and at the bottom, walked whole with 64 descriptors at most for the whole
    // process: the walk keeps no descriptor per level.
    const int levels = 1500;
    QByteArray deep = QFile::encodeName(QDir(folder()).filePath(QStringLiteral("docs")));
    QStringList expected{QStringLiteral("Zodi6_0.kdb"), QStringLiteral("docs\\still.bin")};
    QString relative = QStringLiteral("docs");
    for (int level = 1; level <= levels; ++level) {
        deep += "/d";
        relative += QStringLiteral("\\d");
        QCOMPARE(::mkdir(deep.constData(), 0700), 0);
        if (level % 100 == 0 || level == levels) {
            QVERIFY(writeRaw(deep, "f.txt", QByteArray::number(level)));
            expected << relative + QStringLiteral("\\f.txt");
        }
    }
    rlimit was{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = 64;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto restore = qScopeGuard([was] { ::setrlimit(RLIMIT_NOFILE, &was); });

    ProjectBackup backup;
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY2(backup.start(folder(), archive(), QStringLiteral("Shop")),
             qPrintable(backup.errorString()));
    QVERIFY(finished.wait(120000));
    restore.dismiss();
    ::setrlimit(RLIMIT_NOFILE, &was);
    QVERIFY2(finished.first().first().toBool(), qPrintable(backup.errorString()));
    QVERIFY2(backup.archiveNotes().isEmpty(),
             qPrintable(backup.warnings().join(QLatin1Char('\n'))));

    // Every file is in the archive, the deepest one with its content.
    zidoZipReader reader;
    QVERIFY2(reader.open(archive()), qPrintable(reader.errorString()));
    QStringList paths;
    QByteArray bottom;
    zidoZipReader::Record record;
    while (reader.next(&record)) {
        paths << record.path;
        if (record.path == expected.last())
            QVERIFY(reader.readData([&bottom](const char *data, qint64 size) {
                bottom.append(data, int(size));
                return true;
            }));
    }
    QVERIFY2(reader.atEnd(), qPrintable(reader.errorString()));
    paths.sort();
    expected.sort();
    QCOMPARE(paths, expected);
    QCOMPARE(bottom, QByteArray::number(levels));
}

void tst_folderwalk::backToAFolderWhoseSubfolderMoved()
{
    // docs/a/x is walked, then moved outside the folder before docs/a/y is opened: the walk
    // goes back to docs/a (through x's "..", which now leads outside, so again from the walked
    // folder by name, each folder checked to be the one listed) and packs y; nothing outside
    // comes in.
    const QString a = QDir(folder()).filePath(QStringLiteral("docs/a"));
    QVERIFY(writeBytes(QDir(a).filePath(QStringLiteral("x/inner.txt")), "in x"));
    QVERIFY(writeBytes(QDir(a).filePath(QStringLiteral("y/inner.txt")), "in y"));
    QVERIFY(writeBytes(QDir(outside()).filePath(QStringLiteral("beside.txt")), secret));
    const QString moved = QDir(outside()).filePath(QStringLiteral("x"));
    FolderWalk::setFolderOpenHook([=](const QString &shown) {
        if (shown == QLatin1String("docs/a/y") && !QFileInfo::exists(moved))
            QDir().rename(QDir(a).filePath(QStringLiteral("x")), moved);
        return 0;
    });
    ProjectBackup backup;
    zidoZip zip;
    QVERIFY2(backup.runNow(zip, folder(), archive(), QStringLiteral("Shop")),
             qPrintable(backup.errorString()));
    QVERIFY(QFileInfo::exists(moved));
    // Only x's file may be missing: it is read for the archive after it moved.
    for (const zidoZip::Note &note : backup.archiveNotes())
        QVERIFY2(note.path == QLatin1String("docs/a/x/inner.txt"),
                 qPrintable(zidoZip::noteLine(note)));
    const QString restored = dir->filePath(QStringLiteral("restored"));
    QString errorText;
    QVERIFY(QDir().mkpath(restored));
    QVERIFY2(zidoZip::unpack(archive(), restored, &errorText), qPrintable(errorText));
    const QMap<QString, QByteArray> contents = FolderTree::contents(restored);
    QCOMPARE(contents.value(QStringLiteral("docs/a/y/inner.txt")), QByteArray("in y"));
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        QVERIFY2(!it.value().contains(secret), qPrintable(it.key()));
}

QTEST_GUILESS_MAIN(tst_folderwalk)
#include "tst_folderwalk.moc"
