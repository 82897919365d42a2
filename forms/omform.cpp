/*
 * Implements what the form kinds share: a factory that turns a type code into the matching
 * subclass, readers and writers that do nothing unless a subclass overrides them, and a check of
 * names used as folders. create() only passes on the id, name and object id; the contents come
 * from a later fromJson or fromXml call on the result.
 */
#include "forms/omform.h"

#include "forms/omformbal.h"
#include "forms/omformemailnotify.h"
#include "forms/omformhtml.h"
#include "forms/omformlink.h"
#include "forms/omformres.h"
#include "forms/omformsms.h"

omForm::omForm() = default;

// An id of -1, the mark for a missing one, becomes 1.
omForm::omForm(int id, const QString &name, int oid)
    : id(id == -1 ? 1 : id)
    , n(name)
    , oid(oid)
{}

omForm *omForm::create(int type, int id, const QString &name, int oid)
{
    switch (type) {
    case TypeTable:
        return new omFormLink(id, name, oid);
    case TypeResults:
        return new omFormRes(id, name, oid);
    case TypeBalance:
        return new omFormBal(id, name, oid);
    case TypeHtml:
        return new omFormHtml(id, name);
    case TypeSms:
        return new omFormSMS(id, name, oid);
    case TypeEmailNotify:
        return new omFormEmailNotify(id, name, oid);
    default:
        return nullptr;
    }
}

void omForm::fromJson(const QJsonObject &) {}

QJsonObject omForm::toJson()
{
    return QJsonObject();
}

void omForm::fromXml(const QDomElement &) {}

QString omForm::toXml()
{
    return QString();
}

QString omForm::fullName() const
{
    return pr + n;
}

bool omForm::hasSafeFolderName() const
{
    return isSafePathComponent(fullName());
}

bool omForm::isSafePathComponent(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Dots matter only when they are the whole name, so "a..b" passes while "a/b" fails here.
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':'))
            return false;
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}
