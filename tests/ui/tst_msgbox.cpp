/*
 * Runs MsgBox::question() for real and answers it from a zero-delay timer, once per data row. Each
 * row pairs a way of closing the box and a default-button setting with the expected answer. The
 * timer callback copies the box's properties into locals, then closes it, and the checks run after
 * the call returns.
 */
#include "ui/msgbox.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

class tst_MsgBox : public QObject
{
    Q_OBJECT
private slots:
    void question_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("yesDefault");
        QTest::addColumn<int>("answer");
        // Yes is the default here and in the next row, so a No shows that dismissing the box does
        // not take the default button.
        QTest::newRow("escape") << "escape" << true << int(QMessageBox::No);
        QTest::newRow("close button") << "close" << true << int(QMessageBox::No);
        QTest::newRow("enter, no default") << "enter" << false << int(QMessageBox::No);
        QTest::newRow("enter, yes default") << "enter" << true << int(QMessageBox::Yes);
        QTest::newRow("yes clicked") << "yes" << false << int(QMessageBox::Yes);
    }

    void question()
    {
        QFETCH(QString, action);
        QFETCH(bool, yesDefault);
        QFETCH(int, answer);
        QWidget parent;
        // Read inside the box's event loop, compared after it has closed (a failed
        // comparison inside would leave the box open).
        bool seen = false;
        QWidget *boxParent = nullptr;
        QStringList texts;
        int icon = -1, buttonCount = 0;
        bool defaultIsYes = false;
        // Armed before the call because question() blocks until the box closes; the callback fires
        // once the box's event loop runs.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen = true;
            boxParent = box->parentWidget();
            texts << box->windowTitle() << box->text() << box->button(QMessageBox::Yes)->text()
                  << box->button(QMessageBox::No)->text();
            icon = box->icon();
            buttonCount = box->buttons().size();
            // With yesDefault false this proves only that Yes is not the default; the "enter, no
            // default" row shows that Return then answers No.
            defaultIsYes = box->defaultButton() == box->button(QMessageBox::Yes);
            if (action == QLatin1String("escape"))
                QTest::keyClick(box, Qt::Key_Escape);
            else if (action == QLatin1String("close"))
                box->close();
            else if (action == QLatin1String("enter"))
                QTest::keyClick(box, Qt::Key_Return);
            else
                box->button(QMessageBox::Yes)->click();
        });
        const QMessageBox::StandardButton got = MsgBox::question(
            QStringLiteral("Confirmation"), QStringLiteral("Delete account?"),
            QStringLiteral("Delete"), QStringLiteral("Cancel"), yesDefault, &parent);
        // Checked first: if the callback found no message box, the values below still hold their
        // initial settings.
        QVERIFY(seen);
        QCOMPARE(int(got), answer);
        QCOMPARE(boxParent, &parent);
        QCOMPARE(texts,
                 QStringList({QStringLiteral("Confirmation"), QStringLiteral("Delete account?"),
                              QStringLiteral("Delete"), QStringLiteral("Cancel")}));
        QCOMPARE(icon, int(QMessageBox::Information));
        QCOMPARE(buttonCount, 2);
        QCOMPARE(defaultIsYes, yesDefault);
    }
};

QTEST_MAIN(tst_MsgBox)
#include "tst_msgbox.moc"
