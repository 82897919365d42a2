#pragma once

// The names that request builders may write into SQL, and how they accept them.
//
// Tables and columns come only from the loaded model: an object with id N is the table "t%N",
// its field with id M the column "f%M", and "f0" is the record id of any table. A client names
// them with decimal integers, which are parsed here and written back as numbers, so no text of
// the request ever becomes part of a name.

#include <QList>
#include <QString>
#include <QVariant>

#include <functional>

class omObject;
class omField;

// How the builders find a loaded object by its id (the project server's objectById).
class ObjectLookup
{
public:
    using Function = std::function<const omObject *(int)>;

    explicit ObjectLookup(Function function);
    // The first object of the list with the id; the list must outlive the lookup's use.
    static ObjectLookup fromList(const QList<omObject *> &objects);

    // Null when no loaded object has the id.
    const omObject *objectById(int id) const;

private:
    Function function;
};

class SqlNames
{
public:
    // A decimal integer: blanks, an optional sign, ASCII digits (at most 18), blanks.
    static bool parseInteger(const QString &text, qlonglong *value);
    // A decimal integer (as parseInteger) that fits an int.
    static bool parseInt(const QString &text, int *value);
    // The text as an int, 0 when it is not one (for kinds, modes and collations).
    static int toInt(const QString &text);
    // A database value as answer text: empty for NULL.
    static QString cellText(const QVariant &value);

    // A field id accepted for the object: 0, or the id of one of the object's fields.
    static bool acceptField(const omObject *object, const QString &fieldId, int *id);
    // A column name "f%1" accepted for the object, read back into its field id.
    static bool acceptColumn(const omObject *object, const QString &column, int *id);
    // A loaded object named by a decimal id; null when the id is not one.
    static const omObject *acceptObject(const ObjectLookup &objects, const QString &objectId);
    // The caller's name for the object's table: "t%1" of its id, or its model table name.
    static bool acceptAlias(const omObject *object, const QString &alias);

    // "t%1" of the object's id: the table of a sub-select or a join.
    static QString table(const omObject *object);
    static QString column(int fieldId);
};
