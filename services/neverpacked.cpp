#include "services/neverpacked.h"

QStringList NeverPacked::names()
{
    return {QStringLiteral("_cache"), QStringLiteral("_files"), QStringLiteral("Zodi6_0.ini"),
            QStringLiteral("Zodi6_0.log")};
}

QStringList NeverPacked::sideSuffixes()
{
    return {QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")};
}

QString NeverPacked::restoreStaging()
{
    return QStringLiteral(".zido-restore");
}

bool NeverPacked::isSideFile(const QString &name)
{
    static const QStringList suffixes = sideSuffixes();
    for (const QString &suffix : suffixes)
        if (name.endsWith(suffix, Qt::CaseInsensitive))
            return true;
    return false;
}

bool NeverPacked::matches(const QString &name)
{
    static const QStringList fixed = names();
    return fixed.contains(name, Qt::CaseInsensitive) || isSideFile(name) ||
           name.startsWith(restoreStaging(), Qt::CaseInsensitive);
}
