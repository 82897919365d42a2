#include "requests/hiddenvalues.h"

#include "model/omobject.h"
#include "model/omstringfield.h"
#include "requests/requesthost.h"
#include "requests/sqlnames.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace {

// The outermost guard of the thread; null outside every guard.
thread_local HiddenValues *activeGuard = nullptr;

bool isPasswordField(const omField *field)
{
    const auto *text = dynamic_cast<const omStringField *>(field);
    return text && text->t == 1 && text->sub == 6;
}

const omObject *usersObject(const RequestHost *host)
{
    const int id = host->usersObjectId();
    return id < 0 ? nullptr : host->objectById(id);
}

// The driver's authorizer scope of one set of hidden pairs: the same set has the same scope
// for the life of the thread, another set another one (never 0, the scope without authorizer).
quint64 scopeOf(const QList<QPair<QByteArray, QByteArray>> &columns)
{
    thread_local QHash<QByteArray, quint64> scopes;
    QByteArray key;
    for (const auto &column : columns)
        key += column.first + '\0' + column.second + '\0';
    auto it = scopes.find(key);
    if (it == scopes.end())
        it = scopes.insert(key, quint64(scopes.size()) + 1);
    return it.value();
}

} // namespace

HiddenValues::HiddenValues(const RequestHost *host)
{
    if (activeGuard || !host || !host->databaseLoaded())
        return;
    const omObject *users = usersObject(host);
    if (!users)
        return;
    QList<QByteArray> tables{SqlNames::table(users).toUtf8()};
    const QByteArray modelName = users->tableName().toUtf8();
    if (!modelName.isEmpty() && !tables.contains(modelName))
        tables << modelName;
    for (const omField *field : users->fields) {
        if (!isPasswordField(field))
            continue;
        for (const QByteArray &table : qAsConst(tables))
            columns.append({table, SqlNames::column(field->id).toUtf8()});
    }
    if (columns.isEmpty())
        return;
    const QSqlDatabase db = host->database();
    const QVariant native = db.driver() ? db.driver()->handle() : QVariant();
    if (!native.isValid() || qstrcmp(native.typeName(), "sqlite3*") != 0)
        return;
    handle = *static_cast<sqlite3 *const *>(native.constData());
    if (!handle)
        return;
    driver = qobject_cast<SQLiteCipherDriver *>(db.driver());
    if (driver)
        driver->setAuthorizer(&HiddenValues::authorize, this, scopeOf(columns));
    else
        sqlite3_set_authorizer(handle, &HiddenValues::authorize, this);
    activeGuard = this;
}

HiddenValues::~HiddenValues()
{
    if (activeGuard != this)
        return;
    if (driver)
        driver->setAuthorizer(nullptr, nullptr, 0);
    else
        sqlite3_set_authorizer(handle, nullptr, nullptr);
    activeGuard = nullptr;
}

bool HiddenValues::isHidden(const RequestHost *host, const omObject *object, int fieldId)
{
    const omObject *users = host ? usersObject(host) : nullptr;
    return users && object == users && isPasswordField(omObject::getField(users, fieldId));
}

int HiddenValues::authorize(void *context, int action, const char *table, const char *column,
                            const char *, const char *)
{
    if (action != SQLITE_READ || !table || !column)
        return SQLITE_OK;
    const auto *guard = static_cast<const HiddenValues *>(context);
    for (const auto &hidden : guard->columns) {
        if (sqlite3_stricmp(hidden.first.constData(), table) == 0 &&
            sqlite3_stricmp(hidden.second.constData(), column) == 0)
            return SQLITE_IGNORE; // the column reads as NULL in this statement
    }
    return SQLITE_OK;
}
