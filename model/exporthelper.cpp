/*
 * Walks depth first from a field across object links and records where each path ends.
 * collectFields filters the field and extends both paths, then passes a link to followLink and
 * other fields to addEntry; followLink calls collectFields again for the fields of the linked
 * object. An entry is spread over several containers under one index, which the look-ups by path
 * name find through firstIndex.
 */
#include "model/exporthelper.h"

#include "core/translator.h"
#include "model/omlinkfields.h"
#include "model/omobject.h"

namespace {

constexpr int objectLinkType = 10;
constexpr int fieldLinkType = 26;

} // namespace

ExportHelper::ExportHelper(ObjectLookup objectById)
    : objectById(std::move(objectById))
{}

// The containers must be emptied together: addEntry numbers entries by the size of pathNames, and
// a stale firstIndex would give indexes of entries that are gone.
void ExportHelper::clear()
{
    pathNames.clear();
    pathFields.clear();
    locations.clear();
    pathIds.clear();
    byObject.clear();
    errors.clear();
    objectStack.clear();
    firstIndex.clear();
}

void ExportHelper::collectFields(int objId, const QString &objName, const omField *field,
                                 const QString &namePrefix, const QString &idPrefix, int fromObjId)
{
    // Refused fields return before the push below, so they leave the object stack as it was.
    if (!field || !omField::isExportable(field->t) || field->t == fieldLinkType)
        return;
    if (fromObjId == -1)
        objectStack << objName;

    // The prefix is copied, so all fields of one linked object start from the same path.
    QString name = namePrefix;
    if (!name.isEmpty())
        name += QLatin1Char('.');
    name += field->fullName();
    QString ids = idPrefix;
    if (!ids.isEmpty())
        ids += QLatin1String("||.");
    ids += QStringLiteral("%1||+%2").arg(objId).arg(field->id);

    if (field->t == objectLinkType)
        followLink(objId, field, name, ids, fromObjId);
    else
        addEntry(objId, field, name, ids);
}

void ExportHelper::followLink(int objId, const omField *field, const QString &name,
                              const QString &ids, int fromObjId)
{
    const auto *link = dynamic_cast<const omObjLinkField *>(field);
    // On a way A to B, a link in B back to A ends here silently. On A to B to C, a link in C to A
    // passes this test and is caught by name below. An empty look-up function is tested because
    // calling it would throw.
    if (!link || link->oid == fromObjId || !objectById)
        return;
    const omObject *linked = objectById(link->oid);
    if (!linked)
        return;
    const QString linkedName = linked->fullName();
    // Also what ends the recursion, as each level needs a name not yet on the stack. Names are
    // compared, not ids, so objects with equal full names count as one.
    if (objectStack.contains(linkedName)) {
        if (const omObject *from = objectById(objId)) {
            errors << Translator::tr(QStringLiteral("Structure contains circular reference: "
                                                    "object %1 has reference to object %2"))
                          .arg(from->fullName(), linkedName);
        }
        return;
    }

    objectStack << linkedName;
    const QList<int> fieldIds = omObject::getFieldIds(linked);
    for (int fieldId : fieldIds) {
        const omField *next = omObject::getField(linked, fieldId);
        if (next && omField::isExportable(next->t))
            collectFields(linked->id, linkedName, next, name, ids, objId);
    }
    // Deeper calls have popped whatever they pushed, so the last name is linkedName again.
    objectStack.removeLast();
}

void ExportHelper::addEntry(int objId, const omField *field, const QString &name,
                            const QString &ids)
{
    // Taken before the first insert, since count() grows with pathNames: with three entries
    // stored, the new index is 3.
    const int index = count();
    pathNames.insert(index, name);
    locations.insert(index, qMakePair(objId, field->id));
    pathFields.insert(index, field);
    pathIds.insert(index, ids);
    byObject.insert(objId, qMakePair(field->id, index));
    if (!firstIndex.contains(name))
        firstIndex.insert(name, index);
}

int ExportHelper::indexOf(const QString &pathName) const
{
    return firstIndex.value(pathName, -1);
}

const omField *ExportHelper::fieldOf(const QString &pathName) const
{
    // An unknown name gives -1, which is never a key, so the default is returned.
    return pathFields.value(indexOf(pathName), nullptr);
}

QPair<int, int> ExportHelper::locationOf(const QString &pathName) const
{
    return locations.value(indexOf(pathName), qMakePair(-1, -1));
}
