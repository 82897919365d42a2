// The panes' sizes kept as text and put back: the same sizes at the same width, the fixed pane's
// width at another one, and a text that is no size of every pane refused with the sizes left
// as they were.

#include "ui/panesizes.h"

#include <QSplitter>
#include <QtTest>

namespace {
// A splitter as the window's: two panes that cannot be collapsed, the first keeping its width
// when the splitter grows.
struct TwoPanes
{
    QSplitter splitter{Qt::Horizontal};
    TwoPanes(int width)
    {
        splitter.addWidget(new QWidget);
        splitter.addWidget(new QWidget);
        splitter.setChildrenCollapsible(false);
        splitter.setStretchFactor(0, 0);
        splitter.setStretchFactor(1, 1);
        splitter.resize(width, 100);
    }
    bool show()
    {
        splitter.show();
        return QTest::qWaitForWindowExposed(&splitter);
    }
    int room() const { return splitter.sizes().at(0) + splitter.sizes().at(1); }
};
} // namespace

class tst_PaneSizes : public QObject
{
    Q_OBJECT

private slots:
    void sameSizesAtTheSameWidth()
    {
        QString text;
        QList<int> left;
        {
            TwoPanes panes(600);
            QVERIFY(panes.show());
            const int room = panes.room();
            panes.splitter.setSizes({230, room - 230});
            left = panes.splitter.sizes();
            QCOMPARE(left.at(0), 230);
            text = PaneSizes::text(&panes.splitter);
            QCOMPARE(text, QStringLiteral("230,%1").arg(room - 230));
        }
        // Several starts, each from what the one before left.
        for (int start = 0; start < 3; ++start) {
            TwoPanes panes(600);
            QVERIFY(panes.show());
            QVERIFY(PaneSizes::restore(&panes.splitter, text));
            QCOMPARE(panes.splitter.sizes(), left);
            text = PaneSizes::text(&panes.splitter);
        }
    }

    // Put back before the splitter is shown, and shown wider than it was saved: the first pane
    // keeps its width, the second takes the room added.
    void theFixedPaneKeepsItsWidth()
    {
        TwoPanes panes(800);
        QVERIFY(PaneSizes::restore(&panes.splitter, QStringLiteral("230,365")));
        QVERIFY(panes.show());
        QCOMPARE(panes.splitter.sizes().at(0), 230);
        QCOMPARE(panes.splitter.sizes().at(1), panes.room() - 230);
    }

    void read_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("two sizes") << "230,365" << QList<int>{230, 365};
        QTest::newRow("blanks around them") << " 230 , 365 " << QList<int>{230, 365};
        QTest::newRow("empty") << "" << QList<int>();
        QTest::newRow("no number") << "abc" << QList<int>();
        QTest::newRow("one pane of two") << "230" << QList<int>();
        QTest::newRow("three panes of two") << "230,365,100" << QList<int>();
        QTest::newRow("a pane of no width") << "230,0" << QList<int>();
        QTest::newRow("the first of no width") << "0,365" << QList<int>();
        QTest::newRow("a negative width") << "-5,365" << QList<int>();
        QTest::newRow("another separator") << "230;365" << QList<int>();
        QTest::newRow("a part that is no number") << "230,x" << QList<int>();
        QTest::newRow("an empty part") << "230," << QList<int>();
        QTest::newRow("a fraction") << "230.5,365" << QList<int>();
        QTest::newRow("beyond any screen") << "230,99999999" << QList<int>();
        QTest::newRow("beyond an int") << "230,99999999999" << QList<int>();
    }

    void read()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, sizes);
        QCOMPARE(PaneSizes::read(text, 2), sizes);
        TwoPanes panes(600);
        QVERIFY(panes.show());
        const int room = panes.room();
        panes.splitter.setSizes({200, room - 200});
        const QList<int> before = panes.splitter.sizes();
        QCOMPARE(PaneSizes::restore(&panes.splitter, text), !sizes.isEmpty());
        if (sizes.isEmpty())
            QCOMPARE(panes.splitter.sizes(), before);
        else
            QCOMPARE(panes.splitter.sizes().at(0), sizes.at(0));
    }
};

QTEST_MAIN(tst_PaneSizes)
#include "tst_panesizes.moc"
