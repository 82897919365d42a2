#pragma once

// Reading and writing helpers shared by every class of the structure model (objects, fields,
// forms and their settings). Each class stores itself twice: as JSON (the structure file) and as
// one line of XML with the same key names. The readers never fail: a missing key keeps the
// member, a value of the wrong kind reads as 0 or the empty text.

#include <QDomElement>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTime>

namespace Serial {

// --- JSON reading -------------------------------------------------------------------------------

// The value as an int when it is a JSON number holding a whole number inside the int range;
// fallback otherwise (a text, a fraction, a bool, a number too large).
int toInt(const QJsonValue &value, int fallback = 0);
// The value as a double when it is a JSON number; 0 otherwise.
double toDouble(const QJsonValue &value);
// The value when it is a JSON string; the empty text otherwise.
QString toText(const QJsonValue &value);
// True only for the JSON value true.
bool isTrue(const QJsonValue &value);

// "If present" readers: when the key exists the member takes its value (by the rules above) and
// the reader returns true; otherwise the member is left as it is.
bool readInt(const QJsonObject &o, const QString &key, int &member);
bool readDouble(const QJsonObject &o, const QString &key, double &member);
bool readText(const QJsonObject &o, const QString &key, QString &member);
// A time of day in the form Str::timeFormat ("HHmm"); a text in another form gives an invalid time.
bool readTime(const QJsonObject &o, const QString &key, QTime &member);

// --- XML reading --------------------------------------------------------------------------------

// The attribute's decimal value; 0 when it is missing or not a decimal integer.
int attrInt(const QDomElement &e, const QString &name);
bool readAttrInt(const QDomElement &e, const QString &name, int &member);
bool readAttrDouble(const QDomElement &e, const QString &name, double &member);
bool readAttrText(const QDomElement &e, const QString &name, QString &member);
// Reads the attribute when present, then decodes the member when it passes Util::isBase64.
bool readAttrBase64(const QDomElement &e, const QString &name, QString &member);
bool readAttrTime(const QDomElement &e, const QString &name, QTime &member);
// The text decoded from base64 when it passes Util::isBase64, else the text unchanged.
QString decodeIfBase64(const QString &text);

// --- XML writing --------------------------------------------------------------------------------

// The XML escapes of "&", "<" and the double quote, nothing else.
QString escape(const QString &text);
// ` name="value"`: one blank, the name and the escaped value in double quotes.
QString attr(const QString &name, const QString &value);
QString attr(const QString &name, int value);
// ` name="..."` holding the base64 of the text's UTF-8 bytes (Util::toBase64).
QString base64Attr(const QString &name, const QString &text);

// --- Lists --------------------------------------------------------------------------------------

// The integers in decimal joined with ","; an empty list gives the empty text.
QString joinInts(const QList<int> &values);
// The text split at "," with empty pieces skipped; every piece that reads as a base-10 integer is
// kept, in order. With unique set, repeated pieces are dropped first (the first one stays).
QList<int> splitInts(const QString &text, bool unique = false);

// Whole numbers in full, never in exponent notation; other values in the general form with
// the given significant digits.
QString numberText(double value, int precision = 6);

} // namespace Serial
