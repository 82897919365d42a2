#pragma once

// The texts of the statements a database connection prepares and runs, as written (bound values
// not expanded), collected while a Trace lives. Hostile-input tests compare them with those of a
// harmless request: outside text must never become part of a statement.

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

class StatementTrace
{
public:
    explicit StatementTrace(const QSqlDatabase &db)
        : handle(*static_cast<sqlite3 *const *>(db.driver()->handle().data()))
    {
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &StatementTrace::callback, this);
    }
    ~StatementTrace() { sqlite3_trace_v2(handle, 0, nullptr, nullptr); }
    StatementTrace(const StatementTrace &) = delete;
    StatementTrace &operator=(const StatementTrace &) = delete;

    QStringList texts;

private:
    static int callback(unsigned, void *self, void *statement, void *)
    {
        const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
        static_cast<StatementTrace *>(self)->texts << QString::fromUtf8(sql ? sql : "");
        return 0;
    }
    sqlite3 *handle;
};

// The hostile texts every field of a request is tried with.
inline QList<QPair<QString, QString>> hostileTexts()
{
    return {
        {QStringLiteral("quote"), QStringLiteral("1' OR '1'='1")},
        {QStringLiteral("double quote"), QStringLiteral("3\" OR \"\"=\"")},
        {QStringLiteral("comment"), QStringLiteral("1 --")},
        {QStringLiteral("attach"), QStringLiteral("1; ATTACH DATABASE 'x.db' AS x; --")},
        {QStringLiteral("drop"), QStringLiteral("0); DROP TABLE t3; --")},
        {QStringLiteral("NUL"), QStringLiteral("1") + QChar(0) + QStringLiteral("2")},
        {QStringLiteral("100 000 characters"), QString(100000, QLatin1Char('9'))},
        {QStringLiteral("beyond 64 bits"), QStringLiteral("99999999999999999999999")},
    };
}
