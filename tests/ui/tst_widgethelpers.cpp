// Widget operations of the utility singleton (style-sheet marks, shortcuts, tool buttons).

#include "core/usefulfunctions.h"
#include "ui/widgethelpers.h"

#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

// The slots run in the order declared, and each builds its own widgets, so none relies on what
// another left behind.
class tst_WidgetHelpers : public QObject
{
    Q_OBJECT

private slots:
    void markInvalid();
    void markHighlighted();
    void addShortcut();
    void applyToolButtonStyle();
};

// Marking adds to the field's own style sheet, and marking twice leaves the rule in it twice. A
// single unmark must remove both copies and give back the original text exactly.
void tst_WidgetHelpers::markInvalid()
{
    QLineEdit edit;
    edit.setStyleSheet(QStringLiteral("QLineEdit { color: black; }"));
    WidgetHelpers::markInvalid(&edit, true);
    WidgetHelpers::markInvalid(&edit, true);
    QCOMPARE(edit.styleSheet().count(WidgetHelpers::invalidRule()), 2);
    WidgetHelpers::markInvalid(&edit, false);
    QCOMPARE(edit.styleSheet(), QStringLiteral("QLineEdit { color: black; }"));
}

// Unlike the invalid mark, highlighting replaces the whole sheet: the black text rule is gone
// while marked and does not return afterwards.
void tst_WidgetHelpers::markHighlighted()
{
    QLineEdit edit;
    edit.setStyleSheet(QStringLiteral("QLineEdit { color: black; }"));
    WidgetHelpers::markHighlighted(&edit, true);
    QCOMPARE(edit.styleSheet(), WidgetHelpers::highlightedRule());
    WidgetHelpers::markHighlighted(&edit, false);
    QVERIFY(edit.styleSheet().isEmpty());
}

void tst_WidgetHelpers::addShortcut()
{
    QWidget window;
    auto *button = new QPushButton(QStringLiteral("OK"), &window);
    WidgetHelpers::addShortcut(button, QKeySequence(QStringLiteral("Ctrl+S")));
    // The shortcut is found as a child of the button, so it is destroyed along with it.
    const QList<QShortcut *> shortcuts = button->findChildren<QShortcut *>();
    QCOMPARE(shortcuts.size(), 1);
    QCOMPARE(shortcuts.first()->key(), QKeySequence(QStringLiteral("Ctrl+S")));
    QCOMPARE(shortcuts.first()->context(), Qt::WindowShortcut);

    QSignalSpy clicked(button, &QPushButton::clicked);
    // Emitting the signal directly needs no shown or focused window. The button must be down at
    // once, while the click may follow later; wait() returns as soon as it arrives, or fails after
    // ten seconds.
    emit shortcuts.first()->activated();
    QVERIFY(button->isDown()); // the visible press
    QVERIFY(clicked.wait(10000));
}

void tst_WidgetHelpers::applyToolButtonStyle()
{
    usefulFunctions uf;
    // Values that differ from a tool button's defaults, so the checks below show they were taken
    // from here.
    uf.toolButtonStyle = Qt::ToolButtonTextUnderIcon;
    uf.iconSize = QSize(32, 32);

    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("icon.png"));
    QPixmap big(64, 64);
    big.fill(Qt::blue);
    QVERIFY(big.save(source));

    QWidget window;
    auto *small = new QToolButton(&window);
    small->setText(QStringLiteral("A"));
    QPixmap tiny(8, 8);
    tiny.fill(Qt::red);
    small->setIcon(QIcon(tiny));
    // The button starts with an 8-pixel icon, while this property names a 64-pixel file. QIcon
    // does not scale pixmaps up, so an actual height of 32 proves that the icon was loaded from
    // the file.
    small->setProperty("iconSource", source);
    auto *wide = new QToolButton(&window);
    wide->setText(QStringLiteral("A much longer caption"));

    WidgetHelpers::applyToolButtonStyle({small, wide}, true);
    QCOMPARE(small->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    QCOMPARE(wide->iconSize(), QSize(32, 32));
    QCOMPARE(small->icon().actualSize(QSize(32, 32)).height(), 32);
    // Equal minimum and maximum mean a fixed width, shared by both buttons despite their very
    // different captions.
    QCOMPARE(small->minimumWidth(), small->maximumWidth());
    QCOMPARE(small->width(), wide->width());
    QVERIFY(small->width() > 0);
}

QTEST_MAIN(tst_WidgetHelpers)
#include "tst_widgethelpers.moc"
