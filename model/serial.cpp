/*
 * Converts single values between the model's members and their JSON or XML text. The "if present"
 * readers share one pattern: look for the key, leave the member and return false when it is
 * missing, otherwise convert and return true, even if the value was of the wrong kind. The writers
 * build attributes as text, and all of them go through attr, which adds the leading blank and the
 * quotes. Nothing is kept between calls.
 */
#include "model/serial.h"

#include "core/constants.h"

#include <QSet>
#include <cmath>
#include <limits>

namespace Serial {

int toInt(const QJsonValue &value, int fallback)
{
    // JSON has one number type, so isDouble is also true for whole numbers. 3.0 gives 3, while
    // 2.5, 3000000000 and the text "3" give the fallback.
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    // Range check before the cast: converting an out-of-range double to int is undefined.
    if (!std::isfinite(d) || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max()) || std::trunc(d) != d)
        return fallback;
    return int(d);
}

double toDouble(const QJsonValue &value)
{
    return value.isDouble() ? value.toDouble() : 0.0;
}

QString toText(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

bool isTrue(const QJsonValue &value)
{
    return value.isBool() && value.toBool();
}

bool readInt(const QJsonObject &o, const QString &key, int &member)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return false;
    // The fallback is 0, not the member's old value: a key holding the text "12" sets the member
    // to 0.
    member = toInt(it.value());
    return true;
}

bool readDouble(const QJsonObject &o, const QString &key, double &member)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return false;
    member = toDouble(it.value());
    return true;
}

bool readText(const QJsonObject &o, const QString &key, QString &member)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return false;
    member = toText(it.value());
    return true;
}

bool readTime(const QJsonObject &o, const QString &key, QTime &member)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return false;
    // A value that is not a text becomes the empty text first and so ends as an invalid time.
    member = QTime::fromString(toText(it.value()), Str::timeFormat());
    return true;
}

int attrInt(const QDomElement &e, const QString &name)
{
    bool ok = false;
    const int v = e.attribute(name).toInt(&ok, 10);
    return ok ? v : 0;
}

bool readAttrInt(const QDomElement &e, const QString &name, int &member)
{
    // attribute() gives an empty text for a missing attribute, so only this test tells a missing
    // one, which keeps the member, from an empty one, which sets it to 0.
    if (!e.hasAttribute(name))
        return false;
    member = attrInt(e, name);
    return true;
}

bool readAttrDouble(const QDomElement &e, const QString &name, double &member)
{
    if (!e.hasAttribute(name))
        return false;
    bool ok = false;
    const double v = e.attribute(name).toDouble(&ok);
    member = ok ? v : 0.0;
    return true;
}

bool readAttrText(const QDomElement &e, const QString &name, QString &member)
{
    if (!e.hasAttribute(name))
        return false;
    member = e.attribute(name);
    return true;
}

bool readAttrBase64(const QDomElement &e, const QString &name, QString &member)
{
    const bool present = readAttrText(e, name, member);
    member = decodeIfBase64(member);
    // Tells whether the attribute was there, not whether its text was decoded.
    return present;
}

bool readAttrTime(const QDomElement &e, const QString &name, QTime &member)
{
    if (!e.hasAttribute(name))
        return false;
    member = QTime::fromString(e.attribute(name), Str::timeFormat());
    return true;
}

QString decodeIfBase64(const QString &text)
{
    return Util::isBase64(text) ? Util::fromBase64(text) : text;
}

QString escape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // One pass over the source keeps the added "&" from being escaped again: a<b&c becomes
    // a&lt;b&amp;c.
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('"'))
            out += QLatin1String("&quot;");
        else
            out += c;
    }
    return out;
}

QString attr(const QString &name, const QString &value)
{
    // Both places are filled by one arg call, so a "%1" inside the value stays as text; chained
    // calls could replace it.
    return QStringLiteral(" %1=\"%2\"").arg(name, escape(value));
}

QString attr(const QString &name, int value)
{
    return QStringLiteral(" %1=\"%2\"").arg(name, QString::number(value));
}

QString base64Attr(const QString &name, const QString &text)
{
    // Base64 also carries line breaks through, which XML would turn into blanks in an attribute.
    return attr(name, Util::toBase64(text));
}

QString joinInts(const QList<int> &values)
{
    QStringList parts;
    parts.reserve(values.size());
    for (const int v : values)
        parts << QString::number(v);
    return parts.join(QLatin1Char(','));
}

QList<int> splitInts(const QString &text, bool unique)
{
    QStringList pieces = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Pieces are compared as text before they are converted, so "7,07,7" loses only the last piece
    // and gives 7, 7.
    if (unique)
        pieces.removeDuplicates();
    QList<int> out;
    for (const QString &piece : qAsConst(pieces)) {
        bool ok = false;
        const int v = piece.toInt(&ok, 10);
        if (ok)
            out << v;
    }
    return out;
}

QString numberText(double value, int precision)
{
    // 2^53: every whole double below it is exact and fits a 64-bit integer.
    constexpr double exactLimit = 9007199254740992.0;
    // The limit is checked before the cast, which is undefined for a double outside the 64-bit
    // range. 1500000 gives "1500000", where the general form with 6 digits would give "1.5e+06".
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < exactLimit)
        return QString::number(qint64(value));
    // Fractions are rounded to the precision, so 0.1234567 with 6 digits gives "0.123457". Large
    // values can get an exponent here.
    return QString::number(value, 'g', precision);
}

} // namespace Serial
