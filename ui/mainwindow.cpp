#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/messagehook.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "ui/stylesheet.h"

#include <QApplication>
#include <QDir>
#include <QHostInfo>
#include <QIcon>
#include <QLocale>
#include <QSystemTrayIcon>
#include <QTimer>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowTitle(Const::programTitle());
    setWindowIcon(QIcon(QStringLiteral(":/img/img/man6.ico")));

    Settings::setStyleSheetBuilder(&buildStyleSheet);
    settings.load();
    if (!settings.geometry.isEmpty())
        restoreGeometry(settings.geometry);
    if (!settings.windowState.isEmpty())
        restoreState(settings.windowState, 0);

    logger = new Logger(this);
    logger->initialize();

    if (Translator *t = Translator::instance())
        t->setCurrentLanguage(settings.language);

    const QString sheet = usefulFunctions::instance() ? usefulFunctions::instance()->styleSheet
                                                      : settings.styleSheet();
    qApp->setStyleSheet(sheet);
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
    QApplication::setEffectEnabled(Qt::UI_AnimateMenu, false);
    QApplication::setEffectEnabled(Qt::UI_FadeMenu, false);

    usefulFunctions::addFirewallRules();

    dateTimeFormat = QLocale().dateFormat(QLocale::ShortFormat);
    if (!dateTimeFormat.contains(QLatin1String("yyyy"), Qt::CaseInsensitive))
        dateTimeFormat.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    dateFormat = dateTimeFormat;
    dateTimeFormat += QLatin1String(" hh:mm");

    createTrayIcon();

    midnightTimer = new QTimer(this);
    connect(midnightTimer, &QTimer::timeout, this, &MainWindow::timerMidnightTimeout);
    // A non-positive interval would make the timer fire continuously.
    midnightTimer->start(int(qMax<qint64>(1, midnightIntervalSeconds(Clock::now().time())) * 1000));

    startWorkTimer = new QTimer(this);
    connect(startWorkTimer, &QTimer::timeout, this, &MainWindow::timerStartWorkTimeout);
    startedCount = 0;

    applyWindowColour();
    KeepAwake::setPreventSleep(settings.preventSleep);
}

MainWindow::~MainWindow()
{
    delete ui;
}

qint64 MainWindow::midnightIntervalSeconds(const QTime &now)
{
    return qint64(now.secsTo(QTime(23, 59, 0))) + 60;
}

void MainWindow::createTrayIcon()
{
    trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/img/img/man6.ico")), this);
    trayIcon->setToolTip(Const::programTitle());
    if (QSystemTrayIcon::isSystemTrayAvailable())
        trayIcon->show();
}

void MainWindow::applyWindowColour()
{
    QPalette pal = ui->centralWidgetMain->palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(settings.color)));
    ui->centralWidgetMain->setPalette(pal);
}

void MainWindow::initWindow()
{
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
    if (info.addresses().isEmpty()) {
        MessageHook::critical(
            Translator::tr(QStringLiteral("Error")),
            Translator::tr(QStringLiteral("Cannot retrieve network configuration data.")) +
                QLatin1Char('\n') +
                Translator::tr(QStringLiteral("Probably computer name contains inconsistent "
                                              "symbols.")));
        return;
    }
    projectsDir.clear();
    QDir program(Paths::programDir());
    if (!program.exists(QStringLiteral("Project")))
        program.mkdir(QStringLiteral("Project"));
    QDir projects(program.filePath(QStringLiteral("Project")));
    if (projects.exists() && projects.isReadable())
        projectsDir = projects.absolutePath();
}

void MainWindow::timerMidnightTimeout()
{
    // From the first run on the timer fires once a day.
    midnightTimer->setInterval(86400000);
}

void MainWindow::timerStartWorkTimeout()
{
    startWorkTimer->stop();
}
