#pragma once

// Shared pieces of the tests that run the main window on real projects in their server threads.
// Header-only: only tests that link the window include it.

#include "server/dbmanager.h"
#include "ui/mainwindow.h"

#include <QDir>
#include <QSettings>
#include <QString>
#include <QStringList>

// Writes the program folder's settings (English texts and no relay endpoint unless a test starts
// a stand-in relay of its own: a relay that happens to run on this machine never meets the tests'
// servers) and makes its "Project" folder, whose path goes to projectsRoot when given. False when
// the folder cannot be made.
inline bool writeWindowProgramDir(const QString &programDir, QString *projectsRoot = nullptr)
{
    const QDir dir(programDir);
    QSettings ini(dir.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
    ini.setValue(QStringLiteral("relayDtls"), QString());
    ini.sync();
    if (projectsRoot)
        *projectsRoot = dir.filePath(QStringLiteral("Project"));
    return ini.status() == QSettings::NoError && dir.mkpath(QStringLiteral("Project"));
}

// The events of the project's monitor list, in order.
inline QStringList monitorEvents(const MainWindow &window, const QString &project)
{
    QStringList list;
    for (const monitorRecord &r : window.monitorLists.value(project))
        list << r.event;
    return list;
}

// Runs f in the server's thread and waits for it: the test reads and writes server members only
// where the server itself would.
template<typename F> void inServerThread(DBManager *server, F f)
{
    QMetaObject::invokeMethod(server, f, Qt::BlockingQueuedConnection);
}
