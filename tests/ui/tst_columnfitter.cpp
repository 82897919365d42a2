// The columns of a table fitted to its viewport: natural widths while they fit, the widest
// narrowed alike otherwise, never below a header; the stretch column takes what is left; a cut
// cell shows its whole text as tooltip; the width wanted for sample rows is the width the
// table's own sizing gives them.

#include "ui/columnfitter.h"

#include "tests/support/tabletooltips.h"

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolTip>
#include <QtTest>

namespace {
// A table of `columns` columns and a filler, with header texts "Head 0"...
QTableWidget *makeTable(int columns, int width, QWidget *parent = nullptr)
{
    auto *t = new QTableWidget(0, columns + 1, parent);
    t->setFrameShape(QFrame::NoFrame);
    t->verticalHeader()->hide();
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    t->horizontalHeader()->setMinimumSectionSize(1);
    for (int c = 0; c < columns; ++c)
        t->setHorizontalHeaderItem(c, new QTableWidgetItem(QStringLiteral("Head %1").arg(c)));
    t->setHorizontalHeaderItem(columns, new QTableWidgetItem(QString()));
    t->resize(width, 200);
    return t;
}

void addRow(QTableWidget *t, const QStringList &texts)
{
    const int row = t->rowCount();
    t->setRowCount(row + 1);
    for (int c = 0; c < texts.size(); ++c)
        t->setItem(row, c, new QTableWidgetItem(texts.at(c)));
}

int visibleSum(const QTableWidget &t)
{
    int sum = 0;
    for (int c = 0; c < t.columnCount(); ++c)
        if (!t.isColumnHidden(c))
            sum += t.columnWidth(c);
    return sum;
}

} // namespace

class tst_ColumnFitter : public QObject
{
    Q_OBJECT

private slots:
    void fittedWidths_data()
    {
        QTest::addColumn<QList<int>>("natural");
        QTest::addColumn<QList<int>>("least");
        QTest::addColumn<int>("available");
        QTest::addColumn<QList<int>>("widths");
        QTest::newRow("all fit") << QList<int>{50, 80, 30} << QList<int>{20, 20, 20} << 200
                                 << QList<int>{50, 80, 30};
        QTest::newRow("the widest narrowed")
            << QList<int>{50, 300, 30} << QList<int>{20, 20, 20} << 200 << QList<int>{50, 120, 30};
        QTest::newRow("two narrowed alike")
            << QList<int>{200, 300, 30} << QList<int>{20, 20, 20} << 200 << QList<int>{85, 85, 30};
        QTest::newRow("never below the header")
            << QList<int>{200, 300} << QList<int>{150, 20} << 200 << QList<int>{150, 50};
        QTest::newRow("headers wider than the table")
            << QList<int>{200, 300} << QList<int>{150, 100} << 200 << QList<int>{100, 100};
        QTest::newRow("headers narrowed alike")
            << QList<int>{200, 300, 40} << QList<int>{150, 120, 30} << 200
            << QList<int>{85, 85, 30};
        QTest::newRow("no room") << QList<int>{40} << QList<int>{10} << 0 << QList<int>{0};
    }
    void fittedWidths()
    {
        QFETCH(QList<int>, natural);
        QFETCH(QList<int>, least);
        QFETCH(int, available);
        QFETCH(QList<int>, widths);
        QCOMPARE(ColumnFitter::fittedWidths(natural, least, available), widths);
    }

    // The stretch column takes the room the others leave, and gives it back when the table
    // narrows; a fixed column keeps its width; the filler its pixel.
    void stretchAndFixedColumns()
    {
        std::unique_ptr<QTableWidget> t(makeTable(3, 600));
        ColumnFitter fitter(t.get());
        fitter.setStretchColumn(2);
        fitter.setFixedWidth(0, 32);
        addRow(t.get(), {QString(), QStringLiteral("short"), QStringLiteral("an event")});
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        fitter.fit();
        QCOMPARE(t->columnWidth(0), 32);
        QCOMPARE(t->columnWidth(3), 1);
        QCOMPARE(visibleSum(*t), t->viewport()->width());
        const int natural = qMax(static_cast<QAbstractItemView *>(t.get())->sizeHintForColumn(1),
                                 t->horizontalHeader()->sectionSizeHint(1));
        QCOMPARE(t->columnWidth(1), natural);

        t->resize(200, 200);
        QTRY_COMPARE(visibleSum(*t), t->viewport()->width());
        QCOMPARE(t->columnWidth(1), natural);
        QVERIFY(t->columnWidth(2) >= t->horizontalHeader()->sectionSizeHint(2));
        QVERIFY(!t->horizontalScrollBar()->isVisible());
    }

    // Without a stretch column the last visible column takes the room left over; a hidden last
    // column leaves it to the one before.
    void lastColumnTakesTheRoom()
    {
        std::unique_ptr<QTableWidget> t(makeTable(3, 700));
        ColumnFitter fitter(t.get());
        addRow(t.get(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        fitter.fit();
        QCOMPARE(visibleSum(*t), t->viewport()->width());
        QVERIFY(t->columnWidth(2) > t->columnWidth(1) + 300);
        t->hideColumn(2);
        fitter.fit();
        QCOMPARE(visibleSum(*t), t->viewport()->width());
        QVERIFY(t->columnWidth(1) > t->columnWidth(0) + 300);
    }

    // Headers that do not fit together are narrowed alike, cut with "…" and shown whole in a
    // tooltip: the table still needs no horizontal scroll bar.
    void headersTooWideAreCut()
    {
        std::unique_ptr<QTableWidget> t(makeTable(4, 200));
        for (int c = 0; c < 4; ++c)
            t->horizontalHeaderItem(c)->setText(QStringLiteral("Пользователь %1").arg(c));
        t->horizontalHeaderItem(3)->setToolTip(QStringLiteral("its own tip"));
        ColumnFitter fitter(t.get());
        addRow(t.get(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                         QStringLiteral("d")});
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        fitter.fit();
        QHeaderView *h = t->horizontalHeader();
        QVERIFY(visibleSum(*t) <= t->viewport()->width());
        QCOMPARE(t->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(h->textElideMode(), Qt::ElideRight);
        QCOMPARE(fitter.cutHeader(0), QStringLiteral("Пользователь 0"));

        QCOMPARE(headerToolTip(t.get(), 1), QStringLiteral("Пользователь 1"));
        QCOMPARE(headerToolTip(t.get(), 3), QStringLiteral("its own tip"));

        // Wide enough, every header is whole and shows no tooltip of the fitter's.
        t->resize(900, 200);
        QTRY_VERIFY(fitter.cutHeader(1).isEmpty());
        QVERIFY(headerToolTip(t.get(), 1).isEmpty());
    }

    // A cell narrowed by the fit shows its whole text as tooltip; a whole cell shows none, and
    // a cell's own tooltip wins.
    void cutCellsShowTheirText()
    {
        std::unique_ptr<QTableWidget> t(makeTable(2, 220));
        ColumnFitter fitter(t.get());
        const QString longText =
            QStringLiteral("a text far too long for the column it sits in, cut by the fit");
        addRow(t.get(), {QStringLiteral("whole"), longText});
        addRow(t.get(), {QStringLiteral("own"), longText});
        t->item(1, 1)->setToolTip(QStringLiteral("its own tip"));
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        fitter.fit();
        QVERIFY(visibleSum(*t) <= t->viewport()->width());

        QCOMPARE(fitter.cutText(t->model()->index(0, 1)), longText);
        QVERIFY(fitter.cutText(t->model()->index(0, 0)).isEmpty());
        QCOMPARE(cellToolTip(t.get(), 0, 1), longText);
        QVERIFY(cellToolTip(t.get(), 0, 0).isEmpty());
        QCOMPARE(cellToolTip(t.get(), 1, 1), QStringLiteral("its own tip"));

        // Wide enough, the cell is whole again.
        t->resize(900, 200);
        QTRY_VERIFY(fitter.cutText(t->model()->index(0, 1)).isEmpty());
        QVERIFY(cellToolTip(t.get(), 0, 1).isEmpty());
    }

    // The width wanted for sample rows is what the table's own sizing gives the same rows,
    // icons and the style sheet's item borders included.
    void wantedWidthMatchesTheTable_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::newRow("plain") << QString();
        QTest::newRow("bordered items")
            << QStringLiteral("QTableWidget::item { border-left: 1px solid gray; "
                              "padding: 0 3px; }");
    }
    void wantedWidthMatchesTheTable()
    {
        QFETCH(QString, sheet);
        std::unique_ptr<QTableWidget> t(makeTable(3, 100));
        t->setStyleSheet(sheet);
        ColumnFitter fitter(t.get());
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::red);
        auto sampleRow = [&] {
            auto *device = new QTableWidgetItem(QStringLiteral("[W] OFFICE-PC-01"));
            device->setIcon(QIcon(pixmap));
            return QList<QTableWidgetItem *>{new QTableWidgetItem(QStringLiteral("x")), device,
                                             new QTableWidgetItem(QStringLiteral("6.0.6"))};
        };
        const QList<QTableWidgetItem *> sample = sampleRow();
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        const int wanted = fitter.wantedWidth({sample});
        qDeleteAll(sample);

        // The same row in the table, sized by the table itself.
        t->setRowCount(1);
        const QList<QTableWidgetItem *> placed = sampleRow();
        for (int c = 0; c < placed.size(); ++c)
            t->setItem(0, c, placed.at(c));
        t->resizeColumnsToContents();
        int sum = 1;
        for (int c = 0; c < 3; ++c)
            sum += t->columnWidth(c);
        QCOMPARE(wanted, sum);

        // At that width the fit cuts nothing.
        t->resize(wanted + t->width() - t->viewport()->width(), 200);
        QTRY_COMPARE(t->viewport()->width(), wanted);
        fitter.fit();
        for (int c = 0; c < 3; ++c)
            QVERIFY2(fitter.cutText(t->model()->index(0, c)).isEmpty(),
                     qPrintable(QString::number(c)));
    }
};

QTEST_MAIN(tst_ColumnFitter)
#include "tst_columnfitter.moc"
