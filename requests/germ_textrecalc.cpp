// Text field recalculation (code 34): for a target record, the rows of a source object that
// point to it fill a row template with their values (read directly or through link fields); the
// filled rows are joined, the end of the text is cut as the tail pattern says, and the text
// is stored in a field of the target record.
//
// Commands are joined by "|||" and run one after another without a transaction; a malformed
// command stops the request with code -116 and leaves the commands before it stored. Without a
// loaded database, or when the text cannot be stored, the request stops with -116 too: a client is
// never told that a text was stored when it was not. Names come from the loaded model only; the
// target record id and every text are bound.

#include "requests/germ.h"

#include "core/constants.h"
#include "model/omobject.h"
#include "requests/errortext.h"
#include "requests/linkpaths.h"
#include "requests/requesthost.h"

#include <QLocale>
#include <QSqlQuery>
#include <QVariant>

#include <limits>

namespace {

constexpr int errorCode = -116;

struct Reference
{
    QString name;
    QStringList steps;    // "object||+field" texts
    int directField = -1; // the source column of a one-step path; -1 when not accepted
    bool direct() const { return steps.size() == 1; }
};

enum class Result { Done, WrongFormat, ReadError, WriteError };

// A stored value as the template shows it: floating-point numbers with at most six significant
// digits in the default locale, without group separators.
QString valueText(const QVariant &value)
{
    if (value.isNull())
        return QString();
    if (value.type() == QVariant::Double) {
        QLocale locale;
        locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
        return locale.toString(value.toDouble(), 'g', 6);
    }
    return value.toString();
}

// Every token replaced by the row's cell of the same index, in one pass over the template, so a
// value that itself holds a token stays as it is. An empty token (the record-id reference's)
// is never replaced.
QString fill(const QString &pattern, const QStringList &tokens, const QStringList &cells)
{
    QString out;
    int i = 0;
    while (i < pattern.size()) {
        if (pattern.at(i) == QLatin1Char('[')) {
            int best = -1;
            int bestLength = 0;
            for (int r = 0; r < tokens.size(); ++r) {
                const QString &token = tokens.at(r);
                if (token.size() > bestLength && pattern.midRef(i, token.size()) == token) {
                    best = r;
                    bestLength = token.size();
                }
            }
            if (best >= 0) {
                out += cells.at(best);
                i += bestLength;
                continue;
            }
        }
        out += pattern.at(i);
        ++i;
    }
    return out;
}

// The tail pattern: one leading character, "Del(", n, ")", any text, "]", a suffix.
QString applyTail(QString text, const QString &spec)
{
    const int open = spec.indexOf(QLatin1Char('('));
    const int close = spec.lastIndexOf(QLatin1Char(')'));
    if (open < 0 || close < 0 || spec.mid(1, open) != QLatin1String("Del("))
        return text;
    qlonglong n = 0;
    if (close > open)
        SqlNames::parseInteger(spec.mid(open + 1, close - open - 1), &n);
    const qlonglong cut = n < 0 ? -n : n;
    text.chop(int(qMin<qlonglong>(cut, text.size())));
    const int bracket = spec.indexOf(QLatin1Char(']'), close + 1);
    if (bracket >= 0)
        text += spec.mid(bracket + 1);
    return text;
}

Result recalcCommand(RequestHost *host, const QStringList &fields)
{
    // The references, in their first order; a later item of the same name replaces the earlier.
    QList<Reference> refs;
    for (const QString &item : fields.at(6).split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            continue;
        Reference ref;
        ref.name = parts.at(0);
        ref.steps = parts.at(1).split(Str::sepDot(), Qt::SkipEmptyParts);
        bool replaced = false;
        for (Reference &earlier : refs) {
            if (earlier.name == ref.name) {
                earlier = ref;
                replaced = true;
            }
        }
        if (!replaced)
            refs << ref;
    }

    const omObject *source = SqlNames::acceptObject(Germ::objectLookup(host), fields.at(0));
    if (source && source->t == 2)
        source = nullptr;
    int selector = 0;
    const bool selectorAccepted = source && SqlNames::acceptField(source, fields.at(1), &selector);

    int recordIdRef = -1;
    QList<int> directRefs;
    bool directAccepted = selectorAccepted;
    for (int r = 0; r < refs.size(); ++r) {
        Reference &ref = refs[r];
        if (!ref.direct())
            continue;
        const QStringList parts = ref.steps.first().split(Str::sepPlus(), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            return Result::WrongFormat;
        int field = 0;
        if (source && SqlNames::acceptField(source, parts.at(1), &field))
            ref.directField = field;
        else
            directAccepted = false;
        if (ref.directField == 0)
            recordIdRef = r;
        directRefs << r;
    }

    // The work table: one row per source row, one cell per reference.
    QList<QStringList> rows;
    if (!directRefs.isEmpty() && directAccepted) {
        QStringList names;
        for (int r : directRefs)
            names << SqlNames::column(refs.at(r).directField);
        QSqlQuery query(host->database());
        query.setForwardOnly(true);
        if (query.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
                              .arg(names.join(QStringLiteral(", ")), SqlNames::table(source),
                                   SqlNames::column(selector)))) {
            query.addBindValue(fields.at(4));
            if (query.exec()) {
                while (query.next()) {
                    QStringList cells;
                    for (int r = 0; r < refs.size(); ++r)
                        cells << QString();
                    for (int d = 0; d < directRefs.size(); ++d)
                        cells[directRefs.at(d)] = valueText(query.value(d));
                    rows << cells;
                }
            }
        }
    }

    for (int r = 0; r < refs.size(); ++r) {
        const Reference &ref = refs.at(r);
        if (ref.direct() || ref.steps.isEmpty())
            continue;
        // A step naming what the model does not hold reads no record; one of a single part stops
        // the command.
        QList<LinkPath::Step> path;
        if (LinkPath::parse(host, ref.steps, Str::sepPlus(), false, &path) != LinkPath::Parse::Ok)
            return Result::ReadError;
        QStringList ids;
        for (const QStringList &row : rows)
            ids << (recordIdRef >= 0 ? LinkPath::idKey(row.at(recordIdRef)) : QString());
        const QStringList values = LinkPath::follow(host, path, ids);
        for (int k = 0; k < rows.size(); ++k)
            rows[k][r] = values.at(k);
    }

    // "[name]" of every reference but the record-id one.
    QStringList tokens;
    for (int r = 0; r < refs.size(); ++r)
        tokens << (r == recordIdRef ? QString()
                                    : QLatin1Char('[') + refs.at(r).name + QLatin1Char(']'));
    QString text;
    for (const QStringList &row : rows)
        text += fill(fields.at(5), tokens, row);
    text = applyTail(text, fields.at(7));

    const omObject *target = SqlNames::acceptObject(Germ::objectLookup(host), fields.at(2));
    int targetField = 0;
    // Field 0 is the record id itself: a text stored there would break the record.
    if (!target || target->t == 2 || !SqlNames::acceptField(target, fields.at(3), &targetField) ||
        targetField == 0)
        return Result::WriteError;
    QSqlQuery update(host->database());
    if (!update.prepare(QStringLiteral("UPDATE %1 SET %2 = ? WHERE f0 = ?")
                            .arg(SqlNames::table(target), SqlNames::column(targetField))))
        return Result::WriteError;
    update.addBindValue(text);
    update.addBindValue(fields.at(4));
    return update.exec() ? Result::Done : Result::WriteError;
}

} // namespace

void Germ::RecalcTextFields(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                            const QByteArray &payload)
{
    if (!host->databaseLoaded()) {
        host->answer(clientId, isInet, clientPN, errorCode, ErrorText::errorAccessingDatabase());
        return;
    }
    for (const QString &command : QString::fromUtf8(payload.constData(), payload.size())
                                      .split(Str::sepCommand(), Qt::SkipEmptyParts)) {
        const QStringList fields = command.split(Str::sepField());
        Result result = Result::WrongFormat;
        if (fields.size() >= 8)
            result = recalcCommand(host, fields);
        switch (result) {
        case Result::Done:
            continue;
        case Result::WrongFormat:
            host->answer(clientId, isInet, clientPN, errorCode, ErrorText::wrongRequestFormat());
            return;
        case Result::ReadError:
            host->answer(clientId, isInet, clientPN, errorCode, ErrorText::dataReadError());
            return;
        case Result::WriteError:
            host->answer(clientId, isInet, clientPN, errorCode, ErrorText::dataWriteError());
            return;
        }
    }
    host->answer(clientId, isInet, clientPN, 34, QString());
}
