/*
 * Draws tick values over what QSlider has painted. tickLabels works out afresh at each paint which
 * labels fit, so no stored positions can go stale.
 */
#include "ui/slider.h"

#include "ui/windowlocale.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

Slider::Slider(QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
{
    setTickInterval(1);
}

QList<QPair<int, QString>> Slider::tickLabels() const
{
    QList<QPair<int, QString>> labels;
    if (orientation() != Qt::Horizontal)
        return labels;
    // The loop steps by the tick interval, which must stay positive.
    const int step = qMax(1, tickInterval());
    const WindowLocale numbers = WindowLocale::current();
    int lastRight = 0;
    // The 64-bit value can step past the largest int without overflow.
    for (qint64 value = minimum(); value <= maximum(); value += step) {
        QStyleOptionSlider opt;
        initStyleOption(&opt);
        opt.orientation = orientation();
        const int available = style()->pixelMetric(QStyle::PM_SliderSpaceAvailable, &opt, this);
        const int length = style()->pixelMetric(QStyle::PM_SliderLength, &opt, this);
        const int pos =
            QStyle::sliderPositionFromValue(minimum(), maximum(), int(value), available, false);
        int x = pos + length;
        // The last tick's label goes to the left of its position, as on the right it could fail
        // the test against available. From 0 to 10 in steps of 3 this is the 9, since 10 - 9 < 3.
        if (qAbs(qint64(maximum()) - value) < step)
            x = pos - length;
        const QString text = numbers.number(value);
        // With 100 available and a length of 10, the 5 of 0 to 10 has pos 50 and x 60, and is
        // written when lastRight is at most 50.
        if (x < available && x - length >= lastRight) {
            labels.append(qMakePair(x, text));
            lastRight =
                x + fontMetrics()
                        .boundingRect(QRect(x, 0, width(), height()), Qt::TextDontPrint, text)
                        .width();
        } else {
            lastRight = x;
        }
    }
    return labels;
}

void Slider::paintEvent(QPaintEvent *event)
{
    QSlider::paintEvent(event);
    if (orientation() != Qt::Horizontal)
        return;
    QPainter painter(this);
    painter.setPen(Qt::darkGray);
    for (const auto &label : tickLabels())
        painter.drawText(QPoint(label.first, height() - 1), label.second);
}
