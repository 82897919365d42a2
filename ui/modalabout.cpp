#include "ui/modalabout.h"

#include "ui_modalabout.h"

#include "core/constants.h"
#include "core/textfunc.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "ui/dialogicons.h"
#include "ui/mainwindow.h"
#include "ui/widgethelpers.h"

#include <QPixmap>

namespace {
// The addresses and the copyright line are kept in the scrambler's form so that they are not
// read straight out of the executable.
const char siteRu[] = "AwJjymx/NU0gCVKPNDViCngMCIJ3YS9PN0NQ12w=";
const char siteEn[] = "AwKNGOj7scmkjdYLsLHmjvyIjAbz5avLs8fFWKH1";
const char siteOther[] = "AwJhV3dkLlY7EkmULy55EWMXE5lsejRULFhaxz5qcUx+";
const char copyright[] = "AwLxvlvidVl2HE+NORZAKRQUHIpxKnkUZ1xazStwKkMoFxqHY30xTg==";
const char copyrightRu[] = "AwL5iY43oIyjyZpY7EfZBagi9NfDaOY6lhzD4PZc5TmcFs3vw5j8meDVlAv+67Tfp48=";

// Without a usefulFunctions instance the result is an empty string, so the callers show an empty
// text instead of dereferencing null.
QString unscrambled(const char *text)
{
    const usefulFunctions *uf = usefulFunctions::instance();
    return uf ? uf->scrambler.unscrambleText(QString::fromLatin1(text)) : QString();
}

QString programDateFormat()
{
    const usefulFunctions *uf = usefulFunctions::instance();
    return uf && !uf->dateFormat.isEmpty() ? uf->dateFormat : QStringLiteral("dd.MM.yyyy");
}

QString translatorLanguage()
{
    const Translator *t = Translator::instance();
    return t ? t->currentLanguage() : QString();
}
} // namespace

modalAbout::modalAbout(QWidget *mainWindow)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalAbout)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetMainWindow);

    // The form's own texts serve as the keys for Translator::tr, so setupUi() has to run first.
    setWindowTitle(Translator::tr(windowTitle()));
    const int tab = ui->tabWidget->indexOf(ui->tabAbout);
    ui->tabWidget->setTabText(tab, Translator::tr(ui->tabWidget->tabText(tab)));
    ui->ctrl_Close->setText(Translator::tr(ui->ctrl_Close->text()));

    const QPixmap logo(QStringLiteral(":/img/img/man6.ico"));
    if (!logo.isNull())
        ui->label_Logo->setPixmap(
            logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    ui->labelZidoVersion->setText(titleLine(programDateFormat(), translatorLanguage()));
    ui->labelAttention->setText(Translator::tr(QStringLiteral(
        "This program is protected by copyright law. Copying or distributing it, or any part "
        "of it, without the permission of its authors is not allowed.")));

    // Stays empty when the parent is not a MainWindow; siteAddress() then takes its last branch
    // with an empty code.
    QString language;
    if (auto *window = qobject_cast<MainWindow *>(mainWindow))
        language = window->settings.language;
    // arg() replaces every %1, so one argument fills both the link target and the visible text.
    ui->labelSiteZido->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(siteAddress(language)));
    ui->labelCopyright->setText(copyrightLine(translatorLanguage()));

    setButtonIcon(ui->ctrl_Close, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({ui->ctrl_Close}, false);
    connect(ui->ctrl_Close, SIGNAL(clicked()), this, SLOT(accept()));
}

modalAbout::~modalAbout()
{
    delete ui;
}

QString modalAbout::titleLine(const QString &dateFormat, const QString &language)
{
    TextFunc words;
    // The date is written out with dateFormat and handed over with that same pattern, so that the
    // two match; with dd.MM.yyyy the text is 03.09.2020.
    const QString date =
        words.dateInWords(language, releaseDate().toString(dateFormat), dateFormat, false, false);
    // The three-argument arg() fills all the places in one pass, so a percent sign and digit
    // inside the title or the date is not taken for a marker.
    return QStringLiteral("%1 %2 %3")
        .arg(Const::programTitle(), Translator::tr(QStringLiteral("from")), date);
}

QString modalAbout::siteAddress(const QString &language)
{
    if (language == QLatin1String("ru"))
        return unscrambled(siteRu);
    if (language == QLatin1String("en"))
        return unscrambled(siteEn);
    return unscrambled(siteOther).arg(language);
}

QString modalAbout::copyrightLine(const QString &language)
{
    return unscrambled(language == QLatin1String("ru") ? copyrightRu : copyright);
}
