/*
 * Wraps the default style and takes over a few drawing requests, passing the rest to QProxyStyle.
 * A tool button's label arrives in drawControl and goes on to drawToolButtonLabel, which lays out
 * icon and text from the button's own size. labelTextWidth repeats that layout's arithmetic for
 * callers that need the text width beforehand, so the two must change together.
 */
#include "ui/zidostyle.h"

#include "core/usefulfunctions.h"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolButton>

#include <cmath>

ZidoStyle::ZidoStyle(const QColor &accent)
    : QProxyStyle()
    , accentColor(accent)
{}

void ZidoStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option,
                              QPainter *painter, const QWidget *widget) const
{
    if (element == PE_IndicatorItemViewItemDrop && option && !option->rect.isNull()) {
        // One line at the top of the indicator across the whole view, also for drops onto an
        // item. The pen stays set on the painter.
        painter->setPen(QPen(QBrush(accentColor), 6, Qt::SolidLine));
        // Without a widget the line ends at the right edge of the option's rectangle.
        const int right = widget ? widget->width() : option->rect.right();
        painter->drawLine(QPoint(0, option->rect.top()), QPoint(right, option->rect.top()));
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void ZidoStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                            const QWidget *widget) const
{
    if (element == CE_ToolButtonLabel && option && !option->rect.isNull()) {
        const auto *tb = qstyleoption_cast<const QStyleOptionToolButton *>(option);
        // drawToolButtonLabel casts the widget without a check of its own and relies on this test.
        // For another kind of widget or option no label is drawn, and the base style is not asked
        // either.
        if (tb && qobject_cast<const QToolButton *>(widget))
            drawToolButtonLabel(tb, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

int ZidoStyle::pixelMetric(PixelMetric metric, const QStyleOption *option,
                           const QWidget *widget) const
{
    if (metric == PM_SmallIconSize)
        return 24;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

int ZidoStyle::labelTextWidth(const QToolButton *button)
{
    // Text under an icon has the full width. Otherwise the icon and the margin are taken off: a
    // button 100 wide with a 24 pixel icon leaves 72, and one without an icon leaves 96.
    if (button->toolButtonStyle() == Qt::ToolButtonTextUnderIcon && !button->icon().isNull())
        return button->width();
    if (button->icon().isNull())
        return button->width() - labelMargin;
    // qMin limits what is taken off to the button's width, so an oversized icon leaves -4 at the
    // lowest.
    return button->width() - qMin(button->width(), button->iconSize().width()) - labelMargin;
}

void ZidoStyle::drawToolButtonLabel(const QStyleOptionToolButton *opt, QPainter *painter,
                                    const QWidget *widget) const
{
    const auto *button = static_cast<const QToolButton *>(widget);
    QRect rect(0, 0, button->width(), button->height());
    int shiftX = 0;
    int shiftY = 0;
    // Pressed and checked buttons shift icon and text by the same offset, so the label moves as
    // one piece.
    if (opt->state & (State_Sunken | State_On)) {
        shiftX = proxy()->pixelMetric(PM_ButtonShiftHorizontal, opt, widget);
        shiftY = proxy()->pixelMetric(PM_ButtonShiftVertical, opt, widget);
    }

    QPixmap pm;
    QSize pmSize = button->iconSize();
    if (!button->icon().isNull()) {
        const QIcon::State state = (opt->state & State_On) ? QIcon::On : QIcon::Off;
        QIcon::Mode mode;
        // Disabled wins over hovering, and the active icon appears only on auto-raise buttons
        // under the mouse.
        if (!(opt->state & State_Enabled))
            mode = QIcon::Disabled;
        else if ((opt->state & State_MouseOver) && (opt->state & State_AutoRaise))
            mode = QIcon::Active;
        else
            mode = QIcon::Normal;
        const QSize want(qMin(rect.width(), pmSize.width()), qMin(rect.height(), pmSize.height()));
        pm = button->icon().pixmap(widget->window()->windowHandle(), want, mode, state);
        const qreal ratio = pm.devicePixelRatio() > 0 ? pm.devicePixelRatio() : 1.0;
        // The pixmap is measured in device pixels but the layout is in logical ones: 48 pixels at
        // a ratio of 2 count as 24. From here on pmSize is the size really drawn, which may be
        // smaller than iconSize.
        pmSize = QSize(int(std::lround(pm.width() / ratio)), int(std::lround(pm.height() / ratio)));
    }

    // Leaves before any text handling, so an icon-only button gets its pixmap centred on the whole
    // button.
    if (opt->toolButtonStyle == Qt::ToolButtonIconOnly) {
        const QRect target = rect.translated(shiftX, shiftY);
        proxy()->drawItemPixmap(painter, target, Qt::AlignCenter, pm);
        return;
    }

    painter->setFont(button->font());
    int alignment = Qt::TextShowMnemonic;
    if (!proxy()->styleHint(SH_UnderlineShortcut, opt, widget))
        alignment |= Qt::TextHideMnemonic;

    const bool arrow = opt->features & QStyleOptionToolButton::Arrow;
    const int density = usefulFunctions::instance() ? usefulFunctions::instance()->density : 0;
    QRect iconArea;
    QRect textArea;
    if (opt->toolButtonStyle == Qt::ToolButtonTextUnderIcon) {
        iconArea = rect;
        iconArea.setHeight(pmSize.height() + density + 4);
        // The density cancels out of the text's top. With an icon 24 high and a density of 6 the
        // icon area is 34 high and the text starts at 28, so a larger density lowers the centred
        // icon but not the top of the text area.
        textArea = rect.adjusted(0, iconArea.height() - density, 0, -1);
        iconArea.translate(shiftX, shiftY);
        if (!arrow)
            proxy()->drawItemPixmap(painter, iconArea, Qt::AlignCenter, pm);
        alignment |= Qt::AlignCenter;
    } else {
        // A button without an icon keeps only the margin, so that its size hint (its text and
        // two spaces) holds the text whole.
        iconArea = rect;
        iconArea.setWidth(pm.isNull() ? labelMargin : pmSize.width() + labelMargin);
        // Taken from the unshifted rectangle, because the shift is added to icon and text
        // separately; using the moved icon area would not change the width. With a 24 pixel icon
        // the text starts at 28.
        textArea = rect.adjusted(iconArea.width(), 0, 0, 0);
        iconArea.translate(shiftX, shiftY);
        if (!arrow)
            proxy()->drawItemPixmap(painter, visualRect(opt->direction, rect, iconArea),
                                    Qt::AlignCenter, pm);
        alignment |= Qt::AlignLeft | Qt::AlignVCenter;
    }
    textArea.translate(shiftX, shiftY);
    // Shortened to the width of the text area just computed, so a long text ends in an ellipsis.
    // visualRect below mirrors the area for right-to-left layouts without changing its width.
    const QString text =
        button->fontMetrics().elidedText(button->text(), Qt::ElideRight, textArea.width());
    // In the option's palette: the one the style sheet gives the button's state, not what the
    // widget holds (the calendar's month button sets its text colour to the highlight's text
    // colour, white, on every paint).
    proxy()->drawItemText(painter, visualRect(opt->direction, rect, textArea), alignment,
                          opt->palette, opt->state & State_Enabled, text, QPalette::ButtonText);
}
