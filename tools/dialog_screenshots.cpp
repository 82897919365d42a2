// Saves a picture of each of the manager's dialogs, opened the way the window opens them and at
// the size they open with, as PNG files "dialog-<name>.png" in the output folder
// ("dialog-<name>-<language>.png" for a language other than English):
//
//   zido-dialog-screenshots <output folder> [language]
//
// The program folder (ZIDO_PROGRAM_DIR, as for the manager) must hold the settings file and
// the demo project "Project/Demo"; the window starts there as the program starts it, and the
// dialogs show what the program holds: that project's properties, the settings file's options
// and e-mail accounts (the demo's account that make_demo_project writes). Only the file storage
// dialogs show a sample storage, held in memory, since the build writes none. Each dialog runs
// modally; once it has been laid out and painted, it is grabbed (the dialog alone, without the
// window frame) and closed by rejecting it, so nothing is saved but the dialogs' sizes in the
// program folder's settings file. The question box is the one the storage list asks before a
// deletion, answered "Cancel". Run it under a display server (tools/screenshot_window.sh runs it
// under xvfb-run).

#include "core/paths.h"
#include "core/translator.h"
#include "core/types.h"
#include "core/usefulfunctions.h"
#include "model/omobject.h"
#include "platform/keepawake.h"
#include "resources/resources.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "ui/mainwindow.h"
#include "ui/modalabout.h"
#include "ui/modalbaseproperties.h"
#include "ui/modalemailacc.h"
#include "ui/modalemailaccounts.h"
#include "ui/modalfilestorage.h"
#include "ui/modalmessage.h"
#include "ui/modaloptions.h"
#include "ui/modalstoragemanager.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {
const char demoProject[] = "Demo";
// Time for the dialog to be shown, laid out and painted before it is grabbed.
const int settleMs = 400;

class Shooter
{
public:
    Shooter(const QString &outDir, const QString &language)
        : dir(outDir)
        , suffix(language == QLatin1String("en") ? QString() : QLatin1Char('-') + language)
    {}

    // Arms a grab of the modal dialog that `open` runs, then runs it. The grab saves
    // dialog-<name>.png and closes the dialog by rejecting it.
    void shoot(const QString &name, const std::function<void()> &open)
    {
        const QString path = dir.filePath(QStringLiteral("dialog-%1%2.png").arg(name, suffix));
        bool saved = false;
        QSize size;
        QPointer<QWidget> dialog;
        // Owned here, so that they cannot fire after this call when the dialog never ran.
        QTimer shown;
        QTimer grab;
        for (QTimer *t : {&shown, &grab})
            t->setSingleShot(true);
        QObject::connect(&shown, &QTimer::timeout, [&] {
            dialog = QApplication::activeModalWidget();
            if (dialog)
                grab.start(settleMs);
        });
        QObject::connect(&grab, &QTimer::timeout, [&] {
            if (!dialog)
                return;
            saved = dialog->grab().save(path, "PNG");
            size = dialog->size();
            if (auto *d = qobject_cast<QDialog *>(dialog.data()))
                d->reject();
            else
                dialog->close();
        });
        shown.start(settleMs);
        open();
        if (saved) {
            std::printf("dialog screenshots: saved %s (%d x %d)\n", qPrintable(path), size.width(),
                        size.height());
        } else {
            std::fprintf(stderr, "dialog screenshots: no picture of %s\n", qPrintable(name));
            failed = true;
        }
    }

    bool failed = false;

private:
    QDir dir;
    QString suffix;
};
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    zidoInitResources();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2 && args.size() != 3) {
        std::fprintf(stderr, "usage: zido-dialog-screenshots <output folder> [language]\n");
        return 2;
    }
    const QString language = args.size() == 3 ? args.at(2) : QStringLiteral("en");
    if (!QDir().mkpath(args.at(1))) {
        std::fprintf(stderr, "dialog screenshots: cannot make %s\n", qPrintable(args.at(1)));
        return 1;
    }

    // The window starts the demo project as the program does.
    SQLiteCipherDriver::registerDriver();
    KeepAwake::setPreventSleep(false);
    auto translator = std::make_unique<Translator>(QStringLiteral("en"));
    translator->setupLanguages();
    auto useful = std::make_unique<usefulFunctions>();

    int code = 0;
    {
        // The window opens as the program opens it, at the size of its first start (the
        // dialogs' first sizes follow it): it is the dialogs' parent and holds the settings they
        // read. The dialogs take the language asked for.
        MainWindow window;
        Translator::instance()->setCurrentLanguage(language);
        window.settings.language = language;
        window.show();
        window.initWindow();
        std::printf("dialog screenshots: the window opened at %d x %d\n", window.width(),
                    window.height());
        if (window.readStructureText(QLatin1String(demoProject)).isEmpty()) {
            std::fprintf(stderr, "dialog screenshots: no demo project in %s\n",
                         qPrintable(window.projectsDir));
            return 1;
        }

        Shooter shooter(args.at(1), language);

        shooter.shoot(QStringLiteral("options"),
                      [&] { (new modalOptions(&window, &window.settings))->execStyled(); });

        // As the Edit button opens it for the demo project; once on each visible tab.
        const QList<omObject *> objects = window.projectObjects(QLatin1String(demoProject));
        for (const char *tab : {"tab_General", "tab_Users"}) {
            const QString name = QLatin1String(tab) == QLatin1String("tab_Users")
                                     ? QStringLiteral("properties-users")
                                     : QStringLiteral("properties");
            shooter.shoot(name, [&] {
                auto *dialog = new modalBaseProperties(&window, objects);
                dialog->setProperties(window.readProperties(QLatin1String(demoProject)));
                auto *tabs = dialog->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
                auto *page = dialog->findChild<QWidget *>(QLatin1String(tab));
                if (tabs && page)
                    tabs->setCurrentWidget(page);
                dialog->execStyled();
            });
        }
        qDeleteAll(objects);

        shooter.shoot(QStringLiteral("message"), [&] {
            const QList<QPair<quint8, bool>> clients({qMakePair(quint8(1), false)});
            auto *dialog = new modalMessage(&window, clients, false);
            if (auto *edit = dialog->findChild<QPlainTextEdit *>(QStringLiteral("editMessage")))
                edit->setPlainText(QStringLiteral("The project \"Demo\" stops for maintenance "
                                                  "at 18:00.\nPlease save your work."));
            dialog->setStyleSheet(useful->styleSheet);
            dialog->exec();
        });

        shooter.shoot(QStringLiteral("about"), [&] { (new modalAbout(&window))->execStyled(); });

        // The storage list shows a sample entry held in memory only; nothing is stored, and the
        // folder chooser (which would reach the disk service) is not opened.
        fileStorage disk;
        disk.name = QStringLiteral("Team disk");
        disk.type = 2;
        disk.login = QStringLiteral("team.files");
        disk.password = QStringLiteral("sample");
        disk.dir = QStringLiteral("Projects/Demo/");
        window.settings.storages = {disk};
        shooter.shoot(QStringLiteral("storages"),
                      [&] { (new modalStorageManager(&window))->execStyled(); });
        shooter.shoot(QStringLiteral("storage"), [&] {
            auto *dialog = new modalFileStorage(&window, {});
            dialog->setStorage(disk);
            dialog->execStyled();
        });
        shooter.shoot(QStringLiteral("email-accounts"),
                      [&] { (new modalEmailAccounts(&window))->execStyled(); });
        // The first account the settings hold, as the list's Edit opens it (a new account's
        // form when there is none).
        shooter.shoot(QStringLiteral("email-account"), [&] {
            auto *dialog = new modalEmailAcc(&window, {});
            if (!window.settings.emailAccounts.isEmpty())
                dialog->setAccount(window.settings.emailAccounts.first());
            dialog->execStyled();
        });

        // The storage list's question before it deletes the selected storage (the grab answers
        // it "Cancel", so nothing is deleted); then the list closes.
        shooter.shoot(QStringLiteral("question"), [&] {
            auto *manager = new modalStorageManager(&window);
            QTimer::singleShot(0, manager, [manager] {
                manager->deleteStorage();
                manager->reject();
            });
            manager->execStyled();
        });

        code = shooter.failed ? 1 : 0;
        window.shutdown();
    }
    useful.reset();
    translator.reset();
    return code;
}
