/*
 * Exercises the text log through real files: a test writes with Logger, then reads the raw bytes
 * back from the program folder. The folder is a fresh temporary one for each test, set through
 * Paths before the test and cleared after it, and the clock is reset on both sides, so neither
 * files nor time carry over. Tests that compare a whole entry fix the time with Clock::setNow
 * before they write; others match the stamp by its shape or look only at which files exist.
 */
#include "core/clock.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <vector>

class tst_TextLog : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> root;
    QString program;

    // Gives an empty array for a log that can't be opened as well as for an empty one, so a
    // missing file shows up as a failed comparison.
    QByteArray readLog(const QString &name) const
    {
        QFile f(program + QLatin1Char('/') + name + QStringLiteral(".log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        // Assigning a new folder deletes the previous one with its files. Qt Test runs init before
        // each data row too, so rows don't see each other's logs.
        root = std::make_unique<QTemporaryDir>();
        QVERIFY(root->isValid());
        // The program folder sits one level down, so a name escaping it would show up above.
        program = root->path() + QStringLiteral("/prog");
        QVERIFY(QDir().mkpath(program));
        Paths::setProgramDir(program);
        Clock::reset();
    }

    void cleanup()
    {
        Paths::setProgramDir(QString());
        Clock::reset();
    }

    void lineFormat()
    {
        // Small values in most fields prove the zero padding: 4 March, 5:06:07 and 89 ms become
        // "04.03 05:06:07:089".
        Clock::setNow(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)));
        Logger::write(QStringLiteral("Shop"), QStringLiteral("hello"));
        // A line feed inside the message stays a bare LF; only the end of the entry gets CR LF.
        // The ü must arrive as its two UTF-8 bytes.
        Logger::write(QStringLiteral("Shop"), QStringLiteral("two\nlines ü"));
        QCOMPARE(readLog(QStringLiteral("Shop")),
                 QByteArray("04.03 05:06:07:089  hello\r\n"
                            "04.03 05:06:07:089  two\nlines \xc3\xbc\r\n"));
        QCOMPARE(Logger::logFilePath(QStringLiteral("Shop")),
                 QDir::toNativeSeparators(program) + QStringLiteral("/Shop.log"));
    }

    void realClockStamp()
    {
        Logger::write(QStringLiteral("Now"), QStringLiteral("x"));
        const QString text = QString::fromUtf8(readLog(QStringLiteral("Now")));
        // The time isn't fixed here, so only the shape can be checked. The anchors leave room for
        // a single entry.
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  x\\r\\n$"))
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
    }

    void truncationBoundary_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("emptied");
        // 1048576 is 1024 * 1024. A log of exactly that size still grows; one byte more and the
        // old content is dropped before the new entry is written.
        QTest::newRow("1048576 bytes grows") << qint64(1048576) << false;
        QTest::newRow("1048577 bytes is emptied") << qint64(1048577) << true;
    }

    void truncationBoundary()
    {
        QFETCH(qint64, size);
        QFETCH(bool, emptied);
        {
            // The inner block closes the file, and so flushes it, before Logger looks at its size.
            QFile f(program + QStringLiteral("/Big.log"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(int(size), 'a'));
        }
        Clock::setNow(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6)));
        Logger::write(QStringLiteral("Big"), QStringLiteral("entry"));
        const QByteArray entry("02.01 03:04:05:006  entry\r\n");
        const QByteArray content = readLog(QStringLiteral("Big"));
        if (emptied) {
            QCOMPARE(content, entry);
        } else {
            // The entry is 27 bytes long, so the file must end up with 1048576 + 27 = 1048603
            // bytes.
            QCOMPARE(content.size(), int(size) + entry.size());
            QVERIFY(content.endsWith(entry));
        }
    }

    void unsafeNamesRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent folder") << "../escape";
        QTest::newRow("dot dot alone") << "..";
        QTest::newRow("slash") << "a/b";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("absolute") << "/tmp/zido-escape";
        QTest::newRow("empty") << "";
    }

    void unsafeNamesRefused()
    {
        QFETCH(QString, name);
        QVERIFY(!Logger::isValidLogName(name));
        // The write is tried although the name was just found invalid: Logger::write must refuse
        // by itself, without relying on the caller's check.
        Logger::write(name, QStringLiteral("must not be written"));
        QVERIFY(!QFile::exists(root->path() + QStringLiteral("/escape.log")));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/zido-escape.log")));
        // Listing both folders also catches a file created under some altered form of the name.
        QCOMPARE(QDir(program).entryList(QDir::Files), QStringList());
        QCOMPARE(QDir(root->path()).entryList(QDir::Files), QStringList());
    }

    void namesWithDotsAllowed()
    {
        QVERIFY(Logger::isValidLogName(QStringLiteral("Shop 2.0")));
        QVERIFY(Logger::isValidLogName(QStringLiteral("Магазин")));
    }

    // Entries from many threads never interleave inside a line.
    void oneLockForAllThreads()
    {
        constexpr int threads = 8;
        constexpr int perThread = 200;
        const QString payload(300, QLatin1Char('z'));
        std::vector<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            // The number t is captured by value because the loop changes it while earlier threads
            // are still running.
            workers.push_back(QThread::create([t, payload] {
                for (int i = 0; i < perThread; ++i)
                    Logger::write(QStringLiteral("Shared"),
                                  QStringLiteral("T%1-%2 ").arg(t).arg(i) + payload);
            }));
            workers.back()->start();
        }
        for (QThread *w : workers) {
            // A QThread must not be destroyed while it runs, so the wait has to succeed before the
            // delete.
            QVERIFY(w->wait(60000));
            delete w;
        }
        const QList<QByteArray> lines = readLog(QStringLiteral("Shared")).split('\n');
        // 8 * 200 = 1600 entries end in one LF each, so the split gives 1601 pieces, the last one
        // empty.
        QCOMPARE(lines.size(), threads * perThread + 1); // last element after the final LF
        // One digit after T is enough for threads 0 to 7. The exact run of 300 letters up to the
        // CR fails if another entry cuts into the line.
        const QRegularExpression shape(QStringLiteral(
            "^\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  T\\d-\\d+ z{300}\\r$"));
        for (int i = 0; i < lines.size() - 1; ++i)
            QVERIFY2(shape.match(QString::fromLatin1(lines[i])).hasMatch(), lines[i].constData());
    }
};

QTEST_GUILESS_MAIN(tst_TextLog)
#include "tst_textlog.moc"
