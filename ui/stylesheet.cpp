/*
 * Makes the application's style sheet by filling the numbered placeholders of a fixed template.
 * styleSheetTemplate joins the rules into one text, and buildStyleSheet works out a table of
 * values from the font, the colours and the two numbers h and d, then copies the text once,
 * putting a value wherever a placeholder stands. The number after the percent sign is the index
 * into that table, so the template, the table and the range tests of the copying loop must be
 * changed together. Nothing is kept between calls except the constant rules.
 */
#include "ui/stylesheet.h"

#include <QStringList>

#include <cmath>

// Returns the text with its placeholders still in it. The order of the rules matters: between
// selectors of equal weight Qt lets the later one win. A checked tool button is first given a
// white background and then, in the next rule, the blue one that shows; a menu separator first
// gets the height %2px and further down 1px. Moving a rule up or down can therefore change the
// look. A placeholder of one digit must not be followed directly by a digit of the text, as "%1"
// and "0" would be read as %10.
QString styleSheetTemplate()
{
    // One rule per line here for reading; the lines are joined into one text.
    static const char *const rules[] = {
        // Every widget
        "QWidget { font: %8pt \"%7\";}",
        "QWidget#workWidget {   background: %1;}",
        // Panels tinted by their accessible name
        "QWidget[accessibleName=\"widgetFilter\"] { background: #6655ff7f; }",
        "QWidget[accessibleName=\"widgetParam\"] { background: #66ffff7f; }",
        "QWidget[accessibleName=\"widgetInitial\"] { background: #66aaffff; }",
        "QWidget[accessibleName=\"widgetCopy\"] { background: #66ff9395; }",
        "QWidget[accessibleName=\"widgetSource\"] { background: #66bcd8c0; }",
        "QWidget[accessibleName=\"widgetResult\"] { background: #66d8bfd8; }",
        "QWidget[accessibleName=\"widgetGroup\"] { background: #668bbcff; }",
        "QWidget[accessibleName=\"widgetTotal\"] { background: #66ff75df; }",
        "QWidget[accessibleName=\"widgetChild\"] { background: #66ffbf9e; }",
        "QWidget[accessibleName=\"transparent\"], QScrollArea[accessibleName=\"transparent\"], "
        "QStackedWidget[accessibleName=\"transparent\"] { background: transparent; }",
        "QWidget[accessibleName=\"hint\"] { background: %19; }",
        // Heights
        "QLineEdit, QSpinBox, QDoubleSpinBox, QPushButton, QComboBox, QLabel, QDateEdit, "
        "QTimeEdit, QMenu::separator {   height: %2px;   }",
        "QTabBar::tab {  height: %3px;   }",
        "QTableView::item, QListView[accessibleName=\"list\"]::item {  height: %4px; }",
        // Separator labels
        "QLabel#sep { max-height: 1px; margin: %10px 0 %10px 0; "
        "border-image: url(:/tool/img/tool/sep.png); }",
        "QLabel#sep_bold { max-height: 4px; margin: %10px 0 %10px 0; "
        "border-image: url(:/tool/img/tool/sep_bold.png); }",
        // Corners and borders
        "QMenu, QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QComboBox, "
        "QDateEdit, QTimeEdit, QPushButton, QToolButton, QAbstractItemView, QTabWidget::pane, "
        "QScrollBar::handle { border-radius: 3px; }",
        "QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QComboBox, QDateEdit, "
        "QTimeEdit, QPushButton, QToolButton, QScrollBar::handle { border: 1px solid #66666666; }",
        "QTabBar::tab, QTabWidget::pane, QToolButton[accessibleName=\"menu\"] "
        "{ border: 1px solid #55333333; }",
        "QListView[accessibleName=\"list\"]::item { border-left: 1px solid #55333333; "
        "border-right: 1px solid #55333333; }",
        "QListView[accessibleName=\"list\"]::item:first { border-top: 1px solid #55333333; }",
        "QListView[accessibleName=\"list\"]::item:last { border-bottom: 1px solid #55333333; }",
        // Backgrounds
        "QToolButton, QPushButton, QLineEdit:read-only, QLineEdit:disabled, QTextEdit:read-only, "
        "QTextEdit:disabled, QListView::item, QTabBar::tab:selected, QTabWidget::pane "
        "{ background: #66ffffff; }",
        "QLineEdit, QComboBox, QDateEdit, QTimeEdit { background: white; }",
        "QMenu::item:pressed, QToolButton:checked, QToolButton:pressed, QPushButton:checked, "
        "QPushButton:pressed { background: white; }",
        // The button of a pair that is on: filled, so that the choice in force reads at a glance
        // beside the light button that is off.
        "QToolButton:checked, QPushButton:checked { background: #2f6db5; color: white; "
        "border: 1px solid #1f4f8a; }",
        // Paddings
        "QLineEdit, QDateEdit, QTimeEdit { padding: 0 %12px; }",
        "QSpinBox, QDoubleSpinBox { padding: 0 %10px; }",
        "QPushButton, QComboBox { padding: 0 %14px; }",
        "QListView::item { padding: 0 %10px; }",
        "QTabBar::tab { padding: 0 %10px 0 %12px; margin-left: 1px; margin-right: 1px; }",
        "QTextEdit, QPlainTextEdit { padding: 0 %11px; color: black; background: white; }",
        // Disabled and hidden parts
        "QSpinBox:disabled, QDoubleSpinBox:disabled, QPushButton:disabled, QToolButton:disabled, "
        "QComboBox:disabled, QLabel:disabled { color: #7f7f7f; }",
        "QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, "
        "QDoubleSpinBox::down-button, QTimeEdit::up-button, QTimeEdit::down-button "
        "{ width: 0px; }",
        // Date edits and the calendar
        "QDateEdit::drop-down { background: %19; width: %3px; border: none; }",
        "QDateEdit::down-arrow { image: url(:/tool/img/tool/down.png); width: %5px; "
        "height: %5px; }",
        "QDateEdit::down-arrow:disabled { image: url(:/btn/img/btn/down_dis.png); }",
        "QCalendarWidget QWidget#qt_calendar_navigationbar { background: %19; }",
        "QCalendarWidget QToolButton { color: black; background: %19; min-width: %3px; "
        "border: none; }",
        "QCalendarWidget QToolButton#qt_calendar_prevmonth { qproperty-icon: "
        "url(:/tool/img/tool/left.png); qproperty-iconSize: %5px %5px; }",
        "QCalendarWidget QToolButton#qt_calendar_nextmonth { qproperty-icon: "
        "url(:/tool/img/tool/right.png); qproperty-iconSize: %5px %5px; }",
        "QCalendarWidget QToolButton#qt_calendar_yearbutton { padding: 0 %10px; }",
        // The month's menu arrow has a band of its own at the right of the month button, so that
        // it never covers the name (ui/calendarheader.h makes the button wide enough for every
        // month's name).
        "QCalendarWidget QToolButton#qt_calendar_monthbutton { padding: 0 %5px 0 %10px; }",
        "QCalendarWidget QToolButton#qt_calendar_monthbutton::menu-indicator { "
        "image: url(:/tool/img/tool/down.png); width: %5px; height: %5px; "
        "subcontrol-origin: padding; subcontrol-position: right center; }",
        // The grid draws the row of day names and the week numbers on the alternate
        // background: white here, so that a dark desktop palette leaves no black on dark grey
        // (ui/calendardays.h keeps the weekend's red readable on both).
        "QCalendarWidget QAbstractItemView { background: %19; alternate-background-color: white; "
        "color: black; selection-background-color: white; selection-color: black; }",
        // The menu of months and the year's spin box in black on their light backgrounds, in
        // every palette; the month under the mouse as the selected day.
        "QCalendarWidget QMenu { color: black; }",
        "QCalendarWidget QMenu::item:selected { background: white; color: black; }",
        "QCalendarWidget QSpinBox { color: black; background: white; "
        "selection-background-color: #2f6db5; selection-color: white; }",
        // Push buttons and joined controls
        // No general min-width: in a style sheet it replaces the width a button's text needs as
        // its minimum, so a narrow dialog would cut the text. Every text with its padding is
        // wider than %2 anyway; the icon buttons below keep their own widths.
        "  QPushButton {   qproperty-iconSize: %5px %5px;  }",
        "QPushButton[accessibleName=\"first\"], QLineEdit[accessibleName=\"first\"], "
        "QComboBox[accessibleName=\"first\"] { border-top-right-radius: 1px; "
        "border-bottom-right-radius: 1px; border-right: none; }",
        "QPushButton[accessibleName=\"mid\"], QLineEdit[accessibleName=\"mid\"], "
        "QComboBox[accessibleName=\"mid\"] { border-radius: 1px; border-right: none; }",
        "QPushButton[accessibleName=\"last\"], QLineEdit[accessibleName=\"last\"], "
        "QComboBox[accessibleName=\"last\"] { border-top-left-radius: 1px; "
        "border-bottom-left-radius: 1px; }",
        "QComboBox::drop-down { width: %3px; border: none; }",
        "QComboBox::down-arrow { image: url(:/tool/img/tool/down.png); width: %5px; "
        "height: %5px; }",
        "QComboBox::down-arrow:disabled { image: url(:/btn/img/btn/down_dis.png); }",
        "QComboBox:on { border-bottom-left-radius: 0px; border-bottom-right-radius: 0px; }",
        // Labels
        "QLabel { padding-left: 1px; padding-right: 1px; }",
        "QLabel[accessibleName=\"pp\"], QLabel[accessibleName=\"ul\"] { font: italic %9pt; }",
        // Menus
        "QMenu {   background: %19;  margin: 6px; }",
        "QMenu::item { padding: %14px %13px %14px %15px; border-radius: 1px; }",
        "QMenu::icon { padding-left: %13px; }",
        // A separator is a thin line between the groups of items, not an empty band.
        "QMenu::separator { height: 1px; margin: %10px %13px; background: #55333333; }",
        // Splitters
        "QSplitter::handle:vertical { image: url(:/tool/img/tool/split_hor.png); "
        "background: transparent; }",
        "QSplitter::handle:horizontal { image: url(:/tool/img/tool/split_ver.png); "
        "background: transparent; }",
        // Scroll bars
        "QScrollBar { background: transparent; border: none; }",
        "QScrollBar:vertical { width: %4px; margin: 0 0 0 2px; }",
        "QScrollBar:horizontal { height: %4px; margin: 2px 0 0 0; }",
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; "
        "background: none; }",
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }",
        "QScrollBar::handle { background: #66cccccc; }",
        "QScrollBar::handle:vertical { min-height: %3px; image: url(:/tool/img/tool/up_down.png); "
        "}",
        "QScrollBar::handle:horizontal { min-width: %3px; "
        "image: url(:/tool/img/tool/left_right.png); }",
        // Tabs
        "QTabBar::tab { border-top-left-radius: 3px; border-top-right-radius: 3px; "
        "color: black; }",
        "QTabBar::tab:!selected { background: transparent; }",
        "QTabWidget::pane { top: -1px; }",
        // Icon buttons by accessible description
        "QPushButton[accessibleDescription=\"obj\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/field/img/field/object.png); }",
        "QPushButton[accessibleDescription=\"search\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/search.png); }",
        "QPushButton[accessibleDescription=\"refresh\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/refresh.png); }",
        "QPushButton[accessibleDescription=\"left\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/left.png); }",
        "QPushButton[accessibleDescription=\"right\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/right.png); }",
        "QPushButton[accessibleDescription=\"map\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/map.png); }",
        "QPushButton[accessibleDescription=\"email\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/email.png); }",
        "QPushButton[accessibleDescription=\"web\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/net.png); }",
        "QPushButton[accessibleDescription=\"sms\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/field/img/field/sms.png); }",
        "QPushButton[accessibleDescription=\"file\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/field/img/field/file.png); }",
        "QPushButton[accessibleDescription=\"dir\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/ctrl/img/ctrl/folder.png); }",
        "QPushButton[accessibleDescription=\"paint\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/field/img/field/paint.png); }",
        "QPushButton[accessibleDescription=\"select\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/ctrl/img/ctrl/more.png); }",
        "QPushButton[accessibleDescription=\"time\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/field/img/field/time.png); }",
        "QPushButton[accessibleDescription=\"date\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/field/img/field/date.png); }",
        "QPushButton[accessibleDescription=\"exec\"] { min-width: %3px; max-width: %3px; "
        "border-left: none; qproperty-icon: url(:/field/img/field/execute.png); }",
        "QPushButton[accessibleDescription=\"sort_asc\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/sort_asc.png); }",
        "QPushButton[accessibleDescription=\"sort_desc\"] { min-width: %3px; max-width: %3px; "
        "qproperty-icon: url(:/tool/img/tool/sort_desc.png); }",
        "QPushButton[accessibleDescription=\"plus\"] { qproperty-icon: "
        "url(:/tool/img/tool/plus.png); }",
        "QPushButton[accessibleDescription=\"minus\"] { qproperty-icon: "
        "url(:/tool/img/tool/minus.png); }",
        "QPushButton[accessibleDescription=\"yes\"] { qproperty-icon: "
        "url(:/ctrl/img/ctrl/ok.png); }",
        "QPushButton[accessibleDescription=\"no\"] { qproperty-icon: "
        "url(:/tool/img/tool/cancel.png); }",
        "QPushButton[accessibleDescription=\"help\"] { min-width: %2px; max-width: %2px; "
        "qproperty-icon: url(:/tool/img/tool/help.png); }",
        "QPushButton#hint { border: none; background: transparent; "
        "qproperty-icon: url(:/field/img/field/hint.png); }",
        "QToolButton[accessibleDescription=\"add\"] { qproperty-icon: "
        "url(:/tool/img/tool/add.png); }",
        "QToolButton[accessibleDescription=\"cancel\"] { qproperty-icon: "
        "url(:/tool/img/tool/cancel.png); }",
        // Combo pop-ups, editable combo boxes, the promo browser
        "QComboBox QAbstractItemView { border: 1px solid #55333333; "
        "selection-background-color: white; selection-color: black; }",
        "QComboBox:editable { background: %19; }",
        "QTextBrowser#promo { border: none; background: transparent; }",
        // Lists and tables
        "QListView, QTableView, QTreeView { background: transparent; }",
        "QListView::item:selected { color: black; background: white; }",
        "QTableView::item:selected { color: black; background: white; font: italic; }",
        "QListView::item:first, QListView::item:last { border-radius: 3px; "
        "border: 1px solid #55333333; }",
        "QHeaderView::section { background: transparent; border: none; "
        "border-bottom: 1px solid #55333333; }",
        "QTableWidget::item { border-left: 1px solid #33333333; "
        "border-bottom: 1px solid #33333333; }",
        "QListWidget[accessibleName=\"toolbox\"]::item, "
        "QListWidget[accessibleName=\"icons\"]::item "
        "{ background: transparent; border: none; }",
        // No focus outline
        "QPushButton:focus, QToolButton:focus, QTabWidget:focus, QTabBar:focus, "
        "QListView:focus, QTableView:focus, QComboBox:focus, QDateEdit:focus "
        "{ outline: none; }",
        "QListView::item:focus, QTableView::item:focus, QComboBox QAbstractItemView::item:focus "
        "{ outline: none; }",
        // Names every placeholder from %2 on once more; styles nothing.
        "QWidget#par_%2_%3_%4_%5_%6_%7_%8_%9_%10_%11_%12_%13_%14_%15_%16_%17_%18_%19_%20 {}",
    };
    // Built anew at each call, so a caller may change the text it gets without touching the rules.
    QString text;
    // The loop takes its length from the array, so a rule can be added without a count to keep in
    // step, and the rules reach the text in the order they are written above.
    for (const char *rule : rules) {
        // An empty text means that no rule has been added yet, so the space goes between rules and
        // not in front of the first: two rules "A {}" and "B {}" become "A {} B {}".
        if (!text.isEmpty())
            text += QLatin1Char(' ');
        // Latin-1 turns each byte into one character, which suits the rules as they are plain
        // ASCII. A rule with characters outside Latin-1 would need another conversion here.
        text += QString::fromLatin1(rule);
    }
    return text;
}

// Sizes are derived from h and d in whole numbers, and the template writes the unit after them.
// With h = 21 and d = 3, %2 is 21 + 6 = 27, %3 is 31 + 6 = 37 (1.5 x 21 = 31.5, rounded down), %4
// is 31 and %5 is 12 + 6 = 18 (0.6 x 21 = 12.6, rounded down). The paddings %10 to %15 follow from
// d alone: 3, 4, 5, 6, 7 and 9. A font size of 10 gives 10 for %8 and 9 for %9, the italic labels.
// No argument is checked here.
QString buildStyleSheet(const QString &fontFamily, int fontSize, const QString &color, int h, int d,
                        const QString &light1, const QString &light2)
{
    // The position in this list is the placeholder's number, so an entry put in the middle would
    // shift the meaning of all later ones. The empty entry at 0 makes the numbers start at 1 and
    // is not reached, because the loop below turns 0 away. The step from %14 to %15 is two, not
    // one: d + 4, then d + 6. The colour arguments and the font family go in as given, so they
    // must already be written the way a style sheet expects them.
    const QString values[21] = {
        QString(),
        color,
        QString::number(h + 2 * d),
        QString::number(int(std::floor(1.5 * h)) + 2 * d),
        QString::number(h + 2 * d + 4),
        QString::number(int(std::floor(0.6 * h)) + 2 * d),
        QString::number(0),
        fontFamily,
        QString::number(fontSize),
        QString::number(fontSize - 1),
        QString::number(d),
        QString::number(d + 1),
        QString::number(d + 2),
        QString::number(d + 3),
        QString::number(d + 4),
        QString::number(d + 6),
        QString::number(0),
        QString::number(h + 2 * d + 3),
        QString::number(0),
        light1,
        light2,
    };
    // One pass over the template: a value that itself holds "%n" (a hand-edited font family or
    // colour) is copied as it is and never taken for a placeholder. "%10" is one placeholder.
    const QString tpl = styleSheetTemplate();
    // The result grows in a text of its own while the template stays unchanged, so positions in
    // the template stay right whatever the length of the values put in.
    QString out;
    // Room for the template and a little more, to spare repeated growing. It is no limit: longer
    // values make the text grow further.
    out.reserve(tpl.size() + 512);
    // One character of the template is handled per pass, except that a placeholder is taken whole,
    // with i moved on over its digits at the end of the pass.
    for (int i = 0; i < tpl.size(); ++i) {
        const QChar c = tpl.at(i);
        // Anything that does not begin a placeholder is copied as it stands: an ordinary
        // character, a percent sign at the very end, or one without a digit behind it, such as the
        // one in "50%;". The length is tested before the next character is read, so a percent sign
        // in last place does not lead to a read past the end.
        if (c != QLatin1Char('%') || i + 1 >= tpl.size() || !tpl.at(i + 1).isDigit()) {
            out += c;
            continue;
        }
        // Starts from the one-digit reading, which holds unless a second digit makes a number in
        // range. len counts the digits that belong to the placeholder, so that the loop knows how
        // far to move on.
        int n = tpl.at(i + 1).digitValue();
        int len = 1;
        // Looks one character further, again only when there is one. In "%3px" the next character
        // is a letter and n stays 3; in "%14px" it is a digit, and the two together make 14.
        if (i + 2 < tpl.size() && tpl.at(i + 2).isDigit()) {
            const int two = n * 10 + tpl.at(i + 2).digitValue();
            // Two digits count only from 10 to 20. Otherwise the first digit stands alone and the
            // second stays in the text: "%25" gives the value of %2 followed by a 5. Without this
            // step "%14" would give the value of %1 followed by a 4. A table with more entries
            // needs a higher upper bound here and in the test below.
            if (two >= 10 && two <= 20) {
                n = two;
                len = 2;
            }
        }
        // Keeps the index inside the 21 entries and off the empty one. "%0" comes here with n = 0,
        // and so does "%05", whose 5 is below 10 and was not accepted as a two-digit number. The
        // percent sign is then copied, and since i has not moved, the digits follow as ordinary
        // text in the next passes.
        if (n < 1 || n > 20) {
            out += c;
            continue;
        }
        // The value goes in whole, without quotes or units of its own; those stand in the template
        // around the placeholder. With size 10 and family Sans, the first rule becomes QWidget {
        // font: 10pt "Sans";}.
        out += values[n];
        // Moves i to the last digit, and the loop's own step then goes past it. For "%14px" with
        // the percent sign at 50, i becomes 52 and the next pass starts at 53, on the p. Without
        // this the digits would be copied behind the value.
        i += len;
    }
    return out;
}
