// Record text (batch command 42): the text a template field (a composite or hint field) shows
// for one record: each reference "[name]" of the field's template is replaced by the display
// value of the named field of the record, also of a field reached through link fields.
//
// Names resolve through the field walk started at the batch object; a name the walk does not
// reach stays in the text as written. Password fields (String fields of kind 6) are never read:
// the walk leaves them out at the start object, and one reached through a link shows as empty.
// The fields of the object itself are read with one statement, each linked name follows its
// link path (one statement per step, none past a missing link); ids in statements come from the
// loaded model, the record ids are bound.

#include "requests/germ.h"

#include "core/constants.h"
#include "core/usefulfunctions.h"
#include "model/exporthelper.h"
#include "model/omcomputedfields.h"
#include "model/omlayoutfields.h"
#include "model/omobject.h"
#include "model/omstringfield.h"
#include "requests/displayvalues.h"
#include "requests/errortext.h"
#include "requests/linkpaths.h"
#include "requests/requesthost.h"

#include <QMap>
#include <QSqlQuery>
#include <QVariant>

namespace {

constexpr int typeString = 1;
constexpr int typeComposite = 9;
constexpr int typeHint = 29;
constexpr int passwordKind = 6;

bool isPassword(const omField *field)
{
    const auto *text =
        field && field->t == typeString ? dynamic_cast<const omStringField *>(field) : nullptr;
    return text && text->sub == passwordKind;
}

QString templateOf(const omField *field)
{
    if (!field)
        return QString();
    if (field->t == typeComposite) {
        if (const auto *f = dynamic_cast<const omCompositeField *>(field))
            return f->fla;
    } else if (field->t == typeHint) {
        if (const auto *f = dynamic_cast<const omHintField *>(field))
            return f->fla;
    }
    return QString();
}

} // namespace

QString Germ::RecordText(const QStringList &fields)
{
    if (fields.size() != 3)
        return QString();
    const QString head = QString::number(objId) + Str::sepField();
    const omObject *object = host->objectById(objId);
    int fieldId = 0;
    const omField *field = object && SqlNames::parseInt(fields.at(1), &fieldId)
                               ? omObject::getField(object, fieldId)
                               : nullptr;
    // A field without a template (another type than composite or hint) shows nothing.
    const QString text = templateOf(field);
    if (text.isEmpty())
        return head;
    int record = 0;
    if (!SqlNames::parseInt(fields.at(2), &record))
        record = 0;

    // Without the process's utility object the template's names cannot be read: no value.
    const usefulFunctions *functions = usefulFunctions::instance();
    if (!functions)
        return head;
    const QStringList names = functions->templateFieldNames(text, true);

    ExportHelper walk([this](int id) -> const omObject * { return host->objectById(id); });
    for (const omField *f : object->fields) {
        if (f && omField::isExportable(f->t) && !isPassword(f))
            walk.collectFields(object->id, object->fullName(), f);
    }

    // Per name: its field and id path (null field: unresolved).
    QList<const omField *> nameFields;
    QStringList paths;
    QMap<int, QString> values;
    QMap<QString, int> direct; // field id text -> name index
    for (int i = 0; i < names.size(); ++i) {
        const int entry = walk.indexOf(names.at(i));
        const omField *reached = entry >= 0 ? walk.pathFields.value(entry) : nullptr;
        nameFields << reached;
        paths << (reached ? walk.pathIds.value(entry) : QString());
        if (!reached)
            continue;
        if (isPassword(reached)) {
            values.insert(i, QString()); // never read, shown empty
            continue;
        }
        const QStringList steps = paths.at(i).split(QStringLiteral("||."));
        const QStringList ids =
            steps.size() == 1 ? steps.first().split(QStringLiteral("||+")) : QStringList();
        if (ids.size() == 2)
            direct.insert(ids.at(1), i);
    }

    const QString table = QStringLiteral("t%1").arg(object->id);
    if (!direct.isEmpty()) {
        QStringList columns;
        for (auto it = direct.constBegin(); it != direct.constEnd(); ++it)
            columns << table + QStringLiteral(".f") + QString::number(SqlNames::toInt(it.key()));
        QSqlQuery query(host->database());
        query.setForwardOnly(true);
        if (query.prepare(QStringLiteral("SELECT %2 FROM %1 WHERE f0==?")
                              .arg(table, columns.join(QStringLiteral(", "))))) {
            query.addBindValue(record);
            if (query.exec() && query.next()) {
                int position = 0;
                for (auto it = direct.constBegin(); it != direct.constEnd(); ++it)
                    values.insert(it.value(), SqlNames::cellText(query.value(position++)));
            }
        }
    }

    for (int i = 0; i < names.size(); ++i) {
        if (values.contains(i) || !nameFields.at(i))
            continue;
        QList<LinkPath::Step> path;
        if (LinkPath::parse(host, paths.at(i).split(QStringLiteral("||.")), QStringLiteral("||+"),
                            true, &path) != LinkPath::Parse::Ok) {
            sendError(42, ErrorText::wrongRequestFormat());
            return QString();
        }
        values.insert(i, LinkPath::follow(host, path, {QString::number(record)}).value(0));
    }

    QString filled = text;
    const DisplayValues::ObjectLookup lookup = [this](int id) { return host->objectById(id); };
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const int i = it.key();
        const QString shown =
            DisplayValues::fieldValueText(it.value(), object, nameFields.at(i), lookup);
        filled.replace(QLatin1Char('[') + names.at(i) + QLatin1Char(']'), shown);
    }
    return head + filled;
}
