/*
 * Starts a program at login through a desktop entry in the user's autostart folder, one file per
 * name. The file is the only state: set writes it, contains looks for it and remove deletes it,
 * each after checking the name.
 */
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
// The name becomes part of a file name, so a "/" would lead to another folder.
bool validName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..") && !name.contains(QChar(0));
}

QString configHome()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules say to ignore a relative path here.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base;
}
} // namespace

QString Autostart::entryPath(const QString &name)
{
    return configHome() + QStringLiteral("/autostart/") + name + QStringLiteral(".desktop");
}

bool Autostart::contains(const QString &name)
{
    return validName(name) && QFileInfo(entryPath(name)).isFile();
}

QString Autostart::execLine(const QString &command)
{
    // The Run value is a quoted path. Inside a quoted Exec argument the characters " ` $ \ are
    // escaped with a backslash; the desktop-entry string escaping then doubles backslashes, and
    // "%" is written as "%%" (a field code otherwise).
    QString path = command;
    // The length test keeps a lone quote, which both starts and ends the text, from being
    // stripped.
    if (path.size() >= 2 && path.startsWith(QLatin1Char('"')) && path.endsWith(QLatin1Char('"')))
        path = path.mid(1, path.size() - 2);
    QString quoted;
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        // A line break would end the Exec line early.
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            continue;
        quoted += c;
    }
    // Must follow the loop, so that the added backslashes are doubled too: a$b becomes a\$b, then
    // a\\$b.
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool Autostart::set(const QString &name, const QString &command)
{
    if (!validName(name))
        return false;
    const QString path = entryPath(name);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Exec=%2\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(name, execLine(command));
    f.write(text.toUtf8());
    // QSaveFile replaces the old entry only here, and commit also fails after a failed write, so
    // write needs no check.
    return f.commit();
}

bool Autostart::remove(const QString &name)
{
    if (!validName(name))
        return false;
    const QString path = entryPath(name);
    // A missing entry counts as removed.
    if (!QFileInfo::exists(path))
        return true;
    return QFile::remove(path);
}
