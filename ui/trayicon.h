#pragma once

#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QCloseEvent;
class QMenu;
class QWidget;

// The program's tray icon with its menu, and the window's visibility around it: while a
// project server runs (or is still loading) closing the window keeps the program alive, and the
// icon brings the window back.
//
// Window states: shown, minimised, hidden (in the tray), closed. Close with a server: hidden
// when the desktop has a tray (the first such close shows the balloon once per run), minimised
// when it has none (a hidden window could not be reached again); close without a server:
// closed, the program ends. A double click on the icon shows a hidden window, restores a
// minimised one and hides a shown one; every other activation does nothing (the context menu
// opens by itself).
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    explicit TrayIcon(QWidget *window);

    QSystemTrayIcon *icon() const { return trayIcon; }
    QMenu *menu() const { return trayMenu; }
    QAction *openAction() const { return actOpen; }
    QAction *stopAllAction() const { return actStopAll; }
    QAction *launchAllAction() const { return actLaunchAll; }
    QAction *exitAction() const { return actExit; }

    // Whether the desktop shows tray icons; QSystemTrayIcon's answer unless replaced (tests).
    std::function<bool()> trayAvailable;
    // True until the balloon has been shown in this run.
    bool balloonPending() const { return pendingBalloon; }

    // The window's close: accepted (the program may end) when no server runs, otherwise
    // ignored and the window hidden or minimised.
    void handleClose(QCloseEvent *event, bool serversRunning);
    // Shows, raises and activates the window (not minimised).
    void showApplication();
    void showHide();

signals:
    // The balloon was asked of the tray icon (title, text).
    void balloonShown(const QString &title, const QString &text);

private:
    void activated(QSystemTrayIcon::ActivationReason reason);

    QWidget *window;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    QAction *actOpen = nullptr;
    QAction *actStopAll = nullptr;
    QAction *actLaunchAll = nullptr;
    QAction *actExit = nullptr;
    bool pendingBalloon = true;
};
