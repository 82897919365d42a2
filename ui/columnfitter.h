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
// width and the table never needs a horizontal scroll bar: each column as wide as its contents
// and its header while they all fit, else the widest ones narrowed alike (their cells elided
// with "…"), never below their header's width while the headers fit; when even the headers do
// not fit, the widest headers are narrowed alike too (elided like the cells). The stretch column
// takes the room left over: the one set by setStretchColumn while it is shown, else the last
// visible fitted column. The table's last column is its 1-pixel filler and keeps its pixel; a
// column given a fixed width keeps that width; hidden columns are left alone.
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
    // the sum fits, none below its least width; when the least widths do not fit together,
    // they are capped alike first.
    static QList<int> fittedWidths(const QList<int> &natural, const QList<int> &least,
                                   int available);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The filler, the hidden and the fixed columns are not fitted.
    bool isFitted(int column) const;
    // The width the header's text of a column needs.
    int headerWidth(int column) const;

    QTableWidget *table;
    QWidget *viewport;
    QWidget *headerViewport;
    int stretch = -1;
    QMap<int, int> fixedWidths;
};
