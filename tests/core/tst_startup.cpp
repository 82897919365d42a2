#include "core/messagehook.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_Startup : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> program;
    QStringList calls;
    QStringList messages;

    void touch(const QString &name)
    {
        QFile f(program->path() + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    Startup::Hooks recordingHooks(bool running, int windowResult = 0)
    {
        Startup::Hooks h;
        h.isRunning = [this, running] {
            calls << QStringLiteral("isRunning");
            return running;
        };
        h.sendMessage = [this](const QString &m) {
            calls << QStringLiteral("sendMessage:") + m;
            // Nothing else exists when a start hands over.
            if (Translator::instance() || usefulFunctions::instance())
                calls << QStringLiteral("singletons too early");
            return true;
        };
        h.registerDriver = [this] {
            calls << QStringLiteral("registerDriver");
            if (!Translator::instance() || !usefulFunctions::instance())
                calls << QStringLiteral("singletons missing");
        };
        h.runWindow = [this, windowResult] {
            calls << QStringLiteral("runWindow");
            if (!Translator::instance() || !usefulFunctions::instance())
                calls << QStringLiteral("singletons missing");
            return windowResult;
        };
        return h;
    }

private slots:
    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        QVERIFY(program->isValid());
        Paths::setProgramDir(program->path());
        calls.clear();
        messages.clear();
        MessageHook::setHandler(
            [this](const QString &title, const QString &text) { messages << title << text; });
    }

    void cleanup()
    {
        MessageHook::setHandler({});
        Paths::setProgramDir(QString());
    }

    void secondArgument_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("second");
        QTest::newRow("after the program") << QStringList{"ZidoManager", "second"} << true;
        QTest::newRow("as the program path") << QStringList{"second"} << true;
        QTest::newRow("among others") << QStringList{"ZidoManager", "-x", "second", "y"} << true;
        QTest::newRow("capital S") << QStringList{"ZidoManager", "Second"} << false;
        QTest::newRow("leading dashes") << QStringList{"ZidoManager", "--second"} << false;
        QTest::newRow("part of an argument") << QStringList{"ZidoManager", "seconds"} << false;
        QTest::newRow("none") << QStringList{"ZidoManager"} << false;
    }

    void secondArgument()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, second);
        QCOMPARE(Startup::hasSecondArgument(args), second);
    }

    void clientProgram_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("found");
        QTest::newRow("expected name") << "Zodi6_0.exe" << false << true;
        QTest::newRow("capitals") << "ZODI6_0.EXE" << false << true;
        QTest::newRow("any middle") << "zodi6-beta.exe" << false << true;
        QTest::newRow("empty middle") << "zodi6.exe" << false << true;
        QTest::newRow("folder with the name") << "Zodi6_0.exe" << true << false;
        QTest::newRow("other major version") << "zido5_0.exe" << false << false;
        QTest::newRow("zodi5") << "Zodi5_0.exe" << false << false;
        QTest::newRow("suffix after exe") << "Zodi6_0.exe.bak" << false << false;
        QTest::newRow("prefix before zodi6") << "xZodi6_0.exe" << false << false;
    }

    void clientProgram()
    {
        QFETCH(QString, name);
        QFETCH(bool, folder);
        QFETCH(bool, found);
        if (folder)
            QVERIFY(QDir(program->path()).mkdir(name));
        else
            touch(name);
        QCOMPARE(Startup::findClientProgram(program->path()).isEmpty(), !found);
    }

    void symbolicLinkDoesNotCount()
    {
        QTemporaryDir elsewhere;
        QFile target(elsewhere.path() + QStringLiteral("/real.exe"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.close();
        QVERIFY(QFile::link(target.fileName(), program->path() + QStringLiteral("/Zodi6_0.exe")));
        QVERIFY(Startup::findClientProgram(program->path()).isEmpty());
    }

    void runningInstanceWithoutSecondHandsOver()
    {
        touch(QStringLiteral("Zodi6_0.exe"));
        QCOMPARE(Startup::run({"ZidoManager"}, recordingHooks(true, 5)), 0);
        QCOMPARE(calls, (QStringList{"isRunning", "sendMessage:message from other instance"}));
        QVERIFY(messages.isEmpty());
    }

    void runningInstanceWithSecondStarts()
    {
        touch(QStringLiteral("Zodi6_0.exe"));
        QCOMPARE(Startup::run({"ZidoManager", "second"}, recordingHooks(true, 7)), 7);
        QCOMPARE(calls, (QStringList{"isRunning", "registerDriver", "runWindow"}));
    }

    void fullStartRunsTheWindow()
    {
        touch(QStringLiteral("zodi6_0.EXE"));
        QCOMPARE(Startup::run({"ZidoManager"}, recordingHooks(false, 42)), 42);
        QCOMPARE(calls, (QStringList{"isRunning", "registerDriver", "runWindow"}));
        // Torn down afterwards.
        QVERIFY(!Translator::instance());
        QVERIFY(!usefulFunctions::instance());
    }

    void missingClientProgram_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("language");
        QTest::newRow("English system") << QLocale(QLocale::English) << "en";
        QTest::newRow("German system") << QLocale(QLocale::German) << "en";
        QTest::newRow("Russian system") << QLocale(QLocale::Russian) << "ru";
    }

    void missingClientProgram()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, language);
        QCOMPARE(Startup::systemLanguage(locale), language);
        QCOMPARE(Startup::run({"ZidoManager"}, recordingHooks(false, 9), locale), 0);
        QCOMPARE(calls, QStringList{"isRunning"});
        QCOMPARE(messages.size(), 2);
        Translator t(language);
        t.setupLanguages();
        QCOMPARE(messages[0], t.translate(QStringLiteral("Error")));
        QCOMPARE(messages[1],
                 t.translate(QStringLiteral("Manager should be placed in the same folder as %1"))
                     .arg(QStringLiteral("Zodi6_0.exe")));
        if (language == QLatin1String("en"))
            QCOMPARE(messages[1],
                     QStringLiteral("Manager should be placed in the same folder as Zodi6_0.exe"));
        else
            QVERIFY(messages[1] !=
                    QLatin1String("Manager should be placed in the same folder as Zodi6_0.exe"));
    }
};

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
