/*
 * Checks how dialogs derived from sizeSavingDialog choose, place and store their size, and that
 * their texts still fit when the dialog is as small as it may get. The rules are first tested as
 * plain calculations, then on a small dialog that goes through opening, closing and opening again,
 * with the size carried over in an INI file. The last large test builds the program's real dialogs
 * in two languages, shrinks each to its minimum and looks for cut texts on every tab. The INI file
 * lies in a temporary directory that is renewed before each test.
 */
#include "core/paths.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "model/omfields.h"
#include "model/omobject.h"
#include "resources/resources.h"
#include "ui/modalabout.h"
#include "ui/modalbaseproperties.h"
#include "ui/modalemailacc.h"
#include "ui/modalemailaccounts.h"
#include "ui/modalfilestorage.h"
#include "ui/modalmessage.h"
#include "ui/modaloptions.h"
#include "ui/modalstoragemanager.h"
#include "ui/stylesheet.h"

#include "tests/support/wholetexts.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <map>

namespace {
// A dialog built in the order derived dialogs follow; `wideContent` gives it a fixed-width
// child so that fitting it to its contents has a visible effect.
class TestDialog : public sizeSavingDialog
{
public:
    TestDialog(QWidget *mainWindow, const QString &ini, int preset, int wideContent = 0)
        : sizeSavingDialog(mainWindow)
    {
        // The name has to be set before restoreSize(), since the size is kept under it, here as
        // Geometry/modalTest. The content has to be in place by then too, or the fit would have
        // nothing to measure.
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
using WholeTexts::cutTexts;
} // namespace

class tst_SizeSavingDialog : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    QString ini;

private slots:
    void init()
    {
        // init() runs before each test function and each data row, and assigning the new directory
        // deletes the previous one, so no stored size reaches the next row.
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
        // The size is 60% of the main window's width and 70% of its height: 1000 x 700 gives 600 x
        // 490. QRect's right edge is 100 + 1000 - 1 = 1099, so the middle is (100 + 1099) / 2 =
        // 599 and x is 599 - 300 = 299; y is the top plus 18.
        QTest::newRow("first opening") << QRect(100, 50, 1000, 700) << QSize() << QSize(1920, 1040)
                                       << QSize(600, 490) << QPoint(299, 68);
        // 60% of 833 is just under 500, so the minimum width applies, and the centring has to use
        // that 500: the middle is 832 / 2 = 416, less 250.
        QTest::newRow("narrow main window takes the minimum width")
            << QRect(0, 0, 833, 700) << QSize() << QSize(1920, 1040) << QSize(500, 490)
            << QPoint(416 - 250, 18);
        // The edges are -1000 and -1; their sum -1001 halves to -500, not -501, and -500 - 300
        // gives -800.
        QTest::newRow("odd edges truncate towards zero")
            << QRect(-1000, 10, 1000, 600) << QSize() << QSize(1920, 1040) << QSize(600, 420)
            << QPoint(-800, 28);
        // A stored size is cut to the available screen area first and raised to the minimum of 500
        // x 400 afterwards.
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
        // With a stored size only the size is compared; the position column stays empty in those
        // rows.
        if (stored.isValid()) {
            QCOMPARE(sizeSavingDialog::effectiveSize(
                         sizeSavingDialog::storedSizeOnScreen(stored, available)),
                     size);
            return;
        }
        // The minimum is applied before the placement, because the dialog is centred by the width
        // it really gets.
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
        // CustomizeWindowHint switches off the default title bar buttons, so the title can stay
        // while the close button and the system menu are left out.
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
        // The layout adds its margins to the 515 pixels of the label, so the dialog comes out
        // wider than its content.
        QVERIFY2(d->width() > 515, qPrintable(QString::number(d->width())));
        QCOMPARE(d->pos(), sizeSavingDialog::placement(main.geometry(), d->width()));
        QVERIFY(d->width() < 600);
        // The middle of the main window is 599, so a dialog narrower than the proportional 600
        // starts further right than 299; a fitted width of 540, for example, would give 599 - 270
        // = 329.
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
        // The dialog has WA_DeleteOnClose, so closing it may lead to its deletion; the QPointer
        // would then be null and the delete below would do nothing.
        QPointer<TestDialog> d = new TestDialog(&main, ini, sizeSavingDialog::PresetMainWindow);
        // 640 x 480 lies above the minimum and differs from the proportional 600 x 490, so the
        // value found later can only come from this resize.
        d->resize(640, 480);
        accept ? d->accept() : d->reject();
        {
            QSettings s(ini, QSettings::IniFormat);
            QCOMPARE(s.value(QStringLiteral("Geometry/modalTest")).toSize(), QSize(640, 480));
        }
        // The raw text is compared as well, which pins the form in which the size is written to
        // the file and not just that QSettings can read it back.
        QFile file(ini);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("modalTest=@Size(640 480)"));
        delete d.data();

        auto *again = new TestDialog(&main, ini, sizeSavingDialog::PresetMainWindow);
        QCOMPARE(again->size(), QSize(640, 480));
        QVERIFY(again->pos() != QPoint(299, 68));
        delete again;
    }

    // Every dialog at its minimum size shows each text of its buttons and labels in full, in
    // both languages, with the program's style sheet; on every tab.
    void textsFitAtTheMinimumSize_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("language");
        // Eight dialogs in two languages make 16 rows, named like "options en".
        for (const char *language : {"en", "ru"})
            for (const char *dialog : {"options", "properties", "message", "about", "storages",
                                       "storage", "email-accounts", "email-account"})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(dialog, language)))
                    << QString::fromLatin1(dialog) << QString::fromLatin1(language);
    }

    void textsFitAtTheMinimumSize()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, language);
        zidoInitResources();
        Paths::setProgramDir(dir->path());
        Translator translator(language);
        translator.setupLanguages();
        translator.setCurrentLanguage(language);
        usefulFunctions uf;
        // The builder has to be registered before styleSheet() is called below, and it is taken
        // away again at the end because it is set for the whole process.
        Settings::setStyleSheetBuilder(&buildStyleSheet);
        Settings settings;
        settings.load();
        settings.versions = QStringList({QStringLiteral("6.0.5"), QStringLiteral("6.0.6")});
        uf.styleSheet = settings.styleSheet();
        // With an empty sheet the texts would be measured in the default look, and the test would
        // say nothing about the styled dialogs.
        QVERIFY(!uf.styleSheet.isEmpty());

        QWidget main;
        main.setGeometry(0, 0, 800, 600);
        auto *users = new omObject(1, QStringLiteral("Users"));
        auto *login = new omStringField(1, QStringLiteral("Login"));
        login->sub = 1;
        users->fields << login;
        const QList<omObject *> objects{users};
        // Only the maker named by the row is called. The makers capture by reference, so the main
        // window, settings and objects must outlive the dialog.
        const std::map<QString, std::function<QDialog *()>> makers{
            {QStringLiteral("options"), [&] { return new modalOptions(&main, &settings); }},
            {QStringLiteral("properties"),
             [&] {
                 auto *d = new modalBaseProperties(&main, objects);
                 dbOwn p;
                 p.name = QStringLiteral("Demo");
                 p.inactivity = 60;
                 // The same number as the id given to the users object above.
                 p.usersObjId = 1;
                 d->setProperties(p);
                 return d;
             }},
            {QStringLiteral("message"),
             [&] {
                 return new modalMessage(&main, {{1, false}}, true);
             }},
            {QStringLiteral("about"), [&] { return new modalAbout(&main); }},
            {QStringLiteral("storages"), [&] { return new modalStorageManager(&main, &settings); }},
            {QStringLiteral("storage"), [&] { return new modalFileStorage(&main, {}); }},
            {QStringLiteral("email-accounts"),
             [&] { return new modalEmailAccounts(&main, &settings); }},
            {QStringLiteral("email-account"), [&] { return new modalEmailAcc(&main, {}); }},
        };
        QPointer<QDialog> d = makers.at(dialog)();
        d->setStyleSheet(uf.styleSheet); // as the dialogs are run
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d));
        // The shrinking comes after the window is exposed, and the comparison that follows makes
        // sure the size was really taken before any text is measured.
        d->resize(d->minimumSize());
        QCOMPARE(d->size(), d->minimumSize());
        // The common minimum width is demanded only of dialogs that derive from sizeSavingDialog;
        // for another kind the cast gives null and the check passes.
        QVERIFY(d->minimumWidth() >= sizeSavingDialog::minimumDialogSize().width() ||
                !qobject_cast<sizeSavingDialog *>(d.data()));

        const QList<QTabWidget *> tabs = d->findChildren<QTabWidget *>();
        QTabWidget *pages = tabs.isEmpty() ? nullptr : tabs.first();
        // A dialog without tabs counts as a single page, so its texts are checked once.
        for (int page = 0; page < (pages ? pages->count() : 1); ++page) {
            if (pages)
                pages->setCurrentIndex(page);
            // Pending events and the layout are worked off first, so that the page just brought to
            // the top is measured at its final geometry.
            QCoreApplication::processEvents();
            d->layout()->activate();
            const QStringList cut = cutTexts(d);
            QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("page %1 at %2 x %3: %4")
                                                   .arg(page)
                                                   .arg(d->width())
                                                   .arg(d->height())
                                                   .arg(cut.join(QStringLiteral("; ")))));
        }
        d->reject();
        delete d.data();
        // The objects belong to the test and are freed only after the dialog that was given them
        // is gone.
        qDeleteAll(objects);
        Settings::setStyleSheetBuilder(nullptr);
        Paths::setProgramDir(QString());
    }

    // The text "wide" does not convert to a size, so the dialog opens as if nothing were stored:
    // 600 x 490, centred on the main window.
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
