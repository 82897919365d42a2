/*
 * Puts the window's icon in the system tray and decides what closing the window does. The
 * constructor builds the menu and the icon; activating the icon leads through showHide() to
 * showApplication() or to hiding the window. The close event is passed to handleClose(), which
 * accepts it or turns it into hiding or minimising.
 */
#include "ui/trayicon.h"

#include "core/constants.h"
#include "core/translator.h"

#include <QAction>
#include <QCloseEvent>
#include <QIcon>
#include <QMenu>
#include <QWidget>

TrayIcon::TrayIcon(QWidget *window)
    : QObject(window)
    , window(window)
{
    // Held as a replaceable function and called at each close with a server running, so a tray
    // that appears or vanishes later is noticed.
    trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

    // The window is the parent of the actions, the menu and the icon, so they are deleted with it.
    // Only Open is connected here; the other actions are reached through their accessors.
    actOpen = new QAction(Translator::tr(QStringLiteral("Open")), window);
    actStopAll = new QAction(QIcon(QStringLiteral(":/img/img/stop.png")),
                             Translator::tr(QStringLiteral("Stop all")), window);
    actLaunchAll = new QAction(QIcon(QStringLiteral(":/img/img/start.png")),
                               Translator::tr(QStringLiteral("Launch all")), window);
    actExit = new QAction(QIcon(QStringLiteral(":/ctrl/img/ctrl/quit.png")),
                          Translator::tr(QStringLiteral("Exit")), window);
    connect(actOpen, &QAction::triggered, this, &TrayIcon::showApplication);

    trayMenu = new QMenu(window);
    trayMenu->addAction(actOpen);
    trayMenu->addAction(actStopAll);
    trayMenu->addAction(actLaunchAll);
    trayMenu->addAction(actExit);

    trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/img/img/man6.ico")), window);
    trayIcon->setToolTip(Const::programTitle() + QLatin1Char('\n') +
                         Translator::tr(QStringLiteral("Server projects management")));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
    // setContextMenu() does not take ownership, which is why the menu has the window as its
    // parent.
    trayIcon->setContextMenu(trayMenu);
    trayIcon->show();
}

void TrayIcon::activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        showHide();
}

void TrayIcon::showHide()
{
    if (window->isHidden() || window->isMinimized())
        showApplication();
    else
        window->hide();
}

void TrayIcon::showApplication()
{
    // Only the minimised bit is cleared, so a window that was maximised before comes back
    // maximised: minimised|maximised becomes maximised|active.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->activateWindow();
}

void TrayIcon::handleClose(QCloseEvent *event, bool serversRunning)
{
    if (!serversRunning) {
        event->accept();
        return;
    }
    event->ignore();
    if (!trayAvailable || !trayAvailable()) {
        // Without a tray a hidden window could not be brought back: it stays on the task bar.
        window->setWindowState(Qt::WindowMinimized);
        return;
    }
    // showApplication() later clears the minimised state set on the hidden window. The balloon
    // flag is used up on this path only; a close that merely minimises leaves it pending.
    window->hide();
    window->setWindowState(Qt::WindowMinimized);
    if (pendingBalloon) {
        pendingBalloon = false;
        const QString title = Const::programTitle();
        const QString text = Translator::tr(QStringLiteral("Manager is now in your system tray"));
        trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 2000);
        emit balloonShown(title, text);
    }
}
