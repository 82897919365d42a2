/*
 * Supplies the request handlers' error texts, each passed through Translator::tr on every call, so
 * nothing is cached here; the two "Wrong conditions" variants with a detail share
 * wrongConditionsOf.
 */
#include "requests/errortext.h"

#include "core/translator.h"

namespace {
QString wrongConditionsOf(const QString &inner)
{
    // Pattern and detail are translated separately and then combined, as in "Wrong conditions
    // (Result fields)"; a translated pattern must keep %1, or the detail is lost.
    return Translator::tr(QStringLiteral("Wrong conditions (%1)")).arg(Translator::tr(inner));
}
} // namespace

QString ErrorText::objectNotFound()
{
    return Translator::tr(QStringLiteral("Object not found"));
}

QString ErrorText::wrongRequestFormat()
{
    return Translator::tr(QStringLiteral("Wrong request format"));
}

QString ErrorText::errorAccessingDatabase()
{
    return Translator::tr(QStringLiteral("Error accessing database"));
}

QString ErrorText::wrongConditions()
{
    return Translator::tr(QStringLiteral("Wrong conditions"));
}

QString ErrorText::databaseOperationFailed()
{
    return Translator::tr(QStringLiteral("Database operation failed"));
}

QString ErrorText::wrongConditionsFinal()
{
    return wrongConditionsOf(QStringLiteral("Final calculations"));
}

QString ErrorText::wrongConditionsResult()
{
    return wrongConditionsOf(QStringLiteral("Result fields"));
}

QString ErrorText::dataReadError()
{
    return Translator::tr(QStringLiteral("Data read error"));
}

QString ErrorText::dataWriteError()
{
    return Translator::tr(QStringLiteral("Data write error"));
}
