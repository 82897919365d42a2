#include "core/usefulfunctions.h"
#include "resources/resources.h"
#include "ui/lineediticon.h"
#include "ui/paintdelegate.h"
#include "ui/panelprogress.h"
#include "ui/slider.h"

#include <QApplication>
#include <QImage>
#include <QMovie>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

class tst_CustomWidgets : public QObject
{
    Q_OBJECT
    usefulFunctions *uf = nullptr;

    static QImage paintCell(const QVariant &background, bool selected,
                            const QString &text = QStringLiteral("x"),
                            Qt::TextElideMode elide = Qt::ElideRight)
    {
        QStandardItemModel model(1, 1);
        model.setData(model.index(0, 0), text, Qt::DisplayRole);
        if (background.isValid())
            model.setData(model.index(0, 0), background, Qt::BackgroundRole);
        PaintDelegate delegate;
        QTableView view;
        QStyleOptionViewItem opt;
        opt.initFrom(&view);
        opt.rect = QRect(10, 10, 60, 20);
        opt.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
        opt.textElideMode = elide;
        opt.state = QStyle::State_Enabled;
        if (selected)
            opt.state |= QStyle::State_Selected;
        QImage image(80, 40, QImage::Format_ARGB32);
        image.fill(QColor(0, 0, 0));
        QPainter p(&image);
        delegate.paint(&p, opt, model.index(0, 0));
        return image;
    }

private slots:
    void initTestCase()
    {
        zidoInitResources();
        uf = new usefulFunctions;
        uf->iconSize = QSize(23, 23);
        uf->rowHeight = 27;
    }
    void cleanupTestCase() { delete uf; }

    // A coloured log cell: filled with its colour (alpha applies), grid lines on its top, left
    // and one pixel below its bottom, none on the right; the cell is moved up by one pixel.
    void colouredCellTakesTheCustomPath()
    {
        const QImage image = paintCell(QColor(QStringLiteral("#aa82E0AA")), false);
        const QColor fill = image.pixelColor(60, 20);
        // #aa82e0aa over black: each channel * 0xaa / 255.
        QVERIFY(qAbs(fill.red() - 0x82 * 0xaa / 255) <= 1);
        QVERIFY(qAbs(fill.green() - 0xe0 * 0xaa / 255) <= 1);
        QVERIFY(qAbs(fill.blue() - 0xaa * 0xaa / 255) <= 1);
        // Top edge at y 9, left edge at x 10, bottom line at y 29 (rect 9..28 moved up).
        // #66666666 over the fill (top and left edges) and over black (the line below).
        const int overFill = (0x66 * 0x66 + fill.red() * (255 - 0x66)) / 255;
        QVERIFY(qAbs(image.pixelColor(40, 9).red() - overFill) <= 1);
        QVERIFY(qAbs(image.pixelColor(10, 20).red() - overFill) <= 1);
        QCOMPARE(image.pixelColor(40, 8), QColor(0, 0, 0)); // moved up by exactly one pixel
        QVERIFY(qAbs(image.pixelColor(40, 29).red() - 0x66 * 0x66 / 255) <= 1);
        QCOMPARE(image.pixelColor(69, 20), fill); // no right edge
    }

    // A coloured cell cuts a text too long for it with "…", as the standard cells do, and
    // draws a text that fits whole.
    void colouredCellCutsALongText()
    {
        const QFontMetrics metrics(QApplication::font());
        const QString longText = QStringLiteral("16 December 2026, [L] standin, far too long");
        const QString cut = PaintDelegate::shownText(metrics, longText, 50, Qt::ElideRight);
        QVERIFY(cut.endsWith(QChar(0x2026)));
        QVERIFY(metrics.horizontalAdvance(cut) <= 50);
        QCOMPARE(PaintDelegate::shownText(metrics, QStringLiteral("16.12"), 200, Qt::ElideRight),
                 QStringLiteral("16.12"));
        QCOMPARE(PaintDelegate::shownText(metrics, longText, 50, Qt::ElideNone), longText);

        const QColor colour(QStringLiteral("#aa82E0AA"));
        // Painted cut, not clipped: the cell differs from the clipped text; a short text is
        // painted alike either way.
        QVERIFY(paintCell(colour, false, longText, Qt::ElideRight) !=
                paintCell(colour, false, longText, Qt::ElideNone));
        QCOMPARE(paintCell(colour, false, QStringLiteral("16.12"), Qt::ElideRight),
                 paintCell(colour, false, QStringLiteral("16.12"), Qt::ElideNone));
    }

    void selectedColouredCellIsWhite()
    {
        const QImage image = paintCell(QColor(QStringLiteral("#aaFF0000")), true);
        QCOMPARE(image.pixelColor(60, 14), QColor(Qt::white));
    }

    // Without a background the standard delegate paints: no grid line at the top.
    void plainCellUsesTheStandardDelegate()
    {
        const QImage image = paintCell(QVariant(), false);
        QCOMPARE(image.pixelColor(40, 9), QColor(0, 0, 0));
        const QImage invalid = paintCell(QColor(), false);
        QCOMPARE(invalid.pixelColor(40, 9), QColor(0, 0, 0));
    }

    void iconFileThatCannotLoadLeavesNoIcon()
    {
        LineEditIcon edit;
        edit.setIconFile(QStringLiteral(":/no/such.png"));
        QVERIFY(edit.icon().isNull());
        QCOMPARE(edit.textMargins(), QMargins(1, 1, 1, 1));
        edit.setIconFile(QString());
        QVERIFY(edit.icon().isNull());
    }

    void iconIsFadedGrey()
    {
        QImage red(4, 4, QImage::Format_ARGB32);
        red.fill(QColor(255, 0, 0, 255));
        const QImage faded = LineEditIcon::fadedImage(red);
        QCOMPARE(faded.pixelColor(1, 1).red(), 87);
        QCOMPARE(faded.pixelColor(1, 1).green(), 87);
        QCOMPARE(faded.pixelColor(1, 1).blue(), 87);
        QCOMPARE(faded.pixelColor(1, 1).alpha(), 85);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("red.png"));
        QVERIFY(red.save(path));
        LineEditIcon edit;
        edit.setIconFile(path);
        QVERIFY(!edit.icon().isNull());
        QCOMPARE(edit.textMargins(), QMargins(23, 1, 1, 1));
    }

    // The icon is drawn at (m/2 + 1, m/2 + 1) with m = rowHeight / 3 = 9: from (5, 5).
    void iconIsDrawnInsideOnTheLeft()
    {
        QTemporaryDir dir;
        QImage black(8, 8, QImage::Format_ARGB32);
        black.fill(QColor(0, 0, 0, 255));
        const QString path = dir.filePath(QStringLiteral("black.png"));
        QVERIFY(black.save(path));
        LineEditIcon edit;
        edit.setStyleSheet(QStringLiteral("QLineEdit { background: white; border: none; }"));
        edit.resize(200, 30);
        edit.setIconFile(path);
        const QImage shot = edit.grab().toImage();
        QVERIFY(shot.pixelColor(3, 3).red() > 240); // outside the icon
        QVERIFY(shot.pixelColor(8, 8).red() < 200); // grey 0 at alpha 85 over white: 170
        QVERIFY(shot.pixelColor(8, 8).red() > 150);
    }

    void sliderLabels()
    {
        Slider slider;
        slider.setRange(1, 6);
        slider.resize(400, 40);
        QCOMPARE(slider.orientation(), Qt::Horizontal);
        QCOMPARE(slider.tickInterval(), 1);
        const auto labels = slider.tickLabels();
        QStyleOptionSlider opt;
        opt.initFrom(&slider);
        opt.orientation = Qt::Horizontal;
        opt.minimum = 1;
        opt.maximum = 6;
        const int available =
            slider.style()->pixelMetric(QStyle::PM_SliderSpaceAvailable, &opt, &slider);
        const int length = slider.style()->pixelMetric(QStyle::PM_SliderLength, &opt, &slider);
        QStringList texts;
        for (const auto &l : labels)
            texts << l.second;
        QCOMPARE(texts, QStringList({"1", "2", "3", "4", "5", "6"}));
        for (int v = 1; v <= 5; ++v)
            QCOMPARE(labels.at(v - 1).first,
                     QStyle::sliderPositionFromValue(1, 6, v, available, false) + length);
        QCOMPARE(labels.last().first,
                 QStyle::sliderPositionFromValue(1, 6, 6, available, false) - length);

        // Crowded: labels that would start less than a handle length after the previous one
        // are skipped.
        slider.setRange(1, 100);
        slider.resize(200, 40);
        const auto crowded = slider.tickLabels();
        QVERIFY(crowded.size() < 100);
        QVERIFY(!crowded.isEmpty());
        QCOMPARE(crowded.first().second, QStringLiteral("1"));
        for (int i = 1; i < crowded.size(); ++i)
            QVERIFY(crowded.at(i).first - length >= crowded.at(i - 1).first);

        slider.setOrientation(Qt::Vertical);
        QVERIFY(slider.tickLabels().isEmpty());
        slider.grab(); // paints without labels
    }

    // With a title the overlay passes 0.6 after seven steps and reaches full opacity 78 steps
    // later; without one it passes 0.6 after 28 steps. The fade timer is driven directly.
    void fadeIn_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("stepsTo06");
        QTest::newRow("with title") << QStringLiteral("Loading") << 7;
        QTest::newRow("without title") << QString() << 28;
    }

    void fadeIn()
    {
        QFETCH(QString, title);
        QFETCH(int, stepsTo06);
        QWidget parent;
        auto *panel = new panelProgress(&parent);
        panel->SetLabelText(title);
        QVERIFY(!panel->isActive());
        panel->startFadeIn();
        QVERIFY(panel->isActive());
        QVERIFY(panel->isVisibleTo(&parent));
        QVERIFY(panel->fadeTimer()->isActive());
        QCOMPARE(panel->fadeTimer()->interval(), 7);
        QCOMPARE(panel->movie()->state(), QMovie::Running);
        QCOMPARE(panel->opacity(), 0.05);
        panel->fadeTimer()->stop(); // steps are driven by hand below
        int steps = 0;
        while (panel->opacity() < 0.6) {
            panel->updateTimeout();
            ++steps;
        }
        QCOMPARE(steps, stepsTo06);
        if (!title.isEmpty()) {
            int more = 0;
            while (panel->opacity() < 1.0 && more < 1000) {
                panel->updateTimeout();
                ++more;
            }
            QCOMPARE(more, 78);
            panel->updateTimeout();
            QCOMPARE(panel->opacity(), 1.0);
        }
        panel->startFadeIn(); // already active: nothing changes
        QVERIFY(panel->opacity() >= 0.6);
        panel->stopProgress();
        QVERIFY(!panel->isActive());
        QVERIFY(!panel->isVisibleTo(&parent));
        QVERIFY(!panel->fadeTimer()->isActive());
        const qreal stopped = panel->opacity();
        panel->updateTimeout();
        QCOMPARE(panel->opacity(), stopped);
    }

    void cancelEmitsOnceAndHidesTheRow()
    {
        QWidget parent;
        auto *panel = new panelProgress(&parent);
        parent.show();
        auto *cancel = panel->findChild<QPushButton *>(QStringLiteral("btnCancel"));
        auto *row = panel->findChild<QWidget *>(QStringLiteral("frameCancel"));
        QVERIFY(cancel && row);
        QVERIFY(!row->isVisibleTo(panel));
        panel->ShowCancel(true);
        QVERIFY(row->isVisibleTo(panel));
        QSignalSpy spy(panel, &panelProgress::Cancel);
        panel->startFadeIn();
        cancel->click();
        QCOMPARE(spy.count(), 1);
        QVERIFY(!row->isVisibleTo(panel));
        QVERIFY(panel->isActive()); // the overlay stays until stopped
        panel->stopProgress();
    }

    void schemes()
    {
        panelProgress panel;
        auto *frame = panel.findChild<QWidget *>(QStringLiteral("frameProgress"));
        auto *top = panel.findChild<QWidget *>(QStringLiteral("top"));
        panel.setWhiteScheme(false);
        QCOMPARE(frame->styleSheet(), QStringLiteral("QFrame {background-color: #dcdcdc}"));
        QVERIFY(top->styleSheet().contains(QLatin1String("rgba(254, 254, 254, 0)")));
        QVERIFY(top->styleSheet().contains(QLatin1String("rgba(220, 220, 220, 255)")));
        panel.setWhiteScheme(true);
        QCOMPARE(frame->styleSheet(), QStringLiteral("QFrame {background-color: #ffffff}"));
        QVERIFY(top->styleSheet().contains(QLatin1String("rgba(255, 255, 255, 255)")));
    }
};

QTEST_MAIN(tst_CustomWidgets)
#include "tst_customwidgets.moc"
