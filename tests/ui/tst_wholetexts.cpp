// What the window shows stays whole in both languages: the window itself as it first opens, the
// calendar popup of its date pickers in every month, its menus, and every dialog at the size it
// first opens with over the window, under the program's style and style sheet.

#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "model/omfields.h"
#include "model/omobject.h"
#include "platform/keepawake.h"
#include "resources/resources.h"
#include "ui/mainwindow.h"
#include "ui/modalabout.h"
#include "ui/modalbaseproperties.h"
#include "ui/modalemailacc.h"
#include "ui/modalemailaccounts.h"
#include "ui/modalfilestorage.h"
#include "ui/modalmessage.h"
#include "ui/modaloptions.h"
#include "ui/modalstoragemanager.h"

#include "tests/support/calendarlook.h"
#include "tests/support/wholetexts.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QMenuBar>
#include <QPointer>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>

// Each data row names one part and one language; textsAreWhole() opens a new main window for it,
// gathers the faults found into one list of strings, and passes if that list is empty. Rows that
// name a dialog go through dialogTexts(). The config directory is shared by the rows and lasts as
// long as the test object.
class tst_WholeTexts : public QObject
{
    Q_OBJECT
    QTemporaryDir config;

private slots:
    // Runs once before the rows, so settings kept under the user's configuration directory are
    // looked up in the temporary one.
    void initTestCase() { qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit()); }

    // Two languages times twelve parts give 24 rows, named like "calendar ru". A part that is not
    // window, calendar or menus must be known to dialogTexts().
    void textsAreWhole_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("language");
        for (const char *language : {"en", "ru"})
            for (const char *part :
                 {"window", "calendar", "menus", "options", "properties", "properties-users",
                  "message", "about", "storages", "storage", "email-accounts", "email-account"})
                QTest::addRow("%s %s", part, language)
                    << QString::fromLatin1(part) << QString::fromLatin1(language);
    }

    void textsAreWhole()
    {
        QFETCH(QString, part);
        QFETCH(QString, language);
        // A new program directory for each row keeps the settings of one row out of the next.
        QTemporaryDir program;
        QVERIFY(program.isValid());
        Paths::setProgramDir(program.path());
        {
            // The inner block matters: QSettings writes its file at the latest when destroyed, so
            // the language is on disk before the translator and the window are created.
            QSettings ini(program.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
            ini.setValue(QStringLiteral("Lg"), language);
        }
        zidoInitResources();
        Translator translator(language);
        translator.setupLanguages();
        usefulFunctions uf;
        KeepAwake::setPreventSleep(false);
        // Faults are collected rather than checked on the spot, so one failure lists them together
        // and the shutdown below still runs first.
        QStringList cut;
        {
            // The window as the program first opens it, its style and style sheet installed.
            MainWindow window;
            // Both answers are replaced before the window is shown and initialised, so the result
            // does not depend on the network or screen of the machine.
            window.hasNetworkAddress = [] { return true; };
            window.screenWidth = [] { return 1280; };
            window.show();
            window.initWindow();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QCOMPARE(Translator::instance()->currentLanguage(), language);

            if (part == QLatin1String("window")) {
                auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget_Lists"));
                for (int tab = 0; tab < tabs->count(); ++tab) {
                    tabs->setCurrentIndex(tab);
                    // Turns the event loop for 20 ms, so the page just selected is laid out before
                    // its texts are measured.
                    QTest::qWait(20);
                    cut << WholeTexts::cutTexts(&window);
                }
            } else if (part == QLatin1String("calendar")) {
                auto *edit = window.findChild<QDateEdit *>(QStringLiteral("filterDate1"));
                // Without the calendar popup, calendarWidget() would return null below.
                QVERIFY(edit && edit->calendarPopup());
                // A click on its arrow opens the popup.
                QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier,
                                  QPoint(edit->width() - 4, edit->height() / 2));
                QCalendarWidget *calendar = edit->calendarWidget();
                QTRY_VERIFY(calendar->isVisible());
                // Month names differ in length, so a header that fits May may not fit September;
                // the prefix, such as "month 9:", tells which one failed.
                for (int month = 1; month <= 12; ++month) {
                    calendar->setCurrentPage(2026, month);
                    QCoreApplication::processEvents();
                    for (const QString &c : WholeTexts::cutTexts(calendar))
                        cut << QStringLiteral("month %1: %2").arg(month).arg(c);
                    // The header as drawn: the month's name apart from its arrow, all readable.
                    for (const QString &c : CalendarLook::headerFaults(calendar))
                        cut << QStringLiteral("month %1: %2").arg(month).arg(c);
                }
                // The calendar sits inside a popup window of its own, so that window is closed,
                // not just the widget.
                calendar->window()->close();
            } else if (part == QLatin1String("menus")) {
                for (QMenu *menu : window.findChildren<QMenu *>()) {
                    if (menu->actions().isEmpty())
                        continue;
                    // popup() returns at once, where exec() would block until the menu closed.
                    menu->popup(window.mapToGlobal(QPoint(20, 20)));
                    QVERIFY(QTest::qWaitForWindowExposed(menu));
                    cut << WholeTexts::cutMenuItems(menu);
                    // A separator is a thin line, no band as high as an item.
                    for (QAction *a : menu->actions())
                        if (a->isSeparator() && a->isVisible() &&
                            menu->actionGeometry(a).height() > menu->fontMetrics().height() / 2)
                            cut << QStringLiteral("%1: a separator %2 high")
                                       .arg(menu->title())
                                       .arg(menu->actionGeometry(a).height());
                    menu->close();
                }
            } else {
                cut = dialogTexts(window, part);
            }
            // Comes before the closing brace, which destroys the window.
            window.shutdown();
        }
        // The application's style sheet and the program directory outlive the window, so both are
        // reset before the next row; the directory itself is deleted on return.
        qApp->setStyleSheet(QString());
        Paths::setProgramDir(QString());
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    }

private:
    // The texts the dialog shows cut at the size it first opens with, on each of its tabs.
    static QStringList dialogTexts(MainWindow &window, const QString &name)
    {
        // A minimal model for the properties dialog: one object with id 1, which usersObjId refers
        // to below, holding a single Login field.
        auto *users = new omObject(1, QStringLiteral("Users"));
        auto *login = new omStringField(1, QStringLiteral("Login"));
        login->sub = 1;
        users->fields << login;
        const QList<omObject *> objects{users};
        // Maps each name to a function, so only the requested dialog is built. The lambdas capture
        // locals by reference and must not outlive this call.
        const std::map<QString, std::function<QDialog *()>> makers{
            {QStringLiteral("options"),
             [&] { return new modalOptions(&window, &window.settings); }},
            {QStringLiteral("properties"),
             [&] {
                 auto *d = new modalBaseProperties(&window, objects);
                 dbOwn p;
                 p.name = QStringLiteral("Demo");
                 p.inactivity = 60;
                 p.usersObjId = 1;
                 d->setProperties(p);
                 return d;
             }},
            {QStringLiteral("message"),
             [&] {
                 return new modalMessage(&window, {{1, false}}, false);
             }},
            {QStringLiteral("about"), [&] { return new modalAbout(&window); }},
            {QStringLiteral("storages"), [&] { return new modalStorageManager(&window); }},
            {QStringLiteral("storage"), [&] { return new modalFileStorage(&window, {}); }},
            {QStringLiteral("email-accounts"), [&] { return new modalEmailAccounts(&window); }},
            {QStringLiteral("email-account"), [&] { return new modalEmailAcc(&window, {}); }},
        };
        // "properties-users" has no maker of its own; it opens the properties dialog and narrows
        // the pages below. at() throws for an unknown name.
        const QString maker =
            name == QLatin1String("properties-users") ? QStringLiteral("properties") : name;
        // The QPointer turns null if the dialog deletes itself on closing, which makes the delete
        // at the end harmless.
        QPointer<QDialog> d = makers.at(maker)();
        // As the dialogs are run (execStyled), shown without a modal loop.
        d->setStyleSheet(usefulFunctions::instance()->styleSheet);
        d->show();
        QStringList cut;
        // Recorded as a fault because QVERIFY contains a plain return, which does not compile in a
        // function returning a value.
        if (!QTest::qWaitForWindowExposed(d)) {
            cut << QStringLiteral("the dialog was not shown");
        } else {
            const QList<QTabWidget *> tabs = d->findChildren<QTabWidget *>();
            QTabWidget *pages = tabs.isEmpty() ? nullptr : tabs.first();
            // A dialog without tabs is measured once, as page 0.
            for (int page = 0; page < (pages ? pages->count() : 1); ++page) {
                if (pages) {
                    // Skips the pages other than tab_Users; the "properties" row goes through them
                    // all.
                    if (name == QLatin1String("properties-users") &&
                        pages->widget(page)->objectName() != QLatin1String("tab_Users"))
                        continue;
                    pages->setCurrentIndex(page);
                }
                QCoreApplication::processEvents();
                for (const QString &c : WholeTexts::cutTexts(d))
                    cut << QStringLiteral("page %1 at %2 x %3: %4")
                               .arg(page)
                               .arg(d->width())
                               .arg(d->height())
                               .arg(c);
            }
        }
        d->reject();
        delete d.data();
        // Freed after the dialog, which was given pointers to these objects.
        qDeleteAll(objects);
        return cut;
    }
};

// Supplies main() with an application object; the moc file is included after it because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(tst_WholeTexts)
#include "tst_wholetexts.moc"
