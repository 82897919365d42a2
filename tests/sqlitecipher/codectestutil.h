#pragma once

// Small helpers of the codec tests over the raw SQLite C interface.

#include "sqlitecipher/codec.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVariant>

#include <sqlite3.h>

namespace codectest {

// One connection, closed at the end of its scope.
class Db
{
public:
    Db() = default;
    explicit Db(const QString &path, const QByteArray &key = QByteArray(),
                int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                const char *vfs = nullptr)
    {
        openResult = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, vfs);
        if (openResult == SQLITE_OK && !key.isEmpty())
            keyResult = sqlite3_key(db, key.constData(), key.size());
    }
    ~Db() { close(); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    void close()
    {
        if (db)
            sqlite3_close(db);
        db = nullptr;
    }
    int exec(const QByteArray &sql) const
    {
        return sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    }
    // First column of the first row; invalid when the statement failed.
    QVariant value(const QByteArray &sql) const
    {
        sqlite3_stmt *stmt = nullptr;
        QVariant out;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            switch (sqlite3_column_type(stmt, 0)) {
            case SQLITE_INTEGER:
                out = qlonglong(sqlite3_column_int64(stmt, 0));
                break;
            case SQLITE_NULL:
                out = QString();
                break;
            default:
                out =
                    QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
            }
        }
        sqlite3_finalize(stmt);
        return out;
    }
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(db)); }
    int errorCode() const { return sqlite3_errcode(db); }

    sqlite3 *db = nullptr;
    int openResult = SQLITE_ERROR;
    int keyResult = SQLITE_OK;
};

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Marker text stored in the test rows; it must never appear in an encrypted file.
inline QByteArray marker()
{
    return QByteArrayLiteral("PLAINTEXT-MARKER-7f3a");
}

// Table t(id INTEGER PRIMARY KEY, v TEXT) with rows 1..count holding the marker.
inline bool fillRows(const Db &db, int count, int from = 1)
{
    if (db.exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)") != SQLITE_OK ||
        db.exec("BEGIN") != SQLITE_OK)
        return false;
    const QByteArray sql = "WITH RECURSIVE n(i) AS (SELECT " + QByteArray::number(from) +
                           " UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           QByteArray::number(from + count - 1) + ") INSERT INTO t SELECT i, '" +
                           marker() + "-' || i || '-' || hex(randomblob(20)) FROM n";
    if (db.exec(sql) != SQLITE_OK) {
        db.exec("ROLLBACK");
        return false;
    }
    return db.exec("COMMIT") == SQLITE_OK;
}

} // namespace codectest
