#include "core/settingsedit.h"

#include "core/clock.h"
#include "core/projectaccess.h"
#include "core/safefile.h"
#include "core/translator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <limits>
#include <mutex>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString tr(const char *text)
{
    return Translator::tr(QString::fromLatin1(text));
}

// The system's text of errno, in the language of the texts.
QString systemError()
{
    return ProjectAccess::cause(errno);
}

const QString privatePrefix = QStringLiteral("zido-settings-");

std::function<void()> &waitHook()
{
    static std::function<void()> hook;
    return hook;
}

#ifndef Q_OS_WIN
// Whether the process of that number is gone (a number of a live one, or one that cannot be
// told, is not).
bool processGone(qint64 pid)
{
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() && ::kill(pid_t(pid), 0) != 0 &&
           errno == ESRCH;
}

// A private folder holds the copy, QSettings' lock and its copies: nothing deeper is of ours.
constexpr int maxLeftoverDepth = 4;

// Removes the entry `name` of the folder open at `parent` with everything in it, when it is a
// folder (a link is never followed) owned by `owner`, as is every folder in it; each entry is
// taken for what it is, so a link in it is removed, never followed. Whether it is gone.
bool removeOwnedFolder(int parent, const char *name, uid_t owner, int depth)
{
    const int fd =
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) {
        ::close(fd);
        return false;
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool whole = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat it;
        if (::fstatat(fd, entry->d_name, &it, AT_SYMLINK_NOFOLLOW) != 0)
            whole = false;
        else if (S_ISDIR(it.st_mode))
            whole = depth < maxLeftoverDepth &&
                    removeOwnedFolder(fd, entry->d_name, owner, depth + 1) && whole;
        else if (::unlinkat(fd, entry->d_name, 0) != 0)
            whole = false;
    }
    ::closedir(dir);
    return whole && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}
#endif

} // namespace

int SettingsEdit::removeLeftovers(const QString &folder)
{
#ifndef Q_OS_WIN
    return removeLeftovers(folder, uint(::geteuid()));
#else
    Q_UNUSED(folder)
    return 0;
#endif
}

int SettingsEdit::removeLeftovers(const QString &folder, uint owner)
{
#ifndef Q_OS_WIN
    // "zido-settings-PID-XXXXXX": the private folders of edits of processes that are gone (a
    // kill or a power cut between an edit's start and its end). The temporary folder is shared:
    // each entry is taken for what it is when opened, and only the user's own are removed.
    static const QRegularExpression form(
        QStringLiteral("^zido-settings-([0-9]{1,10})-[A-Za-z0-9]{6}$"));
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const QRegularExpressionMatch match = form.match(QString::fromLatin1(entry->d_name));
        if (match.hasMatch() && processGone(match.captured(1).toLongLong()) &&
            removeOwnedFolder(fd, entry->d_name, uid_t(owner), 0))
            ++removed;
    }
    ::closedir(dir);
    return removed;
#else
    Q_UNUSED(folder)
    Q_UNUSED(owner)
    return 0;
#endif
}

void SettingsEdit::setWaitHook(std::function<void()> hook)
{
    waitHook() = std::move(hook);
}

SettingsEdit::SettingsEdit(const QString &file, qint64 waitMs)
    : path(file)
{
    // A settings file that is a link is written where the link points, as QSettings did.
    const QFileInfo link(file);
    if (link.isSymLink())
        path = link.symLinkTarget();
    const QString shown = QDir::toNativeSeparators(path);
    if (!lock(waitMs))
        return;
    // Read through the file locked: the one in place, as the lock checked.
    QFile in;
#ifndef Q_OS_WIN
    const bool readable = in.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
#else
    in.setFileName(path);
    const bool readable = in.open(QIODevice::ReadOnly);
#endif
    const auto unreadable = [&] {
        const QString cause = Translator::tr(in.errorString());
        fail(tr("Cannot read the settings file %1: %2").arg(shown, cause),
             tr("Cannot read the settings file:"), shown, cause);
    };
    if (!readable) {
        unreadable();
        return;
    }
    if (in.size() > maxFileSize) {
        fail(tr("The settings file %1 is larger than %2 bytes").arg(shown).arg(maxFileSize),
             tr("The settings file is larger than %1 bytes:").arg(maxFileSize), shown);
        return;
    }
    original = in.read(maxFileSize + 1);
    if (in.error() != QFileDevice::NoError) {
        unreadable();
        return;
    }
    in.close();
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
        const QString temp = QDir::toNativeSeparators(QDir::tempPath());
        const QString cause =
            Translator::tr(copyPath.isEmpty() ? privateFolder->errorString() : out.errorString());
        fail(tr("Cannot copy the settings file %1 into the temporary folder %2: %3")
                 .arg(shown, temp, cause),
             tr("Cannot copy the settings file into the temporary folder:"), temp, cause);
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
        const QString temp = QDir::toNativeSeparators(QDir::tempPath());
        fail(tr("Cannot write the settings of %1 into the temporary folder %2").arg(shown, temp),
             tr("Cannot write the settings into the temporary folder:"), temp);
        return false;
    }
    QFile in(copy->fileName());
    if (!in.open(QIODevice::ReadOnly)) {
        const QString copyShown = QDir::toNativeSeparators(in.fileName());
        const QString cause = Translator::tr(in.errorString());
        fail(tr("Cannot read the settings of %1 back from %2: %3").arg(shown, copyShown, cause),
             tr("Cannot read the settings back from their temporary copy:"), copyShown, cause);
        return false;
    }
    const QByteArray content = in.readAll();
    if (content == original && (!made || content.isEmpty()))
        return true;
    // The new files of writes of this file that a kill or a power cut left. Only now: while the
    // file locked is the one in place no other writer of it is making one, and once this write
    // has renamed its own over it, the next writer may be.
    const QFileInfo info(path);
    const QDir folder = info.dir();
    const QStringList leftovers =
        folder.entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : leftovers)
        if (SafeFile::isTempFileOf(name, info.fileName()))
            QFile::remove(folder.filePath(name));
    QString why;
    QString refused;
    if (!SafeFile::write(path, content, &why, &refused)) {
        const QString cause = Translator::tr(why);
        if (refused == path) {
            fail(tr("Cannot write the settings file %1: %2").arg(shown, cause),
                 tr("Cannot write the settings file:"), shown, cause);
        } else {
            // The folder refused the new file beside the settings file: the folder is named.
            const QString folderShown = QDir::toNativeSeparators(refused);
            fail(tr("Cannot write the settings file %1 into its folder %2: %3")
                     .arg(info.fileName(), folderShown, cause),
                 tr("Cannot write the settings file %1 into the folder:").arg(info.fileName()),
                 folderShown, cause);
        }
        return false;
    }
    original = content;
    made = false;
    return true;
}

bool SettingsEdit::write(const QString &path, const Values &values, QString *why, qint64 waitMs)
{
    SettingsFailure failure;
    const bool ok = write(path, values, &failure, waitMs);
    if (!ok && why)
        *why = failure.text;
    return ok;
}

bool SettingsEdit::write(const QString &path, const Values &values, SettingsFailure *failure,
                         qint64 waitMs)
{
    SettingsEdit edit(path, waitMs);
    for (const auto &value : values)
        edit.settings().setValue(value.first, value.second);
    const bool ok = edit.commit();
    if (!ok && failure)
        *failure = edit.failure();
    return ok;
}

void SettingsEdit::fail(const QString &text, const QString &lead, const QString &what,
                        const QString &cause)
{
    error = SettingsFailure{text, lead, what, cause};
}

bool SettingsEdit::lock(qint64 waitMs)
{
    const QString shown = QDir::toNativeSeparators(path);
#ifdef Q_OS_WIN
    Q_UNUSED(waitMs)
    tries = 1;
    return true;
#else
    const QByteArray name = QFile::encodeName(path);
    const qint64 waitLimit = qBound<qint64>(0, waitMs, waitLimitMs);
    const qint64 stallLimit = qMin(stallLimitMs, waitLimit);
    const qint64 started = Clock::elapsed();
    // When another writer's edit was last seen written (the file replaced), or the wait began.
    qint64 progressAt = started;
    // The file at the path is the one opened (and locked, when held).
    const auto inPlace = [&name](const struct stat &opened) {
        struct stat now;
        return ::stat(name.constData(), &now) == 0 && now.st_dev == opened.st_dev &&
               now.st_ino == opened.st_ino;
    };
    const auto progress = [&] {
        ++replaced;
        progressAt = Clock::elapsed();
        made = false;
        unlock(); // lock the file now in its place
    };
    // Whether the wait is over; error says why.
    const auto waitedOut = [&] {
        const qint64 now = Clock::elapsed();
        if (now - progressAt >= stallLimit) {
            const qint64 seconds = (now - progressAt) / 1000;
            fail(tr("The settings file %1 stays locked by another program: no edit of it was "
                    "written for %2 s")
                     .arg(shown)
                     .arg(seconds),
                 tr("Another program keeps the settings file locked:"), shown,
                 tr("No edit of it was written for %1 s").arg(seconds));
            return true;
        }
        if (now - started >= waitLimit) {
            const qint64 seconds = (now - started) / 1000;
            fail(tr("The settings file %1 was written by other programs one after another for "
                    "%2 s, and this change never got its turn")
                     .arg(shown)
                     .arg(seconds),
                 tr("Other programs wrote the settings file one after another for %1 s, and this "
                    "change never got its turn:")
                     .arg(seconds),
                 shown);
            return true;
        }
        return false;
    };
    for (int round = 0;; ++round) {
        if (round > 0 && waitedOut()) {
            unlock();
            return false;
        }
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        bool making = false;
        if (fd < 0 && errno == ENOENT) {
            making = true;
            fd = ::open(name.constData(),
                        O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
            if (fd >= 0)
                made = true;
            else if (errno == EEXIST)
                continue; // another writer made it first
        }
        if (fd < 0) {
            const int failed = errno;
            const QString cause = ProjectAccess::cause(failed);
            if (making && failed != ENOENT) {
                // Missing, and its folder does not take it: the folder is what refused.
                const QString fileName = QFileInfo(path).fileName();
                const QString folderShown =
                    QDir::toNativeSeparators(QFileInfo(path).absolutePath());
                fail(tr("Cannot make the settings file %1 in its folder %2: %3")
                         .arg(fileName, folderShown, cause),
                     tr("Cannot make the settings file %1 in the folder:").arg(fileName),
                     folderShown, cause);
            } else {
                fail(tr("Cannot open the settings file %1: %2").arg(shown, cause),
                     tr("Cannot open the settings file:"), shown, cause);
            }
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            fail(tr("The settings file %1 is no file").arg(shown),
                 tr("The settings file is no file:"), shown);
            unlock();
            return false;
        }
        bool held = false;
        bool moved = false;
        while (!held && !moved) {
            ++tries;
            held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (held)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const QString cause = systemError();
                fail(tr("Cannot lock the settings file %1: %2").arg(shown, cause),
                     tr("Cannot lock the settings file:"), shown, cause);
                unlock();
                return false;
            }
            // Held by another writer: one that has written its edit meanwhile has put a new
            // file in place, which is the one to wait for.
            moved = !inPlace(st);
            if (moved)
                break;
            if (waitedOut()) {
                unlock();
                return false;
            }
            if (const std::function<void()> &hook = waitHook())
                hook();
            else
                QThread::usleep(1000 + QRandomGenerator::global()->bounded(1000));
        }
        if (held && inPlace(st))
            return true;
        progress(); // replaced between the open and the lock, or while waiting
    }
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
