#include "core/safefile.h"

#include "tests/support/smalltmpfs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                  QDir::Name);
}

} // namespace

class tst_SafeFile : public QObject
{
    Q_OBJECT
private slots:
    void writesAndReplaces();
    void failureKeepsOldContent();
    void fullDiskKeepsOldContent();
};

// A new file is made, a shorter content replaces a longer one exactly, the replaced file keeps
// its permissions and nothing else is left in the folder.
void tst_SafeFile::writesAndReplaces()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.txt");
    QVERIFY(SafeFile::write(path, QByteArray(500, 'L')));
    QCOMPARE(readFile(path), QByteArray(500, 'L'));
    const QFile::Permissions readOnlyOthers =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    QVERIFY(QFile::setPermissions(path, readOnlyOthers));
    QVERIFY(SafeFile::write(path, "short"));
    QCOMPARE(readFile(path), QByteArray("short"));
    QCOMPARE(QFile::permissions(path), readOnlyOthers);
    QVERIFY(SafeFile::write(dir.filePath("empty"), QByteArray()));
    QCOMPARE(QFileInfo(dir.filePath("empty")).size(), qint64(0));
    QCOMPARE(entries(dir.path()), (QStringList{"a.txt", "empty"}));
}

// A missing folder or a target that is a folder: false with a reason, nothing changed.
void tst_SafeFile::failureKeepsOldContent()
{
    QTemporaryDir dir;
    QString error;
    QVERIFY(!SafeFile::write(dir.filePath("none/a.txt"), "x", &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFileInfo::exists(dir.filePath("none")));

    QVERIFY(QDir(dir.path()).mkdir("sub"));
    QFile kept(dir.filePath("sub/k.txt"));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("kept");
    kept.close();
    error.clear();
    QVERIFY(!SafeFile::write(dir.filePath("sub"), "x", &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(entries(dir.path()), QStringList{"sub"});
    QCOMPARE(readFile(dir.filePath("sub/k.txt")), QByteArray("kept"));
}

// On a full file system a new file is not made and an old one keeps its content; no partial
// file is left.
void tst_SafeFile::fullDiskKeepsOldContent()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("small");
    SmallTmpfs disk(folder, 64);
    if (!disk.mounted())
        QSKIP(qPrintable("no small file system to fill: " + disk.error()));
    QVERIFY(SafeFile::write(folder + "/old.txt", "old content"));
    QVERIFY(disk.fill());
    QString error;
    QVERIFY(!SafeFile::write(folder + "/new.txt", QByteArray(3000, 'n'), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!SafeFile::write(folder + "/old.txt", QByteArray(3000, 'n')));
    QCOMPARE(readFile(folder + "/old.txt"), QByteArray("old content"));
    QCOMPARE(entries(folder), (QStringList{"filler", "old.txt"}));
}

QTEST_GUILESS_MAIN(tst_SafeFile)
#include "tst_safefile.moc"
