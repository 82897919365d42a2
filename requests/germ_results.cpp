// Results forms in a batch: the results list (code 27, one page under the operation time limit)
// and the evaluation with post-conditions (code 28, every row). Both run ResultsEngine; these
// handlers only map their command's fields, send the errors and frame the answer.

#include "requests/germ.h"

#include "core/constants.h"
#include "core/logger.h"
#include "requests/errortext.h"
#include "requests/requesthost.h"
#include "requests/resultsengine.h"
#include "requests/timelimit.h"

namespace {

// The fields of codes 27 and 28: form, columns, (28 only) auxiliary names, cell names, filter,
// paging, order, sums, date, period.
ResultsRequest resultsRequest(const QStringList &fields, bool withAuxNames)
{
    int i = 0;
    const auto next = [&] { return fields.value(i++); };
    const auto list = [&] { return next().split(Str::sepRow(), Qt::SkipEmptyParts); };
    ResultsRequest request;
    request.formId = next();
    request.specs = list();
    if (withAuxNames)
        request.auxNames = list();
    request.cellNames = list();
    request.filter = next();
    request.paging = next();
    request.order = next();
    request.sums = next();
    request.date = next();
    request.period = next();
    return request;
}

} // namespace

QString Germ::LoadListResult(int code, const QStringList &fields)
{
    const TimeLimit limit;
    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }
    const ResultsRequest request = resultsRequest(fields, false);
    ResultsOptions options;
    options.pageInDatabase = true;
    options.fieldLinkLog = QStringLiteral("LoadListResult");

    ResultsEngine engine(host, request, options);
    const ResultsOutcome outcome = engine.run(recId);
    if (outcome.kind == ResultsOutcome::Kind::Failed) {
        sendError(code, outcome.error);
        return QString();
    }
    // An object without records is answered at once; any other answer, an empty page as well,
    // is under the limit.
    if (outcome.kind == ResultsOutcome::Kind::Empty && outcome.total <= 0)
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
    // No time limit ends code 28; a slow run is only logged.
    const TimeLimit timing;
    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }
    const ResultsRequest request = resultsRequest(fields, true);
    ResultsOptions options;
    options.postConditions = true;
    options.fieldLinkLog = QStringLiteral("LoadListResultPC");

    ResultsEngine engine(host, request, options);
    const ResultsOutcome outcome = engine.run(recId);
    if (outcome.kind == ResultsOutcome::Kind::Failed) {
        sendError(code, outcome.error);
        return QString();
    }
    const qint64 elapsed = timing.elapsedMs();
    if (elapsed > 200 && host->logEnabled())
        Logger::write(projectName, QStringLiteral("LoadListResult %1").arg(elapsed));
    return outcome.answerText();
}
