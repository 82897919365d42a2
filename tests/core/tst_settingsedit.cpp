// Edits of a settings file: a lock or a temporary copy that a cut run left beside it neither
// holds the edit up nor stays its business, and a kill at every step of the write leaves the
// old file or the new one, with nothing that holds up the next edit.
#include "core/safefile.h"
#include "core/settingsedit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                  QDir::Name);
}

const QByteArray oldSettings = "[Properties]\nType=2\ntd=20250304\n";

} // namespace

class tst_SettingsEdit : public QObject
{
    Q_OBJECT
private slots:
    void leftoversNeitherHoldUpNorChange_data();
    void leftoversNeitherHoldUpNorChange();
    void killAtEveryStepLeavesOldOrNew_data();
    void killAtEveryStepLeavesOldOrNew();
    void missingFileIsMadeOnlyWhenWritten();
    void privateFoldersOfGoneProcessesAreRemoved_data();
    void privateFoldersOfGoneProcessesAreRemoved();
};

void tst_SettingsEdit::leftoversNeitherHoldUpNorChange_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    // Whether it stays: the new file of a write of this class is its own to remove.
    QTest::addColumn<bool>("kept");
    // QLockFile holds an empty lock, or one naming a live program of the same name, for a live
    // one until it is 30 s old: QSettings' writing waited that long on either.
    QTest::newRow("an empty lock a power cut left") << "Zodi6_0.ini.lock" << QByteArray() << true;
    QTest::newRow("a lock naming a live program of this name")
        << "Zodi6_0.ini.lock" << QByteArray("@live") << true;
    QTest::newRow("a lock of a process that is gone")
        << "Zodi6_0.ini.lock" << QByteArray("999999999\nzido\nhost\n") << true;
    QTest::newRow("the lock of a stale lock's removal")
        << "Zodi6_0.ini.lock.rmlock" << QByteArray() << true;
    QTest::newRow("QSettings' temporary copy")
        << "Zodi6_0.ini.Ab12Cd" << QByteArray("[Properties]\ntd=20240101\n") << true;
    QTest::newRow("the new file of a write cut before its rename")
        << ".Zodi6_0.ini.0123abcd.part" << QByteArray("[Properties]\ntd=20240101\n") << false;
}

// The edit tries its lock once and writes; it leaves a leftover of QSettings as it found it and
// removes one of its own; the settings hold the old keys and the new one.
void tst_SettingsEdit::leftoversNeitherHoldUpNorChange()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, kept);
    if (content == "@live")
        content = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                  QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() + '\n' +
                  QSysInfo::machineHostName().toUtf8() + '\n';
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Zodi6_0.ini"));
    QVERIFY(writeFile(path, oldSettings));
    const QString leftover = dir.filePath(name);
    QVERIFY(writeFile(leftover, content));
    {
        SettingsEdit edit(path);
        QVERIFY2(edit.isOpen(), qPrintable(edit.errorString()));
        QCOMPARE(edit.lockTries(), 1);
        QCOMPARE(edit.settings().value(QStringLiteral("Properties/Type")).toInt(), 2);
        edit.settings().setValue(QStringLiteral("Properties/td"), QStringLiteral("20250305"));
        QVERIFY2(edit.commit(), qPrintable(edit.errorString()));
    }
    const QSettings back(path, QSettings::IniFormat);
    QCOMPARE(back.value(QStringLiteral("Properties/td")).toString(), QStringLiteral("20250305"));
    QCOMPARE(back.value(QStringLiteral("Properties/Type")).toInt(), 2);
    QCOMPARE(readFile(leftover), kept ? content : QByteArray("<missing>"));
    QStringList expected{QStringLiteral("Zodi6_0.ini")};
    if (kept)
        expected << name;
    expected.sort();
    QCOMPARE(entries(dir.path()), expected);
}

void tst_SettingsEdit::killAtEveryStepLeavesOldOrNew_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("renamed");
    QTest::newRow("the new file made") << int(SafeFile::Step::Created) << false;
    QTest::newRow("written") << int(SafeFile::Step::Written) << false;
    QTest::newRow("synced") << int(SafeFile::Step::Synced) << false;
    QTest::newRow("renamed over the file") << int(SafeFile::Step::Renamed) << true;
    QTest::newRow("the folder synced") << int(SafeFile::Step::FolderSynced) << true;
}

// A process killed at the step leaves the settings file old or new, byte for byte, and at most
// the new file of its write beside it; the next edit takes the lock at once and writes.
void tst_SettingsEdit::killAtEveryStepLeavesOldOrNew()
{
    QFETCH(int, step);
    QFETCH(bool, renamed);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Zodi6_0.ini"));
    // What the whole write gives, made on a copy.
    const QString model = dir.filePath(QStringLiteral("model/Zodi6_0.ini"));
    QVERIFY(QDir().mkpath(QFileInfo(model).path()));
    QVERIFY(writeFile(model, oldSettings));
    const SettingsEdit::Values values{
        {QStringLiteral("Properties/td"), QStringLiteral("20250305")}};
    QVERIFY(SettingsEdit::write(model, values));
    const QByteArray newSettings = readFile(model);
    QVERIFY(newSettings != oldSettings);
    QVERIFY(writeFile(path, oldSettings));

    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        SafeFile::setStepHook([step](SafeFile::Step at, const QString &) {
            if (int(at) == step)
                ::raise(SIGKILL);
        });
        SettingsEdit::write(path, values);
        ::_exit(3); // the step was never reached
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
             qPrintable(QStringLiteral("the write ended otherwise: %1").arg(status)));
    QCOMPARE(readFile(path), renamed ? newSettings : oldSettings);
    QStringList left = entries(dir.path());
    left.removeAll(QStringLiteral("model"));
    left.removeAll(QStringLiteral("Zodi6_0.ini"));
    QCOMPARE(left.size(), renamed ? 0 : 1);
    for (const QString &name : qAsConst(left))
        QVERIFY2(SafeFile::isTempFileOf(name, QStringLiteral("Zodi6_0.ini")), qPrintable(name));

    // The next edit: the lock died with its holder; the cut write's new file is removed.
    SettingsEdit edit(path);
    QVERIFY2(edit.isOpen(), qPrintable(edit.errorString()));
    QCOMPARE(edit.lockTries(), 1);
    edit.settings().setValue(QStringLiteral("Properties/td"), QStringLiteral("20250306"));
    QVERIFY2(edit.commit(), qPrintable(edit.errorString()));
    QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("Properties/td")),
             QVariant(QStringLiteral("20250306")));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("Zodi6_0.ini"), "model"}));
}

// An edit of a missing file makes it only when it writes something into it.
void tst_SettingsEdit::missingFileIsMadeOnlyWhenWritten()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Zodi6_0.ini"));
    {
        SettingsEdit edit(path);
        QVERIFY(edit.isOpen());
        QVERIFY(!edit.settings().contains(QStringLiteral("Properties/td")));
    }
    QCOMPARE(entries(dir.path()), QStringList());
    {
        SettingsEdit edit(path);
        QVERIFY(edit.commit());
    }
    QCOMPARE(entries(dir.path()), QStringList());
    QVERIFY(SettingsEdit::write(path, {{QStringLiteral("Properties/td"), QStringLiteral("x")}}));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("Zodi6_0.ini")});
    QString why;
    QVERIFY(!SettingsEdit::write(dir.filePath(QStringLiteral("none/Zodi6_0.ini")),
                                 {{QStringLiteral("a"), 1}}, &why));
    QVERIFY2(why.contains(QStringLiteral("none")), qPrintable(why));
}

void tst_SettingsEdit::privateFoldersOfGoneProcessesAreRemoved_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    QTest::newRow("an edit's folder of a process that is gone")
        << "zido-settings-999999999-Ab12Cd" << true;
    QTest::newRow("an edit's folder of this process")
        << QStringLiteral("zido-settings-%1-Ab12Cd").arg(QCoreApplication::applicationPid())
        << false;
    QTest::newRow("an edit's folder of a live process (the parent)")
        << QStringLiteral("zido-settings-%1-Xy34Zw").arg(qint64(::getppid())) << false;
    QTest::newRow("another program's folder of a like name")
        << "zido-settings-999999999-Ab12Cd-kept" << false;
    QTest::newRow("a folder without a process number") << "zido-settings-Ab12Cd" << false;
}

// A kill between an edit's start and its end leaves its private folder in the temporary folder:
// a later process removes the folders of processes that are gone, and only those.
void tst_SettingsEdit::privateFoldersOfGoneProcessesAreRemoved()
{
    QFETCH(QString, name);
    QFETCH(bool, removed);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QVERIFY(QDir(temp.path()).mkpath(name + "/sub"));
    QVERIFY(writeFile(temp.filePath(name + "/Zodi6_0.ini"), oldSettings));
    QVERIFY(writeFile(temp.filePath(name + "/Zodi6_0.ini.lock"), QByteArray()));
    QCOMPARE(SettingsEdit::removeLeftovers(temp.path()), removed ? 1 : 0);
    QCOMPARE(entries(temp.path()), removed ? QStringList() : QStringList{name});
}

QTEST_GUILESS_MAIN(tst_SettingsEdit)
#include "tst_settingsedit.moc"
