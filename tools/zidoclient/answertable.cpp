#include "tools/zidoclient/answertable.h"

#include "core/constants.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
const QString sepCommand = Str::sepCommand();
const QString sepField = Str::sepField();
const QString sepItem = Str::sepRow();    // "||:"
const QString sepPair = Str::sepColumn(); // "||,"
const QString sepStep = Str::sepDot();    // "||."

bool isListKind(const QString &kind)
{
    return kind.startsWith(QLatin1Char('L')) || kind.startsWith(QLatin1String("SL")) ||
           kind.startsWith(QLatin1Char('T'));
}

QString cutCell(const QString &cell, int maxCell)
{
    return cell.size() > maxCell ? cell.left(qMax(0, maxCell - 3)) + QStringLiteral("...") : cell;
}
} // namespace

namespace AnswerTable {

QHash<QString, QString> fieldNames(const QByteArray &structureJson)
{
    QHash<QString, QString> names;
    const QJsonArray objects = QJsonDocument::fromJson(structureJson)
                                   .object()
                                   .value(QStringLiteral("OO"))
                                   .toObject()
                                   .value(QStringLiteral("OL"))
                                   .toArray();
    for (const QJsonValue &o : objects) {
        const QString objectId = QString::number(o.toObject().value(QStringLiteral("id")).toInt());
        const QJsonArray fields = o.toObject()
                                      .value(QStringLiteral("FF"))
                                      .toObject()
                                      .value(QStringLiteral("FL"))
                                      .toArray();
        for (const QJsonValue &f : fields) {
            const QJsonObject field = f.toObject();
            names.insert(objectId + QLatin1Char('.') +
                             QString::number(field.value(QStringLiteral("id")).toInt()),
                         field.value(QStringLiteral("n")).toString());
        }
    }
    return names;
}

QStringList headings(const QString &columnList, const QHash<QString, QString> &names)
{
    QStringList list;
    for (const QString &spec : columnList.split(sepItem, Qt::SkipEmptyParts)) {
        QStringList fields;
        for (const QString &step : spec.split(sepPair, Qt::SkipEmptyParts)) {
            const QStringList parts = step.split(sepStep, Qt::SkipEmptyParts);
            if (parts.size() != 2) {
                fields << QStringLiteral("f?");
                continue;
            }
            const QString name = names.value(parts.at(0) + QLatin1Char('.') + parts.at(1));
            if (!name.isEmpty())
                fields << name;
            else if (parts.at(1) == QLatin1String("0"))
                fields << QStringLiteral("Id");
            else
                fields << QStringLiteral("f") + parts.at(1);
        }
        list << fields.join(QLatin1Char('.'));
    }
    return list;
}

QStringList formatList(const QString &piece, const QStringList &headings, int maxCell)
{
    const QStringList parts = piece.split(sepField);
    if (parts.size() < 5 || !isListKind(parts.at(0)))
        return {};
    const bool table = parts.at(0).startsWith(QLatin1Char('T'));
    QList<QStringList> rows;
    for (const QString &row : parts.at(4).split(sepItem, Qt::SkipEmptyParts))
        rows << row.split(sepPair);

    QStringList lines;
    QString summary = QStringLiteral("list %1: %2 records, %3 pass the filter")
                          .arg(parts.at(0), parts.at(1), parts.at(2));
    if (!table)
        summary += QStringLiteral(", page %1").arg(parts.at(3));
    summary += rows.size() == 1 ? QStringLiteral(", 1 row shown")
                                : QStringLiteral(", %1 rows shown").arg(rows.size());
    if (parts.size() > 5 && !parts.at(5).isEmpty())
        summary += QStringLiteral(", sums %1").arg(parts.at(5));
    lines << summary;
    if (rows.isEmpty())
        return lines;

    int columns = headings.size();
    for (const QStringList &row : qAsConst(rows))
        columns = qMax(columns, row.size());
    QVector<int> widths(columns, 0);
    auto cellAt = [&](const QStringList &row, int c) {
        return c < row.size() ? cutCell(row.at(c), maxCell) : QString();
    };
    for (int c = 0; c < columns; ++c) {
        widths[c] = cellAt(headings, c).size();
        for (const QStringList &row : qAsConst(rows))
            widths[c] = qMax(widths[c], cellAt(row, c).size());
    }
    auto line = [&](const QStringList &row) {
        QStringList cells;
        for (int c = 0; c < columns; ++c)
            cells << cellAt(row, c).leftJustified(widths[c]);
        return cells.join(QStringLiteral(" | ")).trimmed();
    };
    lines << line(headings);
    QStringList rule;
    for (int c = 0; c < columns; ++c)
        rule << QString(widths[c], QLatin1Char('-'));
    lines << rule.join(QStringLiteral("-+-"));
    for (const QStringList &row : qAsConst(rows))
        lines << line(row);
    return lines;
}

QStringList formatBatch(int code, const QByteArray &request, const QByteArray &answer,
                        const QHash<QString, QString> &names)
{
    if (code != 4 && code != 5 && code != 41)
        return {};
    const QStringList commands = QString::fromUtf8(request).split(sepCommand, Qt::SkipEmptyParts);
    // One result per command, empty ones included.
    const QStringList results = QString::fromUtf8(answer).split(sepCommand);
    if (results.size() != commands.size())
        return {};
    QStringList lines;
    for (int i = 0; i < commands.size(); ++i) {
        const QStringList fields = commands.at(i).split(sepField);
        if (fields.size() < 4 || !isListKind(fields.at(1)))
            continue;
        lines << formatList(results.at(i), AnswerTable::headings(fields.at(3), names));
    }
    return lines;
}

} // namespace AnswerTable
