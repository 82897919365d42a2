/*
 * Decides by name alone, without looking at the disk, what a backup passes over: matches() joins
 * the tests for fixed names, database side files, the staging prefix and the settings' side files.
 */
#include "services/neverpacked.h"

#include "core/constants.h"
#include "core/safefile.h"

#include <QRegularExpression>

QStringList NeverPacked::names()
{
    return {QStringLiteral("_cache"), QStringLiteral("_files"), Const::iniFileName(),
            QStringLiteral("Zodi6_0.log")};
}

QStringList NeverPacked::settingsNames()
{
    return {Const::iniFileName()};
}

bool NeverPacked::isSettingsSideFile(const QString &name)
{
    // QTemporaryFile's template: the name, a dot, six letters or digits.
    static const QRegularExpression copy(QStringLiteral("^(.+)\\.[A-Za-z0-9]{6}$"));
    static const QStringList settings = settingsNames();
    for (const QString &file : settings) {
        // The .rmlock name needs its own test: its six letters fit the pattern below, but the part
        // captured there still ends in .lock and so differs from the settings name.
        if (name.compare(file + QStringLiteral(".lock"), Qt::CaseInsensitive) == 0 ||
            name.compare(file + QStringLiteral(".lock.rmlock"), Qt::CaseInsensitive) == 0 ||
            SafeFile::isTempFileOf(name, file))
            return true;
        const QRegularExpressionMatch match = copy.match(name);
        if (match.hasMatch() && match.captured(1).compare(file, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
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
    // The ending alone decides: notes-wal matches even with no database called notes beside it.
    for (const QString &suffix : suffixes)
        if (name.endsWith(suffix, Qt::CaseInsensitive))
            return true;
    return false;
}

bool NeverPacked::matches(const QString &name)
{
    static const QStringList fixed = names();
    // Fixed names must match whole, the staging name only as a prefix: .zido-restore-2 is passed
    // over, _cache2 is not.
    return fixed.contains(name, Qt::CaseInsensitive) || isSideFile(name) ||
           name.startsWith(restoreStaging(), Qt::CaseInsensitive) || isSettingsSideFile(name);
}
