#pragma once

// Another program writing a SQLite database that dies in the middle (SIGKILL), for tests of what
// a reader finds after it: a child process forked from the test, which opens its own
// connection to the file (with a key when given, through the page codec the test registered),
// runs the statements and kills itself, so that a write-ahead log it committed to is never
// checkpointed and a transaction it left open leaves a hot journal. Header-only.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include "sqlitecipher/codec.h"

#include <sqlite3.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace CrashedWriter {

// Runs the statements (one sqlite3_exec each) in a child on the database at path, then kills
// the child. Empty when the child ran them all and died of SIGKILL; else what went wrong.
inline QString run(const QString &path, const QStringList &statements,
                   const QByteArray &key = QByteArray())
{
    const QByteArray name = QFile::encodeName(path);
    QList<QByteArray> sql;
    for (const QString &statement : statements)
        sql << statement.toUtf8();
    int report[2];
    if (::pipe(report) != 0)
        return QStringLiteral("no pipe");
    const pid_t child = ::fork();
    if (child < 0)
        return QStringLiteral("no child process");
    if (child == 0) {
        ::close(report[0]);
        sqlite3 *db = nullptr;
        char status = 'o';
        if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            status = 'n';
        if (status == 'o' && !key.isEmpty() && sqlite3_key(db, key.constData(), key.size()) != 0)
            status = 'k';
        for (const QByteArray &statement : qAsConst(sql))
            if (status == 'o' &&
                sqlite3_exec(db, statement.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
                status = 's';
        if (::write(report[1], &status, 1) != 1)
            status = 'w';
        ::raise(SIGKILL);
        ::_exit(1);
    }
    ::close(report[1]);
    char status = 0;
    const bool told = ::read(report[0], &status, 1) == 1;
    ::close(report[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    if (!told)
        return QStringLiteral("the child told nothing");
    if (status != 'o')
        return QStringLiteral("the child failed (%1)").arg(QLatin1Char(status));
    if (!WIFSIGNALED(wstatus) || WTERMSIG(wstatus) != SIGKILL)
        return QStringLiteral("the child was not killed");
    return QString();
}

} // namespace CrashedWriter
