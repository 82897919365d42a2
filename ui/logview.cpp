/*
 * Asks a project's server for the log rows between two days, turns the answer into table cells and
 * saves the table as CSV. refresh() records the project in awaited and sends the request; the
 * answer comes back through deliver(), which drops it unless it belongs to that project, and
 * fill() splits the text into rows and coloured cells. exportLog() reads the filled table, not the
 * server: csvText() builds the text from the cells and writeCsv() stores it.
 */
#include "ui/logview.h"

#include "core/constants.h"
#include "core/settings.h"
#include "core/translator.h"
#include "ui/columnfitter.h"
#include "ui/unsavedsettings.h"
#include "ui/widgethelpers.h"

#include <QColor>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QTableWidget>

LogView::LogView(QTableWidget *table, QDateEdit *start, QDateEdit *end, QWidget *dialogParent,
                 QObject *parent)
    : QObject(parent)
    , table(table)
    , fitter(new ColumnFitter(table))
    , start(start)
    , end(end)
    , dialogParent(dialogParent)
{
    // The dates are what the log is read by: their cells are cut last.
    fitter->setPriorityColumn(0);
    askFileName = [this](const QString &proposed) {
        return QFileDialog::getSaveFileName(this->dialogParent,
                                            Translator::tr(QStringLiteral("Choose CSV file")),
                                            proposed, QStringLiteral("CSV (*.csv)"));
    };
}

QColor LogView::actionColour(int action)
{
    static const QColor colours[] = {
        QColor(QStringLiteral("#aaFF0000")), QColor(QStringLiteral("#aa82E0AA")),
        QColor(QStringLiteral("#aa85C1E9")), QColor(QStringLiteral("#aaBB8FCE"))};
    switch (action) {
    case 0:
        return colours[0];
    case 2:
        return colours[1];
    case 1000:
        return colours[2];
    case 1003:
        return colours[3];
    default:
        return QColor();
    }
}

void LogView::refresh(const QString &project, QObject *server)
{
    const qint64 first = start->date().toJulianDay();
    const qint64 last = end->date().toJulianDay();
    // Equal dates are a valid range of one day.
    if (last < first || !server) {
        awaited.clear();
        table->clearContents();
        table->setRowCount(0);
        return;
    }
    // Set before the call: if the server lives in this thread, the call runs at once and its
    // answer must already match.
    awaited = project;
    QMetaObject::invokeMethod(server, "getLog", Q_ARG(qint64, first), Q_ARG(qint64, last));
}

void LogView::deliver(const QString &project, const QString &data)
{
    // The project stays awaited after an answer, so a later answer for the same project fills the
    // table again.
    if (awaited.isEmpty() || project != awaited)
        return;
    fill(data);
}

void LogView::fill(const QString &data)
{
    table->verticalHeader()->setDefaultSectionSize(WidgetHelpers::rowHeight());
    table->verticalHeader()->setMinimumSectionSize(1);
    table->clearContents();
    // "||:" separates rows and "||," fields. For 17||,2460311||,x||,2 cells is min(3, 10) = 3: 17
    // becomes the row id, 2460311 the date in column 0, x goes to column 1 unchanged, and action 2
    // names column 2 and picks the second colour.
    const QStringList rows = data.split(QStringLiteral("||:"), Qt::SkipEmptyParts);
    table->setRowCount(rows.size());
    if (rows.isEmpty())
        return;

    table->setUpdatesEnabled(false);
    table->hide();
    const int filler = table->columnCount() - 1;
    for (int i = 0; i < rows.size(); ++i) {
        const QStringList fields = rows.at(i).split(QStringLiteral("||,"));
        const qlonglong f0 = fields.first().toLongLong();
        // Fields past the last data column (a malformed row) are left out.
        const int cells = qMin(fields.size() - 1, filler);
        // A row too short to hold an action gets -1, which actionColour() answers with an invalid
        // colour, so no background is set.
        const int action = cells > 2 ? int(fields.at(3).toUShort()) : -1;
        const QColor colour = actionColour(action);
        for (int c = 0; c < cells; ++c) {
            QString text = fields.at(c + 1);
            if (c == 0)
                text = dates.date(QDate::fromJulianDay(text.toLongLong()));
            else if (c == 2)
                text = Util::actionName(action);
            else if (c == 9 && text == QLatin1String("0"))
                text.clear();
            auto *item = new QTableWidgetItem(text);
            item->setData(Qt::UserRole, f0);
            if (colour.isValid())
                item->setData(Qt::BackgroundRole, colour);
            table->setItem(i, c, item);
        }
    }
    table->setUpdatesEnabled(true);
    table->show();
    WidgetHelpers::setFillerColumn(table);
    fitColumns();
}

void LogView::fitColumns()
{
    fitter->fit();
}

QString LogView::csvCell(const QString &text)
{
    if (!text.contains(QLatin1Char(';')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    // Inner quotes are doubled before the outer ones are added, which must stay single: a;"b"
    // becomes "a;""b""".
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString LogView::csvText() const
{
    const int columns = table->columnCount() - 1; // the filler left out
    QStringList lines;
    QStringList cells;
    for (int c = 0; c < columns; ++c) {
        // A missing header or cell becomes an empty field, so the columns stay aligned across
        // lines. Hidden columns are exported too.
        const QTableWidgetItem *h = table->horizontalHeaderItem(c);
        cells << csvCell(h ? h->text() : QString());
    }
    lines << cells.join(QLatin1Char(';'));
    for (int r = 0; r < table->rowCount(); ++r) {
        cells.clear();
        for (int c = 0; c < columns; ++c) {
            const QTableWidgetItem *item = table->item(r, c);
            cells << csvCell(item ? item->text() : QString());
        }
        lines << cells.join(QLatin1Char(';'));
    }
    return lines.join(Str::newline());
}

bool LogView::writeCsv(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = csvText().toLocal8Bit();
    // QFile buffers its data, so a full count here does not prove that it reached the disk; the
    // error read after close() also covers the final flush.
    const bool written = file.write(bytes) == bytes.size();
    file.setPermissions(file.permissions() | QFileDevice::WriteOwner | QFileDevice::ReadOwner);
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

void LogView::exportLog()
{
    if (table->rowCount() == 0)
        return;
    const QString d1 = start->date().toString(fileDateFormat);
    const QString d2 = end->date().toString(fileDateFormat);
    const QString folder = exportFolder.isEmpty() ? QDir::rootPath() : exportFolder;
    const QString proposed = QDir(folder).filePath(QStringLiteral("log_%1-%2.csv").arg(d1, d2));
    const QString chosen = askFileName ? askFileName(proposed) : QString();
    if (chosen.isEmpty())
        return;
    // The folder proposed next time is the one the settings file keeps.
    SettingsFailure why;
    const QString chosenFolder = QFileInfo(chosen).absolutePath();
    // The folder is kept in memory only when it could be stored; a failure is told but does not
    // stop the export.
    if (Settings::setValue(QStringLiteral("LP"), chosenFolder, &why))
        exportFolder = chosenFolder;
    else
        UnsavedSettings::tell(why, dialogParent);
    if (!writeCsv(chosen) && reportError)
        reportError(Translator::tr(QStringLiteral("Cannot write the file %1")).arg(chosen));
}
