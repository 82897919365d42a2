// The activity log view of the window: refusing a refresh, the late answer of another project,
// the rows and their colours, and the CSV export read back with Python's csv module; a real
// project server answers with the row its disconnect wrote.

#include "core/clock.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "server/dbmanager.h"
#include "tests/support/loadedserver.h"
#include "tests/support/pathboxes.h"
#include "tests/support/unwritable.h"
#include "ui/columnfitter.h"
#include "ui/logview.h"
#include "ui/mainwindow.h"

#include <QDateEdit>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScrollBar>
#include <QSettings>
#include <QTableWidget>
#include <QtTest>

namespace {
// Answers nothing; counts the log requests it gets.
class LogServer : public QObject
{
    Q_OBJECT
public:
    // Julian day pairs in the order the calls came, so a test can check both how often the view
    // asked and for which days.
    QList<QPair<qint64, qint64>> requests;
public slots:
    void getLog(qint64 start, qint64 end) { requests.append(qMakePair(start, end)); }
};

// Fields are split by "||,": a row id, the Julian day (%1), the time, the action code, and then
// seven more down to the timeout. The id gets no column of its own, so field n+1 lands in column
// n: the day in column 0, code 2 in column 2, the address in column 8 and the closing 0 in column
// 9.
const QString enterRow = QStringLiteral("7||,%1||,09:15||,2||,[W] PC1||,ann||,||,||,||,"
                                        "10.0.0.1:5000||,0");
} // namespace

// One window serves all the tests. Qt Test runs the slots in the order of declaration, so filter
// dates, table rows and the view's handlers carry over from one test to the next unless a test
// sets them itself.
class tst_LogView : public QObject
{
    Q_OBJECT
    LoadedServer f;
    // Declared before w: members are destroyed in reverse order, so the translator and the helpers
    // outlive the window that uses them.
    std::unique_ptr<Translator> translator;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<MainWindow> w;
    // Taken from w in initTestCase() and not owned here.
    QTableWidget *table = nullptr;
    LogView *view = nullptr;

    QDateEdit *start() const { return w->findChild<QDateEdit *>(QStringLiteral("filterDate1")); }
    QDateEdit *end() const { return w->findChild<QDateEdit *>(QStringLiteral("filterDate2")); }

    // Reads the stored value through a new QSettings rather than trusting what the view holds in
    // exportFolder; a missing key gives an empty string.
    QString iniValue(const QString &key) const
    {
        QSettings ini(MainWindow::iniFilePath(), QSettings::IniFormat);
        return ini.value(key).toString();
    }

    // The texts of one row as the export should give them: hidden columns count, the filler at the
    // end does not, and a cell without an item becomes an empty string, so positions still match
    // the columns.
    QStringList rowTexts(int row) const
    {
        QStringList cells;
        for (int c = 0; c < table->columnCount() - 1; ++c)
            cells << (table->item(row, c) ? table->item(row, c)->text() : QString());
        return cells;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(f.prepare());
        // The language has to be stored before the window is built, because the constructor reads
        // it; the expected texts such as "Enter" and "Removed" are the English ones.
        QSettings ini(MainWindow::iniFilePath(), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
        // ini lives to the end of this function, so without an explicit sync the value might not
        // be written before the window is constructed.
        ini.sync();
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        uf = std::make_unique<usefulFunctions>();
        w = std::make_unique<MainWindow>();
        table = w->findChild<QTableWidget *>(QStringLiteral("tbl_Log"));
        view = w->logView();
        QVERIFY(view);
        // Texts stay English while dates are written the Russian way, which is why rows() expects
        // "09.03.2026".
        view->dates = WindowLocale(QStringLiteral("ru"));
    }

    void cleanupTestCase()
    {
        // The window goes before the server is stopped; table and view point into it and must not
        // be used after this.
        w.reset();
        f.stop();
    }

    // startOffset is counted in days from today, while the end date is always today: 1 puts the
    // start on tomorrow, past the end, and -7 asks for the week before.
    void refreshes_data()
    {
        QTest::addColumn<int>("startOffset");
        QTest::addColumn<bool>("withServer");
        QTest::addColumn<bool>("asked");
        // The server is there, so only the order of the dates can cause the refusal.
        QTest::newRow("start after end") << 1 << true << false;
        // The dates are valid here, so only the null server can cause the refusal.
        QTest::newRow("no running server") << 0 << false << false;
        QTest::newRow("one day") << 0 << true << true;
        QTest::newRow("a week") << -7 << true << true;
    }
    void refreshes()
    {
        QFETCH(int, startOffset);
        QFETCH(bool, withServer);
        QFETCH(bool, asked);
        const QDate today = Clock::today();
        start()->setDate(today.addDays(startOffset));
        end()->setDate(today);
        // One row is put in first, so that a refusal, which empties the table, can be told from an
        // accepted request, which leaves it alone until the answer.
        view->fill(enterRow.arg(today.toJulianDay()));
        QCOMPARE(table->rowCount(), 1);

        LogServer server;
        view->refresh(QStringLiteral("Alpha"), withServer ? &server : nullptr);
        QCOMPARE(server.requests.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(server.requests.first(),
                     qMakePair(today.addDays(startOffset).toJulianDay(), today.toJulianDay()));
            QCOMPARE(view->awaitedProject(), QStringLiteral("Alpha"));
            QCOMPARE(table->rowCount(), 1); // filled when the answer comes
        } else {
            // A refusal leaves neither old rows nor an awaited project, so an answer still on its
            // way has nothing to match.
            QCOMPARE(table->rowCount(), 0);
            QVERIFY(view->awaitedProject().isEmpty());
        }
    }

    // An answer that comes after the selection moved on is not shown under the new project.
    void lateAnswerOfAnotherProject()
    {
        const QDate today = Clock::today();
        start()->setDate(today);
        end()->setDate(today);
        // Starts from an empty table, so any row seen below must have come through deliver().
        view->fill(QString());
        LogServer alpha;
        LogServer beta;
        view->refresh(QStringLiteral("Alpha"), &alpha);
        // Replaces Alpha as the awaited project, although Alpha's request has already gone out.
        view->refresh(QStringLiteral("Beta"), &beta);
        // Both projects deliver the same text, so only the name passed along can decide whether it
        // is shown.
        view->deliver(QStringLiteral("Alpha"), enterRow.arg(today.toJulianDay()));
        QCOMPARE(table->rowCount(), 0);
        view->deliver(QStringLiteral("Beta"), enterRow.arg(today.toJulianDay()));
        QCOMPARE(table->rowCount(), 1);
        // Beta stopped: the refused refresh drops Beta's late answer too.
        view->refresh(QStringLiteral("Beta"), nullptr);
        view->deliver(QStringLiteral("Beta"), enterRow.arg(today.toJulianDay()));
        QCOMPARE(table->rowCount(), 0);
    }

    // The %1 is filled in by rows(). Colours are written as #AARRGGBB in lower case, the form
    // QColor::name() gives; an empty colour means the cell has no background set at all.
    void rows_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("timeout");
        QTest::newRow("enter") << enterRow << "Enter"
                               << "#aa82e0aa"
                               << "";
        // The last field, 4, is shown as it is, while the 0 that ends the other rows shows as an
        // empty timeout cell.
        QTest::newRow("operation timeout")
            << "7||,%1||,09:15||,0||,[W] PC1||,ann||,t5||,3||,||,10.0.0.1:5000||,4"
            << "Operation timeout"
            << "#aaff0000"
            << "4";
        QTest::newRow("exit") << "7||,%1||,09:15||,1000||,d||,ann||,||,||,||,a||,0"
                              << "Exit"
                              << "#aa85c1e9"
                              << "";
        QTest::newRow("removed") << "7||,%1||,09:15||,1003||,d||,ann||,||,||,||,a||,0"
                                 << "Removed"
                                 << "#aabb8fce"
                                 << "";
        QTest::newRow("create, uncoloured") << "7||,%1||,09:15||,9||,d||,ann||,t5||,12||,||,a||,0"
                                            << "Creation"
                                            << ""
                                            << "";
        QTest::newRow("unknown action, uncoloured")
            << "7||,%1||,09:15||,77||,d||,ann||,||,||,||,a||,0"
            << ""
            << ""
            << "";
    }
    void rows()
    {
        QFETCH(QString, row);
        QFETCH(QString, action);
        QFETCH(QString, colour);
        QFETCH(QString, timeout);
        // Day 9 and month 3 differ, so a swapped date format would show up as "03.09.2026".
        const QDate day(2026, 3, 9);
        view->fill(row.arg(day.toJulianDay()));
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("09.03.2026"));
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("09:15"));
        QCOMPARE(table->item(0, 2)->text(), action);
        QCOMPARE(table->item(0, 9)->text(), timeout);
        QVERIFY(!table->item(0, 10));
        for (int c = 0; c < 10; ++c) {
            const QTableWidgetItem *item = table->item(0, c);
            QVERIFY(item);
            // Every cell carries the row id, the first field, in Qt::UserRole; it is not shown as
            // text.
            QCOMPARE(item->data(Qt::UserRole).toLongLong(), 7LL);
            // An invalid variant means no background was set; it is turned into an empty string to
            // match the uncoloured cases.
            const QVariant background = item->data(Qt::BackgroundRole);
            QCOMPARE(background.isValid() ? background.value<QColor>().name(QColor::HexArgb)
                                          : QString(),
                     colour);
        }
    }

    void malformedRows_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<int>("rows");
        QTest::newRow("empty text") << "" << 0;
        // Empty rows between the separators are dropped rather than shown as blank lines.
        QTest::newRow("only separators") << "||:||:" << 0;
        // An id with no fields after it still makes a row.
        QTest::newRow("row id only") << "5" << 1;
        // Fourteen fields are an id and thirteen values for ten columns; the surplus must not
        // spill into the filler, column 10.
        QTest::newRow("more fields than columns")
            << "5||,1||,2||,3||,4||,5||,6||,7||,8||,9||,10||,11||,12||,13" << 1;
    }
    void malformedRows()
    {
        QFETCH(QString, data);
        QFETCH(int, rows);
        view->fill(data);
        QCOMPARE(table->rowCount(), rows);
        if (rows)
            QVERIFY(!table->item(0, 10));
    }

    // The header's ten texts (hidden columns included, the filler left out) and cells that
    // need quoting read back with Python's csv module to the same cells.
    void exportReadsBack()
    {
        const QDate day = Clock::today();
        // Each special character sits in a cell of its own kind: the delimiter in the device,
        // quotes with a delimiter in the user, a line break in the document. The "||:" at the end
        // separates this row from enterRow.
        view->fill(QStringLiteral("9||,%1||,10:00||,2||,[L] PC;2||,say \"hi\"; bye||,||,||,"
                                  "line1\nline2||,127.0.0.1:5||,3||:")
                       .arg(day.toJulianDay()) +
                   enterRow.arg(day.toJulianDay()));
        QCOMPARE(table->rowCount(), 2);
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("log.csv"));
        QString proposed;
        view->exportFolder = out.path();
        // Takes the place of the file dialog: it notes the name the view proposes and answers with
        // a different one, so the proposal and the chosen path are checked apart.
        view->askFileName = [&](const QString &p) {
            proposed = p;
            return path;
        };
        view->exportLog();
        // The proposed name holds two dates, both today here. This test does not set the filter
        // fields; lateAnswerOfAnotherProject() left them both on today.
        const QString d = day.toString(view->fileDateFormat);
        QCOMPARE(proposed, QDir(out.path()).filePath(QStringLiteral("log_%1-%1.csv").arg(d)));
        QCOMPARE(iniValue(QStringLiteral("LP")), out.path());

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.startsWith("Date;Time;Action;Device;User;Object;Record;Document;Address;"
                                 "Time\n"));
        // Line breaks stand between the lines only, which also lets the next check find the last
        // row at the very end of the file.
        QVERIFY(!bytes.endsWith('\n'));
        // A plain row stays as it was, unquoted.
        QVERIFY(bytes.endsWith(rowTexts(1).join(QLatin1Char(';')).toLocal8Bit()));

        QProcess python;
        // newline='' hands line breaks to the csv module untouched, as it needs for a break inside
        // a quoted cell. The JSON printed back keeps cells and lines apart whatever they contain.
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import csv, json, sys\n"
                                     "with open(sys.argv[1], newline='') as f:\n"
                                     "    print(json.dumps(list(csv.reader(f, delimiter=';'))))"),
                      path});
        QVERIFY(python.waitForFinished(10000));
        QCOMPARE(python.exitCode(), 0);
        const QJsonArray lines = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
        // The header and two rows: the break inside "line1\nline2" must not count as the end of a
        // row.
        QCOMPARE(lines.size(), 3);
        QStringList header;
        for (const auto &v : lines.at(0).toArray())
            header << v.toString();
        QCOMPARE(header.size(), 10);
        QCOMPARE(header.at(8), QStringLiteral("Address"));
        QCOMPARE(header.at(9), QStringLiteral("Time"));
        for (int r = 0; r < 2; ++r) {
            QStringList cells;
            for (const auto &v : lines.at(r + 1).toArray())
                cells << v.toString();
            QCOMPARE(cells, rowTexts(r));
        }
        // Compared with the literal too, since the loop above only shows that the file and the
        // table agree.
        QCOMPARE(lines.at(1).toArray().at(4).toString(), QStringLiteral("say \"hi\"; bye"));
    }

    void exportRefusals()
    {
        QTemporaryDir out;
        // A known value, so that an export which leaves "LP" alone can be told from one that
        // writes it.
        Settings::setValue(QStringLiteral("LP"), QStringLiteral("before"));
        int asked = 0;
        QStringList errors;
        view->reportError = [&](const QString &text) { errors << text; };
        // Captured by reference below: while it is empty the dialog counts as cancelled, and
        // giving it a path later changes the answer without a new handler.
        QString answer;
        view->askFileName = [&](const QString &) {
            ++asked;
            return answer;
        };

        // An empty table opens no dialog.
        view->fill(QString());
        view->exportLog();
        QCOMPARE(asked, 0);

        // Cancelled: nothing written, "LP" unchanged.
        view->fill(enterRow.arg(Clock::today().toJulianDay()));
        // answer is still empty, so the dialog is asked once and returns no name.
        view->exportLog();
        QCOMPARE(asked, 1);
        QCOMPARE(iniValue(QStringLiteral("LP")), QStringLiteral("before"));
        QVERIFY(QDir(out.path()).isEmpty());

        // A file that cannot be opened: "LP" is written and the operator told.
        answer = out.filePath(QStringLiteral("missing/log.csv"));
        // The folder "missing" does not exist, so opening the file fails, yet "LP" already names
        // that folder: it is stored whether or not the export succeeds.
        view->exportLog();
        QCOMPARE(iniValue(QStringLiteral("LP")), out.filePath(QStringLiteral("missing")));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().contains(answer));
    }

    // The folder an export proposes next is the one the settings file keeps: the chosen one once
    // saved; one the file (or its folder) does not take is told over the window, naming what
    // refused, and the next export proposes the folder before it. The export is written all the
    // same.
    void exportFolderFollowsTheFile_data()
    {
        QTest::addColumn<QString>("refusing"); // "", "file" or "folder"
        QTest::newRow("saved") << "";
        QTest::newRow("the file refuses changes") << "file";
        QTest::newRow("its folder refuses changes") << "folder";
    }
    void exportFolderFollowsTheFile()
    {
        QFETCH(QString, refusing);
        QTemporaryDir before;
        QTemporaryDir out;
        // The view's folder and the stored one start out equal, so after a refused save both
        // should still be this one.
        view->exportFolder = before.path();
        QVERIFY(Settings::setValue(QStringLiteral("LP"), before.path()));
        view->fill(enterRow.arg(Clock::today().toJulianDay()));
        const QString path = out.filePath(QStringLiteral("log.csv"));
        QString proposed;
        // Set anew, because the handler from the test before refers to that test's local
        // variables.
        view->askFileName = [&](const QString &p) {
            proposed = p;
            return path;
        };
        const QString ini = MainWindow::iniFilePath();
        const QString refusingPath =
            refusing == QLatin1String("folder") ? QFileInfo(ini).absolutePath() : ini;
        {
            // Has to exist before the export that may show the box. The block ends the refusal
            // before the second export; refused, declared later, is released first.
            PathBoxes told(QDir::toNativeSeparators(refusingPath));
            std::unique_ptr<Unwritable> refused;
            if (!refusing.isEmpty()) {
                refused = std::make_unique<Unwritable>(refusingPath);
                // Some users, such as root, are not stopped by file permissions; the case then
                // proves nothing and is skipped.
                if (!refused->held())
                    QSKIP("this user or file system cannot make it refuse changes");
            }
            view->exportLog();
            QCOMPARE(told.shown.size(), refusing.isEmpty() ? 0 : 1);
            if (!refusing.isEmpty()) {
                QCOMPARE(told.shown.first().over, static_cast<QWidget *>(w.get()));
                QCOMPARE(told.shown.first().pathLines, 1);
            }
        }
        QVERIFY(QFileInfo(path).isFile());
        const QString kept = refusing.isEmpty() ? out.path() : before.path();
        QCOMPARE(iniValue(QStringLiteral("LP")), kept);
        // This call overwrites proposed. Its folder must be the kept one, even though the first
        // export went to a file in out.
        view->exportLog();
        QCOMPARE(QFileInfo(proposed).absolutePath(), kept);
    }

    // Long rows in a narrow table: the columns fit its width without a scroll bar, the dates and
    // the short cells whole, a header cut no narrower than its cells; widened, the columns take
    // their contents' widths again, the last one what is left.
    void columnsFitTheTable()
    {
        // Ten data columns and the filler, as in the window's own log table.
        QTableWidget narrow(0, 11);
        for (int c = 0; c < 11; ++c)
            narrow.setHorizontalHeaderItem(c,
                                           new QTableWidgetItem(QStringLiteral("Head %1").arg(c)));
        // As the window sets its tables: fixed sections, the filler one pixel wide.
        narrow.horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        // Without this the style's minimum section width would keep the filler wider than one
        // pixel.
        narrow.horizontalHeader()->setMinimumSectionSize(1);
        // With the address and timeout columns hidden, column 7, the document, is the last visible
        // one and takes the spare width.
        narrow.hideColumn(8);
        narrow.hideColumn(9);
        QDateEdit from, to;
        LogView fitted(&narrow, &from, &to, nullptr);
        narrow.resize(700, 300);
        // Shown and exposed first, so that the viewport has its real width when the columns are
        // fitted.
        narrow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&narrow));
        const QString row = QStringLiteral("7||,%1||,09:15||,2||,[L] standin||,clerk||,Customers||,"
                                           "Alpha Builders 166, a customer with a long name||,"
                                           "A document with a name longer than any table||,"
                                           "127.0.0.1:5000||,0")
                                .arg(QDate(2024, 5, 1).toJulianDay());
        fitted.fill(row + QStringLiteral("||:") + row);
        // Adds up the visible data columns only; column 10, the filler, is left out, hence the
        // strict comparison below and the + 1 after widening.
        auto visibleSum = [&] {
            int sum = 0;
            for (int c = 0; c < 10; ++c)
                if (!narrow.isColumnHidden(c))
                    sum += narrow.columnWidth(c);
            return sum;
        };
        QVERIFY(visibleSum() < narrow.viewport()->width());
        // A header is cut only down to its column's cells, which a narrow table keeps before
        // headers; the dates stay whole.
        for (int c = 0; c < 8; ++c)
            QVERIFY2(narrow.columnWidth(c) >= narrow.horizontalHeader()->sectionSizeHint(c) ||
                         narrow.columnWidth(c) >= fitted.columnFitter()->columnNeeds(c).cells,
                     qPrintable(QString::number(c)));
        QVERIFY(fitted.columnFitter()->cutText(narrow.model()->index(0, 0)).isEmpty());
        QTRY_VERIFY(!narrow.horizontalScrollBar()->isVisible());

        const int narrowed = narrow.columnWidth(7);
        narrow.resize(2000, 300);
        QTRY_VERIFY(narrow.columnWidth(7) > narrowed);
        // Widened, the columns take their contents' widths again and the last visible one the
        // room left over: together they span the table, the filler its pixel.
        QCOMPARE(visibleSum() + 1, narrow.viewport()->width());
        // Kept before the loop, because resizeColumnToContents() overwrites the widths being
        // checked.
        const int last = narrow.columnWidth(7);
        for (int c = 0; c < 8; ++c) {
            // The width the view gave, read before Qt sets its own contents width: columns 0 to 6
            // must already equal that, while column 7 must have been wider.
            const int fitted = narrow.columnWidth(c);
            narrow.resizeColumnToContents(c);
            if (c < 7)
                QCOMPARE(fitted, narrow.columnWidth(c));
            else
                QVERIFY(last > narrow.columnWidth(c));
        }
    }

    // A real server: the disconnect of a client writes a "Removed" row, which the view asks
    // for and shows in its colour.
    void realServerAnswer()
    {
        QVERIFY(f.load(QStringLiteral("Logs")));
        // Connected before the refresh, so the answer cannot be missed. The signal carries only
        // the rows, so the project's name is added here for deliver() to match.
        connect(f.server, &DBManager::LogData, view,
                [this](QString data) { view->deliver(QStringLiteral("Logs"), data); });
        f.addLanClient(4, QStringLiteral("kim"));
        // Disconnecting client 4 is what writes the log row, so it must come before the refresh
        // that asks for today's rows.
        f.server->cleanLANClients({4}, true);
        start()->setDate(Clock::today());
        end()->setDate(Clock::today());
        view->refresh(QStringLiteral("Logs"), f.server);
        QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 1, 3000);
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("Removed"));
        QCOMPARE(table->item(0, 4)->text(), QStringLiteral("kim"));
        // Compared as QColor values, so the case of the hex digits does not matter; it is the
        // colour the "removed" case in rows_data() expects.
        QCOMPARE(table->item(0, 0)->data(Qt::BackgroundRole).value<QColor>(),
                 QColor(QStringLiteral("#aaBB8FCE")));
    }
};

// Creates the QApplication that the widgets need before any test runs; the moc file included after
// it holds the code for the Q_OBJECT classes defined in this source.
QTEST_MAIN(tst_LogView)
#include "tst_logview.moc"
