#pragma once

// The field walk over links. Formulas, results forms and record texts name the values they use
// by path: the full name of a field of the object at hand, or the full names of the link fields
// leading to another object followed by the full name of a field there, joined by ".". The walk
// goes through an object's fields, follows object-link fields (type 10) into the objects they
// point to, and records one entry per field it reaches:
//
//   pathNames[i]  the path name ("Client.Name")
//   pathIds[i]    the same path in ids: per step the object id, "||+" and the field id, the steps
//                 joined by "||." ("5||+2||.7||+1")
//   locations[i]  (object id, field id) of the field reached
//   pathFields[i] the field reached
//   byObject      object id -> (field id, i), one item per entry
//
// Entry indexes count from 0 in recording order. The same field reached along several paths has
// several entries. Link fields get no entry of their own; neither do field-link fields (type 26)
// nor fields that cannot be exported (labels, paint, SMS, hint, condition and group fields).
//
// State: `objectStack` holds the full names of the objects on the current path. Every outside
// call (fromObjId -1) pushes its start object; the names pushed for linked objects are popped
// when their fields are done, so start objects stay on the stack until clear(). A link into an
// object whose full name is on the stack is not followed: the walk records a circular-reference
// message in `errors` and goes on. A link straight back to the object the walk just came from is
// not followed either, silently. Entries and messages accumulate across outside calls until
// clear().
//
// The walker reads the loaded object model only, through the look-up it is given, and belongs to
// whoever made it (the project server for its nightly recalculation, a request for its results
// form or record text). It is used in one thread.

#include <QHash>
#include <QMultiHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

class omField;
class omObject;

class ExportHelper : public QObject
{
public:
    // The object of the loaded model with this id, or null.
    using ObjectLookup = std::function<const omObject *(int objectId)>;

    explicit ExportHelper(ObjectLookup objectById);

    // Walks one field of object objId, whose full name is objName. Callers from outside pass
    // empty prefixes and fromObjId -1; the walk calls itself for the fields of linked objects
    // with the path so far and the object it comes from.
    void collectFields(int objId, const QString &objName, const omField *field,
                       const QString &namePrefix = QString(), const QString &idPrefix = QString(),
                       int fromObjId = -1);
    // Empties the entries, the messages and the object stack.
    void clear();

    int count() const { return int(pathNames.size()); }
    // Look-ups by path name; with several entries of one path name, the first one recorded.
    // The entry's index, or -1.
    int indexOf(const QString &pathName) const;
    // The field reached, or null.
    const omField *fieldOf(const QString &pathName) const;
    // (object id, field id) of the field reached, or (-1, -1).
    QPair<int, int> locationOf(const QString &pathName) const;

    QHash<int, QString> pathNames;
    QHash<int, const omField *> pathFields;
    QHash<int, QPair<int, int>> locations;
    QHash<int, QString> pathIds;
    QMultiHash<int, QPair<int, int>> byObject;
    QStringList errors;
    QStringList objectStack;

private:
    void followLink(int objId, const omField *field, const QString &name, const QString &ids,
                    int fromObjId);
    void addEntry(int objId, const omField *field, const QString &name, const QString &ids);

    ObjectLookup objectById;
    // Path name -> index of its first entry.
    QHash<QString, int> firstIndex;
};
