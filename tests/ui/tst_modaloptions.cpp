/*
 * Checks what the settings dialog puts in force, and when, against what it writes. A test prepares
 * a Settings object, opens the dialog over a shared main window, changes widgets found by object
 * name, and then saves or cancels. The outcome is read from that object, the ini file, the
 * autostart entry, and process-wide state such as KeepAwake and the application's style sheet.
 * Because that state outlives a test, init() and cleanup() reset it around each one. A successful
 * save() ends with the dialog deleted, so its pointer is not to be used afterwards.
 */
#include "core/paths.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/autostart.h"
#include "platform/keepawake.h"
#include "resources/resources.h"
#include "tests/support/dialogwidgets.h"
#include "tests/support/lockedsettings.h"
#include "tests/support/pathboxes.h"
#include "tests/support/unwritable.h"
#include "ui/modaloptions.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {
// Ignores its arguments, which are there to fit the builder's signature, and returns one fixed
// sheet. An exact comparison with the application's sheet then shows that a save called the
// builder and applied its result.
QString testSheet(const QString &, int, const QString &, int, int, const QString &, const QString &)
{
    return QStringLiteral("QToolButton { margin: 1px; }");
}
} // namespace

class tst_ModalOptions : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    std::unique_ptr<QTemporaryDir> program;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<Translator> translator;
    QWidget main;

    QString ini() const { return program->filePath(QStringLiteral("Zodi6_0.ini")); }
    // Opens the file anew on each call. A key that is absent gives an invalid QVariant, which lets
    // a test tell an option never written from one written as empty.
    QVariant stored(const QString &key) const
    {
        QSettings s(ini(), QSettings::IniFormat);
        return s.value(key);
    }
    // Opens the dialog over the test's main window; it deletes itself when closed.
    modalOptions *open(Settings *settings) { return new modalOptions(&main, settings); }
    // For saves that are expected to succeed. The guard is taken before the click, as d may not
    // outlive it, and the wait runs the event loop until the dialog is gone. If it stays, the
    // failure returns only from here, and the calling test goes on to its next check.
    void save(modalOptions *d)
    {
        QPointer<modalOptions> guard(d);
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
        QTRY_VERIFY(guard.isNull());
    }

private slots:
    void initTestCase()
    {
        zidoInitResources();
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        uf = std::make_unique<usefulFunctions>();
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        main.setGeometry(100, 50, 1000, 700);
    }

    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        Paths::setProgramDir(program->path());
        // Removed by name, so that a test expecting no entry does not find one that an earlier
        // test saved.
        Autostart::remove(Settings::autostartName());
    }

    // Runs after a failed test too, so an early return from a check cannot leave Russian texts,
    // the test sheet or the changed sleep setting to the next test.
    void cleanup()
    {
        Paths::setProgramDir(QString());
        qApp->setStyleSheet(QString());
        Settings::setStyleSheetBuilder(nullptr);
        KeepAwake::setPreventSleep(true);
        translator->setCurrentLanguage(QStringLiteral("en"));
    }

    void form()
    {
        Settings settings;
        auto *d = open(&settings);
        QCOMPARE(d->objectName(), QStringLiteral("modalOptions"));
        QCOMPARE(d->windowTitle(), QStringLiteral("Settings"));
        // The new program folder holds no size kept from an earlier dialog, so this is the
        // dialog's starting size.
        QCOMPARE(d->size(), QSize(600, 490));
        QCOMPARE(child<QLineEdit>(d, "editZidoVersions")->maxLength(), 128);
        QCOMPARE(child<QLineEdit>(d, "editZidoVersions")->placeholderText(),
                 QStringLiteral("6.1.0, 6.1.2, ..."));
        // The dialog is never shown here, so isVisible() would be false for all of its widgets.
        // isHidden() is true only for those hidden on their own account, which is the difference
        // being checked.
        QVERIFY(child<QLabel>(d, "labelRestart")->isHidden());
        QVERIFY(child<QWidget>(d, "widgetRestart")->isHidden());
        QVERIFY(child<QLabel>(d, "labelConnQuality")->isHidden());
        QVERIFY(!child<QLabel>(d, "labelZidoVersions")->isHidden());
        QCOMPARE(child<QToolButton>(d, "ctrl_Save")->shortcut(), QKeySequence(QKeySequence::Save));
        delete d;
    }

    // The entry is cut at commas, each part is trimmed and empty parts are dropped. "6.0.5,
    // 6.0.6,,6.1 " thus gives three versions, stored with bare commas but shown with a blank after
    // each. An entry of commas alone ends the same way as an empty one.
    void versionsAreCleanedOnSave_data()
    {
        QTest::addColumn<QString>("entered");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("versions");
        QTest::addColumn<QString>("shown");
        QTest::newRow("blanks and empty parts")
            << "6.0.5, 6.0.6,,6.1 "
            << "6.0.5,6.0.6,6.1" << QStringList{"6.0.5", "6.0.6", "6.1"} << "6.0.5, 6.0.6, 6.1";
        QTest::newRow("empty accepts every version") << ""
                                                     << "" << QStringList() << "";
        QTest::newRow("only commas") << ",,,"
                                     << "" << QStringList() << "";
    }

    void versionsAreCleanedOnSave()
    {
        QFETCH(QString, entered);
        QFETCH(QString, stored);
        QFETCH(QStringList, versions);
        QFETCH(QString, shown);
        Settings settings;
        // Starts with a version in the list, so that the rows ending in an empty list show the old
        // value being replaced and not just never set.
        settings.versions = QStringList{QStringLiteral("5.9")};
        auto *d = open(&settings);
        QCOMPARE(child<QLineEdit>(d, "editZidoVersions")->text(), QStringLiteral("5.9"));
        child<QLineEdit>(d, "editZidoVersions")->setText(entered);
        save(d);
        QCOMPARE(settings.versions, versions);
        QVERIFY(QFileInfo::exists(ini()));
        // The fetched variable of the same name hides the helper, hence the explicit this.
        QCOMPARE(this->stored(QStringLiteral("ZidoVer")).toString(), stored);
        auto *again = open(&settings);
        QCOMPARE(child<QLineEdit>(again, "editZidoVersions")->text(), shown);
        delete again;
    }

    void autostartFollowsTheStartPair_data()
    {
        QTest::addColumn<bool>("initially");
        QTest::newRow("on to off") << true;
        QTest::newRow("off to on") << false;
    }

    void autostartFollowsTheStartPair()
    {
        QFETCH(bool, initially);
        Settings settings;
        // Set in memory only. init() has removed the autostart entry, so it is absent before Save
        // even in the row that starts with the option on.
        settings.autostart = initially;
        auto *d = open(&settings);
        QCOMPARE(child<QPushButton>(d, "radio_StartWithWindows")->isChecked(), initially);
        QCOMPARE(child<QPushButton>(d, "radio_StartManually")->isChecked(), !initially);
        QPushButton *other = initially ? child<QPushButton>(d, "radio_StartManually")
                                       : child<QPushButton>(d, "radio_StartWithWindows");
        // Clicking the unchecked button has to flip both, since the two stand for one option.
        QTest::mouseClick(other, Qt::LeftButton);
        QCOMPARE(child<QPushButton>(d, "radio_StartWithWindows")->isChecked(), !initially);
        QCOMPARE(child<QPushButton>(d, "radio_StartManually")->isChecked(), initially);
        QCOMPARE(Autostart::contains(Settings::autostartName()), false); // only Save writes
        save(d);
        QCOMPARE(settings.autostart, !initially);
        QCOMPARE(Autostart::contains(Settings::autostartName()), !initially);
    }

    // A plain checkable button would be unchecked by a second click, leaving its pair with no
    // choice to save. The buttons in the loop are the ones checked under default settings, so each
    // click here lands on a button that is already on.
    void checkedButtonStaysChecked()
    {
        Settings settings;
        auto *d = open(&settings);
        for (QPushButton *b : {child<QPushButton>(d, "radio_StartManually"),
                               child<QPushButton>(d, "radio_PreventSleepYes")}) {
            QVERIFY(b->isChecked());
            QTest::mouseClick(b, Qt::LeftButton);
            QVERIFY(b->isChecked());
        }
        QVERIFY(!child<QPushButton>(d, "radio_StartWithWindows")->isChecked());
        QVERIFY(!child<QPushButton>(d, "radio_PreventSleepNo")->isChecked());
        delete d;
    }

    // Save without a change still writes the options and the autostart entry and re-applies
    // the style sheet; the hidden restart option is written back as it was.
    void saveWithoutChangeStillWrites()
    {
        // Set before the save, because that is when the sheet is built and applied again.
        Settings::setStyleSheetBuilder(testSheet);
        Settings settings;
        settings.autostart = true;
        settings.restart = true;
        settings.versions = QStringList{QStringLiteral("6.0.6")};
        auto *d = open(&settings);
        save(d);
        // Stored as a number, 1 for true. The widgets for it are hidden, so the value can only
        // have come through from the Settings object.
        QCOMPARE(stored(QStringLiteral("restart")).toInt(), 1);
        QCOMPARE(stored(QStringLiteral("ZidoVer")).toString(), QStringLiteral("6.0.6"));
        QVERIFY(stored(QStringLiteral("wait")).isValid());
        QVERIFY(stored(QStringLiteral("log")).isValid());
        QVERIFY(Autostart::contains(Settings::autostartName()));
        QCOMPARE(qApp->styleSheet(), QStringLiteral("QToolButton { margin: 1px; }"));
        QVERIFY(settings.restart);
    }

    // Not stored anywhere, but in force as soon as it is saved.
    void preventSleepTakesEffectOnSave()
    {
        Settings settings;
        KeepAwake::setPreventSleep(true);
        auto *d = open(&settings);
        QTest::mouseClick(child<QPushButton>(d, "radio_PreventSleepNo"), Qt::LeftButton);
        QVERIFY(KeepAwake::preventSleep()); // not before Save
        save(d);
        QVERIFY(!settings.preventSleep);
        QVERIFY(!KeepAwake::preventSleep());
        QSettings s(ini(), QSettings::IniFormat);
        // Goes through all keys instead of asking for one, so the option would be noticed under
        // any name containing "leep" in either letter case.
        for (const QString &key : s.allKeys())
            QVERIFY2(!key.contains(QLatin1String("leep"), Qt::CaseInsensitive), qPrintable(key));
        // With nothing in the file, the second dialog can only know the choice from the same
        // Settings object.
        auto *again = open(&settings);
        QVERIFY(child<QPushButton>(again, "radio_PreventSleepNo")->isChecked());
        delete again;
    }

    // Options the settings file cannot take are told over the dialog as not saved, naming what
    // refused (the file, or its folder) and why, the path whole on a line of its own; nothing
    // of them is in force (the versions the servers accept stay the file's) and the dialog stays
    // open with the entry, which a later Save writes.
    void optionsNotSavedAreNotInForce_data()
    {
        QTest::addColumn<QString>("refusing"); // "lock", "file" or "folder"
        QTest::addColumn<QString>("language");
        QTest::newRow("another program keeps it locked") << "lock"
                                                         << "en";
        QTest::newRow("the file refuses changes") << "file"
                                                  << "en";
        QTest::newRow("its folder refuses changes") << "folder"
                                                    << "en";
        // The Russian rows repeat two refusals in another language; the expected heading goes
        // through Translator::tr() when the test runs, so the table needs no translated text.
        QTest::newRow("the file refuses changes, in Russian") << "file"
                                                              << "ru";
        QTest::newRow("its folder refuses changes, in Russian") << "folder"
                                                                << "ru";
    }
    void optionsNotSavedAreNotInForce()
    {
        QFETCH(QString, refusing);
        QFETCH(QString, language);
        // Changed before the dialog is made, so that its texts and those of the box are in the
        // row's language.
        translator->setCurrentLanguage(language);
        {
            // The inner scope matters: the destructor of QSettings writes pending values out, so
            // 6.0.6 is in the file before anything locks it or makes it refuse changes.
            QSettings s(ini(), QSettings::IniFormat);
            s.setValue(QStringLiteral("ZidoVer"), QStringLiteral("6.0.6"));
        }
        Settings settings;
        settings.versions = QStringList{QStringLiteral("6.0.6")};
        settings.wait = 5;
        QPointer<modalOptions> d = open(&settings);
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d));
        child<QLineEdit>(d, "editZidoVersions")->setText(QStringLiteral("6.0.5"));
        // The lock and file rows both blame the ini file, and only the folder row names the
        // program folder. The same path is made to refuse and is expected in the box.
        const QString named = refusing == QLatin1String("folder") ? program->path() : ini();
        {
            PathBoxes boxes(QDir::toNativeSeparators(named));
            // Pointers, because a row needs just one of the two. Whichever is made is released at
            // the end of this block, and the later save() depends on that.
            std::unique_ptr<LockedSettings> held;
            std::unique_ptr<Unwritable> refused;
            if (refusing == QLatin1String("lock")) {
                held = std::make_unique<LockedSettings>(ini());
                // A lock that cannot be taken fails the test, whereas a refusal that does not hold
                // only skips it, since that depends on the user and the file system.
                QVERIFY(held->isLocked());
            } else {
                refused = std::make_unique<Unwritable>(named);
                if (!refused->held())
                    QSKIP("this user or file system cannot make it refuse changes");
            }
            // Clicked directly and not through save(), which would wait for the dialog to go away,
            // while here it has to survive the attempt.
            QTest::mouseClick(child<QToolButton>(d, "ctrl_Save"), Qt::LeftButton);
            QCOMPARE(boxes.shown.size(), 1);
            const PathBoxes::Shown &box = boxes.shown.first();
            const QString wrong =
                box.wrong(d.data(), Translator::tr(QStringLiteral("Settings were not saved.")));
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
            QVERIFY(!d.isNull() && d->isVisible()); // open, with the entry
            QCOMPARE(child<QLineEdit>(d, "editZidoVersions")->text(), QStringLiteral("6.0.5"));
            QCOMPARE(settings.versions, QStringList{QStringLiteral("6.0.6")});
            QCOMPARE(stored(QStringLiteral("ZidoVer")).toString(), QStringLiteral("6.0.6"));
        }
        // The refusal is over, and the same dialog still holds 6.0.5, so saving again without
        // another entry has to bring the file and the Settings object to that version.
        save(d);
        QCOMPARE(settings.versions, QStringList{QStringLiteral("6.0.5")});
        QCOMPARE(stored(QStringLiteral("ZidoVer")).toString(), QStringLiteral("6.0.5"));
    }

    // Changes one of each kind, a button pair and the text field, and expects Cancel to drop both:
    // the Settings object, the stored versions and the autostart entry stay untouched. Closing
    // still writes to the ini file, so its mere existence would prove nothing and the keys are
    // checked one by one.
    void cancelLeavesTheSettings()
    {
        Settings settings;
        settings.versions = QStringList{QStringLiteral("6.0.6")};
        QPointer<modalOptions> d = open(&settings);
        QTest::mouseClick(child<QPushButton>(d, "radio_StartWithWindows"), Qt::LeftButton);
        child<QLineEdit>(d, "editZidoVersions")->setText(QStringLiteral("7.0"));
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Cancel"), Qt::LeftButton);
        QTRY_VERIFY(d.isNull());
        QVERIFY(!settings.autostart);
        QCOMPARE(settings.versions, QStringList{QStringLiteral("6.0.6")});
        QVERIFY(!stored(QStringLiteral("ZidoVer")).isValid());
        QVERIFY(stored(QStringLiteral("Geometry/modalOptions")).isValid()); // the size is kept
        QVERIFY(!Autostart::contains(Settings::autostartName()));
    }
};

QTEST_MAIN(tst_ModalOptions)
#include "tst_modaloptions.moc"
