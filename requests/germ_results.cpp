// Results forms in a batch: the results list (code 27, one page under the operation time limit)
// and the evaluation with post-conditions (code 28, every row). Both run ResultsEngine; these
// handlers only map their command's fields, send the errors and frame the answer.

#include "requests/germ.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "requests/errortext.h"
#include "requests/requesthost.h"
#include "requests/resultsengine.h"
#include "requests/timelimit.h"

QString Germ::LoadListResult(int code, const QStringList &fields)
{
    const TimeLimit limit;
    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }
    // fields: 0 form, 1 columns, 2 cell names, 3 filter, 4 paging, 5 order, 6 sums, 7 date,
    // 8 period.
    ResultsRequest request;
    request.formId = fields.value(0);
    request.specs = fields.value(1).split(Str::sepRow(), Qt::SkipEmptyParts);
    request.cellNames = fields.value(2).split(Str::sepRow(), Qt::SkipEmptyParts);
    request.filter = fields.value(3);
    request.paging = fields.value(4);
    request.order = fields.value(5);
    request.sums = fields.value(6);
    request.date = fields.value(7);
    request.period = fields.value(8);
    ResultsOptions options;
    options.pageInDatabase = true;
    options.fieldLinkLog = QStringLiteral("LoadListResult");

    ResultsEngine engine(host, request, options);
    const ResultsOutcome outcome = engine.run(recId);
    if (outcome.kind == ResultsOutcome::Kind::Failed) {
        sendError(code, outcome.error);
        return QString();
    }
    if (outcome.kind == ResultsOutcome::Kind::Empty)
        return outcome.answerText();
    if (limit.exceeded()) {
        if (host->logEnabled())
            Logger::write(projectName, QStringLiteral("LoadListResult %1").arg(limit.elapsedMs()));
        limit.finish(host, clientId, isInet, clientPN, code, TimeLimit::objectName(host, objId),
                     QStringLiteral("<list>"));
        return QString();
    }
    return outcome.answerText();
}

QString Germ::LoadListResultPC(int code, const QStringList &fields)
{
    const qint64 started = Clock::elapsed();
    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }
    // fields: 0 form, 1 columns, 2 auxiliary names, 3 cell names, 4 filter, 5 paging, 6 order,
    // 7 sums, 8 date, 9 period.
    ResultsRequest request;
    request.formId = fields.value(0);
    request.specs = fields.value(1).split(Str::sepRow(), Qt::SkipEmptyParts);
    request.auxNames = fields.value(2).split(Str::sepRow(), Qt::SkipEmptyParts);
    request.cellNames = fields.value(3).split(Str::sepRow(), Qt::SkipEmptyParts);
    request.filter = fields.value(4);
    request.paging = fields.value(5);
    request.order = fields.value(6);
    request.sums = fields.value(7);
    request.date = fields.value(8);
    request.period = fields.value(9);
    ResultsOptions options;
    options.postConditions = true;
    options.fieldLinkLog = QStringLiteral("LoadListResultPC");

    ResultsEngine engine(host, request, options);
    const ResultsOutcome outcome = engine.run(recId);
    if (outcome.kind == ResultsOutcome::Kind::Failed) {
        sendError(code, outcome.error);
        return QString();
    }
    const qint64 elapsed = Clock::elapsed() - started;
    if (elapsed > 200 && host->logEnabled())
        Logger::write(projectName, QStringLiteral("LoadListResult %1").arg(elapsed));
    return outcome.answerText();
}
