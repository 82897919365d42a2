// A failure that names a path: the box lays the path out on a line of its own that never
// breaks, opens over its window and inside the screen, and without a display goes to the
// message hook as one line, never waiting for a click.
#include "core/messagehook.h"
#include "tests/support/pathboxes.h"
#include "ui/pathbox.h"

#include <QApplication>
#include <QRect>
#include <QWidget>
#include <QtTest>

class tst_PathBox : public QObject
{
    Q_OBJECT
private slots:
    void placement_data()
    {
        QTest::addColumn<QRect>("window");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QPoint>("at");
        const QRect screen(0, 0, 1280, 800);
        QTest::newRow("centred on the window")
            << QRect(100, 50, 800, 600) << QSize(400, 200) << screen << QPoint(300, 250);
        // A window at its first size at the left of the screen: the box stays over it, not in
        // the middle of the screen beyond its right edge.
        QTest::newRow("a narrow window at the left")
            << QRect(0, 0, 500, 400) << QSize(300, 150) << screen << QPoint(100, 125);
        QTest::newRow("a box wider than the window, kept on the screen")
            << QRect(0, 100, 300, 400) << QSize(600, 200) << screen << QPoint(0, 200);
        QTest::newRow("a window past the right edge")
            << QRect(1100, 100, 400, 300) << QSize(300, 150) << screen << QPoint(980, 175);
        QTest::newRow("a window above the top")
            << QRect(200, -300, 400, 400) << QSize(300, 200) << screen << QPoint(250, 0);
        QTest::newRow("a screen that does not start at 0")
            << QRect(1400, 100, 400, 300) << QSize(500, 150) << QRect(1280, 0, 1024, 768)
            << QPoint(1350, 175);
    }
    void placement()
    {
        QFETCH(QRect, window);
        QFETCH(QSize, box);
        QFETCH(QRect, screen);
        QFETCH(QPoint, at);
        QCOMPARE(PathBox::placement(window, box, screen), at);
        QVERIFY(screen.contains(QRect(at, box)));
    }

    // Every part escaped; the path in a paragraph of its own that does not break.
    void html()
    {
        PathMessage m;
        m.lines << QStringLiteral("Cannot write <b>this</b>:");
        m.path = QStringLiteral("/tmp/a & b/Zodi6_0.ini");
        m.cause = QStringLiteral("Operation not permitted");
        QCOMPARE(PathBox::html(m),
                 QStringLiteral("<p>Cannot write &lt;b&gt;this&lt;/b&gt;:</p>"
                                "<p style=\"white-space:pre\">/tmp/a &amp; b/Zodi6_0.ini</p>"
                                "<p>Operation not permitted</p>"));
    }

    // A long path stays on one line, whole, in a box over a small window; the box stays on the
    // window and the screen.
    void longPathStaysWhole()
    {
        QWidget window;
        window.setGeometry(20, 30, 420, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        PathMessage m;
        m.title = QStringLiteral("Error");
        m.lines << QStringLiteral("Настройки не сохранены.")
                << QStringLiteral("Не удается записать файл настроек Zodi6_0.ini в папку:");
        m.path = QStringLiteral("/home/user/ZidoManager/Project/Бухгалтерия склада/отчеты/2026");
        m.cause = QStringLiteral("Операция не позволена");
        m.plain = QStringLiteral("one line");
        PathBoxes boxes(m.path);
        PathBox::tell(m, &window);
        QCOMPARE(boxes.shown.size(), 1);
        const PathBoxes::Shown &box = boxes.shown.first();
        const QString wrong = box.wrong(&window, QString());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(box.plainText.split(QLatin1Char('\n')),
                 (QStringList{m.lines.at(0), m.lines.at(1), m.path, m.cause}));
    }

    // Without a display and without the hook: one line through the message hook.
    void withoutDisplayGoesToTheMessageHook()
    {
        QStringList told;
        MessageHook::setHandler([&told](const QString &title, const QString &text) {
            told << title + QLatin1Char('|') + text;
        });
        PathMessage m;
        m.title = QStringLiteral("Error");
        m.lines << QStringLiteral("Cannot write the settings file:");
        m.path = QStringLiteral("/tmp/x");
        m.plain = QStringLiteral("Settings were not saved: Cannot write the settings file /tmp/x");
        PathBox::tell(m, nullptr);
        MessageHook::setHandler({});
        QCOMPARE(told, QStringList{QStringLiteral("Error|") + m.plain});
    }
};

QTEST_MAIN(tst_PathBox)
#include "tst_pathbox.moc"
