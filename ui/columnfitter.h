#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class QModelIndex;
class QTableWidget;
class QTableWidgetItem;
class QWidget;

// Sizes the visible columns of a table to its viewport, so that the columns share the viewport's
// width and the table never needs a horizontal scroll bar. Each column is as wide as its contents
// and its header while they all fit. Else the room is taken back in this order, so that a text a
// user reads is cut only when no other column keeps room it does not need for its own cells:
//   1. the headers wider than their column's cells are narrowed alike (elided with "…"), never
//      below those cells: the headers of empty columns first, down to their least width, then
//      the others;
//   2. the cells are narrowed alike (their texts elided with "…"), never below a column's least
//      width, and the priority column's cells (setPriorityColumn: the log's dates) last: they
//      stay whole while the other columns can give way down to their least width;
//   3. then the priority column too, down to its least width;
//   4. when even the least widths do not fit, they are narrowed alike.
// A column's least width is the width its header needs for one character and "…" (the whole
// header when that is narrower). The stretch column takes the room left over: the one set by
// setStretchColumn while it is shown, else the last visible fitted column. The table's last
// column is its 1-pixel filler and keeps its pixel; a column given a fixed width keeps that
// width; hidden columns are left alone.
//
// The columns are fitted again whenever the viewport is resized and whenever fit() is called
// (after the table was filled or a column shown or hidden). A cell whose column is too narrow
// for its text shows the whole text as its tooltip, unless the cell has a tooltip of its own;
// so does a header narrowed below its text.
//
// wantedWidth() says how wide the viewport must be for sample rows (the texts a table usually
// shows) to fit whole, so that a window can open wide enough for them.
class ColumnFitter : public QObject
{
    Q_OBJECT
public:
    explicit ColumnFitter(QTableWidget *table, QObject *parent = nullptr);

    // The column that takes the room left over; -1 (the default): the last visible one.
    void setStretchColumn(int column) { stretch = column; }
    // The column whose cells are cut last; -1 (the default): none.
    void setPriorityColumn(int column) { priority = column; }
    // A column that always has this width (an icon column).
    void setFixedWidth(int column, int width);

    // Sizes the visible columns to the viewport as described above.
    void fit();

    // The least viewport width at which every visible column shows its header and the cells of
    // these rows whole (item k of a row in column k, null for an empty cell), the filler's pixel
    // included. The items stay the caller's.
    int wantedWidth(const QList<QList<QTableWidgetItem *>> &rows) const;
    // The width a cell needs to show this item whole in the table.
    int cellWidth(const QTableWidgetItem &item) const;
    // The whole text of a cell its column cuts; empty when the cell shows it whole.
    QString cutText(const QModelIndex &index) const;
    // The whole text of a header its section cuts; empty when the header shows it whole.
    QString cutHeader(int column) const;

    // Widths that fit `available` pixels: each column its natural width, capped alike so that
    // the sum fits (the pixels a cap leaves go one each to capped columns), none below its least
    // width; when the least widths do not fit together, they are capped alike first.
    static QList<int> fittedWidths(const QList<int> &natural, const QList<int> &least,
                                   int available);

    // What a fitted column needs: the width of its widest cell (0 for an empty column: no cell
    // shows a text or an icon), of its header, and the least width it may be narrowed to.
    struct Needs
    {
        int cells = 0;
        int header = 0;
        int least = 0;
    };
    // What a visible fitted column needs now, by its cells and its header.
    Needs columnNeeds(int column) const;
    // Widths that fit `available` pixels, taken back in the order described above; `priority`
    // is the index (in `needs`) of the column cut last, -1 for none.
    static QList<int> sharedWidths(const QList<Needs> &needs, int priority, int available);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The filler, the hidden and the fixed columns are not fitted.
    bool isFitted(int column) const;
    // The width the header's text of a column needs.
    int headerWidth(int column) const;
    // The least width of a column: one character and "…" in its header, or the whole header
    // when that is narrower.
    int leastWidth(int column) const;

    QTableWidget *table;
    QWidget *viewport;
    QWidget *headerViewport;
    int stretch = -1;
    int priority = -1;
    QMap<int, int> fixedWidths;
};
