// Office export of results forms (codes 29 and 33): a client fills a document template with the
// whole table of a results form, column by column. Both requests run ResultsEngine over every
// row that passes the client's filter, without paging or totals; code 33 also applies the form's
// post-conditions, with auxiliary columns that they compare against and that are not exported.
//
// Request (fields "||;"): 0 form id, 1 column map, 2 titles ","-separated, 3 cell names "||:",
// 4 filter, 5 order, 6 date, 7 period "start:end", 8 (code 33) auxiliary keys "||:".
// Column map: items "key||,path" joined by "||:"; a path is steps "objectId||+fieldId" joined by
// "||."; one step is a plain column of the form's object, more steps follow link fields.
//
// Answer: the exported columns joined by "||:", each its title, "||," and its cells joined by
// "||.": the object columns but the record-id column (and, code 33, the auxiliary ones) under
// their keys, then every result column and every post-calculated column under the titles.
// Every failure is answered with code -112; beyond the operation time limit only the time-out
// notice goes out.

#include "requests/germ.h"

#include "core/constants.h"
#include "core/logger.h"
#include "forms/omformres.h"
#include "requests/errortext.h"
#include "requests/requesthost.h"
#include "requests/resultsengine.h"
#include "requests/timelimit.h"

namespace {

constexpr int errorCode = -112;
const QString stepSeparator = QStringLiteral("||+");

struct MapItem
{
    QString key;
    QStringList steps;
};

void exportResults(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                   const QByteArray &payload, bool postConditions)
{
    const TimeLimit limit;
    const int code = postConditions ? 33 : 29;
    auto fail = [&](const QString &text) {
        host->answer(clientId, isInet, clientPN, errorCode, text);
    };

    const QStringList fields = QString::fromUtf8(payload).split(Str::sepField());
    if (fields.size() < (postConditions ? 9 : 8))
        return fail(ErrorText::wrongRequestFormat());

    const omFormRes *form = ResultsEngine::resultsForm(host, fields.at(0));
    if (!form)
        return fail(ErrorText::wrongRequestFormat());

    const QStringList titles = fields.at(2).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (titles.size() != form->RL.size() + form->PC.size())
        return fail(ErrorText::wrongRequestFormat());

    // The column map; a one-step path must name an object and a field by integers.
    QList<MapItem> map;
    for (const QString &item : fields.at(1).split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            continue;
        const QStringList steps = parts.at(1).split(QStringLiteral("||."), Qt::SkipEmptyParts);
        if (steps.size() == 1) {
            const QStringList ids = steps.first().split(stepSeparator, Qt::SkipEmptyParts);
            int id = 0;
            if (ids.size() != 2 || !SqlNames::parseInt(ids.at(0), &id) ||
                !SqlNames::parseInt(ids.at(1), &id))
                return fail(QString::number(errorCode));
        }
        map << MapItem{parts.at(0), steps};
    }

    ResultsRequest request;
    request.formId = fields.at(0);
    request.stepSeparator = stepSeparator;
    for (const MapItem &item : qAsConst(map))
        request.specs << item.steps.join(Str::sepColumn());
    request.cellNames = fields.at(3).split(Str::sepRow(), Qt::SkipEmptyParts);
    request.filter = fields.at(4);
    request.order = fields.at(5);
    request.date = fields.at(6);
    request.period = fields.at(7);
    if (postConditions)
        request.auxNames = fields.at(8).split(Str::sepRow(), Qt::SkipEmptyParts);

    ResultsOptions options;
    options.totals = false;
    options.postConditions = postConditions;
    options.restrictTerms = !postConditions;
    options.rowsPrecision = postConditions ? -1 : 9;
    options.numericPostCalcConditions = true;
    options.periodError = ErrorText::wrongConditions();
    options.fieldLinkLog = postConditions ? QStringLiteral("EOLRPC") : QStringLiteral("EOLR");

    int recId = -1;
    ResultsEngine engine(host, request, options);
    const ResultsOutcome outcome = engine.run(recId);
    if (outcome.kind == ResultsOutcome::Kind::Failed)
        return fail(outcome.error);

    // The exported columns: cell index and title.
    QList<QPair<int, QString>> columns;
    for (int i = 0; i < map.size(); ++i) {
        if (i == outcome.idColumn || request.auxNames.contains(map.at(i).key))
            continue;
        columns.append({i, map.at(i).key});
    }
    const int computed = int(form->RL.size() + form->PC.size());
    for (int j = 0; j < computed; ++j)
        columns.append({int(map.size()) + j, titles.at(j)});
    QStringList texts;
    texts.reserve(columns.size());
    for (const auto &column : qAsConst(columns)) {
        QStringList cells;
        cells.reserve(outcome.rows.size());
        for (const QStringList &row : outcome.rows)
            cells << row.value(column.first);
        texts << column.second + Str::sepColumn() + cells.join(QStringLiteral("||."));
    }

    if (limit.exceeded()) {
        if (host->logEnabled())
            Logger::write(host->projectName(),
                          QStringLiteral("%1 %2")
                              .arg(postConditions ? QStringLiteral("ExportOfficeListResultPostCond")
                                                  : QStringLiteral("ExportOfficeListResult"))
                              .arg(limit.elapsedMs()));
        limit.finish(host, clientId, isInet, clientPN, code, form->fullName());
        return;
    }
    host->answer(clientId, isInet, clientPN, code, texts.join(Str::sepRow()));
}

} // namespace

void Germ::ExportOfficeListResult(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                                  const QByteArray &payload)
{
    exportResults(host, clientId, isInet, clientPN, payload, false);
}

void Germ::ExportOfficeListResultPostCond(RequestHost *host, uchar clientId, bool isInet,
                                          uchar clientPN, const QByteArray &payload)
{
    exportResults(host, clientId, isInet, clientPN, payload, true);
}
