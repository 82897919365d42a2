#pragma once

#include <QColor>
#include <QProxyStyle>

class QStyleOptionToolButton;
class QToolButton;

// The application style: the platform's default style with three changes. Small icons are 24
// pixels; the drop indicator of item views is a thick line in the accent colour across the
// whole view; tool-button labels are drawn here (icon and elided text, arrows never drawn): the
// text beside the icon, 4 pixels in when the button has none, in the option's palette.
// Made once by the main window with the "Color" setting and installed as the application style.
class ZidoStyle : public QProxyStyle
{
public:
    explicit ZidoStyle(const QColor &accent);

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;

    QColor accent() const { return accentColor; }

    // The width the label of a button with text (beside its icon, or alone) has for its text,
    // as drawn here.
    static int labelTextWidth(const QToolButton *button);

private:
    void drawToolButtonLabel(const QStyleOptionToolButton *option, QPainter *painter,
                             const QWidget *widget) const;

    static constexpr int labelMargin = 4;
    QColor accentColor;
};
