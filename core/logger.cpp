/*
 * Writes time-stamped lines to text files and rows to an SQLite table, and reads the rows back as
 * one joined text. The text side is static and opens and closes its file for every entry under a
 * process-wide mutex. The table side belongs to an object: open() registers the connection and
 * builds the table, and the methods that touch rows fetch the connection through database(), which
 * reopens it when needed. When no connection can be had, the row writers return without a sign and
 * loadLog() answers with an empty text.
 */
#include "core/logger.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/paths.h"
#include "core/translator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <cstdio>

namespace {

QMutex &textLogMutex()
{
    static QMutex m;
    return m;
}

QMutex &driverMutex()
{
    static QMutex m;
    return m;
}

QString &driverNameRef()
{
    static QString name = QStringLiteral("KSQLITE");
    return name;
}

// The loaded values are joined with "||," and "||:", so a value that holds "||" could shift
// the columns of the reader. Break every such pair apart with a blank.
QString neutralised(QString value)
{
    // One pass is not enough for longer runs: "|||" becomes "| ||", which still holds a pair, and
    // the second pass makes it "| | |".
    const QString pair = QStringLiteral("||");
    while (value.contains(pair))
        value.replace(pair, QStringLiteral("| |"));
    return value;
}

} // namespace

Logger::Logger(QObject *parent)
    : QObject(parent)
    , m_connectionName(QUuid::createUuid().toString(QUuid::WithBraces))
{}

Logger::~Logger() = default;

QString Logger::driverName()
{
    QMutexLocker lock(&driverMutex());
    return driverNameRef();
}

// Only later open() calls see the new name; a connection already added keeps its driver.
void Logger::setDriverName(const QString &name)
{
    QMutexLocker lock(&driverMutex());
    driverNameRef() = name;
}

bool Logger::isValidLogName(const QString &name)
{
    // Single dots are allowed, so "a.b" passes while "a..b" is refused.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(0)) || name.contains(QLatin1String("..")))
        return false;
    return true;
}

QString Logger::logFilePath(const QString &name)
{
    return QDir::toNativeSeparators(Paths::programDir()) + QDir::separator() +
           QStringLiteral("%1.log").arg(name);
}

void Logger::write(const QString &name, const QString &text)
{
    if (!isValidLogName(name))
        return;
    const QString path = logFilePath(name);
    // The line is built before the lock is taken, so the lock covers file work only. The text is
    // appended, not passed to arg(), so a "%1" in it stays as written.
    const QByteArray line =
        (QStringLiteral("%1  ").arg(Clock::now().toString(QStringLiteral("dd.MM HH:mm:ss:zzz"))) +
         text + QStringLiteral("\r\n"))
            .toUtf8();
    QMutexLocker lock(&textLogMutex());
    QFile f(path);
    QIODevice::OpenMode mode = QIODevice::WriteOnly;
    const QFileInfo info(path);
    // A file of exactly 1048576 bytes is still appended to, so it can exceed the limit by its last
    // entry.
    if (info.exists() && info.size() > maxLogSize)
        mode |= QIODevice::Truncate;
    else
        mode |= QIODevice::Append;
    if (!f.open(mode))
        return;
    f.write(line);
    f.close();
}

void Logger::failure(const QString &name, const QString &text)
{
    // A refused name or an unwritable file stops only this line; standard error still gets the
    // text.
    write(name, text);
    // In the program's language, as the text is.
    const QByteArray line =
        (Translator::tr(QStringLiteral("Error")) + QStringLiteral(": ") + text + QLatin1Char('\n'))
            .toLocal8Bit();
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

void Logger::notice(const QString &name, const QString &text)
{
    write(name, text);
    const QByteArray line = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

bool Logger::open(const QString &logName, const QString &path)
{
    {
        // Opening for read and write creates a missing file and shows that the path is writable
        // before the old connection is given up. On failure that connection stays as it was.
        QFile f(path);
        if (!f.open(QIODevice::ReadWrite)) {
            QString lang;
            if (Translator *t = Translator::instance())
                lang = t->currentLanguage();
            const QString msg =
                Translator::instance()
                    ? Translator::instance()->translate(QStringLiteral("Cannot open file %1"), lang)
                    : QStringLiteral("Cannot open file %1");
            write(logName, msg.arg(path));
            return false;
        }
        f.close();
    }
    if (QSqlDatabase::contains(m_connectionName)) {
        if (m_db.isValid())
            m_db.close();
        // Qt wants no QSqlDatabase object left on a connection when it is removed, so the member
        // is emptied first.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
    // This only registers the connection; createTable() opens it through database().
    m_db = QSqlDatabase::addDatabase(driverName(), m_connectionName);
    m_db.setDatabaseName(path);
    return createTable();
}

QSqlDatabase Logger::database()
{
    if (!m_db.isValid())
        return QSqlDatabase();
    if (!m_db.isOpen()) {
        if (!m_db.open())
            return QSqlDatabase();
        // The log is written after the project's own commit on every record write. In WAL mode
        // with NORMAL sync that commit appends to the write-ahead file without a sync of its
        // own (the checkpoints sync), so a write costs one sync, not two. A crash of the program
        // loses nothing; a power cut or system crash may lose the last rows, never the file's
        // consistency. Where the file system cannot share memory the mode stays as it was.
        QSqlQuery q(m_db);
        // The sync setting belongs to the connection, not the file, so it must be set again after
        // every reopening.
        q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    }
    return m_db;
}

bool Logger::createTable()
{
    QSqlDatabase db = database();
    if (!db.isValid())
        return false;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral(
                "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'log' AND type = 'table'")) ||
            !q.next())
            return false;
        const int count = q.value(0).toInt();
        if (count <= 0 &&
            !q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS log (f0 INTEGER NOT NULL "
                                   "PRIMARY KEY)")))
            return false;
    }
    // A new table starts with f0 alone and gets its other columns here, so new tables and existing
    // ones with fewer columns take the same path. A further column needs only another entry.
    static const char *const columns[] = {
        "ALTER TABLE log ADD date1 INTEGER default 0",
        "ALTER TABLE log ADD time1 TEXT",
        "ALTER TABLE log ADD action INTEGER",
        "ALTER TABLE log ADD obj TEXT",
        "ALTER TABLE log ADD recKey TEXT",
        "ALTER TABLE log ADD device TEXT",
        "ALTER TABLE log ADD user TEXT",
        "ALTER TABLE log ADD address TEXT",
        "ALTER TABLE log ADD doc TEXT",
        "ALTER TABLE log ADD timeout INTEGER default 0",
    };
    // One transaction turns up to ten commits into one. In SQLite a duplicate column undoes only
    // its own statement, so the other additions stand.
    db.transaction();
    {
        QSqlQuery q(db);
        for (const char *sql : columns)
            q.exec(QString::fromLatin1(sql)); // an existing column fails harmlessly
    }
    if (!db.commit())
        db.rollback();
    return true;
}

void Logger::logSession(const QString &device, const QString &user, const QString &address,
                        int action)
{
    QSqlDatabase db = database();
    if (!db.isValid())
        return;
    // Read once, so that the date and the time of a row cannot fall on different sides of
    // midnight.
    const QDateTime now = Clock::now();
    QSqlQuery q(db);
    // The columns not named here stay NULL, except timeout, which takes its default 0.
    q.prepare(QStringLiteral("INSERT INTO log (date1, time1, action, device, user, address) "
                             "VALUES (?, ?, ?, ?, ?, ?)"));
    // Stored as a day number, 2451545 for 1 January 2000, so that loadLog() can filter with plain
    // integer comparisons.
    q.addBindValue(now.date().toJulianDay());
    q.addBindValue(now.time().toString(QStringLiteral("HH:mm")));
    q.addBindValue(action);
    q.addBindValue(device);
    q.addBindValue(user);
    q.addBindValue(address);
    q.exec();
}

void Logger::logData(const QString &device, const QString &user, const QString &address, int action,
                     const QString &obj, const QString &recKey, const QString &doc, uint timeout)
{
    QSqlDatabase db = database();
    if (!db.isValid())
        return;
    const QDateTime now = Clock::now();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO log (date1, time1, action, device, user, address, obj, "
                             "recKey, doc, timeout) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(now.date().toJulianDay());
    q.addBindValue(now.time().toString(QStringLiteral("HH:mm")));
    q.addBindValue(action);
    q.addBindValue(device);
    q.addBindValue(user);
    q.addBindValue(address);
    q.addBindValue(obj);
    q.addBindValue(recKey);
    q.addBindValue(doc);
    q.addBindValue(qint64(timeout));
    q.exec();
}

QString Logger::loadLog(qint64 filterStart, qint64 filterEnd)
{
    QSqlDatabase db = database();
    if (!db.isValid()) {
        // The signal is sent on this path too, so a receiver waiting for LogData gets an answer.
        emit LogData(QString());
        return QString();
    }
    QStringList rows;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        // Both bounds are Julian day numbers and inclusive; equal bounds select a single day. The
        // newest rows come first.
        q.prepare(QStringLiteral("SELECT f0, date1, time1, action, device, user, obj, recKey, "
                                 "doc, address, timeout FROM log WHERE date1 >= ? AND date1 <= ? "
                                 "ORDER BY f0 DESC"));
        q.addBindValue(filterStart);
        q.addBindValue(filterEnd);
        if (q.exec()) {
            while (q.next()) {
                QStringList cells;
                cells.reserve(11);
                // The bound must match the eleven columns selected above, whose order is the cell
                // order of the result. A NULL becomes an empty cell, so later cells keep their
                // places.
                for (int i = 0; i < 11; ++i)
                    cells << neutralised(q.value(i).toString());
                rows << cells.join(Str::sepColumn());
            }
        }
    }
    const QString text = rows.join(Str::sepRow());
    emit LogData(text);
    return text;
}

void Logger::close()
{
    // After this, database() returns an invalid connection until open() is called again.
    if (m_db.isValid())
        m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

void Logger::closeConnection()
{
    // The connection stays registered, so the next database() call opens it again, unlike after
    // close().
    if (m_db.isValid() && m_db.isOpen())
        m_db.close();
}

void Logger::initialize() {}

QString Logger::errorText(const QSqlError &error)
{
    // Both texts go into one arg() call, so a "%2" inside the driver's text is not replaced.
    return QStringLiteral("%1(%2)").arg(error.driverText(), error.databaseText());
}
