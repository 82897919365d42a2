/*
 * Collects the data of one file storage and hands it out as a fileStorage through SaveStorage;
 * writing it to the settings is left to the receiver. Typing runs small slots that mark blank
 * fields and enable the folder chooser once login and password are filled in. The chooser returns
 * its folder through yandexSetDir. For an existing storage setStorage has to be called after
 * construction and before the dialog is shown. The marks are only hints: saveAndExit does its own
 * tests.
 */
#include "ui/modalfilestorage.h"

#include "ui_modalfilestorage.h"

#include "core/translator.h"
#include "ui/dialogicons.h"
#include "ui/mainwindow.h"
#include "ui/modalyandexdirslist.h"
#include "ui/widgethelpers.h"

#include <QKeySequence>

namespace {
QString ztr(const QString &text)
{
    return Translator::tr(text);
}

// Serves both as the item data of the kind box and as the stored fileStorage::type. With another
// value, findData in setStorage would no longer match storages already saved as 2.
const int kindYandex = 2;
} // namespace

modalFileStorage::modalFileStorage(QWidget *mainWindow, const QStringList &existingNames)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalFileStorage)
    , names(existingNames)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetFit);

    setWindowTitle(ztr(windowTitle()));
    ui->tabWidget->setTabText(0, ztr(ui->tabWidget->tabText(0)));
    // The fields of the storage's page (a grid of its own) start where the name's field starts:
    // every label is as wide as the widest, in every language.
    const QList<QLabel *> labels = findChildren<QLabel *>();
    // Two passes are needed, because the widest label is known only after all texts are
    // translated. With hints of 60, 95 and 80 pixels every label gets a minimum width of 95.
    int labelWidth = 0;
    for (QLabel *label : labels) {
        label->setText(ztr(label->text()));
        labelWidth = qMax(labelWidth, label->sizeHint().width());
    }
    for (QLabel *label : labels)
        label->setMinimumWidth(labelWidth);
    ui->ctrl_Save->setText(ztr(ui->ctrl_Save->text()));
    ui->ctrl_Cancel->setText(ztr(ui->ctrl_Cancel->text()));
    setButtonIcon(ui->ctrl_Save, QStringLiteral(":/ctrl/img/ctrl/ok.png"));
    setButtonIcon(ui->ctrl_Cancel, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({ui->ctrl_Save, ui->ctrl_Cancel}, true);
    // Has to follow the setText calls above: setting a button's text replaces its shortcut with
    // the mnemonic of the new text.
    ui->ctrl_Save->setShortcut(QKeySequence::Save);

    ui->boxStorage->addItem(QIcon(QStringLiteral(":/img/img/storage/yandexDisk.png")),
                            ztr(QStringLiteral("Yandex.Disk (Basic)")), kindYandex);
    // Adding the first item already made it current, but storageChanged is not connected yet, so
    // the page is chosen here by hand.
    ui->stackedWidget->setCurrentWidget(ui->pageYandex);

    // textEdited fires only for the user's typing, so the values that setStorage fills in do not
    // run these slots. The folder uses textChanged instead, because yandexSetDir sets it from code
    // and its red mark must still be updated.
    connect(ui->edit_Name, &QLineEdit::textEdited, this, &modalFileStorage::nameEdited);
    connect(ui->boxStorage, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &modalFileStorage::storageChanged);
    connect(ui->editYandex_Login, &QLineEdit::textEdited, this,
            &modalFileStorage::yandexLoginEdited);
    connect(ui->editYandex_Pass, &QLineEdit::textEdited, this, &modalFileStorage::yandexPassEdited);
    connect(ui->editYandex_Dir, &QLineEdit::textChanged, this, &modalFileStorage::yandexDirChanged);
    connect(ui->goto_Tree, &QPushButton::clicked, this, &modalFileStorage::yandexChooseTreeClicked);
    connect(ui->ctrl_Save, &QToolButton::clicked, this, &modalFileStorage::saveAndExit);
    connect(ui->ctrl_Cancel, &QToolButton::clicked, this, &QDialog::reject);
}

modalFileStorage::~modalFileStorage()
{
    delete ui;
}

void modalFileStorage::storageChanged(int idx)
{
    // An index without data, such as -1 for no selection, converts to 0 and leaves the page as it
    // is.
    if (ui->boxStorage->itemData(idx).toInt() == kindYandex)
        ui->stackedWidget->setCurrentWidget(ui->pageYandex);
}

void modalFileStorage::nameEdited(QString name)
{
    // The comparison is exact and case-sensitive: with "Work" in the list, "Work" is marked and
    // "work" is not.
    WidgetHelpers::markInvalid(ui->edit_Name, name.trimmed().isEmpty() || names.contains(name));
}

void modalFileStorage::updateTreeButton()
{
    // Tests the same trimmed values that yandexChooseTreeClicked passes on, so the chooser is not
    // opened from this button with a blank login or password.
    ui->goto_Tree->setEnabled(!ui->editYandex_Login->text().trimmed().isEmpty() &&
                              !ui->editYandex_Pass->text().trimmed().isEmpty());
}

void modalFileStorage::yandexLoginEdited(QString text)
{
    WidgetHelpers::markInvalid(ui->editYandex_Login, text.trimmed().isEmpty());
    updateTreeButton();
}

void modalFileStorage::yandexPassEdited(QString text)
{
    WidgetHelpers::markInvalid(ui->editYandex_Pass, text.trimmed().isEmpty());
    updateTreeButton();
}

void modalFileStorage::yandexDirChanged(QString path)
{
    WidgetHelpers::markInvalid(ui->editYandex_Dir, path.trimmed().isEmpty());
}

void modalFileStorage::yandexSetDir(QString path)
{
    ui->editYandex_Dir->setText(path);
    // setText leaves the cursor at the end, which would show only the tail of a long path; moving
    // it to 0 shows the beginning.
    ui->editYandex_Dir->setCursorPosition(0);
}

void modalFileStorage::yandexChooseTreeClicked()
{
    // The account is trimmed just as saveAndExit trims it, so the folder is chosen with the login
    // and password that will be stored.
    auto *chooser = new modalYandexDirsList(mainWindow(), ui->editYandex_Login->text().trimmed(),
                                            ui->editYandex_Pass->text().trimmed());
    connect(chooser, &modalYandexDirsList::SelectDir, this, &modalFileStorage::yandexSetDir);
    chooser->execStyled();
}

void modalFileStorage::setStorage(const fileStorage &storage)
{
    edit = true;
    ui->edit_Name->setText(storage.name);
    ui->edit_Name->setEnabled(false);
    const int idx = ui->boxStorage->findData(storage.type);
    // An unknown type gives -1 and leaves the box on its present entry.
    if (idx >= 0)
        ui->boxStorage->setCurrentIndex(idx);
    if (storage.type == kindYandex) {
        ui->editYandex_Login->setText(storage.login);
        ui->editYandex_Pass->setText(storage.password);
        ui->editYandex_Dir->setText(storage.dir);
        // Setting the folder from code may have run yandexDirChanged and marked the field; an
        // existing storage opens without that mark.
        WidgetHelpers::markInvalid(ui->editYandex_Dir, false);
        // Login and password were set from code, which does not emit textEdited, so the button's
        // state has to be updated explicitly.
        updateTreeButton();
    }
    // The constructor received the names of all storages, this one included.
    names.removeAll(storage.name);
}

void modalFileStorage::saveAndExit()
{
    if (ui->boxStorage->currentData().toInt() != kindYandex)
        return;
    const QString name = ui->edit_Name->text().trimmed();
    const QString login = ui->editYandex_Login->text().trimmed();
    const QString password = ui->editYandex_Pass->text().trimmed();
    const QList<QPair<QLineEdit *, QString>> required{
        {ui->edit_Name, name}, {ui->editYandex_Login, login}, {ui->editYandex_Pass, password}};
    // Stops at the first blank field in the order name, login, password. With a name but no login,
    // only the login is marked and the password is not looked at.
    for (const auto &field : required) {
        if (field.second.isEmpty()) {
            WidgetHelpers::markInvalid(field.first, true);
            return;
        }
    }
    // Unlike the three fields above, the folder is stored exactly as the field holds it.
    const QString dir = ui->editYandex_Dir->text();
    if (dir.isEmpty()) {
        WidgetHelpers::markInvalid(ui->editYandex_Dir, true);
        return;
    }
    // Closing first means that a message the receiver shows about a failed save does not compete
    // with this dialog. Qt defers the deletion of a closed dialog, so members can still be used
    // for the signal.
    accept();
    fileStorage st;
    st.name = name;
    st.type = kindYandex;
    st.login = login;
    st.password = password;
    st.dir = dir;
    st.ftpHost = QString();
    st.ftpPort = 0;
    emit SaveStorage(st, edit);
}
