// The window's construction, its form, menus, tool buttons, hidden-column key and small helpers.

#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "server/dbmanager.h"
#include "ui/calendardays.h"
#include "ui/calendarheader.h"
#include "ui/clientnotices.h"
#include "ui/columnfitter.h"
#include "ui/lineediticon.h"
#include "ui/logview.h"
#include "ui/midnighttimer.h"
#include "ui/modalabout.h"
#include "ui/modalemailaccounts.h"
#include "ui/modaloptions.h"
#include "ui/modalstoragemanager.h"
#include "ui/paintdelegate.h"
#include "ui/pathbox.h"
#include "ui/stylesheet.h"
#include "ui/trayicon.h"
#include "ui/userstable.h"
#include "ui/widgethelpers.h"
#include "ui/windowlocale.h"
#include "ui/windowplacement.h"
#include "ui/zidostyle.h"

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QPushButton>
#include <QScreen>
#include <QStorageInfo>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <algorithm>

namespace {
// Shorthand for the one translation call (QObject::tr would shadow a plain tr here).
QString ztr(const QString &text)
{
    return Translator::tr(text);
}

// Falls back to 22 x 22 when there is no shared instance or its size is still unset: a default
// QSize is -1 x -1 and so invalid.
QSize iconSizeValue()
{
    const usefulFunctions *uf = usefulFunctions::instance();
    return uf && uf->iconSize.isValid() ? uf->iconSize : QSize(22, 22);
}
} // namespace

// The order matters: the settings are loaded first, since the language, colour, font and paths
// come from them, the language is chosen before translateForm() looks up texts, and setupTables()
// creates the storage field and the column fitters. The two context menus and most of the form's
// signals are set up later, in createMenusAndConnections().
MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    // A queued call between threads copies its arguments through the meta-type system, so the
    // types must be registered before the first such call.
    registerSharedMetaTypes();
    ServerWatcher::registerMetaType();
    qRegisterMetaType<dbOwn>("dbOwn");

    ui->setupUi(this);
    setWindowTitle(Const::programTitle());
    setWindowIcon(QIcon(QStringLiteral(":/img/img/man6.ico")));

    Settings::setStyleSheetBuilder(&buildStyleSheet);
    settings.load();
    // Exactly where it was left, with or without a window manager (ui/windowplacement.h).
    geometryRestored =
        !settings.geometry.isEmpty() && WindowPlacement::restore(this, settings.geometry);
    // Qt ignores a saved state whose version differs, so this 0 must match the version given to
    // saveState().
    if (!settings.windowState.isEmpty())
        restoreState(settings.windowState, 0);

    logger = new Logger(this);
    logger->initialize();

    if (Translator *t = Translator::instance())
        t->setCurrentLanguage(settings.language);
    // Dates and numbers in the language of the texts (ui/windowlocale.h).
    windowLocale = WindowLocale(settings.language);
    dateFormat = windowLocale.dateFormat();
    dateTimeFormat = windowLocale.dateTimeFormat();
    setupTables();
    translateForm();

    // The year button of the start date's calendar shows its text only and takes no focus.
    if (QCalendarWidget *calendar = ui->filterDate1->calendarWidget()) {
        // This is the object name Qt itself gives the button. If a Qt release named it otherwise,
        // the list would be empty and the calendar would keep its default look.
        const auto buttons =
            calendar->findChildren<QToolButton *>(QStringLiteral("qt_calendar_yearbutton"));
        for (QToolButton *b : buttons) {
            b->setToolButtonStyle(Qt::ToolButtonTextOnly);
            b->setMouseTracking(false);
            b->setFocusPolicy(Qt::NoFocus);
        }
    }

    const QString sheet = usefulFunctions::instance() ? usefulFunctions::instance()->styleSheet
                                                      : settings.styleSheet();
    qApp->setStyleSheet(sheet);
    // The application takes ownership of the style object, so it is not deleted here.
    QApplication::setStyle(new ZidoStyle(QColor(settings.color)));
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
    QApplication::setEffectEnabled(Qt::UI_AnimateMenu, false);
    QApplication::setEffectEnabled(Qt::UI_FadeMenu, false);

    usefulFunctions::addFirewallRules();

    selectedProject.clear();
    createTrayIcon();

    usersView = new UsersTable(ui->tbl_Users, ui->tabWidget_Lists, 1,
                               {ui->btn_DisconnectAll, ui->btn_MessageToAll}, this);
    usersView->setLocale(windowLocale);
    // The lookup runs anew each time the function is called, so it sees the map as it is then; a
    // name without a server yields null.
    notices = new ClientNotices(
        [this](const QString &name) -> QObject * { return servers.value(name); }, this);
    logsView = new LogView(ui->tbl_Log, ui->filterDate1, ui->filterDate2, this, this);
    logsView->dates = windowLocale;
    if (const usefulFunctions *uf = usefulFunctions::instance())
        logsView->fileDateFormat = uf->dateFormat;
    logsView->exportFolder = settings.lastPath;
    logsView->reportError = [this](const QString &text) { messageBox(text, 0, this); };

    midnightTimer = new MidnightTimer(this);
    connect(midnightTimer, &MidnightTimer::midnight, this, &MainWindow::timerMidnightTimeout);

    startWorkTimer = new QTimer(this);
    connect(startWorkTimer, &QTimer::timeout, this, &MainWindow::timerStartWorkTimeout);
    // The timer runs only while the queue wants ticks, and the interval is read again at each
    // start.
    connect(&starts, &StartQueue::tickingChanged, this, [this](bool on) {
        if (on)
            startWorkTimer->start(starts.interval());
        else
            startWorkTimer->stop();
    });
    connect(&starts, &StartQueue::turn, this, &MainWindow::startTurn);

    applyWindowColour();
    // A view does not own its delegate, so the table is made its parent to have it freed.
    ui->tbl_Log->setItemDelegate(new PaintDelegate(ui->tbl_Log));
    ui->actionEmailAccounts->setEnabled(false);
    KeepAwake::setPreventSleep(settings.preventSleep);

    // The system queries below are kept as function objects, so they can be exchanged without
    // touching the callers. A screen width of 0 means unknown, and openWideEnough() then sets no
    // upper limit.
    hasNetworkAddress = [] { return !QNetworkInterface::allAddresses().isEmpty(); };
    screenWidth = [this] { return screen() ? screen()->availableGeometry().width() : 0; };
    openFolder = [](const QUrl &folder) { return QDesktopServices::openUrl(folder); };
    // These two Qt platforms draw to no real screen, so showEvent() does not count a window shown
    // there.
    onDisplay = [] {
        const QString platform = QGuiApplication::platformName();
        return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    };
    // -1 stands for a volume that cannot be asked, to keep it apart from a full one with 0 bytes
    // left.
    freeSpace = [](const QString &folder) -> qint64 {
        const QStorageInfo volume(folder);
        return volume.isValid() && volume.isReady() ? volume.bytesAvailable() : -1;
    };
}

MainWindow::~MainWindow()
{
    // Runs while the form still exists; after delete ui, any access to its widgets would be
    // invalid.
    shutdown();
    delete ui;
}

// The tray menu's actions lead to the same slots as the main menu's. trayView must exist before
// showApplication() or closeEvent() runs, since both use it directly.
void MainWindow::createTrayIcon()
{
    trayView = new TrayIcon(this);
    connect(trayView->stopAllAction(), &QAction::triggered, this, &MainWindow::stopAll);
    connect(trayView->launchAllAction(), &QAction::triggered, this, &MainWindow::launchAll);
    connect(trayView->exitAction(), &QAction::triggered, this, &MainWindow::appQuit);
}

void MainWindow::showApplication()
{
    trayView->showApplication();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A server still loading counts as running: it will serve once loaded.
    trayView->handleClose(event, !live.isEmpty());
}

// Once set, the flag is not cleared here when the window is hidden: it records that the window has
// been on a display at some time.
void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (onDisplay && onDisplay())
        wasShownOnDisplay = true;
}

// Changes a copy of the current palette, so the other colour roles stay as they are. It has to run
// again after settings.color changes.
void MainWindow::applyWindowColour()
{
    QPalette pal = ui->centralWidgetMain->palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(settings.color)));
    ui->centralWidgetMain->setPalette(pal);
}

void MainWindow::setupTables()
{
    for (QTableWidget *t : {ui->tbl_Monitor, ui->tbl_Projects, ui->tbl_Users, ui->tbl_Log}) {
        // Fixed columns cannot be dragged by the user, which leaves their widths to the code; the
        // minimum of 1 permits very narrow columns such as fillers.
        t->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        t->horizontalHeader()->setMinimumSectionSize(1);
        t->verticalHeader()->setMinimumSectionSize(1);
    }
    const int last = ui->tbl_Projects->columnCount() - 1;
    if (QTableWidgetItem *h = ui->tbl_Projects->horizontalHeaderItem(last))
        h->setText(QString());

    // The field is created here, not by the form, so this must run before clearProjectDetails()
    // uses it. Index 0 places it first in its layout, and stretch 1 lets it take the spare width.
    storageEdit = new LineEditIcon(ui->tab);
    storageEdit->setObjectName(QStringLiteral("lineStorage"));
    storageEdit->setReadOnly(true);
    ui->layoutStorage->insertWidget(0, storageEdit, 1);

    for (QDateEdit *e : {ui->filterDate1, ui->filterDate2}) {
        if (QCalendarWidget *c = e->calendarWidget()) {
            c->setFirstDayOfWeek(Qt::Monday);
            c->setGridVisible(true);
            // Every month's name whole beside its arrow (ui/calendarheader.h), every day's
            // name whole and the weekend readable (ui/calendardays.h).
            CalendarHeader::attach(c);
            CalendarDays::attach(c);
        }
    }

    // The columns hidden here and in the lines below are the ones eventFilter() can show again.
    // csvText() still exports the log's two.
    ui->tbl_Log->hideColumn(8);
    ui->tbl_Log->hideColumn(9);
    ui->tabWidget_Lists->setCurrentIndex(0);
    ui->tbl_Monitor->hideColumn(1);
    ui->tbl_Users->hideColumn(6);
    // The monitor's event column takes the width its time column leaves.
    monitorFitter = new ColumnFitter(ui->tbl_Monitor);
    monitorFitter->setStretchColumn(2);
    monitorFitter->setPriorityColumn(0);
    // The projects' three icon columns keep their width; the name takes the rest.
    projectsFitter = new ColumnFitter(ui->tbl_Projects);
    for (int c : {0, 1, 2})
        projectsFitter->setFixedWidth(c, 32);
    projectsFitter->setStretchColumn(3);
    // A wider window widens the right-hand panels; the projects list keeps its width.
    ui->splitter->setStretchFactor(0, 0);
    ui->splitter->setStretchFactor(1, 1);

    const QSize icons = iconSizeValue();
    ui->tabWidget_Projects->setIconSize(icons);
    ui->tabWidget_Detail->setIconSize(icons);
    ui->tabWidget_Lists->setIconSize(icons);

    if (const usefulFunctions *uf = usefulFunctions::instance()) {
        const int w = uf->dateColumnWidth(settings.fontFamily, settings.fontSize, true);
        if (w > 0) {
            ui->filterDate1->setFixedWidth(w);
            ui->filterDate2->setFixedWidth(w);
        }
    }
    // Both ends start at today, so the initial log range is one day.
    ui->filterDate1->setDate(Clock::today());
    ui->filterDate2->setDate(Clock::today());
}

// The texts set in the form are the lookup keys and get overwritten by their translations, so this
// runs once, after the language is set.
void MainWindow::translateForm()
{
    ui->menuControl->setTitle(ztr(ui->menuControl->title()));
    ui->menuTools->setTitle(ztr(ui->menuTools->title()));
    for (QAction *a : {ui->actionLaunchAll, ui->actionStopAll, ui->actionExit, ui->actionSettings,
                       ui->actionStorage, ui->actionEmailAccounts, ui->actionAbout})
        a->setText(ztr(a->text()));
    for (QLabel *l : {ui->labelName, ui->labelHost, ui->labelBase, ui->labelStorage,
                      ui->labelIdleTimeout, ui->labelIdleMin, ui->labelUsersObject})
        l->setText(ztr(l->text()));
    for (QToolButton *b : {ui->btn_Refresh, ui->btn_Edit, ui->btn_Explorer, ui->btn_DisconnectAll,
                           ui->btn_MessageToAll})
        b->setText(ztr(b->text()));
    for (QTabWidget *w : {ui->tabWidget_Projects, ui->tabWidget_Detail, ui->tabWidget_Lists})
        for (int i = 0; i < w->count(); ++i)
            w->setTabText(i, ztr(w->tabText(i)));
    ui->btn_LogRefresh->setText(ztr(ui->btn_LogRefresh->text()));
    ui->btn_LogExport->setText(ztr(ui->btn_LogExport->text()));
    ui->labelStart->setText(ztr(ui->labelStart->text()));
    ui->labelFinish->setText(ztr(ui->labelFinish->text()));
    // The date filters write their dates, and their calendars the months and days, in the
    // window's language.
    for (QDateEdit *e : {ui->filterDate1, ui->filterDate2})
        windowLocale.apply(e);

    // Projects: the first three columns show the first letter, the whole word as tooltip.
    QTableWidget *p = ui->tbl_Projects;
    const QPair<int, QString> shortHeads[] = {{1, QStringLiteral("Host server")},
                                              {0, QStringLiteral("Database")},
                                              {2, QStringLiteral("UsersG")}};
    // With an untranslated "Host server", column 1 shows H and has the full words as tooltip; a
    // column without a header item is skipped.
    for (const auto &head : shortHeads) {
        if (QTableWidgetItem *h = p->horizontalHeaderItem(head.first)) {
            const QString word = ztr(head.second);
            h->setText(word.left(1));
            h->setToolTip(word);
        }
    }
    // Covers the columns from `from` up to but not including `to`. A header of "." is left as it
    // is, and a missing one is passed over.
    auto translateHeads = [](QTableWidget *t, int from, int to) {
        for (int c = from; c < to; ++c) {
            QTableWidgetItem *h = t->horizontalHeaderItem(c);
            if (h && h->text() != QLatin1String("."))
                h->setText(ztr(h->text()));
        }
    };
    // Starts after the three letter columns, whose headers were just set, and ends before the
    // filler.
    translateHeads(p, 3, p->columnCount() - 1);
    if (QTableWidgetItem *h = ui->tbl_Users->horizontalHeaderItem(0))
        h->setToolTip(ztr(QStringLiteral("Internet client")));
    translateHeads(ui->tbl_Users, 1, ui->tbl_Users->columnCount());
    translateHeads(ui->tbl_Log, 0, ui->tbl_Log->columnCount());
    translateHeads(ui->tbl_Monitor, 0, ui->tbl_Monitor->columnCount());
    // The filler columns show no text.
    for (QTableWidget *t : {ui->tbl_Users, ui->tbl_Log, ui->tbl_Monitor})
        if (QTableWidgetItem *h = t->horizontalHeaderItem(t->columnCount() - 1))
            h->setText(QString());
    if (QTableWidgetItem *h = ui->tbl_Log->horizontalHeaderItem(1))
        h->setTextAlignment(Qt::AlignCenter);
    if (QTableWidgetItem *h = ui->tbl_Log->horizontalHeaderItem(9))
        h->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void MainWindow::styleToolButtons()
{
    const usefulFunctions *uf = usefulFunctions::instance();
    // btn_Explorer is not in this list: it takes part in the shared style call below, but not in
    // the icon size and minimum width set here.
    const QList<QToolButton *> sized{ui->btn_Refresh,       ui->btn_Edit,      ui->btn_MessageToAll,
                                     ui->btn_DisconnectAll, ui->btn_LogExport, ui->btn_LogRefresh};
    for (QToolButton *b : sized) {
        b->setIconSize(iconSizeValue());
        if (uf)
            b->setToolButtonStyle(Qt::ToolButtonStyle(uf->toolButtonStyle));
    }
    WidgetHelpers::applyToolButtonStyle({ui->btn_Refresh, ui->btn_Edit, ui->btn_Explorer,
                                         ui->btn_MessageToAll, ui->btn_DisconnectAll,
                                         ui->btn_LogExport, ui->btn_LogRefresh},
                                        false);
    // Measured after the icons and styles are set, since both change the size hint; the value
    // becomes a lower bound for the group, and wider buttons stay wider.
    const int width = ui->btn_Refresh->sizeHint().width();
    for (QToolButton *b : sized)
        b->setMinimumWidth(width);
}

void MainWindow::fitHiddenTabPages()
{
    // A page that is not shown is neither polished (style sheet fonts and padding) nor told of
    // its children's new sizes (tool button styles), so its needs come late: when it is opened,
    // and the window grows then.
    for (QTabWidget *tabs : {ui->tabWidget_Projects, ui->tabWidget_Detail, ui->tabWidget_Lists}) {
        for (int i = 0; i < tabs->count(); ++i) {
            QWidget *page = tabs->widget(i);
            page->ensurePolished();
            for (QWidget *child : page->findChildren<QWidget *>())
                child->ensurePolished();
            // Layouts cache their size hints, so nested ones are invalidated too; otherwise the
            // outer layout would add up old sizes.
            for (QLayout *layout : page->findChildren<QLayout *>())
                layout->invalidate();
            if (page->layout())
                page->layout()->invalidate();
        }
        tabs->updateGeometry();
    }
    // activate() recomputes at once instead of waiting for the event loop, so minimumSizeHint()
    // below is up to date.
    if (QLayout *layout = centralWidget() ? centralWidget()->layout() : nullptr) {
        layout->invalidate();
        layout->activate();
    }
    if (layout())
        layout()->activate();
    // Grows but never shrinks: 800 x 500 with a hint of 900 x 400 becomes 900 x 500.
    resize(size().expandedTo(minimumSizeHint()));
}

// Widens a newly opened window so that the tables in the lower tabs fit. It measures the monitor's
// current width, so the window has to be laid out first.
void MainWindow::openWideEnough()
{
    // A restored window keeps the size the user left it at, narrower than the tables would
    // like or not.
    if (geometryRestored || isMaximized() || isFullScreen())
        return;
    // The pages of the lower tabs are alike: each table spans its page, as the monitor's does.
    const int has = ui->tbl_Monitor->width();
    // The widest wish of the three tables decides. With a 1000 pixel window whose monitor is 600
    // wide and a table wanting 750, the target is 1150; a screen of 1100 cuts that to 1100.
    const int wants = std::max(
        {monitorUsualWidth(), usersView->usualWidth(), logsView->columnFitter()->wantedWidth({})});
    if (wants <= has)
        return;
    int width = this->width() + wants - has;
    if (screenWidth && screenWidth() > 0)
        width = qMin(width, screenWidth());
    // The screen limit may have cut the target below the present width; the window is then left
    // alone, not shrunk.
    if (width <= this->width())
        return;
    // The splitter's panes keep the widths they have (a pane would otherwise take its size hint
    // from the room added), and the room goes to the right-hand panels, whose stretch it is.
    ui->splitter->setSizes(ui->splitter->sizes());
    resize(width, height());
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->modifiers() != (Qt::ControlModifier | Qt::AltModifier) || key->key() != Qt::Key_I)
        return QMainWindow::eventFilter(watched, event);

    auto toggle = [](QTableWidget *t, int column) {
        t->setColumnHidden(column, !t->isColumnHidden(column));
    };
    if (watched == ui->tbl_Monitor) {
        toggle(ui->tbl_Monitor, 1);
        // A column shown or hidden changes the width left for the others, so they are fitted
        // again.
        monitorFitter->fit();
    } else if (watched == ui->tbl_Users) {
        toggle(ui->tbl_Users, 6);
        usersView->columnFitter()->fit();
    } else if (watched == ui->tbl_Log) {
        toggle(ui->tbl_Log, 8);
        toggle(ui->tbl_Log, 9);
        logsView->fitColumns();
    }
    // The key press is not consumed: the table still receives it.
    return false;
}

QPair<bool, bool> MainWindow::menuEnables(const QString &name) const
{
    bool connected = false;
    bool loaded = false;
    if (servers.contains(name)) {
        const ServerSnapshot s = serverState(name);
        connected = s.status == 1;
        loaded = s.dbLoaded;
    }
    // Launch is offered until the server is both connected and loaded, Stop as soon as either
    // holds. Without a server that gives launch on and stop off; with one of the two conditions
    // met, both are on.
    bool launch = !(connected && loaded);
    // The folder's mark overrides launch alone, so a running server whose folder has gone can
    // still be stopped.
    switch (folders.mark(name)) {
    case ServedFolders::Mark::None:
        break;
    case ServedFolders::Mark::Gone:
        launch = false; // nothing there to serve
        break;
    case ServedFolders::Mark::Replaced:
        launch = true; // serves the folder now in its place
        break;
    }
    return qMakePair(launch, connected || loaded);
}

// The entries' states are computed each time the menu opens. Before createMenusAndConnections()
// has run there is no menu, and while startupPending() holds it stays closed.
void MainWindow::showBaseMenu(QPoint pos)
{
    if (!projectMenu || starts.startupPending())
        return;
    QTableWidgetItem *item = ui->tbl_Projects->itemAt(pos);
    if (!item)
        return;
    QTableWidgetItem *nameItem = ui->tbl_Projects->item(item->row(), 3);
    if (!nameItem)
        return;
    // By the name itself: the cell shows a marked name with its mark.
    const QPair<bool, bool> enables = menuEnables(nameItem->data(Qt::UserRole).toString());
    launchAction->setEnabled(enables.first);
    stopAction->setEnabled(enables.second);
    // Positions from a table's context menu signal are relative to its viewport, not to the table
    // with its headers; itemAt() and this mapping both depend on that.
    projectMenu->exec(ui->tbl_Projects->viewport()->mapToGlobal(pos));
}

// The dialogs delete themselves after closing.
void MainWindow::openSettings()
{
    (new modalOptions(this, &settings))->execStyled();
}

void MainWindow::openStorageSettings()
{
    (new modalStorageManager(this))->execStyled();
}

void MainWindow::openAbout()
{
    (new modalAbout(this))->execStyled();
}

void MainWindow::openEmailAccounts()
{
    (new modalEmailAccounts(this))->execStyled();
    // Runs after execStyled() returns, whether or not an account was changed. The queued call
    // carries its own copy of the list, so the servers need not read settings from their threads.
    for (DBManager *server : qAsConst(servers))
        QMetaObject::invokeMethod(server, "updateEmailAccounts", Qt::QueuedConnection,
                                  Q_ARG(QList<emailAccount>, settings.emailAccounts));
}

void MainWindow::pushClientVersions()
{
    // The list belongs to the server's thread: it is replaced there, by a queued call.
    const QStringList versions = settings.versions;
    for (DBManager *server : qAsConst(servers))
        QMetaObject::invokeMethod(server, "setAcceptedVersions", Qt::QueuedConnection,
                                  Q_ARG(QStringList, versions));
}

void MainWindow::btnRefreshClicked()
{
    loadBases(false);
}

void MainWindow::btnExplorerClicked()
{
    // The program folder, above the projects folder: the projects, their backups, the settings
    // and the logs all lie in it.
    QDir dir(projectsDir);
    dir.cdUp();
    const QString folder = dir.absolutePath();
    // A local file URL of the path itself ("file:///" + "/home/..." would give four slashes,
    // and a "#" or "?" in the path would be read as URL syntax).
    if (openFolder && openFolder(QUrl::fromLocalFile(folder)))
        return;
    // Without a file manager the system says nothing in the window: the window does.
    const QString shown = QDir::toNativeSeparators(folder);
    PathMessage m;
    m.title = ztr(QStringLiteral("Error"));
    m.lines << ztr(QStringLiteral("No file manager could open the folder:"));
    m.path = shown;
    m.plain = ztr(QStringLiteral("No file manager could open the folder %1")).arg(shown);
    PathBox::tell(m, this);
}

void MainWindow::clearProjectDetails()
{
    ui->lineName->clear();
    ui->lineHost->clear();
    ui->lineBase->clear();
    storageEdit->clear();
    ui->lineUsersObject->clear();
}

// Returns a copy, and for an empty or unknown name a default entry of type 1 with port 21, the
// usual FTP port, so callers need no null check. With duplicate names the first one wins.
fileStorage MainWindow::storageByName(const QString &storageName) const
{
    if (!storageName.isEmpty()) {
        for (const fileStorage &s : settings.storages)
            if (s.name == storageName)
                return s;
    }
    fileStorage none;
    none.type = 1;
    none.ftpPort = 21;
    return none;
}

QString MainWindow::iniFilePath()
{
    return Paths::inProgramDir(Const::iniFileName());
}

std::optional<QDir> MainWindow::projectDir(const QString &name, bool create) const
{
    // Only a plain folder name under the projects folder.
    if (projectsDir.isEmpty() || !Paths::isPlainName(name))
        return std::nullopt;
    QDir dir(projectsDir);
    // An existing folder is used whatever `create` says. If a plain file bears the name, isDir()
    // is false and mkdir() fails, so the result is nullopt, as for a missing folder without
    // `create`.
    if (QFileInfo(dir.filePath(name)).isDir() && dir.cd(name))
        return dir;
    if (create && dir.mkdir(name) && dir.cd(name))
        return dir;
    return std::nullopt;
}

// For kind 3 the result is 0 for Yes and 1 otherwise, so it must not be read as a boolean; the
// other kinds return QMessageBox::Ok. A kind not listed in the switch counts as information.
int MainWindow::messageBox(const QString &text, int kind, QWidget *parent)
{
    QString title;
    QMessageBox::Icon icon;
    switch (kind) {
    case 0:
        title = ztr(QStringLiteral("Error"));
        icon = QMessageBox::Critical;
        break;
    case 1:
        title = ztr(QStringLiteral("Warning"));
        icon = QMessageBox::Warning;
        break;
    case 3:
        title = ztr(QStringLiteral("Question"));
        icon = QMessageBox::Question;
        break;
    default:
        title = ztr(QStringLiteral("Information"));
        icon = QMessageBox::Information;
        break;
    }
    // Offscreen nobody can answer a box: it goes to the message log, with the default answer.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        qWarning("%s: %s", qPrintable(title), qPrintable(text));
        // 1 is the answer No, so an unattended run does not agree to anything.
        return kind == 3 ? 1 : int(QMessageBox::Ok);
    }
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent ? parent : this);
    if (kind == 3) {
        QPushButton *yes = box.addButton(ztr(QStringLiteral("Yes")), QMessageBox::YesRole);
        QPushButton *no = box.addButton(ztr(QStringLiteral("No")), QMessageBox::NoRole);
        // Enter then picks No; closing the box in another way also gives 1, since the result is
        // compared with Yes.
        box.setDefaultButton(no);
        box.exec();
        return box.clickedButton() == yes ? 0 : 1;
    }
    box.setStandardButtons(QMessageBox::Ok);
    return box.exec();
}

// Must run once, after the constructor: a second run would connect the signals again, and a click
// would act twice.
void MainWindow::createMenusAndConnections()
{
    projectMenu = new QMenu(this);
    launchAction = projectMenu->addAction(QIcon(QStringLiteral(":/img/img/start.png")),
                                          ztr(QStringLiteral("Launch")));
    // SIGNAL and SLOT connections are matched as text at run time: renaming a slot still compiles,
    // but the connection then fails with no more than a logged warning.
    connect(launchAction, SIGNAL(triggered()), this, SLOT(launchSelectedDatabase()));
    stopAction = projectMenu->addAction(QIcon(QStringLiteral(":/img/img/stop.png")),
                                        ztr(QStringLiteral("Stop")));
    connect(stopAction, SIGNAL(triggered()), this, SLOT(stopSelectedDatabase()));

    clientMenu = new QMenu(this);
    QAction *message = clientMenu->addAction(QIcon(QStringLiteral(":/img/img/letter.png")),
                                             ztr(QStringLiteral("Message")));
    connect(message, &QAction::triggered, this, [this] { userSendMessage(false); });
    // This local hides QObject::disconnect() for the rest of the method.
    QAction *disconnect = clientMenu->addAction(QIcon(QStringLiteral(":/tool/img/tool/cancel.png")),
                                                ztr(QStringLiteral("Disconnect")));
    connect(disconnect, &QAction::triggered, this, &MainWindow::userDisconnect);
    // The signal comes only from widgets whose context menu policy is Qt::CustomContextMenu, which
    // must be set for this table and for tbl_Projects.
    connect(ui->tbl_Users, &QWidget::customContextMenuRequested, this, &MainWindow::showClientMenu);
    connect(ui->btn_MessageToAll, &QToolButton::clicked, this, &MainWindow::messageToAll);
    connect(ui->btn_DisconnectAll, &QToolButton::clicked, this, &MainWindow::disconnectAll);
    // tabBarClicked also fires for the tab already open, unlike currentChanged, so a click there
    // reaches the slot again.
    connect(ui->tabWidget_Lists, &QTabWidget::tabBarClicked, this, &MainWindow::tabBarLogsClicked);
    connect(ui->btn_LogExport, &QToolButton::clicked, this, &MainWindow::exportLog);
    connect(ui->btnToday1, &QPushButton::clicked, this, &MainWindow::logFilterSetToday1);
    connect(ui->btnToday2, &QPushButton::clicked, this, &MainWindow::logFilterSetToday2);

    connect(ui->tbl_Projects, SIGNAL(itemSelectionChanged()), this, SLOT(basesSelectionChanged()));
    connect(ui->tbl_Projects, SIGNAL(customContextMenuRequested(QPoint)), this,
            SLOT(showBaseMenu(QPoint)));
    connect(ui->actionLaunchAll, SIGNAL(triggered()), this, SLOT(launchAll()));
    connect(ui->actionStopAll, SIGNAL(triggered()), this, SLOT(stopAll()));
    connect(ui->actionAbout, SIGNAL(triggered()), this, SLOT(openAbout()));
    connect(ui->actionExit, SIGNAL(triggered()), this, SLOT(appQuit()));
    connect(ui->actionSettings, SIGNAL(triggered()), this, SLOT(openSettings()));
    connect(ui->actionStorage, SIGNAL(triggered()), this, SLOT(openStorageSettings()));
    connect(ui->actionEmailAccounts, SIGNAL(triggered()), this, SLOT(openEmailAccounts()));
    connect(ui->btn_Refresh, SIGNAL(clicked()), this, SLOT(btnRefreshClicked()));
    connect(ui->btn_Edit, SIGNAL(clicked()), this, SLOT(btnEditClicked()));
    connect(ui->btn_Explorer, SIGNAL(clicked()), this, SLOT(btnExplorerClicked()));
    connect(ui->btn_LogRefresh, SIGNAL(clicked()), this, SLOT(refreshLog()));

    // Sends these tables' events through eventFilter(), which handles the column key.
    ui->tbl_Monitor->installEventFilter(this);
    ui->tbl_Users->installEventFilter(this);
    ui->tbl_Log->installEventFilter(this);
}
