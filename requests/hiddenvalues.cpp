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
#include <QVector>

#include <sqlite3.h>

namespace {

// The guards of the thread whose rule was installed, in the order they began.
QVector<HiddenValues *> &guards()
{
    thread_local QVector<HiddenValues *> list;
    return list;
}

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

// The SQLite handle of a driver other than the program's (null when it has none, or is closed).
sqlite3 *sqliteHandle(const QSqlDriver *driver)
{
    const QVariant native = driver ? driver->handle() : QVariant();
    if (!native.isValid() || qstrcmp(native.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(native.constData());
}

} // namespace

HiddenValues::HiddenValues(const RequestHost *host)
{
    if (!host)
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
    QSqlDriver *sqlDriver = db.driver();
    // The program's driver takes the rule open or closed: its scope stays across an open.
    driver = qobject_cast<SQLiteCipherDriver *>(sqlDriver);
    if (!driver) {
        handle = sqliteHandle(sqlDriver);
        if (!handle) {
            // A closed connection runs nothing; an open one that is not SQLite's takes no rule.
            refused = db.isOpen();
            return;
        }
    }
    scope = scopeOf(columns);
    target = sqlDriver;
    install(this);
    guards().append(this);
}

HiddenValues::~HiddenValues()
{
    QVector<HiddenValues *> &list = guards();
    const int at = list.lastIndexOf(this);
    if (at < 0)
        return;
    // The rule in force on the connection is the one of its latest guard: only when this guard
    // was that one does another rule (the guard's it was made inside of, or none) come back.
    bool latest = true;
    for (int i = at + 1; i < list.size(); ++i)
        latest = latest && list.at(i)->target.data() != target.data();
    list.remove(at);
    if (!latest || !target)
        return;
    const HiddenValues *outer = nullptr;
    for (int i = list.size() - 1; i >= 0 && !outer; --i) {
        if (list.at(i)->target.data() == target.data())
            outer = list.at(i);
    }
    install(outer);
}

void HiddenValues::install(const HiddenValues *guard) const
{
    if (!target)
        return; // the connection is gone
    void *context = const_cast<HiddenValues *>(guard);
    if (driver) {
        if (guard)
            driver->setAuthorizer(&HiddenValues::authorize, context, guard->scope);
        else
            driver->setAuthorizer(nullptr, nullptr, 0);
        return;
    }
    // Only on the handle the rule was set on: a closed connection runs nothing.
    if (sqliteHandle(target) == handle)
        sqlite3_set_authorizer(handle, guard ? &HiddenValues::authorize : nullptr, context);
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
