#pragma once

#include "ui/sizesavingdialog.h"

#include <QDate>
#include <QString>

namespace Ui {
class modalAbout;
}

// The about box: the program's logo, its title with the version and the release date in
// words, a legal notice, the copyright line and a link to the program's web site. It keeps
// nothing but its size (sizeSavingDialog); Close accepts it and it deletes itself.
class modalAbout : public sizeSavingDialog
{
    Q_OBJECT
public:
    explicit modalAbout(QWidget *mainWindow);
    ~modalAbout() override;

    static QDate releaseDate() { return QDate(2020, 9, 3); }
    // "<title> <from> <release date in words>", the date in the language's date pattern.
    static QString titleLine(const QString &dateFormat, const QString &language);
    // The web site's address for a settings language: one for "ru", one for "en", and for any
    // other the third form with the code inserted.
    static QString siteAddress(const QString &language);
    // The copyright line in the language (Russian for "ru", English otherwise).
    static QString copyrightLine(const QString &language = QString());

private:
    Ui::modalAbout *ui = nullptr;
};
