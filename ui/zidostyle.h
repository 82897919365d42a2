#pragma once

#include <QColor>
#include <QProxyStyle>

class QStyleOptionToolButton;

// The application style: the platform's default style with three changes. Small icons are 24
// pixels; the drop indicator of item views is a thick line in the accent colour across the
// whole view; tool-button labels are drawn here (icon and elided text, arrows never drawn).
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

private:
    void drawToolButtonLabel(const QStyleOptionToolButton *option, QPainter *painter,
                             const QWidget *widget) const;

    QColor accentColor;
};
