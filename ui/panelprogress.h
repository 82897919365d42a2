#pragma once

#include <QWidget>

class QGraphicsOpacityEffect;
class QMovie;
class QTimer;

namespace Ui {
class panelProgress;
}

// A busy overlay: an animated image, a title and an optional Cancel button between two
// gradient bands. startFadeIn shows it and raises its opacity every 7 ms (quickly to 0.6, then
// slowly to full); stopProgress hides it.
class panelProgress : public QWidget
{
    Q_OBJECT
public:
    explicit panelProgress(QWidget *parent = nullptr);
    ~panelProgress() override;

    void setWhiteScheme(bool white);
    void startFadeIn();
    void stopProgress();

    bool isActive() const { return active; }
    qreal opacity() const;
    QTimer *fadeTimer() const { return timer; }
    QMovie *movie() const { return animation; }

signals:
    void Cancel();

public slots:
    void ShowCancel(bool show);
    void SetLabelText(QString text);
    void updateTimeout();
    void effectOpacityChanged(double opacity);
    void cancelClicked();

private:
    Ui::panelProgress *ui;
    bool active = false;
    QMovie *animation = nullptr;
    QGraphicsOpacityEffect *effect = nullptr;
    QTimer *timer = nullptr;
    bool hasTitle = false;
};
