// The columns of a table fitted to its viewport: natural widths while they fit; otherwise the
// headers wider than their cells give way first, then the widest cells alike, the priority
// column's (the log's dates) last; the stretch column takes what is left; a cut cell shows its
// whole text as tooltip; the width wanted for sample rows is the width the table's own sizing
// gives them.

#include "ui/columnfitter.h"

#include "core/translator.h"
#include "resources/resources.h"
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

    // The order in which columns give way: headers wider than their cells (the empty columns'
    // first), then cells alike above their least width, the priority column's last, then the
    // priority column, then the least widths alike.
    void sharedWidths_data()
    {
        QTest::addColumn<QList<int>>("cells");
        QTest::addColumn<QList<int>>("headers");
        QTest::addColumn<QList<int>>("least");
        QTest::addColumn<int>("priority");
        QTest::addColumn<int>("available");
        QTest::addColumn<QList<int>>("widths");
        // A log-like row: date, device, user (header wider than its cells), two empty columns.
        const QList<int> cells{80, 90, 40, 0, 0};
        const QList<int> headers{40, 70, 95, 60, 80};
        const QList<int> least{20, 20, 20, 20, 20};
        QTest::newRow("all whole")
            << cells << headers << least << 0 << 405 << QList<int>{80, 90, 95, 60, 80};
        QTest::newRow("the empty columns' headers first")
            << cells << headers << least << 0 << 380 << QList<int>{80, 90, 95, 58, 57};
        QTest::newRow("the empty columns' headers at their least, the others whole")
            << cells << headers << least << 0 << 305 << QList<int>{80, 90, 95, 20, 20};
        QTest::newRow("then the headers wider than their cells")
            << cells << headers << least << 0 << 300 << QList<int>{80, 90, 90, 20, 20};
        QTest::newRow("headers at their least before a cell is cut")
            << cells << headers << least << 0 << 250 << QList<int>{80, 90, 40, 20, 20};
        QTest::newRow("then the widest cell, the dates whole")
            << cells << headers << least << 0 << 230 << QList<int>{80, 70, 40, 20, 20};
        QTest::newRow("the widest cell down to the shorter, that stays whole")
            << cells << headers << least << 0 << 200 << QList<int>{80, 40, 40, 20, 20};
        QTest::newRow("both cut alike, the dates whole")
            << cells << headers << least << 0 << 170 << QList<int>{80, 25, 25, 20, 20};
        QTest::newRow("the dates once the others are at their least")
            << cells << headers << least << 0 << 110 << QList<int>{30, 20, 20, 20, 20};
        QTest::newRow("without priority the dates are cut alike")
            << cells << headers << least << -1 << 170 << QList<int>{45, 45, 40, 20, 20};
        QTest::newRow("the least widths alike when even they do not fit")
            << cells << headers << least << 0 << 50 << QList<int>{10, 10, 10, 10, 10};
        QTest::newRow("no room") << cells << headers << least << 0 << 0
                                 << QList<int>{0, 0, 0, 0, 0};
    }
    void sharedWidths()
    {
        QFETCH(QList<int>, cells);
        QFETCH(QList<int>, headers);
        QFETCH(QList<int>, least);
        QFETCH(int, priority);
        QFETCH(int, available);
        QFETCH(QList<int>, widths);
        QList<ColumnFitter::Needs> needs;
        for (int i = 0; i < cells.size(); ++i)
            needs << ColumnFitter::Needs{cells.at(i), headers.at(i), least.at(i)};
        const QList<int> got = ColumnFitter::sharedWidths(needs, priority, available);
        QCOMPARE(got, widths);
    }

    // The log's columns in both languages, filled with the demo's rows or with long texts, at
    // widths from roomy to cramped: the columns fill the viewport; no text is cut while another
    // column keeps width its cells do not need; the dates are cut only when every other column
    // is at its least; where the cells fit no cell is cut, and at the width wanted for the rows
    // no header either.
    void logColumnsGiveWayInOrder_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("longTexts");
        for (const char *language : {"en", "ru"})
            for (const bool longTexts : {false, true})
                for (const int width : {0, 900, 560, 480, 400, 330, 260, 160})
                    QTest::addRow("%s %s %d", language, longTexts ? "long" : "demo", width)
                        << QString::fromLatin1(language) << width << longTexts;
    }
    void logColumnsGiveWayInOrder()
    {
        QFETCH(QString, language);
        QFETCH(int, width);
        QFETCH(bool, longTexts);
        zidoInitResources();
        Translator translator(language);
        translator.setupLanguages();
        translator.setCurrentLanguage(language);
        const QStringList heads = {QStringLiteral("Date"),   QStringLiteral("Time"),
                                   QStringLiteral("Action"), QStringLiteral("Device"),
                                   QStringLiteral("User"),   QStringLiteral("Object"),
                                   QStringLiteral("Record"), QStringLiteral("Document")};
        std::unique_ptr<QTableWidget> t(makeTable(heads.size(), 400));
        for (int c = 0; c < heads.size(); ++c)
            t->horizontalHeaderItem(c)->setText(Translator::tr(heads.at(c)));
        if (language == QLatin1String("ru"))
            QCOMPARE(t->horizontalHeaderItem(4)->text(), QStringLiteral("Пользователь"));
        ColumnFitter fitter(t.get());
        fitter.setPriorityColumn(0);
        const QString date = language == QLatin1String("ru") ? QStringLiteral("17.12.2026")
                                                             : QStringLiteral("12/17/2026");
        addRow(t.get(), {date, QStringLiteral("10:30"), Translator::tr(QStringLiteral("Enter")),
                         QStringLiteral("[L] standin"), QStringLiteral("admin")});
        addRow(t.get(), {date, QStringLiteral("10:30"), Translator::tr(QStringLiteral("Enter")),
                         QStringLiteral("[L] standin"), QStringLiteral("clerk")});
        if (longTexts)
            addRow(t.get(), {date, QStringLiteral("10:31"), QStringLiteral("Edit"),
                             QStringLiteral("[W] бухгалтерия-ноутбук-главного-бухгалтера-2"),
                             QStringLiteral("Константинопольский Александр Владимирович"),
                             QStringLiteral("Customers"), QStringLiteral("12"),
                             QStringLiteral("Счёт-фактура № 2026-000123 от 16.12.2026")});
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        const int frame = t->width() - t->viewport()->width();
        // Width 0: the width the rows want.
        const int wanted = fitter.wantedWidth({});
        int viewport = width;
        if (width == 0) {
            QList<QList<QTableWidgetItem *>> rows;
            for (int r = 0; r < t->rowCount(); ++r) {
                QList<QTableWidgetItem *> row;
                for (int c = 0; c < heads.size(); ++c)
                    row << t->item(r, c);
                rows << row;
            }
            viewport = fitter.wantedWidth(rows);
        }
        QVERIFY(wanted > 1);
        t->resize(viewport + frame, 200);
        QTRY_COMPARE(t->viewport()->width(), viewport);
        fitter.fit();

        QCOMPARE(visibleSum(*t), viewport);
        QCOMPARE(t->horizontalScrollBar()->maximum(), 0);
        QList<ColumnFitter::Needs> needs;
        QList<bool> cut;
        for (int c = 0; c < heads.size(); ++c) {
            ColumnFitter::Needs n = fitter.columnNeeds(c);
            bool isCut = false;
            for (int r = 0; r < t->rowCount(); ++r)
                isCut = isCut || !fitter.cutText(t->model()->index(r, c)).isEmpty();
            needs << n;
            cut << isCut;
        }
        auto where = [&](int c) {
            QStringList widths;
            for (int k = 0; k < heads.size(); ++k)
                widths << QStringLiteral("%1 %2 (cells %3, header %4, least %5)%6")
                              .arg(t->horizontalHeaderItem(k)->text())
                              .arg(t->columnWidth(k))
                              .arg(needs.at(k).cells)
                              .arg(needs.at(k).header)
                              .arg(needs.at(k).least)
                              .arg(cut.at(k) ? QStringLiteral(" cut") : QString());
            return (t->horizontalHeaderItem(c)->text() + QStringLiteral(": ") +
                    widths.join(QStringLiteral(", ")))
                .toUtf8();
        };
        for (int a = 0; a < heads.size(); ++a) {
            if (!cut.at(a))
                continue;
            // A cut column: no other keeps width beyond its cells (or its least).
            for (int b = 0; b < heads.size(); ++b)
                if (b != a && !cut.at(b))
                    QVERIFY2(t->columnWidth(b) <= qMax(needs.at(b).cells, needs.at(b).least),
                             where(b).constData());
            // The dates cut: every other column at its least.
            if (a == 0)
                for (int b = 1; b < heads.size(); ++b)
                    QVERIFY2(t->columnWidth(b) <= needs.at(b).least, where(b).constData());
        }
        if (width == 0) {
            for (int c = 0; c < heads.size(); ++c) {
                QVERIFY2(!cut.at(c), where(c).constData());
                QVERIFY2(fitter.cutHeader(c).isEmpty(), where(c).constData());
            }
        }
        // Where the cells fit (every header at most its least width), no cell is cut.
        int cellsRoom = 1;
        for (const ColumnFitter::Needs &n : needs)
            cellsRoom += qMax(n.cells, n.least);
        if (viewport >= cellsRoom)
            for (int c = 0; c < heads.size(); ++c)
                QVERIFY2(!cut.at(c), where(c).constData());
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
