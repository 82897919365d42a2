// Edits of a settings file: a lock or a temporary copy that a cut run left beside it neither
// holds the edit up nor stays its business, a kill at every step of the write leaves the
// old file or the new one, with nothing that holds up the next edit, and edits of several
// programs at once all reach the file.
#include "core/clock.h"
#include "core/safefile.h"
#include "core/settingsedit.h"
#include "tests/support/unwritable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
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

// Another program that edits the file as SettingsEdit does: it holds the lock on the file in
// place, and each of its edits puts a new file (the count "Others/n" one up) in place, which it
// then holds, dropping the lock on the one replaced.
class OtherWriter
{
public:
    explicit OtherWriter(const QString &file)
        : path(file)
    {}
    ~OtherWriter() { release(); }
    bool hold()
    {
        const int next = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (next < 0 || ::flock(next, LOCK_EX | LOCK_NB) != 0) {
            if (next >= 0)
                ::close(next);
            return false;
        }
        release();
        fd = next;
        return true;
    }
    bool writeOne()
    {
        ++edits;
        const QByteArray content =
            "[Others]\nn=" + QByteArray::number(edits) + "\n[Properties]\nType=2\n";
        return SafeFile::write(path, content) && hold();
    }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int edits = 0;

private:
    QString path;
    int fd = -1;
};

// The child of manyProgramsEditAtOnce: edits the file ZIDO_SETTINGS_WRITER as many times as
// ZIDO_SETTINGS_EDITS says, each one adding 1 to the shared "Count/n" and to its own
// "Writers/wID"; prints "replaced R tries T" and ends with 0 when every edit was written, else
// prints why and ends with 1.
int runWriter(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString path = qEnvironmentVariable("ZIDO_SETTINGS_WRITER");
    const QString own = QStringLiteral("Writers/w") + qEnvironmentVariable("ZIDO_SETTINGS_ID");
    const int edits = qEnvironmentVariableIntValue("ZIDO_SETTINGS_EDITS");
    int replaced = 0;
    int tries = 0;
    for (int i = 0; i < edits; ++i) {
        SettingsEdit edit(path);
        QSettings &ini = edit.settings();
        ini.setValue(QStringLiteral("Count/n"), ini.value(QStringLiteral("Count/n")).toInt() + 1);
        ini.setValue(own, ini.value(own).toInt() + 1);
        if (!edit.commit()) {
            std::printf("edit %d: %s\n", i, qPrintable(edit.errorString()));
            return 1;
        }
        replaced += edit.replacements();
        tries = qMax(tries, edit.lockTries());
    }
    std::printf("replaced %d tries %d\n", replaced, tries);
    return 0;
}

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
    void failureNamesWhatRefused_data();
    void failureNamesWhatRefused();
    void privateFoldersOfGoneProcessesAreRemoved_data();
    void privateFoldersOfGoneProcessesAreRemoved();
    void anotherUsersFolderIsKept();
    void waitsWhileOtherEditsComplete_data();
    void waitsWhileOtherEditsComplete();
    void manyProgramsEditAtOnce_data();
    void manyProgramsEditAtOnce();
    void cleanup();
};

void tst_SettingsEdit::cleanup()
{
    SettingsEdit::setWaitHook({});
    Clock::reset();
}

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

void tst_SettingsEdit::failureNamesWhatRefused_data()
{
    // What refuses changes ("file" or "folder"), whether the settings file is there, and what
    // the failure names: the file, or its folder when the folder is what refused.
    QTest::addColumn<QString>("refusing");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("lead");
    QTest::newRow("the file") << "file" << true << "file"
                              << "Cannot write the settings file:";
    // The new file beside the settings file cannot be made.
    QTest::newRow("its folder") << "folder" << true << "folder"
                                << "Cannot write the settings file Zodi6_0.ini into the folder:";
    QTest::newRow("its folder, the file missing")
        << "folder" << false << "folder"
        << "Cannot make the settings file Zodi6_0.ini in the folder:";
}

void tst_SettingsEdit::failureNamesWhatRefused()
{
    QFETCH(QString, refusing);
    QFETCH(bool, present);
    QFETCH(QString, named);
    QFETCH(QString, lead);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("P"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(QStringLiteral("Zodi6_0.ini"));
    if (present)
        QVERIFY(writeFile(path, oldSettings));
    Unwritable refused(refusing == QLatin1String("file") ? path : folder);
    if (!refused.held())
        QSKIP("this user or file system cannot make it refuse changes");
    SettingsFailure failure;
    QVERIFY(!SettingsEdit::write(path, {{QStringLiteral("Properties/Inactivity"), 45}}, &failure));
    const QString shown = QDir::toNativeSeparators(named == QLatin1String("file") ? path : folder);
    QCOMPARE(failure.path, shown);
    QCOMPARE(failure.lead, lead);
    QVERIFY2(!failure.cause.isEmpty(), qPrintable(failure.text));
    QVERIFY2(failure.text.contains(shown) && failure.text.endsWith(failure.cause),
             qPrintable(failure.text));
    refused.release();
    QCOMPARE(readFile(path), present ? oldSettings : QByteArray("<missing>"));
    QCOMPARE(entries(folder), present ? QStringList{QStringLiteral("Zodi6_0.ini")} : QStringList());
}

void tst_SettingsEdit::privateFoldersOfGoneProcessesAreRemoved_data()
{
    QTest::addColumn<QString>("name");
    // What stands at the name: "folder", "file", or "link" (to a folder of ours of that form,
    // outside the temporary folder).
    QTest::addColumn<QString>("kind");
    // The user the removal is made for: "us" (the one the test runs as) or another one.
    QTest::addColumn<bool>("ours");
    QTest::addColumn<bool>("removed");
    const QString gone = QStringLiteral("zido-settings-999999999-Ab12Cd");
    QTest::newRow("an edit's folder of a process that is gone") << gone << "folder" << true << true;
    QTest::newRow("the same folder, for another user") << gone << "folder" << false << false;
    QTest::newRow("an edit's folder of this process")
        << QStringLiteral("zido-settings-%1-Ab12Cd").arg(QCoreApplication::applicationPid())
        << "folder" << true << false;
    QTest::newRow("an edit's folder of a live process (the parent)")
        << QStringLiteral("zido-settings-%1-Xy34Zw").arg(qint64(::getppid())) << "folder" << true
        << false;
    QTest::newRow("another program's folder of a like name")
        << "zido-settings-999999999-Ab12Cd-kept"
        << "folder" << true << false;
    QTest::newRow("a folder without a process number") << "zido-settings-Ab12Cd"
                                                       << "folder" << true << false;
    QTest::newRow("a file of that name") << gone << "file" << true << false;
    QTest::newRow("a link of that name to a folder of ours") << gone << "link" << true << false;
}

// A kill between an edit's start and its end leaves its private folder in the temporary folder:
// a later process of the same user removes the folders of processes that are gone, and only
// those: never a file, a link or what it points to, and nothing outside the folder that a link
// in it points to.
void tst_SettingsEdit::privateFoldersOfGoneProcessesAreRemoved()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, ours);
    QFETCH(bool, removed);
    QTemporaryDir temp;
    QTemporaryDir outside;
    QVERIFY(temp.isValid() && outside.isValid());
    const QString outsideFile = outside.filePath(QStringLiteral("keep.txt"));
    QVERIFY(writeFile(outsideFile, "kept"));
    // A folder as an edit leaves it, with a link to a file outside and a folder in it.
    const auto makeLeftover = [&](const QString &at) {
        return QDir().mkpath(at + "/sub") && writeFile(at + "/Zodi6_0.ini", oldSettings) &&
               writeFile(at + "/Zodi6_0.ini.lock", QByteArray()) &&
               writeFile(at + "/sub/Zodi6_0.ini.Ab12Cd", oldSettings) &&
               QFile::link(outsideFile, at + "/outside.lnk");
    };
    const QString at = temp.filePath(name);
    const QString pointed = outside.filePath(name);
    if (kind == "folder") {
        QVERIFY(makeLeftover(at));
    } else if (kind == "file") {
        QVERIFY(writeFile(at, oldSettings));
    } else {
        QVERIFY(makeLeftover(pointed));
        QVERIFY(QFile::link(pointed, at));
    }
    const uint us = uint(::geteuid());
    QCOMPARE(SettingsEdit::removeLeftovers(temp.path(), ours ? us : us + 1), removed ? 1 : 0);
    QCOMPARE(entries(temp.path()), removed ? QStringList() : QStringList{name});
    QCOMPARE(readFile(outsideFile), QByteArray("kept"));
    if (kind == "link")
        QCOMPARE(entries(pointed),
                 (QStringList{"Zodi6_0.ini", "Zodi6_0.ini.lock", "outside.lnk", "sub"}));
    if (!removed && kind == "folder")
        QCOMPARE(readFile(at + "/sub/Zodi6_0.ini.Ab12Cd"), oldSettings);
}

// The removal for the user the process runs as (the default) keeps a folder another user owns,
// whoever owns the temporary folder. Only root can give a folder away.
void tst_SettingsEdit::anotherUsersFolderIsKept()
{
    if (::geteuid() != 0)
        QSKIP("only root can make a folder another user owns (the table compares another uid)");
    QTemporaryDir temp;
    const QString at = temp.filePath(QStringLiteral("zido-settings-999999999-Ab12Cd"));
    QVERIFY(QDir().mkpath(at));
    QVERIFY(writeFile(at + "/Zodi6_0.ini", oldSettings));
    QCOMPARE(::chown(QFile::encodeName(at).constData(), 65534, 65534), 0);
    QCOMPARE(SettingsEdit::removeLeftovers(temp.path()), 0);
    QCOMPARE(readFile(at + "/Zodi6_0.ini"), oldSettings);
    QCOMPARE(::chown(QFile::encodeName(at).constData(), 0, 0), 0);
    QCOMPARE(SettingsEdit::removeLeftovers(temp.path()), 1);
    QCOMPARE(entries(temp.path()), QStringList());
}

void tst_SettingsEdit::waitsWhileOtherEditsComplete_data()
{
    // How many edits another program completes while this one waits (-1: it never stops), and
    // whether it then keeps the lock; each wait of this edit is a second on the Clock.
    QTest::addColumn<int>("others");
    QTest::addColumn<bool>("keeps");
    QTest::addColumn<qint64>("waitMs");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("why");
    QTest::newRow("25 edits of another program, 25 s past the stall limit")
        << 25 << false << SettingsEdit::waitLimitMs << true << QString();
    QTest::newRow("a program that keeps the lock without writing")
        << 0 << true << SettingsEdit::waitLimitMs << false << "stays locked by another program";
    QTest::newRow("3 edits, then a program that keeps the lock")
        << 3 << true << SettingsEdit::waitLimitMs << false << "stays locked by another program";
    QTest::newRow("others that never stop writing")
        << -1 << false << SettingsEdit::waitLimitMs << false << "never got its turn";
    QTest::newRow("an edit that may not wait tries once")
        << 0 << true << qint64(0) << false << "stays locked by another program";
}

// Each edit another program completes while this one waits is progress: the edit waits on,
// however many there are, up to its limit in all, reads the settings the last of them wrote
// and adds its own. Only a lock kept while nothing is written, or no turn in all that time,
// fails it, naming the file; the file then holds what the others wrote.
void tst_SettingsEdit::waitsWhileOtherEditsComplete()
{
    QFETCH(int, others);
    QFETCH(bool, keeps);
    QFETCH(qint64, waitMs);
    QFETCH(bool, written);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Zodi6_0.ini"));
    QVERIFY(writeFile(path, oldSettings));
    OtherWriter other(path);
    QVERIFY(other.hold());
    int waits = 0;
    Clock::setNow(QDateTime(QDate(2025, 3, 4), QTime(12, 0)));
    SettingsEdit::setWaitHook([&] {
        ++waits;
        Clock::advance(1000);
        if (others < 0 || other.edits < others)
            QVERIFY(other.writeOne());
        else if (!keeps)
            other.release();
    });
    {
        SettingsEdit edit(path, waitMs);
        QCOMPARE(edit.isOpen(), written);
        if (written) {
            QCOMPARE(edit.replacements(), others);
            QCOMPARE(edit.settings().value(QStringLiteral("Others/n")).toInt(), others);
            edit.settings().setValue(QStringLiteral("Properties/td"), QStringLiteral("20250305"));
            QVERIFY2(edit.commit(), qPrintable(edit.errorString()));
        } else {
            QVERIFY2(edit.errorString().contains(why), qPrintable(edit.errorString()));
            QVERIFY2(edit.errorString().contains(QDir::toNativeSeparators(path)),
                     qPrintable(edit.errorString()));
            QVERIFY(!edit.commit());
        }
    }
    const QSettings back(path, QSettings::IniFormat);
    QCOMPARE(back.value(QStringLiteral("Others/n")).toInt(), other.edits);
    QCOMPARE(back.value(QStringLiteral("Properties/td")).toString(),
             written            ? QStringLiteral("20250305")
             : other.edits == 0 ? QStringLiteral("20250304")
                                : QString());
    // Counted in the Clock's seconds, one a wait: never past the limits.
    const int stall = int(qMin(SettingsEdit::stallLimitMs, waitMs) / 1000);
    if (written)
        QCOMPARE(waits, others + 1);
    else if (others < 0)
        QCOMPARE(waits, int(SettingsEdit::waitLimitMs / 1000));
    else
        QCOMPARE(waits, others + stall);
}

void tst_SettingsEdit::manyProgramsEditAtOnce_data()
{
    QTest::addColumn<int>("writers");
    QTest::addColumn<int>("edits");
    QTest::newRow("2 programs, 150 edits each") << 2 << 150;
    QTest::newRow("3 programs, 150 edits each") << 3 << 150;
    QTest::newRow("8 programs, 150 edits each") << 8 << 150;
}

// Programs that edit one settings file at once, each edit a read, a change and a write of the
// whole file: every edit of every program is written and none is lost, so a count each edit
// adds 1 to ends at the number of edits.
void tst_SettingsEdit::manyProgramsEditAtOnce()
{
    QFETCH(int, writers);
    QFETCH(int, edits);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Zodi6_0.ini"));
    QVERIFY(writeFile(path, oldSettings));
    std::vector<std::unique_ptr<QProcess>> children;
    for (int i = 0; i < writers; ++i) {
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZIDO_SETTINGS_WRITER"), path);
        env.insert(QStringLiteral("ZIDO_SETTINGS_ID"), QString::number(i));
        env.insert(QStringLiteral("ZIDO_SETTINGS_EDITS"), QString::number(edits));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::MergedChannels);
        child->start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child->waitForStarted());
        children.push_back(std::move(child));
    }
    int replaced = 0;
    for (int i = 0; i < writers; ++i) {
        QProcess &child = *children[size_t(i)];
        QVERIFY(child.waitForFinished(600000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
        const QList<QByteArray> words = output.trimmed().split(' ');
        QCOMPARE(words.value(0), QByteArray("replaced"));
        replaced += words.value(1).toInt();
    }
    const QSettings back(path, QSettings::IniFormat);
    QCOMPARE(back.value(QStringLiteral("Count/n")).toInt(), writers * edits);
    for (int i = 0; i < writers; ++i)
        QCOMPARE(back.value(QStringLiteral("Writers/w%1").arg(i)).toInt(), edits);
    QCOMPARE(back.value(QStringLiteral("Properties/td")).toString(), QStringLiteral("20250304"));
    qInfo("%d edits of %d programs written; the file was found replaced %d times while waiting",
          writers * edits, writers, replaced);
    QStringList left = entries(dir.path());
    QCOMPARE(left, QStringList{QStringLiteral("Zodi6_0.ini")});
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("ZIDO_SETTINGS_WRITER"))
        return runWriter(argc, argv);
    QCoreApplication app(argc, argv);
    tst_SettingsEdit t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}
#include "tst_settingsedit.moc"
