/*
 * Shows the settings' e-mail accounts in a table and carries each change through one cycle: alter
 * the local list, write it out, reload the settings, refill the table from them. Adding and
 * editing open modalEmailAcc, whose SaveEmail signal comes back to saveAccount; deleting starts
 * from the context menu. The selected row serves as the index into the list, so table rows and
 * list entries must stay in the same order.
 */
#include "ui/modalemailaccounts.h"

#include "ui_modalemailaccounts.h"

#include "core/settings.h"
#include "core/translator.h"
#include "ui/listdialogparts.h"
#include "ui/mainwindow.h"
#include "ui/modalemailacc.h"
#include "ui/unsavedsettings.h"

#include <QHeaderView>
#include <QMenu>

namespace {
QString ztr(const QString &text)
{
    return Translator::tr(text);
}
} // namespace

modalEmailAccounts::modalEmailAccounts(QWidget *mainWindow, Settings *windowSettings)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalEmailAccounts)
    , settings(windowSettings)
{
    // Without a Settings object from the caller the parent must be a MainWindow, whose own
    // settings are then changed in place. The pointer is borrowed and has to be set before
    // fillTable reads it.
    if (!settings) {
        auto *window = qobject_cast<MainWindow *>(mainWindow);
        Q_ASSERT(window);
        settings = &window->settings;
    }
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetFit);

    ListDialogParts::translateChrome(this, ui->tabWidget, ui->tbl_Accounts, columns, ui->btn_Add,
                                     ui->btn_Edit, ui->ctrl_Close);
    // Matches the right-aligned port cells that fillTable creates. The form must give column 2 a
    // heading, since Qt returns null for a header that has no item.
    ui->tbl_Accounts->horizontalHeaderItem(2)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);

    menu = ListDialogParts::deleteMenu(this);
    connect(menu->actions().first(), &QAction::triggered, this, &modalEmailAccounts::deleteAccount);

    // The first fill comes before the connections, so it does not run accountSelectionChanged;
    // later refills can.
    fillTable();
    connect(ui->tbl_Accounts, &QTableWidget::itemSelectionChanged, this,
            &modalEmailAccounts::accountSelectionChanged);
    connect(ui->tbl_Accounts, &QTableWidget::customContextMenuRequested, this,
            &modalEmailAccounts::accountContextMenu);
    connect(ui->tbl_Accounts, &QTableWidget::itemDoubleClicked, this,
            &modalEmailAccounts::editAccount);
    connect(ui->btn_Add, &QToolButton::clicked, this, &modalEmailAccounts::addAccount);
    connect(ui->btn_Edit, &QToolButton::clicked, this, &modalEmailAccounts::editAccount);
    connect(ui->ctrl_Close, &QToolButton::clicked, this, &QDialog::reject);
}

modalEmailAccounts::~modalEmailAccounts()
{
    delete ui;
}

QString modalEmailAccounts::encryptionName(int code)
{
    if (code == 1)
        return QStringLiteral("SSL");
    if (code == 2)
        return QStringLiteral("TLS");
    return ztr(QStringLiteral("No"));
}

// Discards whatever the local list held and copies it again from the settings. Row i then shows
// accounts.at(i), which editAccount, deleteAccount and saveAccount depend on. The table takes
// ownership of the items.
void modalEmailAccounts::fillTable()
{
    accounts = settings->emailAccounts;
    QTableWidget *t = ui->tbl_Accounts;
    ListDialogParts::beginTable(t, columns, accounts.size());
    for (int i = 0; i < accounts.size(); ++i) {
        const emailAccount &a = accounts.at(i);
        t->setItem(i, 0, new QTableWidgetItem(a.email));
        t->setItem(i, 1, new QTableWidgetItem(encryptionName(a.enc)));
        auto *port = new QTableWidgetItem(QString::number(a.port));
        port->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        t->setItem(i, 2, port);
    }
    ListDialogParts::endTable(t, columns);
}

// Follow this with fillTable: the reload refreshes only the settings object, while `accounts`
// still holds the attempted change, even if writing it failed.
void modalEmailAccounts::saveAccounts()
{
    // Read back whatever happened: a list that was not saved is shown as the file keeps it.
    SettingsFailure why;
    if (!Settings::setValue(QStringLiteral("EA"), Settings::encodeEmailAccounts(accounts), &why))
        UnsavedSettings::tell(why, this);
    settings->loadEmailAccounts();
}

int modalEmailAccounts::selectedRow() const
{
    return ListDialogParts::selectedRow(ui->tbl_Accounts);
}

QStringList modalEmailAccounts::accountEmails() const
{
    QStringList names;
    for (const emailAccount &s : accounts)
        names << s.email;
    return names;
}

void modalEmailAccounts::accountSelectionChanged()
{
    ui->btn_Edit->setEnabled(!ui->tbl_Accounts->selectedItems().isEmpty());
}

void modalEmailAccounts::accountContextMenu(QPoint pos)
{
    // The position is relative to the viewport, not to the whole table with its header, so it is
    // mapped through the viewport. Empty space has no item and gets no menu. The position is not
    // kept: deleteAccount works on the selected row.
    if (ui->tbl_Accounts->itemAt(pos))
        menu->popup(ui->tbl_Accounts->viewport()->mapToGlobal(pos));
}

void modalEmailAccounts::addAccount()
{
    auto *d = new modalEmailAcc(mainWindow(), accountEmails());
    connect(d, &modalEmailAcc::SaveEmail, this, &modalEmailAccounts::saveAccount);
    d->execStyled();
}

void modalEmailAccounts::editAccount()
{
    const int row = selectedRow();
    if (row < 0 || row >= accounts.size())
        return;
    // A copy by value stays valid even when a refill replaces `accounts` while the editor is in
    // use.
    const emailAccount copy = accounts.at(row);
    auto *d = new modalEmailAcc(mainWindow(), accountEmails());
    connect(d, &modalEmailAcc::SaveEmail, this, &modalEmailAccounts::saveAccount);
    d->setAccount(copy);
    d->execStyled();
}

void modalEmailAccounts::deleteAccount()
{
    const int row = selectedRow();
    if (row < 0 || !ListDialogParts::confirmDelete(this, QStringLiteral("Delete account?")))
        return;
    // An index past the end removes nothing; the list is still written and shown afresh.
    if (row < accounts.size())
        accounts.removeAt(row);
    saveAccounts();
    fillTable();
}

// The signal carries no row, so for an edit the current selection decides which entry is replaced,
// and the change is dropped if nothing is selected. A new account goes to the end of the list.
void modalEmailAccounts::saveAccount(emailAccount account, bool edit)
{
    if (edit) {
        const int row = selectedRow();
        if (row < 0 || row >= accounts.size())
            return;
        accounts[row] = account;
    } else {
        accounts.append(account);
    }
    saveAccounts();
    fillTable();
}
