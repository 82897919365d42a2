#pragma once

#include "core/projectscan.h"
#include "core/settings.h"
#include "core/types.h"
#include "ui/servedfolders.h"
#include "ui/serverwatcher.h"
#include "ui/startqueue.h"
#include "ui/windowlocale.h"

#include <QDir>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThread>
#include <QUrl>

#include <functional>
#include <optional>

class DBManager;
class FileThread;
class LineEditIcon;
class MidnightTimer;
class Logger;
class LogView;
class ClientNotices;
class ColumnFitter;
class TrayIcon;
class UsersTable;
class QAction;
class QMenu;
class QThread;
class QTimer;
class omObject;

namespace Ui {
class MainWindow;
}

// The manager's one window and the owner of every project server.
//
// Project servers: each started project gets a DBManager in a QThread of its own. The window
// reaches a server only by queued invocations in the server's thread and learns of it only by
// queued signals; what it shows (status, load flag, client count) comes as a ServerSnapshot
// taken in the server's thread (ui/serverwatcher.h). Signals carry the project name and the
// server's serial; the window looks its entry up by name and ignores reports of servers it has
// already stopped, so no slot ever touches a server that may be gone.
//
// A project goes: listed (scan) -> starting (server made, in `live`) -> loaded (in `servers` and
// the start queue, ui/startqueue.h) -> working ("work" invoked, one project per 999 ms tick, the
// start queue's timer being the window's) -> stopped
// ("preparingToDie" as a blocking queued call; the server then finishes, its thread quits and
// both delete themselves). A project that is starting or running is never started twice. A
// folder the scan cannot read (core/projectscan.h) is listed, marked and told, and started by no
// scan; Launch looks at it again and starts it once it can be read.
// A served project's folder is held from its start to its stop (ui/servedfolders.h): when a scan
// no longer lists it (removed, renamed) its row stays, marked, until the project is stopped and the
// next scan drops it; when another folder has taken its place, the row is marked so and Launch
// stops the server of the former files and starts one on the folder now there. Launch always looks
// at the folder again and starts nothing where no project's folder is.
// Quitting and the destructor stop every server and wait for every server thread and the
// file-server thread.
//
// The code is split by concern: mainwindow.cpp (construction, form, menus, small helpers),
// mainwindow_projects.cpp (properties and the projects table), mainwindow_servers.cpp (start-up,
// scan, starting and stopping servers), mainwindow_monitor.cpp (wiring of the monitor, users,
// log and tray views, each a class of its own).
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Start-up step, once, after the window is shown: network check, projects folder, file
    // server, scan with autostart, menus and connections.
    void initWindow();

    // --- Projects ----------------------------------------------------------------------------
    void loadBases(bool autostart);
    void launchDatabase(const QString &name);
    void stopDatabase(const QString &name);
    void restartDatabase(const QString &name);
    void startServer(dbOwn d);

    dbOwn readProperties(const QString &name) const;
    bool checkPropertiesWritten(const dbOwn &d) const;
    QString readStructureText(const QString &name) const;
    QList<omObject *> projectObjects(const QString &name) const;
    void fillProjectsTable();
    void showProjectDetails();
    // Every panel (detail, users, log, monitor) for selectedProject, or all empty without one.
    void showSelectedProject();
    void clearProjectDetails();
    void setProjectIcons(const QString &name, bool starting, bool clear = false,
                         bool dbLoaded = false);
    void updateThreadInfo(const QString &name, int status, bool dbLoaded);
    // The project's name cell: the name, or for a folder that cannot be read the name with its
    // mark, the cancel icon and the message as tool tip; for a served project whose folder is
    // gone or replaced, the name with that mark and its message as tool tip (the icons stay
    // those of its server).
    void markProjectRow(const QString &name);
    // What the last scan found of a served project's folder (none for a project not served then).
    ServedFolders::Mark folderMark(const QString &name) const { return folders.mark(name); }
    // A folder the scan cannot read: the monitor record, the text log whatever the "log"
    // setting, standard error; its message is kept for the table's tool tip.
    void tellUnreadable(const ProjectScan::Entry &entry);
    void setProjectUserCount(const QString &name, int count);
    void showMonitorRecords();
    void applyProxy();

    // The folder of a project under projectsDir; with create it is made when missing. Nothing
    // for a project folder that does not exist and is not (or cannot be) made.
    std::optional<QDir> projectDir(const QString &name, bool create) const;

    fileStorage storageByName(const QString &storageName) const;
    void pushClientVersions();
    int messageBox(const QString &text, int kind, QWidget *parent = nullptr);
    static QString iniFilePath();

    // Stops every project server and the file server and waits for all their threads.
    void shutdown();

    // True while the window holds a server (starting or running) for the project.
    bool hasServer(const QString &name) const { return live.contains(name); }
    int liveServerCount() const { return live.size(); }
    // The thread of the project's server while the window holds it.
    QThread *threadOf(const QString &name) const { return live.value(name).thread.data(); }
    // The last state a server reported (status 0, not loaded, no clients when none runs).
    ServerSnapshot serverState(const QString &name) const;
    // Whether the projects menu would enable Launch and Stop for the project (the rules of the
    // context menu): Launch where no server is connected and loaded, or where the folder of a
    // served project was replaced, never for a project whose folder is gone; Stop where a server
    // is connected or loaded.
    QPair<bool, bool> menuEnables(const QString &name) const;

    // The start queue: which projects are loading or waiting for their "work" step, and whether
    // start-up is still pending (while it is, the projects table shows no context menu).
    const StartQueue &startQueue() const { return starts; }
    bool startTimerActive() const;
    // The interval of the start timer from its next start on (999 ms unless changed).
    void setStartInterval(int ms);

    // --- State (read by tests) -----------------------------------------------------------------
    // The locale of the window's dates and numbers, and its two formats (ui/windowlocale.h).
    WindowLocale windowLocale;
    QString dateFormat;
    QString dateTimeFormat;
    Settings settings;
    QString projectsDir;
    // Sorted project names: true for a project, false for a folder the manager cannot read
    // (listed and marked so; see core/projectscan.h).
    QMap<QString, bool> projectList;
    // The folders that cannot be read: the message that tells why.
    QMap<QString, QString> projectProblems;
    QMap<QString, dbOwn> projectProps;
    QMap<QString, DBManager *> servers; // loaded servers by project name
    FileThread *fileServer = nullptr;
    QMap<QString, QList<monitorRecord>> monitorLists;
    QString selectedProject;
    MidnightTimer *midnightTimer = nullptr;
    QMenu *projectMenu = nullptr;
    QMenu *clientMenu = nullptr;
    QAction *launchAction = nullptr;
    QAction *stopAction = nullptr;

    // Whether the machine has a network address to serve on; the default asks the interfaces
    // (QNetworkInterface), so it holds without a host-name entry or DNS. Tests replace it.
    std::function<bool()> hasNetworkAddress;
    // Bytes available to the user on the volume that holds the folder, -1 when that volume
    // cannot be told; the default asks the folder's own volume (QStorageInfo of the path), so
    // it holds in containers and chroots. Tests replace it.
    std::function<qint64(const QString &folder)> freeSpace;
    // The width of the screen area the window may take at its first start (the available
    // geometry of its screen; 0 for no limit). Tests replace it.
    std::function<int()> screenWidth;
    // Whether the window is shown on a display a user sees; the default says no on the
    // offscreen and minimal platforms. Only a window that was shown on one saves its geometry
    // when the program quits, so a run without a display never sets the size of the next one.
    // Tests replace it.
    std::function<bool()> onDisplay;
    // True once the window has been shown while onDisplay() held.
    bool shownOnDisplay() const { return wasShownOnDisplay; }
    // Shows a folder in the desktop's file manager; false when none could (no launcher). The
    // default is QDesktopServices::openUrl. Tests replace it.
    std::function<bool(const QUrl &folder)> openFolder;
    // Where "work" goes after the start queue hands a project its turn; the default invokes
    // it queued on the server. Tests may observe the order.
    std::function<void(const QString &name)> onWorkInvoked;

    Ui::MainWindow *form() const { return ui; }
    // The views of the lower tabs and the tray (ui/userstable.h, ui/logview.h, ui/trayicon.h).
    TrayIcon *tray() const { return trayView; }
    UsersTable *usersTable() const { return usersView; }
    ClientNotices *clientNotices() const { return notices; }
    LogView *logView() const { return logsView; }
    LineEditIcon *storageField() const { return storageEdit; }

    // The events the monitor usually shows (translated): at its first start the window opens
    // wide enough to show them whole.
    static QStringList usualMonitorEvents();

public slots:
    void showApplication();
    void userSendMessage(bool clean = false);
    void userDisconnect();
    void messageToAll();
    void disconnectAll();
    void sendMessageReally(QList<QPair<quint8, bool>> clientIds, QString text, bool clean);
    void exportLog();
    // The program's stop: the geometry saved, every project server stopped, the event loop
    // told to end. Exit in the menu and in the tray lead here; a geometry not saved is told.
    void appQuit();
    // The same stop for a termination signal: a geometry not saved goes to standard error only.
    void quitOnSignal();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void openSettings();
    void openStorageSettings();
    void openEmailAccounts();
    void openAbout();
    void btnRefreshClicked();
    void btnEditClicked();
    bool saveBaseProperties(dbOwn d);
    void showBaseMenu(QPoint pos);
    void btnExplorerClicked();
    void launchSelectedDatabase();
    void stopSelectedDatabase();
    void basesSelectionChanged();
    void addMonitorRecord(QString dbName, monitorRecord record);
    void refreshLog();
    void threadStatusChanged(ServerSnapshot state);
    void threadDbLoaded(ServerSnapshot state);
    void updateHostIcon(ServerSnapshot state, int connecting);
    void updateClients(QString dbName);
    void updateOneClient(ServerSnapshot header, uchar clientId, bool inetClient, uchar sendInterval,
                         uchar pingTime);
    void showClientMenu(QPoint pos);
    void tabBarLogsClicked(int index);
    void logFilterSetToday1();
    void logFilterSetToday2();
    void serverClientsChanged(ServerSnapshot state);
    void stopAll();
    void launchAll();
    void timerMidnightTimeout();
    void timerStartWorkTimeout();
    void startTurn(const QString &name);

private:
    // One server the window has made and not yet stopped.
    struct LiveServer
    {
        DBManager *server = nullptr;
        QPointer<QThread> thread;
        quint64 serial = 0;
        ServerSnapshot state;
    };

    // The storage field: the storage's name and icon, or "local drive" without icon.
    void showStorage(const QString &storageName);
    void setupTables();
    void translateForm();
    void styleToolButtons();
    // Makes the window as wide and high as its widest tab pages need, the hidden ones included,
    // so that opening a tab never grows it.
    void fitHiddenTabPages();
    // At the first start (no saved geometry): widens the window, within its screen, so that the
    // tables of the lower tabs show their headers and usual rows whole.
    void openWideEnough();
    // The viewport width the monitor needs for the usual events, with room for its vertical
    // scroll bar.
    int monitorUsualWidth() const;
    void createMenusAndConnections();
    void createTrayIcon();
    void applyWindowColour();
    void connectThread(DBManager *server, QThread *thread);
    void connectServer(DBManager *server, ServerWatcher *watcher);
    // The live entry a report belongs to; null for a report of a server already stopped.
    LiveServer *entryFor(const ServerSnapshot &state);
    // Stops the server of the entry (blocking until its thread ran preparingToDie) and keeps
    // its thread for the final wait.
    void retire(const QString &name);
    int rowOf(const QString &name) const;
    // The Host column's icon for a server's state: connected, reconnecting, or the cancel icon
    // when the relays that answered last refused the project; none otherwise.
    static QString hostIconOf(const ServerSnapshot &state);
    QString selectedRowProject() const;
    bool diskHasRoom(const QString &firstName);
    // The message of a served project's folder mark (empty for none).
    QString folderMarkText(const QString &name) const;
    // Tells a folder mark in the project's monitor list and in the text log.
    void tellFolderMark(const QString &name);
    // Opens the message dialog for the clients; its text goes to sendMessageReally.
    void askMessage(const QList<QPair<quint8, bool>> &clients, bool clean);

    Ui::MainWindow *ui = nullptr;
    LineEditIcon *storageEdit = nullptr;
    Logger *logger = nullptr;
    TrayIcon *trayView = nullptr;
    UsersTable *usersView = nullptr;
    ClientNotices *notices = nullptr;
    LogView *logsView = nullptr;
    ColumnFitter *monitorFitter = nullptr;
    ColumnFitter *projectsFitter = nullptr;
    QMap<QString, LiveServer> live;
    ServedFolders folders;
    StartQueue starts;
    QTimer *startWorkTimer = nullptr;
    QList<QPointer<QThread>> retiredThreads;
    quint64 nextSerial = 1;
    bool shutDown = false;
    bool wasShownOnDisplay = false;
    // The stop comes from a termination signal (quitOnSignal).
    bool stopSignalled = false;
    // Whether the window opened at the geometry saved at the last Exit.
    bool geometryRestored = false;
};
