#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QString>

class QSqlError;

// The program's two kinds of log.
//
// Text log (static, any thread): "<name>.log" in the program folder, one UTF-8 line per entry:
// "dd.MM HH:mm:ss:zzz", two blanks, the text, CR LF. A file above 1 MiB is emptied before the
// next entry. One process-wide lock serialises every open-write-close. The name is a project
// name; one that could leave the program folder (path separators, "..", empty) is refused.
//
// Log table (one object per owner, used in its owner's thread): the table "log" of a project's
// "Zodi6_0.log", opened through the "KSQLITE" driver under a connection named by a fresh UUID,
// in write-ahead mode with NORMAL sync (a row's commit does not sync; see database()).
// States: closed (no connection) -> open() -> ready; database() reopens a closed connection on
// demand; close() removes the named connection.
class Logger : public QObject
{
    Q_OBJECT
public:
    explicit Logger(QObject *parent = nullptr);
    ~Logger() override;

    static void write(const QString &name, const QString &text);
    // A failure the user is to learn of: a text-log line under name whatever the "log" setting,
    // and the same text on standard error ("Error: " and the text).
    static void failure(const QString &name, const QString &text);
    // News the user is to learn of (a failure that has ended): a text-log line under name
    // whatever the "log" setting, and the text alone on standard error.
    static void notice(const QString &name, const QString &text);
    // True when name may be used as a text-log name.
    static bool isValidLogName(const QString &name);
    // The text-log file for name (programDir/name.log, native separators).
    static QString logFilePath(const QString &name);

    bool open(const QString &logName, const QString &path);
    bool createTable();
    QSqlDatabase database();
    void logSession(const QString &device, const QString &user, const QString &address, int action);
    void logData(const QString &device, const QString &user, const QString &address, int action,
                 const QString &obj, const QString &recKey, const QString &doc, uint timeout);
    void close();
    void closeConnection();
    void initialize();

    QString connectionName() const { return m_connectionName; }

    static QString errorText(const QSqlError &error);

    // The SQL driver of log tables ("KSQLITE"); tests may select another SQLite driver.
    static QString driverName();
    static void setDriverName(const QString &name);

    // Limit of a text-log file before it is emptied.
    static constexpr qint64 maxLogSize = 1048576;

public slots:
    // Invoked by name from the window through the owning project server's thread.
    QString loadLog(qint64 filterStart, qint64 filterEnd);

signals:
    void LogData(const QString &data);

private:
    QSqlDatabase m_db;
    QString m_connectionName;
};
