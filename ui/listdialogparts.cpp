/*
 * Prepares the common pieces of dialogs that show a list in a table. A dialog translates its form
 * once through translateChrome(), then fills the table between beginTable() and endTable(): the
 * first sets up the rows and lets the columns follow their contents, the second freezes those
 * widths and appends the filler. selectedRow() then tells which entry an action applies to, and
 * confirmDelete() asks before a removal. The methods keep no state of their own.
 */
#include "ui/listdialogparts.h"

#include "core/translator.h"
#include "ui/dialogicons.h"
#include "ui/msgbox.h"
#include "ui/widgethelpers.h"

#include <QHeaderView>
#include <QMenu>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>

void ListDialogParts::translateChrome(QWidget *dialog, QTabWidget *tabs, QTableWidget *table,
                                      int columns, QToolButton *add, QToolButton *edit,
                                      QToolButton *close)
{
    // The texts already on the widgets serve as the lookup keys, so a second call would look up
    // translated text.
    dialog->setWindowTitle(Translator::tr(dialog->windowTitle()));
    tabs->setTabText(0, Translator::tr(tabs->tabText(0)));
    for (QToolButton *b : {add, edit, close})
        b->setText(Translator::tr(b->text()));
    for (int c = 0; c < columns; ++c) {
        QTableWidgetItem *header = table->horizontalHeaderItem(c);
        header->setText(Translator::tr(header->text()));
    }
    setButtonIcon(add, QStringLiteral(":/img/img/add.png"));
    setButtonIcon(edit, QStringLiteral(":/img/img/edit.png"));
    setButtonIcon(close, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({add, edit}, true);
    WidgetHelpers::applyToolButtonStyle({close}, true);
}

QMenu *ListDialogParts::deleteMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->addAction(QIcon(QStringLiteral(":/tool/img/tool/cancel.png")),
                    Translator::tr(QStringLiteral("Delete")));
    return menu;
}

bool ListDialogParts::confirmDelete(QWidget *parent, const QString &question)
{
    return MsgBox::question(Translator::tr(QStringLiteral("Confirmation")),
                            Translator::tr(question), Translator::tr(QStringLiteral("Delete")),
                            Translator::tr(QStringLiteral("Cancel")), false,
                            parent) == QMessageBox::Yes;
}

void ListDialogParts::beginTable(QTableWidget *table, int columns, int rows)
{
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->verticalHeader()->setMinimumSectionSize(1);
    table->verticalHeader()->setDefaultSectionSize(WidgetHelpers::rowHeight());
    // Also drops the filler column that an earlier endTable() appended.
    table->setColumnCount(columns);
    table->clearContents();
    table->setRowCount(rows);
}

void ListDialogParts::endTable(QTableWidget *table, int columns)
{
    if (table->rowCount() > 0)
        table->selectRow(0);
    table->resizeRowsToContents();
    // Fixed mode keeps the widths the columns have now; the filler comes afterwards so that it is
    // not sized to contents.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->setColumnCount(columns + 1);
    WidgetHelpers::setFillerColumn(table);
}

int ListDialogParts::selectedRow(const QTableWidget *table)
{
    // Works on items, so a selected row without items counts as no selection.
    const QList<QTableWidgetItem *> selected = table->selectedItems();
    return selected.isEmpty() ? -1 : selected.first()->row();
}
