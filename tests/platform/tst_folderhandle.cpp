// The handle of a served project's folder: what the folder's path names after the folder is
// kept, removed, renamed, removed and made anew (many times, so that a freed inode would be
// given to the new folder if the handle did not keep it), or replaced by a file.

#include "platform/folderhandle.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(FolderHandle::Where)

class tst_FolderHandle : public QObject
{
    Q_OBJECT

private slots:
    void where_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<FolderHandle::Where>("atPath");
        QTest::addColumn<FolderHandle::Where>("atNewName");
        QTest::newRow("kept") << "none" << FolderHandle::Where::Same << FolderHandle::Where::Gone;
        QTest::newRow("removed") << "remove" << FolderHandle::Where::Gone
                                 << FolderHandle::Where::Gone;
        QTest::newRow("renamed") << "rename" << FolderHandle::Where::Gone
                                 << FolderHandle::Where::Same;
        QTest::newRow("removed and made anew")
            << "remake" << FolderHandle::Where::Other << FolderHandle::Where::Gone;
        QTest::newRow("renamed and made anew")
            << "rename remake" << FolderHandle::Where::Other << FolderHandle::Where::Same;
        QTest::newRow("a file in its place")
            << "file" << FolderHandle::Where::Other << FolderHandle::Where::Gone;
    }

    void where()
    {
        QFETCH(QString, change);
        QFETCH(FolderHandle::Where, atPath);
        QFETCH(FolderHandle::Where, atNewName);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QDir dir(root.path());
        const QString path = dir.filePath(QStringLiteral("Shop"));
        const QString newName = dir.filePath(QStringLiteral("Shop2"));
        QVERIFY(dir.mkpath(QStringLiteral("Shop")));
        QFile(dir.filePath(QStringLiteral("Shop/Zodi6_0.ini"))).open(QIODevice::WriteOnly);

        FolderHandle handle;
        QVERIFY(handle.open(path));
        QVERIFY(handle.isOpen());
        if (change.contains(QLatin1String("remove")) || change == QLatin1String("remake") ||
            change == QLatin1String("file"))
            QVERIFY(QDir(path).removeRecursively());
        if (change.startsWith(QLatin1String("rename")))
            QVERIFY(dir.rename(QStringLiteral("Shop"), QStringLiteral("Shop2")));
        if (change.endsWith(QLatin1String("remake"))) {
            // A file system that hands a freed inode to the next folder made would give one of
            // these the held folder's inode, were it freed.
            for (int i = 0; i < 20; ++i) {
                QVERIFY(dir.mkdir(QStringLiteral("Shop")));
                if (i < 19)
                    QVERIFY(dir.rmdir(QStringLiteral("Shop")));
            }
        }
        if (change == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(handle.where(path), atPath);
        QCOMPARE(handle.where(newName), atNewName);
        // A path through a file names nothing.
        QCOMPARE(handle.where(dir.filePath(QStringLiteral("Shop/Zodi6_0.ini/x"))),
                 FolderHandle::Where::Gone);

        handle.close();
        QVERIFY(!handle.isOpen());
        QCOMPARE(handle.where(path), FolderHandle::Where::Unknown);
    }

    void openRefusesWhatIsNoFolder()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString file = QDir(root.path()).filePath(QStringLiteral("file"));
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        FolderHandle handle;
        QVERIFY(handle.open(root.path()));
        QVERIFY(!handle.open(file)); // the folder held before is let go
        QVERIFY(!handle.isOpen());
        QVERIFY(!handle.open(QDir(root.path()).filePath(QStringLiteral("missing"))));
        QCOMPARE(handle.where(root.path()), FolderHandle::Where::Unknown);
    }
};

QTEST_GUILESS_MAIN(tst_FolderHandle)
#include "tst_folderhandle.moc"
