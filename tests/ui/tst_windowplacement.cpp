// The window put back where it was saved: Qt's stored form read in each of its versions, the
// exact place chosen only for a normal window whole on a screen, and a window left at the top
// edge of the screen restored there (Qt alone moves it 20 pixels lower).

#include "ui/windowplacement.h"

#include <QDataStream>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtTest>

namespace {

// Bytes of Qt's stored form, written as QWidget::saveGeometry writes them.
QByteArray stored(quint16 major, const QRect &frame, const QRect &normal, bool maximized,
                  bool fullScreen)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << quint32(0x1D9D0CB) << major << quint16(0) << frame << normal << qint32(0)
        << quint8(maximized ? 2 : 0) << quint8(fullScreen ? 4 : 0);
    if (major >= 2)
        out << qint32(1280);
    if (major >= 3)
        out << normal;
    return bytes;
}

} // namespace

class tst_WindowPlacement : public QObject
{
    Q_OBJECT

private slots:
    void readsEveryVersion_data()
    {
        QTest::addColumn<int>("major");
        QTest::newRow("version 1") << 1;
        QTest::newRow("version 2") << 2;
        QTest::newRow("version 3") << 3;
    }

    void readsEveryVersion()
    {
        QFETCH(int, major);
        const QRect frame(-2, -29, 947, 583);
        const QRect normal(0, 0, 943, 552);
        const WindowPlacement::Saved saved =
            WindowPlacement::read(stored(quint16(major), frame, normal, false, true));
        QVERIFY(saved.valid);
        QCOMPARE(saved.majorVersion, major);
        QCOMPARE(saved.frame, frame);
        QCOMPARE(saved.normal, normal);
        QVERIFY(!saved.maximized);
        QVERIFY(saved.fullScreen);
    }

    // What QWidget::saveGeometry writes reads back as the widget's geometry.
    void readsWhatQtSaves()
    {
        QWidget w;
        w.setGeometry(40, 30, 500, 400);
        const WindowPlacement::Saved saved = WindowPlacement::read(w.saveGeometry());
        QVERIFY(saved.valid);
        QCOMPARE(saved.normal, QRect(40, 30, 500, 400));
        QVERIFY(!saved.maximized && !saved.fullScreen);
    }

    void refusesOtherBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QRect r(0, 0, 600, 400);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("943x552+0+0");
        QByteArray wrongMagic = stored(3, r, r, false, false);
        wrongMagic[0] = 0x7f;
        QTest::newRow("another magic number") << wrongMagic;
        QTest::newRow("a later version") << stored(4, r, r, false, false);
        QTest::newRow("cut short") << stored(3, r, r, false, false).left(20);
        QTest::newRow("no normal geometry") << stored(3, r, QRect(), false, false);
    }

    void refusesOtherBytes()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!WindowPlacement::read(bytes).valid);
        QVERIFY(WindowPlacement::exactPlace(WindowPlacement::read(bytes), {QRect(0, 0, 1280, 800)})
                    .isNull());
    }

    void exactPlace_data()
    {
        QTest::addColumn<QRect>("normal");
        QTest::addColumn<bool>("maximized");
        QTest::addColumn<bool>("fullScreen");
        QTest::addColumn<QRect>("expected");
        const QRect top(0, 0, 943, 552);
        QTest::newRow("at the top-left corner") << top << false << false << top;
        QTest::newRow("inside") << QRect(120, 80, 900, 600) << false << false
                                << QRect(120, 80, 900, 600);
        QTest::newRow("the whole work area")
            << QRect(0, 0, 1280, 800) << false << false << QRect(0, 0, 1280, 800);
        QTest::newRow("on the second screen")
            << QRect(1400, 10, 600, 400) << false << false << QRect(1400, 10, 600, 400);
        QTest::newRow("partly off the screen")
            << QRect(-30, 0, 943, 552) << false << false << QRect();
        QTest::newRow("across two screens")
            << QRect(1000, 0, 600, 400) << false << false << QRect();
        QTest::newRow("wider than the screen")
            << QRect(0, 0, 1300, 552) << false << false << QRect();
        QTest::newRow("maximized") << top << true << false << QRect();
        QTest::newRow("full screen") << top << false << true << QRect();
    }

    void exactPlace()
    {
        QFETCH(QRect, normal);
        QFETCH(bool, maximized);
        QFETCH(bool, fullScreen);
        QFETCH(QRect, expected);
        // Two screens side by side, the second shorter.
        const QList<QRect> areas{QRect(0, 0, 1280, 800), QRect(1280, 0, 1024, 600)};
        const WindowPlacement::Saved saved =
            WindowPlacement::read(stored(3, normal, normal, maximized, fullScreen));
        QCOMPARE(WindowPlacement::exactPlace(saved, areas), expected);
    }

    // Saved without a frame (no window manager) near the top edge of the screen: the window
    // opens at that very place, every time; Qt's restore alone opens it at 20 pixels from the
    // top. The test platform keeps a frame of 2 pixels on the screen, so the rows start there;
    // the top edge itself is tried on an X server (tests/app/tst_windowrestore.cpp).
    void restoresWhereItWasLeft_data()
    {
        QTest::addColumn<QRect>("left");
        QTest::newRow("at the top-left corner") << QRect(2, 2, 500, 300);
        QTest::newRow("near the top edge") << QRect(60, 2, 500, 300);
        QTest::newRow("below the top edge") << QRect(60, 12, 500, 300);
        QTest::newRow("further in") << QRect(100, 80, 400, 260);
    }

    void restoresWhereItWasLeft()
    {
        QFETCH(QRect, left);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY2(screen.contains(left), "the test screen is smaller than the rows need");
        QByteArray bytes;
        {
            QWidget saving;
            saving.setGeometry(left);
            bytes = saving.saveGeometry();
        }
        for (int start = 1; start <= 3; ++start) {
            QWidget w;
            QVERIFY(WindowPlacement::restore(&w, bytes));
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QCOMPARE(w.geometry(), left);
            bytes = w.saveGeometry();
        }
    }

    void nothingRestoredFromOtherBytes()
    {
        QWidget w;
        w.setGeometry(10, 20, 300, 200);
        QVERIFY(!WindowPlacement::restore(&w, QByteArray("943x552+0+0")));
        QCOMPARE(w.geometry(), QRect(10, 20, 300, 200));
    }
};

QTEST_MAIN(tst_WindowPlacement)
#include "tst_windowplacement.moc"
