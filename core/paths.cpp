/*
 * Works out the program folder afresh on each call: an override kept for the process under a mutex
 * comes first, then the environment, then Qt. Each source is cleaned to one form, which
 * inProgramDir relies on when it joins a name.
 */
#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex &overrideMutex()
{
    static QMutex m;
    return m;
}
QString &overrideDir()
{
    static QString d;
    return d;
}
QString clean(const QString &dir)
{
    QString d = QDir::cleanPath(QDir::fromNativeSeparators(dir));
    // The size test keeps the root "/" from being cut to an empty text.
    while (d.size() > 1 && d.endsWith(QLatin1Char('/')))
        d.chop(1);
    return d;
}
} // namespace

QString Paths::programDir()
{
    {
        QMutexLocker lock(&overrideMutex());
        // Already cleaned when it was set; the return copies it while the lock is still held.
        if (!overrideDir().isEmpty())
            return overrideDir();
    }
    const QString env = qEnvironmentVariable("ZIDO_PROGRAM_DIR");
    if (!env.isEmpty())
        return clean(QDir(env).absolutePath());
    if (QCoreApplication::instance())
        return clean(QCoreApplication::applicationDirPath());
    return clean(QDir::currentPath());
}

void Paths::setProgramDir(const QString &dir)
{
    QMutexLocker lock(&overrideMutex());
    // Made absolute now, so a later change of the current folder does not move the override.
    overrideDir() = dir.isEmpty() ? QString() : clean(QDir(dir).absolutePath());
}

QString Paths::inProgramDir(const QString &name)
{
    return programDir() + QLatin1Char('/') + name;
}

bool Paths::isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QChar(0));
}
