#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>

// Another program writing a database: the sqlite3 program run as a child process, with no busy
// timeout, so a database this process holds locked answers at once with "database is locked".
struct OutsideWrite
{
    bool ran = false;  // the program started and ended in time
    int exitCode = -1; // its exit status (0: the write went through)
    QString errorText; // what it wrote on its error output

    bool refusedAsLocked() const
    {
        return ran && exitCode != 0 && errorText.contains(QLatin1String("database is locked"));
    }

    // Creates a table in the database at path; the program's own error when it could not run.
    static OutsideWrite to(const QString &path)
    {
        OutsideWrite result;
        const QString program = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
        if (program.isEmpty()) {
            result.errorText = QStringLiteral("the sqlite3 program is not installed");
            return result;
        }
        QProcess child;
        child.start(program, {QStringLiteral("-batch"), path,
                              QStringLiteral("CREATE TABLE written_outside (a)")});
        result.ran = child.waitForFinished(10000) && child.exitStatus() == QProcess::NormalExit;
        if (!result.ran)
            child.kill();
        result.exitCode = child.exitCode();
        result.errorText = QString::fromLocal8Bit(child.readAllStandardError());
        return result;
    }
};
