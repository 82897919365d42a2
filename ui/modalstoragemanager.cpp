#include "ui/modalstoragemanager.h"

#include "ui_modalstoragemanager.h"

#include "core/settings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "ui/dialogicons.h"
#include "ui/mainwindow.h"
#include "ui/modalfilestorage.h"
#include "ui/msgbox.h"
#include "ui/widgethelpers.h"

#include <QHeaderView>
#include <QMenu>

namespace {
QString ztr(const QString &text)
{
    return Translator::tr(text);
}
} // namespace

modalStorageManager::modalStorageManager(QWidget *mainWindow, Settings *windowSettings)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalStorageManager)
    , settings(windowSettings)
{
    if (!settings) {
        auto *window = qobject_cast<MainWindow *>(mainWindow);
        Q_ASSERT(window);
        settings = &window->settings;
    }
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetFit);

    setWindowTitle(ztr(windowTitle()));
    ui->tabWidget->setTabText(0, ztr(ui->tabWidget->tabText(0)));
    for (QToolButton *b : {ui->btn_Add, ui->btn_Edit, ui->ctrl_Close})
        b->setText(ztr(b->text()));
    ui->tbl_Storage->horizontalHeaderItem(0)->setText(
        ztr(ui->tbl_Storage->horizontalHeaderItem(0)->text()));
    setButtonIcon(ui->btn_Add, QStringLiteral(":/img/img/add.png"));
    setButtonIcon(ui->btn_Edit, QStringLiteral(":/img/img/edit.png"));
    setButtonIcon(ui->ctrl_Close, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({ui->btn_Add, ui->btn_Edit}, true);
    WidgetHelpers::applyToolButtonStyle({ui->ctrl_Close}, true);

    menu = new QMenu(this);
    QAction *del = menu->addAction(QIcon(QStringLiteral(":/tool/img/tool/cancel.png")),
                                   ztr(QStringLiteral("Delete")));
    connect(del, &QAction::triggered, this, &modalStorageManager::deleteStorage);

    fillTable();
    ui->btn_Edit->setEnabled(true);
    connect(ui->tbl_Storage, &QTableWidget::itemSelectionChanged, this,
            &modalStorageManager::storageSelectionChanged);
    connect(ui->tbl_Storage, &QTableWidget::customContextMenuRequested, this,
            &modalStorageManager::storageContextMenu);
    connect(ui->tbl_Storage, &QTableWidget::itemDoubleClicked, this,
            &modalStorageManager::editStorage);
    connect(ui->btn_Add, &QToolButton::clicked, this, &modalStorageManager::addStorage);
    connect(ui->btn_Edit, &QToolButton::clicked, this, &modalStorageManager::editStorage);
    connect(ui->ctrl_Close, &QToolButton::clicked, this, &QDialog::reject);
}

modalStorageManager::~modalStorageManager()
{
    delete ui;
}

void modalStorageManager::fillTable()
{
    storages = settings->storages;
    QTableWidget *t = ui->tbl_Storage;
    const usefulFunctions *uf = usefulFunctions::instance();
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    t->verticalHeader()->setMinimumSectionSize(1);
    t->verticalHeader()->setDefaultSectionSize(uf && uf->rowHeight > 0 ? uf->rowHeight : 24);
    t->setColumnCount(1);
    t->clearContents();
    t->setRowCount(storages.size());
    for (int i = 0; i < storages.size(); ++i)
        t->setItem(i, 0, new QTableWidgetItem(storages.at(i).name));
    if (!storages.isEmpty())
        t->selectRow(0);
    t->resizeRowsToContents();
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    t->setColumnCount(2);
    t->setHorizontalHeaderItem(1, new QTableWidgetItem(QString()));
    t->setColumnWidth(1, 1);
}

void modalStorageManager::saveStorages()
{
    Settings::setValue(QStringLiteral("SF"), Settings::encodeStorages(storages));
    settings->loadStorages();
}

int modalStorageManager::selectedRow() const
{
    const QList<QTableWidgetItem *> selected = ui->tbl_Storage->selectedItems();
    return selected.isEmpty() ? -1 : selected.first()->row();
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
    if (ui->tbl_Storage->itemAt(pos))
        menu->popup(ui->tbl_Storage->viewport()->mapToGlobal(pos));
}

void modalStorageManager::addStorage()
{
    auto *d = new modalFileStorage(mainWindow(), storageNames());
    connect(d, &modalFileStorage::SaveStorage, this, &modalStorageManager::saveStorage);
    d->execStyled();
}

void modalStorageManager::editStorage()
{
    const int row = selectedRow();
    if (row < 0 || row >= storages.size())
        return;
    const fileStorage copy = storages.at(row);
    auto *d = new modalFileStorage(mainWindow(), storageNames());
    connect(d, &modalFileStorage::SaveStorage, this, &modalStorageManager::saveStorage);
    d->setStorage(copy);
    d->execStyled();
}

void modalStorageManager::deleteStorage()
{
    if (ui->tbl_Storage->selectedItems().isEmpty())
        return;
    const auto answer = MsgBox::question(
        ztr(QStringLiteral("Confirmation")), ztr(QStringLiteral("Delete storage?")),
        ztr(QStringLiteral("Delete")), ztr(QStringLiteral("Cancel")), false, this);
    if (answer != QMessageBox::Yes)
        return;
    const int row = selectedRow();
    if (row >= 0 && row < storages.size())
        storages.removeAt(row);
    saveStorages();
    fillTable();
}

void modalStorageManager::saveStorage(fileStorage storage, bool edit)
{
    if (edit) {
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
