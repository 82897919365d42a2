#pragma once

// Another program that keeps committing to a SQLite database, for tests of what a reader copies
// meanwhile: a child process forked from the test, with a connection of its own (a busy timeout
// of 30 s, so that a reader's lock makes it wait rather than fail), that makes the database,
// fills it in one transaction, then commits one more row every few milliseconds until it is
// killed. After each commit it tells the parent how many rows are committed, so that the test
// knows which rows a copy begun then must hold. Header-only.
//
// The table is t (n INTEGER PRIMARY KEY, v BLOB), rows numbered from 1 without a gap.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

class BusyWriter
{
public:
    BusyWriter() = default;
    BusyWriter(const BusyWriter &) = delete;
    BusyWriter &operator=(const BusyWriter &) = delete;
    ~BusyWriter() { stop(); }

    // Starts the child on the database at path (which must not exist yet; journalMode
    // "delete" or "wal"): `rows` rows of rowBytes random bytes each, then a row every
    // intervalMs. Returns once the first rows are committed; false when the child failed.
    bool start(const QString &path, const QString &journalMode, int rows, int rowBytes,
               int intervalMs)
    {
        const QByteArray name = QFile::encodeName(path);
        const QByteArray setup =
            QStringLiteral("PRAGMA journal_mode=%1; CREATE TABLE t (n INTEGER PRIMARY KEY, v "
                           "BLOB); WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                           "k WHERE i < %2) INSERT INTO t (v) SELECT randomblob(%3) FROM k")
                .arg(journalMode)
                .arg(rows)
                .arg(rowBytes)
                .toUtf8();
        const QByteArray insert =
            QStringLiteral("INSERT INTO t (v) VALUES (randomblob(%1))").arg(rowBytes).toUtf8();
        int report[2];
        if (::pipe(report) != 0)
            return false;
        child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            ::close(report[0]);
            sqlite3 *db = nullptr;
            qint64 committed = -1;
            if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                nullptr) == SQLITE_OK &&
                sqlite3_busy_timeout(db, 30000) == SQLITE_OK &&
                sqlite3_exec(db, setup.constData(), nullptr, nullptr, nullptr) == SQLITE_OK)
                committed = rows;
            if (::write(report[1], &committed, sizeof committed) != sizeof committed ||
                committed < 0)
                ::_exit(1);
            // From here on a report that does not fit in the pipe is dropped: the child never
            // waits for its parent.
            ::fcntl(report[1], F_SETFL, O_NONBLOCK);
            for (;;) {
                ::usleep(useconds_t(intervalMs) * 1000);
                if (sqlite3_exec(db, insert.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
                    ::_exit(2);
                ++committed;
                const ssize_t written = ::write(report[1], &committed, sizeof committed);
                (void)written;
            }
        }
        ::close(report[1]);
        reports = report[0];
        qint64 first = -1;
        if (::read(reports, &first, sizeof first) != sizeof first || first < 0)
            return false;
        last = first;
        ::fcntl(reports, F_SETFL, O_NONBLOCK);
        return true;
    }

    // The rows the child told committed so far.
    qint64 committed()
    {
        qint64 value = 0;
        while (reports >= 0 && ::read(reports, &value, sizeof value) == sizeof value)
            last = value;
        return last;
    }

    // Whether the child still runs (it ends only when a commit of it fails).
    bool running()
    {
        if (child <= 0)
            return false;
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == 0)
            return true;
        child = -1;
        return false;
    }

    void stop()
    {
        if (child > 0) {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            child = -1;
        }
        if (reports >= 0) {
            ::close(reports);
            reports = -1;
        }
    }

private:
    pid_t child = -1;
    int reports = -1;
    qint64 last = 0;
};
