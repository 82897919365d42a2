#include "core/paths.h"
#include "ui/sizesavingdialog.h"

#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

namespace {
// A dialog built in the order derived dialogs follow; `wideContent` gives it a fixed-width
// child so that fitting it to its contents has a visible effect.
class TestDialog : public sizeSavingDialog
{
public:
    TestDialog(QWidget *mainWindow, const QString &ini, int preset, int wideContent = 0)
        : sizeSavingDialog(mainWindow)
    {
        setObjectName(QStringLiteral("modalTest"));
        if (wideContent > 0) {
            auto *layout = new QVBoxLayout(this);
            auto *label = new QLabel(QStringLiteral("wide"), this);
            label->setFixedSize(wideContent, 450);
            layout->addWidget(label);
        }
        setAttribute(Qt::WA_DeleteOnClose);
        setMainWindow(mainWindow);
        restoreSize(ini, preset);
    }
};
} // namespace

class tst_SizeSavingDialog : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    QString ini;

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        ini = dir->filePath(QStringLiteral("Zodi6_0.ini"));
    }

    void geometryRules_data()
    {
        QTest::addColumn<QRect>("mainWindow");
        QTest::addColumn<QSize>("stored"); // invalid: nothing stored
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("pos"); // only checked for a first opening
        QTest::newRow("first opening") << QRect(100, 50, 1000, 700) << QSize() << QSize(1920, 1040)
                                       << QSize(600, 490) << QPoint(299, 68);
        QTest::newRow("narrow main window takes the minimum width")
            << QRect(0, 0, 833, 700) << QSize() << QSize(1920, 1040) << QSize(500, 490)
            << QPoint(416 - 250, 18);
        QTest::newRow("odd edges truncate towards zero")
            << QRect(-1000, 10, 1000, 600) << QSize() << QSize(1920, 1040) << QSize(600, 420)
            << QPoint(-800, 28);
        QTest::newRow("stored larger than the screen")
            << QRect() << QSize(3000, 3000) << QSize(1920, 1040) << QSize(1920, 1040) << QPoint();
        QTest::newRow("stored below the minimum")
            << QRect() << QSize(300, 200) << QSize(1920, 1040) << QSize(500, 400) << QPoint();
        QTest::newRow("stored within the limits")
            << QRect() << QSize(700, 450) << QSize(1920, 1040) << QSize(700, 450) << QPoint();
    }

    void geometryRules()
    {
        QFETCH(QRect, mainWindow);
        QFETCH(QSize, stored);
        QFETCH(QSize, available);
        QFETCH(QSize, size);
        QFETCH(QPoint, pos);
        if (stored.isValid()) {
            QCOMPARE(sizeSavingDialog::effectiveSize(
                         sizeSavingDialog::storedSizeOnScreen(stored, available)),
                     size);
            return;
        }
        const QSize first =
            sizeSavingDialog::effectiveSize(sizeSavingDialog::proportionalSize(mainWindow.size()));
        QCOMPARE(first, size);
        QCOMPARE(sizeSavingDialog::placement(mainWindow, first.width()), pos);
    }

    void firstOpeningIsProportionalAndCentred()
    {
        QWidget main;
        main.setGeometry(100, 50, 1000, 700);
        auto *d = new TestDialog(&main, ini, sizeSavingDialog::PresetMainWindow);
        QCOMPARE(d->size(), QSize(600, 490));
        QCOMPARE(d->pos(), QPoint(299, 68));
        QCOMPARE(d->minimumSize(), QSize(500, 400));
        const Qt::WindowFlags flags = d->windowFlags();
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::CustomizeWindowHint);
        QVERIFY(!(flags & Qt::WindowCloseButtonHint));
        QVERIFY(!(flags & Qt::WindowSystemMenuHint));
        delete d;
    }

    void fitPresetPlacesByTheFittedWidth()
    {
        QWidget main;
        main.setGeometry(100, 50, 1000, 700);
        // Wider than the minimum; a window is fitted to at most 2/3 of the screen.
        auto *d = new TestDialog(&main, ini, sizeSavingDialog::PresetFit, 515);
        QVERIFY2(d->width() > 515, qPrintable(QString::number(d->width())));
        QCOMPARE(d->pos(), sizeSavingDialog::placement(main.geometry(), d->width()));
        QVERIFY(d->width() < 600);
        QVERIFY(d->pos().x() > 299); // not placed by the width before the fit
        delete d;
    }

    // Closing stores the size whether the dialog was accepted or rejected; the next opening
    // takes it and is not re-centred.
    void closingStoresTheSize_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("cancel") << false;
        QTest::newRow("save") << true;
    }

    void closingStoresTheSize()
    {
        QFETCH(bool, accept);
        QWidget main;
        main.setGeometry(100, 50, 1000, 700);
        QPointer<TestDialog> d = new TestDialog(&main, ini, sizeSavingDialog::PresetMainWindow);
        d->resize(640, 480);
        accept ? d->accept() : d->reject();
        {
            QSettings s(ini, QSettings::IniFormat);
            QCOMPARE(s.value(QStringLiteral("Geometry/modalTest")).toSize(), QSize(640, 480));
        }
        QFile file(ini);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("modalTest=@Size(640 480)"));
        delete d.data();

        auto *again = new TestDialog(&main, ini, sizeSavingDialog::PresetMainWindow);
        QCOMPARE(again->size(), QSize(640, 480));
        QVERIFY(again->pos() != QPoint(299, 68));
        delete again;
    }

    void unreadableStoredValueFallsBackToThePreset()
    {
        {
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("Geometry/modalTest"), QStringLiteral("wide"));
        }
        QWidget main;
        main.setGeometry(100, 50, 1000, 700);
        auto *d = new TestDialog(&main, ini, sizeSavingDialog::PresetMainWindow);
        QCOMPARE(d->size(), QSize(600, 490));
        QCOMPARE(d->pos(), QPoint(299, 68));
        delete d;
    }
};

QTEST_MAIN(tst_SizeSavingDialog)
#include "tst_sizesavingdialog.moc"
