#pragma once

#include "core/settings.h"

#include <QMainWindow>
#include <QString>

class Logger;
class QSystemTrayIcon;
class QTimer;

namespace Ui {
class MainWindow;
}

// The manager's tray-resident window. This first version holds what start-up and the settings
// need: the settings, the form (object name "MainWindow", which the single-instance poll looks
// for), the window's logger, the style sheet, the language, the date formats, the tray icon,
// the midnight and start-work timers and the keep-awake request. initWindow checks the network
// configuration and prepares the projects folder.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void initWindow();

    // Seconds from the time of day to 23:59:00 (negative after it), plus 60: the first
    // interval of the midnight timer.
    static qint64 midnightIntervalSeconds(const QTime &now);

    Settings settings;
    QString projectsDir;
    QString dateFormat;
    QString dateTimeFormat;

private slots:
    void timerMidnightTimeout();
    void timerStartWorkTimeout();

private:
    void createTrayIcon();
    void applyWindowColour();

    Ui::MainWindow *ui = nullptr;
    Logger *logger = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    QTimer *midnightTimer = nullptr;
    QTimer *startWorkTimer = nullptr;
    int startedCount = 0;
};
