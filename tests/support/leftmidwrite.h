#pragma once

// A database of an old state that a writer left mid-write when it died (crashedwriter.h), for
// tests of tools that put another database in its place: whatever SQLite would take from its
// side files into a database of the same name must not reach the new one. The old state is the
// table "old_only" and the rows "old N" of the table "messages" (n, v); answers() reads a
// database as any SQLite program opens it (read and write, so that it rolls back a journal or
// replays a log it finds beside it). Header-only.

#include "tests/support/crashedwriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

namespace LeftMidWrite {

enum class How {
    // A transaction larger than the page cache spilled pages into the file: its -journal,
    // holding their old images, is hot.
    HotJournal,
    // Rows committed into the write-ahead log and never checkpointed: a -wal and a -shm.
    Wal,
    // A hot journal left beside the name of a database that is gone.
    OrphanJournal,
};

// The rows "PREFIX 1" .. "PREFIX count" into messages, in one statement.
inline QString messageRows(const QString &prefix, int count)
{
    return QStringLiteral("WITH RECURSIVE i(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM i WHERE "
                          "k < %1) INSERT INTO messages (v) SELECT '%2 ' || k FROM i")
        .arg(count)
        .arg(prefix);
}

inline QString messagesTable()
{
    return QStringLiteral("CREATE TABLE messages (n INTEGER PRIMARY KEY, v TEXT)");
}

// Leaves the database at path (its folder made) as the writer left it; empty when it stands so,
// else what went wrong.
inline QString make(const QString &path, How how)
{
    QDir().mkpath(QFileInfo(path).path());
    QStringList statements;
    if (how == How::Wal)
        statements << QStringLiteral("PRAGMA journal_mode=WAL");
    statements << QStringLiteral("CREATE TABLE old_only (a)") << messagesTable()
               << messageRows(QStringLiteral("old"), 50);
    if (how != How::Wal)
        statements << QStringLiteral("PRAGMA cache_size=5") << QStringLiteral("BEGIN")
                   << QStringLiteral("WITH RECURSIVE i(k) AS (SELECT 1 UNION ALL SELECT k + 1 "
                                     "FROM i WHERE k < 300) INSERT INTO old_only SELECT "
                                     "hex(randomblob(500)) FROM i");
    const QString crashed = CrashedWriter::run(path, statements);
    if (!crashed.isEmpty())
        return crashed;
    if (how == How::Wal) {
        if (QFileInfo(path + QStringLiteral("-wal")).size() == 0 ||
            !QFileInfo::exists(path + QStringLiteral("-shm")))
            return QStringLiteral("no -wal and -shm beside %1").arg(path);
        return QString();
    }
    QFile journal(path + QStringLiteral("-journal"));
    if (!journal.open(QIODevice::ReadOnly) ||
        !journal.read(8).startsWith("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"))
        return QStringLiteral("no hot journal beside %1").arg(path);
    if (how == How::OrphanJournal && !QFile::remove(path))
        return QStringLiteral("cannot remove %1").arg(path);
    return QString();
}

// The first value of each statement's answer, joined by "|", as a program that opens the
// database at path finds them; an error names the statement.
inline QString answers(const QString &path, const QStringList &statements)
{
    sqlite3 *db = nullptr;
    QStringList values;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        values << QStringLiteral("<does not open: %1>").arg(QString::fromUtf8(sqlite3_errmsg(db)));
    } else {
        for (const QString &statement : statements) {
            sqlite3_stmt *query = nullptr;
            const QByteArray sql = statement.toUtf8();
            if (sqlite3_prepare_v2(db, sql.constData(), -1, &query, nullptr) != SQLITE_OK ||
                sqlite3_step(query) != SQLITE_ROW) {
                values << QStringLiteral("<%1: %2>")
                              .arg(statement, QString::fromUtf8(sqlite3_errmsg(db)));
            } else {
                values << QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(query, 0)));
            }
            sqlite3_finalize(query);
        }
    }
    sqlite3_close(db);
    return values.join(QLatin1Char('|'));
}

// What answers() finds of the messages: the integrity check, the rows of the prefix, the old
// rows and whether the old table is there.
inline QStringList messageChecks(const QString &prefix)
{
    return {QStringLiteral("PRAGMA integrity_check"),
            QStringLiteral("SELECT count(*) FROM messages WHERE v LIKE '%1 %'").arg(prefix),
            QStringLiteral("SELECT count(*) FROM messages WHERE v LIKE 'old %'"),
            QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'old_only'")};
}

} // namespace LeftMidWrite
