#include "core/settingsedit.h"

#include "core/safefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <limits>
#include <mutex>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString systemError()
{
    return qt_error_string(errno);
}

const QString privatePrefix = QStringLiteral("zido-settings-");

// Whether the process of that number is gone (a number of a live one, or one that cannot be
// told, is not).
bool processGone(qint64 pid)
{
#ifndef Q_OS_WIN
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() && ::kill(pid_t(pid), 0) != 0 &&
           errno == ESRCH;
#else
    Q_UNUSED(pid)
    return false;
#endif
}

} // namespace

int SettingsEdit::removeLeftovers(const QString &folder)
{
    // "zido-settings-PID-XXXXXX": the private folders of edits of processes that are gone (a
    // kill or a power cut between an edit's start and its end).
    const QRegularExpression form(QStringLiteral("^zido-settings-([0-9]{1,10})-[A-Za-z0-9]{6}$"));
    int removed = 0;
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({privatePrefix + QStringLiteral("*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = form.match(name);
        if (!match.hasMatch() || !processGone(match.captured(1).toLongLong()))
            continue;
        const QFileInfo info(dir.filePath(name));
        if (info.isSymLink() || !info.isDir() || info.ownerId() != QFileInfo(folder).ownerId())
            continue;
        if (QDir(info.filePath()).removeRecursively())
            ++removed;
    }
    return removed;
}

SettingsEdit::SettingsEdit(const QString &file)
    : path(file)
{
    // A settings file that is a link is written where the link points, as QSettings did.
    const QFileInfo link(file);
    if (link.isSymLink())
        path = link.symLinkTarget();
    const QString shown = QDir::toNativeSeparators(path);
    if (!lock())
        return;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Cannot read the settings file %1: %2").arg(shown, in.errorString());
        return;
    }
    if (in.size() > maxFileSize) {
        error = QStringLiteral("The settings file %1 is larger than %2 bytes")
                    .arg(shown)
                    .arg(maxFileSize);
        return;
    }
    original = in.read(maxFileSize + 1);
    // Once a process: what edits of processes killed meanwhile left in the temporary folder.
    static std::once_flag swept;
    std::call_once(swept, [] { removeLeftovers(QDir::tempPath()); });
    privateFolder = std::make_unique<QTemporaryDir>(
        QDir(QDir::tempPath())
            .filePath(privatePrefix + QString::number(QCoreApplication::applicationPid()) +
                      QStringLiteral("-XXXXXX")));
    const QString copyPath =
        privateFolder->isValid() ? privateFolder->filePath(QFileInfo(path).fileName()) : QString();
    QFile out(copyPath);
    if (copyPath.isEmpty() || !out.open(QIODevice::WriteOnly) ||
        out.write(original) != original.size() || !out.flush()) {
        error = QStringLiteral("Cannot copy the settings file %1 into the temporary folder %2: %3")
                    .arg(shown, QDir::toNativeSeparators(QDir::tempPath()),
                         copyPath.isEmpty() ? privateFolder->errorString() : out.errorString());
        return;
    }
    out.close();
    copy = std::make_unique<QSettings>(copyPath, QSettings::IniFormat);
    opened = true;
}

SettingsEdit::~SettingsEdit()
{
    copy.reset();
    privateFolder.reset();
    unlock();
}

QSettings &SettingsEdit::settings()
{
    if (!copy) // failed: settings over nothing that is ever written
        copy = std::make_unique<QSettings>(QString(), QSettings::IniFormat);
    return *copy;
}

bool SettingsEdit::commit()
{
    if (!opened)
        return false;
    const QString shown = QDir::toNativeSeparators(path);
    copy->sync();
    if (copy->status() != QSettings::NoError) {
        error = QStringLiteral("Cannot write the settings of %1 into the temporary folder %2")
                    .arg(shown, QDir::toNativeSeparators(QDir::tempPath()));
        return false;
    }
    QFile in(copy->fileName());
    if (!in.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Cannot read the settings of %1 back from %2: %3")
                    .arg(shown, QDir::toNativeSeparators(in.fileName()), in.errorString());
        return false;
    }
    const QByteArray content = in.readAll();
    if (content == original && (!made || content.isEmpty()))
        return true;
    QString why;
    if (!SafeFile::write(path, content, &why)) {
        error = QStringLiteral("Cannot write the settings file %1: %2").arg(shown, why);
        return false;
    }
    original = content;
    made = false;
    // The new files of writes of this file that a kill or a power cut left: under the lock no
    // other writer of the file is making one.
    const QFileInfo info(path);
    const QDir folder = info.dir();
    const QStringList leftovers =
        folder.entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : leftovers)
        if (SafeFile::isTempFileOf(name, info.fileName()))
            QFile::remove(folder.filePath(name));
    return true;
}

bool SettingsEdit::write(const QString &path, const Values &values, QString *why)
{
    SettingsEdit edit(path);
    for (const auto &value : values)
        edit.settings().setValue(value.first, value.second);
    const bool ok = edit.commit();
    if (!ok && why)
        *why = edit.errorString();
    return ok;
}

bool SettingsEdit::lock()
{
    const QString shown = QDir::toNativeSeparators(path);
#ifdef Q_OS_WIN
    tries = 1;
    return true;
#else
    const QByteArray name = QFile::encodeName(path);
    // At most a few rounds: each one that finds the file replaced (another writer's rename
    // between our open and our lock) opens the new one.
    for (int round = 0; round < 8; ++round) {
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(name.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0666);
            if (fd >= 0)
                made = true;
            else if (errno == EEXIST)
                continue; // another writer made it first
        }
        if (fd < 0) {
            error =
                QStringLiteral("Cannot open the settings file %1: %2").arg(shown, systemError());
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = QStringLiteral("The settings file %1 is no file").arg(shown);
            unlock();
            return false;
        }
        bool held = false;
        while (!held && tries < maxLockTries) {
            ++tries;
            held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!held && errno != EWOULDBLOCK && errno != EINTR) {
                error = QStringLiteral("Cannot lock the settings file %1: %2")
                            .arg(shown, systemError());
                unlock();
                return false;
            }
            if (!held)
                QThread::usleep(2000);
        }
        if (!held) {
            error =
                QStringLiteral("The settings file %1 stays locked by another program").arg(shown);
            unlock();
            return false;
        }
        struct stat now;
        if (::stat(name.constData(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            return true;
        made = false;
        unlock(); // replaced meanwhile: lock the file now in its place
    }
    error =
        QStringLiteral("The settings file %1 keeps being replaced by another program").arg(shown);
    return false;
#endif
}

void SettingsEdit::unlock()
{
#ifndef Q_OS_WIN
    if (fd < 0)
        return;
    if (made) {
        // Made by this edit and never written: the folder is left as it was.
        struct stat st;
        struct stat now;
        if (::fstat(fd, &st) == 0 && st.st_size == 0 &&
            ::stat(QFile::encodeName(path).constData(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            ::unlink(QFile::encodeName(path).constData());
        made = false;
    }
    ::close(fd);
    fd = -1;
#endif
}
