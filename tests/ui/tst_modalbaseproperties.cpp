/*
 * Drives the project properties dialog with projects and objects built in memory, and checks what
 * it shows and what its SaveProperties signal carries. A typical test loads a dbOwn with
 * setProperties, acts on child widgets found by object name and then saves, either through
 * roundTrip, which calls save directly and returns the emitted values, or through keys and clicks
 * on a shown dialog. The object list is filled once in initTestCase and freed in cleanupTestCase,
 * so dialogs borrow the objects and must be gone before then. The translator's language is shared
 * too, and the test that changes it restores it.
 */
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "model/omlayoutfields.h"
#include "model/omobject.h"
#include "model/omstringfield.h"
#include "resources/resources.h"
#include "tests/support/dialogwidgets.h"
#include "ui/mainwindow.h"
#include "ui/modalbaseproperties.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {
// Builds a String field of the given subtype. In these tests 1 serves as a name, 3 as an e-mail
// and 6 as a password. The raw pointer goes straight into the fields of an object.
omStringField *stringField(int id, const QString &name, int sub)
{
    auto *f = new omStringField(id, name);
    f->sub = sub;
    return f;
}

// A users object: first field a name (String, sub 1), then a password field (String, sub 6).
omObject *usersObject(int id, const QString &name)
{
    auto *o = new omObject(id, name);
    o->fields << stringField(1, QStringLiteral("Login"), 1)
              << stringField(2, QStringLiteral("Pwd"), 6);
    return o;
}

// A baseline for tests to alter. The id -1 means no users object, and 60 lies inside the 5 to 300
// range of the inactivity field, so it can be shown unchanged.
dbOwn project()
{
    dbOwn d;
    d.name = QStringLiteral("Demo");
    d.inactivity = 60;
    d.usersObjId = -1;
    return d;
}
} // namespace

class tst_ModalBaseProperties : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    QTemporaryDir program;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<Translator> translator;
    QWidget main;
    // The order counts: onlyQualifyingObjectsAreOffered expects Staff before Clients, as they
    // stand here.
    QList<omObject *> objects;

    // Opens the dialog over the objects with d loaded, saves it and returns what it emitted.
    dbOwn roundTrip(const dbOwn &d, const std::function<void(QDialog *)> &edit = {},
                    QWidget *parent = nullptr)
    {
        // Guarded because save may already destroy the dialog.
        QPointer<modalBaseProperties> dialog =
            new modalBaseProperties(parent ? parent : &main, objects);
        dialog->setProperties(d);
        // The edit runs after loading, as setProperties would otherwise overwrite what it enters.
        if (edit)
            edit(dialog);
        dbOwn saved;
        int count = 0;
        // The lambda writes to locals by reference. The dialog is deleted before they go out of
        // scope, so the connection cannot outlive them.
        connect(dialog, &modalBaseProperties::SaveProperties, [&](dbOwn s) {
            saved = s;
            ++count;
        });
        dialog->save();
        // QCOMPARE fails with a plain return, which does not fit a function that returns a value,
        // so a missing or repeated emission aborts the whole run instead.
        if (count != 1)
            qFatal("SaveProperties emitted %d times", count);
        // Deleting a null pointer does nothing, so this also holds when the save has destroyed the
        // dialog. Otherwise the dialog goes now, without waiting for the event loop.
        delete dialog.data();
        return saved;
    }

private slots:
    void initTestCase()
    {
        zidoInitResources();
        // On Unix, QSettings takes the user's configuration directory from this variable, so the
        // tests do not touch the real settings there.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        Paths::setProgramDir(program.path());
        {
            // The window's language (it starts in Russian otherwise).
            QSettings ini(program.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
            // The QSettings destructor at the end of this block writes the file, so the language
            // is on disk before the objects below are created.
            ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
        }
        uf = std::make_unique<usefulFunctions>();
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        main.setGeometry(100, 50, 1000, 700);

        objects << usersObject(5, QStringLiteral("Staff"));
        // This object and those after it, apart from Clients, each break one condition of the
        // users object rule. Here the second field has subtype 3, so there is no password field.
        auto *noPassword = new omObject(6, QStringLiteral("NoPassword"));
        noPassword->fields << stringField(1, QStringLiteral("Name"), 1)
                           << stringField(2, QStringLiteral("Mail"), 3);
        auto *link = usersObject(7, QStringLiteral("Link"));
        // The fields are the same as in Staff; t alone makes this a link object.
        link->t = 2;
        // Complete fields again, but with the id 0, which is enough to keep the object out of the
        // list.
        auto *idZero = usersObject(0, QStringLiteral("Zero"));
        // A name and a password field are present, but a label takes the first place.
        auto *labelFirst = new omObject(8, QStringLiteral("LabelFirst"));
        labelFirst->fields << new omLabelField(1, QStringLiteral("Caption"))
                           << stringField(2, QStringLiteral("Name"), 1)
                           << stringField(3, QStringLiteral("Pwd"), 6);
        // With no fields at all, the rule must answer without reading a first field.
        auto *empty = new omObject(9, QStringLiteral("Empty"));
        // A first field of another String subtype (an e-mail), or the password first.
        auto *mailFirst = new omObject(11, QStringLiteral("MailFirst"));
        mailFirst->fields << stringField(1, QStringLiteral("Mail"), 3)
                          << stringField(2, QStringLiteral("Pwd"), 6);
        auto *passwordFirst = new omObject(12, QStringLiteral("PasswordFirst"));
        passwordFirst->fields << stringField(1, QStringLiteral("Pwd"), 6)
                              << stringField(2, QStringLiteral("Login"), 1);
        objects << noPassword << link << idZero << labelFirst << empty
                << usersObject(10, QStringLiteral("Clients")) << mailFirst << passwordFirst;
    }

    void cleanupTestCase()
    {
        // Frees the objects themselves; the list keeps its stale pointers, which is harmless as no
        // test follows.
        qDeleteAll(objects);
        Paths::setProgramDir(QString());
    }

    void form()
    {
        auto *d = new modalBaseProperties(&main, objects);
        d->setProperties(project());
        QCOMPARE(d->objectName(), QStringLiteral("modalBaseProperties"));
        QCOMPARE(d->windowTitle(), QStringLiteral("Project properties"));
        auto *tabs = child<QTabWidget>(d, "tabWidget");
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(tabs->tabText(1), QStringLiteral("Authorization"));
        // The dialog has not been shown, so isVisible would be false for every child. isHidden
        // tells that this label was hidden explicitly.
        QVERIFY(child<QLabel>(d, "labelChat")->isHidden());
        QCOMPARE(child<QLineEdit>(d, "editPass")->echoMode(), QLineEdit::Password);
        QVERIFY(child<QLineEdit>(d, "editName")->isReadOnly());
        QCOMPARE(child<QSpinBox>(d, "spinClientInactivity")->minimum(), 5);
        QCOMPARE(child<QSpinBox>(d, "spinClientInactivity")->maximum(), 300);
        QCOMPARE(child<QToolButton>(d, "ctrl_Save")->shortcut(), QKeySequence(QKeySequence::Save));
        delete d;
    }

    // Only objects with a String name field first and a sub-6 String field are offered.
    void onlyQualifyingObjectsAreOffered()
    {
        auto *d = new modalBaseProperties(&main, objects);
        d->setProperties(project());
        auto *box = child<QComboBox>(d, "boxObjUsers");
        QStringList offered;
        for (int i = 0; i < box->count(); ++i)
            offered << box->itemText(i);
        QCOMPARE(offered,
                 QStringList({QString(), QStringLiteral("Staff"), QStringLiteral("Clients")}));
        // The blank first row carries -1, the value a project without a users object stores. Other
        // rows carry the object's id, so row 2, Clients, gives 10.
        QCOMPARE(box->itemData(0).toInt(), -1);
        QCOMPARE(box->itemData(2).toInt(), 10);
        delete d;
        // The static check must agree with the list: of the nine objects it accepts just ids 5 and
        // 10.
        for (omObject *o : objects)
            QCOMPARE(modalBaseProperties::qualifiesAsUsersObject(o), o->id == 5 || o->id == 10);
    }

    // The tab's hint states the rule the list applies, in the window's language, and the
    // README's properties paragraph quotes it word for word.
    void hintStatesTheRule_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ru") << "ru";
    }
    void hintStatesTheRule()
    {
        QFETCH(QString, language);
        // The rule is returned in English and also serves as the key for its translation.
        const QString rule = modalBaseProperties::usersObjectRule();
        // Every condition of the rule is named in it.
        for (const char *part : {"not a link object", "first field", "String field of subtype 1",
                                 "String field of subtype 6", "login", "password"})
            QVERIFY2(rule.contains(QLatin1String(part)), part);
        QVERIFY(!rule.contains(QLatin1String("Email")));
        const QString shown = translator->translate(rule, language);
        // A text that comes back unchanged is taken as a missing row in the table.
        if (language != QLatin1String("en"))
            QVERIFY2(shown != rule, "the rule has no row in the language's table");
        translator->setCurrentLanguage(language);
        // The guard restores English on every way out, including the early return of a failed
        // comparison.
        const auto english = qScopeGuard([this] { translator->setCurrentLanguage("en"); });
        // Created after the switch, so that its texts are built in the language under test.
        auto *dialog = new modalBaseProperties(&main, objects);
        dialog->setProperties(project());
        QCOMPARE(child<QLabel>(dialog, "labelUsersHint")->text(), shown);
        delete dialog;
    }

    void readmeQuotesTheRule()
    {
        QFile readme(qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/README.md"));
        QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(readme.fileName()));
        // Both texts have their runs of white space reduced to single spaces, so line wrapping in
        // the README does not affect the match.
        const QString text = QString::fromUtf8(readme.readAll()).simplified();
        const QString rule = modalBaseProperties::usersObjectRule().simplified();
        QVERIFY2(text.contains(QLatin1Char('"') + rule + QLatin1Char('"')),
                 qPrintable(QStringLiteral("README.md does not quote the rule \"%1\"").arg(rule)));
    }

    void hintNamesTheFirstPasswordField_data()
    {
        // The types and subs lists run in parallel: entry i describes the field named F(i+1). A
        // label's entry in subs is not used.
        QTest::addColumn<QList<int>>("types"); // 1 String, 20 label
        QTest::addColumn<QList<int>>("subs");
        QTest::addColumn<QString>("hint");
        // F1 is the name. F2 has subtype 1 and is passed over in the search for a password, which
        // ends at F3.
        QTest::newRow("A, B, C") << QList<int>{1, 1, 1} << QList<int>{1, 1, 6}
                                 << "Name field: <i>F1</i>, password field: <i>F3</i>.";
        // F2 and F4 both have subtype 6, and the earlier one is named.
        QTest::newRow("two password fields") << QList<int>{1, 1, 1, 1} << QList<int>{1, 6, 1, 6}
                                             << "Name field: <i>F1</i>, password field: <i>F2</i>.";
        // The hint looks past labels, so F2 counts as the name field. This is looser than
        // qualifiesAsUsersObject, which turns down an object whose first field is a label.
        QTest::newRow("labels are skipped") << QList<int>{20, 1, 20, 1} << QList<int>{0, 1, 0, 6}
                                            << "Name field: <i>F2</i>, password field: <i>F4</i>.";
        // Without a subtype 6 field the second half of the sentence is left out, and the object is
        // not called inappropriate.
        QTest::newRow("no password field")
            << QList<int>{1} << QList<int>{1} << "Name field: <i>F1</i>.";
        QTest::newRow("only labels") << QList<int>{20} << QList<int>{0} << "Inappropriate object";
    }

    void hintNamesTheFirstPasswordField()
    {
        QFETCH(QList<int>, types);
        QFETCH(QList<int>, subs);
        QFETCH(QString, hint);
        omObject o(3, QStringLiteral("O"));
        for (int i = 0; i < types.size(); ++i) {
            const QString name = QStringLiteral("F%1").arg(i + 1);
            if (types[i] == 20)
                o.fields << new omLabelField(i + 1, name);
            else
                o.fields << stringField(i + 1, name, subs[i]);
        }
        QCOMPARE(modalBaseProperties::usersObjectHint(&o), hint);
    }

    void usersObjectChoice()
    {
        dbOwn d = project();
        d.usersObjId = 10;
        d.login = QStringLiteral("admin");
        auto *dialog = new modalBaseProperties(&main, objects);
        dialog->setProperties(d);
        QCOMPARE(child<QComboBox>(dialog, "boxObjUsers")->currentText(), QStringLiteral("Clients"));
        QCOMPARE(child<QLabel>(dialog, "labelObjUsersHint")->text(),
                 QStringLiteral("Name field: <i>Login</i>, password field: <i>Pwd</i>."));
        QVERIFY(child<QLineEdit>(dialog, "editLogin")->isEnabled());
        // Row 0 is the blank choice. With no users object there is nothing to log in to, so the
        // login controls must switch off as soon as the choice changes.
        child<QComboBox>(dialog, "boxObjUsers")->setCurrentIndex(0);
        QCOMPARE(child<QLabel>(dialog, "labelObjUsersHint")->text(),
                 QStringLiteral("Object not found"));
        QVERIFY(!child<QLineEdit>(dialog, "editLogin")->isEnabled());
        QVERIFY(!child<QLineEdit>(dialog, "editPass")->isEnabled());
        QVERIFY(!child<QLabel>(dialog, "labelConnServer")->isEnabled());
        delete dialog;

        // The project was given an id but no name, so the name in the result has to come from the
        // chosen object.
        QCOMPARE(roundTrip(d).usersObjName, QStringLiteral("Clients"));
        // An id that is not in the list falls back to the blank row, and the save then stores -1
        // and an empty name instead of the old id.
        d.usersObjId = 6; // not a qualifying object
        const dbOwn saved = roundTrip(d);
        QCOMPARE(saved.usersObjId, -1);
        QCOMPARE(saved.usersObjName, QString());
    }

    // Values whose controls are never shown come back as they were loaded.
    void hiddenValuesSurvive_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("chat");
        // The two rows differ in both values, so a dialog that wrote fixed defaults for them would
        // fail at least one row.
        QTest::newRow("fixed port, chat off") << 5000 << false;
        QTest::newRow("random port, chat on") << 0 << true;
    }

    void hiddenValuesSurvive()
    {
        QFETCH(int, port);
        QFETCH(bool, chat);
        dbOwn d = project();
        d.port = port;
        d.chat = chat;
        const dbOwn saved = roundTrip(d);
        QCOMPARE(saved.port, port);
        QCOMPARE(saved.chat, chat);
    }

    void inactivityOutsideTheFieldIsKept_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("entered"); // -1: field left alone
        QTest::addColumn<int>("saved");
        // The field cannot show 3, as its minimum is 5. Saving must still give back 3 and not the
        // 5 on display, because the user changed nothing. In the same way 700 must not become 300.
        QTest::newRow("below, untouched") << 3 << -1 << 3;
        QTest::newRow("above, untouched") << 700 << -1 << 700;
        QTest::newRow("within, untouched") << 60 << -1 << 60;
        // Once the user enters a value it replaces the stored one, even if that was out of range.
        QTest::newRow("below, edited") << 3 << 120 << 120;
        QTest::newRow("within, edited") << 60 << 45 << 45;
    }

    void inactivityOutsideTheFieldIsKept()
    {
        QFETCH(int, stored);
        QFETCH(int, entered);
        QFETCH(int, saved);
        dbOwn d = project();
        d.inactivity = quint16(stored);
        const dbOwn result = roundTrip(d, [entered](QDialog *dialog) {
            // The field's range starts at 5, so -1 can stand for no edit without clashing with a
            // real entry.
            if (entered >= 0)
                child<QSpinBox>(dialog, "spinClientInactivity")->setValue(entered);
        });
        QCOMPARE(int(result.inactivity), saved);
    }

    void credentialsAreTrimmed()
    {
        dbOwn d = project();
        // A users object is chosen because the login and password fields are disabled without one.
        d.usersObjId = 5;
        d.login = QStringLiteral("  admin \t");
        // The outer spaces go, while the one inside the password belongs to it and stays.
        d.password = QStringLiteral(" s3cret pass ");
        const dbOwn saved = roundTrip(d);
        QCOMPARE(saved.login, QStringLiteral("admin"));
        QCOMPARE(saved.password, QStringLiteral("s3cret pass"));
    }

    void storageChoice_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("saved");
        QTest::newRow("known") << "Drive"
                               << "Drive"
                               << "Drive";
        // Names are matched with regard to case: drive does not find Drive, so the box falls back
        // to the local drive, which is saved as an empty name.
        QTest::newRow("case differs") << "drive"
                                      << "local drive"
                                      << "";
        QTest::newRow("gone") << "Gone"
                              << "local drive"
                              << "";
        QTest::newRow("local") << ""
                               << "local drive"
                               << "";
    }

    void storageChoice()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(QString, saved);
        // The storages come from the settings of the main window passed as the parent; the plain
        // widget used by other tests has none.
        MainWindow window;
        fileStorage cloud;
        cloud.name = QStringLiteral("Cloud");
        cloud.type = 2;
        fileStorage drive;
        drive.name = QStringLiteral("Drive");
        drive.type = 3;
        // Filled before roundTrip creates the dialog, so the list is complete when the box is
        // loaded.
        window.settings.storages = {cloud, drive};
        dbOwn d = project();
        d.storageName = stored;
        QString current;
        const dbOwn result = roundTrip(
            d,
            [&current](QDialog *dialog) {
                auto *box = child<QComboBox>(dialog, "boxFileStorage");
                // Copied out here because roundTrip has deleted the dialog by the time the
                // comparison is made.
                current = box->currentText();
                // Three entries are the local drive and the two storages. A failed QVERIFY would
                // leave just this lambda and let the test go on, so the run is aborted.
                if (box->count() != 3 || box->itemIcon(1).isNull())
                    qFatal("storages not listed");
            },
            &window);
        QCOMPARE(current, shown);
        QCOMPARE(result.storageName, saved);
    }

    void keysSave_data()
    {
        QTest::addColumn<QKeySequence>("keys");
        // Qt has separate codes for Enter on the keypad and Return on the main keyboard, so each
        // needs its own row.
        QTest::newRow("Enter") << QKeySequence(Qt::Key_Enter);
        QTest::newRow("Return") << QKeySequence(Qt::Key_Return);
        QTest::newRow("Save") << QKeySequence(QKeySequence::Save);
    }

    void keysSave()
    {
        QFETCH(QKeySequence, keys);
        QPointer<modalBaseProperties> d = new modalBaseProperties(&main, objects);
        d->setProperties(project());
        int count = 0;
        connect(d, &modalBaseProperties::SaveProperties, [&count](dbOwn) { ++count; });
        d->show();
        d->activateWindow();
        // Shortcuts work in the active window, so the keys are sent after the window system has
        // activated the dialog.
        QVERIFY(QTest::qWaitForWindowActive(d));
        QTest::keySequence(d, keys);
        QTRY_COMPARE(count, 1);
        QTRY_VERIFY(d.isNull());
    }

    // A save the receiver could not write (notSaved) leaves the dialog open with the entries;
    // the next save that is written closes it.
    void aSaveNotWrittenKeepsTheDialog()
    {
        QPointer<modalBaseProperties> d = new modalBaseProperties(&main, objects);
        d->setProperties(project());
        bool refuse = true;
        QList<int> inactivity;
        // The slot runs inside the emission, so notSaved reaches the dialog while save is still in
        // progress and can stop it from closing.
        connect(d, &modalBaseProperties::SaveProperties, [&](dbOwn s) {
            inactivity << s.inactivity;
            if (refuse)
                d->notSaved();
        });
        d->show();
        // Differs from the loaded 60, so the later checks can tell a kept entry from a reloaded
        // project.
        child<QSpinBox>(d, "spinClientInactivity")->setValue(45);
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        // Gives a close that was queued by the click the chance to happen before the dialog is
        // checked.
        QCoreApplication::processEvents();
        QVERIFY(!d.isNull() && d->isVisible());
        QCOMPARE(child<QSpinBox>(d, "spinClientInactivity")->value(), 45);
        refuse = false;
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        QTRY_VERIFY(d.isNull());
        // Two entries mean one emission for each click, and the second 45 shows that the refused
        // save did not lose the edit.
        QCOMPARE(inactivity, (QList<int>{45, 45}));
    }

    void cancelEmitsNothing()
    {
        QPointer<modalBaseProperties> d = new modalBaseProperties(&main, objects);
        d->setProperties(project());
        int count = 0;
        connect(d, &modalBaseProperties::SaveProperties, [&count](dbOwn) { ++count; });
        d->show();
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Cancel"), Qt::LeftButton);
        // Waiting for the dialog to go first means that an emission made while closing would still
        // be counted below.
        QTRY_VERIFY(d.isNull());
        QCOMPARE(count, 0);
    }
};

QTEST_MAIN(tst_ModalBaseProperties)
#include "tst_modalbaseproperties.moc"
