/*
 * Routes a single-shot request by its numeric code to a handler function. One static map, built on
 * the first use of table(), holds the routes; the SingleShot functions read or replace its
 * entries, and Germ::dispatchRequest takes the handler from there and calls it directly. The
 * dispatcher sends no answer itself: a null host, an unknown code, passwords that cannot be hidden
 * and a null handler each end the request without a handler call.
 */
#include "requests/dispatch.h"

#include "core/logger.h"
#include "requests/germ.h"
#include "requests/hiddenvalues.h"
#include "requests/requesthost.h"

#include <QMap>

namespace {

// Code -> handler. The handlers are those of the query, filter, template, recalculation, export
// and macro requests; an entry stays null until its handler is part of the build.
QMap<int, SingleShot::Handler> &table()
{
    static QMap<int, SingleShot::Handler> handlers{
        {8, &Germ::GetFilterData},
        {15, &Germ::LoadRecordsFields},
        {16, &Germ::QueryRecords},
        {17, &Germ::QueryRecordsIn},
        {18, &Germ::LoadRecordPaths},
        {19, &Germ::ListTemplates},
        {20, &Germ::LoadTemplate},
        {26, &Germ::RecalcSums},
        {29, &Germ::ExportOfficeListResult},
        {30, &Germ::CollectFieldTags},
        {33, &Germ::ExportOfficeListResultPostCond},
        {34, &Germ::RecalcTextFields},
        {39, &Germ::LoadColumns},
        {43, &Germ::MacroGerm},
    };
    return handlers;
}

} // namespace

namespace SingleShot {

QList<int> codes()
{
    // QMap keeps its keys sorted, so the codes come in ascending order.
    return table().keys();
}

bool isKnown(int code)
{
    return table().contains(code);
}

Handler handlerFor(int code)
{
    // Null stands for an unknown code as well as for a known one without a handler;
    // dispatchRequest asks isKnown first to tell them apart.
    return table().value(code, nullptr);
}

bool setHandler(int code, Handler handler)
{
    // operator[] would insert a missing code and so make it known, hence the test. The map is
    // shared by the whole process: a replacement stays until the next call for that code.
    if (!table().contains(code))
        return false;
    table()[code] = handler;
    return true;
}

} // namespace SingleShot

void Germ::dispatchRequest(RequestHost *host, uchar clientId, bool isInet, uchar clientPN, int code,
                           const QByteArray &payload)
{
    if (!host)
        return;
    if (!SingleShot::isKnown(code)) {
        if (host->logEnabled())
            Logger::write(
                host->projectName(),
                QStringLiteral("Germ: UNKNOWN request type %1 %2").arg(code).arg(clientId));
        return;
    }
    // No answer of the request carries a password of the users object.
    const HiddenValues hidden(host);
    // Tested before the handler can read anything; `hidden` is a local of this function, so it
    // lives until the handler has returned.
    if (!hidden.holds()) {
        Logger::write(host->projectName(),
                      QStringLiteral("Germ: request type %1 %2 refused: passwords cannot be "
                                     "hidden in the database")
                          .arg(QString::number(code), QString::number(clientId)));
        return;
    }
    if (SingleShot::Handler handler = SingleShot::handlerFor(code))
        handler(host, clientId, isInet, clientPN, payload);
    else if (host->logEnabled())
        Logger::write(
            host->projectName(),
            QStringLiteral("Germ: request type %1 %2 has no handler yet").arg(code).arg(clientId));
}
