/*
 * Builds the project list by putting each subfolder name of the root through look. look tests the
 * name, access to the folder, the presence of the settings file, its readability and its type, in
 * that order. A folder that does not count as a project gives nothing, while an access error gives
 * an entry marked unreadable, with the details its message is made from.
 */
#include "core/projectscan.h"

#include "core/constants.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>

QString ProjectScan::Entry::message() const
{
    return readable ? QString() : ProjectAccess::loadFailure(name, part, path, error);
}

QList<ProjectScan::Entry> ProjectScan::scan(const QString &root)
{
    QList<Entry> entries;
    // QDir takes an empty path for the current folder, which would then be listed by mistake.
    if (root.isEmpty())
        return entries;
    // Folders the manager cannot enter are folders all the same (the listing reads only the
    // projects folder itself); QDir sorts by name.
    const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names)
        if (const std::optional<Entry> entry = look(root, name))
            entries.append(*entry);
    return entries;
}

std::optional<ProjectScan::Entry> ProjectScan::look(const QString &root, const QString &name)
{
    // look can be called without scan, so it tests the name itself; "a/b" would reach below the
    // root's own entries.
    if (root.isEmpty() || name.isEmpty() || name.startsWith(QLatin1Char('.')) ||
        name.contains(QLatin1Char('/')))
        return std::nullopt;
    Entry entry;
    entry.name = name;
    const QString folder = QDir::toNativeSeparators(QDir(root).absoluteFilePath(name));
    // Fills the failure into entry, whose name is already set, and returns it as the result of
    // look.
    const auto unreadable = [&entry](ProjectAccess::Part part, const QString &path, int error) {
        entry.readable = false;
        entry.part = part;
        entry.path = path;
        entry.error = error;
        return entry;
    };
    if (const int error = ProjectAccess::check(folder, ProjectAccess::Need::ReadFolder)) {
        if (error == ENOENT)
            return std::nullopt; // gone since the listing
        return unreadable(ProjectAccess::Part::Folder, folder, error);
    }
    const QString ini = QDir(folder).filePath(Const::iniFileName());
    // exists follows links and so calls a dangling one missing. The isSymLink test keeps such a
    // project in, and the check below then reports its error.
    if (!QFileInfo::exists(ini) && !QFileInfo(ini).isSymLink())
        return std::nullopt;
    if (const int error = ProjectAccess::check(ini, ProjectAccess::Need::ReadFile))
        return unreadable(ProjectAccess::Part::Settings, QDir::toNativeSeparators(ini), error);
    // Opened only after the check, because an unreadable file would look like one without a "Type"
    // here and the project would drop out of the list.
    QSettings s(ini, QSettings::IniFormat);
    s.beginGroup(QStringLiteral("Properties"));
    if (!s.contains(QStringLiteral("Type")) || s.value(QStringLiteral("Type")).toInt() != 2)
        return std::nullopt;
    return entry;
}
