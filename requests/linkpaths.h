#pragma once

// Values reached from records through chains of link fields: a path is steps, each an object id
// and a field id; the first step reads its field in the start records, the value read is the id
// of the record the next step reads in its object, and the last step's value is the path's
// value. List columns, linked rows, record reads and path field reads all follow paths this way.
//
// Names: a step's table and column come from the loaded model only ("t%1", "f%1" of the parsed
// ids); a step naming what the model does not hold reads no record. Record ids are bound, a few
// thousand per statement, so any number of start records costs one statement per step per chunk.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class RequestHost;
class omObject;

class LinkPath
{
public:
    struct Step
    {
        const omObject *object = nullptr; // null: the step reads no record
        int fieldId = 0;
    };

    enum class Parse {
        Ok,
        NotTwoParts, // a step that does not split into an object id and a field id
        NotInteger   // a step whose ids are not decimal integers (only when integers are required)
    };

    // Splits each step at `separator` (empty parts dropped). With integersRequired a step whose
    // ids are not integers ends the parse; without it such a step reads no record.
    static Parse parse(const RequestHost *host, const QStringList &steps, const QString &separator,
                       bool integersRequired, QList<Step> *path);

    // The path's value for each start id (decimal texts, as idKey gives them); empty where a
    // record is missing, a link is empty or a value is NULL.
    static QStringList follow(const RequestHost *host, const QList<Step> &path, QStringList ids);

    // Record id -> the value of one field, for the distinct integer ids of the list.
    static QHash<QString, QString> lookupValues(const RequestHost *host, const omObject *object,
                                                int fieldId, const QStringList &ids);
    // The same, read from the named table of the model (a link object's "t%1_%2", say).
    static QHash<QString, QString> lookupValues(const RequestHost *host, const QString &table,
                                                int fieldId, const QStringList &ids);

    // A cell read as a record id: the integer's decimal text, empty when it is none.
    static QString idKey(const QString &cell);

    // Record ids looked up in one statement at most (below SQLite's limit of bound values).
    static constexpr int lookupChunk = 5000;
};
