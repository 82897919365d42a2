#pragma once

#include <QSlider>

// A horizontal slider that writes the value of every tick under the groove (labels that would
// overlap the previous one are left out). A vertical slider writes nothing.
class Slider : public QSlider
{
    Q_OBJECT
public:
    explicit Slider(QWidget *parent = nullptr);

    // The labels and their x positions (baseline start) that paintEvent writes; exposed for
    // tests and computed with the widget's font.
    QList<QPair<int, QString>> tickLabels() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};
