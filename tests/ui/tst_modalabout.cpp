/*
 * Checks the about dialog on two levels: its static text builders, called without a window, and
 * one real dialog that is shown, inspected and closed with a click. The set-up registers the
 * resources, points the program directory at a temporary one and builds the helper objects before
 * the first test runs. The translator is shared by the tests, so the one that switches its
 * language goes back to English afterwards, because the dialog test expects English texts.
 */
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "resources/resources.h"
#include "tests/support/dialogwidgets.h"
#include "ui/modalabout.h"

#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

class tst_ModalAbout : public QObject
{
    Q_OBJECT
    QTemporaryDir program;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<Translator> translator;

private slots:
    void initTestCase()
    {
        zidoInitResources();
        // The directory is set before the helpers below are built, so whatever they look up there
        // is searched for in the temporary directory.
        Paths::setProgramDir(program.path());
        uf = std::make_unique<usefulFunctions>();
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
    }

    // Drops the override, because the temporary directory is removed together with the test
    // object.
    void cleanupTestCase() { Paths::setProgramDir(QString()); }

    void titleLineWritesTheDateInTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("date");
        QTest::newRow("en") << "en" << QStringLiteral("September 3, 2020.");
        QTest::newRow("ru") << "ru" << QStringLiteral("3 сентября 2020 г.");
    }

    void titleLineWritesTheDateInTheLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, date);
        translator->setCurrentLanguage(language);
        const QString line = modalAbout::titleLine(QStringLiteral("dd.MM.yyyy"), language);
        // The program's date format is the one the date is written and read in.
        const QString otherFormat = modalAbout::titleLine(QStringLiteral("yyyy-MM-dd"), language);
        // English comes back before the first comparison, since a failing QCOMPARE returns at once
        // and would leave the other language set for later tests.
        translator->setCurrentLanguage(QStringLiteral("en"));
        QCOMPARE(line, QStringLiteral("Zido manager 6.0.6 %1 %2")
                           .arg(translator->translate(QStringLiteral("from"), language), date));
        // The comparison above takes its word from the translator and so accepts whatever that
        // returns; here the English sentence is spelled out in full.
        if (language == QLatin1String("en"))
            QCOMPARE(line, QStringLiteral("Zido manager 6.0.6 from September 3, 2020."));
        QCOMPARE(otherFormat, line);
    }

    void siteAddressByLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("address");
        QTest::newRow("ru") << "ru" << QStringLiteral("https://zido.example.ru/");
        QTest::newRow("en") << "en" << QStringLiteral("https://zido.example.com/");
        // A language other than ru and en gets the English address with its own code as the path,
        // here de.
        QTest::newRow("other") << "de" << QStringLiteral("https://zido.example.com/de/");
    }

    void siteAddressByLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, address);
        QCOMPARE(modalAbout::siteAddress(language), address);
    }

    // The addresses and the copyright line are not kept in clear in the program.
    void textsAreStoredScrambled()
    {
        QCOMPARE(modalAbout::copyrightLine(), QStringLiteral("© 2020 The Zido manager developers"));
        QCOMPARE(modalAbout::copyrightLine(QStringLiteral("ru")),
                 QStringLiteral("© 2020 Разработчики Zido manager"));
        // The source tree is found through an environment variable. If it is unset, the path
        // begins at /ui and the open check fails the test.
        QFile source(qEnvironmentVariable("ZIDO_SOURCE_DIR") +
                     QStringLiteral("/ui/modalabout.cpp"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray code = source.readAll();
        QVERIFY(!code.contains("example"));
        QVERIFY(!code.contains("developers"));
        QVERIFY(!code.contains("Разработчики"));
    }

    void dialogShowsTheLines()
    {
        QWidget main;
        main.setGeometry(100, 50, 1000, 700);
        // QPointer turns null when the dialog is destroyed, which is how the last check sees that
        // closing also deletes it.
        QPointer<modalAbout> d = new modalAbout(&main);
        QCOMPARE(d->objectName(), QStringLiteral("modalAbout"));
        QCOMPARE(d->windowTitle(), QStringLiteral("About"));
        QCOMPARE(d->size(), QSize(600, 490));
        QCOMPARE(child<QLabel>(d, "labelZidoVersion")->text(),
                 QStringLiteral("Zido manager 6.0.6 from September 3, 2020."));
        QVERIFY(child<QLabel>(d, "labelSiteZido")->openExternalLinks());
        QVERIFY(child<QLabel>(d, "labelSiteZido")
                    ->text()
                    .startsWith(QStringLiteral("<a href=\"https://zido.example.com/")));
        QCOMPARE(child<QLabel>(d, "labelCopyright")->text(), modalAbout::copyrightLine());
        QVERIFY(!child<QLabel>(d, "labelAttention")->text().isEmpty());
        QVERIFY(child<QLabel>(d, "label_Logo")->width() <= 64);
        d->show();
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Close"), Qt::LeftButton);
        // Deletion may wait for the event loop, so the check is repeated while events are
        // processed.
        QTRY_VERIFY(d.isNull());
    }
};

QTEST_MAIN(tst_ModalAbout)
#include "tst_modalabout.moc"
