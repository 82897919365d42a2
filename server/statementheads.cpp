/*
 * Builds a new hash of SQL templates at each call, so a caller's changes to its copy reach no
 * other.
 */
#include "server/statementheads.h"

#include "core/constants.h"

QHash<QString, QString> StatementHeads::all()
{
    // QString::arg fills the lowest number first, wherever it stands: keySS2 given 5, then 7,
    // becomes SELECT f0, f7 FROM t5.
    return {
        {Str::keySI(), QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")},
        {Str::keySU(), QStringLiteral("UPDATE %1 SET %2 WHERE f0 = %3")},
        {Str::keySD1(), QStringLiteral("DELETE FROM %1 WHERE %2 = %3")},
        {Str::keySD2(), QStringLiteral("DELETE FROM %1 WHERE f0 IN (%2)")},
        {Str::keySS1(), QStringLiteral("SELECT %2 FROM %1")},
        {Str::keySS2(), QStringLiteral("SELECT f0, f%2 FROM t%1")},
        {Str::keySSC(), QStringLiteral("SELECT COUNT(*) FROM %1")},
    };
}
