// Settings written off the asking thread: write() returns while another program holds the file,
// the values asked are what pending() answers until their edit is done, a later value never
// loses to an earlier one, a failure reaches the writer that asked, and a writer gone before
// its edit leaves it made all the same; finish() delivers the outcome at once.
#include "core/settingsedit.h"
#include "core/settingswriter.h"
#include "tests/support/lockedsettings.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Only a hang takes this long, however busy the machine.
constexpr int eventMs = 60000;

// The file's lock held as another program's edit holds it, until release().
class HeldLock
{
public:
    explicit HeldLock(const QString &path)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() { release(); }
    bool isHeld() const { return held; }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
    bool held = false;
};

QVariant stored(const QString &path, const QString &key)
{
    return QSettings(path, QSettings::IniFormat).value(key);
}

} // namespace

class tst_SettingsWriter : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> folder;
    QString file;

private slots:
    void init()
    {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        file = QDir(folder->path()).filePath(QStringLiteral("Zodi6_0.ini"));
    }

    void cleanup() { QVERIFY(SettingsWriter::waitForAll(eventMs)); }

    // The edit waits for another program's, not the caller: write() is back at once, the value
    // pending meanwhile, and written when the lock is dropped.
    void writeReturnsWhileAnotherProgramHoldsTheFile()
    {
        HeldLock other(file);
        QVERIFY(other.isHeld());
        SettingsWriter writer;
        QSignalSpy written(&writer, &SettingsWriter::written);
        QSignalSpy failed(&writer, &SettingsWriter::failed);
        writer.write(file, {{QStringLiteral("Properties/LMI"), 2}});
        QCOMPARE(SettingsWriter::pending(file, QStringLiteral("Properties/LMI")), QVariant(2));
        QVERIFY(!SettingsWriter::pending(file, QStringLiteral("Properties/Other")).isValid());
        QVERIFY(!SettingsWriter::waitForAll(50));
        QVERIFY(!stored(file, QStringLiteral("Properties/LMI")).isValid());
        QCOMPARE(written.size(), 0);
        other.release();
        QVERIFY(written.wait(eventMs));
        QCOMPARE(written.first().at(0).toString(), file);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(stored(file, QStringLiteral("Properties/LMI")).toInt(), 2);
        QVERIFY(SettingsWriter::waitForAll(eventMs));
        QVERIFY(!SettingsWriter::pending(file, QStringLiteral("Properties/LMI")).isValid());
    }

    // Values asked one after another, by one writer or two, while an edit waits: the file ends
    // with the last value of each key and every key asked.
    void theLastValueAskedWins_data()
    {
        QTest::addColumn<int>("writers");
        QTest::addColumn<int>("values");
        QTest::newRow("one writer, one value") << 1 << 1;
        QTest::newRow("one writer, 100 values") << 1 << 100;
        QTest::newRow("two writers taking turns, 100 values") << 2 << 100;
    }

    void theLastValueAskedWins()
    {
        QFETCH(int, writers);
        QFETCH(int, values);
        HeldLock other(file);
        QVERIFY(other.isHeld());
        SettingsWriter first;
        SettingsWriter second;
        SettingsWriter *const by[] = {&first, &second};
        QSignalSpy firstWritten(&first, &SettingsWriter::written);
        for (int i = 1; i <= values; ++i) {
            by[(i - 1) % writers]->write(file, {{QStringLiteral("Properties/LMI"), i}});
            by[(i - 1) % writers]->write(file, {{QStringLiteral("Keys/k%1").arg(i % 7), i}});
            QCOMPARE(SettingsWriter::pending(file, QStringLiteral("Properties/LMI")), QVariant(i));
            if (i == values / 2)
                other.release(); // edits made while more are asked
        }
        other.release();
        QVERIFY(SettingsWriter::waitForAll(eventMs));
        QCOMPARE(stored(file, QStringLiteral("Properties/LMI")).toInt(), values);
        for (int i = qMax(1, values - 6); i <= values; ++i)
            QCOMPARE(stored(file, QStringLiteral("Keys/k%1").arg(i % 7)).toInt(), i);
        QVERIFY(firstWritten.wait(eventMs) || !firstWritten.isEmpty());
        QVERIFY(!SettingsWriter::pending(file, QStringLiteral("Properties/LMI")).isValid());
    }

    // An edit that cannot be made is told to the writer that asked, with the reason, and the
    // value is no longer pending.
    void aFailureIsTold_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("why");
        QTest::newRow("its folder is missing") << "missing"
                                               << "Cannot open the settings file";
        QTest::newRow("a folder in its place") << "folder"
                                               << "is no file";
        QTest::newRow("another program keeps it locked") << "locked"
                                                         << "stays locked";
    }

    void aFailureIsTold()
    {
        QFETCH(QString, place);
        QFETCH(QString, why);
        QString path = file;
        std::unique_ptr<LockedSettings> locked;
        if (place == QLatin1String("missing"))
            path = QDir(folder->path()).filePath(QStringLiteral("gone/Zodi6_0.ini"));
        else if (place == QLatin1String("folder"))
            QVERIFY(QDir(folder->path()).mkdir(QStringLiteral("Zodi6_0.ini")));
        else
            locked = std::make_unique<LockedSettings>(file);
        SettingsWriter writer;
        QSignalSpy failed(&writer, &SettingsWriter::failed);
        QSignalSpy written(&writer, &SettingsWriter::written);
        writer.write(path, {{QStringLiteral("Properties/LMI"), 3}});
        QVERIFY(failed.wait(eventMs));
        QCOMPARE(failed.first().at(0).toString(), path);
        QVERIFY2(failed.first().at(1).toString().contains(why),
                 qPrintable(failed.first().at(1).toString()));
        QVERIFY2(failed.first().at(1).toString().contains(QDir::toNativeSeparators(path)),
                 qPrintable(failed.first().at(1).toString()));
        QCOMPARE(written.size(), 0);
        QVERIFY(SettingsWriter::waitForAll(eventMs));
        QVERIFY(!SettingsWriter::pending(path, QStringLiteral("Properties/LMI")).isValid());
    }

    // finish() waits for the writer's edits, however long another program holds the file, and
    // delivers their outcomes at once, each once: the event loop has nothing left to deliver.
    void finishDeliversTheOutcomesAtOnce_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<int>("writes");
        QTest::newRow("nothing asked") << "file" << 0;
        QTest::newRow("written after another program's edit") << "file" << 1;
        QTest::newRow("asked again while the first edit waits") << "file" << 3;
        QTest::newRow("failed: a folder in its place") << "folder" << 1;
    }

    void finishDeliversTheOutcomesAtOnce()
    {
        QFETCH(QString, place);
        QFETCH(int, writes);
        const bool locked = place == QLatin1String("file") && writes > 0;
        std::unique_ptr<HeldLock> other;
        if (locked) {
            other = std::make_unique<HeldLock>(file);
            QVERIFY(other->isHeld());
        } else if (place == QLatin1String("folder")) {
            QVERIFY(QDir(folder->path()).mkdir(QStringLiteral("Zodi6_0.ini")));
        }
        SettingsWriter writer;
        QSignalSpy written(&writer, &SettingsWriter::written);
        QSignalSpy failed(&writer, &SettingsWriter::failed);
        for (int i = 1; i <= writes; ++i)
            writer.write(file, {{QStringLiteral("Properties/LMI"), i}});
        if (locked) {
            QVERIFY(!writer.finish(50)); // not done: nothing delivered
            QCOMPARE(written.size() + failed.size(), 0);
            other->release();
        }
        QVERIFY(writer.finish());
        const int told = written.size() + failed.size();
        QVERIFY2(told >= qMin(writes, 1) && told <= writes, qPrintable(QString::number(told)));
        QVERIFY(!SettingsWriter::pending(file, QStringLiteral("Properties/LMI")).isValid());
        QCoreApplication::processEvents();
        QCOMPARE(written.size() + failed.size(), told);
        if (place == QLatin1String("folder")) {
            QCOMPARE(written.size(), 0);
            QVERIFY2(failed.first().at(1).toString().contains(QLatin1String("is no file")),
                     qPrintable(failed.first().at(1).toString()));
        } else {
            QCOMPARE(failed.size(), 0);
            if (writes > 0)
                QCOMPARE(stored(file, QStringLiteral("Properties/LMI")).toInt(), writes);
        }
        QVERIFY(writer.finish(0)); // nothing left
    }

    // A writer destroyed while its edit waits: the edit is made, nothing is told to it.
    void aWriterGoneLeavesItsEditMade()
    {
        HeldLock other(file);
        QVERIFY(other.isHeld());
        {
            SettingsWriter writer;
            writer.write(file, {{QStringLiteral("Properties/LMI"), 3}});
        }
        QCOMPARE(SettingsWriter::pending(file, QStringLiteral("Properties/LMI")), QVariant(3));
        other.release();
        QVERIFY(SettingsWriter::waitForAll(eventMs));
        QCoreApplication::processEvents();
        QCOMPARE(stored(file, QStringLiteral("Properties/LMI")).toInt(), 3);
    }
};

QTEST_MAIN(tst_SettingsWriter)
#include "tst_settingswriter.moc"
