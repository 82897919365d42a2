#pragma once

// Display values of stored fields: a value as the project database holds it (numbers as plain
// numeric text, dates as Julian day numbers, times as "HHmm", multi-choice lists with "#"
// markers, links as the value of the linked record) turned into the text a person reads. Used by
// the e-mail notifications of the project server (record keys, subjects and bodies) and by
// whatever prints or exports records.
//
// Reads only the loaded object model (through the lookup it is given) and the utility object's
// date format; runs no SQL and changes nothing, so it may be called from any thread that owns
// the model it reads.
//
// Link fields (object links, field links) are followed to the field of the linked object that
// shows the value. The walk ends at a field of another type; when it would come back to a field
// of an object it already passed (main fields that link to each other in a ring), the value is
// returned as stored.

#include "model/exporthelper.h"

#include <QString>

class omField;
class omObject;

namespace DisplayValues {

// The loaded object of an id, or null: the field walk's look-up.
using ObjectLookup = ExportHelper::ObjectLookup;

// The display text of `value` taken as a value of `field`, a field of `object`. An empty value,
// a null object or field, and a field type without a display rule give the value unchanged.
QString fieldValueText(const QString &value, const omObject *object, const omField *field,
                       const ObjectLookup &objectById);

// The date format of the display texts: the utility object's, or the one derived from the
// system locale where that object is not made.
QString dateFormat();

} // namespace DisplayValues
