// The e-mail account dialogs: the list (modalEmailAccounts) and one account (modalEmailAcc).

#include "core/paths.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "resources/resources.h"
#include "tests/support/dialogwidgets.h"
#include "tests/support/modalboxes.h"
#include "tests/support/pathboxes.h"
#include "tests/support/unwritable.h"
#include "tests/support/whenmodal.h"
#include "ui/modalemailacc.h"
#include "ui/modalemailaccounts.h"
#include "ui/widgethelpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {
emailAccount account(const QString &email, int enc = 1, quint16 port = 465)
{
    emailAccount a;
    a.email = email;
    a.sender = QStringLiteral("Sender");
    a.smtp = QStringLiteral("smtp.example.test");
    a.enc = enc;
    a.password = QStringLiteral("pw-") + email;
    a.port = port;
    return a;
}
} // namespace

// Runs both dialogs against a Settings object and an ini file on disk. The helpers, the translator
// and the parent window last for the whole run, while the program folder is changed for each test
// function and data row, so accounts stored by one do not reach the next. Most tests fill the file
// with store(), open a dialog, act on child widgets found by object name, and then look at the
// signal, the Settings list or the file.
class tst_ModalEmailAccounts : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    // Empty until init() has run, and replaced by it each time, so ini() and storedJson() may only
    // be called from a test and a path taken from them must not be kept across tests.
    std::unique_ptr<QTemporaryDir> program;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<Translator> translator;
    QWidget main;

    QString ini() const { return program->filePath(QStringLiteral("Zodi6_0.ini")); }
    // Looks at the stored form instead of the decoded list in Settings. The value under "EA" is a
    // JSON text packed by qCompress; a missing or damaged value ends as an empty object, so a
    // later lookup gives a failed comparison and not a crash.
    QJsonObject storedJson() const
    {
        return QJsonDocument::fromJson(qUncompress(QSettings(ini(), QSettings::IniFormat)
                                                       .value(QStringLiteral("EA"))
                                                       .toByteArray()))
            .object();
    }
    // Writing comes first, because loadEmailAccounts() fills settings.emailAccounts from what is
    // stored. The other way round the object would hold the accounts from before the call, and the
    // dialogs would work on those.
    void store(Settings &settings, const QList<emailAccount> &list)
    {
        Settings::setValue(QStringLiteral("EA"), Settings::encodeEmailAccounts(list));
        settings.loadEmailAccounts();
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy keeps signal arguments as QVariant. The type is registered before a spy is
        // made, so that the account in SaveEmail can be recorded and taken out again with
        // value<emailAccount>().
        qRegisterMetaType<emailAccount>();
        zidoInitResources();
        // Set before the helper objects are built, so that configuration looked up through this
        // variable lands in the temporary folder and not in the user's own.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        uf = std::make_unique<usefulFunctions>();
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        main.setGeometry(100, 50, 1000, 700);
    }

    void init()
    {
        // The new folder is made before the assignment destroys the previous QTemporaryDir, which
        // removes its ini file with it. Paths is pointed at the new folder afterwards, so each row
        // begins without stored accounts.
        program = std::make_unique<QTemporaryDir>();
        Paths::setProgramDir(program->path());
    }

    // Runs after a failed or skipped test as well, so Paths does not go on naming a folder that
    // the next init() deletes.
    void cleanup() { Paths::setProgramDir(QString()); }

    // Each row lists the radio buttons to click in order and the port expected after the last one.
    // The final row passes through No, which gives 25, and has to return to 465, so the port must
    // follow every choice and not just the first.
    void encryptionSetsThePort_data()
    {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<int>("port");
        QTest::newRow("new account: SSL") << QStringList() << 465;
        QTest::newRow("TLS") << QStringList{"radio_TLS"} << 587;
        QTest::newRow("No") << QStringList{"radio_No"} << 25;
        QTest::newRow("back to SSL") << QStringList{"radio_No", "radio_SSL"} << 465;
    }
    void encryptionSetsThePort()
    {
        QFETCH(QStringList, clicks);
        QFETCH(int, port);
        auto *d = new modalEmailAcc(&main, {});
        d->show();
        QVERIFY(child<QRadioButton>(d, "radio_SSL")->isChecked());
        auto *spin = child<QSpinBox>(d, "spin_Port");
        // Port 0 cannot be entered, and the upper end is the largest number that the quint16 port
        // of an account holds.
        QCOMPARE(spin->minimum(), 1);
        QCOMPARE(spin->maximum(), 65535);
        spin->setValue(1234); // a port the user typed is overwritten
        // Without a click nothing replaces the 1234, so the row with no clicks enters 465 itself
        // before the shared comparison.
        if (clicks.isEmpty())
            spin->setValue(465);
        for (const QString &name : clicks)
            QTest::mouseClick(child<QRadioButton>(d, qPrintable(name)), Qt::LeftButton);
        QCOMPARE(spin->value(), port);
        d->close();
    }

    void smtpPlaceholder_data()
    {
        QTest::addColumn<QString>("smtpText");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("at and dot") << ""
                                    << "me@mail.example"
                                    << "smtp.mail.example";
        QTest::newRow("no dot: unchanged") << ""
                                           << "me@mail"
                                           << "";
        QTest::newRow("a dot before the at counts") << ""
                                                    << "m.e@mail"
                                                    << "smtp.mail";
        QTest::newRow("no at: unchanged") << ""
                                          << "me.mail"
                                          << "";
        // The address alone would earn a suggestion, as in the first row; the text already in the
        // SMTP field is what holds it back.
        QTest::newRow("SMTP field holds text") << "smtp.own"
                                               << "me@mail.example"
                                               << "";
    }
    void smtpPlaceholder()
    {
        QFETCH(QString, smtpText);
        QFETCH(QString, typed);
        QFETCH(QString, placeholder);
        auto *d = new modalEmailAcc(&main, {});
        d->show();
        auto *smtp = child<QLineEdit>(d, "edit_SMTP");
        // Filled before the address is typed, because the dialog decides on the suggestion while
        // the address changes.
        smtp->setText(smtpText);
        type(child<QLineEdit>(d, "edit_Email"), typed);
        QCOMPARE(smtp->placeholderText(), placeholder);
        d->close();
    }

    void emailMarks_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("isMarked");
        QTest::newRow("an existing address") << "a@b.test" << true;
        QTest::newRow("other letter case") << "A@b.test" << false;
        QTest::newRow("blanks") << "  " << true;
        QTest::newRow("new address") << "c@d.test" << false;
    }
    void emailMarks()
    {
        QFETCH(QString, typed);
        QFETCH(bool, isMarked);
        auto *d = new modalEmailAcc(&main, {"a@b.test"});
        d->show();
        type(child<QLineEdit>(d, "edit_Email"), typed);
        QCOMPARE(marked(child<QLineEdit>(d, "edit_Email")), isMarked);
        d->close();
    }

    void blankEmailIsNotSaved()
    {
        QPointer<modalEmailAcc> d = new modalEmailAcc(&main, {});
        d->show();
        child<QLineEdit>(d, "edit_Email")->setText(QStringLiteral("   "));
        // Attached before the click, or an emission during it would go unseen. A refused save
        // leaves the dialog open, which is why its field can still be read and the dialog closed
        // below.
        QSignalSpy spy(d.data(), &modalEmailAcc::SaveEmail);
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        QVERIFY(spy.isEmpty());
        QVERIFY(marked(child<QLineEdit>(d, "edit_Email")));
        d->close();
    }

    // A click on TLS sets port 587, but filling the dialog from an account must not: code 2 with
    // port 2525 has to select TLS, keep 2525 in the field and carry it through Save.
    void editedAccountKeepsItsPort()
    {
        auto *d = new modalEmailAcc(&main, {"a@b.test"});
        d->setAccount(account(QStringLiteral("a@b.test"), 2, 2525));
        QVERIFY(child<QRadioButton>(d, "radio_TLS")->isChecked());
        QCOMPARE(child<QSpinBox>(d, "spin_Port")->value(), 2525);
        d->show();
        type(child<QLineEdit>(d, "edit_Email"), QStringLiteral("a@b.test"));
        QVERIFY(marked(child<QLineEdit>(d, "edit_Email"))); // its own address counts
        // Only the outer blanks are cut on saving: "  new pw " becomes "new pw", with the blank
        // inside kept.
        child<QLineEdit>(d, "edit_Pass")->setText(QStringLiteral("  new pw "));
        QSignalSpy spy(d, &modalEmailAcc::SaveEmail);
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        QCOMPARE(spy.size(), 1);
        // The first argument of SaveEmail is the whole account, including fields the test did not
        // touch, such as the SMTP server. The second is true here, where setAccount() filled the
        // dialog.
        const auto a = spy.first().at(0).value<emailAccount>();
        QCOMPARE(a.password, QStringLiteral("new pw"));
        QCOMPARE(a.enc, 2);
        QCOMPARE(a.port, quint16(2525));
        QCOMPARE(a.smtp, QStringLiteral("smtp.example.test"));
        QVERIFY(spy.first().at(1).toBool());
    }

    // Besides 1 for SSL and 2 for TLS, every code tried shows as No, so a number such as 7 in the
    // file still gives a readable cell.
    void encryptionColumn_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("SSL") << 1 << "SSL";
        QTest::newRow("TLS") << 2 << "TLS";
        QTest::newRow("none") << 0 << "No";
        QTest::newRow("unknown code") << 7 << "No";
    }
    void encryptionColumn()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        Settings settings;
        // Port 25 is used with each code, so the port column has to show the stored number and not
        // the usual port of the encryption.
        store(settings, {account(QStringLiteral("a@b.test"), code, 25)});
        auto *list = new modalEmailAccounts(&main, &settings);
        auto *table = child<QTableWidget>(list, "tbl_Accounts");
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 1)->text(), text);
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("25"));
        QCOMPARE(table->horizontalHeaderItem(2)->textAlignment(),
                 int(Qt::AlignRight | Qt::AlignVCenter));
        list->close();
    }

    // Added through the list: a duplicate address is marked but saved; the stored "EA" keeps
    // the password protected and reads back whole.
    void duplicateIsSavedAndPasswordProtected()
    {
        Settings settings;
        store(settings, {account(QStringLiteral("a@b.test"))});
        auto *list = new modalEmailAccounts(&main, &settings);
        list->show();
        bool wasMarked = false;
        // Set up before the click on Add, because that click does not return until the account
        // dialog has been dealt with; the handler fills it in and saves while the click is still
        // running.
        whenModal(QStringLiteral("modalEmailAcc"), [&wasMarked](QWidget *d) {
            type(child<QLineEdit>(d, "edit_Email"), QStringLiteral("a@b.test"));
            // Only noted here and checked after the click: a QVERIFY inside the lambda would
            // return from the lambda and let the test run on.
            wasMarked = marked(child<QLineEdit>(d, "edit_Email"));
            type(child<QLineEdit>(d, "edit_Pass"), QStringLiteral("Mail-Secret-9"));
            QTest::mouseClick(child<QRadioButton>(d, "radio_TLS"), Qt::LeftButton);
            QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        });
        QTest::mouseClick(child<QToolButton>(list, "btn_Add"), Qt::LeftButton);
        QVERIFY(wasMarked);
        QCOMPARE(settings.emailAccounts.size(), 2);
        // The new account goes to the end of the list, so index 1 is the duplicate, both here and
        // in the stored array.
        const emailAccount back = settings.emailAccounts.at(1);
        QCOMPARE(back.email, QStringLiteral("a@b.test"));
        QCOMPARE(back.password, QStringLiteral("Mail-Secret-9"));
        QCOMPARE(back.enc, 2);
        QCOMPARE(back.port, quint16(587));
        QVERIFY(back.smtp.isEmpty()); // the placeholder is not saved
        const QJsonArray stored = storedJson().value(QStringLiteral("EE")).toArray();
        QCOMPARE(stored.size(), 2);
        const QJsonObject o = stored.at(1).toObject();
        QVERIFY(o.value(QStringLiteral("p")).toString().startsWith(QLatin1String("dp1:")));
        QCOMPARE(o.value(QStringLiteral("port")).toInt(), 587);
        QCOMPARE(o.value(QStringLiteral("enc")).toInt(), 2);
        QFile file(ini());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("Mail-Secret-9"));
        QCOMPARE(child<QTableWidget>(list, "tbl_Accounts")->rowCount(), 2);
        list->close();
    }

    // The number is the position of the button that ModalBoxes presses in the confirmation: 0
    // deletes, 1 cancels.
    void deleteAsksFirst_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("Delete the last") << 0 << true;
        QTest::newRow("Cancel writes nothing") << 1 << false;
    }
    void deleteAsksFirst()
    {
        QFETCH(int, button);
        QFETCH(bool, deleted);
        Settings settings;
        store(settings, {account(QStringLiteral("a@b.test"))});
        QFile before(ini());
        QVERIFY(before.open(QIODevice::ReadOnly));
        // The whole file is kept for the Cancel row, where any change to it, not only to the
        // accounts, fails the comparison.
        const QByteArray bytes = before.readAll();
        before.close();
        auto *list = new modalEmailAccounts(&main, &settings);
        list->show();
        ModalBoxes boxes(button);
        // Called by name through the meta-object; on the same thread it runs to its end before
        // returning. ModalBoxes therefore has to exist by now, since the confirmation is answered
        // during this call.
        QMetaObject::invokeMethod(list, "deleteAccount");
        QCOMPARE(boxes.seen, QStringList{"Confirmation|Delete account?"});
        auto *table = child<QTableWidget>(list, "tbl_Accounts");
        if (deleted) {
            // Deleting the last account stores an empty array and does not remove the key.
            QCOMPARE(QJsonDocument(storedJson()).toJson(QJsonDocument::Compact),
                     QByteArray("{\"EE\":[]}"));
            QCOMPARE(table->rowCount(), 0);
            QVERIFY(settings.emailAccounts.isEmpty());
        } else {
            QFile after(ini());
            QVERIFY(after.open(QIODevice::ReadOnly));
            QCOMPARE(after.readAll(), bytes);
            QCOMPARE(table->rowCount(), 1);
        }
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
    void aDeletionNotSavedIsNotShown()
    {
        QFETCH(bool, folder);
        Settings settings;
        store(settings, {account(QStringLiteral("a@b.test"))});
        // Read inside a lambda so that the file is closed again before it is made to refuse
        // changes.
        const QByteArray bytes = [this] {
            QFile f(ini());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        auto *list = new modalEmailAccounts(&main, &settings);
        list->show();
        const QString refusing = folder ? program->path() : ini();
        {
            PathBoxes told(QDir::toNativeSeparators(refusing));
            Unwritable refused(refusing);
            // Some users and file systems pass over write permissions, so the refusal is checked
            // before relying on it. QSKIP returns at once, hence the dialog is closed first.
            if (!refused.held()) {
                list->close();
                QSKIP("this user or file system cannot make it refuse changes");
            }
            ModalBoxes boxes(0);
            QMetaObject::invokeMethod(list, "deleteAccount");
            // Two boxes come up in this call: the confirmation, answered by ModalBoxes, and then
            // the failure, caught by PathBoxes.
            QCOMPARE(boxes.seen, QStringList{"Confirmation|Delete account?"});
            QCOMPARE(told.shown.size(), 1);
            const PathBoxes::Shown &box = told.shown.first();
            // The helper returns a description of what does not fit, so an empty string is a pass
            // and any other text becomes the failure message.
            const QString wrong = box.wrong(list, QStringLiteral("Settings were not saved."));
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        }
        QCOMPARE(child<QTableWidget>(list, "tbl_Accounts")->rowCount(), 1);
        QCOMPARE(settings.emailAccounts.size(), 1);
        QFile after(ini());
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), bytes);
        list->close();
    }

    void editWithNoAccountsDoesNothing()
    {
        Settings settings;
        auto *list = new modalEmailAccounts(&main, &settings);
        list->show();
        auto *edit = child<QToolButton>(list, "btn_Edit");
        // The button stays enabled with an empty list, so it is the click handler that has to cope
        // with there being no account to edit.
        QVERIFY(edit->isEnabled());
        QTest::mouseClick(edit, Qt::LeftButton);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        list->close();
    }

    // A plain password written by an older version still reads, and is rewritten protected.
    void legacyPlainPasswordReads()
    {
        QJsonObject o{{"email", "old@b.test"}, {"sender", "Old"},
                      {"smtp", "smtp.b.test"}, {"enc", 0},
                      {"p", "plain-old"},      {"port", 25}};
        const QJsonObject root{{"EE", QJsonArray{o}}};
        // Packed by hand and not by store(), because encodeEmailAccounts() would protect the
        // password and the plain form would never reach the file.
        Settings::setValue(QStringLiteral("EA"),
                           qCompress(QJsonDocument(root).toJson(QJsonDocument::Compact)));
        Settings settings;
        settings.loadEmailAccounts();
        // value(0) gives a default account when the list is empty, so a failed load shows as a
        // wrong password and not as an index out of range. Nothing is saved between the load and
        // the check below, so the load itself has to do the rewriting.
        QCOMPARE(settings.emailAccounts.value(0).password, QStringLiteral("plain-old"));
        QVERIFY(storedJson()
                    .value(QStringLiteral("EE"))
                    .toArray()
                    .at(0)
                    .toObject()
                    .value(QStringLiteral("p"))
                    .toString()
                    .startsWith(QLatin1String("dp1:")));
    }
};

// Creates the QApplication before the test object, which the QWidget member of the class depends
// on.
QTEST_MAIN(tst_ModalEmailAccounts)
#include "tst_modalemailaccounts.moc"
