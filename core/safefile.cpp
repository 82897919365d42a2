#include "core/safefile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#endif

namespace {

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

bool SafeFile::write(const QString &path, const QByteArray &content, QString *error)
{
    QString why;
    const QFileInfo target(path);
    QFile file;
    // A new file of a name no one else uses, hidden beside the target.
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        file.setFileName(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                         QStringLiteral(".%1.part")
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            why = file.errorString();
    }
    if (!file.isOpen()) {
        if (error)
            *error = why;
        return false;
    }
    bool ok = file.write(content) == content.size() && file.flush();
    if (!ok)
        why = file.errorString();
    if (ok && !syncToDisk(file)) {
        ok = false;
        why = QStringLiteral("sync to disk failed");
    }
    if (ok && target.exists())
        file.setPermissions(QFile::permissions(path));
    file.close();
    if (ok && file.error() != QFileDevice::NoError) {
        ok = false;
        why = file.errorString();
    }
    if (ok)
        ok = replace(file.fileName(), path, &why);
    if (!ok) {
        QFile::remove(file.fileName());
        if (error)
            *error = why;
    }
    return ok;
}
