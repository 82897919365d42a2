/*
 * Drives the message dialog through its widgets and watches what its Message signal carries. The
 * last constructor argument picks the mode: with false the button sends and needs a text, with
 * true it disconnects and needs none. Where the signal matters, record() is connected before
 * anything is clicked and gathers the emissions in an Emitted. A dialog that is shown and then
 * closed deletes itself and is held in a QPointer, while one that is never shown is deleted by its
 * test.
 */
#include "tests/support/dialogwidgets.h"
#include "ui/modalmessage.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QToolButton>
#include <QtTest>

namespace {
using ClientIds = QList<QPair<quint8, bool>>;

// What Message carried, each time it was emitted.
struct Emitted
{
    int count = 0;
    ClientIds clients;
    QString text;
    bool clean = false;
};

// The lambda keeps the bare pointer, so the Emitted has to live as long as the dialog can emit.
// Later emissions overwrite the values, and only count tells one from several.
void record(modalMessage *d, Emitted *e)
{
    QObject::connect(d, &modalMessage::Message, [e](ClientIds ids, QString text, bool clean) {
        ++e->count;
        e->clients = ids;
        e->text = text;
        e->clean = clean;
    });
}
} // namespace

class tst_ModalMessage : public QObject
{
    Q_OBJECT
private slots:
    void sendFollowsTheText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blanks and line breaks") << QStringLiteral("  \n\t \r\n ") << false;
        QTest::newRow("one letter among blanks") << QStringLiteral(" \n x \n") << true;
    }

    void sendFollowsTheText()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        auto *d = new modalMessage(nullptr, {}, false);
        QCOMPARE(child<QToolButton>(d, "ctrl_Ok")->text(), QStringLiteral("Send"));
        QVERIFY(!child<QToolButton>(d, "ctrl_Ok")->isEnabled());
        // Real text first, so that a row expecting a disabled button sees it switched off again
        // and not merely left in its starting state.
        child<QPlainTextEdit>(d, "editMessage")->setPlainText(QStringLiteral("something"));
        child<QPlainTextEdit>(d, "editMessage")->setPlainText(text);
        QCOMPARE(child<QToolButton>(d, "ctrl_Ok")->isEnabled(), enabled);
        delete d;
    }

    void sendEmitsTheTrimmedText()
    {
        const ClientIds ids{{3, false}, {250, true}};
        QPointer<modalMessage> d = new modalMessage(nullptr, ids, false);
        Emitted e;
        record(d, &e);
        d->show();
        child<QPlainTextEdit>(d, "editMessage")
            ->setPlainText(QStringLiteral("\n  Server stops\n\nat noon. \n\t"));
        QTest::mouseClick(child<QToolButton>(d, "ctrl_Ok"), Qt::LeftButton);
        QCOMPARE(e.count, 1);
        QCOMPARE(e.clients, ids);
        // Only the ends are trimmed; the blank line between the two parts belongs to the message.
        QCOMPARE(e.text, QStringLiteral("Server stops\n\nat noon."));
        QVERIFY(!e.clean);
        QTRY_VERIFY(d.isNull()); // deletes itself after closing
    }

    void disconnectNeedsNoText()
    {
        const ClientIds ids{{7, false}};
        auto *d = new modalMessage(nullptr, ids, true);
        Emitted e;
        record(d, &e);
        QCOMPARE(child<QToolButton>(d, "ctrl_Ok")->text(), QStringLiteral("Disconnect"));
        QVERIFY(child<QToolButton>(d, "ctrl_Ok")->isEnabled());
        child<QPlainTextEdit>(d, "editMessage")->setPlainText(QStringLiteral("   "));
        QVERIFY(child<QToolButton>(d, "ctrl_Ok")->isEnabled());
        child<QPlainTextEdit>(d, "editMessage")->clear();
        // Called directly, as the dialog is not shown. An empty text must still be emitted once,
        // with clean set.
        d->sendClicked();
        QCOMPARE(e.count, 1);
        QCOMPARE(e.text, QString());
        QVERIFY(e.clean);
        QCOMPARE(e.clients, ids);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        delete d;
    }

    void cancelAndCloseEmitNothing_data()
    {
        QTest::addColumn<bool>("closeButton");
        QTest::newRow("cancel") << false;
        QTest::newRow("close button") << true;
    }

    void cancelAndCloseEmitNothing()
    {
        QFETCH(bool, closeButton);
        QPointer<modalMessage> d = new modalMessage(nullptr, {{1, false}}, false);
        Emitted e;
        record(d, &e);
        QVERIFY(d->windowFlags() & Qt::WindowCloseButtonHint);
        d->show();
        child<QPlainTextEdit>(d, "editMessage")->setPlainText(QStringLiteral("hello"));
        if (closeButton)
            d->close();
        else
            QTest::mouseClick(child<QToolButton>(d, "ctrl_Cancel"), Qt::LeftButton);
        QCOMPARE(e.count, 0);
        QTRY_VERIFY(d.isNull());
    }
};

QTEST_MAIN(tst_ModalMessage)
#include "tst_modalmessage.moc"
