/*
 * Replaces a file by way of a hidden neighbour, with small helpers that cover the differences
 * between Windows and POSIX. In write, ok and why carry the outcome along: after a failed step the
 * later ones are skipped, and one common block removes the neighbour and reports the reason. Once
 * the rename has succeeded there is nothing left to undo, so a failure of the folder sync is
 * reported on its own. isTempFileOf recognises names of the pattern that write uses.
 */
#include "core/safefile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// One hook for the whole process, empty until setStepHook fills it.
std::function<void(SafeFile::Step, const QString &)> &stepHook()
{
    static std::function<void(SafeFile::Step, const QString &)> hook;
    return hook;
}

void reached(SafeFile::Step step, const QString &path)
{
    if (stepHook())
        stepHook()(step, path);
}

// Makes the folder's entries durable (the rename into it): false with *why when the system
// refuses. A file system that cannot sync a folder at all (EINVAL) has nothing more to make
// durable.
bool syncFolder(const QString &folder, QString *why)
{
#ifdef Q_OS_WIN
    // Nothing more is done here on Windows; replace already asks for the move with
    // MOVEFILE_WRITE_THROUGH.
    Q_UNUSED(folder)
    Q_UNUSED(why)
    return true;
#else
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("cannot open the folder to sync it: %1").arg(qt_error_string(errno));
        return false;
    }
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    // errno is read before the close below, which could overwrite it.
    if (!ok)
        *why = QStringLiteral("cannot sync the folder: %1").arg(qt_error_string(errno));
    ::close(fd);
    return ok;
#endif
}

// Reaches only what QFile has already passed to the system, so the caller must flush first.
bool syncToDisk(QFile &file)
{
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Renames from over to, replacing to when it exists.
bool replace(const QString &from, const QString &to, QString *why)
{
#ifdef Q_OS_WIN
    // wchar_t has 16 bits on Windows, so the text of utf16() can be passed as it is. Without
    // MOVEFILE_REPLACE_EXISTING the move would fail whenever the target exists.
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(from.utf16()),
                    reinterpret_cast<const wchar_t *>(to.utf16()),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *why = qt_error_string(int(GetLastError()));
    return false;
#else
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *why = qt_error_string(errno);
    return false;
#endif
}

} // namespace

bool SafeFile::write(const QString &path, const QByteArray &content, QString *error,
                     QString *failedPath)
{
    QString why;
    const QFileInfo target(path);
    // What refuses: the folder that holds the new file, but for the rename over the target.
    QString refused = target.absolutePath();
    QFile file;
    // A new file of a name no one else uses, hidden beside the target.
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        // For "a.ini" the name may be ".a.ini.0000beef.part"; the padding to 8 digits is what
        // isTempFileOf looks for.
        file.setFileName(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                         QStringLiteral(".%1.part")
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        // NewOnly fails on a name already taken instead of opening that file, and the next attempt
        // draws another number. After 16 failures the last reason is reported.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            why = file.errorString();
    }
    if (!file.isOpen()) {
        if (error)
            *error = why;
        if (failedPath)
            *failedPath = refused;
        return false;
    }
    reached(Step::Created, path);
    // QFile buffers what it is given, so a full disk may show only in the flush; both results have
    // to count.
    bool ok = file.write(content) == content.size() && file.flush();
    if (!ok)
        why = file.errorString();
    if (ok)
        reached(Step::Written, path);
    if (ok && !syncToDisk(file)) {
        ok = false;
        why = QStringLiteral("sync to disk failed");
    }
    if (ok)
        reached(Step::Synced, path);
    // Set before the rename, so the target does not appear for a moment with the default
    // permissions of a new file.
    if (ok && target.exists())
        file.setPermissions(QFile::permissions(path));
    file.close();
    // Closing can fail too, so the error is looked at once more while the old content is still in
    // place.
    if (ok && file.error() != QFileDevice::NoError) {
        ok = false;
        why = file.errorString();
    }
    if (ok) {
        ok = replace(file.fileName(), path, &why);
        if (!ok)
            refused = path;
    }
    if (!ok) {
        // The file is closed by now on every path that leads here, and nothing has been renamed,
        // so only the neighbour goes.
        QFile::remove(file.fileName());
        if (error)
            *error = why;
        if (failedPath)
            *failedPath = refused;
        return false;
    }
    reached(Step::Renamed, path);
    if (!syncFolder(target.absolutePath(), &why)) {
        if (error)
            *error = QStringLiteral("%1 (the new content is in place)").arg(why);
        // refused still names the folder here, as it changes only when the rename fails.
        if (failedPath)
            *failedPath = refused;
        return false;
    }
    reached(Step::FolderSynced, path);
    return true;
}

bool SafeFile::isTempFileOf(const QString &name, const QString &target)
{
    // The anchors tie the digits and "part" to the end, so the group may hold dots itself. Case is
    // ignored here and in the comparison: ".Demo.ini.0A1B2C3D.part" belongs to "demo.ini".
    static const QRegularExpression form(QStringLiteral("^\\.(.+)\\.[0-9a-f]{8}\\.part$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(name);
    return match.hasMatch() && match.captured(1).compare(target, Qt::CaseInsensitive) == 0;
}

void SafeFile::setStepHook(std::function<void(Step step, const QString &path)> hook)
{
    stepHook() = std::move(hook);
}
