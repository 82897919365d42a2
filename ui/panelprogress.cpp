/*
 * Runs a busy overlay whose opacity is driven by a repeating timer. startFadeIn starts the image
 * and the timer together, updateTimeout raises the opacity at each tick, and stopProgress halts
 * both and hides the panel. The active flag ties them together, and whether a title is set decides
 * the speed of the first part of the fade.
 */
#include "ui/panelprogress.h"

#include "ui_panelprogress.h"

#include "core/translator.h"

#include <QGraphicsOpacityEffect>
#include <QMovie>
#include <QTimer>

panelProgress::panelProgress(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::panelProgress)
{
    ui->setupUi(this);
    ui->btnCancel->setText(Translator::tr(ui->btnCancel->text()));
    animation = new QMovie(QStringLiteral(":img/img/progress.gif"), QByteArray(), this);
    ui->labelGif->setMovie(animation);
    ShowCancel(false);
    connect(ui->btnCancel, SIGNAL(clicked()), this, SLOT(cancelClicked()));
    effect = new QGraphicsOpacityEffect(this);
    connect(effect, &QGraphicsOpacityEffect::opacityChanged, this,
            &panelProgress::effectOpacityChanged);
    // The widget takes ownership of the effect; the fade changes this one object, so the whole
    // panel with its children fades as one.
    setGraphicsEffect(effect);
    timer = new QTimer(this);
    connect(timer, SIGNAL(timeout()), this, SLOT(updateTimeout()));
    active = false;
    hasTitle = false;
    setWhiteScheme(true);
}

panelProgress::~panelProgress()
{
    delete ui;
}

void panelProgress::setWhiteScheme(bool white)
{
    const QString frame = QStringLiteral("QFrame {background-color: %1}")
                              .arg(white ? QStringLiteral("#ffffff") : QStringLiteral("#dcdcdc"));
    ui->frameButton->setStyleSheet(frame);
    ui->frameProgress->setStyleSheet(frame);
    ui->frameCancel->setStyleSheet(frame);
    if (white) {
        // The #top selector keeps the gradient on the band itself and off any frames inside it.
        ui->top->setStyleSheet(QStringLiteral(
            "QFrame#top {background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, "
            "stop:0 rgba(254, 254, 254, 0), stop:0.8 rgba(255, 255, 255, 1), stop:1 rgba(255, "
            "255, 255, 255));}"));
        ui->bottom->setStyleSheet(QStringLiteral(
            "QFrame#bottom {background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, "
            "y2:1, stop:0 rgba(255, 255, 255, 255), stop:0.2 rgba(255, 255, 255, 1), stop:1 "
            "rgba(254, 254, 254, 0));}"));
    } else {
        ui->top->setStyleSheet(
            QStringLiteral("QFrame#top {background-color: qlineargradient(spread:pad, x1:0, y1:0, "
                           "x2:0, y2:1, stop:0 rgba(254, 254, 254, %1), stop:0.8 rgba(220, 220, "
                           "220, 1), stop:1 rgba(220, 220, 220, 255));}")
                .arg(0));
        ui->bottom->setStyleSheet(
            QStringLiteral("QFrame#bottom {background-color: qlineargradient(spread:pad, x1:0, "
                           "y1:0, x2:0, y2:1, stop:0 rgba(220, 220, 220, 255), stop:0.2 rgba(220, "
                           "220, 220, 1), stop:1 rgba(254, 254, 254, %1));}")
                .arg(0));
    }
}

qreal panelProgress::opacity() const
{
    return effect->opacity();
}

void panelProgress::startFadeIn()
{
    // A call during a running fade changes nothing, so the opacity does not jump back to the
    // start.
    if (active)
        return;
    active = true;
    show();
    animation->start();
    effect->setOpacity(0.05);
    timer->start(7);
}

void panelProgress::stopProgress()
{
    // The opacity stays where it was; the next startFadeIn sets it back to 0.05.
    active = false;
    animation->stop();
    timer->stop();
    hide();
}

void panelProgress::updateTimeout()
{
    if (!active)
        return;
    const qreal current = effect->opacity();
    qreal step = 0.005;
    // From 0.05, steps of 0.02 pass 0.6 after 28 ticks, about 0.2 seconds at 7 ms; with a title,
    // steps of 0.08 need 7 ticks. The effect limits the value to 1, and the timer runs on until
    // stopProgress.
    if (current < 0.6)
        step = hasTitle ? 0.08 : 0.02;
    effect->setOpacity(current + step);
}

void panelProgress::effectOpacityChanged(double) {}

void panelProgress::ShowCancel(bool show)
{
    ui->frameCancel->setVisible(show);
}

void panelProgress::SetLabelText(QString text)
{
    ui->labelTitle->setText(text);
    // Read at each tick, so a title set during the fade changes its speed from the next tick on.
    hasTitle = !text.isEmpty();
}

void panelProgress::cancelClicked()
{
    // Only reports the wish and then hides the button; the overlay stays until stopProgress is
    // called.
    emit Cancel();
    ShowCancel(false);
}
