// The committed artwork is what tools/gen_images.py draws: a changed drawing without the
// regenerated files (or the reverse) fails here.

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class tst_ImageScript : public QObject
{
    Q_OBJECT
private slots:
    void committedFilesMatchTheScript()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        // A machine without Python skips the test instead of failing it.
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        // Must name the root of the source tree, since tools and resources are looked up below it.
        const QString source = qEnvironmentVariable("ZIDO_SOURCE_DIR");
        QVERIFY(!source.isEmpty());
        QTemporaryDir out;
        QVERIFY(out.isValid());
        QProcess p;
        p.start(python, {source + QStringLiteral("/tools/gen_images.py"), out.path()});
        // Allows two minutes, and is also false when the process could not start.
        QVERIFY(p.waitForFinished(120000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());

        auto read = [](const QString &path) {
            // An unreadable file yields a marker text, so an absent committed image differs from
            // the drawn one.
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
        };
        QCOMPARE(read(out.path() + QStringLiteral("/images.qrc")),
                 read(source + QStringLiteral("/resources/images.qrc")));
        int files = 0;
        QDirIterator it(out.path() + QStringLiteral("/img"), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString drawn = it.next();
            // Cutting off the temporary folder leaves a path such as /img/add.png, which is then
            // looked up under resources.
            const QString rel = drawn.mid(out.path().size());
            QVERIFY2(read(drawn) == read(source + QStringLiteral("/resources") + rel),
                     qPrintable(rel));
            ++files;
        }
        // A script that drew nothing would leave the loop without a comparison to fail, so at
        // least 61 files are required.
        QVERIFY(files > 60);
    }
};

QTEST_GUILESS_MAIN(tst_ImageScript)
#include "tst_imagescript.moc"
