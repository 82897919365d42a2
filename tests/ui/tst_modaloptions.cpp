#include "core/paths.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/autostart.h"
#include "platform/keepawake.h"
#include "resources/resources.h"
#include "tests/support/dialogwidgets.h"
#include "tests/support/lockedsettings.h"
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
    QVariant stored(const QString &key) const
    {
        QSettings s(ini(), QSettings::IniFormat);
        return s.value(key);
    }
    // Opens the dialog over the test's main window; it deletes itself when closed.
    modalOptions *open(Settings *settings) { return new modalOptions(&main, settings); }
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
        Autostart::remove(Settings::autostartName());
    }

    void cleanup()
    {
        Paths::setProgramDir(QString());
        qApp->setStyleSheet(QString());
        Settings::setStyleSheetBuilder(nullptr);
        KeepAwake::setPreventSleep(true);
    }

    void form()
    {
        Settings settings;
        auto *d = open(&settings);
        QCOMPARE(d->objectName(), QStringLiteral("modalOptions"));
        QCOMPARE(d->windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(d->size(), QSize(600, 490));
        QCOMPARE(child<QLineEdit>(d, "editZidoVersions")->maxLength(), 128);
        QCOMPARE(child<QLineEdit>(d, "editZidoVersions")->placeholderText(),
                 QStringLiteral("6.1.0, 6.1.2, ..."));
        QVERIFY(child<QLabel>(d, "labelRestart")->isHidden());
        QVERIFY(child<QWidget>(d, "widgetRestart")->isHidden());
        QVERIFY(child<QLabel>(d, "labelConnQuality")->isHidden());
        QVERIFY(!child<QLabel>(d, "labelZidoVersions")->isHidden());
        QCOMPARE(child<QToolButton>(d, "ctrl_Save")->shortcut(), QKeySequence(QKeySequence::Save));
        delete d;
    }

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
        settings.versions = QStringList{QStringLiteral("5.9")};
        auto *d = open(&settings);
        QCOMPARE(child<QLineEdit>(d, "editZidoVersions")->text(), QStringLiteral("5.9"));
        child<QLineEdit>(d, "editZidoVersions")->setText(entered);
        save(d);
        QCOMPARE(settings.versions, versions);
        QVERIFY(QFileInfo::exists(ini()));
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
        settings.autostart = initially;
        auto *d = open(&settings);
        QCOMPARE(child<QPushButton>(d, "radio_StartWithWindows")->isChecked(), initially);
        QCOMPARE(child<QPushButton>(d, "radio_StartManually")->isChecked(), !initially);
        QPushButton *other = initially ? child<QPushButton>(d, "radio_StartManually")
                                       : child<QPushButton>(d, "radio_StartWithWindows");
        QTest::mouseClick(other, Qt::LeftButton);
        QCOMPARE(child<QPushButton>(d, "radio_StartWithWindows")->isChecked(), !initially);
        QCOMPARE(child<QPushButton>(d, "radio_StartManually")->isChecked(), initially);
        QCOMPARE(Autostart::contains(Settings::autostartName()), false); // only Save writes
        save(d);
        QCOMPARE(settings.autostart, !initially);
        QCOMPARE(Autostart::contains(Settings::autostartName()), !initially);
    }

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
        Settings::setStyleSheetBuilder(testSheet);
        Settings settings;
        settings.autostart = true;
        settings.restart = true;
        settings.versions = QStringList{QStringLiteral("6.0.6")};
        auto *d = open(&settings);
        save(d);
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
        for (const QString &key : s.allKeys())
            QVERIFY2(!key.contains(QLatin1String("leep"), Qt::CaseInsensitive), qPrintable(key));
        auto *again = open(&settings);
        QVERIFY(child<QPushButton>(again, "radio_PreventSleepNo")->isChecked());
        delete again;
    }

    // Options the settings file cannot take (another program keeps it locked) are told as not
    // saved, naming the file and why; they hold for this run.
    void optionsNotSavedAreTold()
    {
        Settings settings;
        settings.wait = 5;
        modalOptions *d = open(&settings);
        d->show();
        child<QLineEdit>(d, "editZidoVersions")->setText(QStringLiteral("6.1"));
        {
            LockedSettings held(ini());
            QVERIFY(held.isLocked());
            save(d);
            QCOMPARE(held.told.size(), 1);
            QVERIFY2(held.told.first().startsWith(
                         QStringLiteral("Error|Settings were not saved: The settings file %1 "
                                        "stays locked by another program")
                             .arg(QDir::toNativeSeparators(ini()))),
                     qPrintable(held.told.first()));
        }
        QCOMPARE(settings.versions, QStringList{QStringLiteral("6.1")});
        QVERIFY(!stored(QStringLiteral("ZidoVer")).isValid());
    }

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
