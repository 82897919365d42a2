#include "platform/trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// The user's trash folder ($XDG_DATA_HOME/Trash with files/ and info/), made when missing.
// Qt 5.15 moves an item into "files/" of the working folder and reports success when it cannot
// set up this folder itself (e.g. when XDG_DATA_HOME does not exist yet), so it is made first.
bool ensureHomeTrash()
{
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty())
        return false;
    const QString trash = dataHome + QStringLiteral("/Trash");
    if (!QDir().mkpath(trash + QStringLiteral("/files")) ||
        !QDir().mkpath(trash + QStringLiteral("/info")))
        return false;
    QFile::setPermissions(trash, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

} // namespace

bool Trash::moveToTrash(const QString &path)
{
    const QFileInfo source(path);
    if (path.isEmpty() || (!source.exists() && !source.isSymLink()))
        return false;
    if (!ensureHomeTrash())
        return false;
    QString pathInTrash;
    if (!QFile::moveToTrash(path, &pathInTrash))
        return false;
    if (!QFileInfo(pathInTrash).isAbsolute()) {
        // The item did not reach a trash folder: put it back where it was.
        QDir().rename(pathInTrash, source.absoluteFilePath());
        return false;
    }
    return true;
}
