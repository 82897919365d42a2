// In Russian every text the window and its dialogs write themselves is Russian: every visible
// label, button, group box, tab, table header, combo box item, tooltip, placeholder, spin box and
// date edit value, menu entry and window title of the main window, its menus and each dialog
// holds no Latin letter, apart from the few words listed below (names that stay as they are in
// every language).

#include "core/constants.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "model/omobject.h"
#include "model/omstringfield.h"
#include "platform/keepawake.h"
#include "resources/resources.h"
#include "tests/support/modalboxes.h"
#include "ui/mainwindow.h"
#include "ui/modalabout.h"
#include "ui/modalbaseproperties.h"
#include "ui/modalemailacc.h"
#include "ui/modalemailaccounts.h"
#include "ui/modalfilestorage.h"
#include "ui/modalmessage.h"
#include "ui/modaloptions.h"
#include "ui/modalstoragemanager.h"
#include "ui/modalyandexdirslist.h"
#include "ui/trayicon.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

namespace {
// The texts that stay as they are in Russian: the program's title (fixed, untranslated), the
// names of systems, protocols and services, and the units the program writes in Latin letters.
const QStringList allowedWords = {
    QStringLiteral("Zido"),
    QStringLiteral("manager"),
    QStringLiteral("PSK"),
    QStringLiteral("DTLS"),
    QStringLiteral("TCP"),
    QStringLiteral("SMTP"),
    QStringLiteral("SSL"),
    QStringLiteral("TLS"),
    QStringLiteral("FTP"),
    QStringLiteral("CSV"),
    QStringLiteral("Email"),
    QStringLiteral("E-mail"),
    QStringLiteral("Linux"),
    QStringLiteral("Windows"),
    QStringLiteral("macOS"),
    QStringLiteral("Yandex"),
    QStringLiteral("Disk"),
    QStringLiteral("P/S"),
    // HTTP's Basic authorization, which the disk storages use.
    QStringLiteral("Basic"),
    // The users table's column of internet clients, headed "I" in every language.
    QStringLiteral("I"),
};

// The words of a text that are neither allowed nor free of Latin letters; links, e-mail
// addresses and version numbers are not words of the program's own.
QStringList englishWords(const QString &shown)
{
    QString text = shown;
    if (Qt::mightBeRichText(text)) {
        QTextDocument doc;
        doc.setHtml(text);
        text = doc.toPlainText();
    }
    static const QRegularExpression link(
        QStringLiteral("(https?://\\S+|\\S+@\\S+|\\b[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+\\b)"));
    text.remove(link);
    QStringList found;
    static const QRegularExpression word(QStringLiteral("[A-Za-z][A-Za-z0-9/.+-]*"));
    for (auto it = word.globalMatch(text); it.hasNext();) {
        QString w = it.next().captured();
        while (w.endsWith(QLatin1Char('.')) || w.endsWith(QLatin1Char('-')) ||
               w.endsWith(QLatin1Char('/')))
            w.chop(1);
        if (!allowedWords.contains(w, Qt::CaseSensitive))
            found << w;
    }
    return found;
}

// Whether the widget shows on its top window: it and every parent up to the top are shown, a
// page of a stack (a tab not on top) counting as shown.
bool shown(const QWidget *w, const QWidget *top)
{
    for (const QWidget *p = w; p && p != top; p = p->parentWidget()) {
        const bool page = qobject_cast<const QStackedWidget *>(p->parentWidget()) != nullptr;
        if (p->isHidden() && !page)
            return false;
    }
    return true;
}

// Every text of the program's own that the window shows, each with where it is.
QList<QPair<QString, QString>> shownTexts(QWidget *top)
{
    QList<QPair<QString, QString>> texts;
    auto add = [&](const QObject *o, const QString &what, const QString &text) {
        if (!text.trimmed().isEmpty())
            texts << qMakePair(top->objectName() + QLatin1Char('/') + o->objectName() +
                                   QLatin1Char(' ') + what,
                               text);
    };
    add(top, QStringLiteral("title"), top->windowTitle());
    QList<QWidget *> widgets = top->findChildren<QWidget *>();
    widgets.prepend(top);
    for (QWidget *w : qAsConst(widgets)) {
        if (!shown(w, top))
            continue;
        // Tooltips of the widgets the calendar pop-ups make are Qt's own.
        if (w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        add(w, QStringLiteral("tooltip"), w->toolTip());
        if (auto *label = qobject_cast<QLabel *>(w))
            add(w, QStringLiteral("label"), label->text());
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            add(w, QStringLiteral("button"), button->text());
        if (auto *group = qobject_cast<QGroupBox *>(w))
            add(w, QStringLiteral("group"), group->title());
        if (auto *edit = qobject_cast<QLineEdit *>(w))
            add(w, QStringLiteral("placeholder"), edit->placeholderText());
        if (auto *edit = qobject_cast<QPlainTextEdit *>(w))
            add(w, QStringLiteral("placeholder"), edit->placeholderText());
        // What a spin box or a date edit shows: a date is written in the window's language.
        if (auto *spin = qobject_cast<QAbstractSpinBox *>(w))
            add(w, QStringLiteral("value"), spin->text());
        if (auto *tabs = qobject_cast<QTabWidget *>(w)) {
            for (int i = 0; i < tabs->count(); ++i) {
                if (!tabs->isTabVisible(i))
                    continue;
                add(w, QStringLiteral("tab"), tabs->tabText(i));
                add(w, QStringLiteral("tab tooltip"), tabs->tabToolTip(i));
            }
        }
        if (auto *combo = qobject_cast<QComboBox *>(w))
            for (int i = 0; i < combo->count(); ++i)
                add(w, QStringLiteral("item"), combo->itemText(i));
        if (auto *table = qobject_cast<QTableWidget *>(w)) {
            for (int c = 0; c < table->columnCount(); ++c) {
                if (table->isColumnHidden(c))
                    continue;
                if (const QTableWidgetItem *h = table->horizontalHeaderItem(c)) {
                    add(w, QStringLiteral("header"), h->text());
                    add(w, QStringLiteral("header tooltip"), h->toolTip());
                }
            }
        }
        for (QAction *a : w->actions()) {
            if (a->isSeparator() || !a->isVisible())
                continue;
            add(w, QStringLiteral("action"), a->text());
            add(w, QStringLiteral("action tooltip"),
                a->toolTip() == QString(a->text()).remove(QLatin1Char('&')) ? QString()
                                                                            : a->toolTip());
            if (QMenu *menu = a->menu())
                add(w, QStringLiteral("menu"), menu->title());
        }
    }
    return texts;
}

// Fails on the first text with English words, naming every such text.
void checkRussian(QWidget *top)
{
    QStringList english;
    for (const auto &text : shownTexts(top)) {
        const QStringList words = englishWords(text.second);
        if (!words.isEmpty())
            english << QStringLiteral("%1: \"%2\" (%3)")
                           .arg(text.first, text.second, words.join(QLatin1Char(' ')));
    }
    QVERIFY2(english.isEmpty(), qPrintable(english.join(QLatin1Char('\n'))));
}

omObject *usersObject()
{
    auto *o = new omObject(7, QStringLiteral("Сотрудники"));
    auto *name = new omStringField(1, QStringLiteral("Имя"));
    name->sub = 1;
    auto *mail = new omStringField(2, QStringLiteral("Почта"));
    mail->sub = 6;
    o->fields << name << mail;
    return o;
}
} // namespace

class tst_RussianTexts : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    QTemporaryDir program;
    std::unique_ptr<Translator> translator;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<MainWindow> window;

    // Builds the dialog, lets it lay out as it opens and checks its texts.
    template<typename Dialog> void checkDialog(Dialog *dialog)
    {
        std::unique_ptr<Dialog> owned(dialog);
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTest::qWait(20);
        checkRussian(dialog);
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        Paths::setProgramDir(program.path());
        {
            QSettings ini(program.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
            ini.setValue(QStringLiteral("Lg"), QStringLiteral("ru"));
            ini.setValue(QStringLiteral("relayDtls"), QString());
            // The disk folders dialog lists at once: a closed port on loopback answers it.
            ini.setValue(QStringLiteral("davUrl"), QStringLiteral("http://127.0.0.1:9"));
        }
        QDir(program.path()).mkpath(QStringLiteral("Project"));
        zidoInitResources();
        translator = std::make_unique<Translator>(QStringLiteral("ru"));
        translator->setupLanguages();
        uf = std::make_unique<usefulFunctions>();
        KeepAwake::setPreventSleep(false);
        window = std::make_unique<MainWindow>();
        window->hasNetworkAddress = [] { return true; };
        window->show();
        window->initWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(Translator::instance()->currentLanguage(), QStringLiteral("ru"));
    }

    void cleanupTestCase()
    {
        if (window)
            window->shutdown();
        window.reset();
        Paths::setProgramDir(QString());
    }

    // The test's own check: it catches English and lets Russian and the listed words pass.
    void theCheckTellsEnglish_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("english");
        QTest::newRow("russian") << QStringLiteral("Версии Зидо") << false;
        QTest::newRow("english") << QStringLiteral("Zido versions") << true;
        QTest::newRow("mixed") << QStringLiteral("вместе с Windows, автоматически") << false;
        QTest::newRow("one word") << QStringLiteral("Запуск Start") << true;
        QTest::newRow("allowed") << QStringLiteral("Ключ PSK") << false;
        QTest::newRow("rich text") << QStringLiteral("<b>This</b> программа") << true;
        QTest::newRow("link") << QStringLiteral("<a href=\"https://x.example\">x.example</a>")
                              << false;
        QTest::newRow("digits") << QStringLiteral("6.0.6 от 12.05.2026") << false;
    }
    void theCheckTellsEnglish()
    {
        QFETCH(QString, text);
        QFETCH(bool, english);
        QCOMPARE(!englishWords(text).isEmpty(), english);
    }

    void mainWindow()
    {
        checkRussian(window.get());
        // The menus of the window, of a project, of a client and of the tray.
        const auto menus = window->findChildren<QMenu *>();
        QVERIFY(menus.size() >= 4);
        for (QMenu *menu : menus) {
            if (menu->objectName().startsWith(QLatin1String("qt_")))
                continue;
            checkRussian(menu);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // The options name the system the program runs on, and the program as every other text.
    void options()
    {
        auto *dialog = new modalOptions(window.get(), &window->settings);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("labelZidoVersions"))->text(),
                 QStringLiteral("Версии Зидо"));
#ifdef Q_OS_LINUX
        QCOMPARE(
            dialog->findChild<QAbstractButton *>(QStringLiteral("radio_StartWithWindows"))->text(),
            QStringLiteral("вместе с Linux"));
#endif
        checkDialog(dialog);
    }
    void about()
    {
        checkDialog(new modalAbout(window.get()));
    }
    void properties()
    {
        const QList<omObject *> objects{usersObject()};
        auto *dialog = new modalBaseProperties(window.get(), objects);
        dbOwn d;
        d.name = QStringLiteral("Проект");
        d.inactivity = 60;
        d.usersObjId = 7;
        dialog->setProperties(d);
        auto *tabs = dialog->findChild<QTabWidget *>();
        QVERIFY(tabs);
        checkDialog(dialog);
        qDeleteAll(objects);
    }
    void message()
    {
        checkDialog(new modalMessage(window.get(), {qMakePair(quint8(1), false)}, false));
    }
    void storages()
    {
        checkDialog(new modalStorageManager(window.get()));
    }
    void storage()
    {
        checkDialog(new modalFileStorage(window.get(), {}));
    }
    void emailAccounts()
    {
        checkDialog(new modalEmailAccounts(window.get()));
    }
    void emailAccount()
    {
        checkDialog(new modalEmailAcc(window.get(), {}));
    }
    // The disk's folders, and the box that tells the listing failed (the disk's address is a
    // closed port on loopback).
    void diskFolders()
    {
        ModalBoxes boxes;
        auto *dialog = new modalYandexDirsList(window.get(), QString(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.seen.isEmpty(), 15000);
        for (const QString &box : qAsConst(boxes.seen))
            QVERIFY2(englishWords(box).isEmpty(), qPrintable(box));
        checkDialog(dialog);
    }
};

QTEST_MAIN(tst_RussianTexts)
#include "tst_russiantexts.moc"
