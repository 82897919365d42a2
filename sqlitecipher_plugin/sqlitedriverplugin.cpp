/*
 * Both functions take the name from SQLiteCipherDriver::driverName, so the key offered to Qt and
 * the name create accepts cannot differ.
 */
#include "sqlitedriverplugin.h"

#include "sqlitecipher/sqlitecipherdriver.h"

QSqlDriver *SQLiteDriverPlugin::create(const QString &name)
{
    if (name == QLatin1String(SQLiteCipherDriver::driverName))
        return new SQLiteCipherDriver();
    return nullptr;
}

QStringList SQLiteDriverPlugin::keys() const
{
    return {QLatin1String(SQLiteCipherDriver::driverName)};
}
