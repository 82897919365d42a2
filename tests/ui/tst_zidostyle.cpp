#include "ui/zidostyle.h"

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QStyleOption>
#include <QToolButton>
#include <QtTest>

class tst_ZidoStyle : public QObject
{
    Q_OBJECT
private slots:
    void smallIconsAre24()
    {
        ZidoStyle style(QColor(QStringLiteral("#b0c4de")));
        QCOMPARE(style.pixelMetric(QStyle::PM_SmallIconSize), 24);
        // Other metrics are the base style's.
        QCOMPARE(style.pixelMetric(QStyle::PM_ButtonMargin),
                 style.baseStyle()->pixelMetric(QStyle::PM_ButtonMargin));
    }

    // The drop indicator is a 6-pixel line in the accent colour across the whole view, at the
    // indicator's top, whatever the indicator's own width (a drop onto an item included).
    void dropIndicatorSpansTheView_data()
    {
        QTest::addColumn<QRect>("indicator");
        QTest::newRow("between items") << QRect(10, 40, 120, 0);
        QTest::newRow("onto an item") << QRect(10, 40, 120, 20);
    }

    void dropIndicatorSpansTheView()
    {
        QFETCH(QRect, indicator);
        const QColor accent(QStringLiteral("#c03020"));
        ZidoStyle style(accent);
        QListWidget view;
        view.resize(300, 100);
        QImage image(320, 100, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            QStyleOption opt;
            opt.rect = indicator;
            style.drawPrimitive(QStyle::PE_IndicatorItemViewItemDrop, &opt, &p, &view);
        }
        QCOMPARE(image.pixelColor(0, 40), accent);
        QCOMPARE(image.pixelColor(150, 40), accent);
        QCOMPARE(image.pixelColor(299, 40), accent);
        QCOMPARE(image.pixelColor(150, 38), accent); // 6 pixels wide around the top edge
        QCOMPARE(image.pixelColor(150, 42), accent);
        QCOMPARE(image.pixelColor(310, 40), QColor(Qt::white));
        QCOMPARE(image.pixelColor(150, 50), QColor(Qt::white));
    }

    // A null indicator rectangle is the base style's to draw.
    void nullIndicatorGoesToTheBaseStyle()
    {
        ZidoStyle style(QColor(Qt::red));
        auto draw = [](const QStyle *s) {
            QImage image(50, 50, QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter p(&image);
            QStyleOption opt;
            opt.rect = QRect();
            s->drawPrimitive(QStyle::PE_IndicatorItemViewItemDrop, &opt, &p, nullptr);
            return image;
        };
        const QImage ours = draw(&style);
        QCOMPARE(ours, draw(style.baseStyle()));
        for (int x = 0; x < 50; ++x)
            QVERIFY(ours.pixelColor(x, 0) != QColor(Qt::red));
    }

    // Text beside the icon: the icon sits at the left, the text after it; a text-only button
    // that has an icon still shows the icon. Arrows are never drawn.
    void toolButtonLabelDrawsIconAndText_data()
    {
        QTest::addColumn<int>("buttonStyle");
        QTest::newRow("text beside icon") << int(Qt::ToolButtonTextBesideIcon);
        QTest::newRow("text only") << int(Qt::ToolButtonTextOnly);
    }

    void toolButtonLabelDrawsIconAndText()
    {
        QFETCH(int, buttonStyle);
        ZidoStyle style(QColor(Qt::blue));
        QToolButton button;
        button.setText(QStringLiteral("Refresh"));
        QPixmap red(16, 16);
        red.fill(Qt::red);
        button.setIcon(QIcon(red));
        button.setIconSize(QSize(16, 16));
        button.setToolButtonStyle(Qt::ToolButtonStyle(buttonStyle));
        button.resize(120, 30);
        QImage image(120, 30, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            QStyleOptionToolButton opt;
            opt.initFrom(&button);
            opt.rect = button.rect();
            opt.toolButtonStyle = Qt::ToolButtonStyle(buttonStyle);
            opt.icon = button.icon();
            opt.iconSize = button.iconSize();
            opt.text = button.text();
            style.drawControl(QStyle::CE_ToolButtonLabel, &opt, &p, &button);
        }
        // Icon area: 16 + 4 pixels wide from the left, icon centred in it.
        QCOMPARE(image.pixelColor(10, 15), QColor(Qt::red));
        bool text = false;
        for (int x = 24; x < 120 && !text; ++x)
            for (int y = 5; y < 25 && !text; ++y)
                text = image.pixelColor(x, y) != QColor(Qt::white) &&
                       image.pixelColor(x, y) != QColor(Qt::red);
        QVERIFY(text);
    }

    // A button with a text and no icon gives its text all but a 4-pixel margin, so that at its
    // size hint (its text and two spaces, a menu's indicator) the text is drawn whole: no "…".
    void textWithoutIconIsWholeAtTheSizeHint_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("menu");
        QTest::newRow("December") << QStringLiteral("December") << false;
        QTest::newRow("декабрь, menu") << QStringLiteral("декабрь") << true;
        QTest::newRow("сентябрь, menu") << QStringLiteral("сентябрь") << true;
        QTest::newRow("specified") << QStringLiteral("specified") << false;
    }
    void textWithoutIconIsWholeAtTheSizeHint()
    {
        QFETCH(QString, text);
        QFETCH(bool, menu);
        ZidoStyle style(QColor(Qt::blue));
        QToolButton button;
        button.setStyle(&style);
        button.setText(text);
        button.setIconSize(QSize(24, 24));
        QMenu popup;
        if (menu) {
            button.setMenu(&popup);
            button.setPopupMode(QToolButton::InstantPopup);
        }
        button.resize(button.sizeHint());
        const int advance = button.fontMetrics().horizontalAdvance(text);
        QVERIFY2(ZidoStyle::labelTextWidth(&button) >= advance,
                 qPrintable(QStringLiteral("%1 for a text of %2")
                                .arg(ZidoStyle::labelTextWidth(&button))
                                .arg(advance)));
        QImage image(button.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            QStyleOptionToolButton opt;
            opt.initFrom(&button);
            opt.rect = button.rect();
            opt.toolButtonStyle = Qt::ToolButtonTextOnly;
            opt.text = text;
            style.drawControl(QStyle::CE_ToolButtonLabel, &opt, &p, &button);
        }
        // The text starts after the margin; in the label's width it is not elided.
        int first = -1;
        for (int x = 0; x < image.width() && first < 0; ++x)
            for (int y = 0; y < image.height() && first < 0; ++y)
                if (image.pixelColor(x, y) != QColor(Qt::white))
                    first = x;
        QVERIFY2(first >= 4 && first < 8, qPrintable(QString::number(first)));
        QCOMPARE(button.fontMetrics().elidedText(text, Qt::ElideRight,
                                                 ZidoStyle::labelTextWidth(&button)),
                 text);
        button.setStyle(nullptr);
    }

    // The label's text takes its colour from the option, where a style sheet puts the colour of
    // the button's state, not from the widget's own palette (which a calendar's month button
    // turns to the highlight's text colour on every paint).
    void textIsInTheOptionsColour()
    {
        ZidoStyle style(QColor(Qt::blue));
        QToolButton button;
        button.setStyle(&style);
        button.setText(QStringLiteral("декабрь"));
        button.resize(button.sizeHint());
        QPalette own = button.palette();
        own.setColor(QPalette::ButtonText, Qt::white);
        button.setPalette(own);
        QImage image(button.size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            QStyleOptionToolButton opt;
            opt.initFrom(&button);
            opt.rect = button.rect();
            opt.toolButtonStyle = Qt::ToolButtonTextOnly;
            opt.text = button.text();
            opt.palette.setColor(QPalette::ButtonText, QColor(Qt::black));
            style.drawControl(QStyle::CE_ToolButtonLabel, &opt, &p, &button);
        }
        int darkest = 255;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                darkest = qMin(darkest, qGray(image.pixel(x, y)));
        QVERIFY2(darkest < 64, qPrintable(QString::number(darkest)));
        button.setStyle(nullptr);
    }

    void toolButtonLabelNeedsAToolButton()
    {
        ZidoStyle style(QColor(Qt::blue));
        QWidget other;
        other.resize(60, 20);
        QImage image(60, 20, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            QStyleOptionToolButton opt;
            opt.rect = QRect(0, 0, 60, 20);
            opt.text = QStringLiteral("x");
            style.drawControl(QStyle::CE_ToolButtonLabel, &opt, &p, &other);
        }
        for (int x = 0; x < 60; ++x)
            QCOMPARE(image.pixelColor(x, 10), QColor(Qt::white));
    }
};

QTEST_MAIN(tst_ZidoStyle)
#include "tst_zidostyle.moc"
