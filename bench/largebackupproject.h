/*
 * Generates a repeatable SQLite database and a compressed structure file on disk, then keeps the
 * database open and locked for as long as the object lives. The path methods derive from the
 * temporary folder, and make() creates the directories before it writes into them. It is meant to
 * run once per object, since it creates the table and stores the connection that the destructor
 * closes.
 */
#pragma once

// The project of the backup benchmarks, in a temporary folder: a database of about `mebibytes`
// MiB of text (rows of some 4 KiB of words, which compress about 3:1, as a project's do), held
// as the server holds its database (exclusive locking mode, the write lock taken), and a small
// structure file.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <random>

struct LargeBackupProject
{
    QTemporaryDir dir;
    sqlite3 *db = nullptr;
    int rows = 0;
    QString folder() const { return dir.filePath(QStringLiteral("Project/Big")); }
    QString database() const { return QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")); }
    // Only the parent folder is created by make(); the archive itself is not written here.
    QString archive() const { return dir.filePath(QStringLiteral("Backup/Big_2025-03-05.zbase")); }

    LargeBackupProject() = default;
    LargeBackupProject(const LargeBackupProject &) = delete;
    LargeBackupProject &operator=(const LargeBackupProject &) = delete;
    ~LargeBackupProject()
    {
        // Runs before the members are destroyed, so the connection closes before the temporary
        // folder is removed.
        if (db)
            sqlite3_close(db);
    }

    bool make(int mebibytes)
    {
        QDir().mkpath(folder());
        QDir().mkpath(QFileInfo(archive()).path());
        {
            QFile structure(QDir(folder()).filePath(QStringLiteral("Zodi6_0.rst")));
            if (!structure.open(QIODevice::WriteOnly) ||
                structure.write(qCompress(QByteArray(2000, '{'), 9)) <= 0)
                return false;
        }
        if (sqlite3_open(QFile::encodeName(database()).constData(), &db) != SQLITE_OK)
            return false;
        // One transaction spans all the inserts; otherwise each row would be committed separately.
        sqlite3_exec(db,
                     "PRAGMA synchronous=OFF; CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT); "
                     "BEGIN",
                     nullptr, nullptr, nullptr);
        static const char *words[] = {
            "order",  "invoice", "customer", "delivery", "amount", "warehouse", "Moscow",
            "report", "product", "payment",  "account",  "stock",  "supplier",  "contract",
            "date",   "price",   "quantity", "manager",  "office", "department"};
        // The fixed seed gives the same rows on each run.
        std::mt19937 random(42);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (?)", -1, &insert, nullptr);
        // Widened before multiplying: 2048 MiB is 2^31 bytes, which overflows a 32-bit int.
        const qint64 target = qint64(mebibytes) * 1024 * 1024;
        qint64 written = 0;
        QByteArray text;
        while (written < target) {
            text.clear();
            // A round adds at most 17 bytes, so a row holds 4000 to 4016 and 1 MiB takes 262 or
            // 263 rows.
            while (text.size() < 4000) {
                text += words[random() % 20];
                text += ' ';
                text += QByteArray::number(int(random() % 100000));
                text += ' ';
            }
            sqlite3_bind_text(insert, 1, text.constData(), text.size(), SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE)
                return false;
            sqlite3_reset(insert);
            written += text.size();
            ++rows;
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};
