#pragma once

// Values the request processor never reads out of the database: the password fields (String
// fields of kind 6) of the project's users object.
//
// HiddenValues is a scope guard. While one exists, every statement prepared on the project's
// database reads such a column as NULL, wherever the column appears: in a select list (the value
// answers as empty), a condition (a comparison with NULL matches no row, so a filter on a
// password cannot tell one stored value from another), an order, a sum or any other expression.
// The rule sits in the database's authorizer, below every statement builder, so no handler needs
// its own check. Writes of the column are not affected: an INSERT or UPDATE still stores the
// value it is given.
//
// State: outside any guard the authorizer is not set (the login, which compares the stored
// password, and every other server code read real values). The first guard of a thread installs
// the authorizer with the hidden (table, column) pairs of the loaded model and removes it when it
// ends; guards made inside it (a batch running in a single-shot request) change nothing.
// On the program's own driver the authorizer is set in a scope of the driver, one per set of
// hidden pairs, so that the statements the connection keeps for reuse are reused only under the
// same rule (a statement prepared under the guard never serves code outside it, nor one prepared
// outside it a guard); on another driver it is set on the handle itself.

#include <QByteArray>
#include <QList>
#include <QPair>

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

    // Whether the field of the object holds values no answer carries: a password field of the
    // host's users object.
    static bool isHidden(const RequestHost *host, const omObject *object, int fieldId);

private:
    static int authorize(void *context, int action, const char *table, const char *column,
                         const char *database, const char *trigger);

    sqlite3 *handle = nullptr;
    // The program's driver, when the database is opened through it.
    SQLiteCipherDriver *driver = nullptr;
    // Table and column names as SQLite reports them, compared without regard to case.
    QList<QPair<QByteArray, QByteArray>> columns;
};
