/*
 * Moves three field classes between memory and their JSON and XML forms, and picks the references
 * out of a calculation formula. No formula or period is evaluated here; the definitions are only
 * stored and passed on. Writers start from omField's common keys and skip empty texts, while `res`
 * and `perd` are written whatever their value. Formulas are plain text in JSON and base64 in XML.
 * getFormulaArguments looks at `fla` alone, so it reflects whatever formula was last read or set.
 */
#include "model/omcomputedfields.h"

#include "model/serial.h"

// --- omCompositeField ---------------------------------------------------------------------------

omCompositeField::omCompositeField(int id, const QString &name)
    : omField(id, name)
{
    t = 9;
}

void omCompositeField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("f"), f);
    Serial::readText(o, QStringLiteral("fla"), fla);
}

QJsonObject omCompositeField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    // omField::writeJsonCommon does not insert `f`, so the class adds it itself, and only when it
    // is not 0.
    if (f != 0)
        o.insert(QStringLiteral("f"), f);
    if (!fla.isEmpty())
        o.insert(QStringLiteral("fla"), fla);
    return o;
}

void omCompositeField::fromXml(const QDomElement &e)
{
    Serial::readAttrInt(e, QStringLiteral("f"), f);
    Serial::readAttrBase64(e, QStringLiteral("fla"), fla);
}

QString omCompositeField::toXml()
{
    QString s = writeXmlCommon(this);
    if (f != 0)
        s += Serial::attr(QStringLiteral("f"), f);
    if (!fla.isEmpty())
        s += Serial::base64Attr(QStringLiteral("fla"), fla);
    return s + QLatin1String("/>");
}

// --- omCalcField --------------------------------------------------------------------------------

omCalcField::omCalcField(int id, const QString &name)
    : omField(id, name)
{
    t = 24;
}

void omCalcField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("dec"), dec);
    Serial::readText(o, QStringLiteral("suf"), suf);
    Serial::readText(o, QStringLiteral("fla"), fla);
    // Only the key's presence is tested, so "sc" with the value 0 also reads as true. toJson
    // therefore omits the key when `sc` is false.
    sc = o.contains(QLatin1String("sc"));
    Serial::readInt(o, QStringLiteral("res"), res);
}

QJsonObject omCalcField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    // Decimals go out only for `res` 1: a field with `res` 2 and `dec` 3 is written without "dec".
    // The readers take "dec" whatever `res` is, so their order of reading does not matter.
    if (res == 1 && dec != 0)
        o.insert(QStringLiteral("dec"), dec);
    if (!suf.isEmpty())
        o.insert(QStringLiteral("suf"), suf);
    if (!fla.isEmpty())
        o.insert(QStringLiteral("fla"), fla);
    if (sc)
        o.insert(QStringLiteral("sc"), 1);
    o.insert(QStringLiteral("res"), res);
    return o;
}

void omCalcField::fromXml(const QDomElement &e)
{
    Serial::readAttrInt(e, QStringLiteral("res"), res);
    Serial::readAttrInt(e, QStringLiteral("dec"), dec);
    Serial::readAttrText(e, QStringLiteral("suf"), suf);
    Serial::readAttrBase64(e, QStringLiteral("fla"), fla);
    sc = e.hasAttribute(QStringLiteral("sc"));
}

QString omCalcField::toXml()
{
    QString s = writeXmlCommon(this);
    s += Serial::attr(QStringLiteral("res"), res);
    if (res == 1 && dec != 0)
        s += Serial::attr(QStringLiteral("dec"), dec);
    if (!suf.isEmpty())
        s += Serial::attr(QStringLiteral("suf"), suf);
    if (!fla.isEmpty())
        s += Serial::base64Attr(QStringLiteral("fla"), fla);
    if (sc)
        s += QLatin1String(" sc=\"1\"");
    return s + QLatin1String("/>");
}

// Collects the bracketed texts from left to right, then removes repeats, then drops function
// calls. For "[a]+[b]*[a]-[sum(c)]" the scan finds a, b, a and sum(c); without repeats that is a,
// b and sum(c), and the result is a and b.
QStringList omCalcField::getFormulaArguments() const
{
    QStringList found;
    int pos = 0;
    while (pos < fla.size()) {
        const int open = fla.indexOf(QLatin1Char('['), pos);
        if (open < 0)
            break;
        // The first "]" after the opening ends the reference, so brackets do not nest: "[x[y]]"
        // gives "x[y".
        const int close = fla.indexOf(QLatin1Char(']'), open);
        // An unclosed bracket ends the scan but keeps what was found before it: "[a]+[b" gives a.
        if (close < 0)
            break;
        // The length leaves out both brackets: in "[ab]" `open` is 0 and `close` is 3, so two
        // characters are taken from index 1. "[]" gives an empty text, which stays in the result.
        found << fla.mid(open + 1, close - open - 1);
        pos = close + 1;
    }
    // Keeps the first occurrence of each text, so the order is that of first use.
    found.removeDuplicates();
    QStringList arguments;
    for (const QString &text : qAsConst(found)) {
        if (!text.contains(QLatin1Char('(')))
            arguments << text;
    }
    return arguments;
}

// --- omPeriodField ------------------------------------------------------------------------------

omPeriodField::omPeriodField(int id, const QString &name)
    : omField(id, name)
{
    t = 25;
}

void omPeriodField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("perd"), perd);
    // Both ends are kept as text and not parsed, so a date and the today token travel in the same
    // way.
    Serial::readText(o, QStringLiteral("df1"), df1);
    Serial::readText(o, QStringLiteral("df2"), df2);
    Serial::readText(o, QStringLiteral("neg"), neg);
}

QJsonObject omPeriodField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    o.insert(QStringLiteral("perd"), perd);
    if (!df1.isEmpty())
        o.insert(QStringLiteral("df1"), df1);
    if (!df2.isEmpty())
        o.insert(QStringLiteral("df2"), df2);
    if (!neg.isEmpty())
        o.insert(QStringLiteral("neg"), neg);
    return o;
}

void omPeriodField::fromXml(const QDomElement &e)
{
    Serial::readAttrText(e, QStringLiteral("df1"), df1);
    Serial::readAttrText(e, QStringLiteral("df2"), df2);
    Serial::readAttrInt(e, QStringLiteral("perd"), perd);
    Serial::readAttrText(e, QStringLiteral("neg"), neg);
}

QString omPeriodField::toXml()
{
    QString s = writeXmlCommon(this);
    if (!df1.isEmpty())
        s += Serial::attr(QStringLiteral("df1"), df1);
    if (!df2.isEmpty())
        s += Serial::attr(QStringLiteral("df2"), df2);
    s += Serial::attr(QStringLiteral("perd"), perd);
    if (!neg.isEmpty())
        s += Serial::attr(QStringLiteral("neg"), neg);
    return s + QLatin1String("/>");
}
