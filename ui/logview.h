#pragma once

#include "ui/windowlocale.h"

#include <QObject>
#include <QString>

#include <functional>

class ColumnFitter;
class QDateEdit;
class QTableWidget;
class QWidget;

// The "Log" tab: the selected project's activity log for a range of days, asked of the
// project's running server and shown as it answers, coloured by action, and its export to a
// CSV file.
//
// Requests: refresh() asks the project's server ("getLog" with the two Julian day numbers,
// queued) and remembers the project asked; an answer is shown only while it belongs to that
// project (deliver), so a late answer never appears under another project. A refused refresh
// (reversed dates, no running server) empties the table and forgets the project.
//
// Table: 11 columns, field i + 1 of a row in column i, the filler column 10 without cells; every
// cell holds the row id under Qt::UserRole. The rows of actions 0, 2, 1000 and 1003 carry a
// background colour. The visible columns fit the table's width, whenever it is filled or
// resized (ColumnFitter): each as wide as its contents while they all fit, else the headers wider
// than their cells (the empty columns' first) narrowed, then the widest cells narrowed alike
// (elided, the whole text as tooltip), the dates of column 0 last.
//
// Export: the header texts and every row of columns 0..9 joined by ";", lines by "\n", in the
// local 8-bit encoding; a cell holding ";", a quote or a line break is quoted ("..." with
// doubled quotes) so that the file reads back to the same cells; every other cell is written
// as it is.
class LogView : public QObject
{
    Q_OBJECT
public:
    LogView(QTableWidget *table, QDateEdit *start, QDateEdit *end, QWidget *dialogParent,
            QObject *parent = nullptr);

    // The dates of column 0: the window's (ui/windowlocale.h).
    WindowLocale dates;
    // The date format of the proposed file name: the program's date format, which holds no
    // path separator.
    QString fileDateFormat = QStringLiteral("dd.MM.yyyy");
    // The folder the export proposes (the "LP" setting as loaded at start-up).
    QString exportFolder;
    // The save dialog: the chosen file, empty when cancelled. Tests replace it.
    std::function<QString(const QString &proposedPath)> askFileName;
    // Shows an error to the operator (the window's message box).
    std::function<void(const QString &text)> reportError;

    // Asks the project's running server (null when none runs) for the log of the date range.
    void refresh(const QString &project, QObject *server);
    // An answer of the project's server: shown when it answers the last request.
    void deliver(const QString &project, const QString &data);
    // Fills the table from a log text.
    void fill(const QString &data);
    // The project whose answer the view waits for; empty when none.
    QString awaitedProject() const { return awaited; }

    // The save dialog, then the file; nothing for an empty table.
    void exportLog();
    // The export text of the table.
    QString csvText() const;
    static QString csvCell(const QString &text);
    // Writes csvText() to the file; false when it cannot be opened or written.
    bool writeCsv(const QString &path) const;

    // Background colour of an action's rows; invalid for the uncoloured ones.
    static QColor actionColour(int action);

    // Sizes the visible columns to the table's width as described above.
    void fitColumns();
    ColumnFitter *columnFitter() const { return fitter; }

private:
    QTableWidget *table;
    ColumnFitter *fitter;
    QDateEdit *start;
    QDateEdit *end;
    QWidget *dialogParent;
    QString awaited;
};
