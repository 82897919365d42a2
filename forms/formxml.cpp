/*
 * Writes a text as a base64 attribute, which needs no escaping.
 */
#include "forms/formxml.h"

#include "core/constants.h"

QString FormXml::base64Frag(const char *name, const QString &text)
{
    return QLatin1String(name) + QLatin1String("=\"") + Util::toBase64(text) + QLatin1String("\" ");
}
