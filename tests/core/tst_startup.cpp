/*
 * Runs the manager's start, Startup::run(), with its outside steps replaced by hooks that only
 * record their calls, and compares the order of those calls and the exit status. The other tests
 * ask the parts of a start directly: reading arguments, finding the client program, seeing whether
 * a display is missing, choosing a language and composing texts. init() points Paths at a fresh
 * temporary folder and collects shown messages in a list; the tests put the files a start looks
 * for into that folder. Since calls, messages and handOver are shared members, a test sets them up
 * before run() and reads them after it.
 */
#include "core/messagehook.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// addColumn() and QFETCH handle a column's value through its meta type, so the enum has to be
// declared one before the tables below use it.
Q_DECLARE_METATYPE(Startup::HandOver)

class tst_Startup : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> program;
    // The hooks' trace in call order. Tests compare the whole list, so a step that is missing,
    // extra or out of order fails them.
    QStringList calls;
    // Title and text are appended one after the other, so one message makes two entries.
    QStringList messages;
    // The answer the sendMessage hook gives; init() puts it back to BroughtToFront before each
    // row.
    Startup::HandOver handOver = Startup::HandOver::BroughtToFront;

    // Makes an empty file of this name in the program folder, enough where only the name and kind
    // of the file count. A failed open marks the running test as failed but returns from this
    // helper only.
    void touch(const QString &name)
    {
        QFile f(program->path() + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    // Builds the hooks for one run(): running is what isRunning answers, windowResult what
    // runWindow returns. The hooks capture this object and write to its members, so they must not
    // be called after it is gone.
    Startup::Hooks recordingHooks(bool running, int windowResult = 0)
    {
        Startup::Hooks h;
        h.isRunning = [this, running] {
            calls << QStringLiteral("isRunning");
            return running;
        };
        // The message is joined to the call's name, so comparing calls checks its wording too.
        // Wrong states are recorded as extra entries because QVERIFY returns without a value,
        // which a lambda with a result cannot do.
        h.sendMessage = [this](const QString &m) {
            calls << QStringLiteral("sendMessage:") + m;
            // Nothing else exists when a start hands over.
            if (Translator::instance() || usefulFunctions::instance())
                calls << QStringLiteral("singletons too early");
            // Read when the hook is called, not when it is built, so a test may set handOver
            // before or after recordingHooks().
            return handOver;
        };
        // By this step both singletons must exist. If one does not, the extra entry makes the
        // caller's comparison of calls fail.
        h.registerDriver = [this] {
            calls << QStringLiteral("registerDriver");
            if (!Translator::instance() || !usefulFunctions::instance())
                calls << QStringLiteral("singletons missing");
        };
        // Checks the singletons again, so a start that dropped them after registerDriver is
        // noticed too.
        h.runWindow = [this, windowResult] {
            calls << QStringLiteral("runWindow");
            if (!Translator::instance() || !usefulFunctions::instance())
                calls << QStringLiteral("singletons missing");
            return windowResult;
        };
        return h;
    }

private slots:
    // Qt Test calls this before each data row, not just once per test, so no row sees files, calls
    // or messages of the row before.
    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        QVERIFY(program->isValid());
        // run() and messageLanguage() get no folder as an argument; this is how they come to look
        // into the temporary one.
        Paths::setProgramDir(program->path());
        calls.clear();
        messages.clear();
        handOver = Startup::HandOver::BroughtToFront;
        // Catches messages in the list, where tests can compare them. The handler captures this
        // object, so cleanup() has to take it out again.
        MessageHook::setHandler(
            [this](const QString &title, const QString &text) { messages << title << text; });
    }

    void cleanup()
    {
        MessageHook::setHandler({});
        // The next init() replaces the temporary folder and so deletes this one; its path should
        // not stay set beyond the row.
        Paths::setProgramDir(QString());
    }

    // The argument counts only as a whole word in exactly this case, but at any position, the
    // first included. Help arguments differ there: see helpArgument_data().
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

    // The rule these rows fix: a name starting with zodi6 and ending in .exe, in any case, with
    // anything or nothing between, and belonging to a file. Zodi6_0.exe.bak fails at the end,
    // xZodi6_0.exe at the start.
    void clientProgram_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("found");
        QTest::newRow("expected name") << "Zodi6_0.exe" << false << true;
        QTest::newRow("capitals") << "ZODI6_0.EXE" << false << true;
        QTest::newRow("any middle") << "zodi6-beta.exe" << false << true;
        QTest::newRow("empty middle") << "zodi6.exe" << false << true;
        // The same name as in the first row, so being a folder is the one thing that rules it out.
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
        // An empty result means not found, hence the negation. Which path was found is not
        // compared.
        QCOMPARE(Startup::findClientProgram(program->path()).isEmpty(), !found);
    }

    void symbolicLinkDoesNotCount()
    {
        // The target lies in a folder of its own, so that the program folder holds nothing but the
        // link.
        QTemporaryDir elsewhere;
        QFile target(elsewhere.path() + QStringLiteral("/real.exe"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.close();
        QVERIFY(QFile::link(target.fileName(), program->path() + QStringLiteral("/Zodi6_0.exe")));
        // The link has a matching name and leads to an existing plain file, so it can be refused
        // only for being a link.
        QVERIFY(Startup::findClientProgram(program->path()).isEmpty());
    }

    // Whatever the hand-over gave, the start ends there; only a window brought to the front
    // ends it with 0.
    void runningInstanceWithoutSecondHandsOver_data()
    {
        QTest::addColumn<Startup::HandOver>("outcome");
        QTest::addColumn<int>("status");
        QTest::newRow("brought to the front") << Startup::HandOver::BroughtToFront << 0;
        QTest::newRow("not reached") << Startup::HandOver::NotReached << 1;
        QTest::newRow("no answer") << Startup::HandOver::NoAnswer << 1;
    }

    void runningInstanceWithoutSecondHandsOver()
    {
        QFETCH(Startup::HandOver, outcome);
        QFETCH(int, status);
        // With the client program in place, its absence cannot be what ends the start.
        touch(QStringLiteral("Zodi6_0.exe"));
        handOver = outcome;
        // The window would return 5, which no row expects, so a start that wrongly went on to the
        // window shows in the status as well as in calls.
        QCOMPARE(Startup::run({"ZidoManager"}, recordingHooks(true, 5)), status);
        // The list also proves that neither singleton existed during the hand-over; otherwise
        // "singletons too early" would follow the message.
        QCOMPARE(calls, (QStringList{"isRunning", "sendMessage:message from other instance"}));
        QVERIFY(messages.isEmpty());
    }

    // Each outcome says what happened and what to do, and never claims what did not happen.
    void secondInstanceTextByOutcome_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<Startup::HandOver>("outcome");
        QTest::addColumn<QStringList>("says");
        QTest::addColumn<QString>("neverSays");
        // Part of the text for BroughtToFront, which startTexts() compares whole. For the other
        // two outcomes it would be untrue, so their rows forbid it.
        const QString front = QStringLiteral("its window was brought to the front");
        const QString ruFront = QString::fromUtf8("его окно выведено на передний план");
        QTest::newRow("en not reached")
            << "en" << Startup::HandOver::NotReached
            << QStringList{"already runs", "could not reach it", "end it (Control, Exit",
                           "the argument \"second\"."}
            << front;
        QTest::newRow("en no answer") << "en" << Startup::HandOver::NoAnswer
                                      << QStringList{"already runs", "did not answer within 3 s",
                                                     "start again", "the argument \"second\"."}
                                      << front;
        QTest::newRow("ru not reached")
            << "ru" << Startup::HandOver::NotReached
            << QStringList{QString::fromUtf8("не смог связаться"),
                           QString::fromUtf8("(Управление, Выход"),
                           QString::fromUtf8("с аргументом \"second\".")}
            << ruFront;
        QTest::newRow("ru no answer") << "ru" << Startup::HandOver::NoAnswer
                                      << QStringList{QString::fromUtf8("не ответил в течение 3 с"),
                                                     QString::fromUtf8("запустите снова"),
                                                     QString::fromUtf8("с аргументом \"second\".")}
                                      << ruFront;
    }

    // Looks for phrases rather than the whole text, so the wording between them may change without
    // touching the table.
    void secondInstanceTextByOutcome()
    {
        QFETCH(QString, language);
        QFETCH(Startup::HandOver, outcome);
        QFETCH(QStringList, says);
        QFETCH(QString, neverSays);
        const QString text = Startup::secondInstanceText(language, outcome);
        for (const QString &part : says)
            QVERIFY2(text.contains(part), qPrintable(text));
        QVERIFY2(!text.contains(neverSays), qPrintable(text));
        QVERIFY(text.endsWith(QLatin1Char('\n')));
        // Together with the check above, this makes the text a single line with its newline at the
        // end.
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
    }

    // The argument "second" skips the hand-over though isRunning answered true: sendMessage is not
    // in the list, and the window's 7 becomes the status.
    void runningInstanceWithSecondStarts()
    {
        touch(QStringLiteral("Zodi6_0.exe"));
        QCOMPARE(Startup::run({"ZidoManager", "second"}, recordingHooks(true, 7)), 7);
        QCOMPARE(calls, (QStringList{"isRunning", "registerDriver", "runWindow"}));
    }

    void fullStartRunsTheWindow()
    {
        // The capital extension shows that run() finds the client program regardless of case, as
        // findClientProgram() does.
        touch(QStringLiteral("zodi6_0.EXE"));
        // 42 can come only from runWindow, so this proves that run() passes the window's result
        // on.
        QCOMPARE(Startup::run({"ZidoManager"}, recordingHooks(false, 42)), 42);
        QCOMPARE(calls, (QStringList{"isRunning", "registerDriver", "runWindow"}));
        // Torn down afterwards.
        QVERIFY(!Translator::instance());
        // A singleton left behind would still exist in later tests, where the sendMessage hook
        // would record it as too early.
        QVERIFY(!usefulFunctions::instance());
    }

    void missingClientProgram_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("language");
        QTest::newRow("English system") << QLocale(QLocale::English) << "en";
        // A system language that is neither English nor Russian falls back to English.
        QTest::newRow("German system") << QLocale(QLocale::German) << "en";
        QTest::newRow("Russian system") << QLocale(QLocale::Russian) << "ru";
    }

    void missingClientProgram()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, language);
        QCOMPARE(Startup::systemLanguage(locale), language);
        // The start ends with 0 here, not with the window's 9, and the list below shows that
        // registerDriver was not reached either.
        QCOMPARE(Startup::run({"ZidoManager"}, recordingHooks(false, 9), locale), 0);
        QCOMPARE(calls, QStringList{"isRunning"});
        // Two entries are one message: its title, then its text.
        QCOMPARE(messages.size(), 2);
        // Made only after run() has ended, as the hooks and fullStartRunsTheWindow() expect run()
        // to create and remove a translator of its own.
        Translator t(language);
        t.setupLanguages();
        QCOMPARE(messages[0], t.translate(QStringLiteral("Error")));
        QCOMPARE(messages[1],
                 t.translate(QStringLiteral("Manager should be placed in the same folder as %1"))
                     .arg(QStringLiteral("Zodi6_0.exe")));
        // Both sides of the comparison above come from the same translations, so a text left in
        // English would pass it. The English text is therefore fixed literally, and the Russian
        // one must differ from it.
        if (language == QLatin1String("en"))
            QCOMPARE(messages[1],
                     QStringLiteral("Manager should be placed in the same folder as Zodi6_0.exe"));
        else
            QVERIFY(messages[1] !=
                    QLatin1String("Manager should be placed in the same folder as Zodi6_0.exe"));
    }

    void helpArgument_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("help");
        QTest::newRow("--help") << QStringList{"ZidoManager", "--help"} << true;
        QTest::newRow("-h among others") << QStringList{"ZidoManager", "second", "-h"} << true;
        // Position 0 is skipped here, whereas hasSecondArgument() accepts a match there.
        QTest::newRow("as the program path") << QStringList{"--help"} << false;
        QTest::newRow("-help (Qt's)") << QStringList{"ZidoManager", "-help"} << false;
        QTest::newRow("none") << QStringList{"ZidoManager"} << false;
    }

    void helpArgument()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, help);
        QCOMPARE(Startup::wantsHelp(args), help);
    }

    // A display is missing when the platform in use needs one and neither DISPLAY nor
    // WAYLAND_DISPLAY names one. The platform comes from the -platform argument if given, else
    // from QT_QPA_PLATFORM.
    void displayMissing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<bool>("missing");
        const QStringList plain{"ZidoManager"};
        QTest::newRow("nothing set") << plain << ""
                                     << ""
                                     << "" << true;
        QTest::newRow("X display") << plain << ""
                                   << ":0"
                                   << "" << false;
        QTest::newRow("Wayland display") << plain << ""
                                         << ""
                                         << "wayland-0" << false;
        QTest::newRow("offscreen") << plain << "offscreen"
                                   << ""
                                   << "" << false;
        QTest::newRow("xcb named, no display") << plain << "xcb"
                                               << ""
                                               << "" << true;
        // The variable may hold several platforms separated by semicolons; with no display for
        // either of these, it still counts as missing.
        QTest::newRow("wayland first, no display") << plain << "wayland;xcb"
                                                   << ""
                                                   << "" << true;
        QTest::newRow("xcb with an option") << plain << "xcb:nomitshm"
                                            << ":1"
                                            << "" << false;
        // The argument wins over the variable: xcb alone would miss a display, but offscreen needs
        // none, so the answer is false. The last row has the two swapped and gets true.
        QTest::newRow("-platform offscreen")
            << QStringList{"ZidoManager", "-platform", "offscreen"} << "xcb"
            << ""
            << "" << false;
        QTest::newRow("--platform offscreen")
            << QStringList{"ZidoManager", "--platform", "offscreen"} << ""
            << ""
            << "" << false;
        QTest::newRow("-platform xcb over offscreen")
            << QStringList{"ZidoManager", "-platform", "xcb"} << "offscreen"
            << ""
            << "" << true;
    }

    void displayMissing()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, platform);
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(bool, missing);
        // An environment built by hand, so the display of the session that runs the tests has no
        // influence on the result.
        QProcessEnvironment env;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
        QCOMPARE(Startup::displayMissing(args, env), missing);
    }

    // The texts of a start that cannot go on, in English and in Russian, whole.
    void startTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("noDisplay");
        QTest::addColumn<QString>("usage");
        QTest::newRow("en") << "en"
                            << "A Zido manager already runs for this user; its window was brought "
                               "to the front. To start another one as well, start it with the "
                               "argument \"second\".\n"
                            << "No display to show the window on (DISPLAY and WAYLAND_DISPLAY are "
                               "not set). Start the manager in a desktop session, or without a "
                               "visible window: QT_QPA_PLATFORM=offscreen bin/ZidoManager "
                               "(scripts/run.sh does that by itself). bin/ZidoManager --help "
                               "lists the arguments.\n"
                            << "Usage: bin/ZidoManager [second] [Qt options]";
        QTest::newRow("ru") << "ru"
                            << QString::fromUtf8(
                                   "Менеджер Зидо этого пользователя уже запущен; его окно "
                                   "выведено на передний план. Чтобы запустить ещё один, "
                                   "запустите программу с аргументом \"second\".\n")
                            << QString::fromUtf8(
                                   "Нет дисплея, на котором можно показать окно (DISPLAY и "
                                   "WAYLAND_DISPLAY не заданы). Запустите менеджер в сеансе "
                                   "рабочего стола или без видимого окна: "
                                   "QT_QPA_PLATFORM=offscreen bin/ZidoManager (scripts/run.sh "
                                   "делает это сам). bin/ZidoManager --help перечисляет "
                                   "аргументы.\n")
                            << QString::fromUtf8("Запуск: bin/ZidoManager [second] [параметры Qt]");
    }

    void startTexts()
    {
        QFETCH(QString, language);
        QFETCH(QString, second);
        QFETCH(QString, noDisplay);
        QFETCH(QString, usage);
        // Called without an outcome, the function must give the text for a window brought to the
        // front.
        QCOMPARE(Startup::secondInstanceText(language), second);
        QCOMPARE(Startup::noDisplayText(QStringLiteral("bin/ZidoManager"), language), noDisplay);
        const QString help = Startup::usageText(QStringLiteral("bin/ZidoManager"), language);
        // Only the first line of the help is compared whole; the rest is checked by the names it
        // has to mention, so its wording stays free.
        QCOMPARE(help.section(QLatin1Char('\n'), 0, 0), usage);
        // Every argument and variable the manager reads.
        for (const char *name : {"second", "--help", "-platform", "ZIDO_PROGRAM_DIR", "DISPLAY",
                                 "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "TMPDIR"})
            QVERIFY2(help.contains(QLatin1String(name)), name);
        // An English phrase in the Russian help would mean that a part of it was left
        // untranslated.
        if (language == QLatin1String("ru"))
            QVERIFY(!help.contains(QLatin1String("the program folder")));
    }

    // The hand-over speaks the language the settings chose, else the system's.
    void messageLanguage_data()
    {
        QTest::addColumn<QString>("setting"); // "" : no settings file
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("language");
        QTest::newRow("no settings, English system") << "" << QLocale(QLocale::English) << "en";
        QTest::newRow("no settings, Russian system") << "" << QLocale(QLocale::Russian) << "ru";
        // In this row and the next the setting contradicts the system's language, and the setting
        // wins.
        QTest::newRow("Lg=en, Russian system") << "en" << QLocale(QLocale::Russian) << "en";
        QTest::newRow("Lg=ru, English system") << "ru" << QLocale(QLocale::English) << "ru";
        QTest::newRow("unknown Lg") << "xx" << QLocale(QLocale::English) << "en";
    }

    void messageLanguage()
    {
        QFETCH(QString, setting);
        QFETCH(QLocale, locale);
        QFETCH(QString, language);
        if (!setting.isEmpty()) {
            // The file object ends with this block, which closes it and writes out its buffer
            // before messageLanguage() reads the settings.
            QFile ini(program->path() + QStringLiteral("/Zodi6_0.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write("[General]\nLg=" + setting.toUtf8() + "\n");
        }
        QCOMPARE(Startup::messageLanguage(locale), language);
    }
};

// Supplies main() with the application object. The moc file has to be included after it because
// the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
