#pragma once

// The texts of a window or dialog that it shows cut: each button, label, tab, group box title,
// table header and menu item whose text (with its icon) is wider than the room the widget gives
// it, asked of Qt where Qt says it (font metrics, size hints, section and tab rectangles, the
// program style's label area of tool buttons). Header-only, for the tests of the window and its
// dialogs.

#include "ui/zidostyle.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTabBar>
#include <QTextDocument>
#include <QToolButton>

namespace WholeTexts {

// The room a button's or label's text and icon take on one line, by the widget's own font
// (mnemonic ampersands left out).
inline int textExtent(const QWidget *w, const QString &text)
{
    int width = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        width = qMax(width, w->fontMetrics().horizontalAdvance(QString(line).remove(
                                QRegularExpression(QStringLiteral("&(?!&)")))));
    if (const auto *tool = qobject_cast<const QToolButton *>(w)) {
        if (!tool->icon().isNull() && tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon)
            width += tool->iconSize().width();
    } else if (const auto *push = qobject_cast<const QPushButton *>(w)) {
        if (!push->icon().isNull())
            width += push->iconSize().width();
    }
    return width;
}

inline bool insideScrollArea(const QWidget *w, const QWidget *root)
{
    for (const QWidget *p = w->parentWidget(); p && p != root; p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea *>(p))
            return true;
    return false;
}

// The items of a menu whose text is wider than the item.
inline QStringList cutMenuItems(const QMenu *menu)
{
    QStringList cut;
    const QFontMetrics metrics = menu->fontMetrics();
    for (QAction *a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible() || a->text().isEmpty())
            continue;
        const QString text =
            QString(a->text()).remove(QRegularExpression(QStringLiteral("&(?!&)")));
        const int needs = metrics.horizontalAdvance(text);
        if (menu->actionGeometry(a).width() < needs)
            cut << QStringLiteral("menu item \"%1\" (%2 wide, text %3)")
                       .arg(text)
                       .arg(menu->actionGeometry(a).width())
                       .arg(needs);
    }
    return cut;
}

// The visible texts of root (and its children) that do not fit: a button or label narrower than
// its text (with its icon) or than its own minimum, or reaching past root; a wrapped label lower
// than its lines; a text beside a tool button's icon wider than the label area the program style
// draws it in; a tab narrower than its text and icon; a group box narrower than its title; a
// header section narrower than its text and margins.
inline QStringList cutTexts(QWidget *root)
{
    QStringList cut;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : widgets) {
        if (w != root && !w->isVisibleTo(root))
            continue;
        const QString name = w->objectName().isEmpty()
                                 ? QString::fromLatin1(w->metaObject()->className())
                                 : w->objectName();
        if (const auto *bar = qobject_cast<QTabBar *>(w)) {
            const QFontMetrics metrics = bar->fontMetrics();
            for (int i = 0; i < bar->count(); ++i) {
                int needs = metrics.horizontalAdvance(
                    QString(bar->tabText(i)).remove(QRegularExpression(QStringLiteral("&(?!&)"))));
                if (!bar->tabIcon(i).isNull())
                    needs += bar->iconSize().width();
                if (bar->tabRect(i).width() < needs)
                    cut << QStringLiteral("%1 tab \"%2\" (%3 wide, text %4)")
                               .arg(name, bar->tabText(i))
                               .arg(bar->tabRect(i).width())
                               .arg(needs);
            }
            continue;
        }
        if (const auto *box = qobject_cast<QGroupBox *>(w)) {
            if (box->fontMetrics().horizontalAdvance(box->title()) > box->width())
                cut << QStringLiteral("%1 title \"%2\"").arg(name, box->title());
            continue;
        }
        if (const auto *header = qobject_cast<QHeaderView *>(w)) {
            if (header->orientation() != Qt::Horizontal || !header->model())
                continue;
            const QFontMetrics metrics = header->fontMetrics();
            const int margin =
                header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
            for (int c = 0; c < header->count(); ++c) {
                const QString text =
                    header->model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
                if (header->isSectionHidden(c) || text.isEmpty())
                    continue;
                const int needs = metrics.horizontalAdvance(text) + 2 * margin;
                if (header->sectionSize(c) < needs)
                    cut << QStringLiteral("%1 header \"%2\" (%3 wide, text %4)")
                               .arg(name, text)
                               .arg(header->sectionSize(c))
                               .arg(needs);
            }
            continue;
        }
        QString text;
        if (const auto *tool = qobject_cast<QToolButton *>(w)) {
            text = tool->text();
            if (!text.isEmpty() && tool->toolButtonStyle() != Qt::ToolButtonIconOnly &&
                tool->toolButtonStyle() != Qt::ToolButtonTextUnderIcon) {
                const int needs = tool->fontMetrics().horizontalAdvance(
                    QString(text).remove(QRegularExpression(QStringLiteral("&(?!&)"))));
                if (needs > ZidoStyle::labelTextWidth(tool))
                    cut << QStringLiteral("%1 \"%2\" (label %3 wide, text %4)")
                               .arg(name, text)
                               .arg(ZidoStyle::labelTextWidth(tool))
                               .arg(needs);
            }
        } else if (const auto *b = qobject_cast<QAbstractButton *>(w)) {
            text = b->text();
        } else if (const auto *l = qobject_cast<QLabel *>(w)) {
            // A wrapped text needs the lines it takes at the label's width.
            if (l->wordWrap() && !l->text().isEmpty() &&
                l->height() < l->heightForWidth(l->width()))
                cut << QStringLiteral("%1 (%2 high, its lines %3)")
                           .arg(name)
                           .arg(l->height())
                           .arg(l->heightForWidth(l->width()));
            if (l->wordWrap() || Qt::mightBeRichText(l->text()))
                continue;
            text = l->text();
        }
        if (text.isEmpty())
            continue;
        const QRect area(w->mapTo(root, QPoint(0, 0)), w->size());
        const bool outside =
            w != root && !insideScrollArea(w, root) && !root->rect().contains(area);
        if (textExtent(w, text) > w->width() || w->width() < w->minimumSizeHint().width() ||
            outside)
            cut << QStringLiteral("%1 \"%2\" (%3 wide, text %4, hint %5%6)")
                       .arg(name, text)
                       .arg(w->width())
                       .arg(textExtent(w, text))
                       .arg(w->minimumSizeHint().width())
                       .arg(outside ? QStringLiteral(", outside") : QString());
    }
    return cut;
}

} // namespace WholeTexts
