/*
 * Checks the application's style sheet from its template to its effect on real widgets. The
 * template's numbered placeholders are examined first, then the sheet built from a font, sizes and
 * colours, both directly and through Settings. Later tests look up the images the sheet refers to,
 * measure and grab a real menu, and let Qt parse the whole sheet while its messages are collected.
 * The builder held by Settings, the message handler and the application's sheet are shared by the
 * process, so the tests that set them put them back.
 */
#include "core/settings.h"
#include "resources/resources.h"
#include "ui/stylesheet.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {
// Global because a Qt message handler is a plain function and cannot carry a list of its own.
QStringList warnings;
void collect(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtWarningMsg || type == QtCriticalMsg)
        warnings << msg;
}
} // namespace

class tst_StyleSheet : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { zidoInitResources(); }

    void templateNamesEveryPlaceholderOnce()
    {
        // The numbers go into a set because they recur: %7 and %8 stand in the first rule and
        // again in the last one. The greedy \d+ reads %10 as 10, not as 1.
        const QString tpl = styleSheetTemplate();
        QSet<int> seen;
        QRegularExpressionMatchIterator it =
            QRegularExpression(QStringLiteral("%(\\d+)")).globalMatch(tpl);
        while (it.hasNext())
            seen.insert(it.next().captured(1).toInt());
        for (int i = 1; i <= 20; ++i)
            QVERIFY2(seen.contains(i), qPrintable(QString::number(i)));
        // With 1 to 20 all found, a size of 20 rules out any other number, such as %0 or %21.
        QCOMPARE(seen.size(), 20);
        QVERIFY(!tpl.contains(QLatin1Char('\n')));
        QVERIFY(tpl.startsWith(QLatin1String("QWidget { font: %8pt \"%7\";}")));
        // The closing rule strings %2 to %20 together in a widget name, so the tail of a built
        // sheet shows these values in order. The tests below read results from it.
        QVERIFY(tpl.endsWith(QLatin1String(
            "QWidget#par_%2_%3_%4_%5_%6_%7_%8_%9_%10_%11_%12_%13_%14_%15_%16_%17_%18_%19_%20 {}")));
    }

    void derivedValues()
    {
        // The last two colours differ in one digit, so swapping %19 and %20 would show in the
        // tail.
        const QString sheet =
            buildStyleSheet(QStringLiteral("DejaVu Sans"), 10, QStringLiteral("#b0c4de"), 17, 3,
                            QStringLiteral("#d7e1ee"), QStringLiteral("#d7e1ef"));
        QVERIFY(
            sheet.endsWith(QLatin1String("QWidget#par_23_31_27_16_0_DejaVu Sans_10_9_3_4_5_6_7_9"
                                         "_0_26_0_#d7e1ee_#d7e1ef {}")));
        QVERIFY(sheet.startsWith(QLatin1String("QWidget { font: 10pt \"DejaVu Sans\";}")));
        QVERIFY(sheet.contains(QLatin1String("QWidget#workWidget {   background: #b0c4de;}")));
        QVERIFY(sheet.contains(QLatin1String("QMenu {   background: #d7e1ee;  margin: 6px; }")));
        // No percent sign followed by a digit may be left, which means each placeholder received a
        // value.
        QVERIFY(!QRegularExpression(QStringLiteral("%\\d")).match(sheet).hasMatch());
    }

    // Values are copied as they are: a "%2" inside the font family is no placeholder.
    void valuesAreNotReplacedAgain()
    {
        // Filling in the values one after another with QString::arg could replace the "%2" brought
        // in by the font name. Here it must survive, and so must a colour that reads like
        // placeholder 19.
        const QString sheet =
            buildStyleSheet(QStringLiteral("Odd %2 Font"), 9, QStringLiteral("%19"), 10, 1,
                            QStringLiteral("#aaaaaa"), QStringLiteral("#bbbbbb"));
        QVERIFY(sheet.contains(QLatin1String("font: 9pt \"Odd %2 Font\";")));
        QVERIFY(sheet.contains(QLatin1String("background: %19;}")));
    }

    void settingsStyleSheetUsesTheLightColour()
    {
        // Settings reaches the builder through a static function pointer, so it must be set before
        // styleSheet() is called and is taken away again at the end.
        Settings::setStyleSheetBuilder(&buildStyleSheet);
        Settings s;
        s.fontFamily = QStringLiteral("DejaVu Sans");
        s.fontSize = 9;
        s.fontHeight = 17;
        s.density = 3;
        const QString sheet = s.styleSheet();
        QVERIFY(sheet.endsWith(QLatin1String("_#d7e1ee_#d7e1ee {}")));
        // An invalid colour is still copied as text into the background, while the light colour
        // derived from it becomes the grey #7f7f7f.
        s.color = QStringLiteral("not a colour");
        QVERIFY(s.styleSheet().contains(QLatin1String("background: not a colour;}")));
        QVERIFY(s.styleSheet().endsWith(QLatin1String("_#7f7f7f_#7f7f7f {}")));
        Settings::setStyleSheetBuilder(nullptr);
    }

    void everyImageOfTheSheetExists()
    {
        const QString sheet =
            buildStyleSheet(QStringLiteral("DejaVu Sans"), 9, QStringLiteral("#b0c4de"), 17, 3,
                            QStringLiteral("#d7e1ee"), QStringLiteral("#d7e1ee"));
        // Captures only resource paths, which begin with a colon, up to the closing bracket.
        QRegularExpressionMatchIterator it =
            QRegularExpression(QStringLiteral("url\\((:[^)]+)\\)")).globalMatch(sheet);
        int count = 0;
        while (it.hasNext()) {
            const QString path = it.next().captured(1);
            QVERIFY2(QFile::exists(path), qPrintable(path));
            ++count;
        }
        // Without a minimum the test would pass if the pattern matched nothing and no file was
        // looked up.
        QVERIFY(count > 30);
    }

    // A menu's separator is a thin line that can be seen, not an empty band as high as an item.
    void menuSeparatorIsAVisibleLine()
    {
        QMenu menu;
        menu.setStyleSheet(buildStyleSheet(QStringLiteral("DejaVu Sans"), 9,
                                           QStringLiteral("#b0c4de"), 17, 3,
                                           QStringLiteral("#d7e1ee"), QStringLiteral("#d7e1ee")));
        QAction *stop = menu.addAction(QStringLiteral("Остановить все"));
        QAction *line = menu.addSeparator();
        QAction *exit = menu.addAction(QStringLiteral("Выход"));
        menu.popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        const QRect above = menu.actionGeometry(stop);
        const QRect band = menu.actionGeometry(line);
        const QRect below = menu.actionGeometry(exit);
        QVERIFY2(band.height() < above.height() / 2,
                 qPrintable(QStringLiteral("separator %1 high, an item %2")
                                .arg(band.height())
                                .arg(above.height())));
        // bottom() is the last row inside a rectangle, hence the -1: with one item ending at row
        // 29 and the next starting at 34, 34 - 29 - 1 = 4 rows lie between them.
        QVERIFY(below.top() - above.bottom() - 1 < above.height() / 2);
        const QImage image = menu.grab().toImage();
        const QColor background(QStringLiteral("#d7e1ee"));
        bool drawn = false;
        // Walks down the middle column of the band; one pixel unlike the menu's background is
        // enough.
        for (int y = band.top(); y <= band.bottom(); ++y)
            drawn = drawn || image.pixelColor(band.center().x(), y) != background;
        QVERIFY2(drawn, "the separator is not drawn");
        menu.close();
    }

    void qtParsesTheSheet()
    {
        warnings.clear();
        const QtMessageHandler old = qInstallMessageHandler(collect);
        qApp->setStyleSheet(buildStyleSheet(QStringLiteral("DejaVu Sans"), 9,
                                            QStringLiteral("#b0c4de"), 17, 3,
                                            QStringLiteral("#d7e1ee"), QStringLiteral("#d7e1ee")));
        // A widget has to be shown for the sheet to be applied to something while the handler is
        // listening.
        QWidget w;
        w.show();
        QApplication::processEvents();
        // The handler is restored before the check, so a failure is reported in the usual way.
        qInstallMessageHandler(old);
        qApp->setStyleSheet(QString());
        // "tyle" matches both "Style" and "stylesheet"; unrelated warnings do not fail the test.
        QVERIFY2(warnings.filter(QStringLiteral("tyle")).isEmpty(),
                 qPrintable(warnings.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(tst_StyleSheet)
#include "tst_stylesheet.moc"
