/*
 * Asks the system whether a path can be used, with an errno value as the answer, and turns such a
 * value into text for the user. check goes to the replacement when one is installed and to
 * systemCheck otherwise. loadFailure picks the sentence for the part and fills in the cause and
 * advice that belong to the error. unreadableContents takes its reason from the caller instead and
 * asks for the advice of error 0, as no system call failed.
 */
#include "core/projectaccess.h"

#include "core/translator.h"

#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QMutex &checkMutex()
{
    static QMutex m;
    return m;
}

ProjectAccess::Check &replacementRef()
{
    static ProjectAccess::Check check;
    return check;
}

// The text is translated with its %1 markers still in it; callers fill in the values afterwards.
QString ztr(const char *text)
{
    return Translator::tr(QString::fromLatin1(text));
}

} // namespace

int ProjectAccess::systemCheck(const char *path, Need need)
{
    if (need == Need::Folder || need == Need::ReadFolder) {
        // A file in the folder's place fails here with ENOTDIR, so this branch needs no type test
        // of its own.
        DIR *dir = ::opendir(path);
        // The fallback keeps a failed call from ever returning 0, which callers read as usable.
        if (!dir)
            return errno != 0 ? errno : EIO;
        ::closedir(dir);
        // opendir has shown that the folder can be listed; entering it and, for Folder, writing in
        // it are separate permissions that it does not test.
        const int mode = need == Need::Folder ? R_OK | W_OK | X_OK : R_OK | X_OK;
        if (::access(path, mode) != 0)
            return errno != 0 ? errno : EACCES;
        return 0;
    }
    // Asked without opening the file: closing a descriptor of a database would drop the locks
    // that a connection of this process holds on it (services/lockkeepingfile.h), and a FIFO in
    // the file's place is not waited on.
    struct stat info;
    // stat follows symbolic links: a link to a regular file passes, and a dangling one gives
    // ENOENT.
    if (::stat(path, &info) != 0)
        return errno != 0 ? errno : EIO;
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    // A FIFO, socket or device ends here. cause has its own text for this EINVAL, and advice
    // treats it like a folder in the file's place.
    if (!S_ISREG(info.st_mode))
        return EINVAL;
    const int mode = need == Need::WriteFile ? R_OK | W_OK : R_OK;
    if (::access(path, mode) != 0)
        return errno != 0 ? errno : EACCES;
    return 0;
}

int ProjectAccess::check(const QString &path, Need need)
{
    Check replacement;
    {
        // Copied under the lock and run outside it, so a slow replacement does not hold up other
        // threads and may itself call check.
        QMutexLocker lock(&checkMutex());
        replacement = replacementRef();
    }
    if (replacement)
        return replacement(path, need);
    return systemCheck(path.toLocal8Bit().constData(), need);
}

void ProjectAccess::setCheck(Check replacement)
{
    QMutexLocker lock(&checkMutex());
    replacementRef() = std::move(replacement);
}

QString ProjectAccess::cause(int error)
{
    // systemCheck returns EINVAL for a finding of its own, and the system's text for that number
    // would speak of an invalid argument instead.
    if (error == EINVAL)
        return ztr("it is not a regular file");
    return Translator::tr(qt_error_string(error));
}

QString ProjectAccess::userName()
{
    const uid_t uid = ::geteuid();
    // getpwuid_r: the entry of this thread's own buffer.
    char buffer[1024];
    struct passwd entry;
    struct passwd *found = nullptr;
    // A user id without an entry gives a return of 0 with found left null, so both are tested. In
    // that case, or when the entry does not fit the 1024 bytes, the number itself is returned,
    // such as "1000".
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

QString ProjectAccess::advice(int error, Part part)
{
    switch (error) {
    // unreadableContents passes 0: the file opened but its contents cannot be used, so changing
    // permissions would not help.
    case 0:
        return ztr("Restore the project from its backup (zido-archive restore), then Launch the "
                   "project.");
    case EACCES:
    case EPERM:
        return ztr("Let the user %1, who runs the manager, read and write it (chown or chmod), "
                   "then Launch the project.")
            .arg(userName());
    case ENOENT:
        return part == Part::Folder
                   ? ztr("Restore the project from its backup (zido-archive restore), then "
                         "Launch the project.")
                   : ztr("Restore the project from its backup (zido-archive restore) or put the "
                         "file back, then Launch the project.");
    // These cases share one answer because something of the wrong kind, or a loop of links, stands
    // where the folder or file belongs.
    case EISDIR:
    case ENOTDIR:
    case ELOOP:
    case EINVAL:
        return ztr("Put the project's own file in its place, or restore the project from its "
                   "backup, then Launch the project.");
    case EROFS:
        return ztr("Mount its file system for writing, then Launch the project.");
    default:
        return ztr("Check the disk and the file, then Launch the project.");
    }
}

QString ProjectAccess::loadFailure(const QString &project, Part part, const QString &path,
                                   int error)
{
    const char *format = nullptr;
    // A Part added later needs its own case here, as format stays null without one.
    switch (part) {
    case Part::Folder:
        format = "Project %1 cannot be loaded: its folder %2 cannot be read and written: %3. %4";
        break;
    case Part::Settings:
        format = "Project %1 cannot be loaded: its settings file %2 cannot be read: %3. %4";
        break;
    case Part::Database:
        format = "Project %1 cannot be loaded: its database %2 cannot be opened for reading and "
                 "writing: %3. %4";
        break;
    case Part::Structure:
        format = "Project %1 cannot be loaded: its structure file %2 cannot be read: %3. %4";
        break;
    }
    // One step: a name or path holding "%1" stays as it is.
    return ztr(format).arg(project, path, cause(error), advice(error, part));
}

QString ProjectAccess::unreadableContents(const QString &project, Part part, const QString &path,
                                          const QString &why)
{
    // Any part other than Database gets the sentence about the structure file.
    const char *format = part == Part::Database
                             ? "Project %1 cannot be loaded: its database %2 cannot be opened: "
                               "%3. %4"
                             : "Project %1 cannot be loaded: its structure file %2 cannot be "
                               "used: %3. %4";
    return ztr(format).arg(project, path, why, advice(0, part));
}
