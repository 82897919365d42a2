#include "core/messagehook.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "resources/resources.h"
#include "server/serverstate.h"
#include "ui/columnfitter.h"
#include "ui/logview.h"
#include "ui/mainwindow.h"
#include "ui/modalbaseproperties.h"
#include "ui/panesizes.h"
#include "ui/userstable.h"

#include "core/projectsettings.h"
#include "ui/lineediticon.h"
#include "ui/paintdelegate.h"
#include "ui/zidostyle.h"

#include "tests/support/lockedsettings.h"
#include "tests/support/pathboxes.h"
#include "tests/support/tabletooltips.h"
#include "tests/support/unwritable.h"

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

// Catches the URLs the window asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

Q_DECLARE_METATYPE(QLocale)

namespace {
QString ztr(const char *text)
{
    return Translator::tr(QString::fromUtf8(text));
}

// Every visible header of the table whole and inside the viewport: its section at least as wide
// as its text by the header's font metrics and margins; no horizontal scroll bar.
void checkHeadersWhole(QTableWidget *t)
{
    QHeaderView *h = t->horizontalHeader();
    const QFontMetrics metrics(h->font());
    const int margin = h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
    for (int c = 0; c < t->columnCount() - 1; ++c) {
        if (t->isColumnHidden(c))
            continue;
        const QString text = t->horizontalHeaderItem(c)->text();
        const QString where = t->objectName() + QStringLiteral(" \"") + text + QLatin1Char('"');
        QVERIFY2(h->sectionSize(c) >= metrics.horizontalAdvance(text) + 2 * margin,
                 qPrintable(where + QStringLiteral(": section narrower than its text")));
        const int left = h->sectionViewportPosition(c);
        QVERIFY2(left >= 0 && left + h->sectionSize(c) <= h->viewport()->width(),
                 qPrintable(where + QStringLiteral(": section past the viewport")));
    }
    QVERIFY2(!t->horizontalScrollBar()->isVisible() && t->horizontalScrollBar()->maximum() == 0,
             qPrintable(t->objectName() + QStringLiteral(": horizontal scroll bar")));
}

// Whether the cell shows its text whole: its rectangle inside the viewport and as wide as the
// text by the table's font metrics and the item margins.
bool cellWhole(QTableWidget *t, int row, int column)
{
    const QRect rect = t->visualRect(t->model()->index(row, column));
    const int margin = t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1;
    const int needs =
        QFontMetrics(t->font()).horizontalAdvance(t->item(row, column)->text()) + 2 * margin;
    return rect.left() >= 0 && rect.right() < t->viewport()->width() && rect.width() >= needs;
}

// The demo's two sessions in the users table and their log rows; with longTexts, a third
// session and log rows whose device, user and document are longer than any column.
void fillUsersAndLog(MainWindow &w, bool longTexts)
{
    const QString longDevice = QStringLiteral("[W] бухгалтерия-ноутбук-главного-бухгалтера-2 "
                                              "(Windows 10 Pro, сборка 19045)");
    const QString longUser = QStringLiteral("Константинопольский Александр Владимирович");
    ServerState state;
    state.name = QStringLiteral("Demo");
    const QDateTime connected = QDateTime::currentDateTime();
    QList<bool> internet{true, false};
    if (longTexts)
        internet << false;
    for (int i = 0; i < internet.size(); ++i) {
        ClientState c;
        c.id = quint8(i + 1);
        c.internet = internet.at(i);
        c.os = 2;
        c.device = i == 2 ? longDevice : QStringLiteral("[L] standin");
        c.name = i == 2           ? longUser
                 : internet.at(i) ? QStringLiteral("admin")
                                  : QStringLiteral("clerk");
        c.address =
            internet.at(i) ? QStringLiteral("127.0.0.2:57175") : QStringLiteral("127.0.0.1:55499");
        c.connectedAt = connected;
        c.version = QStringLiteral("6.0.6");
        state.clientList.append(c);
    }
    state.clients = state.clientList.size();
    w.usersTable()->show(state);

    // Action 2 (a coloured row, drawn by the log's own delegate) and action 4.
    const QString logRow = QStringLiteral("%1||,%2||,%3||,%6||,%4||,%5||,||,||,%7||,"
                                          "127.0.0.1:55499||,0");
    const qint64 today = QDate::currentDate().toJulianDay();
    QStringList rows;
    rows << logRow.arg(1).arg(today).arg(QStringLiteral("22:12"), QStringLiteral("[L] standin"),
                                         QStringLiteral("clerk"), QStringLiteral("2"), QString())
         << logRow.arg(2).arg(today).arg(QStringLiteral("22:12"), QStringLiteral("[L] standin"),
                                         QStringLiteral("admin"), QStringLiteral("2"), QString());
    if (longTexts) {
        const QString document =
            QStringLiteral("Счёт-фактура № 2026-000123 от 16.12.2026 на поставку канцелярских "
                           "товаров для филиала");
        rows << logRow.arg(3).arg(today).arg(QStringLiteral("22:13"), longDevice, longUser,
                                             QStringLiteral("2"), document)
             << logRow.arg(4).arg(today).arg(QStringLiteral("22:14"), longDevice, longUser,
                                             QStringLiteral("4"), document);
    }
    w.logView()->fill(rows.join(QStringLiteral("||:")));
}

// The lower tables filled as above; with longTexts also an unusually long monitor event.
void fillLowerTables(MainWindow &w, bool longTexts)
{
    const QString project = QStringLiteral("Demo");
    w.selectedProject = project;
    w.monitorLists[project].append(
        monitorRecord(Translator::tr(QStringLiteral("Project started")), QString()));
    if (longTexts)
        w.monitorLists[project].append(monitorRecord(
            Translator::tr(QStringLiteral("Auto backup failed: %1"))
                .arg(QStringLiteral("the file Project/Demo/Backup/Demo-2026-12-28.zip cannot be "
                                    "written: no space left on the device")),
            QString()));
    w.showMonitorRecords();
    fillUsersAndLog(w, longTexts);
}
// The window as the program opens it in a language (as its settings say: the caller writes
// them first), with the translator and the helpers it reads alive as long as it; hooks may be
// set on `window` before open().
struct OpenedWindow
{
    struct Helpers
    {
        explicit Helpers(const QString &language)
            : translator(language)
        {
            zidoInitResources();
            translator.setupLanguages();
            KeepAwake::setPreventSleep(false);
        }
        Translator translator;
        usefulFunctions uf;
    } helpers;
    MainWindow window;

    explicit OpenedWindow(const QString &language)
        : helpers(language)
    {
        window.hasNetworkAddress = [] { return true; };
    }
    void open()
    {
        window.show();
        window.initWindow();
    }
};
} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> program;
    QTemporaryDir config;

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit()); }

    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        QVERIFY(program->isValid());
        Paths::setProgramDir(program->path());
    }

    void writeLanguage(const QString &language)
    {
        QSettings ini(program->path() + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Lg"), language);
    }

    void cleanup()
    {
        Paths::setProgramDir(QString());
        qApp->setStyleSheet(QString());
    }

    void constructionLoadsTheSettings()
    {
        {
            QSettings ini(program->path() + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
            ini.setValue(QStringLiteral("Color"), QStringLiteral("#b0c4de"));
        }
        Translator translator(QStringLiteral("ru"));
        translator.setupLanguages();
        usefulFunctions uf;
        KeepAwake::setPreventSleep(false);
        MainWindow w;
        QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(w.settings.language, QStringLiteral("en"));
        QCOMPARE(translator.currentLanguage(), QStringLiteral("en"));
        QVERIFY(!uf.styleSheet.isEmpty());
        QCOMPARE(qApp->styleSheet(), uf.styleSheet);
        QVERIFY(uf.styleSheet.contains(QLatin1String("_#d7e1ee_#d7e1ee {}")));
        QVERIFY(KeepAwake::preventSleep());
        QVERIFY(w.findChild<QWidget *>(QStringLiteral("splitter")));
        QCOMPARE(w.windowTitle(), QStringLiteral("Zido manager 6.0.6"));
        // Under the application style sheet lies the program's own style.
        qApp->setStyleSheet(QString());
        QVERIFY(dynamic_cast<ZidoStyle *>(QApplication::style()));
        QVERIFY(!w.findChild<QAction *>(QStringLiteral("actionEmailAccounts"))->isEnabled());
        QVERIFY(qobject_cast<PaintDelegate *>(
            w.findChild<QTableWidget *>(QStringLiteral("tbl_Log"))->itemDelegate()));
        QVERIFY(!w.dateFormat.isEmpty());
        QCOMPARE(w.dateTimeFormat, w.dateFormat + QStringLiteral(" hh:mm"));
        QVERIFY(w.dateFormat.contains(QLatin1String("yyyy"), Qt::CaseInsensitive));
        QVERIFY(!w.isVisible()); // the entry point shows it
    }

    void firstStartWritesTheLanguage()
    {
        MainWindow w;
        QSettings ini(program->path() + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("Lg")).toString(), QStringLiteral("ru"));
    }

    void initWindowMakesTheProjectsFolder()
    {
        MainWindow w;
        w.hasNetworkAddress = [] { return true; };
        w.show();
        w.initWindow();
        QCOMPARE(w.projectsDir, QDir(program->path() + QStringLiteral("/Project")).absolutePath());
        QVERIFY(QFileInfo(w.projectsDir).isDir());
    }

    // The folder button opens the program folder (above the projects folder) as a local file
    // URL, whatever characters its path holds and whichever project is selected.
    void explorerOpensTheProgramFolder_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::newRow("a project selected") << true;
        QTest::newRow("none selected") << false;
    }
    void explorerOpensTheProgramFolder()
    {
        QFETCH(bool, selected);
        const QString folder = program->path() + QStringLiteral("/my #1 folder?");
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/Project/P #2?")));
        MainWindow w;
        w.projectsDir = folder + QStringLiteral("/Project");
        if (selected)
            w.selectedProject = QStringLiteral("P #2?");
        const QString opened = QDir(folder).absolutePath();
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        QVERIFY(QMetaObject::invokeMethod(&w, "btnExplorerClicked"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls.size(), 1);
        const QUrl url = catcher.urls.first();
        QCOMPARE(url.toLocalFile(), opened);
        QCOMPARE(url, QUrl::fromLocalFile(opened));
        QVERIFY2(!url.toString().startsWith(QLatin1String("file:////")),
                 qPrintable(url.toString()));
        QVERIFY(url.fragment().isEmpty() && url.query().isEmpty());
    }

    // Without a file manager (the desktop opens nothing) the window says so over itself,
    // naming the folder on a line of its own, whole, in both languages.
    void explorerWithoutFileManagerTells_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << "en";
        QTest::newRow("Russian") << "ru";
    }
    void explorerWithoutFileManagerTells()
    {
        QFETCH(QString, language);
        writeLanguage(language);
        Translator translator(language);
        translator.setupLanguages();
        usefulFunctions uf;
        QVERIFY(QDir(program->path()).mkpath(QStringLiteral("Project/P")));
        QSettings(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"), QSettings::IniFormat)
            .setValue(QStringLiteral("Properties/Type"), 2);
        MainWindow w;
        w.projectsDir = program->path() + QStringLiteral("/Project");
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.hasNetworkAddress = [] { return true; };
        w.loadBases(false);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.selectedProject, QStringLiteral("P"));
        QList<QUrl> asked;
        w.openFolder = [&asked](const QUrl &url) {
            asked << url;
            return false;
        };
        const QString folder = QDir::toNativeSeparators(QDir(program->path()).absolutePath());
        PathBoxes boxes(folder);
        QVERIFY(QMetaObject::invokeMethod(&w, "btnExplorerClicked"));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(QDir::toNativeSeparators(asked.first().toLocalFile()), folder);
        QCOMPARE(boxes.shown.size(), 1);
        const PathBoxes::Shown &box = boxes.shown.first();
        const QString wrong = box.wrong(&w, ztr("No file manager could open the folder:"));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(box.plainText.split(QLatin1Char('\n')),
                 (QStringList{ztr("No file manager could open the folder:"), folder}));
        w.shutdown();
    }

    // A machine without any network address: the error, and nothing is started.
    void initWindowWithoutNetworkStartsNothing()
    {
        MainWindow w;
        w.hasNetworkAddress = [] { return false; };
        w.show();
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Cannot retrieve network configuration data\\.\n"
                                                "Probably computer name contains inconsistent "
                                                "symbols\\.$"));
        w.initWindow();
        QVERIFY(w.projectsDir.isEmpty());
        QVERIFY(!w.fileServer);
        QVERIFY(!QFileInfo::exists(program->path() + QStringLiteral("/Project")));
    }

    void formTextsAreTranslated()
    {
        writeLanguage(QStringLiteral("ru"));
        Translator translator(QStringLiteral("ru"));
        translator.setupLanguages();
        MainWindow w;
        auto *projects = w.findChild<QTableWidget *>(QStringLiteral("tbl_Projects"));
        const QString host = Translator::tr(QStringLiteral("Host server"));
        QVERIFY(host != QLatin1String("Host server"));
        QCOMPARE(projects->horizontalHeaderItem(1)->text(), host.left(1));
        QCOMPARE(projects->horizontalHeaderItem(1)->toolTip(), host);
        QCOMPARE(projects->horizontalHeaderItem(0)->toolTip(),
                 Translator::tr(QStringLiteral("Database")));
        QVERIFY(projects->horizontalHeaderItem(4)->text().isEmpty());
        auto *lists = w.findChild<QTabWidget *>(QStringLiteral("tabWidget_Lists"));
        QCOMPARE(lists->tabText(0), Translator::tr(QStringLiteral("Monitor")));
        QCOMPARE(w.findChild<QMenu *>(QStringLiteral("menuControl"))->title(),
                 Translator::tr(QStringLiteral("Control")));
        auto *users = w.findChild<QTableWidget *>(QStringLiteral("tbl_Users"));
        QCOMPARE(users->horizontalHeaderItem(0)->text(), QStringLiteral("I"));
        QCOMPARE(users->horizontalHeaderItem(0)->toolTip(),
                 Translator::tr(QStringLiteral("Internet client")));
    }

    // Ctrl+Alt+I shows and hides the hidden columns; other modifiers, and other tables, do
    // nothing. The key still reaches the table.
    void hiddenColumnsKey()
    {
        MainWindow w;
        w.hasNetworkAddress = [] { return true; };
        w.show();
        w.initWindow();
        auto *users = w.findChild<QTableWidget *>(QStringLiteral("tbl_Users"));
        auto *log = w.findChild<QTableWidget *>(QStringLiteral("tbl_Log"));
        auto *monitor = w.findChild<QTableWidget *>(QStringLiteral("tbl_Monitor"));
        auto *projects = w.findChild<QTableWidget *>(QStringLiteral("tbl_Projects"));
        QVERIFY(users->isColumnHidden(6));
        QVERIFY(log->isColumnHidden(8) && log->isColumnHidden(9));
        QVERIFY(monitor->isColumnHidden(1));
        QTest::keyClick(users, Qt::Key_I,
                        Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
        QVERIFY(users->isColumnHidden(6));
        QTest::keyClick(users, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!users->isColumnHidden(6));
        QTest::keyClick(users, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(users->isColumnHidden(6));
        QTest::keyClick(log, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!log->isColumnHidden(8) && !log->isColumnHidden(9));
        QTest::keyClick(monitor, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!monitor->isColumnHidden(1));
        const int hidden = [projects] {
            int n = 0;
            for (int c = 0; c < projects->columnCount(); ++c)
                n += projects->isColumnHidden(c);
            return n;
        }();
        QTest::keyClick(projects, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
        int after = 0;
        for (int c = 0; c < projects->columnCount(); ++c)
            after += projects->isColumnHidden(c);
        QCOMPARE(after, hidden);
    }

    void storageByName()
    {
        MainWindow w;
        fileStorage disk;
        disk.name = QStringLiteral("Disk");
        disk.type = 2;
        w.settings.storages = {disk};
        QCOMPARE(w.storageByName(QStringLiteral("Disk")).type, 2);
        for (const QString &name : {QString(), QStringLiteral("Gone")}) {
            const fileStorage none = w.storageByName(name);
            QCOMPARE(none.type, 1);
            QCOMPARE(none.ftpPort, quint16(21));
            QVERIFY(none.name.isEmpty() && none.login.isEmpty() && none.dir.isEmpty());
        }
    }

    // A missing project folder is no folder at all (not the projects folder itself).
    void projectDirOfAMissingProject()
    {
        MainWindow w;
        w.projectsDir = program->path();
        QVERIFY(!w.projectDir(QStringLiteral("Nope"), false));
        QVERIFY(!w.projectDir(QStringLiteral(".."), true));
        QVERIFY(!w.projectDir(QStringLiteral("a/b"), true));
        const std::optional<QDir> made = w.projectDir(QStringLiteral("New"), true);
        QVERIFY(made);
        QCOMPARE(made->absolutePath(),
                 QDir(program->path() + QStringLiteral("/New")).absolutePath());
        QVERIFY(w.projectDir(QStringLiteral("New"), false));
        // Reading the properties of a missing project gives the defaults and writes nothing.
        const dbOwn d = w.readProperties(QStringLiteral("Nope"));
        QCOMPARE(d.type, 0);
        QCOMPARE(d.name, QStringLiteral("Nope"));
        QVERIFY(!QFile::exists(program->path() + QStringLiteral("/Zodi6_0.ini")) ||
                !QSettings(program->path() + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat)
                     .childGroups()
                     .contains(QStringLiteral("Properties")));
    }

    void readProperties_data()
    {
        QTest::addColumn<QVariant>("inactivity");
        QTest::addColumn<int>("minutes");
        QTest::newRow("0") << QVariant(QStringLiteral("0")) << 1;
        QTest::newRow("721") << QVariant(QStringLiteral("721")) << 720;
        QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << 1;
        QTest::newRow("15") << QVariant(15) << 15;
        QTest::newRow("missing") << QVariant() << 60;
    }

    void readProperties()
    {
        QFETCH(QVariant, inactivity);
        QFETCH(int, minutes);
        QDir(program->path()).mkpath(QStringLiteral("P"));
        {
            QSettings ini(program->path() + QStringLiteral("/P/Zodi6_0.ini"), QSettings::IniFormat);
            ini.beginGroup(QStringLiteral("Properties"));
            ini.setValue(QStringLiteral("Type"), 2);
            if (inactivity.isValid())
                ini.setValue(QStringLiteral("Inactivity"), inactivity);
        }
        MainWindow w;
        w.projectsDir = program->path();
        const dbOwn d = w.readProperties(QStringLiteral("P"));
        QCOMPARE(int(d.inactivity), minutes);
        QCOMPARE(d.type, 2);
        QVERIFY(d.chat);
        QCOMPARE(d.usersObjId, -1);
        QCOMPARE(d.pageSize, 500);
        QVERIFY(d.storageName.isEmpty());
        QCOMPARE(d.port, 0);
    }

    // A save writes the group (the password protected, never in clear), keeps the project's
    // number and shows the new values.
    void saveProperties()
    {
        QDir(program->path()).mkpath(QStringLiteral("Project/P"));
        {
            QSettings ini(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/Type"), 2);
        }
        MainWindow w;
        w.projectsDir = program->path() + QStringLiteral("/Project");
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.hasNetworkAddress = [] { return true; };
        w.loadBases(false);
        QCOMPARE(w.selectedProject, QStringLiteral("P"));
        QCOMPARE(w.projectProps.value(QStringLiteral("P")).number, quint8(1));
        dbOwn d;
        d.name = QStringLiteral("P");
        d.inactivity = 42;
        d.usersObjId = 3;
        d.usersObjName = QStringLiteral("Staff");
        d.login = QStringLiteral("admin");
        d.password = QStringLiteral("s3cret-pass");
        d.chat = false;
        d.storageName = QStringLiteral("Cloud");
        d.port = 4000;
        QVERIFY(QMetaObject::invokeMethod(&w, "saveBaseProperties", Q_ARG(dbOwn, d)));
        QFile file(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains("s3cret-pass"));
        const dbOwn back = w.readProperties(QStringLiteral("P"));
        QCOMPARE(back.password, d.password);
        QCOMPARE(int(back.inactivity), 42);
        QCOMPARE(back.usersObjId, 3);
        QCOMPARE(back.storageName, QStringLiteral("Cloud"));
        QCOMPARE(back.port, 4000);
        QVERIFY(!back.chat);
        QCOMPARE(back.type, 2); // left alone
        QCOMPARE(w.projectProps.value(QStringLiteral("P")).number, quint8(1));
        QCOMPARE(w.findChild<QLineEdit *>(QStringLiteral("lineIdleTimeout"))->text(),
                 QStringLiteral("42"));
        QCOMPARE(w.storageField()->text(), QStringLiteral("Cloud"));
    }

    // Properties the project's settings file cannot take (another program keeps it locked) are
    // told once as not saved, naming the file and why.
    void propertiesNotSavedAreTold()
    {
        QDir(program->path()).mkpath(QStringLiteral("Project/P"));
        const QString file = program->path() + QStringLiteral("/Project/P/Zodi6_0.ini");
        {
            QSettings ini(file, QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/Type"), 2);
        }
        MainWindow w;
        w.projectsDir = program->path() + QStringLiteral("/Project");
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.hasNetworkAddress = [] { return true; };
        w.loadBases(false);
        dbOwn d;
        d.name = QStringLiteral("P");
        d.inactivity = 42;
        LockedSettings held(file);
        QVERIFY(held.isLocked());
        QVERIFY(QMetaObject::invokeMethod(&w, "saveBaseProperties", Q_ARG(dbOwn, d)));
        QCOMPARE(held.told.size(), 1);
        QVERIFY2(held.told.first().contains(
                     QStringLiteral("Settings were not saved: The settings file %1 stays locked")
                         .arg(QDir::toNativeSeparators(file))),
                 qPrintable(held.told.first()));
        QVERIFY(!QSettings(file, QSettings::IniFormat)
                     .contains(QStringLiteral("Properties/Inactivity")));
    }

    // Properties of a project whose folder has gone meanwhile are told as not saved, naming the
    // file; the folder is not made again.
    void propertiesOfAFolderGoneAreTold()
    {
        const QString folder = program->path() + QStringLiteral("/Project/P");
        QVERIFY(QDir().mkpath(folder));
        QSettings(folder + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat)
            .setValue(QStringLiteral("Properties/Type"), 2);
        MainWindow w;
        w.projectsDir = program->path() + QStringLiteral("/Project");
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.hasNetworkAddress = [] { return true; };
        w.loadBases(false);
        QCOMPARE(w.selectedProject, QStringLiteral("P"));
        QVERIFY(QDir(folder).removeRecursively());
        QStringList told;
        MessageHook::setHandler([&told](const QString &title, const QString &text) {
            told << title + QLatin1Char('|') + text;
        });
        const auto unhook = qScopeGuard([] { MessageHook::setHandler({}); });
        dbOwn d;
        d.inactivity = 42;
        bool saved = true;
        QVERIFY(QMetaObject::invokeMethod(&w, "saveBaseProperties", Q_RETURN_ARG(bool, saved),
                                          Q_ARG(dbOwn, d)));
        QVERIFY(!saved);
        QCOMPARE(told.size(), 1);
        QVERIFY2(
            told.first().startsWith(
                QStringLiteral("Error|Settings were not saved: Cannot open the settings file %1")
                    .arg(QDir::toNativeSeparators(folder + QStringLiteral("/Zodi6_0.ini")))),
            qPrintable(told.first()));
        QVERIFY(!QFileInfo::exists(folder));
    }

    // Properties the project's settings file does not take (the file, or its folder, refuses
    // changes) are told over the dialog, naming what refused; nothing of them is in force: the
    // panel keeps the file's values, and the dialog stays open with the user's entry, which a
    // later Save writes and the panel then shows.
    void propertiesNotSavedAreNotShown_data()
    {
        QTest::addColumn<QString>("refusing");
        QTest::addColumn<QString>("language");
        QTest::newRow("the file") << "file"
                                  << "en";
        QTest::newRow("its folder") << "folder"
                                    << "en";
        QTest::newRow("the file, in Russian") << "file"
                                              << "ru";
        QTest::newRow("its folder, in Russian") << "folder"
                                                << "ru";
    }
    void propertiesNotSavedAreNotShown()
    {
        QFETCH(QString, refusing);
        QFETCH(QString, language);
        writeLanguage(language);
        const QString folder = program->path() + QStringLiteral("/Project/P");
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/Zodi6_0.ini");
        {
            QSettings ini(file, QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/Type"), 2);
            ini.setValue(QStringLiteral("Properties/Inactivity"), 60);
        }
        Translator translator(language);
        translator.setupLanguages();
        usefulFunctions uf;
        MainWindow w;
        w.projectsDir = program->path() + QStringLiteral("/Project");
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.hasNetworkAddress = [] { return true; };
        w.loadBases(false);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.selectedProject, QStringLiteral("P"));
        auto *timeout = w.findChild<QLineEdit *>(QStringLiteral("lineIdleTimeout"));
        QCOMPARE(timeout->text(), QStringLiteral("60"));
        const QString named =
            QDir::toNativeSeparators(refusing == QLatin1String("file") ? file : folder);

        bool ran = false;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<modalBaseProperties *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            poll.stop();
            ran = true;
            // A check that fails returns early: the dialog is closed all the same.
            const auto closed = qScopeGuard([dialog] {
                if (dialog->isVisible())
                    dialog->reject();
            });
            auto *spin = dialog->findChild<QSpinBox *>(QStringLiteral("spinClientInactivity"));
            spin->setValue(45);
            {
                PathBoxes boxes(named);
                Unwritable refused(refusing == QLatin1String("file") ? file : folder);
                if (!refused.held()) {
                    dialog->reject();
                    return;
                }
                dialog->save();
                QCOMPARE(boxes.shown.size(), 1);
                const PathBoxes::Shown &box = boxes.shown.first();
                const QString wrong = box.wrong(dialog, ztr("Settings were not saved."));
                QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
                QVERIFY(dialog->isVisible());
                QCOMPARE(spin->value(), 45);
                QCOMPARE(timeout->text(), QStringLiteral("60"));
                QCOMPARE(int(w.projectProps.value(QStringLiteral("P")).inactivity), 60);
            }
            dialog->save(); // writable again: saved, and the dialog closes
        });
        poll.start();
        QVERIFY(QMetaObject::invokeMethod(&w, "btnEditClicked"));
        QVERIFY(ran);
        if (QTest::currentTestFailed())
            return;
        if (QSettings(file, QSettings::IniFormat)
                .value(QStringLiteral("Properties/Inactivity"))
                .toInt() == 60)
            QSKIP("this user or file system cannot make it refuse changes");
        QCOMPARE(QSettings(file, QSettings::IniFormat)
                     .value(QStringLiteral("Properties/Inactivity"))
                     .toInt(),
                 45);
        QCOMPARE(timeout->text(), QStringLiteral("45"));
        w.shutdown();
    }

    // Settings and About of the Tools menu and the Edit button open their dialogs; a save from
    // the properties dialog reaches the project's file (password protected) and the panel.
    void dialogOpeners()
    {
        writeLanguage(QStringLiteral("en"));
        QDir(program->path()).mkpath(QStringLiteral("Project/P"));
        {
            QSettings ini(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/Type"), 2);
        }
        MainWindow w;
        w.projectsDir = program->path() + QStringLiteral("/Project");
        w.freeSpace = [](const QString &) { return qint64(1000000000); };
        w.hasNetworkAddress = [] { return true; };
        w.loadBases(false);
        QCOMPARE(w.selectedProject, QStringLiteral("P"));

        // Runs the opener and closes the modal dialog it shows (edit may fill it first);
        // gives the dialog's object name, empty when none opened.
        auto open = [](const std::function<void()> &opener,
                       const std::function<void(QWidget *)> &edit = {}) {
            QString name;
            // Polls: the dialog's own size restore runs pending events before it is shown.
            QTimer poll;
            poll.setInterval(10);
            QObject::connect(&poll, &QTimer::timeout, [&] {
                QWidget *dialog = QApplication::activeModalWidget();
                if (!dialog || !dialog->isVisible())
                    return;
                poll.stop();
                name = dialog->objectName();
                if (edit)
                    edit(dialog);
                else
                    QMetaObject::invokeMethod(dialog, "reject");
            });
            poll.start();
            opener();
            return name;
        };
        QCOMPARE(open([&] { QMetaObject::invokeMethod(&w, "openSettings"); }),
                 QStringLiteral("modalOptions"));
        QCOMPARE(open([&] { QMetaObject::invokeMethod(&w, "openAbout"); }),
                 QStringLiteral("modalAbout"));
        const QString edited = open(
            [&] { QMetaObject::invokeMethod(&w, "btnEditClicked"); },
            [](QWidget *dialog) {
                dialog->findChild<QLineEdit *>(QStringLiteral("editLogin"))
                    ->setText(QStringLiteral(" op "));
                dialog->findChild<QLineEdit *>(QStringLiteral("editPass"))
                    ->setText(QStringLiteral("pw-secret-1"));
                dialog->findChild<QSpinBox *>(QStringLiteral("spinClientInactivity"))->setValue(33);
                QMetaObject::invokeMethod(dialog, "save");
            });
        QCOMPARE(edited, QStringLiteral("modalBaseProperties"));
        QFile file(program->path() + QStringLiteral("/Project/P/Zodi6_0.ini"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains("pw-secret-1"));
        const dbOwn back = w.readProperties(QStringLiteral("P"));
        QCOMPARE(back.login, QStringLiteral("op"));
        QCOMPARE(back.password, QStringLiteral("pw-secret-1"));
        QCOMPARE(int(back.inactivity), 33);
        QCOMPARE(w.findChild<QLineEdit *>(QStringLiteral("lineIdleTimeout"))->text(),
                 QStringLiteral("33"));
    }

    // At the first start the window opens wide enough for the lower tabs' tables as a new user
    // first meets them, in both languages: every header of the monitor, users and log tables
    // whole, no horizontal scroll bar for the demo's two clients and their log rows, the usual
    // events of the monitor whole, and an unusually long event elided with its whole text as
    // tooltip.
    void openingSizeShowsTheTablesWhole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << QStringLiteral("en");
        QTest::newRow("Russian") << QStringLiteral("ru");
    }

    void openingSizeShowsTheTablesWhole()
    {
        QFETCH(QString, language);
        writeLanguage(language);
        OpenedWindow opened(language);
        MainWindow &w = opened.window;
        // A usual screen (the test platform's own is 800 pixels wide).
        w.screenWidth = [] { return 1280; };
        opened.open();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (language == QLatin1String("ru"))
            QCOMPARE(ztr("Event"), QStringLiteral("Событие"));

        // What the first minutes bring, as the project's server and relay report it.
        const QString project = QStringLiteral("Demo");
        w.selectedProject = project;
        const QStringList usual = {
            ztr("Project started"), ztr("Database loaded"), ztr("Auto backup, recalc"),
            ztr("Connection..."), ztr("Connected to host server (%1)").arg(QStringLiteral("DTLS"))};
        const QString unusual =
            ztr("Auto backup failed: %1")
                .arg(QStringLiteral("the file Project/Demo/Backup/Demo-2026-12-28.zip cannot be "
                                    "written: no space left on the device"));
        for (const QString &event : usual + QStringList{unusual})
            w.monitorLists[project].append(monitorRecord(event, QString()));
        w.showMonitorRecords();

        fillUsersAndLog(w, false);

        auto *tabs = w.findChild<QTabWidget *>(QStringLiteral("tabWidget_Lists"));
        auto *monitor = w.findChild<QTableWidget *>(QStringLiteral("tbl_Monitor"));
        auto *users = w.findChild<QTableWidget *>(QStringLiteral("tbl_Users"));
        auto *log = w.findChild<QTableWidget *>(QStringLiteral("tbl_Log"));
        const QSize openedSize = w.size();

        // The monitor as the window opens on it.
        tabs->setCurrentIndex(0);
        QTest::qWait(50);
        checkHeadersWhole(monitor);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(monitor->rowCount(), usual.size() + 1);
        for (int row = 0; row < monitor->rowCount(); ++row) {
            const QString event = monitor->item(row, 2)->text();
            QVERIFY2(cellWhole(monitor, row, 0), qPrintable(monitor->item(row, 0)->text()));
            if (usual.contains(event))
                QVERIFY2(cellWhole(monitor, row, 2), qPrintable(event));
            else if (!cellWhole(monitor, row, 2))
                QCOMPARE(cellToolTip(monitor, row, 2), event);
        }
        QCOMPARE(monitor->item(0, 2)->text(), unusual);
        QVERIFY(!cellWhole(monitor, 0, 2));

        tabs->setCurrentIndex(1);
        QTest::qWait(50);
        checkHeadersWhole(users);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(users->rowCount(), 2);
        for (int c = 1; c < users->columnCount() - 1; ++c)
            if (!users->isColumnHidden(c))
                QVERIFY2(users->columnWidth(c) >=
                             static_cast<QAbstractItemView *>(users)->sizeHintForColumn(c),
                         qPrintable(users->horizontalHeaderItem(c)->text()));

        tabs->setCurrentIndex(2);
        QTest::qWait(50);
        checkHeadersWhole(log);
        QCOMPARE(log->rowCount(), 2);
        // Opening a tab never grows the window.
        QCOMPARE(w.size(), openedSize);
        w.shutdown();
    }

    // Every table of the window, at 800 (or its least width) and at 1 600 pixels and in both
    // languages: the columns
    // share the table's width (the event, name or last column takes what is left), no horizontal
    // scroll bar, every text its column cuts is drawn cut with "…" and shown whole in a tooltip
    // (a cut header too), and a whole text shows no tooltip of its own.
    void tablesFitTheirWidth_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("language");
        const QPair<const char *, int> tables[] = {
            {"tbl_Projects", -1}, {"tbl_Monitor", 0}, {"tbl_Users", 1}, {"tbl_Log", 2}};
        for (const auto &table : tables)
            for (const int width : {800, 1600})
                for (const char *language : {"en", "ru"})
                    QTest::addRow("%s %d %s", table.first, width, language)
                        << QString::fromLatin1(table.first) << table.second << width
                        << QString::fromLatin1(language);
    }

    void tablesFitTheirWidth()
    {
        QFETCH(QString, table);
        QFETCH(int, tab);
        QFETCH(int, width);
        QFETCH(QString, language);
        writeLanguage(language);
        const QString longName =
            QStringLiteral("Склад и бухгалтерия филиала на Северной улице, дом 12, корпус 3");
        QVERIFY(QDir(program->path()).mkpath(QStringLiteral("Project/") + longName));
        {
            QSettings ini(program->path() + QStringLiteral("/Project/") + longName +
                              QStringLiteral("/Zodi6_0.ini"),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/Type"), 2);
        }
        OpenedWindow opened(language);
        MainWindow &w = opened.window;
        opened.open();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillLowerTables(w, true);

        // In Russian the project's detail panel needs a little more than 800 pixels: the window
        // is then as narrow as it goes.
        const int wide = qMax(width, w.minimumSizeHint().width());
        QVERIFY(wide < width + 40);
        w.resize(width, w.height());
        auto *tabs = w.findChild<QTabWidget *>(QStringLiteral("tabWidget_Lists"));
        if (tab >= 0)
            tabs->setCurrentIndex(tab);
        auto *t = w.findChild<QTableWidget *>(table);
        QVERIFY(t);
        QTest::qWait(50);
        QCOMPARE(w.width(), wide);
        QVERIFY(t->isVisible());
        QVERIFY(t->rowCount() > 0);

        // The columns share the width, the filler its pixel.
        int sum = 0;
        for (int c = 0; c < t->columnCount(); ++c)
            if (!t->isColumnHidden(c))
                sum += t->columnWidth(c);
        QCOMPARE(sum, t->viewport()->width());
        QVERIFY2(!t->horizontalScrollBar()->isVisible() && t->horizontalScrollBar()->maximum() == 0,
                 "horizontal scroll bar");
        QCOMPARE(t->textElideMode(), Qt::ElideRight);
        QCOMPARE(t->horizontalHeader()->textElideMode(), Qt::ElideRight);

        // A cell's text area: the cell less the item margins and, under the style sheet, the
        // item's one-pixel border.
        int cut = 0;
        const QFontMetrics metrics(t->font());
        const int margin = t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1;
        const int small = t->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, t);
        for (int row = 0; row < t->rowCount(); ++row) {
            for (int c = 0; c < t->columnCount() - 1; ++c) {
                const QTableWidgetItem *item = t->item(row, c);
                if (t->isColumnHidden(c) || !item || item->text().isEmpty())
                    continue;
                const QString tip = cellToolTip(t, row, c);
                if (!item->toolTip().isEmpty()) {
                    QCOMPARE(tip, item->toolTip());
                    continue;
                }
                const QString where =
                    QStringLiteral("row %1 column %2 \"%3\"").arg(row).arg(c).arg(item->text());
                int area = t->columnWidth(c) - 2 * margin;
                if (!item->icon().isNull())
                    area -= (t->iconSize().isValid() ? t->iconSize().width() : small) + margin;
                const int text = metrics.horizontalAdvance(item->text());
                if (tip.isEmpty()) {
                    QVERIFY2(text <= area + 2, qPrintable(where + QStringLiteral(": cut, no tip")));
                    continue;
                }
                // Cut: whole in the tooltip, drawn with "…" (the text the cell's area shows).
                ++cut;
                QCOMPARE(tip, item->text());
                QVERIFY2(text > area - 2, qPrintable(where + QStringLiteral(": whole, a tip")));
                QVERIFY2(
                    PaintDelegate::shownText(metrics, item->text(), area - 2, t->textElideMode())
                        .endsWith(QChar(0x2026)),
                    qPrintable(where));
            }
        }
        // The long texts do not fit the narrow window.
        if (width == 800)
            QVERIFY(cut > 0);
        QHeaderView *h = t->horizontalHeader();
        for (int c = 0; c < t->columnCount() - 1; ++c) {
            const QTableWidgetItem *head = t->horizontalHeaderItem(c);
            if (t->isColumnHidden(c) || !head || head->text().isEmpty() ||
                !head->toolTip().isEmpty())
                continue;
            const bool whole = h->sectionSize(c) >= h->sectionSizeHint(c);
            QCOMPARE(headerToolTip(t, c), whole ? QString() : head->text());
        }
        w.shutdown();
    }

    // The window's geometry that cannot be saved at Exit is told; at a termination signal,
    // with nobody to answer a box, it is not. (Declared after dialogOpeners: once the program
    // has been told to quit, a dialog's modal loop ends at once.)
    void geometryNotSavedAtExit_data()
    {
        QTest::addColumn<bool>("signalled");
        QTest::newRow("Exit") << false;
        QTest::newRow("a termination signal") << true;
    }
    void geometryNotSavedAtExit()
    {
        QFETCH(bool, signalled);
        writeLanguage(QStringLiteral("en"));
        const QString ini = program->path() + QStringLiteral("/Zodi6_0.ini");
        OpenedWindow opened(QStringLiteral("en"));
        MainWindow &w = opened.window;
        w.onDisplay = [] { return true; };
        opened.open();
        QVERIFY(w.shownOnDisplay());
        LockedSettings held(ini);
        QVERIFY(held.isLocked());
        if (signalled)
            w.quitOnSignal();
        else
            w.appQuit();
        QCOMPARE(held.told.size(), signalled ? 0 : 1);
        if (!signalled)
            QVERIFY2(
                held.told.first().startsWith(
                    QStringLiteral(
                        "Error|The window's size and place were not saved: The settings file %1")
                        .arg(QDir::toNativeSeparators(ini))),
                qPrintable(held.told.first()));
        QVERIFY(!QSettings(ini, QSettings::IniFormat).contains(QStringLiteral("MGeometry")));
    }

    // At Exit, a window's size and place that the settings file (or its folder) does not take
    // are told over the window at its first size, saying that it is the window's size and place
    // that was not saved, and naming what refused, whole, in both languages.
    void windowPlaceNotSavedIsToldOverTheWindow_data()
    {
        QTest::addColumn<QString>("refusing");
        QTest::addColumn<QString>("language");
        QTest::newRow("the file") << "file"
                                  << "en";
        QTest::newRow("its folder") << "folder"
                                    << "en";
        QTest::newRow("the file, in Russian") << "file"
                                              << "ru";
        QTest::newRow("its folder, in Russian") << "folder"
                                                << "ru";
    }
    void windowPlaceNotSavedIsToldOverTheWindow()
    {
        QFETCH(QString, refusing);
        QFETCH(QString, language);
        writeLanguage(language);
        const QString ini = program->path() + QStringLiteral("/Zodi6_0.ini");
        OpenedWindow opened(language);
        MainWindow &w = opened.window;
        w.onDisplay = [] { return true; };
        opened.open();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString refusingPath = refusing == QLatin1String("file") ? ini : program->path();
        PathBoxes boxes(QDir::toNativeSeparators(refusingPath));
        Unwritable refused(refusingPath);
        if (!refused.held())
            QSKIP("this user or file system cannot make it refuse changes");
        w.appQuit();
        QCOMPARE(boxes.shown.size(), 1);
        const PathBoxes::Shown &box = boxes.shown.first();
        const QString wrong = box.wrong(&w, ztr("The window's size and place were not saved."));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        refused.release();
        QVERIFY(!QSettings(ini, QSettings::IniFormat).contains(QStringLiteral("MGeometry")));
    }

    // The first start, with a display and without one: both open as wide as the tables need;
    // the one shown on a display saves its geometry when it quits, and the next start opens at
    // it; the offscreen one saves none, so the next start opens as a first start does.
    void firstStart_data()
    {
        QTest::addColumn<bool>("display");
        QTest::newRow("with a display") << true;
        QTest::newRow("without a display") << false;
    }

    void firstStart()
    {
        QFETCH(bool, display);
        writeLanguage(QStringLiteral("ru"));
        const QString ini = program->path() + QStringLiteral("/Zodi6_0.ini");
        QSize first;
        {
            OpenedWindow opened(QStringLiteral("ru"));
            MainWindow &w = opened.window;
            w.screenWidth = [] { return 1280; };
            if (display)
                w.onDisplay = [] { return true; };
            opened.open();
            QCOMPARE(w.shownOnDisplay(), display);
            first = w.size();
            // As the user leaves it: wider than it opened.
            w.resize(first.width() + 100, first.height() + 20);
            QTest::qWait(20);
            w.appQuit();
        }
        QSettings saved(ini, QSettings::IniFormat);
        QCOMPARE(saved.contains(QStringLiteral("MGeometry")), display);
        QCOMPARE(saved.contains(QStringLiteral("MWindowState")), display);

        OpenedWindow opened(QStringLiteral("ru"));
        MainWindow &again = opened.window;
        again.screenWidth = [] { return 1280; };
        opened.open();
        if (display)
            QCOMPARE(again.size(), QSize(first.width() + 100, first.height() + 20));
        else
            QCOMPARE(again.size(), first);
        again.shutdown();
    }

    // At the window's first size, with the projects pane as it opens and dragged wider, in
    // both languages: the users and log tables of the demo's sessions give their columns room by
    // what they hold. No text is cut while another column keeps width its cells do not need;
    // the log's dates are cut only once every other column is at its least; at the first size
    // the dates, the devices ("[L] standin") and the users are whole.
    void panesMovedKeepTheTextsWhole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("pane"); // the projects pane's width; 0: as it opens
        for (const char *language : {"en", "ru"})
            for (const int pane : {0, 282, 360, 440})
                QTest::addRow("%s pane %d", language, pane)
                    << QString::fromLatin1(language) << pane;
    }

    void panesMovedKeepTheTextsWhole()
    {
        QFETCH(QString, language);
        QFETCH(int, pane);
        writeLanguage(language);
        OpenedWindow opened(language);
        MainWindow &w = opened.window;
        w.screenWidth = [] { return 1280; };
        opened.open();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillLowerTables(w, false);
        auto *splitter = w.findChild<QSplitter *>(QStringLiteral("splitter"));
        if (pane > 0) {
            const QList<int> now = splitter->sizes();
            splitter->setSizes({pane, now.at(0) + now.at(1) - pane});
        }
        auto *tabs = w.findChild<QTabWidget *>(QStringLiteral("tabWidget_Lists"));
        const QPair<int, QTableWidget *> tables[] = {
            {1, w.findChild<QTableWidget *>(QStringLiteral("tbl_Users"))},
            {2, w.findChild<QTableWidget *>(QStringLiteral("tbl_Log"))}};
        for (const auto &table : tables) {
            tabs->setCurrentIndex(table.first);
            QTableWidget *t = table.second;
            ColumnFitter *fitter =
                table.first == 1 ? w.usersTable()->columnFitter() : w.logView()->columnFitter();
            QTest::qWait(50);
            QVERIFY(t->rowCount() > 0);
            int sum = 0;
            for (int c = 0; c < t->columnCount(); ++c)
                if (!t->isColumnHidden(c))
                    sum += t->columnWidth(c);
            QCOMPARE(sum, t->viewport()->width());
            QList<int> fitted;
            QList<bool> cut;
            QList<ColumnFitter::Needs> needs;
            for (int c = 0; c < t->columnCount() - 1; ++c) {
                if (t->isColumnHidden(c) || (table.first == 1 && c == 0))
                    continue;
                bool isCut = false;
                for (int r = 0; r < t->rowCount(); ++r)
                    isCut = isCut || !fitter->cutText(t->model()->index(r, c)).isEmpty();
                fitted << c;
                cut << isCut;
                needs << fitter->columnNeeds(c);
            }
            QStringList state;
            for (int i = 0; i < fitted.size(); ++i)
                state << QStringLiteral("%1 %2 (cells %3, header %4, least %5)%6")
                             .arg(t->horizontalHeaderItem(fitted.at(i))->text())
                             .arg(t->columnWidth(fitted.at(i)))
                             .arg(needs.at(i).cells)
                             .arg(needs.at(i).header)
                             .arg(needs.at(i).least)
                             .arg(cut.at(i) ? QStringLiteral(" cut") : QString());
            const QString where = QStringLiteral("%1 at %2 (pane %3): %4")
                                      .arg(t->objectName())
                                      .arg(t->viewport()->width())
                                      .arg(splitter->sizes().at(0))
                                      .arg(state.join(QStringLiteral(", ")));
            for (int a = 0; a < fitted.size(); ++a) {
                if (!cut.at(a))
                    continue;
                for (int b = 0; b < fitted.size(); ++b)
                    if (b != a && !cut.at(b))
                        QVERIFY2(t->columnWidth(fitted.at(b)) <=
                                     qMax(needs.at(b).cells, needs.at(b).least),
                                 qPrintable(where));
                if (table.first == 2 && fitted.at(a) == 0)
                    for (int b = 1; b < fitted.size(); ++b)
                        QVERIFY2(t->columnWidth(fitted.at(b)) <= needs.at(b).least,
                                 qPrintable(where));
            }
            // The date, the device and the user (log), the device and the name (users).
            const QList<int> read = table.first == 2 ? QList<int>{0, 3, 4} : QList<int>{1, 2};
            if (pane <= 282)
                for (int c : read)
                    QVERIFY2(!cut.at(fitted.indexOf(c)), qPrintable(where));
        }
        w.shutdown();
    }

    // The panes reopen as they were left, start after start, with the window at the size it
    // was left at: left as they opened, moved at every start, or moved once and then left.
    void panesReopenAsLeft_data()
    {
        // The projects pane's width the user leaves at each start; 0: as it opened.
        QTest::addColumn<QList<int>>("widths");
        QTest::newRow("left as they opened") << QList<int>{0, 0, 0, 0};
        QTest::newRow("moved at every start") << QList<int>{300, 240, 330, 260};
        QTest::newRow("moved once, then left") << QList<int>{280, 0, 0, 0};
    }

    void panesReopenAsLeft()
    {
        QFETCH(QList<int>, widths);
        writeLanguage(QStringLiteral("en"));
        const QString ini = program->path() + QStringLiteral("/Zodi6_0.ini");
        QList<int> left;
        QSize size;
        for (int start = 0; start < widths.size(); ++start) {
            const QString where = QStringLiteral("start %1").arg(start + 1);
            OpenedWindow opened(QStringLiteral("en"));
            MainWindow &w = opened.window;
            w.screenWidth = [] { return 1280; };
            w.onDisplay = [] { return true; };
            opened.open();
            auto *splitter = w.findChild<QSplitter *>(QStringLiteral("splitter"));
            QVERIFY(splitter);
            if (start > 0) {
                QVERIFY2(w.size() == size, qPrintable(where));
                QVERIFY2(
                    splitter->sizes() == left,
                    qPrintable(
                        where +
                        QStringLiteral(": the panes reopened as %1, not %2")
                            .arg(PaneSizes::text(splitter),
                                 QStringLiteral("%1,%2").arg(left.value(0)).arg(left.value(1)))));
            }
            if (widths.at(start) > 0) {
                const QList<int> now = splitter->sizes();
                const int room = now.at(0) + now.at(1);
                splitter->setSizes({widths.at(start), room - widths.at(start)});
                QCOMPARE(splitter->sizes().at(0), widths.at(start));
            }
            left = splitter->sizes();
            size = w.size();
            w.appQuit();
            QCOMPARE(QSettings(ini, QSettings::IniFormat).value(QStringLiteral("MSplitter")),
                     QVariant(PaneSizes::text(splitter)));
        }
    }

    // Every tab writes its dates in the language of the window's settings, whatever the
    // system's locale: the monitor's times, the users' connection times, the log's dates and
    // the log's two date filters.
    void everyTabWritesDatesInTheWindowsLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QLocale>("system");
        QTest::addColumn<QString>("date"); // 17 December 2026
        const QLocale c = QLocale::c();
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        const QLocale russia(QLocale::Russian, QLocale::Russia);
        const QLocale gb(QLocale::English, QLocale::UnitedKingdom);
        QTest::newRow("ru, C system") << "ru" << c << "17.12.2026";
        QTest::newRow("ru, American system") << "ru" << us << "17.12.2026";
        QTest::newRow("ru, Russian system") << "ru" << russia << "17.12.2026";
        QTest::newRow("en, C system") << "en" << c << "12/17/2026";
        QTest::newRow("en, Russian system") << "en" << russia << "12/17/2026";
        QTest::newRow("en, British system") << "en" << gb << "17/12/2026";
    }

    void everyTabWritesDatesInTheWindowsLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QLocale, system);
        QFETCH(QString, date);
        const QLocale before;
        QLocale::setDefault(system);
        const auto restore = qScopeGuard([before] { QLocale::setDefault(before); });
        writeLanguage(language);
        OpenedWindow opened(language);
        MainWindow &w = opened.window;
        opened.open();
        const QDate day(2026, 12, 17);
        const QDateTime at(day, QTime(20, 48, 58));
        const QString project = QStringLiteral("Demo");

        w.selectedProject = project;
        monitorRecord record(Translator::tr(QStringLiteral("Project started")), QString());
        record.time = at;
        w.monitorLists[project] = {record};
        w.showMonitorRecords();

        ServerState state;
        state.name = project;
        ClientState client = UsersTable::usualClient();
        client.connectedAt = at;
        state.clientList.append(client);
        state.clients = 1;
        w.usersTable()->show(state);

        w.logView()->fill(QStringLiteral("1||,%1||,20:48||,2||,[L] standin||,clerk||,||,||,||,"
                                         "127.0.0.1:55499||,0")
                              .arg(day.toJulianDay()));
        auto *from = w.findChild<QDateEdit *>(QStringLiteral("filterDate1"));
        auto *to = w.findChild<QDateEdit *>(QStringLiteral("filterDate2"));
        QVERIFY(from && to);
        from->setDate(day);
        to->setDate(day);

        auto cell = [&w](const char *table, int row, int column) {
            const QTableWidgetItem *item =
                w.findChild<QTableWidget *>(QLatin1String(table))->item(row, column);
            return item ? item->text() : QStringLiteral("(no cell)");
        };
        QCOMPARE(cell("tbl_Monitor", 0, 0), date + QStringLiteral(" 20:48:58"));
        QCOMPARE(cell("tbl_Users", 0, 4), date + QStringLiteral(" 20:48"));
        QCOMPARE(cell("tbl_Log", 0, 0), date);
        QCOMPARE(from->text(), date);
        QCOMPARE(to->text(), date);
        // The calendars of the filters name the months in the window's language too.
        const QString december = from->calendarWidget()->locale().standaloneMonthName(12);
        QCOMPARE(december, language == QLatin1String("ru") ? QStringLiteral("декабрь")
                                                           : QStringLiteral("December"));
        w.shutdown();
    }

    // On a narrow screen the window opens no wider than the screen, however wide its tables
    // would like it; a saved geometry narrower than they need opens as it was left.
    void openingWidthStaysOnTheScreen()
    {
        zidoInitResources();
        writeLanguage(QStringLiteral("ru"));
        Translator translator(QStringLiteral("ru"));
        translator.setupLanguages();
        usefulFunctions uf;
        KeepAwake::setPreventSleep(false);
        int wide = 0;
        {
            MainWindow w;
            w.hasNetworkAddress = [] { return true; };
            w.screenWidth = [] { return 0; };
            w.show();
            w.initWindow();
            wide = w.width();
            w.shutdown();
        }
        MainWindow w;
        w.hasNetworkAddress = [] { return true; };
        const int screen = wide - 40;
        w.screenWidth = [screen] { return screen; };
        w.show();
        w.initWindow();
        QCOMPARE(w.width(), screen);
        // Narrowed by the user (within the test platform's 800-pixel screen) and saved as the
        // program saves it when it quits.
        w.resize(760, w.height());
        const int saved = w.width();
        QVERIFY(saved < screen);
        Settings::setValue(QStringLiteral("MGeometry"), w.saveGeometry());
        w.shutdown();

        // Restored, it keeps the width it was left at, narrower than the tables need.
        MainWindow again;
        again.hasNetworkAddress = [] { return true; };
        again.screenWidth = [screen] { return screen; };
        again.show();
        again.initWindow();
        QCOMPARE(again.width(), saved);
        again.shutdown();
    }
};

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
