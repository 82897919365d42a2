/*
 * Lists the file storages of the settings by name and keeps table, local list and settings in
 * step. The add and edit commands open modalFileStorage and receive its result in saveStorage; the
 * context menu leads to deleteStorage. Whatever the change, the list is written, the settings are
 * reloaded and the table is rebuilt from them, so a failed write makes the attempted change
 * disappear from view.
 */
#include "ui/modalstoragemanager.h"

#include "ui_modalstoragemanager.h"

#include "core/settings.h"
#include "ui/listdialogparts.h"
#include "ui/mainwindow.h"
#include "ui/modalfilestorage.h"
#include "ui/unsavedsettings.h"

#include <QMenu>

modalStorageManager::modalStorageManager(QWidget *mainWindow, Settings *windowSettings)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalStorageManager)
    , settings(windowSettings)
{
    // The caller may pass its own Settings; otherwise the parent must be a MainWindow, and its
    // settings are used directly. The dialog does not own the object.
    if (!settings) {
        auto *window = qobject_cast<MainWindow *>(mainWindow);
        Q_ASSERT(window);
        settings = &window->settings;
    }
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetFit);

    ListDialogParts::translateChrome(this, ui->tabWidget, ui->tbl_Storage, 1, ui->btn_Add,
                                     ui->btn_Edit, ui->ctrl_Close);

    menu = ListDialogParts::deleteMenu(this);
    connect(menu->actions().first(), &QAction::triggered, this,
            &modalStorageManager::deleteStorage);

    fillTable();
    connect(ui->tbl_Storage, &QTableWidget::itemSelectionChanged, this,
            &modalStorageManager::storageSelectionChanged);
    connect(ui->tbl_Storage, &QTableWidget::customContextMenuRequested, this,
            &modalStorageManager::storageContextMenu);
    connect(ui->tbl_Storage, &QTableWidget::itemDoubleClicked, this,
            &modalStorageManager::editStorage);
    connect(ui->btn_Add, &QToolButton::clicked, this, &modalStorageManager::addStorage);
    connect(ui->btn_Edit, &QToolButton::clicked, this, &modalStorageManager::editStorage);
    // Closing has nothing to save or undo, as each change was written when it was made.
    connect(ui->ctrl_Close, &QToolButton::clicked, this, &QDialog::reject);
}

modalStorageManager::~modalStorageManager()
{
    delete ui;
}

void modalStorageManager::fillTable()
{
    // Local changes not yet passed through saveStorages are lost here. Rows are created in list
    // order, which lets the selected row index `storages` elsewhere.
    storages = settings->storages;
    QTableWidget *t = ui->tbl_Storage;
    ListDialogParts::beginTable(t, 1, storages.size());
    for (int i = 0; i < storages.size(); ++i)
        t->setItem(i, 0, new QTableWidgetItem(storages.at(i).name));
    ListDialogParts::endTable(t, 1);
}

// Writes the local list but reloads only the settings object. Callers run fillTable next to bring
// `storages` and the table in line with what was read back.
void modalStorageManager::saveStorages()
{
    // Read back whatever happened: a list that was not saved is shown as the file keeps it.
    SettingsFailure why;
    if (!Settings::setValue(QStringLiteral("SF"), Settings::encodeStorages(storages), &why))
        UnsavedSettings::tell(why, this);
    settings->loadStorages();
}

int modalStorageManager::selectedRow() const
{
    return ListDialogParts::selectedRow(ui->tbl_Storage);
}

QStringList modalStorageManager::storageNames() const
{
    QStringList names;
    for (const fileStorage &s : storages)
        names << s.name;
    return names;
}

void modalStorageManager::storageSelectionChanged()
{
    ui->btn_Edit->setEnabled(!ui->tbl_Storage->selectedItems().isEmpty());
}

void modalStorageManager::storageContextMenu(QPoint pos)
{
    // Only a click on an item opens the menu. popup returns at once; the deletion runs later, when
    // the action is triggered, and uses the selection of that moment.
    if (ui->tbl_Storage->itemAt(pos))
        menu->popup(ui->tbl_Storage->viewport()->mapToGlobal(pos));
}

void modalStorageManager::addStorage()
{
    // The names let the editor mark one that is already taken. The signal is connected before the
    // dialog runs, since SaveStorage is emitted while it is closing.
    auto *d = new modalFileStorage(mainWindow(), storageNames());
    connect(d, &modalFileStorage::SaveStorage, this, &modalStorageManager::saveStorage);
    d->execStyled();
}

void modalStorageManager::editStorage()
{
    const int row = selectedRow();
    if (row < 0 || row >= storages.size())
        return;
    // Taken by value, because saveStorage ends in a refill that replaces the whole list.
    const fileStorage copy = storages.at(row);
    auto *d = new modalFileStorage(mainWindow(), storageNames());
    connect(d, &modalFileStorage::SaveStorage, this, &modalStorageManager::saveStorage);
    // Switches the editor to edit mode, so that SaveStorage returns with `edit` true and
    // saveStorage replaces the entry instead of appending one.
    d->setStorage(copy);
    d->execStyled();
}

void modalStorageManager::deleteStorage()
{
    const int row = selectedRow();
    // The row is tested first, so the question is not asked when nothing is selected.
    if (row < 0 || !ListDialogParts::confirmDelete(this, QStringLiteral("Delete storage?")))
        return;
    if (row < storages.size())
        storages.removeAt(row);
    saveStorages();
    fillTable();
}

void modalStorageManager::saveStorage(fileStorage storage, bool edit)
{
    if (edit) {
        // The row is looked up again rather than remembered from editStorage, so the selection
        // must still be on the edited storage. Without a valid row nothing is changed or written.
        const int row = selectedRow();
        if (row < 0 || row >= storages.size())
            return;
        storages[row] = storage;
    } else {
        storages.append(storage);
    }
    saveStorages();
    fillTable();
}
