#pragma once

// The parts that the settings list dialogs (e-mail accounts, file storages) share: the
// translated chrome of their Add / Edit / Close buttons and tab, the context menu that deletes
// the selected row, and the table of one row per entry with a 1-pixel filler column after the
// last real one. GUI thread only.

#include <QString>

class QMenu;
class QTabWidget;
class QTableWidget;
class QToolButton;
class QWidget;

class ListDialogParts
{
public:
    // Translates the dialog's title, its first tab, the three buttons and the table's headers
    // of the first `columns` columns, and gives the buttons their icons and style.
    static void translateChrome(QWidget *dialog, QTabWidget *tabs, QTableWidget *table, int columns,
                                QToolButton *add, QToolButton *edit, QToolButton *close);

    // A context menu with a single "Delete" entry; the caller connects the returned menu's
    // only action.
    static QMenu *deleteMenu(QWidget *parent);

    // Asks "Delete ...?" (`question`, untranslated); true when the user confirmed.
    static bool confirmDelete(QWidget *parent, const QString &question);

    // Empties the table and gives it `rows` rows of `columns` columns, sized to their contents.
    static void beginTable(QTableWidget *table, int columns, int rows);
    // Selects the first row (if any), fixes the column sizes and adds the filler column.
    static void endTable(QTableWidget *table, int columns);

    // The row of the first selected item, or -1.
    static int selectedRow(const QTableWidget *table);
};
