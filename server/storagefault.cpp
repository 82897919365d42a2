#include "server/storagefault.h"

#include "core/systemerror.h"
#include "core/translator.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

bool isDiskErrno(int code)
{
    return code == ENOSPC || code == EDQUOT || code == EROFS || code == EIO;
}

// What the user can do about the cause, and what is still answered meanwhile.
QString advice(int cause, bool write)
{
    if (!write && cause != ENOSPC && cause != EDQUOT)
        return Translator::tr(QStringLiteral("Reads and logins get an error answer too: stop the "
                                             "project, make its file system work and take writes "
                                             "again, then start the project."));
    if (cause == ENOSPC || cause == EDQUOT)
        return Translator::tr(QStringLiteral("Reads are still answered; free space on the disk and "
                                             "writes work again without a restart."));
    if (cause == EROFS)
        return Translator::tr(QStringLiteral("Reads are still answered; stop the project, make "
                                             "its file system writable again, then start the "
                                             "project."));
    return Translator::tr(QStringLiteral("Check the disk; stop the project and start it again "
                                         "once the disk works."));
}

} // namespace

void StorageFault::setProject(const QString &projectName, const QString &projectFolder)
{
    project = projectName;
    folder = QDir::toNativeSeparators(projectFolder);
}

bool StorageFault::mayBeFileSystem(int sqliteCode)
{
    const int primary = sqliteCode & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_IOERR ||
           primary == SQLITE_CANTOPEN;
}

int StorageFault::fileSystemCause(int sqliteCode, int systemErrno, int folderCause)
{
    if (!mayBeFileSystem(sqliteCode))
        return 0;
    if (isDiskErrno(systemErrno))
        return systemErrno;
    if (folderCause != 0)
        return folderCause;
    switch (sqliteCode & 0xff) {
    case SQLITE_FULL:
        return ENOSPC;
    case SQLITE_READONLY:
        // A file the system lets us read only (EACCES), or a database opened read-only.
        return systemErrno != 0 ? systemErrno : EROFS;
    case SQLITE_IOERR:
        return systemErrno != 0 ? systemErrno : EIO;
    default:
        // A file that cannot be opened while the folder takes writes: not the disk's.
        return 0;
    }
}

int StorageFault::folderWriteCause(const QString &folder)
{
    // A name of its own, made new (never an entry already there, a link someone put under the
    // name included), so that only the check's own file is written and removed.
    QByteArray path =
        QFile::encodeName(QDir(folder).filePath(QStringLiteral(".zido-write-check-XXXXXX")));
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return isDiskErrno(errno) ? errno : 0;
    // A block's worth, so that a full disk has to find room for it.
    const QByteArray block(4096, '\0');
    int cause = 0;
    if (::write(fd, block.constData(), size_t(block.size())) < 0)
        cause = isDiskErrno(errno) ? errno : 0;
    ::close(fd);
    ::unlink(path.constData());
    return cause;
}

std::optional<StorageFault::Notice> StorageFault::failed(int cause, bool write)
{
    if (cause == 0)
        return std::nullopt;
    if (current == State::Failing && cause == failing)
        return std::nullopt;
    current = State::Failing;
    failing = cause;
    const QString reason = SystemError::text(cause);
    Notice notice;
    notice.failure = true;
    notice.event = (write ? Translator::tr(QStringLiteral("Writes to the database fail: %1"))
                          : Translator::tr(QStringLiteral("Reads of the database fail: %1")))
                       .arg(reason);
    notice.info = folder;
    const QString what =
        write ? Translator::tr(QStringLiteral("Project %1: the database in %2 cannot be written: "
                                              "%3."))
              : Translator::tr(QStringLiteral("Project %1: the database in %2 cannot be read: "
                                              "%3."));
    notice.line = what.arg(project, folder, reason) + QLatin1Char(' ') + advice(cause, write);
    return notice;
}

std::optional<StorageFault::Notice> StorageFault::written()
{
    if (current == State::Clear)
        return std::nullopt;
    current = State::Clear;
    failing = 0;
    Notice notice;
    notice.failure = false;
    notice.event = Translator::tr(QStringLiteral("Writes to the database succeed again"));
    notice.info = folder;
    notice.line = Translator::tr(QStringLiteral("Project %1: writes to the database in %2 "
                                                "succeed again"))
                      .arg(project, folder);
    return notice;
}
