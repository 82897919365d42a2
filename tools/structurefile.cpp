/*
 * Turns structure JSON into lists of objects and forms and describes them as text. readFile()
 * unpacks a compressed file and hands its text to load(), which drops the earlier contents, checks
 * the version and object order, then builds the lists. summary() only reads what load() left. The
 * lists own their pointers, which die at the next load or with the StructureFile.
 */
#include "tools/structurefile.h"

#include "forms/omform.h"
#include "model/omfield.h"
#include "model/omobject.h"
#include "model/serial.h"
#include "services/zidozip.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTextStream>

namespace {

// The loader's reading of "t", "id" and "oid": -1 when absent; a value that is not a whole
// number inside the int range reads as 0.
int intOrNone(const QJsonObject &o, const QString &key)
{
    // A key present with null is not undefined, so it reads as 0, while a missing key gives -1.
    const QJsonValue v = o.value(key);
    return v.isUndefined() ? -1 : Serial::toInt(v);
}

const char *formTypeName(int type)
{
    switch (type) {
    case omForm::TypeTable:
        return "table form";
    case omForm::TypeResults:
        return "results form";
    case omForm::TypeBalance:
        return "balance form";
    case omForm::TypeHtml:
        return "HTML form";
    case omForm::TypeSms:
        return "SMS form";
    case omForm::TypeEmailNotify:
        return "e-mail notification rule";
    }
    return "unknown";
}

} // namespace

StructureFile::~StructureFile()
{
    clear();
}

void StructureFile::clear()
{
    // qDeleteAll() frees the elements but leaves their pointers in the list, so the list must be
    // emptied too.
    qDeleteAll(objects);
    objects.clear();
    qDeleteAll(forms);
    forms.clear();
    seq.clear();
    ver.clear();
    skippedForms = 0;
    error.clear();
}

bool StructureFile::readFile(const QString &path)
{
    const QString text = zidoZip::readCompressedText(path);
    if (text.isEmpty()) {
        // load() is not reached on this path, so the old contents are dropped here, before error
        // is set, because clear() empties error too.
        clear();
        error = QStringLiteral("%1: no text (missing, corrupt or not a compressed file)").arg(path);
        return false;
    }
    return load(text);
}

bool StructureFile::load(const QString &text)
{
    clear();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (!doc.isObject()) {
        error = QStringLiteral("not a JSON object: %1").arg(parseError.errorString());
        return false;
    }
    const QJsonObject root = doc.object();
    const QJsonValue version = root.value(QStringLiteral("ver"));
    // Only an explicit null counts as 6.0. A missing "ver" or the number 6.0 turns into an empty
    // string and is refused below.
    ver = version.isNull() ? QStringLiteral("6.0") : version.toString();
    if (ver != QLatin1String("6.0")) {
        error = QStringLiteral("version \"%1\" is not 6.0").arg(ver);
        return false;
    }
    const QJsonObject oo = root.value(QStringLiteral("OO")).toObject();
    if (oo.value(QStringLiteral("seq")).isNull()) {
        error = QStringLiteral("\"OO\".\"seq\" is null");
        return false;
    }
    // Empty parts are dropped, so "3,,1" gives "3" and "1". They stay text and are not matched
    // against the objects' ids.
    seq = oo.value(QStringLiteral("seq")).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QJsonValue &value : oo.value(QStringLiteral("OL")).toArray()) {
        auto *object = new omObject(-1, QString(), -1);
        object->fromJson(value.toObject());
        objects.append(object);
    }
    for (const QJsonValue &value : root.value(QStringLiteral("VF")).toArray()) {
        const QJsonObject element = value.toObject();
        const int t = intOrNone(element, QStringLiteral("t"));
        const int id = intOrNone(element, QStringLiteral("id"));
        const int oid = intOrNone(element, QStringLiteral("oid"));
        const QString n = element.value(QStringLiteral("n")).toString();
        // A missing "oid" does not rule a form out; -1 is passed on. A written -1 for "t" or "id"
        // counts as absent.
        omForm *form =
            (t == -1 || id == -1 || n.isEmpty()) ? nullptr : omForm::create(t, id, n, oid);
        if (!form) {
            ++skippedForms;
            continue;
        }
        form->fromJson(element);
        forms.append(form);
    }
    // Forms already built stay in the list after this failure, until the next clear().
    if (objects.isEmpty()) {
        error = QStringLiteral("the structure holds no object");
        return false;
    }
    return true;
}

QString StructureFile::summary() const
{
    QString text;
    QTextStream out(&text);
    out << "version " << ver << ", object order " << seq.join(QLatin1Char(',')) << "\n";
    // QMap iterates in key order and starts a new count at 0, so fields of types 2, 1, 2 print as
    // "1: 1", then "2: 2".
    QMap<int, int> fieldTypes;
    out << objects.size() << " objects\n";
    for (const omObject *object : objects) {
        out << "  " << object->id << " " << object->fullName() << " (" << object->tableName()
            << ", type " << object->t << "): " << object->fields.size() << " fields\n";
        for (const omField *field : object->fields)
            ++fieldTypes[field->t];
    }
    out << "fields by type\n";
    for (auto it = fieldTypes.cbegin(); it != fieldTypes.cend(); ++it)
        out << "  " << it.key() << ": " << it.value() << "\n";
    QMap<int, int> formTypes;
    for (const omForm *form : forms)
        ++formTypes[form->t];
    out << forms.size() << " forms";
    if (skippedForms)
        out << " (" << skippedForms << " elements of \"VF\" skipped)";
    out << "\n";
    for (auto it = formTypes.cbegin(); it != formTypes.cend(); ++it)
        out << "  " << it.key() << " " << formTypeName(it.key()) << ": " << it.value() << "\n";
    for (const omForm *form : forms) {
        out << "  form " << form->id << " \"" << form->fullName() << "\" type " << form->t
            << " object " << form->oid;
        if (!form->hasSafeFolderName())
            out << " [name unusable as a template folder]";
        out << "\n";
    }
    return text;
}
