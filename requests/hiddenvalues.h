#pragma once

// Values the request processor never reads out of the database: the password fields (String
// fields of kind 6) of the project's users object.
//
// HiddenValues is a scope guard. While one exists, every statement run on the project's database
// reads such a column as NULL, wherever the column appears: in a select list (the value answers
// as empty), a condition (a comparison with NULL matches no row, so a filter on a password
// cannot tell one stored value from another), an order, a sum or any other expression. The rule
// sits in the database's authorizer, below every statement builder, so no handler needs its own
// check. Writes of the column are not affected: an INSERT or UPDATE still stores the value it is
// given.
//
// On the program's own driver the rule is an authorizer scope of the driver, one per set of
// hidden pairs, and the driver runs a statement only under the scope it was prepared in (it
// prepares a query of another scope again before running it; sqlitecipherdriver.h). So a query
// prepared, or run and kept, outside the guard and run inside it reads NULL; one prepared inside
// and run outside reads the real value; the statements the connection keeps serve only the rule
// they were prepared under; and the scope stays if the connection is closed and opened again
// during the guard. On another SQLite driver the authorizer is set on the handle itself: SQLite
// then prepares every statement again under it, so a query from before the guard reads NULL (and
// one prepared inside goes on reading NULL after it).
//
// States: outside every guard of a connection no rule is set (the login, which compares the
// stored password, and the server's own code read real values). A guard installs the rule of
// its host's hidden pairs when it begins and, when it ends, puts back what was there before it:
// the rule of the guard it was made inside of on the same connection (a batch running in a
// single-shot request), or none. The guards of a thread end in the reverse order of their
// beginning.
//
// A guard installs no rule in these cases, and no password can be read in any of them:
//  - no host: there is no database to read;
//  - the host names no users object (a project without users, or no model loaded), or the users
//    object has no password field: no column holds a password, and the request code reaches
//    tables and columns only through the loaded model's objects;
//  - the database is closed and not opened by the program's driver: Qt's SQL layer runs no
//    statement on a closed connection, and the request code has no way to open it (RequestHost);
//  - the database is open through a driver that gives no SQLite handle: no rule can be set, so
//    holds() is false, and the request code runs nothing under such a guard (the request is
//    refused with a line in the project's text log).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSqlDriver>

struct sqlite3;
class RequestHost;
class SQLiteCipherDriver;
class omObject;

class HiddenValues
{
public:
    explicit HiddenValues(const RequestHost *host);
    ~HiddenValues();
    HiddenValues(const HiddenValues &) = delete;
    HiddenValues &operator=(const HiddenValues &) = delete;

    // False when the database holds passwords and no rule could be set on it: the caller must
    // run no statement on it.
    bool holds() const { return !refused; }

    // Whether the field of the object holds values no answer carries: a password field of the
    // host's users object.
    static bool isHidden(const RequestHost *host, const omObject *object, int fieldId);

private:
    static int authorize(void *context, int action, const char *table, const char *column,
                         const char *database, const char *trigger);
    // Sets the rule of `guard` (none: no rule) on the connection of this guard.
    void install(const HiddenValues *guard) const;

    // The connection's driver while this guard's rule is installed on it (null otherwise).
    QPointer<QSqlDriver> target;
    // The program's driver, when the database is opened through it.
    SQLiteCipherDriver *driver = nullptr;
    // Another SQLite driver's handle, on which the rule is set directly.
    sqlite3 *handle = nullptr;
    quint64 scope = 0;
    bool refused = false;
    // Table and column names as SQLite reports them, compared without regard to case.
    QList<QPair<QByteArray, QByteArray>> columns;
};
