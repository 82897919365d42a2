// The file storage dialogs: the list (modalStorageManager) and one storage (modalFileStorage).

#include "core/paths.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "resources/resources.h"
#include "tests/support/dialogwidgets.h"
#include "tests/support/lockedsettings.h"
#include "tests/support/modalboxes.h"
#include "tests/support/pathboxes.h"
#include "tests/support/scriptedhttp.h"
#include "tests/support/unwritable.h"
#include "tests/support/whenmodal.h"
#include "ui/modalfilestorage.h"
#include "ui/modalstoragemanager.h"
#include "ui/widgethelpers.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {
// Builds a filled-in storage whose login is derived from its name: storage("B") logs in as
// "login-B". Two entries made here therefore differ in more than their names, and a test that
// mixes up rows fails on the login as well. Members not set below keep what fileStorage starts
// with.
fileStorage storage(const QString &name, const QString &password = QStringLiteral("pw"))
{
    fileStorage s;
    s.name = name;
    // The same number that the form's only combo box entry carries as its data, so the form can
    // show a storage made here.
    s.type = 2;
    s.login = QStringLiteral("login-") + name;
    s.password = password;
    s.dir = QStringLiteral("/Shared/");
    return s;
}
} // namespace

class tst_ModalStorageManager : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    // Replaced before each test, so no test sees an ini written by another one.
    std::unique_ptr<QTemporaryDir> program;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<Translator> translator;
    // Parent of the dialogs, never shown itself. Declared last and so destroyed first: child
    // widgets still alive go with it before the translator and uf do.
    QWidget main;

    // Worked out at each call because the folder changes from test to test. Needs init() to have
    // run: program is null before that.
    QString ini() const { return program->filePath(QStringLiteral("Zodi6_0.ini")); }
    // Reads the stored list back through a QSettings of its own, so a test compares what was
    // written and not the list a Settings object holds in memory. The value is compressed XML;
    // with nothing stored the result is empty.
    QByteArray storedXml() const
    {
        return qUncompress(
            QSettings(ini(), QSettings::IniFormat).value(QStringLiteral("SF")).toByteArray());
    }
    // Puts a list in force the way a start of the program would find it. The static setValue only
    // writes the encoded list; the given object learns of it from loadStorages(), so the order
    // matters, and settings.storages has been through encoding and decoding once.
    void store(Settings &settings, const QList<fileStorage> &list)
    {
        Settings::setValue(QStringLiteral("SF"), Settings::encodeStorages(list));
        settings.loadStorages();
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy keeps signal arguments as QVariants, so the type has to be registered before
        // a spy watches SaveStorage.
        qRegisterMetaType<fileStorage>();
        zidoInitResources();
        // Set before the objects below are made, so that a configuration folder looked up through
        // XDG is the temporary one and not that of the user who runs the tests.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        uf = std::make_unique<usefulFunctions>();
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        main.setGeometry(100, 50, 1000, 700);
    }

    // Runs before each test and each data row. The assignment deletes the previous folder, so the
    // program directory has to be pointed at the new one straight after.
    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        Paths::setProgramDir(program->path());
    }

    // Runs after a failed test too. Only the path is dropped here; the folder stays on disk until
    // the next init() or the end of the run.
    void cleanup() { Paths::setProgramDir(QString()); }

    // A form nobody has touched: one kind of storage, the root as folder, and a folder button that
    // is off because login and password are still empty. The second constructor argument lists the
    // names already taken, none here.
    void newStorageForm()
    {
        auto *d = new modalFileStorage(&main, {});
        auto *box = child<QComboBox>(d, "boxStorage");
        QCOMPARE(box->count(), 1);
        QCOMPARE(box->itemData(0).toInt(), 2);
        QCOMPARE(box->itemText(0), QStringLiteral("Yandex.Disk (Basic)"));
        QCOMPARE(child<QStackedWidget>(d, "stackedWidget")->currentWidget()->objectName(),
                 QStringLiteral("pageYandex"));
        QCOMPARE(child<QLineEdit>(d, "editYandex_Dir")->text(), QStringLiteral("/"));
        // The folder is not typed: it comes from the chooser behind goto_Tree, a path
        // chosenFolderIsShown() follows to the end.
        QVERIFY(child<QLineEdit>(d, "editYandex_Dir")->isReadOnly());
        QCOMPARE(child<QLineEdit>(d, "editYandex_Pass")->echoMode(), QLineEdit::Password);
        QVERIFY(!child<QPushButton>(d, "goto_Tree")->isEnabled());
        QVERIFY(child<QLineEdit>(d, "edit_Name")->isEnabled());
        d->close();
    }

    // The storage page's fields line up with the name's, in each language.
    void fieldsLineUp_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("ru") << QStringLiteral("ru");
    }
    void fieldsLineUp()
    {
        QFETCH(QString, language);
        // Switched before the dialog is built, since label widths differ between the languages and
        // those widths are what could push the fields out of line.
        translator->setCurrentLanguage(language);
        auto *d = new modalFileStorage(&main, {});
        d->show();
        // Positions are compared only after the window is exposed, when its layout has placed the
        // fields.
        QVERIFY(QTest::qWaitForWindowExposed(d));
        // Gives a field's left edge in dialog coordinates, so that a field directly in the dialog
        // and one nested in a page can be compared. An unknown name gives -1, which fails the
        // checks below and does not crash.
        auto left = [d](const char *name) {
            QWidget *w = d->findChild<QWidget *>(QLatin1String(name));
            return w ? w->mapTo(d, QPoint(0, 0)).x() : -1;
        };
        const int name = left("edit_Name");
        QVERIFY(name > 0);
        for (const char *field :
             {"boxStorage", "editYandex_Login", "editYandex_Pass", "editYandex_Dir"})
            QCOMPARE(left(field), name);
        d->close();
        // The translator is shared by the whole run, and later tests compare English texts.
        translator->setCurrentLanguage(QStringLiteral("en"));
    }

    // The "   " row shows that blanks count as no login: the field is marked and the button is
    // off, just as for an empty one.
    void treeButtonNeedsLoginAndPassword_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("login only") << "me"
                                    << "" << false;
        QTest::newRow("password only") << ""
                                       << "pw" << false;
        QTest::newRow("blank login") << "   "
                                     << "pw" << false;
        QTest::newRow("both") << "me"
                              << "pw" << true;
    }
    void treeButtonNeedsLoginAndPassword()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(bool, enabled);
        auto *d = new modalFileStorage(&main, {});
        d->show();
        auto *loginEdit = child<QLineEdit>(d, "editYandex_Login");
        auto *passEdit = child<QLineEdit>(d, "editYandex_Pass");
        // Both fields are filled first, so the button is known to have been on. A disabled button
        // further down is then the effect of the second typing and not the state the form opened
        // in.
        type(loginEdit, QStringLiteral("x"));
        type(passEdit, QStringLiteral("y"));
        QVERIFY(child<QPushButton>(d, "goto_Tree")->isEnabled());
        type(loginEdit, login);
        type(passEdit, password);
        QCOMPARE(child<QPushButton>(d, "goto_Tree")->isEnabled(), enabled);
        // Marks follow each field on its own, while the button needs both. For "login only" the
        // login stays unmarked, the password is marked and the button is off.
        QCOMPARE(marked(loginEdit), login.trimmed().isEmpty());
        QCOMPARE(marked(passEdit), password.trimmed().isEmpty());
        d->close();
    }

    // setStorage() turns the form into an editor of a known storage. Its own name is among the
    // taken ones here, yet saving has to go through, as the name cannot be changed.
    void editingMakesTheNameReadOnly()
    {
        auto *d = new modalFileStorage(&main, {"Disk", "Other"});
        d->setStorage(storage(QStringLiteral("Disk")));
        QCOMPARE(child<QLineEdit>(d, "edit_Name")->text(), QStringLiteral("Disk"));
        QVERIFY(!child<QLineEdit>(d, "edit_Name")->isEnabled());
        QCOMPARE(child<QLineEdit>(d, "editYandex_Login")->text(), QStringLiteral("login-Disk"));
        QCOMPARE(child<QLineEdit>(d, "editYandex_Dir")->text(), QStringLiteral("/Shared/"));
        // Login and password arrive with the storage, so the button is on without any typing.
        QVERIFY(child<QPushButton>(d, "goto_Tree")->isEnabled());
        QVERIFY(!marked(child<QLineEdit>(d, "editYandex_Dir")));
        QSignalSpy spy(d, &modalFileStorage::SaveStorage);
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        QCOMPARE(spy.size(), 1);
        // The second argument tells the receiver whether to replace or to add: true after
        // setStorage(), false from a form opened for a new storage.
        QCOMPARE(spy.first().at(1).toBool(), true);
    }

    // The folder button opens the chooser on the typed account; the chosen folder is shown
    // from its start.
    void chosenFolderIsShown()
    {
        ScriptedHttp peer;
        QVERIFY(peer.listen());
        // The answer names the root itself and one folder in it. The chooser leaves the root out,
        // so one entry is expected, with "%20" turned into blanks.
        peer.setScript({ScriptedHttp::answer(
            207, "Multi-Status",
            "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/</d:href></d:response>"
            "<d:response><d:href>/A%20very%20long%20folder%20name/</d:href></d:response>"
            "</d:multistatus>")});
        // Has to be stored before the folder button is clicked, as it is what sends the chooser to
        // the scripted peer.
        Settings::setValue(QStringLiteral("davUrl"), peer.baseUrl());
        auto *d = new modalFileStorage(&main, {});
        d->show();
        // The blanks are deliberate: the authorization header checked below is made from "me", so
        // the login has to be trimmed before the chooser gets it.
        type(child<QLineEdit>(d, "editYandex_Login"), QStringLiteral(" me "));
        type(child<QLineEdit>(d, "editYandex_Pass"), QStringLiteral("pw"));
        // Arranged before the click, because the click does not return until the modal chooser has
        // closed. Code placed after it would come too late to press anything.
        whenModal(QStringLiteral("modalYandexDirsList"), [](QWidget *chooser) {
            auto *list = child<QListWidget>(chooser, "listWidget");
            // The listing arrives over the network after the chooser has opened, so the entry has
            // to be waited for.
            QTRY_COMPARE(list->count(), 1);
            list->item(0)->setSelected(true);
            QTest::mouseClick(child<QToolButton>(chooser, "ctrl_Ok"), Qt::LeftButton);
        });
        QTest::mouseClick(child<QPushButton>(d, "goto_Tree"), Qt::LeftButton);
        auto *dir = child<QLineEdit>(d, "editYandex_Dir");
        QCOMPARE(dir->text(), QStringLiteral("A very long folder name"));
        // QLineEdit::setText() leaves the cursor at the end, and a long text scrolls to it. The
        // form has to move the cursor back to 0 for the start of the name to be seen.
        QCOMPARE(dir->cursorPosition(), 0);
        // Basic authentication is the Base64 of "login:password". With no request recorded,
        // value(0) gives an empty one and the comparison fails without a crash.
        QCOMPARE(peer.requests().value(0).headers.value("authorization"),
                 QByteArray("Basic ") + QByteArray("me:pw").toBase64());
        d->close();
    }

    // Taken names are compared with letter case: with "Disk" taken, "disk" is a new name. A name
    // of blanks is marked like an empty one.
    void nameMarks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isMarked");
        QTest::newRow("an existing name") << "Disk" << true;
        QTest::newRow("other letter case") << "disk" << false;
        QTest::newRow("blanks") << "  " << true;
        QTest::newRow("new name") << "New" << false;
    }
    void nameMarks()
    {
        QFETCH(QString, name);
        QFETCH(bool, isMarked);
        auto *d = new modalFileStorage(&main, {"Disk"});
        d->show();
        type(child<QLineEdit>(d, "edit_Name"), name);
        QCOMPARE(marked(child<QLineEdit>(d, "edit_Name")), isMarked);
        d->close();
    }

    // The first empty field of name, login, password is marked, and nothing is sent.
    void saveChecksInOrder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("markedField");
        QTest::newRow("all empty: the name") << ""
                                             << ""
                                             << ""
                                             << "edit_Name";
        QTest::newRow("name of blanks: the name") << "   "
                                                  << "l"
                                                  << "p"
                                                  << "edit_Name";
        // The password is empty as well, but only the login is marked: the check stops at the
        // first field that fails. For the same reason the all-empty row marks nothing but the
        // name.
        QTest::newRow("no login: the login") << "n"
                                             << ""
                                             << ""
                                             << "editYandex_Login";
        QTest::newRow("no password: the password") << "n"
                                                   << "l"
                                                   << " "
                                                   << "editYandex_Pass";
    }
    void saveChecksInOrder()
    {
        QFETCH(QString, name);
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, markedField);
        QPointer<modalFileStorage> d = new modalFileStorage(&main, {});
        d->show();
        child<QLineEdit>(d, "edit_Name")->setText(name);
        child<QLineEdit>(d, "editYandex_Login")->setText(login);
        child<QLineEdit>(d, "editYandex_Pass")->setText(password);
        QSignalSpy spy(d.data(), &modalFileStorage::SaveStorage);
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        QVERIFY(spy.isEmpty());
        QVERIFY(d->isVisible());
        // Goes through all three fields, so a mark on a field other than the expected one fails
        // the test too.
        for (const char *field : {"edit_Name", "editYandex_Login", "editYandex_Pass"})
            QCOMPARE(marked(child<QLineEdit>(d, field)), markedField == QLatin1String(field));
        d->close();
    }

    // Name, login and password lose their outer blanks on the way out, while the folder is passed
    // on as it stands.
    void savedStorageIsTrimmedKindTwo()
    {
        auto *d = new modalFileStorage(&main, {});
        d->show();
        child<QLineEdit>(d, "edit_Name")->setText(QStringLiteral("  Disk "));
        child<QLineEdit>(d, "editYandex_Login")->setText(QStringLiteral(" me "));
        child<QLineEdit>(d, "editYandex_Pass")->setText(QStringLiteral(" pw "));
        // A blank folder is marked but does not hold up the save, unlike a blank name, login or
        // password.
        d->yandexSetDir(QStringLiteral("  "));
        QVERIFY(marked(child<QLineEdit>(d, "editYandex_Dir")));
        QSignalSpy spy(d, &modalFileStorage::SaveStorage);
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        QCOMPARE(spy.size(), 1);
        // The spy has its own copy of the storage, so reading it does not depend on the dialog
        // still being there.
        const auto st = spy.first().at(0).value<fileStorage>();
        QCOMPARE(st.name, QStringLiteral("Disk"));
        QCOMPARE(st.login, QStringLiteral("me"));
        QCOMPARE(st.password, QStringLiteral("pw"));
        QCOMPARE(st.dir, QStringLiteral("  ")); // the folder as shown
        QCOMPARE(st.type, 2);
        // The FTP members have no part in a storage of type 2 and have to leave the form empty and
        // zero.
        QVERIFY(st.ftpHost.isEmpty());
        QCOMPARE(st.ftpPort, quint16(0));
        QCOMPARE(spy.first().at(1).toBool(), false);
    }

    // Add through the list: a duplicate name is marked, yet stored as a second storage, and
    // the stored value carries the password protected.
    void duplicateIsMarkedButSaved()
    {
        Settings settings;
        store(settings, {storage(QStringLiteral("Disk"))});
        auto *list = new modalStorageManager(&main, &settings);
        list->show();
        bool wasMarked = false;
        // The handler runs inside the click on btn_Add, while that click waits for the dialog.
        // Capturing wasMarked by reference works because the click returns before the variable
        // goes out of scope.
        whenModal(QStringLiteral("modalFileStorage"), [&wasMarked](QWidget *d) {
            type(child<QLineEdit>(d, "edit_Name"), QStringLiteral("Disk"));
            wasMarked = marked(child<QLineEdit>(d, "edit_Name"));
            type(child<QLineEdit>(d, "editYandex_Login"), QStringLiteral("second"));
            type(child<QLineEdit>(d, "editYandex_Pass"), QStringLiteral("Secret-Two"));
            QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        });
        QTest::mouseClick(child<QToolButton>(list, "btn_Add"), Qt::LeftButton);
        QVERIFY(wasMarked);
        // The list already held "Disk" at index 0, so the new one goes to index 1 and the old one
        // is left alone. A name is therefore no unique key in this list.
        QCOMPARE(settings.storages.size(), 2);
        QCOMPARE(settings.storages.at(1).name, QStringLiteral("Disk"));
        QCOMPARE(settings.storages.at(1).password, QStringLiteral("Secret-Two"));
        QCOMPARE(settings.storages.at(1).dir, QStringLiteral("/"));
        auto *table = child<QTableWidget>(list, "tbl_Storage");
        QCOMPARE(table->rowCount(), 2);
        // The selection is on row 0 and not on the storage just added at row 1.
        QCOMPARE(table->selectedItems().value(0)->row(), 0);
        const QByteArray xml = storedXml();
        QVERIFY(xml.contains("n=\"Disk\""));
        // Memory holds the password in plain form, as checked above; the XML must not. The name is
        // looked for first, to prove that the XML was read at all and that this check does not
        // pass on an empty text.
        QVERIFY(!xml.contains("Secret-Two"));
        QVERIFY(xml.contains("p=\"dp1:"));
        list->close();
    }

    void editReplacesTheSelectedRow()
    {
        Settings settings;
        store(settings, {storage(QStringLiteral("A")), storage(QStringLiteral("B"))});
        auto *list = new modalStorageManager(&main, &settings);
        list->show();
        auto *table = child<QTableWidget>(list, "tbl_Storage");
        // The second row is used on purpose: an edit that took the first row whatever the
        // selection would pass with row 0.
        table->selectRow(1);
        whenModal(QStringLiteral("modalFileStorage"), [](QWidget *d) {
            QCOMPARE(child<QLineEdit>(d, "edit_Name")->text(), QStringLiteral("B"));
            type(child<QLineEdit>(d, "editYandex_Pass"), QStringLiteral("changed"));
            QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        });
        QTest::mouseClick(child<QToolButton>(list, "btn_Edit"), Qt::LeftButton);
        QCOMPARE(settings.storages.size(), 2);
        // Two storages before and two after: the edited one takes the place of the old. The
        // untouched "pw" in row 0 shows that the change did not land there.
        QCOMPARE(settings.storages.at(0).password, QStringLiteral("pw"));
        QCOMPARE(settings.storages.at(1).password, QStringLiteral("changed"));
        list->close();
    }

    // The number is the button ModalBoxes presses in the question: 0 confirms the deletion, 1
    // cancels it.
    void deleteAsksFirst_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("Delete") << 0 << true;
        QTest::newRow("Cancel writes nothing") << 1 << false;
    }
    void deleteAsksFirst()
    {
        QFETCH(int, button);
        QFETCH(bool, deleted);
        Settings settings;
        store(settings, {storage(QStringLiteral("Only"))});
        // The file is read in full and closed before the dialog exists, so this test holds no
        // handle on it while a deletion writes.
        QFile before(ini());
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray bytes = before.readAll();
        before.close();
        auto *list = new modalStorageManager(&main, &settings);
        list->show();
        ModalBoxes boxes(button);
        // Calls the slot by name and returns when it is done, since caller and dialog live in one
        // thread. The box helper has to exist before this line, or the question would wait for a
        // click that never comes.
        QMetaObject::invokeMethod(list, "deleteStorage");
        QCOMPARE(boxes.seen, QStringList{"Confirmation|Delete storage?"});
        auto *table = child<QTableWidget>(list, "tbl_Storage");
        QFile after(ini());
        QVERIFY(after.open(QIODevice::ReadOnly));
        if (deleted) {
            // Deleting the last storage stores an empty root element; the value is not removed.
            QCOMPARE(storedXml(), QByteArray("<r/>"));
            QCOMPARE(table->rowCount(), 0);
            QVERIFY(settings.storages.isEmpty());
        } else {
            // The whole file is compared, so a cancelled deletion that altered any other key would
            // show as well.
            QCOMPARE(after.readAll(), bytes);
            QCOMPARE(table->rowCount(), 1);
        }
        list->close();
    }

    // %1 stands for the path of the ini, which differs for each test and is filled in when the
    // messages are compared.
    void aChangeNotSavedIsTold_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("told");
        QTest::newRow("en") << "en"
                            << "Error|Settings were not saved: The settings file %1 stays locked "
                               "by another program: no edit of it was written for 10 s";
        QTest::newRow("ru") << "ru"
                            << "Ошибка|Настройки не сохранены: Файл настроек %1 остается "
                               "заблокированным другой программой: ни одно изменение в нем не "
                               "записано за 10 с";
    }
    // A deletion the settings file cannot take (another program keeps it locked) is told where
    // it was made, naming the file and why, in the window's language; the list stays as the
    // file keeps it.
    void aChangeNotSavedIsTold()
    {
        QFETCH(QString, language);
        QFETCH(QString, told);
        translator->setCurrentLanguage(language);
        Settings settings;
        store(settings, {storage(QStringLiteral("Only"))});
        // Read by a lambda called on the spot, so the file is closed again before it gets locked
        // below. If it cannot be opened the result is empty, and the comparison at the end fails.
        const QByteArray bytes = [this] {
            QFile f(ini());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        auto *list = new modalStorageManager(&main, &settings);
        list->show();
        {
            // The lock is held for this block only, so the checks after it can read the file
            // freely.
            LockedSettings held(ini());
            QVERIFY(held.isLocked());
            ModalBoxes boxes(0);
            QMetaObject::invokeMethod(list, "deleteStorage");
            QCOMPARE(boxes.seen.size(), 1); // the question
            // The refusal is collected by the lock helper and the question by ModalBoxes, which is
            // why each list has one entry. The message shows the path with the platform's own
            // separators, so the expected text is built the same way.
            QCOMPARE(held.told, QStringList{told.arg(QDir::toNativeSeparators(ini()))});
        }
        translator->setCurrentLanguage(QStringLiteral("en"));
        // The user confirmed, yet the row has to be there still: a deletion counts only once the
        // file has taken it. Table, list in memory and file are checked in turn.
        QCOMPARE(child<QTableWidget>(list, "tbl_Storage")->rowCount(), 1);
        QCOMPARE(settings.storages.size(), 1);
        QFile after(ini());
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), bytes);
        list->close();
    }

    // A deletion the settings file does not take (the file, or its folder, refuses changes) is
    // told over the dialog, naming what refused on a line of its own; the list in the dialog
    // and in force stays as the file keeps it.
    void aDeletionNotSavedIsNotShown_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("the file") << false;
        QTest::newRow("its folder") << true;
    }
    // One body for both rows: only the path that refuses differs. The deletion is confirmed, the
    // write fails, and dialog, memory and file must all still hold the one storage.
    void aDeletionNotSavedIsNotShown()
    {
        QFETCH(bool, folder);
        Settings settings;
        store(settings, {storage(QStringLiteral("Only"))});
        const QByteArray bytes = [this] {
            QFile f(ini());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        auto *list = new modalStorageManager(&main, &settings);
        list->show();
        const QString refusing = folder ? program->path() : ini();
        {
            PathBoxes told(QDir::toNativeSeparators(refusing));
            Unwritable refused(refusing);
            // Some users, such as root, are not bound by permissions, and then nothing would be
            // refused. The dialog is closed first because QSKIP leaves the function at once.
            if (!refused.held()) {
                list->close();
                QSKIP("this user or file system cannot make it refuse changes");
            }
            ModalBoxes boxes(0);
            QMetaObject::invokeMethod(list, "deleteStorage");
            QCOMPARE(boxes.seen, QStringList{"Confirmation|Delete storage?"});
            QCOMPARE(told.shown.size(), 1);
            const PathBoxes::Shown &box = told.shown.first();
            // An empty text means that the box is as expected; otherwise it says what differs, and
            // QVERIFY2 prints it.
            const QString wrong = box.wrong(list, QStringLiteral("Settings were not saved."));
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        }
        QCOMPARE(child<QTableWidget>(list, "tbl_Storage")->rowCount(), 1);
        QCOMPARE(settings.storages.size(), 1);
        QFile after(ini());
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), bytes);
        list->close();
    }

    void editWithNoStoragesDoesNothing()
    {
        // Nothing was stored in the fresh folder, so the list has no rows and no selection.
        Settings settings;
        auto *list = new modalStorageManager(&main, &settings);
        list->show();
        auto *edit = child<QToolButton>(list, "btn_Edit");
        // The button stays on with nothing to edit, so it is the click handler that has to cope
        // with a missing row.
        QVERIFY(edit->isEnabled());
        QTest::mouseClick(edit, Qt::LeftButton); // would block if a dialog opened
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        list->close();
    }

    // The values are picked to strain the encoding: Cyrillic letters, a password with quotes, "<",
    // "&" and ">" that XML has to escape, and a folder with a "%" that must not be taken for an
    // escape.
    void storedValueRoundTrips()
    {
        Settings settings;
        fileStorage a = storage(QStringLiteral("Диск 1"), QStringLiteral("Pass \"<&>\""));
        a.dir = QStringLiteral("/Мои файлы/50%/");
        store(settings, {a, storage(QStringLiteral("B"))});
        QCOMPARE(settings.storages.size(), 2);
        const fileStorage back = settings.storages.at(0);
        QCOMPARE(back.name, a.name);
        QCOMPARE(back.login, a.login);
        QCOMPARE(back.password, a.password);
        QCOMPARE(back.dir, a.dir);
        QCOMPARE(back.type, 2);
        // "Pass" is the part of the password without special characters, so it would show up in
        // the XML even if the rest had been escaped.
        QVERIFY(!storedXml().contains("Pass"));
    }
};

// Provides main() with the application object that widgets need. The class is declared in a .cpp,
// so its moc output has to be included after it.
QTEST_MAIN(tst_ModalStorageManager)
#include "tst_modalstoragemanager.moc"
