/*
 * Fills the controls from a private copy of the settings, lets the radio buttons change that copy,
 * and puts it in force only after it has been saved. Each pair of buttons shares one slot that
 * writes one field, while the version list is read from its field only on Save. The order inside
 * saveAndExit matters: compare, save, assign, then let the rest of the program act on the assigned
 * values.
 */
#include "ui/modaloptions.h"

#include "ui_modaloptions.h"

#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "ui/dialogicons.h"
#include "ui/mainwindow.h"
#include "ui/slider.h"
#include "ui/unsavedsettings.h"
#include "ui/widgethelpers.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeySequence>

namespace {
QString ztr(const QString &text)
{
    return Translator::tr(text);
}

// The present text is itself the translation key, so each widget should pass through here once,
// while it still has the form's text. Widgets that are neither labels nor buttons are left alone.
void translateText(QWidget *w)
{
    if (auto *label = qobject_cast<QLabel *>(w))
        label->setText(ztr(label->text()));
    else if (auto *button = qobject_cast<QAbstractButton *>(w))
        button->setText(ztr(button->text()));
}
} // namespace

modalOptions::modalOptions(QWidget *mainWindow, Settings *programSettings)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalOptions)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetMainWindow);

    if (const usefulFunctions *uf = usefulFunctions::instance())
        ui->tabWidget->setIconSize(uf->iconSize);
    ui->labelRestart->hide();
    ui->widgetRestart->hide();

    auto *slider = new Slider(ui->widgetHb);
    slider->setRange(1, 6);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::TicksBothSides);
    // The cast is unchecked, so the form must give widgetHb a QHBoxLayout. The stretch of 1 lets
    // the slider take the spare width.
    static_cast<QHBoxLayout *>(ui->widgetHb->layout())->addWidget(slider, 1);

    program = programSettings;
    // The settings pointer must not be null and must outlive the dialog: it is read here and
    // written again on Save.
    working = *programSettings;

    // Both buttons of a pair are set explicitly. The slots listen to clicked, which setChecked
    // does not emit, so filling the controls does not write back to the copy.
    ui->radio_StartWithWindows->setChecked(working.autostart);
    ui->radio_StartManually->setChecked(!working.autostart);
    ui->radio_RestartMidnight->setChecked(working.restart);
    ui->radio_RestartNo->setChecked(!working.restart);
    // The pair shows the choice in force: it takes effect on Save and is not stored, so it is
    // "yes" at every start of the program.
    ui->radio_PreventSleepNo->setChecked(!working.preventSleep);
    ui->radio_PreventSleepYes->setChecked(working.preventSleep);
    ui->editZidoVersions->setText(versionsText(working.versions));

    setWindowTitle(ztr(windowTitle()));
    const int tab = ui->tabWidget->indexOf(ui->tab_General);
    ui->tabWidget->setTabText(tab, ztr(ui->tabWidget->tabText(tab)));
    for (QWidget *w :
         {static_cast<QWidget *>(ui->labelAutorun), static_cast<QWidget *>(ui->radio_StartManually),
          static_cast<QWidget *>(ui->radio_StartWithWindows),
          static_cast<QWidget *>(ui->label_PreventSleep),
          static_cast<QWidget *>(ui->radio_PreventSleepYes),
          static_cast<QWidget *>(ui->radio_PreventSleepNo),
          static_cast<QWidget *>(ui->labelZidoVersions), static_cast<QWidget *>(ui->labelRestart),
          static_cast<QWidget *>(ui->radio_RestartNo),
          static_cast<QWidget *>(ui->radio_RestartMidnight), static_cast<QWidget *>(ui->ctrl_Save),
          static_cast<QWidget *>(ui->ctrl_Cancel)})
        translateText(w);
    // Replaces the form's fixed wording with that of the running system. It has to come after the
    // loop, which would otherwise take this translated text as a key.
    ui->radio_StartWithWindows->setText(ztr(autostartText()));
    ui->labelConnQuality->hide();
    ui->widgetHb->hide();

    setButtonIcon(ui->ctrl_Save, QStringLiteral(":/ctrl/img/ctrl/ok.png"));
    setButtonIcon(ui->ctrl_Cancel, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({ui->ctrl_Save, ui->ctrl_Cancel}, true);

    connect(ui->radio_StartManually, SIGNAL(clicked()), this, SLOT(startWayChanged()));
    connect(ui->radio_StartWithWindows, SIGNAL(clicked()), this, SLOT(startWayChanged()));
    connect(ui->radio_PreventSleepYes, SIGNAL(clicked()), this, SLOT(preventSleep()));
    connect(ui->radio_PreventSleepNo, SIGNAL(clicked()), this, SLOT(preventSleep()));
    connect(ui->radio_RestartNo, SIGNAL(clicked()), this, SLOT(restartChanged()));
    connect(ui->radio_RestartMidnight, SIGNAL(clicked()), this, SLOT(restartChanged()));
    // Setting a button's text resets its shortcut, so this stays after the translation loop.
    ui->ctrl_Save->setShortcut(QKeySequence::Save);
    connect(ui->ctrl_Save, SIGNAL(clicked()), this, SLOT(saveAndExit()));
    connect(ui->ctrl_Cancel, SIGNAL(clicked()), this, SLOT(reject()));
}

modalOptions::~modalOptions()
{
    delete ui;
}

QString modalOptions::autostartText()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("with Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("with macOS");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("with Linux");
#else
    return QStringLiteral("with the system");
#endif
}

QStringList modalOptions::parseVersions(const QString &text)
{
    return text.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString modalOptions::versionsText(const QStringList &versions)
{
    return versions.join(QStringLiteral(", "));
}

void modalOptions::startWayChanged()
{
    // Both buttons of the pair lead here, and reading one of them is enough, since they exclude
    // each other. A click on the button already chosen writes the same value again. preventSleep
    // and restartChanged work the same way.
    working.autostart = ui->radio_StartWithWindows->isChecked();
}

void modalOptions::preventSleep()
{
    working.preventSleep = ui->radio_PreventSleepYes->isChecked();
}

void modalOptions::restartChanged()
{
    working.restart = ui->radio_RestartMidnight->isChecked();
}

void modalOptions::saveAndExit()
{
    working.versions = parseVersions(ui->editZidoVersions->text());
    // Has to be worked out before the copy is assigned below; afterwards both lists would be equal
    // and the servers would not be told.
    const bool versionsChanged = working.versions != program->versions;

    // Nothing is in force before it is saved: options the file does not take leave the program
    // settings, the servers and the keep-awake choice as they were, and the dialog open with
    // the user's entries, to be saved again or cancelled.
    SettingsFailure failure;
    SettingsFailure autostartFailure;
    if (!working.saveOptions(&failure, &autostartFailure)) {
        UnsavedSettings::tell(failure, this);
        return;
    }
    *program = working;
    // Empty text means the autostart entry gave no trouble. A failure here does not stop the save,
    // because the file has already taken the options; the user is told and the remaining steps
    // still run.
    if (!autostartFailure.text.isEmpty())
        UnsavedSettings::tell(autostartFailure, this);
    KeepAwake::setPreventSleep(program->preventSleep);

    // Comes after the assignment, so the program settings already hold the new list when the main
    // window is asked to pass it on. With a parent that is not a MainWindow this step is skipped.
    if (versionsChanged) {
        if (auto *window = qobject_cast<MainWindow *>(mainWindow()))
            window->pushClientVersions();
    }
    accept();

    // Runs once the dialog is closed; `program` can still be read because Qt defers the deletion.
    // An empty sheet leaves the present look in place.
    const QString sheet = program->styleSheet();
    if (!sheet.isEmpty())
        qApp->setStyleSheet(sheet);
}
